// The video BIOS's font information (int 10h AX = 1130h) through DPMI 0300h, as a protected-mode
// program asks for it: every font selector's pointer, size and screen rows, and the glyphs at
// the pointer against the console font files they come from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pc/boot/boot.h"
#include "pc/devices/svga.h"
#include "pc/firmware/rom_font.h"
#include "pc/monitor/psf_font.h"
#include "support/vbe_calls.h"

namespace {

struct Answer {
    std::uint16_t es = 0, bp = 0, cx = 0;
    std::uint8_t dl = 0;
    const unsigned char* at() const {
        return reinterpret_cast<const unsigned char*>((static_cast<std::uintptr_t>(es) << 4) + bp);
    }
};

// DPMI 0300h as a protected-mode program asks: ES and BP come back only in the call block.
Answer Ask(std::uint8_t selector, std::uint8_t al = 0x30) {
    vbe::Regs r = vbe::ThroughDpmi(static_cast<std::uint16_t>(0x1100 | al),
                                   static_cast<std::uint16_t>(selector << 8), 0xABCD, 0x00EE, 0);
    const pc::dpmi::RealModeCall& call = vbe::CallStructure();
    return {call.es, static_cast<std::uint16_t>(call.ebp), r.cx, static_cast<std::uint8_t>(r.dx)};
}

std::vector<std::uint8_t> FontFile(const char* path, unsigned rows) {
    std::vector<std::uint8_t> glyphs(256 * rows);
    char why[128];
    EXPECT_TRUE(pc::psf_font::load_glyphs(path, rows, glyphs.data(), why, sizeof why)) << why;
    return glyphs;
}

struct Case {
    std::uint8_t selector;
    std::uint16_t offset;
    std::uint16_t rows;
    const char* file;    // where the glyphs come from, null for the empty alternate tables
    unsigned firstGlyph; // the file's glyph that the pointer's first glyph is
};

// clang-format off
const Case kCases[] = {
    {0x00, pc::rom_font::kFont8x8At + 0x400, 8, "/usr/share/consolefonts/cp850-8x8.psf.gz", 128},
    {0x01, pc::rom_font::kFont8x16At, 16, "/usr/share/consolefonts/default8x16.psf.gz", 0},
    {0x02, pc::rom_font::kFont8x14At, 14, "/usr/share/consolefonts/cp850-8x14.psf.gz", 0},
    {0x03, pc::rom_font::kFont8x8At, 8, "/usr/share/consolefonts/cp850-8x8.psf.gz", 0},
    {0x04, pc::rom_font::kFont8x8At + 0x400, 8, "/usr/share/consolefonts/cp850-8x8.psf.gz", 128},
    {0x05, pc::rom_font::kAlternatesAt, 14, nullptr, 0},
    {0x06, pc::rom_font::kFont8x16At, 16, "/usr/share/consolefonts/default8x16.psf.gz", 0},
    {0x07, pc::rom_font::kAlternatesAt, 16, nullptr, 0},
};
// clang-format on

TEST(RomFontTest, EverySelectorPointsAtItsFontInTheRom) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "BH = " << int(c.selector));
        Answer a = Ask(c.selector);
        EXPECT_EQ(a.es, pc::rom_font::kRomSegment);
        EXPECT_EQ(a.bp, c.offset);
        EXPECT_EQ(a.cx, c.rows);
        EXPECT_EQ(a.dl, 24) << "the text screen's 25 rows";
        if (!c.file) {
            EXPECT_EQ(a.at()[0], 0) << "an alternate table that ends at once";
            continue;
        }
        std::vector<std::uint8_t> file = FontFile(c.file, c.rows);
        unsigned glyphs = c.rows == 8 ? 128 : 256;
        EXPECT_EQ(std::memcmp(a.at(), file.data() + c.firstGlyph * c.rows, glyphs * c.rows), 0);
    }
}

TEST(RomFontTest, OtherSelectorsAndFunctionsLeaveTheRegistersAlone) {
    for (std::uint8_t selector : {0x08, 0x10, 0xFF}) {
        Answer a = Ask(selector);
        EXPECT_EQ(a.cx, 0xABCD) << int(selector);
        EXPECT_EQ(a.dl, 0xEE) << int(selector);
    }
    Answer loadFont = Ask(0x06, 0x00); // AL = 00h: load a user font, not offered
    EXPECT_EQ(loadFont.cx, 0xABCD);
}

TEST(RomFontTest, TheRowsFollowTheModeAndTheGraphicsFontFollowsMode13h) {
    pc::boot(); // the card is changed directly here, before any call has brought the machine up
    ASSERT_TRUE(pc::svga::set_mode(0x101, false)); // 640 x 480
    EXPECT_EQ(Ask(0x06).dl, 480 / 16 - 1);
    EXPECT_EQ(Ask(0x03).dl, 480 / 8 - 1);
    EXPECT_EQ(Ask(0x01).bp, pc::rom_font::kFont8x16At);
    ASSERT_TRUE(pc::svga::set_mode(0x13, false));
    Answer graphics = Ask(0x01);
    EXPECT_EQ(graphics.bp, pc::rom_font::kFont8x8At);
    EXPECT_EQ(graphics.cx, 8);
    EXPECT_EQ(graphics.dl, 200 / 8 - 1);
    ASSERT_TRUE(pc::svga::set_mode(0x03, false));
}

TEST(RomFontTest, TheRomIsReadOnly) {
    const unsigned char* rom = Ask(0x06).at();
    EXPECT_DEATH(*const_cast<volatile unsigned char*>(rom) = 0x55, "");
}

} // namespace
