// The kit's mouse on the machine's mouse driver, fed with the mouse's reports as the host sends
// them, on a clock the test drives.
#include <gtest/gtest.h>

#include <kiv20/kit/mouse.h>

#include "pc/devices/mouse.h"
#include "pc/devices/svga.h"
#include "pc/firmware/mouse_driver.h"
#include "support/simulated_clock.h"

namespace {

constexpr std::uint16_t kMode640x480 = 0x101;

void Report(std::int32_t x, std::int32_t y, std::uint8_t buttons = 0) {
    ASSERT_TRUE(pc::mouse::send({x, y, buttons}));
}

class KitMouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        pc::mouse_driver::reset();
        pc::mouse::reset();
        ASSERT_TRUE(pc::svga::set_mode(kMode640x480, false));
    }
    void TearDown() override {
        pc::mouse_driver::reset();
        pc::mouse::reset();
        pc::svga::set_mode(pc::svga::kTextMode, false);
    }
    kivtest::SimulatedClock clock;
};

TEST_F(KitMouseTest, AClickBetweenTwoLooksIsCountedAndQueuedInOrder) {
    kit::TMouse mouse(640, 480);
    ASSERT_TRUE(mouse.Installed());
    Report(10, 20);
    Report(10, 20, pc::mouse::kLeft);
    Report(15, 25, pc::mouse::kLeft);
    Report(15, 25, 0);
    EXPECT_FALSE(mouse.Held(kit::kMouseLeft)) << "up again before the game looked";
    EXPECT_EQ(mouse.Clicks(kit::kMouseLeft), 1u);
    EXPECT_EQ(mouse.Clicks(kit::kMouseLeft), 0u) << "taken";
    struct Expected {
        sdword x, y;
        dword buttons, pressed, released;
        bool moved;
    };
    const Expected expected[] = {
        {10, 20, 0, 0, 0, true},
        {10, 20, kit::kMouseLeft, kit::kMouseLeft, 0, false},
        {15, 25, kit::kMouseLeft, 0, 0, true},
        {15, 25, 0, 0, kit::kMouseLeft, false},
    };
    for (const Expected& x : expected) {
        kit::MouseEvent e;
        ASSERT_TRUE(mouse.Pop(&e));
        EXPECT_EQ(e.x, x.x);
        EXPECT_EQ(e.y, x.y);
        EXPECT_EQ(e.buttons, x.buttons);
        EXPECT_EQ(e.pressed, x.pressed);
        EXPECT_EQ(e.released, x.released);
        EXPECT_EQ(e.moved, x.moved);
    }
    EXPECT_TRUE(mouse.Empty());
    EXPECT_EQ(mouse.X(), 15);
    EXPECT_EQ(mouse.Y(), 25);
}

TEST_F(KitMouseTest, ClicksOfEachButtonAreCountedApartAndTogether) {
    kit::TMouse mouse(640, 480);
    Report(1, 1, pc::mouse::kRight);
    Report(1, 1, pc::mouse::kRight | pc::mouse::kLeft);
    Report(1, 1, pc::mouse::kLeft);
    Report(1, 1, pc::mouse::kLeft | pc::mouse::kMiddle);
    Report(1, 1, 0);
    EXPECT_EQ(mouse.Clicks(kit::kMouseRight), 1u);
    EXPECT_EQ(mouse.Clicks(kit::kMouseLeft | kit::kMouseMiddle), 2u);
    EXPECT_EQ(mouse.Clicks(kit::kMouseLeft | kit::kMouseRight | kit::kMouseMiddle), 0u);
}

// Clicks are counted in the handler, so a full queue loses events but never a click.
TEST_F(KitMouseTest, AFullQueueLosesEventsButNoClick) {
    kit::TMouse mouse(640, 480);
    const dword moves = kit::TMouse::kCapacity + 10;
    for (dword i = 0; i < moves; ++i)
        Report(static_cast<std::int32_t>(i % 600), 5);
    Report(7, 5, pc::mouse::kLeft);
    Report(7, 5, 0);
    EXPECT_EQ(mouse.Lost(), moves + 2 - kit::TMouse::kCapacity);
    EXPECT_EQ(mouse.Clicks(kit::kMouseLeft), 1u);
    dword popped = 0;
    kit::MouseEvent e;
    while (mouse.Pop(&e))
        ++popped;
    EXPECT_EQ(popped, kit::TMouse::kCapacity);
    Report(9, 9);
    ASSERT_TRUE(mouse.Pop(&e)) << "room again";
    EXPECT_EQ(e.x, 9);
}

TEST_F(KitMouseTest, TheRangeIsTheGivenScreenAndMoveToStaysInIt) {
    kit::TMouse mouse(320, 200);
    EXPECT_EQ(mouse.X(), 160) << "the middle of the given screen";
    EXPECT_EQ(mouse.Y(), 100);
    Report(600, 400);
    EXPECT_EQ(mouse.X(), 319);
    EXPECT_EQ(mouse.Y(), 199);
    mouse.MoveTo(-5, 50);
    EXPECT_EQ(mouse.X(), 0);
    EXPECT_EQ(mouse.Y(), 50);
}

TEST_F(KitMouseTest, OneMouseAtATimeAndItsHandlerGoesWithIt) {
    {
        kit::TMouse mouse(640, 480);
        kit::TMouse second(640, 480);
        EXPECT_TRUE(mouse.Installed());
        EXPECT_FALSE(second.Installed());
        kit::MouseEvent e;
        EXPECT_FALSE(second.Pop(&e));
    }
    kit::TMouse again(640, 480);
    EXPECT_TRUE(again.Installed()) << "the first one's place is free again";
}

} // namespace
