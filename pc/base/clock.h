// Host time for the machine.
//
// The machine's own time sources (the interval timer's deadlines, the BIOS's time of day, the
// card's retrace, DOS's delay, an idle program's wait, the terminal's escape wait) read and wait
// through one Source, `machine()`, which a test may replace with a clock it drives
// (set_source). The free functions below are the host's real clock, for the host's helpers (key
// scripts, the monitor) and for measuring; they never change.
#pragma once

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace pc::clock {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t monotonic_ns();

// Sleeps until the monotonic deadline; interrupts (signals) do not cut the sleep short.
void sleep_until_ns(std::int64_t deadline_ns);
void sleep_ms(unsigned milliseconds);

// Where the machine's time comes from. Every call is made on the program's thread (signal
// handlers included).
class Source {
public:
    virtual ~Source() = default;
    // Monotonic nanoseconds: the time base of every deadline below.
    virtual std::int64_t now_ns() = 0;
    // Nanoseconds since the epoch, for the time of day.
    virtual std::int64_t realtime_ns() = 0;
    // Returns at the deadline; interrupts run meanwhile and do not cut the wait short.
    virtual void sleep_until_ns(std::int64_t deadline_ns) = 0;
    // Sleeps until a signal outside `mask` is taken or the deadline comes, as ppoll does with
    // that mask: an idle program, which the next interrupt wakes.
    virtual void pause_until_ns(std::int64_t deadline_ns, const sigset_t& mask) = 0;
    // The host timer behind the machine's event queue: at `deadline_ns` the alarm's signal is
    // raised on the thread that aimed it (aim_alarm), once. A new deadline replaces the old;
    // kNoAlarm disarms it.
    virtual void set_alarm(std::int64_t deadline_ns) = 0;
};

constexpr std::int64_t kNoAlarm = -1;

// A kernel timer on the monotonic clock that raises `signal` on the calling thread, the
// machine's processor, at each expiry; ends the program, naming `what`, when the host has none.
timer_t thread_timer(int signal, const char* what);

// The source in force: the host's clock unless a test set another.
Source& machine();

// Makes `source` the machine's clock (nullptr: the host's again). Every deadline is dropped, for
// it was on the old time base, and each event's `restart` runs so that its device starts its
// schedule again on the new one. Call it on the program's thread.
void set_source(Source* source);

// The alarm raises `signal` on the calling thread, the machine's processor, whose handler runs
// the events that are due (run_due). Ends the program when the host has no timer to give.
void aim_alarm(int signal);

// What the alarm raises, for sources other than the host's.
int alarm_signal();
void raise_alarm(); // sends the alarm's signal to its thread

#if defined(__EMSCRIPTEN__)
// In the browser no signal breaks into the program: what arrives waits until the machine looks,
// at its safe points (a port, the interrupt flag, a wait), and a wait sleeps on a futex.
// `arrived` runs on the program's thread when the alarm's deadline has come (raise_alarm).
void aim_alarm_call(void (*arrived)());
// At a safe point: raises the alarm if its deadline has come. Cheap enough for every port.
void poll_host();
// Marks the host's wakes before a last look at the devices; wait_host then sleeps until the
// next wake after that mark (one that came meanwhile ends it at once), the alarm's deadline or
// `deadline_ns`, whichever comes first.
void mark_host_wakes();
void wait_host(std::int64_t deadline_ns);
// From any thread: something arrived for the machine; its wait ends.
void wake_host();
// How many safe points the program has reached (any thread), for the page's watch on a program
// that reaches none.
unsigned safe_points();
#endif

// ---- The machine's event queue ----
// Each device that needs deadlines adds an event of its own; the source's one alarm is armed for
// the earliest deadline of them all. Except for add_event, every call is made on the program's
// thread with IRQs masked (in a port access, an event or an interrupt's latch).
using EventId = int;
constexpr EventId kNoEvent = -1;
constexpr int kMaxEvents = 32;

// `due` runs when the event's deadline has come (each deadline once); `restart` (may be null)
// runs after a change of source. Ends the program when kMaxEvents are taken.
EventId add_event(const char* name, void (*due)(), void (*restart)());
void remove_event(EventId event);

// Sets the event's one deadline (kNoAlarm cancels it); a new deadline replaces the old.
void schedule(EventId event, std::int64_t deadline_ns);
std::int64_t deadline_of(EventId event); // kNoAlarm when none

// Runs every event whose deadline has come, earliest first. A deadline an event sets at or
// before now runs at the next alarm, at once. The alarm for the earliest left is held back
// until release_alarm(), which the processor calls when it enables interrupts again (after the
// interrupts the events raised were serviced): no system call delays their handlers.
void run_due();
void release_alarm();

} // namespace pc::clock

namespace pc {

// Interrupts arrive as signals, so every system call that a signal can break off goes through
// this: it repeats the call while it fails with EINTR.
template <class Call> auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

} // namespace pc
