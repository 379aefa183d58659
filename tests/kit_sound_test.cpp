// The kit's sound: tunes read into steps, and the player on the timer interrupt, heard as the
// speaker's input changes on a clock the test drives.
#include <gtest/gtest.h>

#include <kiv20/kit/frameclock.h>
#include <kiv20/kit/sound.h>

#include <vector>

#include "pc/devices/speaker.h"
#include "pc/firmware/bios.h"
#include "support/timer_fixture.h"

namespace {

struct Parsed {
    const char* tune;
    std::vector<std::pair<dword, dword>> steps; // hz, ms
};

TEST(TuneTest, NotesBecomeTonesAndRestsOfTheirLengths) {
    const Parsed cases[] = {
        {"T120 O4 C8 D8 E4", {{262, 218}, {0, 32}, {294, 218}, {0, 32}, {330, 437}, {0, 63}}},
        {"ML A", {{440, 500}}},
        {"ml l8 a", {{440, 250}}},
        {"MS T60 A4", {{440, 750}, {0, 250}}},
        {"ML O3 A O5 A O0 D# O6 B", {{220, 500}, {880, 500}, {19, 500}, {1976, 500}}},
        {"ML A# B- C+ > C < < C", {{466, 500}, {466, 500}, {277, 500}, {523, 500}, {131, 500}}},
        {"ML A4. A4.. A2. A16", {{440, 750}, {440, 875}, {440, 1500}, {440, 125}}},
        {"P4 R8. T240 P1", {{0, 500}, {0, 375}, {0, 1000}}},
        {"ML T255 A64", {{440, 15}}},
        {"  ", {}},
    };
    for (const Parsed& c : cases) {
        SCOPED_TRACE(c.tune);
        kit::SoundStep steps[32];
        dword count = 0;
        ASSERT_TRUE(kit::ParseTune(c.tune, steps, 32, &count, nullptr));
        ASSERT_EQ(count, c.steps.size());
        for (dword i = 0; i < count; ++i) {
            EXPECT_EQ(steps[i].hz, c.steps[i].first) << i;
            EXPECT_EQ(steps[i].ms, c.steps[i].second) << i;
        }
    }
}

TEST(TuneTest, AWrongTuneNamesWhereItWentWrong) {
    struct Case {
        const char* tune;
        dword at;
    };
    const Case cases[] = {
        {"X", 0},
        {"C8 Z", 3},
        {"T31 C", 0},
        {"T256", 0},
        {"C65", 0},
        {"C0", 0},
        {"O7", 0},
        {"O", 0},
        {"L0", 0},
        {"MQ", 0},
        {"O0 C", 3},
        {"O0 D", 3},
        {"O0 <", 3},
        {"O6 >", 3},
        {"C1000", 0},
        {"A4 #", 3},
        {"T120 C8 D8 E4 ?", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tune);
        kit::SoundStep steps[32];
        dword count = 0, at = 999;
        EXPECT_FALSE(kit::ParseTune(c.tune, steps, 32, &count, &at));
        EXPECT_EQ(at, c.at);
    }
    kit::SoundStep one[1];
    dword count = 0;
    EXPECT_FALSE(kit::ParseTune("ML A B", one, 1, &count, nullptr)) << "two steps, room for one";
}

// What the speaker sounded, as (time, divisor or 0) each time that changed.
struct Heard {
    std::int64_t at_ns;
    std::uint32_t divisor;
};

class SoundPlayerTest : public kivtest::TimerChannelsTest {
protected:
    void SetUp() override {
        TimerChannelsTest::SetUp();
        driver = new TTimerISR; // 60 interrupts a second
        from = pc::speaker::last_sequence();
    }
    void TearDown() override {
        delete driver;
        TimerChannelsTest::TearDown();
    }
    std::vector<Heard> heard() const {
        std::vector<pc::speaker::Change> kept(pc::speaker::kKeptChanges);
        std::size_t n = pc::speaker::changes_since(from, kept.data(), kept.size(), nullptr);
        std::vector<Heard> out;
        for (std::size_t i = 0; i < n; ++i) {
            const pc::speaker::Input& in = kept[i].input;
            std::uint32_t d = in.enabled && in.wave == pc::speaker::Wave::square ? in.divisor : 0;
            if (out.empty() ? d != 0 : out.back().divisor != d) out.push_back({kept[i].at_ns, d});
        }
        return out;
    }
    static constexpr std::int64_t kPeriod_ns = 19886ll * 1'000'000'000 / 1193181; // 60 Hz
    TTimerISR* driver = nullptr;
    std::uint64_t from = 0;
};

// Each step starts at the first interrupt at or after its time, counted from the first step
// without drifting, while the program runs on.
TEST_F(SoundPlayerTest, ATunesNotesSoundForTheirLengthsFromTheTimerInterrupt) {
    kit::TSound sound;
    ASSERT_TRUE(sound.Installed());
    std::int64_t playedAt = clock->current_ns();
    ASSERT_TRUE(sound.Play("T120 O4 C8 D8 E4"));
    EXPECT_TRUE(sound.Playing()) << "Play returns at once";
    delay(2000);
    EXPECT_FALSE(sound.Playing());
    struct Expected {
        std::int64_t at_ms; // from the first note
        std::uint32_t divisor;
    };
    const Expected expected[] = {{0, 1193181 / 262},   {218, 0}, {250, 1193181 / 294}, {468, 0},
                                 {500, 1193181 / 330}, {937, 0}};
    std::vector<Heard> h = heard();
    ASSERT_EQ(h.size(), std::size(expected));
    for (std::size_t i = 0; i < h.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h[i].divisor, expected[i].divisor);
        std::int64_t late = h[i].at_ns - h[0].at_ns - expected[i].at_ms * 1'000'000;
        EXPECT_GE(late, 0);
        EXPECT_LT(late, kPeriod_ns);
    }
    EXPECT_LE(h[0].at_ns - playedAt, kPeriod_ns) << "the next interrupt";
}

TEST_F(SoundPlayerTest, TonesAndSilencesQueueInOrder) {
    kit::TSound sound;
    ASSERT_TRUE(sound.Tone(1000, 100));
    ASSERT_TRUE(sound.Silence(100));
    ASSERT_TRUE(sound.Tone(500, 200));
    EXPECT_EQ(sound.Waiting(), 3u);
    delay(1000);
    std::vector<Heard> h = heard();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].divisor, 1193u);
    EXPECT_EQ(h[1].divisor, 0u);
    EXPECT_EQ(h[2].divisor, 2386u);
    EXPECT_EQ(h[3].divisor, 0u);
    EXPECT_NEAR(static_cast<double>(h[2].at_ns - h[0].at_ns), 200e6, kPeriod_ns);
    EXPECT_NEAR(static_cast<double>(h[3].at_ns - h[2].at_ns), 200e6, kPeriod_ns);
}

TEST_F(SoundPlayerTest, WhatDoesNotFitOrIsWrongQueuesNothing) {
    kit::TSound sound;
    EXPECT_FALSE(sound.Tone(kit::TSound::kMinHz - 1, 100));
    EXPECT_FALSE(sound.Tone(kit::TSound::kMaxHz + 1, 100));
    EXPECT_FALSE(sound.Play("C8 Z"));
    EXPECT_EQ(sound.Waiting(), 0u);
    for (dword i = 0; i < kit::TSound::kCapacity - 1; ++i)
        ASSERT_TRUE(sound.Tone(kit::TSound::kMinHz, 10)) << i;
    EXPECT_FALSE(sound.Play("ML C D")) << "one place left, two steps";
    EXPECT_TRUE(sound.Tone(kit::TSound::kMaxHz, 10));
    EXPECT_FALSE(sound.Silence(10));
    EXPECT_EQ(sound.Waiting(), kit::TSound::kCapacity);
}

TEST_F(SoundPlayerTest, StopSilencesAtOnce) {
    kit::TSound sound;
    sound.Play("ML T60 C1 D1");
    delay(100);
    ASSERT_TRUE(pc::speaker::sounding(pc::speaker::input()));
    sound.Stop();
    EXPECT_FALSE(pc::speaker::sounding(pc::speaker::input()));
    EXPECT_FALSE(sound.Playing());
    delay(5000);
    EXPECT_EQ(heard().size(), 2u) << "the tone and the stop, nothing after";
}

// The player calls the handler it found on every interrupt: the driver's timers and, through
// it, the time of day keep their rates.
TEST_F(SoundPlayerTest, TheTimersAndTheTimeOfDayRunOnBehindThePlayer) {
    kit::TFrameClock frames(60);
    kit::TSound sound;
    frames.Restart();
    std::uint32_t day = pc::bios::ticks_since_midnight();
    sound.Play("T120 C D E F G");
    delay(3000);
    EXPECT_EQ(frames.Ticks(), 180u);
    EXPECT_NEAR(static_cast<double>(pc::bios::ticks_since_midnight() - day), 3 * 18.2, 1.0);
}

// Made before the timer driver, the player runs behind it, at the 18.2 interrupts a second the
// driver hands on: the lengths hold, on that coarser grid.
TEST_F(SoundPlayerTest, APlayerMadeBeforeTheDriverKeepsTheLengths) {
    delete driver;
    kit::TSound sound;
    driver = new TTimerISR;
    ASSERT_TRUE(sound.Tone(1000, 500));
    ASSERT_TRUE(sound.Tone(2000, 300));
    delay(2000);
    std::vector<Heard> h = heard();
    ASSERT_EQ(h.size(), 3u) << "the second tone follows the first at once";
    constexpr std::int64_t kBiosTick_ns = 65536ll * 1'000'000'000 / 1193181;
    EXPECT_NEAR(static_cast<double>(h[1].at_ns - h[0].at_ns), 500e6, kBiosTick_ns);
    EXPECT_NEAR(static_cast<double>(h[2].at_ns - h[1].at_ns), 300e6, kBiosTick_ns);
    delete driver; // before the player, which is behind it: the driver puts the player back
    driver = nullptr;
}

TEST_F(SoundPlayerTest, OnePlayerAtATimeAndTheVectorBackAfterIt) {
    InterruptHandler before = _dos_getvect(8);
    {
        kit::TSound sound;
        kit::TSound second;
        EXPECT_TRUE(sound.Installed());
        EXPECT_FALSE(second.Installed());
        EXPECT_FALSE(second.Tone(440, 10));
        EXPECT_EQ(_dos_getvect(8), kit::Sound_Isr);
    }
    EXPECT_EQ(_dos_getvect(8), before);
}

} // namespace
