// The BIOS as the machine delivers it: the keyboard through the controller, IRQ 1, the handler
// and its buffer; the time of day through the timer and IRQ 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/pic.h"
#include "pc/dos.h"
#include "pc/firmware/bios.h"
#include "pc/host/keys.h"
#include "support/timer_fixture.h"

namespace {

using kivtest::SetPitDivisor;

pc::keys::Key key(const char* name) {
    pc::keys::Key k;
    EXPECT_TRUE(pc::keys::lookup(name, std::strlen(name), &k)) << name;
    return k;
}

// Waits until the controller has handed over every byte, a byte's time on the keyboard's line
// apart (a handler that holds up the rest returns at once).
void settle() {
    for (int waited = 0; pc::keyboard::input_pending() && !pc::pic::in_service(1) && waited < 10000;
         ++waited)
        delay(1);
}

// Types the keys into the controller at once (a tap's release would come later).
void typeScript(const std::vector<std::string>& chords, bool waitForThem = true) {
    for (const std::string& chord : chords) {
        auto plus = chord.find('+');
        if (plus == std::string::npos)
            pc::keys::tap(key(chord.c_str()));
        else
            pc::keys::tap_with(key(chord.substr(0, plus).c_str()),
                               key(chord.substr(plus + 1).c_str()));
    }
    pc::keys::flush();
    if (waitForThem) settle();
}

void drain() {
    while (kbhit())
        getch();
}

class BiosKeyboardTest : public ::testing::Test {
protected:
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
};

struct Typed {
    const char* chord;
    std::vector<int> codes; // what getch returns, in order
};

TEST_F(BiosKeyboardTest, KeysBecomeTheCharactersAndScanCodesGetchReturns) {
    const Typed cases[] = {
        {"a", {'a'}},        {"lshift+a", {'A'}}, {"rshift+1", {'!'}},     {"lctrl+c", {3}},
        {"enter", {13}},     {"kpenter", {13}},   {"esc", {27}},           {"space", {' '}},
        {"backspace", {8}},  {"tab", {9}},        {"kpslash", {'/'}},      {"up", {0, 0x48}},
        {"left", {0, 0x4B}}, {"f1", {0, 0x3B}},   {"f12", {0, 0x58}},      {"lalt+x", {0, 0x2D}},
        {"kp7", {0, 0x47}},  {"kpplus", {'+'}},   {"lshift+slash", {'?'}}, {"delete", {0, 0x53}},
    };
    for (const Typed& t : cases) {
        typeScript({t.chord});
        for (int code : t.codes)
            EXPECT_EQ(getch(), code) << t.chord;
        EXPECT_FALSE(kbhit()) << t.chord;
    }
}

TEST_F(BiosKeyboardTest, CapsLockAndNumLockToggle) {
    typeScript({"capslock", "q", "lshift+q", "capslock", "q"});
    EXPECT_EQ(getch(), 'Q');
    EXPECT_EQ(getch(), 'q');
    EXPECT_EQ(getch(), 'q');
    typeScript({"numlock", "kp7", "numlock"});
    EXPECT_EQ(getch(), '7');
}

// The grey keys share their make codes with the keypad's; only the E0 before them tells them
// apart, and with Num Lock on it is what keeps a grey arrow from typing a digit.
TEST_F(BiosKeyboardTest, WithNumLockOnTheGreyKeysStayApartFromTheirKeypadTwins) {
    const Typed cases[] = {
        {"kp8", {'8'}}, {"up", {0, 0x48}},       {"kp4", {'4'}},      {"left", {0, 0x4B}},
        {"kp7", {'7'}}, {"home", {0, 0x47}},     {"kpperiod", {'.'}}, {"delete", {0, 0x53}},
        {"kp3", {'3'}}, {"pagedown", {0, 0x51}}, {"kp0", {'0'}},      {"insert", {0, 0x52}},
    };
    typeScript({"numlock"});
    for (const Typed& t : cases) {
        typeScript({t.chord});
        for (int code : t.codes)
            EXPECT_EQ(getch(), code) << t.chord;
        EXPECT_FALSE(kbhit()) << t.chord;
    }
    typeScript({"numlock"});
}

// A raw E0 2A is the fake shift some keyboards send around a grey key: it shifts nothing.
TEST_F(BiosKeyboardTest, AFakeShiftBeforeAGreyKeyShiftsNothing) {
    const unsigned char fakeShiftPress[] = {0xE0, 0x2A};
    pc::keys::send_bytes(fakeShiftPress, sizeof fakeShiftPress);
    typeScript({"a"});
    EXPECT_EQ(getch(), 'a');
    const unsigned char fakeShiftRelease[] = {0xE0, 0xAA};
    pc::keys::send_bytes(fakeShiftRelease, sizeof fakeShiftRelease);
    pc::keys::flush();
}

TEST_F(BiosKeyboardTest, BufferHoldsFifteenKeysAndDropsTheRest) {
    for (int i = 0; i < 20; ++i)
        pc::keys::tap(key("z"));
    pc::keys::flush();
    settle();
    EXPECT_EQ(pc::bios::keys_waiting(), 15);
    int count = 0;
    while (kbhit()) {
        EXPECT_EQ(getch(), 'z');
        ++count;
    }
    EXPECT_EQ(count, 15);
}

// A program's own keyboard handler.
volatile int hookedCodes = 0;
volatile bool sendEoi = true;
void countingHandler() {
    inp(0x60);
    hookedCodes = hookedCodes + 1;
    if (sendEoi) outp(0x20, 0x20);
}

class HookedKeyboardTest : public BiosKeyboardTest {
protected:
    void SetUp() override {
        BiosKeyboardTest::SetUp();
        bios = _dos_getvect(9);
        hookedCodes = 0;
        sendEoi = true;
        _dos_setvect(9, countingHandler);
    }
    void TearDown() override {
        _dos_setvect(9, bios);
        outp(0x20, 0x20); // end any service a test left open
        BiosKeyboardTest::TearDown();
    }
    InterruptHandler bios = nullptr;
};

TEST_F(HookedKeyboardTest, HandlerThatDoesNotChainStopsGetch) {
    EXPECT_EQ(bios, &pc::bios::keyboard_interrupt);
    typeScript({"a", "b"});
    EXPECT_FALSE(kbhit());
    EXPECT_EQ(hookedCodes, 4); // two makes and two breaks
    _dos_setvect(9, bios);
    typeScript({"c"});
    EXPECT_EQ(getch(), 'c');
}

TEST_F(HookedKeyboardTest, HandlerThatForgetsTheEoiGetsNoFurtherInterrupts) {
    sendEoi = false;
    typeScript({"a", "b"});
    kbhit();
    EXPECT_EQ(hookedCodes, 1);
    sendEoi = true;
    outp(0x20, 0x20); // the missing end of interrupt lets the rest through
    kbhit();
    settle();
    EXPECT_EQ(hookedCodes, 4);
}

TEST_F(HookedKeyboardTest, DisabledInterruptsHoldTheKeyUntilEnabled) {
    _disable();
    typeScript({"a"}, false);
    kbhit();
    EXPECT_EQ(hookedCodes, 0);
    _enable();
    settle();
    EXPECT_EQ(hookedCodes, 2);
}

TEST_F(HookedKeyboardTest, PollingThePortWithTheIrqMaskedReadsEveryByte) {
    outp(0x21, inp(0x21) | 0x02); // mask IRQ 1 at the PIC
    typeScript({"up"}, false);
    std::vector<unsigned> bytes;
    for (int i = 0; i < 20 && bytes.size() < 4; ++i) {
        if (inp(0x64) & 1)
            bytes.push_back(inp(0x60));
        else
            delay(1);
    }
    outp(0x21, inp(0x21) & ~0x02u);
    EXPECT_EQ(bytes, (std::vector<unsigned>{0xE0, 0x48, 0xE0, 0xC8}));
    EXPECT_EQ(hookedCodes, 0);
}

// The keyboard's line on a clock the test drives, and a handler that notes each byte with the
// line's time it came at: what a program that polls the key state can tell apart.
std::atomic<std::int64_t> lineNow{0};
std::int64_t drivenLine() {
    return lineNow;
}

struct Arrival {
    unsigned byte;
    std::int64_t at_ns;
    bool operator==(const Arrival&) const = default;
};
constexpr std::size_t kMaxArrivals = 16;
Arrival arrivals[kMaxArrivals];
volatile std::size_t arrived = 0;
void notingHandler() {
    unsigned byte = inp(0x60);
    if (arrived < kMaxArrivals) arrivals[arrived] = {byte, lineNow};
    arrived = arrived + 1;
    outp(0x20, 0x20);
}

class DrivenLineTest : public BiosKeyboardTest {
protected:
    static constexpr std::int64_t kByte_ns = pc::clock::kNsPerMs;

    void SetUp() override {
        BiosKeyboardTest::SetUp();
        pc::keys::flush();
        settle(); // the host's own clock still runs the line here
        // The driven clock takes over where the host's stands, after every transition given so
        // far: the next one typed goes at once, and later tests find the host's time as it was.
        start_ = pc::keys::typed_by(pc::clock::monotonic_ns()) + kByte_ns;
        lineNow = start_;
        arrived = 0;
        pc::keyboard::set_line_clock(drivenLine);
        bios = _dos_getvect(9);
        _dos_setvect(9, notingHandler);
    }
    void TearDown() override {
        pc::keys::flush();
        for (int i = 0; i < 1000 && pc::keyboard::input_pending(); ++i)
            RunLineTo(lineNow + kByte_ns);
        _dos_setvect(9, bios);
        pc::keyboard::set_line_clock(nullptr);
        BiosKeyboardTest::TearDown();
    }
    // Moves the line's clock to `when` and lets the controller look at its queue then.
    static void RunLineTo(std::int64_t when) {
        lineNow = when;
        pc::cpu::doorbell(1);
    }
    static std::vector<Arrival> Arrived() {
        const std::size_t count = arrived;
        return std::vector<Arrival>(arrivals, arrivals + std::min(count, kMaxArrivals));
    }
    InterruptHandler bios = nullptr;
    std::int64_t start_ = 0;
};

// Bytes sent together (a grey key's prefix and code, raw bytes) come off the line one at a time,
// each a byte's time after the one before and not a nanosecond sooner.
TEST_F(DrivenLineTest, TheControllerPresentsBytesNoSoonerThanAByteTimeApart) {
    const unsigned char raw[] = {0x1E, 0x9E, 0xE0, 0x48};
    ASSERT_TRUE(pc::keyboard::send(raw, sizeof raw));
    pc::cpu::doorbell(1);
    std::vector<Arrival> expected = {{0x1E, start_}};
    ASSERT_EQ(Arrived(), expected);
    for (std::size_t i = 1; i < sizeof raw; ++i) {
        const std::int64_t due = expected.back().at_ns + kByte_ns;
        EXPECT_EQ(pc::keyboard::next_byte_ns(), due) << i;
        RunLineTo(due - 1);
        EXPECT_EQ(Arrived(), expected) << "byte " << i << " a nanosecond early";
        RunLineTo(due);
        expected.push_back({raw[i], due});
        EXPECT_EQ(Arrived(), expected) << "byte " << i << " on time";
    }
}

// Taps in a row: each release falls due a finger's while after its press, and the next press
// after it, never at the same instant, so that even a key state polled once a millisecond sees
// the key go up between two presses.
TEST_F(DrivenLineTest, NoTwoTransitionsFallDueAtTheSameInstant) {
    _disable(); // the pump waits: the test asks for the transitions itself
    for (const char* name : {"a", "b", "up", "up"})
        pc::keys::tap(key(name));
    std::vector<std::int64_t> dues;
    for (std::int64_t due = pc::keys::send_due(start_); due != pc::keys::kNever;
         due = pc::keys::send_due(due))
        dues.push_back(due);
    _enable();
    ASSERT_EQ(dues.size(), 7u) << "the first press goes at once, each other transition alone";
    std::int64_t before = start_;
    for (std::size_t i = 0; i < dues.size(); ++i) {
        EXPECT_GE(dues[i] - before, kByte_ns) << "transition " << i + 1;
        before = dues[i];
    }
}

// The BIOS's timer interrupt: the time of day it counts, and what a program's own handler on
// vector 8 does to it.
class BiosClockTest : public kivtest::TimerTest {};

// BIOS ticks counted from now on, however midnight falls.
std::uint32_t ticksSince(std::uint32_t start) {
    return (pc::bios::ticks_since_midnight() + pc::bios::kTicksPerDay - start) %
           pc::bios::kTicksPerDay;
}

TEST_F(BiosClockTest, CountsEighteenPointTwoTicksASecond) {
    EXPECT_EQ(_dos_getvect(8), &pc::bios::timer_interrupt);
    struct Span {
        unsigned ms;
        std::uint32_t ticks; // 1193181 / 65536 a second, the whole ones
    };
    for (Span c : {Span{54, 0}, Span{55, 1}, Span{10'000, 182}, Span{600'000, 10923}}) {
        SetPitDivisor(0); // a count that starts now
        std::uint32_t start = pc::bios::ticks_since_midnight();
        delay(c.ms);
        EXPECT_EQ(ticksSince(start), c.ticks) << c.ms << " ms";
    }
}

TEST_F(BiosClockTest, CountWrapsAtMidnight) {
    _disable(); // the machine's own ticks stay out of the count for the test
    std::uint32_t saved = pc::bios::ticks_since_midnight();
    pc::bios::set_ticks_since_midnight(pc::bios::kTicksPerDay - 1);
    pc::bios::timer_interrupt();
    EXPECT_EQ(pc::bios::ticks_since_midnight(), 0u);
    pc::bios::timer_interrupt();
    EXPECT_EQ(pc::bios::ticks_since_midnight(), 1u);
    pc::bios::set_ticks_since_midnight(saved);
    _enable();
}

// A program that speeds the timer up 55 times, as a game's timer driver does; it passes the
// interrupt on to the BIOS once per 65536 input clocks, or never.
constexpr std::uint32_t kFastDivisor = 1193;
InterruptHandler biosTimer = nullptr;
bool chain = true;
volatile int fastTicks = 0;
std::uint32_t clocksCounted = 0;

void fastTimer() {
    fastTicks = fastTicks + 1;
    clocksCounted += kFastDivisor;
    if (chain && clocksCounted >= 65536) {
        clocksCounted -= 65536;
        _enable();
        biosTimer(); // it sends the EOI
        return;
    }
    _enable();
    outp(0x20, 0x20);
}

TEST_F(BiosClockTest, FastTimerKeepsTheTimeOfDayOnlyWhenItChains) {
    for (bool chains : {true, false}) {
        SCOPED_TRACE(chains ? "chains at the system rate" : "never chains");
        chain = chains;
        fastTicks = 0;
        clocksCounted = 0;
        biosTimer = bios;
        dostime_t before{};
        _dos_gettime(&before);
        std::uint32_t start = pc::bios::ticks_since_midnight();
        _dos_setvect(8, fastTimer);
        SetPitDivisor(kFastDivisor);
        delay(20'000);
        std::uint32_t counted = ticksSince(start);
        dostime_t after{};
        _dos_gettime(&after);
        _dos_setvect(8, bios);
        SetPitDivisor(0);
        EXPECT_EQ(fastTicks, 20003); // 20 s of 1193181 / 1193 a second
        if (chains) {
            // 20003 * 1193 input clocks: 364 of the BIOS's 65536, as in 20 s without the program
            EXPECT_EQ(counted, 364u);
        } else {
            EXPECT_EQ(counted, 0u);
            EXPECT_EQ(
                after.hour * 360000 + after.minute * 6000 + after.second * 100 + after.hsecond,
                before.hour * 360000 + before.minute * 6000 + before.second * 100 + before.hsecond);
        }
    }
}

} // namespace
