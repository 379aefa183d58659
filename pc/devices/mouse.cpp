#include "pc/devices/mouse.h"

#include <signal.h>

#include <atomic>

#include "pc/devices/cpu.h"
#include "pc/devices/pic.h"

namespace pc::mouse {
namespace {

// Sources send on the program's thread, from signal handlers too: every signal is held back
// while the queue changes, so no sender finds it half-written.
class Sending {
public:
    Sending() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~Sending() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

private:
    sigset_t saved_;
};

struct State {
    Report queue[kQueueSize] = {};
    unsigned head = 0; // reports written, ever
    unsigned tail = 0; // reports taken, ever
    Report last{};
    bool owed = false; // a button change found the queue full: `last` goes in at the next room
    std::atomic<bool> reporting{false};
    void (*wake)() = nullptr;
};
State state;

bool pending() {
    return state.head != state.tail;
}

// The line's signal came: a report that waits asks for service.
void latch() {
    if (pending()) pic::raise(kIrq);
}

// The driver has taken what it could; what came meanwhile asks again.
void afterService() {
    if (pending()) {
        pic::raise(kIrq);
        cpu::kick(kIrq);
    }
}

} // namespace

void init() {
    cpu::set_latch(kIrq, latch);
    pic::set_end_of_service(kIrq, afterService);
}

void reset() {
    Sending sending;
    state.head = state.tail = 0;
    state.last = Report{};
    state.owed = false;
    state.reporting = false;
}

void shutdown() {
    reset();
    cpu::set_latch(kIrq, nullptr);
    pic::set_end_of_service(kIrq, nullptr);
}

bool send(const Report& report) {
    {
        Sending sending;
        state.last = report;
        if (!state.reporting) return false;
        if (state.head - state.tail == kQueueSize) {
            // Full: the newest position still counts; a button change waits for room, so that
            // no button stays down for the driver after the host let it go.
            Report& newest = state.queue[(state.head - 1) % kQueueSize];
            if (newest.buttons != report.buttons) {
                state.owed = true;
                return false;
            }
            newest.x = report.x;
            newest.y = report.y;
            return true;
        }
        state.queue[state.head % kQueueSize] = report;
        ++state.head;
    }
    cpu::doorbell(kIrq);
    return true;
}

Report last_sent() {
    Sending sending;
    return state.last;
}

bool take(Report* report) {
    bool emptied = false;
    {
        Sending sending;
        if (!pending()) return false;
        *report = state.queue[state.tail % kQueueSize];
        ++state.tail;
        if (state.owed) {
            state.owed = false;
            state.queue[state.head % kQueueSize] = state.last;
            ++state.head;
        }
        emptied = !pending();
    }
    if (emptied && state.wake) state.wake();
    return true;
}

bool waiting() {
    Sending sending;
    return pending();
}

void set_reporting(bool on) {
    if (state.reporting.exchange(on) == on) return;
    if (on && state.wake) state.wake();
}

bool reporting() {
    return state.reporting;
}

void set_wake_hook(void (*wake)()) {
    state.wake = wake;
}

} // namespace pc::mouse
