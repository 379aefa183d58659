// The speaker's recording on the driven clock: channel 2's square wave gated and enabled
// through port 61h, measured from the WAV's samples.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "pc/devices/shared_page.h"
#include "pc/devices/speaker.h"
#include "pc/dos.h"
#include "pc/monitor/sound.h"
#include "pc/monitor/speaker_wave.h"
#include "support/subprocess.h"
#include "support/timer_fixture.h"
#include "support/wav_read.h"

namespace {

constexpr unsigned kPortB = 0x61;
constexpr std::int64_t kMs = 1'000'000;
constexpr double kRate = pc::speaker_wave::kSampleRate;

using kivtest::ProgramChannel;

class SoundTest : public kivtest::TimerChannelsTest {
protected:
    void SetUp() override {
        TimerChannelsTest::SetUp();
        ASSERT_TRUE(pc::sound::record_to(file().c_str())) << std::strerror(errno);
    }
    void TearDown() override {
        pc::sound::finish_recording();
        TimerChannelsTest::TearDown();
    }
    std::string file() const { return dir.file("speaker.wav"); }
    kivtest::Wav Finish() {
        EXPECT_TRUE(pc::sound::finish_recording());
        kivtest::Wav wav = kivtest::read_wav(file());
        EXPECT_TRUE(wav.ok) << wav.problem;
        return wav;
    }
    kivtest::TempDir dir;
};

// A tone as a program makes one: the count in mode 3, then the gate and the speaker on, and off
// again by clearing bit 1 alone.
TEST_F(SoundTest, ATonesFrequencyAndLengthAreThoseOfItsCountAndItsTime) {
    struct Case {
        unsigned divisor;
        double hz;
    };
    const Case cases[] = {{2711, 440.1}, {1193, 1000.2}, {5423, 220.0},
                          {596, 2002.0}, {13636, 87.5},  {65535, 18.2}};
    std::int64_t start = clock->current_ns();
    for (const Case& c : cases) {
        ProgramChannel(2, 3, c.divisor);
        clock->advance_ns(100 * kMs);
        outp(kPortB, 0x03);
        clock->advance_ns(500 * kMs);
        outp(kPortB, 0x01);
    }
    clock->advance_ns(100 * kMs);
    kivtest::Wav wav = Finish();
    EXPECT_EQ(wav.header.sample_rate, pc::speaker_wave::kSampleRate);
    EXPECT_NEAR(wav.seconds(wav.samples.size()), (clock->current_ns() - start) / 1e9, 1 / kRate);
    std::vector<kivtest::Wav::Run> tones = wav.sounds(pc::speaker_wave::kSampleRate / 20);
    ASSERT_EQ(tones.size(), std::size(cases));
    for (std::size_t i = 0; i < tones.size(); ++i) {
        SCOPED_TRACE(cases[i].divisor);
        const kivtest::Wav::Run& tone = tones[i];
        EXPECT_NEAR(wav.seconds(tone.first), 0.1 + 0.6 * i, 1 / kRate) << "starts with bit 1";
        EXPECT_GT(wav.samples[tone.first], 0) << "high, as the count starts";
        EXPECT_NEAR(wav.seconds(tone.end - tone.first), 0.5, 1 / kRate) << "and stops with it";
        // One crossing more or less at either end of the half second.
        EXPECT_NEAR(wav.frequency_hz(tone), cases[i].hz, 2.0 / 0.5);
    }
}

// A square wave spends half of each period high, as many samples on each side within one a
// period, and keeps its frequency over a long tone.
TEST_F(SoundTest, ALongSquareWaveIsHighForHalfOfEachPeriodAndKeepsItsFrequency) {
    ProgramChannel(2, 3, 2711);
    outp(kPortB, 0x03);
    clock->advance_ns(3000 * kMs);
    outp(kPortB, 0x00);
    kivtest::Wav wav = Finish();
    std::size_t high = 0, low = 0;
    for (std::int16_t s : wav.samples) {
        if (s > 0) ++high;
        if (s < 0) ++low;
    }
    EXPECT_EQ(high + low, static_cast<std::size_t>(3 * kRate));
    EXPECT_NEAR(static_cast<double>(high), static_cast<double>(low), 3 * 440.0)
        << "a sample a period";
    std::vector<kivtest::Wav::Run> tones = wav.sounds();
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_NEAR(wav.frequency_hz(tones[0]), 440.1, 1.0 / 3);
    // Every half period but the last is 50 or 51 samples (44100 * 2711 / 2 / 1193181 = 50.1):
    // the wave never skips.
    std::size_t run = 1;
    for (std::size_t i = 1; i < wav.samples.size(); ++i) {
        if ((wav.samples[i] > 0) == (wav.samples[i - 1] > 0) && wav.samples[i] != 0) {
            ++run;
            continue;
        }
        if (wav.samples[i] == 0) break;
        ASSERT_TRUE(run == 50 || run == 51) << run << " samples before " << i;
        run = 1;
    }
}

// Channel 2 counts only while its gate (bit 0) is high: the speaker enabled with the gate low
// holds the output steady, and moves no air.
TEST_F(SoundTest, TheGateStartsAndStopsTheWave) {
    ProgramChannel(2, 3, 1193);
    outp(kPortB, 0x02); // speaker on, gate low
    clock->advance_ns(200 * kMs);
    outp(kPortB, 0x03); // gate high: the tone
    clock->advance_ns(200 * kMs);
    outp(kPortB, 0x02); // gate low again
    clock->advance_ns(200 * kMs);
    outp(kPortB, 0x00);
    kivtest::Wav wav = Finish();
    const std::size_t gateOpens = static_cast<std::size_t>(0.2 * kRate);
    for (std::size_t i = 0; i < gateOpens; ++i)
        ASSERT_EQ(wav.samples[i], pc::speaker_wave::kAmplitude) << "the cone held out, " << i;
    std::size_t rising = 0, firstRising = 0, lastRising = 0;
    for (std::size_t i = 1; i < wav.samples.size(); ++i)
        if (wav.samples[i - 1] < 0 && wav.samples[i] > 0) {
            if (!rising++) firstRising = i;
            lastRising = i;
        }
    EXPECT_NEAR(wav.seconds(firstRising), 0.2 + 1 / 1000.2, 2 / kRate);
    EXPECT_NEAR(wav.seconds(lastRising), 0.4, 1 / 1000.0);
    EXPECT_NEAR(static_cast<double>(rising), 200.0, 1.0);
}

TEST_F(SoundTest, SilenceIsRecordedAsSilence) {
    clock->advance_ns(250 * kMs);
    ProgramChannel(2, 3, 1193); // counting, but the speaker is off
    outp(kPortB, 0x01);
    clock->advance_ns(250 * kMs);
    kivtest::Wav wav = Finish();
    EXPECT_EQ(wav.samples.size(), static_cast<std::size_t>(kRate / 2));
    EXPECT_TRUE(wav.sounds().empty());
}

TEST_F(SoundTest, AFileThatCannotBeMadeIsRefused) {
    EXPECT_FALSE(pc::sound::record_to((dir.file("no-such-folder") + "/x.wav").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace

namespace {

// The window's playback, as the audio device asks for buffers (one at a time, or two at once as
// a double-buffering device does): a tone comes out two or three buffers' time after its port
// write, and lasts exactly as long as the program sounded it.
TEST(SpeakerPlayerTest, AToneStartsWithinABufferOfItsTimeAndLastsItsLength) {
    constexpr std::size_t kBuffer = 256;
    constexpr std::int64_t kBuffer_ns = 1'000'000'000ll * kBuffer / 44100;
    struct Case {
        const char* device;
        std::int64_t (*asks_at)(std::size_t call); // the host time of the device's call n
    };
    const Case cases[] = {
        {"steady", [](std::size_t n) { return static_cast<std::int64_t>(n) * kBuffer_ns; }},
        {"two buffers at a time",
         [](std::size_t n) { return static_cast<std::int64_t>(n / 2 * 2) * kBuffer_ns; }},
        {"a little late each time",
         [](std::size_t n) {
             return static_cast<std::int64_t>(n) * kBuffer_ns +
                    static_cast<std::int64_t>(n % 3) * 1'000'000;
         }},
    };
    const std::int64_t start = 5'000'000'000, on = start + 1'000'300'000, off = on + 200'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        pc::speaker_wave::Player player(44100, 2 * kBuffer_ns); // as the window plays it
        pc::speaker::Input tone;
        tone.enabled = true;
        tone.wave = pc::speaker::Wave::square;
        tone.divisor = 1193;
        const pc::speaker::Change changes[] = {{1, on, tone}, {2, off, pc::speaker::Input{}}};
        std::size_t given = 0;
        std::vector<std::int16_t> heard;
        for (std::size_t call = 0; call < 2 * 44100 / kBuffer; ++call) {
            std::int64_t now = start + c.asks_at(call);
            while (given < 2 && changes[given].at_ns <= now) // as the page has them by then
                player.take(changes[given++]);
            std::int16_t buffer[kBuffer];
            player.draw(buffer, kBuffer, now);
            heard.insert(heard.end(), buffer, buffer + kBuffer);
        }
        std::size_t first = 0, last = 0;
        for (std::size_t i = 0; i < heard.size(); ++i)
            if (heard[i] != 0) {
                if (!first) first = i;
                last = i;
            }
        ASSERT_GT(first, 0u);
        // The device plays sample i at the time of its first call plus i samples.
        double playedAt = (start + c.asks_at(0)) / 1e9 + first / kRate;
        double late = playedAt - on / 1e9;
        EXPECT_GE(late, 0.0);
        EXPECT_LE(late, 3.0 * kBuffer_ns / 1e9) << "two or three buffers: 12 to 17 ms";
        EXPECT_NEAR(static_cast<double>(last + 1 - first), 0.2 * kRate, 1.0) << "its length";
    }
}

TEST(SpeakerPageTest, TheWindowReadsTheChangesInOrderAndSkipsThoseOverwritten) {
    auto page = std::make_unique<pc::shared_page::Page>();
    std::vector<pc::speaker::Change> out(pc::shared_page::kSpeakerSlots);
    EXPECT_EQ(pc::shared_page::read_speaker(*page, 0, out.data(), out.size()), 0u);
    const std::uint64_t total = pc::shared_page::kSpeakerSlots + 10;
    for (std::uint64_t s = 1; s <= total; ++s) {
        pc::speaker::Change c;
        c.sequence = s;
        c.at_ns = static_cast<std::int64_t>(s) * 1000;
        c.input.enabled = s % 2;
        c.input.wave = pc::speaker::Wave::square;
        c.input.divisor = static_cast<std::uint32_t>(s);
        pc::shared_page::publish_speaker(*page, c);
    }
    struct Case {
        std::uint64_t after, first;
        std::size_t count;
    };
    const Case cases[] = {
        {0, 11, pc::shared_page::kSpeakerSlots}, // the oldest ten are overwritten
        {total - 3, total - 2, 3},
        {total, 0, 0},
        {5, 11, pc::shared_page::kSpeakerSlots},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        std::size_t n = pc::shared_page::read_speaker(*page, c.after, out.data(), out.size());
        ASSERT_EQ(n, c.count);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(out[i].sequence, c.first + i);
            EXPECT_EQ(out[i].at_ns, static_cast<std::int64_t>(c.first + i) * 1000);
            EXPECT_EQ(out[i].input.divisor, c.first + i);
            EXPECT_EQ(out[i].input.enabled, (c.first + i) % 2 == 1);
        }
    }
}

} // namespace
