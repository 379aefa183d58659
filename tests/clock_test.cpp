#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/devices/pit.h"
#include "pc/dos.h"
#include "pc/firmware/bios.h"
#include "support/simulated_clock.h"
#include "support/timer_fixture.h"

namespace {

TEST(ClockTest, DelayWaitsExactlyItsTimeOnTheMachinesClock) {
    kivtest::SimulatedClock clock;
    for (unsigned ms : {0u, 1u, 10u, 150u, 1000u, 65535u}) {
        std::int64_t before = clock.current_ns();
        delay(ms);
        EXPECT_EQ(clock.current_ns() - before, std::int64_t{ms} * 1'000'000) << ms << " ms";
    }
}

TEST(ClockTest, RetryRepeatsOnlyInterruptedCalls) {
    int calls = 0;
    auto interruptedTwice = [&] {
        ++calls;
        errno = calls < 3 ? EINTR : 0;
        return calls < 3 ? -1 : 7;
    };
    EXPECT_EQ(pc::retry_eintr(interruptedTwice), 7);
    EXPECT_EQ(calls, 3);
    calls = 0;
    auto failing = [&] {
        ++calls;
        errno = EBADF;
        return -1;
    };
    EXPECT_EQ(pc::retry_eintr(failing), -1);
    EXPECT_EQ(calls, 1);
}

int hundredthsOf(const dostime_t& t) {
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hsecond;
}

// The BIOS's count from a time on the machine's clock, as at start-up, in a given time zone.
std::uint32_t TicksLoadedAt(std::int64_t epoch_ms, const char* zone) {
    const char* saved = std::getenv("TZ");
    std::string savedZone = saved ? saved : "";
    setenv("TZ", zone, 1);
    tzset();
    std::uint32_t ticks;
    {
        kivtest::SimulatedClock clock(kivtest::SimulatedClock::kDefaultStart_ns,
                                      epoch_ms * 1'000'000);
        _disable();
        pc::bios::load_time_of_day();
        ticks = pc::bios::ticks_since_midnight();
        _enable();
    }
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    return ticks;
}

TEST(ClockTest, TimeOfDayStartsAtTheLocalTimeOfTheMachinesClock) {
    constexpr std::int64_t kMidnight_ms = 1'797'724'800'000; // 20 December 2026, 00:00 UTC
    struct Case {
        std::int64_t since_midnight_ms;
        const char* zone;
        std::uint32_t ticks; // 1573040 a day
    };
    const Case cases[] = {
        {0, "UTC0", 0},
        {54, "UTC0", 0},
        {55, "UTC0", 1}, // a tick is 54.9 ms
        {1000, "UTC0", 18},
        {12 * 3600'000, "UTC0", 786520},
        {24 * 3600'000 - 1, "UTC0", 1573039},
        {22 * 3600'000 + 30 * 60'000, "<+0130>-1:30", 0}, // local midnight, 22:30 UTC
        {12 * 3600'000, "<-0330>3:30", 557118},           // 08:30 local
    };
    for (const Case& c : cases)
        EXPECT_EQ(TicksLoadedAt(kMidnight_ms + c.since_midnight_ms, c.zone), c.ticks)
            << c.since_midnight_ms << " ms after midnight UTC, in " << c.zone;
}

struct TickTime {
    std::uint32_t ticks;
    dostime_t time;
};

TEST(ClockTest, TimeOfDayIsTheBiosTickCountInDosUnits) {
    const TickTime cases[] = {
        {0, {0, 0, 0, 0}},       {1, {0, 0, 0, 5}},           {18, {0, 0, 0, 98}},
        {19, {0, 0, 1, 4}},      {1092, {0, 0, 59, 97}},      {1093, {0, 1, 0, 3}},
        {786520, {12, 0, 0, 0}}, {1573039, {23, 59, 59, 94}},
    };
    _disable(); // no tick moves the count while the test reads it
    std::uint32_t saved = pc::bios::ticks_since_midnight();
    for (const TickTime& c : cases) {
        pc::bios::set_ticks_since_midnight(c.ticks);
        dostime_t t{};
        _dos_gettime(&t);
        EXPECT_EQ(hundredthsOf(t), hundredthsOf(c.time)) << c.ticks;
        EXPECT_EQ(t.hour, c.time.hour) << c.ticks;
    }
    pc::bios::set_ticks_since_midnight(saved);
    _enable();
}

class TimeOfDayTest : public kivtest::TimerTest {};

TEST_F(TimeOfDayTest, MovesInStepsOfATick) {
    _disable();
    pc::bios::set_ticks_since_midnight(1000);
    _enable();
    kivtest::SetPitDivisor(0);
    std::int64_t loaded = clock->current_ns();
    dostime_t first{};
    _dos_gettime(&first);
    int previous = hundredthsOf(first);
    std::vector<std::int64_t> changes;
    while (clock->current_ns() - loaded < 1'100'000'000) {
        delay(1);
        dostime_t t{};
        _dos_gettime(&t);
        int now = hundredthsOf(t);
        if (now == previous) continue;
        // Each time read is that of the next whole tick, in the millisecond the tick came.
        std::uint32_t tick = 1000 + static_cast<std::uint32_t>(changes.size()) + 1;
        EXPECT_EQ(now, static_cast<int>(std::uint64_t{tick} * 8640000 / 1573040)) << tick;
        changes.push_back(clock->current_ns() - loaded);
        previous = now;
    }
    ASSERT_EQ(changes.size(), 20u); // 18.2 ticks a second
    for (std::size_t i = 0; i < changes.size(); ++i) {
        std::int64_t due = pc::pit::tick_time_ns(0, 65536, i + 1);
        EXPECT_GE(changes[i], due) << "tick " << i + 1;
        EXPECT_LT(changes[i], due + 1'000'000) << "tick " << i + 1;
    }
}

TEST(DosRuntimeTest, RandIsTheClassicGenerator) {
    dos::srand(1);
    const int expected[] = {16838, 5758, 10113, 17515, 31051};
    for (int value : expected)
        EXPECT_EQ(dos::rand(), value);
    dos::srand(42);
    int first = dos::rand();
    dos::srand(42);
    EXPECT_EQ(dos::rand(), first);
}

} // namespace
