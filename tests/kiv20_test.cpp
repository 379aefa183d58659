// TraceOut in this process (what it prints and logs, the disable flag, long messages, a full
// heap), random numbers and the stopwatch. Built for both builds; exits and key waits are tested
// in processes of their own (traceout_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kiv20/kiv20.h"
#include "kiv20/tscreen.h"
#include "support/heap_hog.h"
#include "support/in_temp_dir.h"

namespace {

class TraceOutTest : public kivtest::InTempDir {
protected:
    void TearDown() override {
        Debug_Disable_Flag = false;
        kivtest::InTempDir::TearDown();
    }
#ifdef KIV20_CONSOLE
    TScreen screen; // the console build delivers nothing without one
#endif
};

// What one message looks like on standard output in this build.
std::string Shown(std::string text) {
    for (char& c : text)
        if (c == '~') c = '\n';
#ifdef KIV20_CONSOLE
    text += '\n';
#endif
    return text;
}

template <typename Send> std::string Output(Send send) {
    testing::internal::CaptureStdout();
    send();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST_F(TraceOutTest, ALoggedMessageIsShownAndAppendedLineByLine) {
    std::string out = Output([] {
        TraceOut(0x20000001, "Time taken: %s~",
                 TimingString(&kivTimingStartTime, &kivTimingStartTime));
    });
    EXPECT_EQ(out, Shown("Time taken: 00:00:00.00~"));
    EXPECT_EQ(ReadFile("DEBUG.LOG"), "Time taken: 00:00:00.00\r\n");
}

TEST_F(TraceOutTest, OnlyLinesThatATildeEndsReachTheLog) {
    struct Case {
        const char* message;
        const char* logged;
    };
    for (const Case& test : {Case{"a~b", "a\r\n"}, Case{"~~", "\r\n\r\n"}, Case{"open", ""},
                             Case{"x~y~", "x\r\ny\r\n"}}) {
        std::remove("DEBUG.LOG");
        std::string out = Output([&] { TraceOut(kivTRACE_LOG, "%s", test.message); });
        EXPECT_EQ(out, Shown(test.message)) << test.message; // the console shows it whole
        EXPECT_EQ(ReadFile("DEBUG.LOG"), test.logged) << test.message;
    }
}

TEST_F(TraceOutTest, MessagesPileUpInTheLog) {
    WriteFile("DEBUG.LOG", "earlier\r\n");
    Output([] {
        TraceOut(kivTRACE_LOG, "first %d~", 1);
        TraceOut(kivTRACE_LOG, "second %s~", "2");
    });
    EXPECT_EQ(ReadFile("DEBUG.LOG"), "earlier\r\nfirst 1\r\nsecond 2\r\n");
}

TEST_F(TraceOutTest, WithoutTheLogBitNothingIsLogged) {
    std::string out = Output([] { TraceOut(kivTRACE_WARNING & ~kivTRACE_LOG, "warned~"); });
    EXPECT_EQ(out, Shown("warned~"));
    EXPECT_FALSE(FileExists("DEBUG.LOG"));
}

TEST_F(TraceOutTest, TheDisableFlagSilencesEvenAFatalMessage) {
    Debug_Disable_Flag = true;
    std::string out = Output([] {
        TraceOut(kivTRACE_FATAL | kivTRACE_LOG, "gone~");
        TraceOut(kivTRACE_LOG | kivTRACE_WAIT, "wait~");
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(FileExists("DEBUG.LOG"));
}

TEST_F(TraceOutTest, ALongMessageIsCutToTheBuffer) {
    const std::string longText(5000, 'z');
    std::string out = Output([&] { TraceOut(kivTRACE_LOG, "%s~", longText.c_str()); });
    const std::size_t kept = kivDEBUG_BUFFER_SIZE - 1;
    EXPECT_EQ(std::strlen(DebugBuffer), kept);
    EXPECT_EQ(out, Shown(std::string(kept, 'z')));
    EXPECT_EQ(ReadFile("DEBUG.LOG"), ""); // the cut took the closing '~' with it
}

#ifndef KIV20_CONSOLE
// With the static heap full the log's file object cannot be made. The report of that failure
// must not take the place of the message: the message is shown as it was sent, once.
TEST_F(TraceOutTest, AFullHeapLosesTheLogLineButNotTheMessage) {
    testing::internal::CaptureStdout();
    kivtest::StaticHeapHog hog;
    TraceOut(kivTRACE_ERROR, "no room %d~", 42);
    hog.Release();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "no room 42\n");
    EXPECT_FALSE(FileExists("DEBUG.LOG"));
    TraceOut(kivTRACE_LOG, "room again~");
    EXPECT_EQ(ReadFile("DEBUG.LOG"), "room again\r\n");
}
#else
TEST_F(TraceOutTest, ThePlainInformationCodeIsShownButNotLogged) {
    std::string out = Output([] { TraceOut(1, "plain~"); }); // and pauses a second
    EXPECT_EQ(out, "plain\n\n");
    EXPECT_FALSE(FileExists("DEBUG.LOG"));
}
#endif

// Milliseconds that one message takes to deliver.
double MessageMs(dword type) {
    const auto start = std::chrono::steady_clock::now();
    Output([type] { TraceOut(type, "pause?~"); });
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The bounds are generous: each tells a pause of the build's length from none at all.
TEST_F(TraceOutTest, InformationPausesAsLongAsTheBuildSays) {
#ifndef KIV20_CONSOLE
    EXPECT_GE(MessageMs(kivTRACE_INFO), 8.0);      // Debug_Ms_Delay, 10 ms
    EXPECT_LT(MessageMs(kivTRACE_WARNING), 500.0); // no pause
#else
    EXPECT_GE(MessageMs(kivTRACE_INFO), 900.0); // the plain information code: one second
    EXPECT_LT(MessageMs(0x20000001), 500.0);    // the logged code is no kind: no pause
#endif
}

// The DOS run time's generator from `seed`: what Random must draw on, not the host's rand.
std::vector<dword> Lcg(dword seed, int count) {
    std::vector<dword> values;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        values.push_back((seed >> 16) & 0x7FFF);
    }
    return values;
}

std::vector<dword> Draw(dword n, int count) {
    std::vector<dword> values;
    for (int i = 0; i < count; ++i)
        values.push_back(Random(n));
    return values;
}

TEST(RandomTest, TheFirstCallSeedsFromTheClocksHundredths) {
    kivRandomized = false;
    std::vector<dword> drawn = Draw(0x80000000, 4);
    EXPECT_TRUE(kivRandomized);
    std::set<dword> seeds;
    for (dword seed = 0; seed < 100; ++seed)
        if (Lcg(seed, 4) == drawn) seeds.insert(seed);
    EXPECT_EQ(seeds.size(), 1u) << "the sequence of one of the 100 clock seeds";
}

TEST(RandomTest, DrawsTheRunTimesGeneratorModuloN) {
    kivRandomized = true;
    dos::srand(7);
    std::vector<dword> expected;
    for (dword v : Lcg(7, 50))
        expected.push_back(v % 1000);
    EXPECT_EQ(Draw(1000, 50), expected);
}

TEST(RandomTest, RangesAtTheEdges) {
    for (dword v : Draw(1, 100))
        EXPECT_EQ(v, 0u);
    for (dword v : Draw(0, 100))
        EXPECT_EQ(v, 0u); // an empty range has nothing but 0
    for (dword v : Draw(0xFFFFFFFF, 1000))
        EXPECT_LE(v, 32767u);
}

struct Span {
    dostime_t start;
    dostime_t end;
    const char* text;
};

TEST(TimingStringTest, PrintsTheIntervalAndCarriesOverMidnight) {
    const Span spans[] = {
        {{10, 0, 0, 0}, {10, 1, 2, 50}, "00:01:02.50"},
        {{10, 0, 0, 0}, {10, 0, 0, 0}, "00:00:00.00"},
        {{0, 0, 0, 0}, {23, 59, 59, 99}, "23:59:59.99"},
        {{23, 59, 59, 50}, {0, 0, 0, 25}, "00:00:00.75"}, // across midnight
        {{12, 0, 0, 1}, {12, 0, 0, 0}, "23:59:59.99"},
    };
    for (Span span : spans) {
        char* text = TimingString(&span.start, &span.end);
        EXPECT_EQ(text, TimingBuffer);
        EXPECT_STREQ(text, span.text);
    }
}

TEST(TimingStringTest, TheStopwatchFormUsesTheRecordedTimes) {
    kivTimingStartTime = {1, 2, 3, 4};
    kivTimingEndTime = {2, 4, 6, 8};
    EXPECT_STREQ(TimingString(), "01:02:03.04");
    StartTiming();
    kivTimingEndTime = kivTimingStartTime;
    EXPECT_STREQ(TimingString(), "00:00:00.00");
}

} // namespace
