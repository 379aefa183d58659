// The kit's palette through the DAC ports, checked against the card's colour registers
// themselves, and the blends and fades between palettes.
#include <gtest/gtest.h>

#include <kiv20/kit/palette.h>

#include <vector>

#include "pc/devices/svga.h"

namespace kit {
// Lets failed checks print colours. It sits in namespace kit so that lookup by argument type finds
// it from inside the test library, and the int casts keep the bytes from printing as characters.
std::ostream& operator<<(std::ostream& os, Rgb c) {
    return os << '(' << int(c.red) << ',' << int(c.green) << ',' << int(c.blue) << ')';
}
} // namespace kit

namespace {

using kit::Rgb;

// Asks the emulated card directly and not through kit::GetPalette, so that matching mistakes in
// the kit's reading and writing cannot cancel out.
Rgb Register(unsigned index) {
    std::uint8_t rgb[3];
    pc::svga::get_dac(index, rgb);
    return {rgb[0], rgb[1], rgb[2]};
}

// Gives every register a value of its own, so a write in the wrong place shows.
void Number() {
    // Red holds the low six bits of the index and green the high six, so no two registers are
    // alike. Register 5 becomes 5, 1, 58 and register 69 becomes 5, 17, 58.
    for (unsigned i = 0; i < 256; ++i)
        pc::svga::set_dac(i, i & 63, (i >> 2) & 63, (255 - i) & 63);
}

class PaletteTest : public ::testing::Test {
protected:
    void SetUp() override { Number(); }
};

TEST_F(PaletteTest, SetWritesExactlyTheRangeGivenCutAtTheLastRegister) {
    struct Case {
        dword first, count, written;
    };
    // written is what is left of count up to register 255: from 250, ten colours fill only 250 to
    // 255, which is 6, and from 256 none.
    const Case cases[] = {{0, 1, 1},   {10, 5, 5},  {0, 256, 256}, {250, 10, 6},
                          {255, 1, 1}, {256, 4, 0}, {3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
        Number();
        std::vector<Rgb> before(256), colours(c.count);
        for (unsigned i = 0; i < 256; ++i)
            before[i] = Register(i);
        // All components stay below 64, so the registers give them back unchanged.
        for (dword i = 0; i < c.count; ++i)
            colours[i] = {static_cast<unsigned char>(i % 64), 63,
                          static_cast<unsigned char>(7 + i % 50)};
        kit::SetPalette(c.first, c.count, colours.data());
        for (unsigned i = 0; i < 256; ++i) {
            // Tested against written, not count; every register outside must still hold its value
            // from Number.
            bool inRange = i >= c.first && i < c.first + c.written;
            EXPECT_EQ(Register(i), inRange ? colours[i - c.first] : before[i]) << "register " << i;
        }
    }
}

TEST_F(PaletteTest, GetReadsWhatTheRegistersHoldAndSixBitsAreKept) {
    std::vector<Rgb> read(20);
    kit::GetPalette(100, 20, read.data());
    for (unsigned i = 0; i < 20; ++i)
        EXPECT_EQ(read[i], Register(100 + i));
    Rgb none{1, 2, 3};
    // 256 is one past the last register, so the caller's colour has to stay as it was.
    kit::GetPalette(256, 1, &none);
    EXPECT_EQ(none, (Rgb{1, 2, 3})) << "nothing read past the last register";
    // The top two bits are cut off, not scaled: 0xFF becomes 0x3F and 0x40 becomes 0.
    kit::SetColour(7, {0xFF, 0x40, 0x3F});
    EXPECT_EQ(kit::GetColour(7), (Rgb{0x3F, 0x00, 0x3F}));
}

TEST(BlendTest, StepsGoFromOnePaletteToTheOtherRoundingToTheNearest) {
    struct Case {
        Rgb from, to;
        dword step, steps;
        Rgb expected;
    };
    // Each component moves on its own: from 63, 10, 0 to 0, 10, 63, one step of three gives 63 -
    // 21 = 42, 10 and 21. Halves round away from the start, so 31.5 becomes 32 on the way up and
    // 31 on the way down.
    const Case cases[] = {
        {{0, 0, 0}, {63, 63, 63}, 0, 4, {0, 0, 0}},
        {{0, 0, 0}, {63, 63, 63}, 1, 4, {16, 16, 16}}, // 15.75
        {{0, 0, 0}, {63, 63, 63}, 2, 4, {32, 32, 32}}, // 31.5 rounds away from the start
        {{0, 0, 0}, {63, 63, 63}, 4, 4, {63, 63, 63}},
        {{63, 10, 0}, {0, 10, 63}, 1, 3, {42, 10, 21}},
        {{63, 63, 63}, {0, 0, 0}, 2, 4, {31, 31, 31}}, // downwards: -31.5 rounds away too
        {{5, 6, 7}, {50, 40, 30}, 9, 4, {50, 40, 30}}, // past the end: the target
    };
    for (const Case& c : cases) {
        Rgb out;
        kit::BlendPalette(&c.from, &c.to, 1, c.step, c.steps, &out);
        EXPECT_EQ(out, c.expected)
            << c.from << " to " << c.to << " step " << c.step << "/" << c.steps;
    }
}

TEST_F(PaletteTest, AFadeReachesItsTargetInItsStepsAndLeavesTheOtherRegisters) {
    struct Case {
        dword steps, calls;
    };
    // A fade of zero steps still takes one call, which writes the target.
    for (Case c : {Case{5, 5}, Case{1, 1}, Case{0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.steps << " steps");
        Number();
        Rgb outside = Register(20);
        std::vector<Rgb> target(4, Rgb{63, 0, 32});
        kit::TFade fade(16, 4, target.data(), c.steps);
        dword calls = 0;
        bool more = true;
        while (more) {
            // Step returns false from the call that writes the target, so that call is counted too
            // and calls equals the steps.
            more = fade.Step();
            ++calls;
            if (more) {
                EXPECT_FALSE(Register(16) == target[0]) << "not there before the last step";
            }
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(fade.Done());
        for (unsigned i = 16; i < 20; ++i)
            EXPECT_EQ(Register(i), target[0]);
        // Register 20 is the first one behind the faded range of 16 to 19.
        EXPECT_EQ(Register(20), outside);
        EXPECT_FALSE(fade.Step()) << "a finished fade stays finished";
    }
}

TEST_F(PaletteTest, FadeToWritesTheTargetAtTheEnd) {
    std::vector<Rgb> black(256);
    // FadeTo runs all its steps before it returns, so the registers can be checked straight away.
    kit::FadeTo(0, 256, black.data(), 3);
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ(Register(i), Rgb{}) << i;
}

} // namespace
