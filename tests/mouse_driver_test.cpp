// The mouse driver on int 33h as a program calls it, fed by the mouse's reports on IRQ 4, on a
// clock the test drives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pc/devices/cpu.h"
#include "pc/devices/mouse.h"
#include "pc/devices/svga.h"
#include "pc/dos.h"
#include "pc/firmware/dpmi.h"
#include "pc/firmware/mouse_driver.h"
#include "support/simulated_clock.h"

namespace {

constexpr std::uint16_t kMode640x480 = 0x101;

REGS Mouse(std::uint16_t function, std::uint16_t bx = 0, std::uint16_t cx = 0,
           std::uint16_t dx = 0) {
    REGS r{};
    r.x.eax = function;
    r.x.ebx = bx;
    r.x.ecx = cx;
    r.x.edx = dx;
    int386(0x33, &r, &r);
    return r;
}

void Report(std::int32_t x, std::int32_t y, std::uint8_t buttons = 0) {
    ASSERT_TRUE(pc::mouse::send({x, y, buttons}));
}

struct Position {
    std::uint16_t buttons, x, y;
};
Position Where() {
    REGS r = Mouse(0x03);
    return {r.w.bx, r.w.cx, r.w.dx};
}

struct Event {
    std::uint16_t events, buttons, x, y, mickeys_x, mickeys_y;
    int depth;
    bool interrupts;
};
std::vector<Event> events;

void Handler(const REGS* r) {
    events.push_back({r->w.ax, r->w.bx, r->w.cx, r->w.dx, r->w.si, r->w.di, pc::cpu::irq_depth(),
                      pc::cpu::interrupts_enabled()});
}

void SetHandler(std::uint16_t mask, MouseEventHandler handler) {
    REGS r{};
    SREGS s{};
    segread(&s);
    s.es = s.cs;
    r.x.eax = 0x0C;
    r.x.ecx = mask;
    r.x.edx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handler));
    int386x(0x33, &r, &r, &s);
}

class MouseDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        pc::mouse_driver::reset();
        pc::mouse::reset();
        events.clear();
        ASSERT_TRUE(pc::svga::set_mode(kMode640x480, false));
    }
    void TearDown() override {
        pc::mouse_driver::reset();
        pc::mouse::reset();
        pc::svga::set_mode(pc::svga::kTextMode, false);
    }
    kivtest::SimulatedClock clock;
};

TEST_F(MouseDriverTest, ResetAnswersTheDriverAndCentresTheMouseInTheModesVirtualScreen) {
    struct Case {
        std::uint16_t mode;
        std::uint16_t centre_x, centre_y, last_x, last_y;
    };
    const Case cases[] = {
        {pc::svga::kTextMode, 320, 96, 632, 192}, // 80 x 25 cells of 8 x 8
        {pc::svga::kVgaGraphicsMode, 320, 100, 639, 199},
        {kMode640x480, 320, 240, 639, 479},
        {0x105, 512, 384, 1023, 767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(pc::svga::set_mode(c.mode, false));
        REGS r = Mouse(0x00);
        EXPECT_EQ(r.w.ax, 0xFFFF);
        EXPECT_EQ(r.w.bx, 2);
        Position p = Where();
        EXPECT_EQ(p.x, c.centre_x);
        EXPECT_EQ(p.y, c.centre_y);
        Mouse(0x04, 0, 30000, 30000); // beyond the screen: the range's end
        p = Where();
        EXPECT_EQ(p.x, c.last_x);
        EXPECT_EQ(p.y, c.last_y);
    }
}

// The host's pointer is given in the picture's pixels; the driver counts in its virtual screen.
TEST_F(MouseDriverTest, ReportsMoveTheMouseInTheModesVirtualScreen) {
    struct Case {
        std::uint16_t mode;
        std::int32_t x, y;
        std::uint16_t expected_x, expected_y;
    };
    const Case cases[] = {
        {pc::svga::kTextMode, 100, 50, 96, 24},         // the text screen's 640 x 400 pixels
        {pc::svga::kTextMode, 639, 399, 632, 192},      // its last cell
        {pc::svga::kVgaGraphicsMode, 100, 50, 200, 50}, // 320 pixels across, 640 counted
        {kMode640x480, 100, 50, 100, 50},
        {kMode640x480, 639, 479, 639, 479},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(pc::svga::set_mode(c.mode, false));
        Mouse(0x00);
        Report(c.x, c.y);
        Position p = Where();
        EXPECT_EQ(p.x, c.expected_x);
        EXPECT_EQ(p.y, c.expected_y);
    }
}

TEST_F(MouseDriverTest, TheMouseReportsNothingUntilADriverIsReset) {
    EXPECT_FALSE(pc::mouse::send({10, 10, pc::mouse::kLeft}));
    Mouse(0x00);
    EXPECT_EQ(Mouse(0x05, 0).w.bx, 0) << "the press before the reset is lost";
    EXPECT_EQ(Where().buttons, 0);
    Report(10, 10, pc::mouse::kLeft);
    EXPECT_EQ(Where().buttons, 1);
}

TEST_F(MouseDriverTest, TheShowCountShowsTheCursorOnlyAtZero) {
    struct Case {
        const char* calls; // s: show, h: hide
        bool shown;
    };
    const Case cases[] = {
        {"", false},   {"s", true},   {"ss", true},   {"h", false},
        {"hs", false}, {"hss", true}, {"ssh", false}, {"hhsss", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        Mouse(0x00);
        for (const char* call = c.calls; *call; ++call)
            Mouse(*call == 's' ? 0x01 : 0x02);
        EXPECT_EQ(pc::mouse_driver::cursor_shown(), c.shown);
    }
}

// In text mode the shown cursor is its cell's colours inverted, put back as it moves or hides.
TEST_F(MouseDriverTest, TheTextCursorInvertsItsCellWhileShown) {
    ASSERT_TRUE(pc::svga::set_mode(pc::svga::kTextMode, false));
    volatile std::uint8_t* screen = reinterpret_cast<volatile std::uint8_t*>(0xB8000);
    auto attribute = [screen](unsigned column, unsigned row) {
        return screen[(row * 80 + column) * 2 + 1];
    };
    for (unsigned cell = 0; cell < 80 * 25; ++cell) {
        screen[cell * 2] = 'x';
        screen[cell * 2 + 1] = 0x1E; // yellow on blue
    }
    Mouse(0x00);
    Mouse(0x04, 0, 8 * 10, 8 * 5);
    EXPECT_EQ(attribute(10, 5), 0x1E) << "hidden after the reset";
    Mouse(0x01);
    EXPECT_EQ(attribute(10, 5), 0x1E ^ 0x77);
    EXPECT_EQ(screen[(5 * 80 + 10) * 2], 'x') << "the character stays";
    Report(8 * 20 + 3, 16 * 7 + 3); // the picture's pixels: cell 20, 7
    EXPECT_EQ(attribute(10, 5), 0x1E) << "put back where it was";
    EXPECT_EQ(attribute(20, 7), 0x1E ^ 0x77);
    screen[(7 * 80 + 20) * 2 + 1] = 0x4F; // the program writes under the cursor
    Mouse(0x03);
    EXPECT_EQ(attribute(20, 7), 0x4F) << "a look at the position draws nothing";
    screen[(7 * 80 + 20) * 2 + 1] = 0x1E ^ 0x77;
    Mouse(0x02);
    EXPECT_EQ(attribute(20, 7), 0x1E);
    Report(0, 0);
    EXPECT_EQ(attribute(0, 0), 0x1E) << "hidden, it is not drawn where it goes";
    unsigned inverted = 0;
    for (unsigned cell = 0; cell < 80 * 25; ++cell)
        inverted += screen[cell * 2 + 1] != 0x1E;
    EXPECT_EQ(inverted, 0u);
}

TEST_F(MouseDriverTest, PressAndReleaseCountsKeepTheLastPositionAndStartAgainWhenRead) {
    Mouse(0x00);
    Report(10, 20, pc::mouse::kLeft);
    Report(30, 40, 0);
    Report(50, 60, pc::mouse::kLeft | pc::mouse::kRight);
    Report(70, 80, pc::mouse::kRight);
    struct Case {
        std::uint16_t function, button;
        std::uint16_t state, count, x, y;
    };
    const Case cases[] = {
        {0x05, 0, 2, 2, 50, 60}, {0x05, 0, 2, 0, 50, 60}, // read: counted again from 0
        {0x06, 0, 2, 2, 70, 80}, {0x05, 1, 2, 1, 50, 60},
        {0x06, 1, 2, 0, 0, 0},   {0x05, 2, 2, 0, 0, 0}, // the middle button: never pressed
        {0x05, 3, 2, 0, 0, 0},                          // no such button
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << " " << c.button);
        REGS r = Mouse(c.function, c.button);
        EXPECT_EQ(r.w.ax, c.state);
        EXPECT_EQ(r.w.bx, c.count);
        EXPECT_EQ(r.w.cx, c.x);
        EXPECT_EQ(r.w.dx, c.y);
    }
}

TEST_F(MouseDriverTest, RangesHoldThePositionAndTakeTheirEndsInEitherOrder) {
    struct Case {
        std::uint16_t low_x, high_x, low_y, high_y;
        std::int32_t to_x, to_y;
        std::uint16_t x, y;
    };
    const Case cases[] = {
        {100, 200, 50, 60, 150, 55, 150, 55}, {100, 200, 50, 60, 99, 49, 100, 50},
        {100, 200, 50, 60, 201, 61, 200, 60}, {200, 100, 60, 50, 300, 0, 200, 50},
        {0, 639, 0, 479, 639, 479, 639, 479},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.to_x << "," << c.to_y);
        Mouse(0x00);
        Mouse(0x07, 0, c.low_x, c.high_x);
        Mouse(0x08, 0, c.low_y, c.high_y);
        Report(c.to_x, c.to_y);
        Position p = Where();
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        Mouse(0x04, 0, static_cast<std::uint16_t>(c.to_x), static_cast<std::uint16_t>(c.to_y));
        p = Where();
        EXPECT_EQ(p.x, c.x) << "set position";
        EXPECT_EQ(p.y, c.y) << "set position";
    }
}

TEST_F(MouseDriverTest, NewRangesBringThePositionInsideAtOnce) {
    Mouse(0x00);
    Report(600, 400);
    Mouse(0x07, 0, 0, 99);
    Mouse(0x08, 0, 0, 99);
    Position p = Where();
    EXPECT_EQ(p.x, 99);
    EXPECT_EQ(p.y, 99);
}

// The mouse follows the host's pointer: a position the program sets holds until the pointer
// moves, and counts no motion.
TEST_F(MouseDriverTest, ASetPositionHoldsUntilThePointerMoves) {
    Mouse(0x00);
    Report(100, 100);
    Mouse(0x0B);
    Mouse(0x04, 0, 300, 300);
    Position p = Where();
    EXPECT_EQ(p.x, 300);
    EXPECT_EQ(p.y, 300);
    EXPECT_EQ(Mouse(0x0B).w.cx, 0) << "the program moved it, not the mouse";
    Report(110, 100);
    p = Where();
    EXPECT_EQ(p.x, 110);
    EXPECT_EQ(p.y, 100);
    EXPECT_EQ(Mouse(0x0B).w.cx, 10);
}

TEST_F(MouseDriverTest, MotionCountersCountMickeysSinceTheLastRead) {
    struct Case {
        std::uint16_t ratio_x, ratio_y; // 0: the reset's 8 and 16
        std::int32_t dx, dy;
        std::int16_t mickeys_x, mickeys_y;
    };
    const Case cases[] = {
        {0, 0, 10, 10, 10, 20}, {0, 0, -7, -3, -7, -6}, {16, 8, 10, 10, 20, 10},
        {4, 4, 3, 3, 1, 1},     {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " ratio " << c.ratio_x);
        Mouse(0x00);
        if (c.ratio_x) Mouse(0x0F, 0, c.ratio_x, c.ratio_y);
        Report(300, 200);
        Mouse(0x0B); // from here
        Report(300 + c.dx, 200 + c.dy);
        REGS r = Mouse(0x0B);
        EXPECT_EQ(static_cast<std::int16_t>(r.w.cx), c.mickeys_x);
        EXPECT_EQ(static_cast<std::int16_t>(r.w.dx), c.mickeys_y);
        r = Mouse(0x0B);
        EXPECT_EQ(r.w.cx, 0) << "read: counted again from 0";
        EXPECT_EQ(r.w.dx, 0);
    }
}

// Mickeys count the mouse's own travel, so a move held at the range's end still counts.
TEST_F(MouseDriverTest, MotionCountsBeyondTheRange) {
    Mouse(0x00);
    Mouse(0x07, 0, 0, 10);
    Report(5, 5);
    Mouse(0x0B);
    Report(105, 5);
    EXPECT_EQ(Mouse(0x0B).w.cx, 100);
    EXPECT_EQ(Where().x, 10);
}

TEST_F(MouseDriverTest, TheHandlerIsCalledAsAnInterruptForTheEventsItsMaskNames) {
    struct Case {
        std::uint16_t mask;
        std::vector<std::uint16_t> events; // of the four reports below, those the mask lets by
    };
    const Case cases[] = {
        {0x7F, {0x01, 0x02, 0x01 | 0x04 | 0x08, 0x10}},
        {0x01, {0x01, 0x01 | 0x04 | 0x08}},
        {0x02, {0x02}},
        {0x04, {0x01 | 0x04 | 0x08}},
        {0x10, {0x10}},
        {0x20 | 0x40, {}},
        {0x00, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        Mouse(0x00);
        Report(100, 100);
        events.clear();
        SetHandler(c.mask, Handler);
        Report(110, 105);                    // moved
        Report(110, 105, pc::mouse::kLeft);  // left down
        Report(120, 105, pc::mouse::kRight); // moved, left up, right down at once
        Report(120, 105, 0);                 // right up
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].events, c.events[i]) << i;
            EXPECT_EQ(events[i].depth, 1) << "in the mouse's interrupt";
            EXPECT_FALSE(events[i].interrupts);
        }
    }
}

TEST_F(MouseDriverTest, TheHandlerGetsTheButtonsPositionAndMotionCounters) {
    Mouse(0x00);
    Report(100, 100);
    SetHandler(0x7F, Handler);
    Report(110, 105, pc::mouse::kLeft);
    Report(104, 108, pc::mouse::kLeft | pc::mouse::kRight);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].buttons, 1);
    EXPECT_EQ(events[0].x, 110);
    EXPECT_EQ(events[0].y, 105);
    EXPECT_EQ(events[0].mickeys_x, 10);
    EXPECT_EQ(events[0].mickeys_y, 10);
    EXPECT_EQ(events[1].buttons, 3);
    EXPECT_EQ(events[1].x, 104);
    EXPECT_EQ(events[1].y, 108);
    EXPECT_EQ(static_cast<std::int16_t>(events[1].mickeys_x), 4);
    EXPECT_EQ(events[1].mickeys_y, 16);
    Mouse(0x00);
    Report(0, 0);
    EXPECT_EQ(events.size(), 2u) << "the reset takes the handler away";
}

void FillTheQueue() {
    for (unsigned i = 0; i < pc::mouse::kQueueSize; ++i)
        ASSERT_TRUE(pc::mouse::send({static_cast<std::int32_t>(i % 100), 0, 0}));
}

TEST_F(MouseDriverTest, AFullQueueTakesAMoveIntoItsNewestReport) {
    Mouse(0x00);
    SetHandler(0x01, Handler);
    {
        pc::cpu::IrqGuard masked; // the driver takes nothing meanwhile
        FillTheQueue();
        EXPECT_TRUE(pc::mouse::send({300, 200, 0}));
    }
    EXPECT_EQ(events.size(), pc::mouse::kQueueSize);
    Position p = Where();
    EXPECT_EQ(p.x, 300);
    EXPECT_EQ(p.y, 200);
}

TEST_F(MouseDriverTest, AFullQueueKeepsEveryButtonsLastState) {
    Mouse(0x00);
    {
        pc::cpu::IrqGuard masked;
        FillTheQueue();
        EXPECT_FALSE(pc::mouse::send({300, 200, pc::mouse::kLeft})) << "no room";
    }
    Position p = Where();
    EXPECT_EQ(p.buttons, 1) << "the press came in once there was room";
    EXPECT_EQ(p.x, 300);
    EXPECT_EQ(p.y, 200);
    EXPECT_EQ(Mouse(0x05, 0).w.bx, 1);
}

// A program may reach the driver through DPMI's real-mode interrupt as well.
TEST_F(MouseDriverTest, TheDriverAnswersInRealModeToo) {
    static pc::dpmi::RealModeCall call{}; // below 4 GB, where a 32-bit address reaches
    auto simulate = [](std::uint16_t function, std::uint16_t cx = 0, std::uint16_t dx = 0) {
        call = {};
        call.eax = function;
        call.ecx = cx;
        call.edx = dx;
        REGS r{};
        SREGS s{};
        segread(&s);
        r.x.eax = 0x0300;
        r.x.ebx = 0x33;
        r.x.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&call));
        int386x(0x31, &r, &r, &s);
        EXPECT_EQ(r.x.cflag, 0u);
    };
    simulate(0x00);
    EXPECT_EQ(call.eax & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(call.ebx & 0xFFFF, 2u);
    simulate(0x04, 123, 45);
    simulate(0x03);
    EXPECT_EQ(call.ecx & 0xFFFF, 123u);
    EXPECT_EQ(call.edx & 0xFFFF, 45u);
    EXPECT_EQ(Where().x, 123) << "one driver, whichever way it is called";
    SetHandler(0x01, Handler);
    simulate(0x0C, 0, 0); // no real-mode address can be called here: the handler stays
    Report(10, 10);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(MouseDriverTest, AFunctionItDoesNotKnowLeavesTheRegistersAlone) {
    REGS r = Mouse(0x4D, 0x1234, 0x5678, 0x9ABC);
    EXPECT_EQ(r.w.ax, 0x4D);
    EXPECT_EQ(r.w.bx, 0x1234);
    EXPECT_EQ(r.w.cx, 0x5678);
    EXPECT_EQ(r.w.dx, 0x9ABC);
}

} // namespace
