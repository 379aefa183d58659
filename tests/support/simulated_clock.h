// A machine clock the test drives: time stands still until the test (or the program, through
// delay) moves it on, and then the interval timer's deadlines, the retrace and the time of day
// follow it exactly, tick by tick. While one exists it is the machine's clock.
//
//   kivtest::SimulatedClock clock;   // from here on the machine runs on it
//   delay(1000);                     // exactly one second passes, every tick on its deadline
//   clock.advance_ns(5'000'000);     // so does this, outside the program
//   clock.set_step_per_read_ns(1000) // a program that polls a port sees time go by
//
// Drive it from one thread, the program's; the alarm's interrupts run there, inside the call
// that moved the clock past their deadlines.
#pragma once

#include <atomic>
#include <cstdint>

#include "pc/base/clock.h"

namespace kivtest {

// What a clock starts before it takes over: the whole machine, booted (machine_for_clock.cpp),
// or nothing, for a test that starts the devices it needs itself (devices_for_clock.cpp). Each
// test program links one of the two.
void start_machine_for_clock();

class SimulatedClock final : public pc::clock::Source {
public:
    // Starts at `start_ns` of monotonic time, at `realtime_ns` since the epoch.
    explicit SimulatedClock(std::int64_t start_ns = kDefaultStart_ns,
                            std::int64_t realtime_ns = kDefaultRealtime_ns);
    ~SimulatedClock() override; // the host's clock is the machine's again
    SimulatedClock(const SimulatedClock&) = delete;
    SimulatedClock& operator=(const SimulatedClock&) = delete;

    std::int64_t now_ns() override;
    std::int64_t realtime_ns() override;
    void sleep_until_ns(std::int64_t deadline_ns) override;
    // Time goes on to the alarm, or to the deadline when it comes first.
    void pause_until_ns(std::int64_t deadline_ns, const sigset_t& mask) override;
    void set_alarm(std::int64_t deadline_ns) override;

    // Moves the clock on, raising the alarm if its deadline falls due (at that deadline).
    void advance_to(std::int64_t when_ns);
    void advance_ns(std::int64_t ns) { advance_to(now_.load() + ns); }
    // Each reading of the clock moves it on by `ns` (0: reading leaves it alone).
    void set_step_per_read_ns(std::int64_t ns) { step_ns_ = ns; }

    std::int64_t current_ns() const { return now_.load(); } // reads without a step
    std::int64_t alarm_ns() const { return alarm_.load(); }

    static constexpr std::int64_t kDefaultStart_ns = 1'000 * pc::clock::kNsPerSecond;
    static constexpr std::int64_t kDefaultRealtime_ns = 1'700'000'000 * pc::clock::kNsPerSecond;

private:
    std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> alarm_{pc::clock::kNoAlarm};
    std::int64_t start_ns_;
    std::int64_t realtime_start_ns_;
    std::int64_t step_ns_ = 0;
};

} // namespace kivtest
