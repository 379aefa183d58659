// The timer driver on the machine's interval timer, on a machine clock the tests drive: the rate
// after installation, software timers that run out, the time of day kept by chaining, the vector
// and divisor put back; and the software timers' own arithmetic and the driver's list.
//
// Built on both engines; in the console build the driver's reports wait for a key, which this
// binary's key script types.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kiv20/tscreen.h"
#include "kiv20/ttimer.h"
#include "pc/devices/pit.h"
#include "pc/firmware/bios.h"
#include "support/engine_text.h"
#include "support/in_temp_dir.h"
#include "support/timer_fixture.h"

namespace {

using kivtest::SetPitDivisor;

constexpr dword kForever = 0xFFFFFFFF; // a timer that never runs out counts every interrupt

// A timer whose count and event record the tests can read.
class ProbeTimer : public TTimer {
public:
    using TTimer::TTimer;
    dword Ticks() const { return ticks; }
    dword MaxTicks() const { return maxTicks; }
    const TEvent* Event() const { return timerEvent; }
};

std::uint32_t BiosTicksSince(std::uint32_t start) {
    _disable();
    std::uint32_t now = pc::bios::ticks_since_midnight();
    _enable();
    return (now + pc::bios::kTicksPerDay - start) % pc::bios::kTicksPerDay;
}

std::uint32_t BiosTicks() {
    return BiosTicksSince(0);
}

// The previous handler of a driver that is then made to forget the system clock: it only ends
// the interrupt.
void EndOnly() {
    outp(0x20, 0x20);
}

int unendedCalls = 0;
void CountWithoutEnding() {
    ++unendedCalls;
}

std::string Shown(const std::string& message) {
#ifdef KIV20_CONSOLE
    return kivtest::printed(message) + "\n";
#else
    return kivtest::printed(message);
#endif
}

// Every test in a folder of its own (reports go to DEBUG.LOG), with the machine's clock put
// back afterwards and, in the console build, the screen that TraceOut needs.
class TimerDriverTest : public kivtest::TimerTest {
protected:
    void SetUp() override {
        TimerTest::SetUp();
        std::string dir = folder_.path();
        ASSERT_EQ(chdir(dir.c_str()), 0);
#ifdef KIV20_CONSOLE
        screen_ = new TScreen;
#endif
    }
    void TearDown() override {
#ifdef KIV20_CONSOLE
        delete screen_;
#endif
        TimerTest::TearDown();
    }

private:
    kivtest::TempDir folder_;
#ifdef KIV20_CONSOLE
    TScreen* screen_ = nullptr;
#endif
};

TEST_F(TimerDriverTest, InstallingRunsSixtyASecondAndDeletingPutsTheSystemClockBack) {
    ASSERT_EQ(pc::pit::divisor(), 65536u);
    auto* driver = new TTimerISR;
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(TheTimer, driver);
    EXPECT_EQ(clockTick, 19886u);
    EXPECT_EQ(pc::pit::divisor(), 19886u);
    EXPECT_EQ(_dos_getvect(8), Timer_Isr);
    EXPECT_EQ(Old_Timer_Isr, bios);

    ProbeTimer counter("counter", 1, nullptr, kForever);
    delay(3000);
    EXPECT_EQ(counter.Ticks(), 180u) << "60 a second (1193181 / 19886 = 60.0018)";

    delete driver; // the counter is still registered: deleting leaves it alone
    EXPECT_EQ(TheTimer, nullptr);
    EXPECT_EQ(pc::pit::divisor(), 65536u);
    EXPECT_EQ(_dos_getvect(8), bios);
    dword stopped = counter.Ticks();
    delay(100);
    EXPECT_EQ(counter.Ticks(), stopped) << "no handler ticks it any more";
}

TEST_F(TimerDriverTest, ATimerRunsOutEveryMaxTicksInterrupts) {
    auto* driver = new TTimerISR;
    driver->SetRate(1000); // the count of interrupts matters here, not their rate
    EXPECT_EQ(clockTick, 1193u);
    _disable(); // all three start on the same interrupt
    ProbeTimer counter("counter", 1, nullptr, kForever);
    ProbeTimer hundred("hundred", 2, nullptr, 100);
    ProbeTimer always("always", 3, nullptr, 0);
    _enable();
    dword interrupts = 0;
    bool timedOutSeen = false;
    for (int ms = 0; ms < 500; ++ms) {
        delay(1);
        _disable();
        interrupts = counter.Ticks();
        dword count = hundred.Ticks();
        dword zero = always.Ticks();
        timedOutSeen |= hundred.TimedOut();
        _enable();
        ASSERT_EQ(count, interrupts % 100) << "after " << interrupts << " interrupts";
        ASSERT_EQ(zero, 0u);
    }
    EXPECT_EQ(interrupts, 500u) << "the timer ran out five times";
    EXPECT_FALSE(timedOutSeen) << "the handler resets a timer as it runs out";
    delete driver;
}

TEST_F(TimerDriverTest, TheTimeOfDayKeepsItsRateThroughTheHandlerItChainsTo) {
    auto* driver = new TTimerISR;
    struct Rate {
        dword rate, interrupts; // in 20 s, at 1193181 / clockTick a second
    };
    for (Rate c : {Rate{19, 380}, Rate{60, 1200}, Rate{1000, 20003}, Rate{2000, 40039}}) {
        driver->SetRate(c.rate);
        ProbeTimer counter("counter", 1, nullptr, kForever);
        std::uint32_t start = BiosTicks();
        delay(20'000);
        EXPECT_EQ(counter.Ticks(), c.interrupts) << c.rate << " a second";
        // As many times 65536 input clocks as the interrupts counted: the BIOS's 364 ticks of
        // 20 s, whatever the rate
        EXPECT_EQ(BiosTicksSince(start), 364u) << c.rate << " a second";
    }

    Old_Timer_Isr = EndOnly; // a driver that never hands the interrupt on
    dostime_t before{};
    _dos_gettime(&before);
    std::uint32_t start = BiosTicks();
    delay(500);
    dostime_t after{};
    _dos_gettime(&after);
    EXPECT_EQ(BiosTicksSince(start), 0u) << "the time of day stands still";
    EXPECT_EQ(after.hsecond, before.hsecond);
    EXPECT_EQ(after.second, before.second);
    Old_Timer_Isr = bios;
    delete driver;
}

TEST_F(TimerDriverTest, AnIrqWaitsUntilTheHandlerEndsTheOneBefore) {
    unendedCalls = 0;
    _dos_setvect(8, CountWithoutEnding);
    SetPitDivisor(1193); // 1000 a second
    delay(100);
    EXPECT_EQ(unendedCalls, 1);
    outp(0x20, 0x20);
    delay(100);
    EXPECT_EQ(unendedCalls, 2) << "one more after the end of interrupt, then it waits again";
}

TEST_F(TimerDriverTest, ARateTheDivisorCannotExpressChangesNothing) {
    auto* driver = new TTimerISR;
    for (dword rate : {0u, 1u, 18u, 1193182u}) {
        driver->SetRate(rate);
        EXPECT_EQ(clockTick, 19886u) << rate;
        EXPECT_EQ(pc::pit::divisor(), 19886u) << rate;
    }
    driver->SetRate(19);
    EXPECT_EQ(pc::pit::divisor(), 62799u);
    driver->SetRate(1193181);
    EXPECT_EQ(pc::pit::divisor(), 1u);
    delete driver;
}

TEST_F(TimerDriverTest, TimersRegisterWithTheDriverAndLeaveItInAnyOrder) {
    {
        ProbeTimer early("before the driver", 1, nullptr, 5);
        auto* driver = new TTimerISR;
        EXPECT_EQ(driver->NumTimers(), 0u) << "a timer made without a driver registers nowhere";
        delete driver;
    } // and its destructor has no driver to leave

    for (bool reverse : {true, false}) {
        SCOPED_TRACE(reverse ? "deleted in reverse" : "deleted in creation order");
        auto* driver = new TTimerISR;
        auto* a = new ProbeTimer("a", 1, nullptr, 10);
        auto* b = new ProbeTimer("b", 2, nullptr, 10);
        auto* c = new ProbeTimer("c", 3, nullptr, 10);
        EXPECT_EQ(driver->NumTimers(), 3u);
        EXPECT_EQ(driver->Timer(0), a);
        EXPECT_EQ(driver->Timer(1), b);
        EXPECT_EQ(driver->Timer(2), c);
        EXPECT_EQ(driver->Timer(3), nullptr);
        delete b;
        EXPECT_EQ(driver->NumTimers(), 2u);
        EXPECT_EQ(driver->Timer(1), c) << "no gap is left for the handler to walk past";
        delete (reverse ? c : a);
        delete (reverse ? a : c);
        EXPECT_EQ(driver->NumTimers(), 0u);
        delete driver;
    }
}

TEST_F(TimerDriverTest, AReportedMisuseChangesNothing) {
    const std::string installTwice = "In--> TTimerISR()::installISR()~Attempting to install the "
                                     "timer ISR more than once~";
    const std::string removeTwice =
        "In--> TTimerISR()::removeISR()~The timer ISR has already been removed~";
    auto* driver = new TTimerISR;
    testing::internal::CaptureStdout();
    driver->installISR();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Shown(installTwice));
    EXPECT_EQ(_dos_getvect(8), Timer_Isr);
    EXPECT_EQ(Old_Timer_Isr, bios) << "the refused installation keeps the handler it recorded";

    driver->removeISR();
    EXPECT_EQ(_dos_getvect(8), bios);
    EXPECT_EQ(pc::pit::divisor(), 65536u);
    testing::internal::CaptureStdout();
    driver->removeISR();
    delete driver; // not installed: the destructor does not remove it again
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Shown(removeTwice));
    EXPECT_EQ(_dos_getvect(8), bios);
#ifndef KIV20_CONSOLE
    EXPECT_EQ(kivtest::read_file("DEBUG.LOG"),
              kivtest::logged(installTwice) + kivtest::logged(removeTwice));
#endif
}

TEST_F(TimerDriverTest, ASecondDriverEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1); // the report goes to standard output; the death test reads the errors
            new TTimerISR;
            new TTimerISR;
            std::fprintf(stderr, "went on\n");
            std::exit(0);
        },
        testing::ExitedWithCode(1),
        "In--> TTimerISR\\(\\) CONSTRUCTOR\nAttempting to create TheTimer more than once\n");
}

#ifdef KIV20_CONSOLE
TEST_F(TimerDriverTest, TheHandlerTracesItselfIntoTheTextScreen) {
    auto* driver = new TTimerISR;
    ProbeTimer a("a", 1, nullptr, kForever);
    ProbeTimer b("b", 2, nullptr, kForever);
    delay(100);
    _disable(); // a picture of the screen between two interrupts
    const volatile dword* rows0 = reinterpret_cast<const volatile dword*>(0xB8000);
    const volatile dword* rows8 = reinterpret_cast<const volatile dword*>(0xB8500);
    const volatile dword* rows16 = reinterpret_cast<const volatile dword*>(0xB8A00);
    for (int i = 1; i < 80; ++i) {
        EXPECT_EQ(rows0[i], rows0[0] + i) << "rows 0 and 1, word " << i;
        EXPECT_EQ(rows8[i], rows8[0] + i) << "rows 8 and 9, word " << i;
    }
    EXPECT_EQ(rows8[0], rows0[79] + 1) << "the count goes on from rows 0 and 1";
    EXPECT_EQ(value, rows8[79] + 1);
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(rows16[i], 1u) << "the last list index visited, word " << i;
    _enable();
    delete driver;
}
#endif

TEST(TTimerTest, TickAndTockStayBetweenZeroAndMaxTicks) {
    struct Case {
        dword ticks, maxTicks, afterTick, afterTock;
    };
    const Case cases[] = {
        {0, 0, 0, 0}, {0, 3, 1, 0}, {2, 3, 3, 1}, {3, 3, 3, 2}, {7, 3, 7, 6},
    };
    for (const Case& c : cases) {
        ProbeTimer t("t", 1, nullptr, c.maxTicks);
        t.Set(c.ticks);
        t.Tick();
        EXPECT_EQ(t.Ticks(), c.afterTick) << c.ticks << " of " << c.maxTicks;
        t.Set(c.ticks);
        t.Tock();
        EXPECT_EQ(t.Ticks(), c.afterTock) << c.ticks << " of " << c.maxTicks;
    }
    ProbeTimer t("t", 1, nullptr, 2);
    EXPECT_FALSE(t.TimedOut());
    t.Tick();
    t.Tick();
    EXPECT_TRUE(t.TimedOut());
    EXPECT_TRUE(t.PostEvent());
    EXPECT_EQ(t.Ticks(), 0u) << "posting resets the count";
    t.SetMaxTicks(0);
    EXPECT_TRUE(t.TimedOut()) << "a timer with maxTicks 0 is always out";
    t.Set(9);
    t.Reset();
    EXPECT_EQ(t.Ticks(), 0u);
}

TEST(TTimerTest, TheEventRecordSaysWhetherTheTimerHasADestination) {
    int target = 0;
    auto* data = reinterpret_cast<unsigned char*>(0x0F0F0F0F);
    ProbeTimer plain("plain", 0xFFFFFFFF, data, 100);
    ProbeTimer addressed("addressed", 0xF0000001, &target, data, 500);
    ASSERT_NE(plain.Event(), nullptr);
    ASSERT_NE(addressed.Event(), nullptr);
    EXPECT_EQ(plain.Event()->theType, 0x20000004u);
    EXPECT_EQ(plain.Event()->theEvent, 0xFFFFFFFFu);
    EXPECT_EQ(plain.Event()->theDest, nullptr);
    EXPECT_EQ(plain.Event()->theData, data);
    EXPECT_EQ(plain.MaxTicks(), 100u);
    EXPECT_EQ(addressed.Event()->theType, 0x10000004u);
    EXPECT_EQ(addressed.Event()->theEvent, 0xF0000001u);
    EXPECT_EQ(addressed.Event()->theDest, &target);
    EXPECT_EQ(addressed.Event()->theData, data);
    EXPECT_EQ(addressed.Ticks(), 0u);
}

} // namespace
