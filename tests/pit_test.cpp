// The interval timer as a program sees it: its ports, the rate of IRQ 0, the absence of drift,
// and how the PIC holds and collapses the timer's requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pc/base/clock.h"
#include "pc/devices/pit.h"
#include "pc/dos.h"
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

TEST_F(PitTest, TheCountRunsDownAtTheInputClockAndHoldsWhileLatched) {
    struct Reading {
        std::int64_t at_ns; // since the count was loaded
        unsigned count;
    };
    const Reading cases[] = {
        {0, 0},                 // 65536 reads as 0
        {10'000'000, 53605},    // 11931 input clocks in 10 ms
        {50'000'000, 5877},     // 59659
        {55'000'000, 65448},    // 65624: once round and 88 more
        {1'000'000'000, 52003}, // 1193181, 18 times round and 13533
    };
    SetPitDivisor(0);
    std::int64_t loaded = clock->current_ns();
    for (const Reading& c : cases) {
        clock->advance_to(loaded + c.at_ns);
        EXPECT_EQ(latchedCount(), c.count) << c.at_ns << " ns";
    }
    outp(0x43, 0x00);
    clock->advance_ns(3'000'000);
    unsigned low = inp(0x40);
    EXPECT_EQ(low | inp(0x40) << 8, 52003u) << "a latched count does not move";
}

volatile int calls = 0;
constexpr int kMaxRecorded = 4096;
std::int64_t callTimes[kMaxRecorded];

void countAndEnd() {
    if (calls < kMaxRecorded) callTimes[calls] = pc::clock::machine().now_ns();
    calls = calls + 1;
    outp(0x20, 0x20);
}

void countWithoutEoi() {
    calls = calls + 1;
}

TEST_F(PitTest, InterruptsComeAtTheProgrammedRate) {
    struct Rate {
        std::uint32_t divisor;
        unsigned ms;
        int interrupts; // the ticks whose time has come: 1193181 / divisor a second
    };
    const Rate cases[] = {
        {65536, 10000, 182}, {19886, 3000, 180}, {11931, 500, 50}, {5966, 2000, 399},
        {1193, 1000, 1000},  {60, 10, 198},      {2, 1, 50}, // 596 kHz: ticks closer than 20 us to
                                                             // the last merge into the next
    };
    _dos_setvect(8, countAndEnd);
    for (const Rate& c : cases) {
        calls = 0;
        std::uint64_t requests = pc::pit::requests();
        SetPitDivisor(c.divisor);
        delay(c.ms);
        EXPECT_EQ(calls, c.interrupts) << "divisor " << c.divisor;
        EXPECT_EQ(pc::pit::requests() - requests, static_cast<std::uint64_t>(c.interrupts))
            << "divisor " << c.divisor;
    }
}

TEST_F(PitTest, TicksKeepToTheGridOfTheirCount) {
    const std::uint32_t divisor = 5966; // 200 Hz, a period of 5 ms and a fraction
    calls = 0;
    _dos_setvect(8, countAndEnd);
    SetPitDivisor(divisor);
    std::int64_t loaded = clock->current_ns();
    auto tick = [&](std::uint64_t n) { return pc::pit::tick_time_ns(loaded, divisor, n); };
    delay(2000);
    ASSERT_EQ(calls, 399);
    for (int i = 0; i < calls; ++i)
        ASSERT_EQ(callTimes[i], tick(i + 1)) << "tick " << i + 1;

    // A tick held off comes when interrupts are enabled again; the next is back on the grid,
    // not a period after the late one.
    calls = 0;
    _disable();
    clock->advance_to(tick(401) + (tick(402) - tick(401)) / 2);
    std::int64_t enabled = clock->current_ns();
    _enable();
    clock->advance_to(tick(403) - 1);
    ASSERT_EQ(calls, 2);
    EXPECT_EQ(callTimes[0], enabled);
    EXPECT_EQ(callTimes[1], tick(402)) << "late by " << callTimes[1] - tick(402) << " ns";
    clock->advance_to(tick(403));
    EXPECT_EQ(calls, 3);
}

TEST_F(PitTest, PicHoldsIrq0UntilTheEoiAndKeepsOneRequest) {
    calls = 0;
    _dos_setvect(8, countWithoutEoi);
    SetPitDivisor(1193);
    delay(1);
    ASSERT_EQ(calls, 1);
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

// A handler that ends its interrupt, enables interrupts and waits inside itself: the ticks of
// that wait still come, nested in it, on the grid.
volatile int nestedCalls = 0;
void waitInsideTheFirstTick() {
    calls = calls + 1;
    outp(0x20, 0x20);
    if (calls != 1) return;
    _enable();
    delay(20);
    nestedCalls = calls - 1;
}

TEST_F(PitTest, TicksComeInsideAHandlerThatEnablesInterrupts) {
    calls = 0;
    nestedCalls = 0;
    _dos_setvect(8, waitInsideTheFirstTick);
    SetPitDivisor(1193); // about 1 kHz
    delay(1);
    EXPECT_EQ(calls, 21);
    EXPECT_EQ(nestedCalls, 20);
}

TEST(ProgramEndTest, HooksOfAProgramThatEndsRunNoMoreWhileItsGlobalsAreDestroyed) {
    kivtest::RunOptions options;
    options.args = {"exit-hooked"};
    options.timeout_ms = 10000;
    kivtest::RunResult r = kivtest::run(TIMERPROBE_PATH, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n0\n"); // the hook ran while the program did, then not once in 100 ms
}

TEST(ProgramEndTest, TheDevicesHaveGivenBackTheirPortsWhenTheMachineHasEnded) {
    kivtest::RunOptions options;
    options.args = {"after-end"};
    options.timeout_ms = 10000;
    kivtest::RunResult r = kivtest::run(TIMERPROBE_PATH, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // The interrupt controller, the timer, the keyboard controller, port B and the card: nobody
    // answers any more.
    EXPECT_EQ(r.out, "021h FF\n040h FF\n060h FF\n061h FF\n3DAh FF\n");
}

TEST(InterruptPathTest, TheTimerRunsOnTheProgramsOwnThread) {
    kivtest::RunOptions options;
    options.args = {"threads"};
    kivtest::RunResult r = kivtest::run(TIMERPROBE_PATH, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 thread after 100 ticks\n"); // of the timer at 1000 Hz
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

// ---- All three channels, on the driven clock ----

constexpr unsigned kCommandPort = 0x43;
constexpr unsigned kPortB = 0x61;
constexpr unsigned kGateHigh = 0x01;

unsigned counterPort(int channel) {
    return 0x40 + static_cast<unsigned>(channel);
}

using kivtest::ProgramChannel;

unsigned readWord(int channel) {
    unsigned low = inp(counterPort(channel));
    return low | inp(counterPort(channel)) << 8;
}

unsigned latched(int channel) {
    outp(kCommandPort, static_cast<unsigned>(channel) << 6); // counter latch
    return readWord(channel);
}

// The channel's status byte through the read-back command (status only).
unsigned status(int channel) {
    outp(kCommandPort, 0xE0 | 0x02u << channel);
    return inp(counterPort(channel));
}

bool output(int channel) {
    return status(channel) & 0x80;
}

using PitChannelTest = kivtest::TimerChannelsTest;

struct Sample {
    std::uint64_t clock; // input clocks since the count was loaded
    bool output;
    unsigned count;
};

struct ModeCase {
    const char* what;
    unsigned mode;
    unsigned divisor;
    std::vector<Sample> samples;
};

TEST_F(PitChannelTest, EachChannelCountsAndDrivesItsOutputAsItsModeSays) {
    const ModeCase cases[] = {
        {"mode 0: low until the count runs out, then high; the count wraps",
         0,
         100,
         {{0, false, 100},
          {1, false, 99},
          {99, false, 1},
          {100, true, 0},
          {101, true, 0xFFFF},
          {300, true, 65336}}},
        {"mode 2: low for the one clock at a count of 1, then reloaded",
         2,
         100,
         {{0, true, 100},
          {1, true, 99},
          {98, true, 2},
          {99, false, 1},
          {100, true, 100},
          {199, false, 1},
          {250, true, 50}}},
        {"mode 3: high for half the count, low for the other half, counting by two",
         3,
         100,
         {{0, true, 100},
          {1, true, 98},
          {49, true, 2},
          {50, false, 100},
          {99, false, 2},
          {100, true, 100}}},
        {"mode 3, odd count: the high half is the longer",
         3,
         5,
         {{0, true, 5}, {2, true, 1}, {3, false, 5}, {4, false, 3}, {5, true, 5}}},
        {"mode 4: high, low for the one clock at the end of the count",
         4,
         100,
         {{0, true, 100}, {99, true, 1}, {100, false, 0}, {101, true, 0xFFFF}}},
        {"mode 6 is mode 2", 6, 100, {{98, true, 2}, {99, false, 1}, {100, true, 100}}},
        {"mode 7 is mode 3", 7, 100, {{49, true, 2}, {50, false, 100}, {100, true, 100}}},
    };
    outp(kPortB, kGateHigh); // channel 2's gate; those of channels 0 and 1 are tied high
    for (int channel = 0; channel < pc::pit::kChannels; ++channel) {
        for (const ModeCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", channel " + std::to_string(channel));
            ProgramChannel(channel, c.mode, c.divisor);
            std::int64_t loaded = clock->current_ns();
            for (const Sample& sample : c.samples) {
                advanceToClock(loaded, sample.clock);
                EXPECT_EQ(output(channel), sample.output) << "at clock " << sample.clock;
                EXPECT_EQ(latched(channel), sample.count) << "at clock " << sample.clock;
            }
        }
    }
}

TEST_F(PitChannelTest, AnEndOfCountModeOnChannel0RaisesIrq0OnceAtItsEnd) {
    struct OneShot {
        unsigned mode;
        std::uint32_t divisor;
        std::uint64_t edgeClock; // the output's rising edge
    };
    const OneShot cases[] = {{0, 1193, 1193}, {4, 1193, 1194}, {0, 65535, 65535}};
    _dos_setvect(8, countAndEnd);
    for (const OneShot& c : cases) {
        calls = 0;
        ProgramChannel(0, c.mode, c.divisor);
        std::int64_t loaded = clock->current_ns();
        delay(200);
        ASSERT_EQ(calls, 1) << "mode " << c.mode;
        EXPECT_EQ(callTimes[0], pc::pit::tick_time_ns(loaded, 1, c.edgeClock)) << "mode " << c.mode;
    }
}

TEST_F(PitChannelTest, Channel2sGateHoldsRestartsOrTriggersItsCount) {
    // Mode 3: a low gate holds the count and the output high; a rising one starts afresh.
    outp(kPortB, kGateHigh);
    ProgramChannel(2, 3, 100);
    std::int64_t loaded = clock->current_ns();
    advanceToClock(loaded, 30);
    outp(kPortB, 0);
    advanceToClock(loaded, 80);
    EXPECT_TRUE(output(2));
    EXPECT_EQ(latched(2), 40u);
    outp(kPortB, kGateHigh);
    advanceToClock(loaded, 80 + 49);
    EXPECT_TRUE(output(2));
    advanceToClock(loaded, 80 + 50);
    EXPECT_FALSE(output(2));

    // Mode 0: a low gate holds the count; the output rises when the rest has been counted.
    ProgramChannel(2, 0, 100);
    loaded = clock->current_ns();
    advanceToClock(loaded, 30);
    outp(kPortB, 0);
    advanceToClock(loaded, 60);
    EXPECT_EQ(latched(2), 70u);
    outp(kPortB, kGateHigh);
    advanceToClock(loaded, 60 + 69);
    EXPECT_FALSE(output(2));
    advanceToClock(loaded, 60 + 70);
    EXPECT_TRUE(output(2));

    // Modes 1 and 5 wait for the gate's rising edge; an edge part way through starts them over.
    struct Triggered {
        unsigned mode;
        bool outputAtEdge;
        std::vector<std::pair<std::uint64_t, bool>> afterRetrigger; // clock, output
    };
    const Triggered triggered[] = {
        {1, false, {{70, false}, {99, false}, {100, true}}},            // low for its count
        {5, true, {{70, true}, {99, true}, {100, false}, {101, true}}}, // a strobe at its end
    };
    for (const Triggered& c : triggered) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        outp(kPortB, 0);
        ProgramChannel(2, c.mode, 100);
        loaded = clock->current_ns();
        advanceToClock(loaded, 500);
        EXPECT_TRUE(output(2)) << "no edge yet";
        EXPECT_EQ(status(2) & 0x40, 0x40u) << "the count waits for the gate";
        outp(kPortB, kGateHigh);
        std::int64_t firstEdge = clock->current_ns();
        EXPECT_EQ(output(2), c.outputAtEdge);
        EXPECT_EQ(status(2) & 0x40, 0u) << "the edge loaded the count";
        advanceToClock(firstEdge, 30);
        outp(kPortB, 0);
        outp(kPortB, kGateHigh);
        std::int64_t secondEdge = clock->current_ns();
        for (const auto& [k, high] : c.afterRetrigger) {
            advanceToClock(secondEdge, k);
            EXPECT_EQ(output(2), high) << "clock " << k;
        }
    }
}

TEST_F(PitChannelTest, ALatchedCountHoldsUntilReadWholeAndAccessModesReadTheirBytes) {
    outp(kPortB, kGateHigh);
    ProgramChannel(2, 2, 1000);
    std::int64_t loaded = clock->current_ns();
    advanceToClock(loaded, 100);
    outp(kCommandPort, 0x80);
    advanceToClock(loaded, 300);
    outp(kCommandPort, 0x80); // a second latch before the first is read changes nothing
    advanceToClock(loaded, 500);
    EXPECT_EQ(readWord(2), 900u);
    EXPECT_EQ(readWord(2), 500u) << "read whole, the latch lets go";

    struct Access {
        unsigned command; // channel 2, mode 2
        std::vector<unsigned> writes;
        unsigned readsAfter100; // the byte each read gives, 100 clocks in
    };
    const Access cases[] = {
        {0x94, {200}, 100},            // low byte only
        {0xA4, {2}, (512 - 100) >> 8}, // high byte only: a count of 512
    };
    for (const Access& c : cases) {
        outp(kCommandPort, c.command);
        for (unsigned byte : c.writes)
            outp(0x42, byte);
        loaded = clock->current_ns();
        advanceToClock(loaded, 100);
        EXPECT_EQ(inp(0x42), c.readsAfter100) << std::hex << c.command;
        EXPECT_EQ(inp(0x42), c.readsAfter100) << "the same byte again: " << std::hex << c.command;
    }
}

TEST_F(PitChannelTest, InMode0TheFirstByteOfANewCountStopsTheCountUntilTheSecondComes) {
    struct Rewrite {
        const char* what;
        unsigned mode;
        std::uint64_t firstByteAt; // input clocks into a count of 100
        bool outputWhileWaiting;
        unsigned countWhileWaiting; // held, or counting on, 200 clocks after the first byte
    };
    const Rewrite cases[] = {
        {"mode 0, part way: the count stops and the output stays low", 0, 30, false, 70},
        {"mode 0, after its end: the output falls again and the count holds", 0, 150, false,
         65536 - 50},
        {"mode 2 counts on", 2, 30, true, 100 - 30},
        {"mode 4 counts on", 4, 30, true, 65536 - 130},
    };
    constexpr unsigned kNewCount = 50;
    _dos_setvect(8, countAndEnd);
    outp(kPortB, kGateHigh);
    for (int channel = 0; channel < pc::pit::kChannels; ++channel) {
        for (const Rewrite& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", channel " + std::to_string(channel));
            ProgramChannel(channel, c.mode, 100);
            std::int64_t loaded = clock->current_ns();
            advanceToClock(loaded, c.firstByteAt);
            calls = 0;
            outp(counterPort(channel), kNewCount & 0xFF);
            std::int64_t firstByte = clock->current_ns();
            EXPECT_EQ(output(channel), c.outputWhileWaiting) << "at once";
            advanceToClock(firstByte, 200);
            EXPECT_EQ(output(channel), c.outputWhileWaiting);
            EXPECT_EQ(latched(channel), c.countWhileWaiting);
            if (c.mode != 0) continue;
            // A low gate and a high one again do not start the count either.
            if (channel == pc::pit::kSpeakerChannel) {
                outp(kPortB, 0);
                outp(kPortB, kGateHigh);
                advanceToClock(firstByte, 300);
                EXPECT_EQ(latched(channel), c.countWhileWaiting) << "after the gate's edge";
            }
            if (channel == 0) {
                EXPECT_EQ(calls, 0) << "no IRQ 0 while the count waits";
            }
            outp(counterPort(channel), kNewCount >> 8);
            std::int64_t secondByte = clock->current_ns();
            advanceToClock(secondByte, kNewCount - 1);
            EXPECT_FALSE(output(channel));
            EXPECT_EQ(latched(channel), 1u) << "the new count runs from the second byte";
            advanceToClock(secondByte, kNewCount);
            EXPECT_TRUE(output(channel));
            if (channel == 0) {
                ASSERT_EQ(calls, 1) << "IRQ 0 at the new count's end";
                EXPECT_EQ(callTimes[0], pc::pit::tick_time_ns(secondByte, 1, kNewCount));
            }
        }
    }
}

TEST_F(PitChannelTest, ALatchAfterHalfAWordWasReadGivesTheLatchedHighByteAndEndsTheWord) {
    outp(kPortB, kGateHigh);
    ProgramChannel(2, 2, 0x3000);
    std::int64_t loaded = clock->current_ns();
    struct Read {
        std::uint64_t atClock;
        bool latchFirst; // a counter latch just before this read
        unsigned byte;
    };
    // Count 0x3000 - k at clock k.
    const Read reads[] = {
        {0x100, false, 0x00}, // the live low byte of 0x2F00
        {0x180, true, 0x2E},  // latched 0x2E80: the pointer stands at the high byte
        {0x200, false, 0x00}, // the word ended with it: the latch let go, the live low byte
        {0x280, false, 0x2D}, // and the live high byte of 0x2D80
        {0x300, true, 0x00},  // a latch at a word's start: latched 0x2D00, its low byte
        {0x380, false, 0x2D}, // its high byte, though the count has moved on
        {0x400, false, 0x00}, // live again: the low byte of 0x2C00
        {0x410, true, 0x2B},  // latched 0x2BF0 after a live low byte: its high byte
        {0x420, true, 0xE0},  // a new latch at the next word: 0x2BE0's low byte
        {0x430, true, 0x2B},  // a latch before the latched word is read whole changes nothing
    };
    for (const Read& r : reads) {
        advanceToClock(loaded, r.atClock);
        if (r.latchFirst) outp(kCommandPort, 0x80);
        EXPECT_EQ(inp(0x42), r.byte) << "clock " << std::hex << r.atClock;
    }
}

TEST_F(PitChannelTest, ReadBackLatchesTheStatusAndTheCountsOfTheChannelsItNames) {
    outp(kPortB, kGateHigh);
    outp(kCommandPort, 0xB6); // channel 2, low then high, mode 3, binary
    EXPECT_EQ(status(2), 0xF6u) << "output high, no count yet, then the command's bits";
    outp(0x42, 1000 & 0xFF);
    outp(0x42, 1000 >> 8);
    std::int64_t loaded = clock->current_ns();
    advanceToClock(loaded, 100);
    outp(kCommandPort, 0xC8); // status and count of channel 2
    advanceToClock(loaded, 700);
    EXPECT_EQ(inp(0x42), 0xB6u) << "the status comes first";
    EXPECT_EQ(readWord(2), 800u) << "then the count of the same instant";
    EXPECT_EQ(status(2), 0x36u) << "700 clocks in: the low half";

    // One command latches channels 0 and 2 at once; channel 1 is left alone.
    ProgramChannel(0, 2, 5000);
    ProgramChannel(1, 2, 3000);
    ProgramChannel(2, 2, 4000);
    loaded = clock->current_ns();
    advanceToClock(loaded, 10);
    outp(kCommandPort, 0xDA);
    advanceToClock(loaded, 20);
    EXPECT_EQ(readWord(0), 4990u);
    EXPECT_EQ(readWord(1), 2980u);
    EXPECT_EQ(readWord(2), 3990u);

    // BCD: the count is four decimal digits and reads back as such.
    outp(kCommandPort, 0xB5); // channel 2, low then high, mode 2, BCD
    outp(0x42, 0x00);
    outp(0x42, 0x10); // 1000
    loaded = clock->current_ns();
    advanceToClock(loaded, 1);
    EXPECT_EQ(latched(2), 0x0999u);
    EXPECT_EQ(status(2) & 0x0F, 0x05u);
    advanceToClock(loaded, 999);
    EXPECT_EQ(latched(2), 0x0001u);
    advanceToClock(loaded, 1000);
    EXPECT_EQ(latched(2), 0x1000u);
}

} // namespace
