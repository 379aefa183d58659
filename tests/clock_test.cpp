#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <memory>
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

// ---- The machine clock's event queue ----

struct Fired {
    int event;
    std::int64_t at_ns;
};
std::vector<Fired> fired;
pc::clock::EventId queued[3] = {pc::clock::kNoEvent, pc::clock::kNoEvent, pc::clock::kNoEvent};
int restarts = 0;
int repeatsLeft = 0;

template <int N> void recordDue() {
    fired.push_back({N, pc::clock::machine().now_ns()});
}
// Event 2 sets itself again a millisecond on, while repeatsLeft lasts.
void recordAndRepeat() {
    recordDue<2>();
    if (repeatsLeft-- > 0)
        pc::clock::schedule(queued[2], pc::clock::machine().now_ns() + 1'000'000);
}
void countRestart() {
    ++restarts;
}

class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        fired.clear();
        fired.reserve(64);
        restarts = 0;
        repeatsLeft = 3;
        clock = std::make_unique<kivtest::SimulatedClock>();
        queued[0] = pc::clock::add_event("test event 0", recordDue<0>, countRestart);
        queued[1] = pc::clock::add_event("test event 1", recordDue<1>, nullptr);
        queued[2] = pc::clock::add_event("test event 2", recordAndRepeat, nullptr);
    }
    void TearDown() override {
        pc::cpu::IrqGuard guard;
        for (pc::clock::EventId& e : queued) {
            pc::clock::remove_event(e);
            e = pc::clock::kNoEvent;
        }
    }
    void schedule(int event, std::int64_t after_ns) {
        pc::cpu::IrqGuard guard;
        pc::clock::schedule(queued[event], clock->current_ns() + after_ns);
    }
    std::unique_ptr<kivtest::SimulatedClock> clock;
};

TEST_F(EventQueueTest, EachDeadlineRunsOnceAtItsTimeAndTheAlarmWaitsForTheEarliest) {
    const std::int64_t t0 = clock->current_ns();
    const std::int64_t ms = 1'000'000;
    const std::int64_t pitTick = clock->alarm_ns(); // the interval timer's, from boot
    schedule(0, 30 * ms);
    schedule(1, 10 * ms);
    EXPECT_EQ(clock->alarm_ns(), std::min(pitTick, t0 + 10 * ms)) << "armed for the earliest";
    schedule(1, 20 * ms); // a new deadline replaces the old
    schedule(2, 20 * ms); // two at one time
    EXPECT_EQ(clock->alarm_ns(), std::min(pitTick, t0 + 20 * ms));
    clock->advance_ns(100 * ms);
    // In time order; two at one time in the order their events were added.
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {1, 20 * ms}, {2, 20 * ms}, {2, 21 * ms}, {2, 22 * ms}, {2, 23 * ms}, {0, 30 * ms}};
    std::vector<std::pair<int, std::int64_t>> seen;
    for (const Fired& f : fired)
        seen.push_back({f.event, f.at_ns - t0});
    EXPECT_EQ(seen, expected);

    fired.clear();
    schedule(0, 5 * ms);
    {
        pc::cpu::IrqGuard guard;
        pc::clock::schedule(queued[0], pc::clock::kNoAlarm);
    }
    clock->advance_ns(10 * ms);
    EXPECT_TRUE(fired.empty()) << "a cancelled deadline does not run";
}

TEST_F(EventQueueTest, DeadlinesThatComeWhileInterruptsAreMaskedRunWhenTheyAreEnabled) {
    schedule(0, 1'000'000);
    _disable();
    clock->advance_ns(5'000'000);
    EXPECT_TRUE(fired.empty());
    std::int64_t enabled = clock->current_ns();
    _enable();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].at_ns, enabled);
}

TEST_F(EventQueueTest, AChangeOfClockDropsEveryDeadlineAndRestartsTheirOwners) {
    schedule(0, 1'000'000);
    schedule(1, 1'000'000);
    {
        kivtest::SimulatedClock other(5'000 * pc::clock::kNsPerSecond);
        EXPECT_EQ(restarts, 1);
        EXPECT_EQ(pc::clock::deadline_of(queued[0]), pc::clock::kNoAlarm);
        EXPECT_EQ(pc::clock::deadline_of(queued[1]), pc::clock::kNoAlarm);
        other.advance_ns(10'000'000);
        EXPECT_TRUE(fired.empty());
    }
    EXPECT_EQ(restarts, 2);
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
