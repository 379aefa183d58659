#include "pc/base/clock.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "pc/base/ending.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten/threading.h>

#include <atomic>
#endif

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace pc::clock {
namespace {

timespec timespecOf(std::int64_t ns) {
    return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

std::int64_t readClock(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// The host's clock; its alarm is a kernel timer aimed at the processor's thread, so no host
// thread of ours keeps the time and a deadline is absolute: a late tick does not move the next.
#if defined(__EMSCRIPTEN__)
// The browser's clock: its alarm is a deadline that the safe points look at, and a wait sleeps
// on a futex that the page's events, a doorbell or that deadline end.
std::atomic<std::int64_t> alarmDeadline{kNoAlarm};
std::atomic<std::uint32_t> hostWakes{0};
std::uint32_t markedWakes = 0;
void (*alarmArrived)() = nullptr;
unsigned pollsSinceLook = 0;
std::atomic<unsigned> safePoints{0};

class HostClock final : public Source {
public:
    std::int64_t now_ns() override { return readClock(CLOCK_MONOTONIC); }
    std::int64_t realtime_ns() override { return readClock(CLOCK_REALTIME); }
    void sleep_until_ns(std::int64_t deadline_ns) override {
        for (;;) {
            poll_host();
            if (now_ns() >= deadline_ns) return;
            mark_host_wakes();
            wait_host(deadline_ns);
        }
    }
    void pause_until_ns(std::int64_t deadline_ns, const sigset_t&) override {
        wait_host(deadline_ns);
    }
    void set_alarm(std::int64_t deadline_ns) override { alarmDeadline.store(deadline_ns); }
};
#else
class HostClock final : public Source {
public:
    std::int64_t now_ns() override { return readClock(CLOCK_MONOTONIC); }
    std::int64_t realtime_ns() override { return readClock(CLOCK_REALTIME); }
    void sleep_until_ns(std::int64_t deadline_ns) override { clock::sleep_until_ns(deadline_ns); }

    void pause_until_ns(std::int64_t deadline_ns, const sigset_t& mask) override {
        std::int64_t left = deadline_ns - now_ns();
        timespec timeout = timespecOf(left > 0 ? left : 0);
        ppoll(nullptr, 0, &timeout, &mask);
    }

    void set_alarm(std::int64_t deadline_ns) override {
        if (!armedOnce_ && deadline_ns == kNoAlarm) return;
        itimerspec when{};
        // An all-zero value disarms; a deadline already past fires at once.
        if (deadline_ns != kNoAlarm) when.it_value = timespecOf(deadline_ns > 0 ? deadline_ns : 1);
        armedOnce_ = true;
        timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
    }

    void aim(int signal) {
        if (!aimed_) timer_ = thread_timer(signal, "the machine clock's kernel timer");
        aimed_ = true;
    }

private:
    timer_t timer_{};
    bool aimed_ = false;
    bool armedOnce_ = false;
};

#endif

// Made before any code runs and never destroyed: an interrupt may still read the clock while
// the program's globals are going away at its end.
union NeverDestroyed {
    HostClock clock;
    constexpr NeverDestroyed() : clock() {}
    ~NeverDestroyed() {}
};
constinit NeverDestroyed hostStorage;
HostClock& host = hostStorage.clock;
Source* current = &hostStorage.clock;
#if !defined(__EMSCRIPTEN__)
int alarmSignal = 0;
pthread_t alarmThread{};
#endif

struct Event {
    const char* name = nullptr; // null: a free slot
    void (*due)() = nullptr;
    void (*restart)() = nullptr;
    std::int64_t deadline_ns = kNoAlarm;
};
// A fixed table: events are scheduled from interrupts, which never allocate.
Event events[kMaxEvents];
std::int64_t armed_ns = kNoAlarm; // what the source's alarm is set to
// From run_due until release_alarm: the events' work is not done, and the alarm is set once
// after it, off the way from the alarm to the interrupt handler.
bool alarmHeld = false;

std::int64_t earliestDeadline() {
    std::int64_t earliest = kNoAlarm;
    for (const Event& e : events)
        if (e.name && e.deadline_ns != kNoAlarm &&
            (earliest == kNoAlarm || e.deadline_ns < earliest))
            earliest = e.deadline_ns;
    return earliest;
}

void armEarliest() {
    if (alarmHeld) return;
    std::int64_t earliest = earliestDeadline();
    if (earliest == armed_ns) return;
    armed_ns = earliest;
    current->set_alarm(earliest);
}

// The due event with the earliest deadline, among those due by `now_ns` and not set during this
// round (`fresh`), or kNoEvent.
EventId nextDue(std::int64_t now_ns, const bool* fresh) {
    EventId next = kNoEvent;
    for (EventId id = 0; id < kMaxEvents; ++id) {
        const Event& e = events[id];
        if (!e.name || fresh[id] || e.deadline_ns == kNoAlarm || e.deadline_ns > now_ns) continue;
        if (next == kNoEvent || e.deadline_ns < events[next].deadline_ns) next = id;
    }
    return next;
}

} // namespace

std::int64_t monotonic_ns() {
    return readClock(CLOCK_MONOTONIC);
}

void sleep_until_ns(std::int64_t deadline_ns) {
    timespec deadline = timespecOf(deadline_ns);
    // clock_nanosleep reports its error as the result, not through errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void sleep_ms(unsigned milliseconds) {
    sleep_until_ns(monotonic_ns() + static_cast<std::int64_t>(milliseconds) * kNsPerMs);
}

#if !defined(__EMSCRIPTEN__)
timer_t thread_timer(int signal, const char* what) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        fail(1, "cannot make %s: %s", what, std::strerror(errno));
    return timer;
}
#endif

Source& machine() {
    return *current;
}

void set_source(Source* source) {
    Source* next = source ? source : &host;
    if (next == current) return;
#if !defined(__EMSCRIPTEN__)
    sigset_t alarmOnly, saved;
    sigemptyset(&alarmOnly);
    if (alarmSignal) sigaddset(&alarmOnly, alarmSignal);
    pthread_sigmask(SIG_BLOCK, &alarmOnly, &saved);
#endif
    if (armed_ns != kNoAlarm) current->set_alarm(kNoAlarm);
    armed_ns = kNoAlarm;
    alarmHeld = false;
    current = next;
    for (Event& e : events)
        e.deadline_ns = kNoAlarm;
    for (const Event& e : events)
        if (e.name && e.restart) e.restart();
    armEarliest();
#if !defined(__EMSCRIPTEN__)
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
#endif
}

#if defined(__EMSCRIPTEN__)
void aim_alarm_call(void (*arrived)()) {
    alarmArrived = arrived;
}

void raise_alarm() {
    if (alarmArrived) alarmArrived();
}

// The time is read once every few safe points: a program that polls a port in a tight loop pays
// a load and an increment for most of them, and its alarm comes a few accesses late at most.
void poll_host() {
    constexpr unsigned kPollsPerLook = 64;
    if (++pollsSinceLook < kPollsPerLook) return;
    pollsSinceLook = 0;
    safePoints.fetch_add(1, std::memory_order_relaxed);
    std::int64_t deadline = alarmDeadline.load(std::memory_order_relaxed);
    if (deadline == kNoAlarm || readClock(CLOCK_MONOTONIC) < deadline) return;
    alarmDeadline.store(kNoAlarm);
    raise_alarm();
}

void mark_host_wakes() {
    markedWakes = hostWakes.load();
}

void wait_host(std::int64_t deadline_ns) {
    std::int64_t alarm = alarmDeadline.load();
    std::int64_t until = alarm != kNoAlarm && alarm < deadline_ns ? alarm : deadline_ns;
    std::int64_t left = until - readClock(CLOCK_MONOTONIC);
    if (left > 0 && hostWakes.load() == markedWakes)
        emscripten_futex_wait(&hostWakes, markedWakes, static_cast<double>(left) / kNsPerMs);
    pollsSinceLook = ~0u - 1; // look at the alarm at once
    poll_host();
}

void wake_host() {
    hostWakes.fetch_add(1);
    emscripten_futex_wake(&hostWakes, 1);
}

unsigned safe_points() {
    return safePoints.load(std::memory_order_relaxed);
}
#else
void aim_alarm(int signal) {
    alarmSignal = signal;
    alarmThread = pthread_self();
    host.aim(signal);
}

int alarm_signal() {
    return alarmSignal;
}

void raise_alarm() {
    if (alarmSignal) pthread_kill(alarmThread, alarmSignal);
}
#endif

EventId add_event(const char* name, void (*due)(), void (*restart)()) {
    for (EventId id = 0; id < kMaxEvents; ++id) {
        if (events[id].name) continue;
        events[id] = {name, due, restart, kNoAlarm};
        return id;
    }
    fail(1, "the machine's clock has no room for the event '%s' (%d are taken)", name, kMaxEvents);
}

void remove_event(EventId event) {
    if (event < 0 || event >= kMaxEvents) return;
    events[event] = {};
    armEarliest();
}

void schedule(EventId event, std::int64_t deadline_ns) {
    if (event < 0 || event >= kMaxEvents || !events[event].name) return;
    events[event].deadline_ns = deadline_ns;
    armEarliest();
}

std::int64_t deadline_of(EventId event) {
    if (event < 0 || event >= kMaxEvents || !events[event].name) return kNoAlarm;
    return events[event].deadline_ns;
}

void run_due() {
    // The alarm fired (it fires once): whatever is armed next is set anew below.
    armed_ns = kNoAlarm;
    alarmHeld = true;
    std::int64_t now = current->now_ns();
    bool fresh[kMaxEvents] = {};
    for (EventId id; (id = nextDue(now, fresh)) != kNoEvent;) {
        events[id].deadline_ns = kNoAlarm;
        fresh[id] = true; // a deadline it sets now waits for the next alarm
        events[id].due();
    }
}

void release_alarm() {
    if (!alarmHeld) return;
    alarmHeld = false;
    armEarliest();
}

} // namespace pc::clock
