// Port 61h and the speaker behind it, on the driven clock: the refresh toggle at channel 1's
// rate, channel 2's output and gate, the speaker enable, and the speaker's time-stamped input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/devices/pit.h"
#include "pc/devices/ppi.h"
#include "pc/devices/speaker.h"
#include "pc/dos.h"
#include "support/timer_fixture.h"

namespace {

constexpr unsigned kPortB = 0x61;
constexpr unsigned kCommandPort = 0x43;
constexpr unsigned kRefresh = 0x10;
constexpr unsigned kTimer2Output = 0x20;

using pc::speaker::Wave;

using kivtest::ProgramChannel;

class PortBTest : public kivtest::TimerChannelsTest {
protected:
    static std::vector<pc::speaker::Change> changes() {
        pc::speaker::Change kept[pc::speaker::kKeptChanges];
        std::size_t n = pc::speaker::changes_since(0, kept, pc::speaker::kKeptChanges, nullptr);
        return {kept, kept + n};
    }
};

TEST_F(PortBTest, TheRefreshToggleFlipsAtEachCountOfChannel1) {
    struct Case {
        const char* what;
        unsigned divisor; // channel 1 in mode 2; 0: as the BIOS leaves it (18)
        std::vector<std::pair<std::uint64_t, bool>> samples; // input clock, bit 4
    };
    const Case cases[] = {
        {"the BIOS's refresh, every 15 us",
         0,
         {{0, false},
          {17, false},
          {18, true},
          {35, true},
          {36, false},
          {18'000, false},
          {18'018, true}}},
        {"a program's slower refresh", 100, {{99, false}, {100, true}, {199, true}, {200, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pc::pit::reset();
        if (c.divisor) ProgramChannel(1, 2, c.divisor);
        std::int64_t loaded = clock->current_ns();
        for (const auto& [k, high] : c.samples) {
            advanceToClock(loaded, k);
            EXPECT_EQ((inp(kPortB) & kRefresh) != 0, high) << "clock " << k;
        }
    }
}

TEST_F(PortBTest, ADelayLoopThatCountsRefreshTogglesEnds) {
    // As a DOS-era delay does it: wait for 66 changes of bit 4, about a millisecond.
    clock->set_step_per_read_ns(1'000);
    std::int64_t begun = clock->current_ns();
    unsigned last = inp(kPortB) & kRefresh;
    int toggles = 0;
    for (int reads = 0; toggles < 66 && reads < 100'000; ++reads) {
        unsigned now = inp(kPortB) & kRefresh;
        if (now != last) ++toggles;
        last = now;
    }
    clock->set_step_per_read_ns(0);
    EXPECT_EQ(toggles, 66);
    std::int64_t took = clock->current_ns() - begun;
    std::int64_t expected = pc::pit::tick_time_ns(0, 18, 66);
    EXPECT_NEAR(static_cast<double>(took), static_cast<double>(expected), 18'000.0) << took;
}

TEST_F(PortBTest, BitsZeroToThreeAndSevenReadBackAndFourAndFiveAreTheDevicesOwn) {
    struct Case {
        unsigned written;
        unsigned readMasked; // what reads back of bits 0-3, 6, 7
    };
    const Case cases[] = {{0x00, 0x00}, {0x03, 0x03}, {0x0C, 0x0C}, {0x80, 0x80},
                          {0x82, 0x82}, {0x30, 0x00}, {0xFF, 0xCF}};
    for (const Case& c : cases) {
        outp(kPortB, c.written);
        EXPECT_EQ(inp(kPortB) & 0xCFu, c.readMasked) << std::hex << c.written;
    }
}

TEST_F(PortBTest, Bit5IsChannel2sOutputAndBit0ItsGate) {
    outp(kPortB, 0x01);
    ProgramChannel(2, 3, 1000);
    std::int64_t loaded = clock->current_ns();
    struct Sample {
        std::uint64_t clock;
        bool output;
    };
    for (const Sample& s : {Sample{0, true}, Sample{499, true}, Sample{500, false},
                            Sample{999, false}, Sample{1000, true}, Sample{1500, false}}) {
        advanceToClock(loaded, s.clock);
        EXPECT_EQ((inp(kPortB) & kTimer2Output) != 0, s.output) << "clock " << s.clock;
    }
    outp(kPortB, 0x00); // gate low: the square wave stops with its output high
    advanceToClock(loaded, 1700);
    EXPECT_NE(inp(kPortB) & kTimer2Output, 0u);
    EXPECT_EQ(pc::pit::channel(2).gate, false);
}

// ---- The speaker ----

pc::speaker::Input square(bool enabled, std::uint32_t divisor) {
    pc::speaker::Input in;
    in.enabled = enabled;
    in.wave = Wave::square;
    in.divisor = divisor;
    return in;
}

pc::speaker::Input level(bool enabled, bool high) {
    pc::speaker::Input in;
    in.enabled = enabled;
    in.level = high;
    return in;
}

TEST_F(PortBTest, TheSpeakerIsToldEachChangeOfItsInputAtItsTime) {
    struct Step {
        const char* what;
        std::int64_t after_ns; // since the step before
        void (*act)();
        pc::speaker::Input input; // in force afterwards
        bool changed;
    };
    const Step steps[] = {
        {"a tone's count, gate and speaker still off", 0, [] { ProgramChannel(2, 3, 1193); },
         level(false, true), false},
        {"gate and speaker on: a 1 kHz tone", 1'000'000, [] { outp(kPortB, 0x03); },
         square(true, 1193), true},
        {"a new count while it sounds", 2'000'000,
         [] {
             outp(0x42, 2386 & 0xFF);
             outp(0x42, 2386 >> 8);
         },
         square(true, 2386), true},
        {"the same bits again", 500'000, [] { outp(kPortB, 0x03); }, square(true, 2386), false},
        {"bit 1 cleared: silence", 3'000'000, [] { outp(kPortB, 0x01); }, square(false, 2386),
         true},
        {"bit 1 again", 1'000'000, [] { outp(kPortB, 0x03); }, square(true, 2386), true},
        {"the gate low: a steady high level", 1'000'000, [] { outp(kPortB, 0x02); },
         level(true, true), true},
        {"the keyboard's acknowledge changes nothing", 1'000'000, [] { outp(kPortB, 0x82); },
         level(true, true), false},
    };
    std::size_t expectedChanges = changes().size();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock->advance_ns(step.after_ns);
        std::int64_t at = clock->current_ns();
        step.act();
        EXPECT_TRUE(pc::speaker::input() == step.input);
        std::vector<pc::speaker::Change> kept = changes();
        if (step.changed) ++expectedChanges;
        ASSERT_EQ(kept.size(), expectedChanges);
        if (step.changed) {
            EXPECT_EQ(kept.back().at_ns, at);
            EXPECT_TRUE(kept.back().input == step.input);
            EXPECT_EQ(kept.back().sequence, pc::speaker::last_sequence());
        }
    }
    EXPECT_FALSE(pc::speaker::sounding(square(false, 1193)));
    EXPECT_TRUE(pc::speaker::sounding(square(true, 1193)));
    EXPECT_FALSE(pc::speaker::sounding(level(true, false)));
    EXPECT_NEAR(pc::speaker::frequency_hz(square(true, 1193)), 1000.15, 0.01);
}

TEST_F(PortBTest, AOneShotCountOnChannel2ReachesTheSpeakerAtItsEnd) {
    outp(kPortB, 0x03);
    ProgramChannel(2, 0, 11932); // mode 0: low for 10 ms, then high
    std::int64_t loaded = clock->current_ns();
    EXPECT_TRUE(pc::speaker::input() == level(true, false));
    delay(5);
    EXPECT_TRUE(pc::speaker::input() == level(true, false)) << "halfway";
    _disable(); // the program looks away past the end
    clock->advance_ns(20'000'000);
    _enable();
    EXPECT_TRUE(pc::speaker::input() == level(true, true));
    std::vector<pc::speaker::Change> kept = changes();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().at_ns, pc::pit::tick_time_ns(loaded, 11932, 1))
        << "at the end of the count, not when the program next looked";
}

TEST_F(PortBTest, TheSpeakerKeepsItsLatestChangesAndCountsThoseItDropped) {
    outp(kPortB, 0x01);
    const std::uint64_t first = pc::speaker::last_sequence();
    const int toggles = static_cast<int>(pc::speaker::kKeptChanges) + 10;
    for (int i = 0; i < toggles; ++i) {
        clock->advance_ns(1000);
        outp(kPortB, i % 2 ? 0x01 : 0x03);
    }
    EXPECT_EQ(pc::speaker::last_sequence(), first + static_cast<std::uint64_t>(toggles));
    std::vector<pc::speaker::Change> out(8);
    std::uint64_t lost = 0;
    std::size_t n = pc::speaker::changes_since(first, out.data(), out.size(), &lost);
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(lost, static_cast<std::uint64_t>(toggles) - pc::speaker::kKeptChanges);
    EXPECT_EQ(out[0].sequence, first + lost + 1) << "from the oldest kept on";
    for (std::size_t i = 1; i < n; ++i) {
        EXPECT_EQ(out[i].sequence, out[i - 1].sequence + 1);
        EXPECT_EQ(out[i].at_ns - out[i - 1].at_ns, 1000);
    }
    n = pc::speaker::changes_since(pc::speaker::last_sequence(), out.data(), out.size(), &lost);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lost, 0u);
}

} // namespace
