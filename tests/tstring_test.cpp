// Strings: lengths, cutting, Set, and a buffer that cannot be had. Built for both builds: the
// failure messages use each build's codes (the console build's error waits for a key, so that
// binary runs with a key script).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kiv20/tmemmgr.h"
#include "kiv20/tscreen.h"
#include "kiv20/tstring.h"
#include "pc/host/host_keyboard.h"
#include "support/heap_hog.h"
#include "support/in_temp_dir.h"

namespace {

struct MadeCase {
    const char* text;
    bool withMax;
    dword max;
    const char* stored;
    dword length;
    dword maxLength;
};

TEST(TStringTest, HoldsWhatFitsInItsMaximumLength) {
    const MadeCase cases[] = {
        {"abc", false, 0, "abc", 3, 3},   {"abc", true, 0, "abc", 3, 80},
        {"abcdef", true, 3, "abc", 3, 3}, {"", false, 0, "", 0, 0},
        {"abc", true, 10, "abc", 3, 10},
    };
    for (const MadeCase& test : cases) {
        TString* s = test.withMax ? new TString(test.text, test.max) : new TString(test.text);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->CreatedOK());
        EXPECT_STREQ(s->AsCharPtr(), test.stored);
        EXPECT_EQ(s->Length(), test.length);
        EXPECT_EQ(s->MaxLength(), test.maxLength);
        // The buffer is a static-heap block of exactly one byte more than the maximum length.
        EXPECT_EQ(MemMgr.BlockSize(reinterpret_cast<unsigned char*>(s->AsCharPtr())),
                  test.maxLength + 1);
        delete s;
    }
}

TEST(TStringTest, SetDropsWhatDoesNotFit) {
    TString s("xyz");
    EXPECT_TRUE(s.Set("abcdef"));
    EXPECT_STREQ(s.AsCharPtr(), "abc");
    EXPECT_EQ(s.Length(), 3u);
    EXPECT_TRUE(s.Set("x"));
    EXPECT_STREQ(s.AsCharPtr(), "x");
    EXPECT_EQ(s.Length(), 1u);
    EXPECT_EQ(s.MaxLength(), 3u);
}

TEST(TStringTest, SetAcceptsATailOfItsOwnText) {
    TString s("abcdef");
    EXPECT_TRUE(s.Set(s.AsCharPtr() + 2));
    EXPECT_STREQ(s.AsCharPtr(), "cdef");
}

TEST(TStringTest, ConversionsArePlaceholders) {
    EXPECT_EQ(TString("123").AsDword(), 0u);
    EXPECT_EQ(TString("1.5").AsFloat(), 0.0f);
#ifdef KIV20_CONSOLE
    EXPECT_EQ(TString("-7").AsInteger(), 0);
#endif
}

// What a message looks like on standard output in this build.
std::string Shown(std::string text) {
    for (char& c : text)
        if (c == '~') c = '\n';
#ifdef KIV20_CONSOLE
    text += '\n'; // the console screen ends every message with one more new line
#endif
    return text;
}

class TStringFailureTest : public kivtest::InTempDir {
protected:
#ifdef KIV20_CONSOLE
    TScreen screen; // the console build cannot deliver a message without one
#endif
};

TEST_F(TStringFailureTest, AStringWithoutBufferSaysSoAndRefusesWork) {
    const std::string made =
        "TString::TString(char* st,dword max_length)~>abc<~was not created, must be out of "
        "memory!!!~";
    const std::string destroyed = "TString::~TString()~was not created okay, Nothing to destroy.~";
    testing::internal::CaptureStdout();
    auto* s = new TString("abc", 0x7FFFFFFF); // far more than the static heap holds
    std::fflush(stdout);
    std::string madeOut = testing::internal::GetCapturedStdout();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->CreatedOK());
    EXPECT_EQ(s->AsCharPtr(), nullptr);
    EXPECT_FALSE(s->Set("x"));
    EXPECT_EQ(s->Length(), 3u);
    EXPECT_EQ(s->MaxLength(), 0x7FFFFFFFu);
    testing::internal::CaptureStdout();
    dword objectBlock = MemMgr.BlockSize(BlockOfObject(s)) + 2 * MemMgr.debugAreaSize + 9;
    dword usedBefore = MemMgr.staticUsed;
    delete s;
    dword freed = usedBefore - MemMgr.staticUsed;
    std::fflush(stdout);
    std::string destroyedOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(freed, objectBlock) << "only the string object itself goes back";
    EXPECT_EQ(madeOut, Shown(made));
    EXPECT_EQ(destroyedOut, Shown(destroyed));
#ifdef KIV20_CONSOLE
    EXPECT_FALSE(FileExists("DEBUG.LOG")); // the console build's codes carry no log bit
#else
    // The destructor's own name holds a '~', so the log breaks the line there too.
    EXPECT_EQ(ReadFile("DEBUG.LOG"), "TString::TString(char* st,dword max_length)\r\n>abc<\r\n"
                                     "was not created, must be out of memory!!!\r\n"
                                     "TString::\r\nTString()\r\nwas not created okay, Nothing "
                                     "to destroy.\r\n");
#endif
}

TEST_F(TStringFailureTest, ALengthWithNoRoomForTheZeroIsRefused) {
    // One more byte than the largest 32-bit size wraps to an empty block; it must not be taken.
    testing::internal::CaptureStdout();
    auto* s = new TString("abc", 0xFFFFFFFF);
    bool created = s->CreatedOK();
    delete s;
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(created);
    EXPECT_NE(out.find(">abc<"), std::string::npos);
}

#ifdef KIV20_CONSOLE
// True once the key script (two keys, each typed when the program waits) has been used up.
bool ScriptUsedUp() {
    for (int i = 0; i < 200 && pc::host_keyboard::may_deliver(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !pc::host_keyboard::may_deliver();
}
#endif

// Both constructors report a buffer they cannot have as an error: in the console build that
// waits for a key, so the two reports use up the script's two keys; the graphics build's error
// does not wait.
TEST_F(TStringFailureTest, BothConstructorsReportAMissingBufferAsAnError) {
    testing::internal::CaptureStdout();
    bool oneCreated = true, twoCreated = true;
    {
        kivtest::StaticHeapHog hog;
        TString one("one"); // on the stack: only its buffer needs the heap
        oneCreated = one.CreatedOK();
        hog.Release();
    }
    {
        TString two("two", 0x7FFFFFFF);
        twoCreated = two.CreatedOK();
    }
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string destroyed = "TString::~TString()~was not created okay, Nothing to destroy.~";
    EXPECT_FALSE(oneCreated);
    EXPECT_FALSE(twoCreated);
    EXPECT_EQ(out, Shown("TString::TString(char* st)~>one<~was not created, must be out of "
                         "memory!!!~") +
                       Shown(destroyed) +
                       Shown("TString::TString(char* st,dword max_length)~>two<~was not created, "
                             "must be out of memory!!!~") +
                       Shown(destroyed));
#ifdef KIV20_CONSOLE
    EXPECT_TRUE(ScriptUsedUp());
#else
    EXPECT_TRUE(pc::host_keyboard::may_deliver());
#endif
}

} // namespace
