// Text in the BIOS's ROM font: the font as the kit finds it through the BIOS, and text drawn
// into buffers and the screen, checked pixel by pixel against the glyphs.
#include <gtest/gtest.h>

#include <kiv20/kit/text.h>
#include <kiv20/tvesadrv.h>

#include <cstring>
#include <string>

#include "pc/firmware/rom_font.h"
#include "support/in_temp_dir.h"

namespace {

using kit::kTransparent;
using kit::RomFont;

// Three different values, so that a check can tell untouched paper, ink and background apart.
constexpr unsigned char kPaper = 9;
constexpr unsigned char kInk = 200;
constexpr unsigned char kBack = 77;

// Turns a real-mode segment and offset into a linear address: the segment times 16 plus the
// offset, so C000:0100 would be 0xC0100.
const unsigned char* Rom(std::uint16_t offset) {
    return reinterpret_cast<const unsigned char*>(
        (static_cast<std::uintptr_t>(pc::rom_font::kRomSegment) << 4) + offset);
}

TEST(RomFontFindTest, TheBiosGivesEachFontWhereItsRomHoldsIt) {
    struct Case {
        dword rows;
        std::uint16_t lower;
        std::uint16_t upper; // 0: one table of 256
    };
    // The 8x8 font comes in two halves. The first 128 glyphs of 8 bytes take 0x400 bytes, and the
    // upper half follows directly.
    const Case cases[] = {{16, pc::rom_font::kFont8x16At, 0},
                          {14, pc::rom_font::kFont8x14At, 0},
                          {8, pc::rom_font::kFont8x8At, pc::rom_font::kFont8x8At + 0x400}};
    for (const Case& c : cases) {
        RomFont font = kit::FindRomFont(c.rows);
        ASSERT_TRUE(font) << c.rows;
        EXPECT_EQ(font.rows, c.rows);
        EXPECT_EQ(font.lower, Rom(c.lower));
        EXPECT_EQ(font.upper, c.upper ? Rom(c.upper) : nullptr);
        EXPECT_EQ(font.Glyph('A'), Rom(c.lower) + 'A' * c.rows);
        // With a split font the upper table starts at character 128, so 200 is its glyph 72; in a
        // single table it is glyph 200.
        EXPECT_EQ(font.Glyph(200),
                  c.upper ? Rom(c.upper) + 72 * c.rows : Rom(c.lower) + 200 * c.rows);
    }
    for (dword rows : {0u, 9u, 32u})
        EXPECT_FALSE(kit::FindRomFont(rows)) << rows;
}

// A buffer filled with paper, and the expected picture drawn glyph by glyph by the test itself.
class TextTest : public ::testing::Test {
protected:
    static constexpr dword kW = 40, kH = 40;
    void SetUp() override {
        font = kit::FindRomFont(16);
        // If this fails, the test body is skipped but TearDown still runs; buffer is then null,
        // which delete accepts.
        ASSERT_TRUE(font);
        buffer = new TVBuffer("text test", kW, kH);
        Reset();
    }
    // Buffer and model start from the same paper, so a case is not judged by what the one before
    // it drew.
    void Reset() {
        buffer->Clear(kPaper);
        std::memset(expected, kPaper, sizeof expected);
    }
    void TearDown() override { delete buffer; }

    // Draws one glyph into the model, working from the font's bytes alone and not through the
    // kit's drawing code.
    void Expect(long x, long y, unsigned char c, dword background) {
        const unsigned char* g = font.Glyph(c);
        for (long r = 0; r < static_cast<long>(font.rows); ++r)
            for (long b = 0; b < 8; ++b) {
                long px = x + b, py = y + r;
                // Cuts pixel by pixel, so a glyph that is partly outside keeps the rest of its
                // picture.
                if (px < 0 || py < 0 || px >= kW || py >= kH) continue;
                // The top bit is the leftmost pixel: a row of 0x18 sets columns 3 and 4.
                bool on = g[r] & (0x80 >> b);
                if (on)
                    expected[py][px] = kInk;
                else if (background != kTransparent)
                    expected[py][px] = static_cast<unsigned char>(background);
            }
    }
    // Stops at the first wrong pixel, as one misplaced glyph could otherwise report hundreds.
    void Check() {
        for (dword y = 0; y < kH; ++y)
            for (dword x = 0; x < kW; ++x)
                ASSERT_EQ(buffer->GetPixel(x, y), expected[y][x])
                    << "at (" << x << ", " << y << ")";
    }

    RomFont font;
    TVBuffer* buffer = nullptr;
    unsigned char expected[kH][kW];
};

TEST_F(TextTest, GlyphsLandWhereTheyArePutCutAtEveryEdge) {
    struct Case {
        long x, y;
        const char* text;
        dword background;
    };
    // At (-5, 2) only the last three columns of X remain. At (34, 30) Q keeps 6 columns and 10
    // rows, and q, starting at 42, is outside the 40 pixels altogether.
    const Case cases[] = {
        {0, 0, "Ab", kTransparent}, {3, 5, "Ab", kBack},          {-5, 2, "Xy", kBack},
        {34, 30, "Qq", kBack},      {10, -9, "g#", kTransparent}, {50, 0, "far", kBack},
        {0, 50, "far", kBack},      {-100, -100, "far", kBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " at (" << c.x << ", " << c.y << ")");
        Reset();
        for (size_t i = 0; c.text[i]; ++i)
            Expect(c.x + 8 * static_cast<long>(i), c.y, static_cast<unsigned char>(c.text[i]),
                   c.background);
        // The result counts line breaks, and none of these texts has one, so it is 0 even when
        // nothing is visible.
        EXPECT_EQ(
            kit::DrawText(kit::Surface::Of(*buffer), font, c.x, c.y, kInk, c.background, c.text),
            0u);
        Check();
    }
}

TEST_F(TextTest, ALineBreakStartsTheNextLineBelowAtTheSameColumn) {
    Expect(4, 2, 'a', kBack);
    Expect(12, 2, 'b', kBack);
    Expect(4, 18, 'c', kBack);
    // The tilde is the line break: c goes back to column 4 and down 16 rows, from 2 to 18, and the
    // one break is returned.
    EXPECT_EQ(kit::DrawText(kit::Surface::Of(*buffer), font, 4, 2, kInk, kBack, "ab~c"), 1u);
    Check();
    // The width is that of the longest line, cde, at 8 pixels a character. The tilde at the end
    // opens a third, empty line, which counts towards the height: 3 times 16 is 48.
    EXPECT_EQ(kit::TextWidth("ab~cde~"), 24u);
    EXPECT_EQ(kit::TextHeight(font, "ab~cde~"), 48u);
    EXPECT_EQ(kit::TextHeight(font, ""), 0u);
}

TEST_F(TextTest, PrintTextFormatsAndCutsLongText) {
    Expect(0, 0, '4', kBack);
    Expect(8, 0, '2', kBack);
    kit::PrintText(kit::Surface::Of(*buffer), font, 0, 0, kInk, kBack, "%d", 42);
    Check();
    // Far longer than the buffer is wide; the picture is not checked here, only that the call
    // comes back.
    std::string longText(5000, 'w');
    kit::PrintText(kit::Surface::Of(*buffer), font, 0, 20, kInk, kBack, "%s", longText.c_str());
}

// The driver and the screen report into DEBUG.LOG: a folder of their own.
class TextScreenTest : public kivtest::InTempDir {};

TEST_F(TextScreenTest, TextOnTheScreenIsMarkedForTheNextBlit) {
    // The screen is made after the driver and so is destroyed before it.
    TVesaDriver driver(3, true);
    TScreen screen;
    RomFont font = kit::FindRomFont(8);
    ASSERT_TRUE(font);
    EXPECT_FALSE(screen.Blit()) << "nothing drawn yet";
    kit::DrawText(kit::Surface::Of(screen), font, 600, 470, kivWHITE, kivBLACK, "Score");
    EXPECT_TRUE(screen.Blit());
    // What reached video memory is the glyph: read it back through the driver.
    const unsigned char* s = font.Glyph('S');
    // Only the S is compared, at the place where the text starts; kivWHITE marks the set bits and
    // kivBLACK the rest of the cell.
    for (dword r = 0; r < 8; ++r)
        for (dword b = 0; b < 8; ++b)
            ASSERT_EQ(driver.GetPixel(600 + b, 470 + r),
                      (s[r] & (0x80 >> b)) ? kivWHITE : kivBLACK);
    // The blit before this one used up the mark, so with nothing drawn since there is nothing to
    // copy.
    EXPECT_FALSE(screen.Blit());
}

} // namespace
