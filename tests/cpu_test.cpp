// The processor's interrupt flag as a program sees it: entering an IRQ handler clears it, the
// handler's return or its own _enable sets it again, and a request that waited is delivered
// once. IRQs are raised directly at the PIC, or by the interval timer on a clock the test drives,
// so nothing here depends on the host's speed.
#include <gtest/gtest.h>

#include <string>

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/devices/pit.h"
#include "pc/dos.h"
#include "support/simulated_clock.h"
#include "support/timer_fixture.h"

namespace {

constexpr int kLine = 5; // wired to nothing: only the test raises it
constexpr unsigned kVector = pc::cpu::kFirstIrqVector + kLine;
constexpr unsigned kEoi = 0x20;
constexpr int kAgain = 3; // how many calls raise the line again while they run

// What a handler does after its line was raised again while it runs.
enum class Ending {
    eoi,                  // sends the EOI with interrupts masked and returns
    enableThenEoi,        // enables, then sends the EOI (the engine's handlers end this way)
    enableDisableThenEoi, // enables, masks again, sends the EOI
    eoiThenEnable,        // sends the EOI, then enables
};

struct Observed {
    Ending ending = Ending::eoi;
    int again = kAgain; // the first calls raise the line again
    volatile int calls = 0;
    volatile int depth = 0;
    volatile int deepest = 0;
    volatile bool maskedOnEntry = true;
    volatile bool enabledAfterEnable = true;
    volatile bool nestedBeforeEoi = false; // its own line came in while still in service
};
Observed seen;

void handler() {
    int calls = seen.calls + 1;
    seen.calls = calls;
    seen.depth = seen.depth + 1;
    if (seen.depth > seen.deepest) seen.deepest = seen.depth;
    if (pc::cpu::interrupts_enabled()) seen.maskedOnEntry = false;
    if (calls <= seen.again) pc::cpu::request(kLine);
    switch (seen.ending) {
    case Ending::eoi:
        outp(0x20, kEoi);
        break;
    case Ending::enableThenEoi:
        _enable();
        if (!pc::cpu::interrupts_enabled()) seen.enabledAfterEnable = false;
        if (seen.calls != calls) seen.nestedBeforeEoi = true;
        outp(0x20, kEoi);
        break;
    case Ending::enableDisableThenEoi:
        _enable();
        _disable();
        outp(0x20, kEoi);
        break;
    case Ending::eoiThenEnable:
        outp(0x20, kEoi);
        _enable();
        break;
    }
    seen.depth = seen.depth - 1;
}

class InterruptFlagTest : public ::testing::Test {
protected:
    void SetUp() override {
        seen = Observed{};
        _dos_setvect(kVector, handler);
    }
    void TearDown() override { _dos_setvect(kVector, nullptr); }
};

TEST_F(InterruptFlagTest, AHandlerIsEnteredAgainOnlyWhenItHasEnabledInterruptsAndSentItsEoi) {
    struct Case {
        Ending ending;
        const char* what;
        int deepest; // nesting: one call inside the other for every request raised meanwhile
    };
    const Case cases[] = {
        {Ending::eoi, "masked to the end", 1},
        {Ending::enableThenEoi, "enabled, then the EOI", kAgain + 1},
        {Ending::enableDisableThenEoi, "enabled, masked again, then the EOI", 1},
        {Ending::eoiThenEnable, "the EOI, then enabled", kAgain + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen = Observed{};
        seen.ending = c.ending;
        pc::cpu::request(kLine);
        // Each request raised while a call ran is taken once, after that call or inside it.
        EXPECT_EQ(seen.calls, kAgain + 1);
        EXPECT_EQ(seen.deepest, c.deepest);
        EXPECT_TRUE(seen.maskedOnEntry);
        EXPECT_TRUE(seen.enabledAfterEnable);
        EXPECT_FALSE(seen.nestedBeforeEoi); // its own line waits for the EOI, as at the PIC
        EXPECT_EQ(pc::cpu::irq_depth(), 0);
        EXPECT_TRUE(pc::cpu::interrupts_enabled()); // every return set the flag again
    }
}

TEST_F(InterruptFlagTest, RequestsMadeWhileInterruptsAreMaskedAreDeliveredOnceWhenEnabled) {
    seen.again = 0;
    _disable();
    for (int i = 0; i < 1000; ++i)
        pc::cpu::request(kLine);
    EXPECT_EQ(seen.calls, 0);
    _enable();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(pc::cpu::irq_depth(), 0);
}

// ---- Two lines in service at once ----

// Lines 3 and 7 are wired to nothing either: 3 outranks line 5, and 7 ranks below it.
constexpr int kHigher = 3, kLower = 7;

unsigned InService() {
    outp(0x20, 0x0B); // OCW3: the next read gives the in-service register
    unsigned isr = inp(0x20);
    outp(0x20, 0x0A);
    return isr;
}

struct TwoInService {
    unsigned inBoth = 0;       // the in-service register inside the nested handler
    unsigned afterInner = 0;   // after the nested handler's EOI
    unsigned afterOuter = 0;   // after the outer handler's EOI
    int lowerCallsInside = -1; // calls of the lower line before the outer handler's EOI
    int lowerCalls = 0;
    bool specific = false; // the nested handler names its line instead
};
TwoInService two;

void higherHandler() {
    two.inBoth = InService();
    outp(0x20, two.specific ? 0x60 | kHigher : kEoi);
    two.afterInner = InService();
}

void lowerHandler() {
    two.lowerCalls = two.lowerCalls + 1;
    outp(0x20, kEoi);
}

void outerHandler() {
    _enable();
    pc::cpu::request(kLower);  // ranks below: waits for this line's EOI
    pc::cpu::request(kHigher); // outranks: nests at once
    two.lowerCallsInside = two.lowerCalls;
    outp(0x20, kEoi);
    two.afterOuter = InService();
}

// Which line an EOI ends shows only with two in service: the non-specific one ends the
// highest-ranked (the innermost), the specific one the line it names.
TEST_F(InterruptFlagTest, AnEoiWithTwoLinesInServiceEndsTheRightOne) {
    _dos_setvect(kVector, outerHandler);
    _dos_setvect(pc::cpu::kFirstIrqVector + kHigher, higherHandler);
    _dos_setvect(pc::cpu::kFirstIrqVector + kLower, lowerHandler);
    for (bool specific : {false, true}) {
        SCOPED_TRACE(specific ? "specific EOI" : "non-specific EOI");
        two = TwoInService{};
        two.specific = specific;
        pc::cpu::request(kLine);
        EXPECT_EQ(two.inBoth, (1u << kHigher) | (1u << kLine));
        EXPECT_EQ(two.afterInner, 1u << kLine) << "the nested line ended, the outer one not";
        EXPECT_EQ(two.lowerCallsInside, 0) << "a lower line waits while line 5 is in service";
        EXPECT_EQ(two.afterOuter, 0u);
        EXPECT_EQ(two.lowerCalls, 1);
        EXPECT_EQ(pc::cpu::irq_depth(), 0);
    }
    _dos_setvect(pc::cpu::kFirstIrqVector + kHigher, nullptr);
    _dos_setvect(pc::cpu::kFirstIrqVector + kLower, nullptr);
}

// ---- A line that waits behind another's handler ----

struct Behind {
    Ending ending = Ending::eoi; // how line 3's handler ends
    int waiterCalls = 0;
    int waiterDepth = 0;             // irq_depth() inside line 5's handler
    bool waiterMasked = true;        // the flag clear when line 5's handler is entered
    bool waiterBeforeReturn = false; // line 5 ran before line 3's handler returned
    bool firstReturned = false;
};
Behind behind;

void firstOfTwo() {
    switch (behind.ending) {
    case Ending::eoi:
        outp(0x20, kEoi);
        break;
    case Ending::enableThenEoi:
        _enable();
        outp(0x20, kEoi);
        break;
    case Ending::enableDisableThenEoi:
        _enable();
        _disable();
        outp(0x20, kEoi);
        break;
    case Ending::eoiThenEnable:
        outp(0x20, kEoi);
        _enable();
        break;
    }
    behind.firstReturned = true;
}

void waiter() {
    behind.waiterCalls = behind.waiterCalls + 1;
    behind.waiterDepth = pc::cpu::irq_depth();
    if (pc::cpu::interrupts_enabled()) behind.waiterMasked = false;
    if (!behind.firstReturned) behind.waiterBeforeReturn = true;
    outp(0x20, kEoi);
}

// Two lines wait for the flag; the higher one's handler ends in each of the ways above. The
// lower comes inside it once both its EOI and an enabled flag allow, else after its return; and
// either way it is entered with the flag clear, as every handler is.
TEST_F(InterruptFlagTest, ALineWaitingBehindAHandlerComesWhenItsEoiAndTheFlagAllow) {
    struct Case {
        Ending ending;
        const char* what;
        bool inside; // line 5 runs inside line 3's handler
    };
    const Case cases[] = {
        {Ending::eoi, "masked to the end", false},
        {Ending::enableThenEoi, "enabled, then the EOI", true},
        {Ending::enableDisableThenEoi, "enabled, masked again, then the EOI", false},
        {Ending::eoiThenEnable, "the EOI, then enabled", true},
    };
    _dos_setvect(pc::cpu::kFirstIrqVector + 3, firstOfTwo);
    _dos_setvect(kVector, waiter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        behind = Behind{};
        behind.ending = c.ending;
        _disable();
        pc::cpu::request(kLine);
        pc::cpu::request(3);
        _enable();
        EXPECT_TRUE(behind.firstReturned);
        EXPECT_EQ(behind.waiterCalls, 1);
        EXPECT_EQ(behind.waiterBeforeReturn, c.inside);
        EXPECT_EQ(behind.waiterDepth, c.inside ? 2 : 1);
        EXPECT_TRUE(behind.waiterMasked);
        EXPECT_EQ(pc::cpu::irq_depth(), 0);
        EXPECT_TRUE(pc::cpu::interrupts_enabled());
    }
    _dos_setvect(pc::cpu::kFirstIrqVector + 3, nullptr);
}

// ---- A slow handler at 1000 Hz, on a clock the test drives ----

constexpr int kSlowCalls = 10;
constexpr std::int64_t kPeriod_ns = 1'000'000;
constexpr std::int64_t kSlow_ns = 3'500'000; // three and a half periods

kivtest::SimulatedClock* machineClock = nullptr;
volatile int slowCalls = 0;
volatile int slowDepth = 0;
volatile int slowDeepest = 0;

// Sends its EOI first: only the cleared interrupt flag holds the next tick back while the
// handler's time goes by.
void slowHandler() {
    outp(0x20, kEoi);
    slowDepth = slowDepth + 1;
    if (slowDepth > slowDeepest) slowDeepest = slowDepth;
    slowCalls = slowCalls + 1;
    if (slowCalls <= kSlowCalls) machineClock->advance_ns(kSlow_ns);
    slowDepth = slowDepth - 1;
}

using SlowHandlerTest = kivtest::TimerTest;

TEST_F(SlowHandlerTest, AtAThousandHertzItRunsLosesTicksAndNeverNests) {
    kivtest::SimulatedClock clock;
    machineClock = &clock;
    _dos_setvect(8, slowHandler);
    std::uint64_t requestsBefore = pc::pit::requests();
    std::int64_t start = clock.current_ns();
    kivtest::SetPitDivisor(1193); // 1000.15 Hz
    for (int i = 0; i < 100 && slowCalls < kSlowCalls; ++i)
        delay(1);
    std::int64_t slowPhase_ns = clock.current_ns() - start;
    int calls = slowCalls;
    std::uint64_t requests = pc::pit::requests() - requestsBefore;
    kivtest::SetPitDivisor(0);
    machineClock = nullptr;

    EXPECT_EQ(slowDeepest, 1);
    // Every request the PIC held came once, right after the call that held it back (the last
    // slow call's too) ...
    EXPECT_EQ(calls, kSlowCalls + 1);
    EXPECT_EQ(requests, static_cast<std::uint64_t>(calls));
    // ... and the ticks that fell inside a call became that one request: about three of every
    // three and a half ticks are lost, as at a PC's PIC.
    std::int64_t ticks = slowPhase_ns / kPeriod_ns;
    EXPECT_GE(ticks, kSlowCalls * kSlow_ns / kPeriod_ns);
    EXPECT_GE(ticks - calls, 2 * kSlowCalls) << ticks << " ticks";
}

// ---- What waits for the flag ----

std::string order;
void lineThree() {
    order += "3";
    outp(0x20, 0x20);
}
void lineFive() {
    order += "5";
    outp(0x20, 0x20);
}
void clockEvent() {
    order += "c";
}

TEST(SoftFlagTest, WhatCameWhileTheFlagWasClearIsDeliveredInPriorityOrderWhenItIsSet) {
    kivtest::SimulatedClock clock;
    _dos_setvect(pc::cpu::kFirstIrqVector + 3, lineThree);
    _dos_setvect(pc::cpu::kFirstIrqVector + 5, lineFive);
    pc::clock::EventId event = pc::clock::add_event("test event", clockEvent, nullptr);
    order.clear();
    _disable();
    pc::cpu::request(5);
    pc::cpu::request(3);
    pc::clock::schedule(event, clock.current_ns() + 1000);
    clock.advance_ns(2000); // the alarm's signal comes, and waits
    EXPECT_EQ(order, "") << "nothing runs while the flag is clear";
    EXPECT_FALSE(pc::cpu::interrupts_enabled());
    _enable();
    EXPECT_EQ(order, "c35") << "the clock's events, then the IRQs by priority";
    _disable();
    pc::clock::remove_event(event);
    _dos_setvect(pc::cpu::kFirstIrqVector + 3, nullptr);
    _dos_setvect(pc::cpu::kFirstIrqVector + 5, nullptr);
    _enable();
}

} // namespace
