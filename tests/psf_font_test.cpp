// The console font: both PSF versions, gzip or plain, and clear refusals of files that are not
// an 8 x 16 font of 256 glyphs; the installed font has the PC's code page 437 glyphs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/monitor/psf_font.h"
#include "support/subprocess.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Glyph g's row r is g + r, so every row of every glyph is told apart from its neighbours.
void putGlyphs(Bytes& b, unsigned count, unsigned height) {
    for (unsigned g = 0; g < count; ++g)
        for (unsigned r = 0; r < height; ++r)
            b.push_back(static_cast<std::uint8_t>(g + r));
}

Bytes psf1(unsigned height, bool glyphs512) {
    Bytes b{0x36, 0x04, static_cast<std::uint8_t>(glyphs512 ? 0x03 : 0x00),
            static_cast<std::uint8_t>(height)};
    putGlyphs(b, glyphs512 ? 512 : 256, height);
    return b;
}

// A version-2 header eight bytes longer than the fields it has, as the format allows.
Bytes psf2(unsigned glyphs, unsigned width, unsigned height) {
    Bytes b{0x72, 0xB5, 0x4A, 0x86};
    put32(b, 0);      // version
    put32(b, 40);     // header size
    put32(b, 1);      // flags: a Unicode table follows
    put32(b, glyphs); // glyph count
    put32(b, height * ((width + 7) / 8));
    put32(b, height);
    put32(b, width);
    for (int i = 0; i < 8; ++i)
        b.push_back(0xEE);
    putGlyphs(b, glyphs, height * ((width + 7) / 8));
    b.insert(b.end(), {0x41, 0xFF}); // the start of a Unicode table, not read
    return b;
}

void writeFile(const std::string& path, const Bytes& bytes, bool gzip) {
    if (!gzip) {
        kivtest::write_file(path, std::string(bytes.begin(), bytes.end()));
        return;
    }
    gzFile out = gzopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(out);
}

TEST(PsfFontTest, ReadsBothVersionsPlainOrCompressed) {
    kivtest::TempDir dir;
    struct Case {
        const char* name;
        Bytes bytes;
        bool gzip;
    } cases[] = {
        {"v1.psf", psf1(16, false), false},
        {"v1-512.psf.gz", psf1(16, true), true},
        {"v2.psf.gz", psf2(256, 8, 16), true},
        {"v2-512.psf", psf2(512, 8, 16), false},
    };
    for (const Case& c : cases) {
        writeFile(dir.file(c.name), c.bytes, c.gzip);
        pc::psf_font::Font font;
        char why[128] = "";
        ASSERT_TRUE(pc::psf_font::load(dir.file(c.name).c_str(), &font, why, sizeof why))
            << c.name << ": " << why;
        for (unsigned g : {0u, 1u, 0x41u, 0xFFu})
            for (unsigned r = 0; r < 16; ++r)
                ASSERT_EQ(font.glyphs[g][r], static_cast<std::uint8_t>(g + r))
                    << c.name << " glyph " << g << " row " << r;
    }
}

TEST(PsfFontTest, RefusesWhatIsNotAnEightBySixteenFont) {
    kivtest::TempDir dir;
    Bytes cut = psf1(16, false);
    cut.resize(cut.size() - 1);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"v1 of 14 lines", psf1(14, false)},
        {"v2 of 9 columns", psf2(256, 9, 16)},
        {"v2 of 255 glyphs", psf2(255, 8, 16)},
        {"glyphs cut short", cut},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("font");
        writeFile(path, c.bytes, false);
        pc::psf_font::Font font;
        char why[128] = "";
        EXPECT_FALSE(pc::psf_font::load(path.c_str(), &font, why, sizeof why)) << c.name;
        EXPECT_STRNE(why, "") << c.name;
    }
    pc::psf_font::Font font;
    char why[128] = "";
    EXPECT_FALSE(pc::psf_font::load(dir.file("absent").c_str(), &font, why, sizeof why));
    EXPECT_STRNE(why, "");
}

// A FIFO with no writer, a folder and a device are refused at once: none is waited on.
TEST(PsfFontTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
    kivtest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir.path(), std::string("/dev/zero")}) {
        pc::psf_font::Font font;
        char why[128] = "";
        EXPECT_FALSE(pc::psf_font::load(path.c_str(), &font, why, sizeof why)) << path;
        EXPECT_STREQ(why, "not a regular file") << path;
    }
}

TEST(PsfFontTest, TheInstalledFontHasThePcBlockGraphics) {
    pc::psf_font::Font font;
    char why[128] = "";
    ASSERT_TRUE(pc::psf_font::load(pc::psf_font::kDefaultPath, &font, why, sizeof why))
        << pc::psf_font::kDefaultPath << ": " << why;
    for (unsigned r = 0; r < 16; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(font.glyphs[0x20][r], 0x00);                // space
        EXPECT_EQ(font.glyphs[0xDB][r], 0xFF);                // full block
        EXPECT_EQ(font.glyphs[0xDD][r], 0xF0);                // left half
        EXPECT_EQ(font.glyphs[0xDE][r], 0x0F);                // right half
        EXPECT_EQ(font.glyphs[0xDF][r], r < 7 ? 0xFF : 0x00); // upper half
    }
    EXPECT_NE(font.glyphs['A'][7], 0x00);
}

} // namespace
