// The interval timer as a program sees it: its ports, the rate of IRQ 0, the absence of drift,
// and how the PIC holds and collapses the timer's requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pc/base/clock.h"
#include "pc/dos.h"
#include "pc/devices/pit.h"
#include "support/subprocess.h"
#include "support/timer_fixture.h"

namespace {

using kivtest::SetPitDivisor;

struct Schedule {
    std::int64_t start_ns;
    std::uint32_t divisor;
    std::int64_t now_ns;
    std::uint64_t next; // the first tick after now
};

TEST(PitScheduleTest, TheNextTickIsTheFirstOnTheGridAfterNow) {
    const std::int64_t ms = 1'000'000;
    const std::int64_t tick5 = pc::pit::tick_time_ns(0, 1193, 5);
    const Schedule cases[] = {
        {0, 1193, 0, 1},
        {0, 1193, tick5 - 1, 5},
        {0, 1193, tick5, 6},          // a tick that is due now has been taken
        {0, 1193, tick5 + ms / 2, 6}, // half a period late: the next one comes sooner
        {0, 1193, 1000 * ms + ms / 2,
         1001}, // a thousand missed ticks are one, then back on the grid
        {500, 65536, 500 + 54 * ms, 1},
        {500, 65536, 500 + 55 * ms, 2},
        {10 * ms, 1193, 5 * ms, 1}, // a count loaded after now starts from its own first tick
    };
    for (const Schedule& c : cases)
        EXPECT_EQ(pc::pit::next_tick(c.start_ns, c.divisor, c.now_ns), c.next)
            << c.start_ns << " " << c.divisor << " " << c.now_ns;
}

TEST(PitScheduleTest, TickTimesAreExactOverHours) {
    // 1193181 ticks of 1193 input clocks are exactly 1193 seconds; a period rounded to whole
    // nanoseconds would be off by a fraction of a millisecond by then.
    EXPECT_EQ(pc::pit::tick_time_ns(7, 1193, 1193181), 7 + 1193 * std::int64_t{1'000'000'000});
    // An hour of the BIOS's ticks (65543 and a third of them) ends within one of them.
    std::int64_t hour_ns = 3600 * std::int64_t{1'000'000'000};
    EXPECT_LE(pc::pit::tick_time_ns(0, 65536, 65543), hour_ns);
    EXPECT_GT(pc::pit::tick_time_ns(0, 65536, 65544), hour_ns);
}

struct PortWrites {
    std::vector<unsigned> command_and_bytes; // first to port 43h, the rest to port 40h
    std::uint32_t divisor;
};

class PitTest : public kivtest::TimerTest {};

TEST_F(PitTest, CountsWrittenOnPort40ReprogramTheDivisor) {
    EXPECT_EQ(pc::pit::divisor(), 65536u); // 18.2 Hz from boot
    const PortWrites cases[] = {
        {{0x34, 0x9B, 0x2E}, 11931}, // mode 2, low then high
        {{0x34, 0x00, 0x00}, 65536}, // 0 counts as 65536
        {{0x36, 0xA9, 0x04}, 1193},  // the BIOS's mode 3 ticks at the same rate
        {{0x14, 0x10}, 16},          // low byte only
        {{0x24, 0x01}, 256},         // high byte only
        {{0x34, 0x9B}, 0},           // half a count: the counter waits for the rest
    };
    for (const PortWrites& c : cases) {
        outp(0x43, c.command_and_bytes[0]);
        for (std::size_t i = 1; i < c.command_and_bytes.size(); ++i)
            outp(0x40, c.command_and_bytes[i]);
        EXPECT_EQ(pc::pit::divisor(), c.divisor) << std::hex << c.command_and_bytes[0];
    }
    SetPitDivisor(19886);
    outp(0x43, 0xB6); // channel 2, the speaker: channel 0 keeps its count
    outp(0x42, 0x34);
    outp(0x42, 0x12);
    EXPECT_EQ(pc::pit::divisor(), 19886u);
}

unsigned latchedCount() {
    outp(0x43, 0x00); // latch channel 0
    unsigned low = inp(0x40);
    return low | inp(0x40) << 8;
}

TEST_F(PitTest, LatchedCountRunsDownAtTheInputClock) {
    SetPitDivisor(0);
    unsigned first = latchedCount();
    std::int64_t start = pc::clock::monotonic_ns();
    delay(10);
    unsigned second = latchedCount();
    double elapsed_s = static_cast<double>(pc::clock::monotonic_ns() - start) / 1e9;
    unsigned counted = (first - second) & 0xFFFF; // the counter runs down and wraps
    unsigned most = static_cast<unsigned>(elapsed_s * pc::pit::kInputHz) + 2;
    if (most >= 65536) return;  // a host so slow the counter went round once more: no measure
    EXPECT_GE(counted, 11931u); // 10 ms of 1193181 Hz
    EXPECT_LE(counted, most);
}

volatile int calls = 0;
constexpr int kMaxRecorded = 4096;
std::int64_t callTimes[kMaxRecorded];

void countAndEnd() {
    if (calls < kMaxRecorded) callTimes[calls] = pc::clock::monotonic_ns();
    calls = calls + 1;
    outp(0x20, 0x20);
}

void countWithoutEoi() {
    calls = calls + 1;
}

TEST_F(PitTest, InterruptsComeAtTheProgrammedRate) {
    calls = 0;
    _dos_setvect(8, countAndEnd);
    std::uint64_t requests = pc::pit::requests();
    std::int64_t start = pc::clock::monotonic_ns();
    SetPitDivisor(1193); // 1000.15 Hz
    delay(1000);
    requests = pc::pit::requests() - requests;
    double expected =
        static_cast<double>(pc::clock::monotonic_ns() - start) / 1e9 * pc::pit::kInputHz / 1193;
    _dos_setvect(8, bios);
    // A busy host may run the timer late and merge ticks, but never adds any. At the start one
    // tick of the old count may still come, and one raised before the count was read may run
    // the handler after it.
    EXPECT_LE(static_cast<double>(requests), expected + 2);
    EXPECT_GE(static_cast<double>(requests), 0.8 * expected);
    EXPECT_LE(static_cast<std::uint64_t>(calls), requests + 1);
    EXPECT_GE(calls, 0.5 * expected);
}

TEST_F(PitTest, TicksKeepToTheGridWithoutDrift) {
    calls = 0;
    const std::uint32_t divisor = 5966; // 200 Hz
    const double period_ns = divisor * 1e9 / pc::pit::kInputHz;
    std::int64_t start = pc::clock::monotonic_ns();
    _dos_setvect(8, countAndEnd);
    SetPitDivisor(divisor);
    delay(2000);
    _dos_setvect(8, bios);
    double expected = static_cast<double>(pc::clock::monotonic_ns() - start) / period_ns;
    int taken = std::min(static_cast<int>(calls), kMaxRecorded);
    ASSERT_GE(taken, 0.6 * expected);
    EXPECT_LE(taken, expected + 1);
    // How late each of the last second's ticks came after its place on the grid of the start:
    // a timer that waits a period from each late tick drifts off the grid by its lateness
    // every time, and after a few hundred ticks its phase is anywhere in the period.
    std::vector<double> late_ns;
    for (int i = taken / 2; i < taken; ++i) {
        double since = static_cast<double>(callTimes[i] - start);
        late_ns.push_back(since -
                          period_ns * static_cast<double>(static_cast<long>(since / period_ns)));
    }
    std::nth_element(late_ns.begin(), late_ns.begin() + late_ns.size() / 2, late_ns.end());
    EXPECT_LT(late_ns[late_ns.size() / 2], 1e6) << "median lateness in ns";
}

// Waits up to a second for the handler to have run `n` times.
bool waitForCalls(int n) {
    for (int i = 0; i < 1000 && calls < n; ++i)
        delay(1);
    return calls >= n;
}

TEST_F(PitTest, PicHoldsIrq0UntilTheEoiAndKeepsOneRequest) {
    calls = 0;
    _dos_setvect(8, countWithoutEoi);
    SetPitDivisor(1193);
    ASSERT_TRUE(waitForCalls(1));
    delay(50); // fifty ticks, while IRQ 0 is in service
    EXPECT_EQ(calls, 1);
    outp(0x20, 0x20); // the one request the PIC kept runs at once, and is in service again
    EXPECT_EQ(calls, 2);
    delay(50);
    EXPECT_EQ(calls, 2);
}

TEST_F(PitTest, TicksWhileInterruptsAreDisabledArriveAsOne) {
    calls = 0;
    _dos_setvect(8, countWithoutEoi);
    _disable();
    SetPitDivisor(1193);
    delay(50);
    EXPECT_EQ(calls, 0);
    _enable();
    EXPECT_EQ(calls, 1);
    delay(30); // more ticks, which the PIC holds as one
    outp(0x20, 0x20);
    EXPECT_EQ(calls, 2); // the ticks since the first was taken, as one
}

TEST(ProgramEndTest, HooksOfAProgramThatEndsRunNoMoreWhileItsGlobalsAreDestroyed) {
    kivtest::RunOptions options;
    options.args = {"exit-hooked"};
    options.timeout_ms = 10000;
    kivtest::RunResult r = kivtest::run(TIMERPROBE_PATH, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n0\n"); // the hook ran while the program did, then not once in 100 ms
}

TEST(InterruptPathTest, NothingAllocatesWhileTheTimerAndTheKeyboardInterrupt) {
    kivtest::RunOptions options;
    options.args = {"allocations"};
    options.env = {{"KIVPC_KEYS", "hold:a:800"}}; // the keyboard's auto-repeat all along
    options.timeout_ms = 10000;
    kivtest::RunResult r = kivtest::run(TIMERPROBE_PATH, options);
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out == "unknown\n") GTEST_SKIP() << "the sanitizer's allocator cannot be counted";
    EXPECT_EQ(r.out, "0\n"); // heap calls in 400 ms of some 400 timer and 25 keyboard interrupts
}

} // namespace
