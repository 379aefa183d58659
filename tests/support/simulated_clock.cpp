#include "support/simulated_clock.h"

#include <poll.h>

namespace kivtest {

SimulatedClock::SimulatedClock(std::int64_t start_ns, std::int64_t realtime_ns)
    : now_(start_ns), start_ns_(start_ns), realtime_start_ns_(realtime_ns) {
    start_machine_for_clock();
    pc::clock::set_source(this);
}

SimulatedClock::~SimulatedClock() {
    pc::clock::set_source(nullptr);
}

std::int64_t SimulatedClock::now_ns() {
    if (step_ns_ > 0) advance_ns(step_ns_);
    return now_.load();
}

std::int64_t SimulatedClock::realtime_ns() {
    return realtime_start_ns_ + (now_ns() - start_ns_);
}

void SimulatedClock::sleep_until_ns(std::int64_t deadline_ns) {
    advance_to(deadline_ns);
}

void SimulatedClock::pause_until_ns(std::int64_t deadline_ns, const sigset_t& mask) {
    std::int64_t alarm = alarm_.load();
    advance_to(alarm != pc::clock::kNoAlarm && alarm < deadline_ns ? alarm : deadline_ns);
    timespec none{};
    ppoll(nullptr, 0, &none, &mask); // takes the interrupt the alarm raised while masked
}

void SimulatedClock::set_alarm(std::int64_t deadline_ns) {
    alarm_.store(deadline_ns);
}

void SimulatedClock::advance_to(std::int64_t when_ns) {
    for (;;) {
        std::int64_t alarm = alarm_.load();
        if (alarm == pc::clock::kNoAlarm || alarm > when_ns) break;
        if (alarm > now_.load()) now_.store(alarm);
        // Once, as a kernel timer fires: the interval timer arms its next deadline in the
        // interrupt (at once when interrupts are enabled, else when they are again).
        if (alarm_.compare_exchange_strong(alarm, pc::clock::kNoAlarm)) pc::clock::raise_alarm();
    }
    if (when_ns > now_.load()) now_.store(when_ns);
}

} // namespace kivtest
