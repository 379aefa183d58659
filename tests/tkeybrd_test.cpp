// The keyboard driver, driven through the machine's keyboard controller: scan-code sequences
// through Keyboard_Isr, the characters of key codes, installing and removing the handler with
// one and with two drivers, and the waits for a key while the driver owns the keyboard.
//
// Built on both engines; the key script of this binary (one per test process) types x, y and z
// each time a test waits for a key, x as one burst of its press and its release.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kiv20/tkeybrd.h"
#include "kiv20/tmemmgr.h"
#include "kiv20/tscreen.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/pic.h"
#include "pc/firmware/bios.h"
#include "pc/host/keys.h"
#include "support/engine_text.h"
#include "support/in_temp_dir.h"

namespace {

constexpr dword kNoEvent = 0xDEAD; // a type no source posts: the step left keyEvent alone

// Sends bytes to the controller one at a time, as the keyboard's serial line does, each taken
// by the handler before the next.
void Send(const std::vector<unsigned char>& bytes) {
    // A failed ASSERT leaves only this function, not the calling test. Interrupts must be on here:
    // the loop ends when the handler has taken the byte, which is why the overflow test calls the
    // controller's send directly while it keeps them off.
    for (unsigned char byte : bytes) {
        ASSERT_TRUE(pc::keyboard::send(&byte, 1));
        while (pc::keyboard::input_pending())
            delay(1);
    }
}

// Types a whole key by name, press and release, and returns once both are taken. With the driver
// installed keyEvent therefore ends on the release: Tap("b") leaves 48, not 1048.
void Tap(const char* name) {
    pc::keys::Key key;
    ASSERT_TRUE(pc::keys::lookup(name, std::strlen(name), &key)) << name;
    pc::keys::tap(key);
    while (pc::keyboard::input_pending())
        delay(1);
}

// The driver stores the modifier bits themselves in theData, not an address. Left Shift held gives
// a pointer with the value 0x01, which this turns back into a number.
std::uintptr_t DataOf(const TEvent& e) {
    return reinterpret_cast<std::uintptr_t>(e.theData);
}

// What a report looks like on the console, and in DEBUG.LOG, in this build.
std::string Shown(const std::string& message) {
#ifdef KIV20_CONSOLE
    return kivtest::printed(message) + "\n"; // the console screen adds a new line
#else
    return kivtest::printed(message);
#endif
}

std::string Logged(const std::string& message) {
#ifdef KIV20_CONSOLE
    (void)message;
    return ""; // the console build's error code carries no log bit
#else
    return kivtest::logged(message);
#endif
}

const std::string kSecondDriver =
    "In--> TheKeyboard CONSTRUCTOR~The Keyboard Handler is already installed!!\n";
const std::string kInstallTwice =
    "In--> TKeyboard()::installISR()~Attempting to install the keyboard ISR more than once~";
const std::string kRemoveTwice =
    "In--> TKeyboard::removeISR()~The keyboard ISR has already been removed~";

// Every test in a folder of its own (reports go to DEBUG.LOG) and, in the console build, with
// the screen that TraceOut needs.
class KeyboardTest : public kivtest::InTempDir {
protected:
    // The folder comes first because reports are written to the current one, then the screen,
    // which has to exist before a driver can report anything.
    void SetUp() override {
        InTempDir::SetUp();
#ifdef KIV20_CONSOLE
        screen_ = new TScreen;
#endif
        // Interrupt 9 is the keyboard's. Its vector is read before any test makes a driver, so
        // this is the handler that each removal must put back.
        bios_ = _dos_getvect(9);
    }
    void TearDown() override {
#ifdef KIV20_CONSOLE
        delete screen_;
#endif
        // Keys still in the BIOS buffer would make kbhit answer true in whatever runs next. The
        // derived fixture deletes its driver before this runs, so the BIOS has the keyboard again
        // here.
        while (kbhit())
            getch();
        InTempDir::TearDown();
    }

    InterruptHandler bios_ = nullptr;

private:
#ifdef KIV20_CONSOLE
    TScreen* screen_ = nullptr;
#endif
};

// The driver installed for the whole test.
class InstalledKeyboardTest : public KeyboardTest {
protected:
    void SetUp() override {
        // The base goes first: it has to save the vector while it still points at the system's
        // handler, and make the screen before the driver needs it.
        KeyboardTest::SetUp();
        keyboard_ = new TKeyboard;
        ASSERT_NE(keyboard_, nullptr);
    }
    void TearDown() override {
        // The driver goes before the base takes away the screen that its reports need and empties
        // the BIOS buffer.
        delete keyboard_;
        KeyboardTest::TearDown();
    }

    TKeyboard* keyboard_ = nullptr;
};

// Bytes to send and the state expected once they are taken. Steps build on each other, so a key
// pressed in one stays down until a later one releases it. The count includes modifier keys: Shift
// and A held together make 2.
struct Step {
    std::vector<unsigned char> bytes;
    dword count;     // keyCnt after the step
    dword modifiers; // GetModifiers after the step
    dword event;     // keyEvent.theEvent, or kNoEvent when the step posts nothing
    dword data = 0;  // keyEvent.theData when an event was posted
    dword index = 0; // a key index to look up in keyTable (0: none)
    // Compared only when index is not 0, so a step that leaves both out makes no claim about
    // keyTable.
    unsigned char state = kbdNeither;
    bool flushFirst = false;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// A release byte is the press byte plus 0x80, and a press event is the key index plus 1000. A
// sends 0x1E (30) and posts 1030, then 0x9E and posts 30. Modifier keys change the count and the
// modifier bits but post no event.
TEST_F(InstalledKeyboardTest, ScanCodeSequencesGiveTheKeyTableCountEventsAndModifiers) {
    // In the Ctrl and Alt sequence the bits add up as 0x04, 0x14, 0x34, and A makes four keys
    // down; the next step releases three of them in one go, leaving a count of 1. In the Flush
    // sequence the late release of A still posts 30 and marks the key released, but the count
    // stays at 0 rather than going below it.
    const Sequence sequences[] = {
        {"A pressed and released",
         {{{0x1E}, 1, 0, 1030, 0, 30, kbdPressed}, {{0x9E}, 0, 0, 30, 0, 30, kbdReleased}}},
        {"A held with auto-repeat",
         {{{0x1E}, 1, 0, 1030}, {{0x1E}, 1, 0, 1030}, {{0x1E}, 1, 0, 1030}, {{0x9E}, 0, 0, 30}}},
        {"A with left Shift held",
         {{{0x2A}, 1, 0x01, kNoEvent, 0, 100, kbdPressed},
          {{0x1E}, 2, 0x01, 1030, 0x01},
          {{0x9E}, 1, 0x01, 30, 0x01},
          {{0xAA}, 0, 0, kNoEvent, 0, 100, kbdReleased}}},
        {"right Shift", {{{0x36}, 1, 0x02, kNoEvent}, {{0xB6}, 0, 0, kNoEvent}}},
        {"right Ctrl",
         {{{0xE0, 0x1D}, 1, 0x08, kNoEvent, 0, 103, kbdPressed},
          {{0xE0, 0x9D}, 0, 0, kNoEvent, 0, 103, kbdReleased}}},
        {"left Ctrl and both Alts",
         {{{0x1D}, 1, 0x04, kNoEvent},
          {{0x38}, 2, 0x14, kNoEvent},
          {{0xE0, 0x38}, 3, 0x34, kNoEvent, 0, 105, kbdPressed},
          {{0x1E}, 4, 0x34, 1030, 0x34},
          {{0x9D, 0xB8, 0xE0, 0xB8}, 1, 0, kNoEvent},
          {{0x9E}, 0, 0, 30}}},
        {"keypad Enter acts as Enter",
         {{{0xE0, 0x1C}, 1, 0, 1028, 0, 28, kbdPressed},
          {{0xE0, 0x9C}, 0, 0, 28},
          {{0x1C}, 1, 0, 1028},
          {{0x9C}, 0, 0, 28}}},
        {"grey Up acts as keypad 8",
         {{{0xE0, 0x48}, 1, 0, 1072, 0, 72, kbdPressed},
          {{0xE0, 0xC8}, 0, 0, 72},
          {{0x48}, 1, 0, 1072},
          {{0xC8}, 0, 0, 72}}},
        {"keypad slash acts as slash", {{{0xE0, 0x35}, 1, 0, 1053}, {{0xE0, 0xB5}, 0, 0, 53}}},
        {"fake shift around a grey key",
         {{{0xE0, 0x2A}, 0, 0, kNoEvent, 0, 100, kbdNeither},
          {{0xE0, 0x47}, 1, 0, 1071},
          {{0xE0, 0xC7}, 0, 0, 71},
          {{0xE0, 0xAA}, 0, 0, kNoEvent, 0, 100, kbdNeither}}},
        {"Flush while A is held",
         {{{0x1E}, 1, 0, 1030},
          {{}, 0, 0, kNoEvent, 0, 30, kbdNeither, true},
          {{0x9E}, 0, 0, 30, 0, 30, kbdReleased},
          {{0x1E}, 1, 0, 1030, 0, 30, kbdPressed},
          {{0x9E}, 0, 0, 30}}},
    };
    for (const Sequence& sequence : sequences) {
        // Clears the count and key states left by the sequence before, so that each one starts
        // with no key down.
        keyboard_->Flush();
        int number = 0;
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE(std::string(sequence.name) + ", step " + std::to_string(++number));
            if (step.flushFirst) keyboard_->Flush();
            // Overwrites the last event after the optional Flush and before the bytes, so whatever
            // differs from kNoEvent afterwards was posted by this step. Without it a step that
            // posts nothing would still show the previous step's event.
            keyEvent.Set(kNoEvent, kNoEvent, nullptr);
            Send(step.bytes);
            EXPECT_EQ(keyCnt, step.count);
            EXPECT_EQ(keyboard_->IsHit(), step.count > 0);
            EXPECT_EQ(keyboard_->GetModifiers(), step.modifiers);
            if (step.event == kNoEvent) {
                EXPECT_EQ(keyEvent.theType, kNoEvent);
            } else {
                EXPECT_EQ(keyEvent.theType, 2u);
                EXPECT_EQ(keyEvent.theEvent, step.event);
                EXPECT_EQ(keyEvent.theDest, nullptr);
                EXPECT_EQ(DataOf(keyEvent), step.data);
            }
            if (step.index) {
                EXPECT_EQ(keyTable[step.index], step.state);
            }
        }
    }
}

TEST_F(InstalledKeyboardTest, ThePrefixStateFollowsTheBytesAndTheControllerIsAcknowledged) {
    outp(0x61, 0x00);
    Send({0xE0});
    EXPECT_EQ(rawKey, 0xE0);
    EXPECT_EQ(keyInterrupts, 1u);
    EXPECT_TRUE(keyPrefixed);
    // Bits 4 and 5 are the refresh toggle and channel 2's output, which run on by themselves.
    EXPECT_EQ(inp(0x61) & 0xCFu, 0x02u) << "bit 7 pulsed and cleared again, bit 1 left set";
    Send({0x2A});
    EXPECT_EQ(keyInterrupts, 0u);
    EXPECT_FALSE(keyPrefixed) << "the fake shift clears the prefix flag";
    Send({0xE0, 0x1C});
    EXPECT_EQ(keyInterrupts, 0u);
    EXPECT_TRUE(keyPrefixed) << "the specially mapped grey keys leave it set";
    Send({0xE0, 0x9C, 0xE0, 0x48});
    EXPECT_FALSE(keyPrefixed) << "an ordinary grey key clears it";
    Send({0xE0, 0xC8});
    EXPECT_EQ(rawKey, 0xC8);
    EXPECT_FALSE(pc::pic::in_service(1)) << "the handler ends the interrupt";
}

TEST_F(InstalledKeyboardTest, KeyCodesGiveTheirCharacters) {
    struct Case {
        dword code, modifiers;
        unsigned char expected;
    };
    // Press and release codes give the same character, so 1030 and 30 are both 'a'. Only the Shift
    // bits 0x01 and 0x02 pick the shifted one; Ctrl (0x04) and Alt (0x30) change nothing. Tab and
    // Backspace have zero in the shifted table, yet with Shift they still give 15 and 0xF6. A key
    // without a character gives 0.
    const Case cases[] = {
        {1030, 0, 'a'},    {30, 0, 'a'},       {1030, 0x01, 'A'}, {30, 0x02, 'A'},
        {1030, 0x04, 'a'}, {1030, 0x30, 'a'},  {1002, 0x01, '!'}, {1013, 0x02, '+'},
        {1057, 0, 0x20},   {1057, 0x01, 0x20}, {1059, 0, 0},      {1072, 0, 0},
        {15, 0x02, 15},    {1014, 0x01, 0xF6}, {1028, 0, 0x0D},   {1053, 0, '/'},
        {1041, 0x01, '~'}, {1043, 0, '\\'},    {1001, 0, 0x1B},   {54, 0, 0},
        {1000, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keyboard_->AsAscii(c.code, c.modifiers), c.expected)
            << "code " << c.code << " modifiers " << c.modifiers;
    }
}

TEST(TKeyboardAsciiTest, BothTablesMatchTheUsLayout) {
    // The machine's own US layout is an independent record of what each key types; only Tab and
    // Backspace differ, having no shifted character in the driver's table.
    for (unsigned char code = 0; code < kivASCII_TABLE_SIZE; ++code) {
        EXPECT_EQ(asciiTable[code], static_cast<unsigned char>(pc::keys::character_of(code, false)))
            << "scan code " << int(code);
        // Tab and Backspace are set to zero only after the layout has been asked, so the unshifted
        // check above still covers them.
        unsigned char shifted = static_cast<unsigned char>(pc::keys::character_of(code, true));
        if (code == 14 || code == 15) shifted = 0;
        EXPECT_EQ(shiftAsciiTable[code], shifted) << "shifted scan code " << int(code);
    }
}

TEST_F(InstalledKeyboardTest, PressCodesArePressesAndTheRestReleases) {
    // The border lies at 1000: 999 is still a release and 1000 already a press. Each code is put
    // to both methods, which must give opposite answers.
    for (dword code : {1000u, 1001u, 1030u, 1131u})
        EXPECT_TRUE(keyboard_->IsPressed(code) && !keyboard_->IsReleased(code)) << code;
    for (dword code : {0u, 1u, 30u, 999u})
        EXPECT_TRUE(keyboard_->IsReleased(code) && !keyboard_->IsPressed(code)) << code;
}

TEST_F(KeyboardTest, TheDriverOwnsTheKeyboardUntilItIsDeleted) {
    Tap("a");
    ASSERT_TRUE(kbhit()) << "a key typed before the driver waits in the BIOS buffer";
    auto* keyboard = new TKeyboard;
    EXPECT_FALSE(kbhit()) << "the driver empties the BIOS buffer";
    EXPECT_EQ(TheKeyboard, keyboard);
    EXPECT_EQ(_dos_getvect(9), Keyboard_Isr);
    EXPECT_EQ(Old_Keyboard_Isr, bios_);
    // This hook is set while a driver is installed and must be null again after the deletion
    // below, when there is no driver left to wait through.
    EXPECT_NE(TMemoryManager_Key_Wait, nullptr);
    Tap("b");
    EXPECT_FALSE(kbhit()) << "the BIOS sees no keys while the driver is installed";
    EXPECT_EQ(keyEvent.theEvent, 48u);

    delete keyboard;
    EXPECT_EQ(TheKeyboard, nullptr);
    EXPECT_EQ(_dos_getvect(9), bios_);
    EXPECT_EQ(TMemoryManager_Key_Wait, nullptr);
    Tap("c");
    ASSERT_TRUE(kbhit());
    EXPECT_EQ(getch(), 'c');
}

TEST_F(KeyboardTest, TwoDriversPutTheBiosBackWhicheverGoesFirst) {
    for (bool firstGoesFirst : {true, false}) {
        SCOPED_TRACE(firstGoesFirst ? "first deleted first" : "second deleted first");
        // The log is compared as a whole, so the report from the first round must not be there in
        // the second.
        std::remove("DEBUG.LOG");
        auto* first = new TKeyboard;
        // Capture starts after the first driver is made, so only what the second constructor
        // prints is compared. The flush below pushes out text still held in the stdio buffer
        // before the capture is read.
        testing::internal::CaptureStdout();
        auto* second = new TKeyboard;
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, Shown(kSecondDriver));
        EXPECT_EQ(ReadFile("DEBUG.LOG"), Logged(kSecondDriver));
        EXPECT_EQ(TheKeyboard, second);
        // At this point vector 9 already holds Keyboard_Isr. Saving that as the old handler would
        // make the last removal install the driver's own routine again instead of the BIOS one.
        EXPECT_EQ(Old_Keyboard_Isr, bios_) << "the second driver keeps the system's handler";

        TKeyboard* stays = firstGoesFirst ? second : first;
        delete (firstGoesFirst ? first : second);
        EXPECT_EQ(TheKeyboard, stays);
        EXPECT_EQ(_dos_getvect(9), Keyboard_Isr) << "one driver is still installed";
        Tap("d");
        EXPECT_EQ(keyEvent.theEvent, 32u);
        EXPECT_FALSE(kbhit());

        delete stays;
        EXPECT_EQ(TheKeyboard, nullptr);
        EXPECT_EQ(_dos_getvect(9), bios_);
        Tap("e");
        EXPECT_TRUE(kbhit());
        // Takes out the 'e' so that the next round starts with an empty BIOS buffer.
        while (kbhit())
            getch();
    }
}

TEST_F(KeyboardTest, InstallingOrRemovingTwiceIsReportedAndChangesNothing) {
    auto* keyboard = new TKeyboard;
    testing::internal::CaptureStdout();
    // The constructor has already installed the handler, so this is the second attempt. It must
    // not count, or the single removal below would not bring the BIOS handler back.
    keyboard->installISR();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Shown(kInstallTwice));
    EXPECT_EQ(_dos_getvect(9), Keyboard_Isr);

    keyboard->removeISR();
    EXPECT_EQ(_dos_getvect(9), bios_) << "one removal undoes the one installation";
    testing::internal::CaptureStdout();
    keyboard->removeISR();
    delete keyboard; // and the destructor's removal is the third report
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Shown(kRemoveTwice) + Shown(kRemoveTwice));
    EXPECT_EQ(_dos_getvect(9), bios_);
    EXPECT_EQ(TheKeyboard, nullptr);
    // Unlike the two captures, the log covers the whole test: one refused installation, then the
    // refused removals by the direct call and by the destructor.
    EXPECT_EQ(ReadFile("DEBUG.LOG"),
              Logged(kInstallTwice) + Logged(kRemoveTwice) + Logged(kRemoveTwice));
}

// The controller queues 256 bytes while the program keeps interrupts off; what does not fit is
// lost, but no key is left down.
TEST_F(InstalledKeyboardTest, NoKeyStaysDownWhenTheControllerQueueOverflows) {
    // The byte counts below hold only if the queue starts empty.
    while (pc::keyboard::input_pending())
        delay(1);
    const unsigned char aPress = 0x1E, aRelease = 0x9E, xPress = 0x2D, xRelease = 0xAD;
    const unsigned char upPress[] = {0xE0, 0x48}, upRelease[] = {0xE0, 0xC8};
    const unsigned char cPress = 0x2E, cRelease = 0xAE, shiftPress = 0x2A, shiftRelease = 0xAA;
    // With interrupts off the handler takes nothing, so every accepted byte stays in the queue.
    _disable();
    // 126 presses and releases of A fill 252 places. The press of x makes 253, the two bytes of Up
    // 255 and Shift 256.
    for (int i = 0; i < 126; ++i) {
        ASSERT_TRUE(pc::keyboard::send(&aPress, 1));
        ASSERT_TRUE(pc::keyboard::send(&aRelease, 1));
    }
    EXPECT_TRUE(pc::keyboard::send(&xPress, 1));
    EXPECT_TRUE(pc::keyboard::send(upPress, 2));
    EXPECT_TRUE(pc::keyboard::send(&shiftPress, 1)); // the queue is full now
    EXPECT_FALSE(pc::keyboard::send(&cPress, 1));
    // Up, x and Shift have their presses in the queue but their releases are refused. The
    // controller has to remember these and send them later, or the three keys would stay down.
    EXPECT_FALSE(pc::keyboard::send(upRelease, 2));
    EXPECT_FALSE(pc::keyboard::send(&xRelease, 1));
    EXPECT_FALSE(pc::keyboard::send(&shiftRelease, 1));
    _enable();
    while (pc::keyboard::input_pending())
        delay(1);
    EXPECT_EQ(keyCnt, 0u) << "the releases lost are sent when there is room";
    EXPECT_EQ(keyTable[45], kbdReleased) << "x";
    EXPECT_EQ(keyTable[72], kbdReleased) << "Up";
    EXPECT_EQ(keyboard_->GetModifiers(), 0u) << "Shift";
    keyEvent.Set(kNoEvent, kNoEvent, nullptr);
    // The queue is empty by now, so this refusal is not for lack of room: the press of c never got
    // in, and its release is dropped to match. keyTable therefore still shows c as untouched.
    EXPECT_FALSE(pc::keyboard::send(&cRelease, 1)) << "the release of a press that was lost";
    EXPECT_EQ(keyTable[46], kbdNeither) << "c";
    Send({cPress, cRelease});
    EXPECT_EQ(keyEvent.theEvent, 46u) << "later presses of the key count again";
}

TEST_F(InstalledKeyboardTest, AKeyAlreadyHeldEndsTheWaitAtOnceAndIsForgotten) {
    Send({0x1E});
    // A is down, so the count is already 1 and the wait returns without using a key from the
    // script. It also clears the count, which is why the release sent next must not take it below
    // 0.
    keyboard_->WaitForKeypress();
    EXPECT_EQ(keyCnt, 0u);
    Send({0x9E});
    EXPECT_EQ(keyCnt, 0u) << "the release of a forgotten key counts nothing";
}

// The waits below end on the key script's x, pressed and released before the wait looks again.
TEST_F(InstalledKeyboardTest, WaitForKeypressWaitsForTheNextPress) {
    keyboard_->WaitForKeypress();
    EXPECT_FALSE(keyboard_->IsHit());
    // The remainder drops the 1000 of a press, so the check holds whether the last event is the
    // press of x (1045) or its release (45).
    EXPECT_EQ(keyEvent.theEvent % 1000, 45u) << "x";
    EXPECT_FALSE(kbhit());
}

TEST_F(InstalledKeyboardTest, PauseAndTheMemoryReportsWaitThroughTheDriver) {
    Pause();
    EXPECT_EQ(keyEvent.theEvent % 1000, 45u) << "x";
    // The dump needs a live block, so it is freed only after the report has been captured. Pause
    // has used up the script's x, so the dump's own wait must end on y, code 21.
    unsigned char* block = MemMgr.Allocate(16, 4);
    ASSERT_NE(block, nullptr);
    testing::internal::CaptureStdout();
    MemMgr.dumpBlock(block);
    std::fflush(stdout);
    std::string report = testing::internal::GetCapturedStdout();
    MemMgr.DeAllocate(block);
    EXPECT_NE(report.find("OKAY"), std::string::npos) << report;
    EXPECT_EQ(keyEvent.theEvent % 1000, 21u) << "y";
    EXPECT_FALSE(kbhit());
}

} // namespace
