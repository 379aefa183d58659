// The frame clock on the timer driver. The interrupts are the test's own: the timer driver's
// handler is called by the test while the interval timer's IRQ reaches a handler that only ends
// it, so every count is exact.
#include <gtest/gtest.h>

#include <kiv20/kit/frameclock.h>

#include "support/timer_fixture.h"

namespace {

void EndOnly() {
    outp(0x20, 0x20);
}

class FrameClockTest : public kivtest::TimerTest {
protected:
    void SetUp() override {
        TimerTest::SetUp();
        driver = new TTimerISR;
    }
    void TearDown() override {
        delete driver;
        TimerTest::TearDown();
    }
    // Takes the real interrupts away from the driver's handler; Tick() gives it one.
    void OwnTheTicks() { _dos_setvect(8, EndOnly); }
    static void Tick(dword n = 1) {
        for (dword i = 0; i < n; ++i) {
            _disable();
            Timer_Isr();
        }
    }
    TTimerISR* driver = nullptr;
};

TEST_F(FrameClockTest, TheClockSetsTheRateAndCountsEveryInterrupt) {
    struct Case {
        dword rate, divisor;
    };
    for (Case c : {Case{60, 19886}, Case{30, 39772}, Case{1000, 1193}}) {
        SCOPED_TRACE(c.rate);
        kit::TFrameClock clock(c.rate);
        EXPECT_EQ(clock.Rate(), c.rate);
        EXPECT_EQ(clockTick, c.divisor);
        OwnTheTicks();
        clock.Restart();
        Tick(7);
        EXPECT_EQ(clock.Ticks(), 7u) << "never reset by the handler";
        EXPECT_EQ(clock.Elapsed(), 7u);
        EXPECT_EQ(clock.Elapsed(), 0u);
        Tick(3);
        EXPECT_EQ(clock.Elapsed(), 3u);
        EXPECT_EQ(clock.Ticks(), 10u);
        clock.Restart();
        EXPECT_EQ(clock.Ticks(), 0u);
        Tick();
        EXPECT_EQ(clock.Elapsed(), 1u);
        _dos_setvect(8, Timer_Isr);
    }
}

TEST_F(FrameClockTest, WaitForTickReturnsOnceATickHasPassed) {
    kit::TFrameClock clock(1000);
    for (int i = 0; i < 5; ++i) {
        dword before = clock.Ticks();
        dword passed = clock.WaitForTick();
        EXPECT_GE(passed, 1u);
        EXPECT_GE(clock.Ticks(), before + passed);
    }
}

TEST_F(FrameClockTest, TheClockLeavesTheDriverWhenDeleted) {
    dword before = driver->NumTimers();
    auto* clock = new kit::TFrameClock;
    EXPECT_EQ(driver->Timer(driver->NumTimers() - 1), clock);
    delete clock;
    dword live = 0;
    for (dword i = 0; i < driver->NumTimers(); ++i)
        live += driver->Timer(i) != nullptr;
    EXPECT_EQ(live, before);
}

} // namespace
