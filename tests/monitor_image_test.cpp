// The picture as the monitor draws it: text cells with their glyphs, colours, blinking and cursor,
// graphics from the display start, the DAC's colours, and the 4:3 placement and scaling.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pc/monitor/monitor_image.h"

namespace {

namespace mi = pc::monitor_image;
using pc::scanout::Kind;
using pc::scanout::Picture;

// These serve both as character codes in text memory and as glyph numbers in testFont. kBlank is
// 0, so the zeros that Screen::text fills memory with read as blank cells of attribute 0, black on
// black.
constexpr std::uint8_t kBlank = 0, kBlock = 1, kCorner = 2;

// Glyph 1 is solid; glyph 2 has only its top-left pixel and its bottom-right pixel set.
pc::psf_font::Font testFont() {
    pc::psf_font::Font font;
    for (auto& row : font.glyphs[kBlock])
        row = 0xFF;
    // Bit 7 of a row byte is its leftmost pixel and bit 0 its rightmost. Two opposite corners
    // would expose a glyph drawn mirrored or upside down.
    font.glyphs[kCorner][0] = 0x80;
    font.glyphs[kCorner][15] = 0x01;
    return font;
}

// A picture to draw and the buffer it is drawn into. picture.first and image.pixels point into the
// object's own vectors, so a copy would still point at the original's storage.
struct Screen {
    std::vector<std::uint8_t> memory;
    // Filled with 0xCC, a value no text test expects, so a pixel that render leaves unwritten
    // fails even where black is expected.
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(mi::kMaxPixels, 0xCC);
    Picture picture;
    mi::Image image;

    Screen() { image.pixels = pixels.data(); }

    // Must come before cell(), which needs the memory and the pitch set here. The assign may move
    // the storage, so picture.first is taken after it.
    void text(unsigned pitch) {
        memory.assign(pitch * 25, 0);
        picture.kind = Kind::text;
        picture.width = 80;
        picture.height = 25;
        picture.pitch_bytes = pitch;
        picture.first = memory.data();
        picture.readable_bytes = memory.size();
    }
    // A cell is two bytes, the character and then its attribute. With a pitch of 168, cell(3, 2)
    // writes bytes 342 and 343.
    void cell(unsigned column, unsigned row, std::uint8_t character, std::uint8_t attribute) {
        memory[row * picture.pitch_bytes + column * 2] = character;
        memory[row * picture.pitch_bytes + column * 2 + 1] = attribute;
    }
    void render(mi::Blink blink = {}) { mi::render(picture, testFont(), blink, &image); }
    // Uses the width that render stored as the row length, so it is meaningful after a render and
    // not before.
    std::uint8_t at(unsigned x, unsigned y) const { return image.pixels[y * image.width + x]; }
};

TEST(MonitorImageTest, TextCellsShowTheirGlyphsInTheirColours) {
    Screen s;
    s.text(168); // a row longer than its 80 cells
    s.cell(3, 2, kCorner, 0x1E);
    s.cell(79, 24, kBlock, 0x0C);
    s.render();
    ASSERT_EQ(s.image.width, 640u);
    ASSERT_EQ(s.image.height, 400u);
    const unsigned x = 3 * 8, y = 2 * 16;
    EXPECT_EQ(s.at(x, y), 0x0E);          // the glyph's top-left pixel in the foreground
    EXPECT_EQ(s.at(x + 1, y), 0x01);      // the rest of the row in the background
    EXPECT_EQ(s.at(x + 7, y + 15), 0x0E); // the glyph's last pixel
    EXPECT_EQ(s.at(x + 6, y + 15), 0x01);
    EXPECT_EQ(s.at(x - 1, y), 0x00); // the cell before is blank on black
    EXPECT_EQ(s.at(x + 8, y), 0x00);
    EXPECT_EQ(s.at(639, 399), 0x0C); // the last cell of the screen
    EXPECT_EQ(s.at(632, 384), 0x0C);
}

TEST(MonitorImageTest, AttributeBitsGiveColoursAndBlinking) {
    struct Case {
        std::uint8_t attribute;
        bool characters_on;
        std::uint8_t ink, paper;
    } cases[] = {
        {0x1E, true, 0x0E, 0x01},
        {0x1E, false, 0x0E, 0x01}, // no blink bit: the phase does not matter
        {0x70, true, 0x00, 0x07},
        {0xF4, true, 0x04, 0x07},  // bit 7 blinks instead of brightening the background
        {0xF4, false, 0x07, 0x07}, // the blinking character is off
        {0x8F, false, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        Screen s;
        s.text(160);
        s.cell(10, 10, kCorner, c.attribute);
        // The first flag is the cursor's phase, held on here, and the second is the characters'
        // phase under test.
        s.render({true, c.characters_on});
        // Cell (10, 10) begins at pixel (80, 160). kCorner sets that pixel and leaves the next one
        // clear, so the pair shows ink and paper. For 0xF4 the paper is 7, bits 4 to 6 alone, and
        // in the off phase the ink pixel takes the paper's colour too.
        EXPECT_EQ(s.at(80, 160), c.ink) << std::hex << int{c.attribute} << " " << c.characters_on;
        EXPECT_EQ(s.at(81, 160), c.paper) << std::hex << int{c.attribute};
    }
}

TEST(MonitorImageTest, TheCursorUnderlinesItsCellWhenShown) {
    struct Case {
        bool visible, on;
    } cases[] = {{true, true}, {true, false}, {false, true}};
    for (const Case& c : cases) {
        Screen s;
        s.text(160);
        // The blank glyph leaves the whole cell in paper 2, so ink 0x0A can come from nothing but
        // the cursor.
        s.cell(5, 1, kBlank, 0x2A);
        s.picture.cursor_column = 5;
        s.picture.cursor_row = 1;
        s.picture.cursor_visible = c.visible;
        s.render({c.on, true});
        bool shown = c.visible && c.on;
        for (unsigned line = 0; line < 16; ++line)
            for (unsigned x = 40; x < 48; ++x)
                ASSERT_EQ(s.at(x, 16 + line), shown && (line == 13 || line == 14) ? 0x0A : 0x02)
                    << "line " << line << " visible " << c.visible << " on " << c.on;
        EXPECT_EQ(s.at(48, 16 + 15), 0x00); // the next cell has no cursor
    }
}

TEST(MonitorImageTest, CellsPastTheReadableEndAreBlack) {
    Screen s;
    s.text(160);
    for (unsigned row = 0; row < 25; ++row)
        for (unsigned column = 0; column < 80; ++column)
            s.cell(column, row, kBlock, 0x0F);
    // That is 1603 bytes. Cell 0 of row 10 takes bytes 1600 and 1601; cell 1 needs 1602 and 1603,
    // and the last of these is past the end, so the whole cell turns black.
    s.picture.readable_bytes = 160 * 10 + 3; // ten rows and one whole cell
    s.render();
    EXPECT_EQ(s.at(0, 10 * 16), 0x0F);
    EXPECT_EQ(s.at(8, 10 * 16), 0x00); // the cell of which one byte is readable
    EXPECT_EQ(s.at(0, 24 * 16), 0x00);
    // The readable count stays at 1603, so the null pointer by itself must make the picture black.
    // Pixel (0, 0) was 0x0F in the render before, which shows that it is drawn anew.
    s.picture.first = nullptr;
    s.render();
    EXPECT_EQ(s.at(0, 0), 0x00);
}

TEST(MonitorImageTest, GraphicsStartAtTheDisplayStartAndStopAtTheReadableEnd) {
    Screen s;
    s.memory.resize(1024 * 20);
    // 1024 * 7 is a multiple of 256, so i * 7 alone would give each 1024-byte row the same bytes.
    // Adding i / 1024 makes a wrong row show.
    for (std::size_t i = 0; i < s.memory.size(); ++i)
        s.memory[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
    // Two rows and 16 bytes in, which is 2064. Picture row 17 ends at offset 20111, inside the
    // 20480 bytes, while row 18 would start at 20496, so the last two rows are expected black.
    const std::size_t start = 1024 * 2 + 16;
    s.picture.kind = Kind::graphics;
    s.picture.width = 640;
    s.picture.height = 20;
    s.picture.pitch_bytes = 1024;
    s.picture.first = s.memory.data() + start;
    s.picture.readable_bytes = s.memory.size() - start;
    s.render();
    ASSERT_EQ(s.image.width, 640u);
    ASSERT_EQ(s.image.height, 20u);
    for (unsigned y = 0; y < 20; ++y)
        for (unsigned x = 0; x < 640; ++x) {
            std::size_t offset = start + y * 1024 + x;
            std::uint8_t expected = offset < s.memory.size() ? s.memory[offset] : 0;
            ASSERT_EQ(s.at(x, y), expected) << x << "," << y;
        }
}

TEST(MonitorImageTest, DacValuesBecomeEightBitColours) {
    Screen s;
    s.text(160);
    const std::uint8_t dac[][2] = {{0x00, 0}, {0x15, 85}, {0x2A, 170}, {0x3F, 255},
                                   {0x01, 4}, {0x7F, 255}}; // the DAC keeps only six bits
    for (std::size_t i = 0; i < std::size(dac); ++i)
        s.picture.dac[i][i % 3] = dac[i][0];
    s.render();
    for (std::size_t i = 0; i < std::size(dac); ++i)
        EXPECT_EQ(s.image.palette[i][i % 3], dac[i][1]) << "DAC value " << int{dac[i][0]};
}

TEST(MonitorImageTest, BlinkPhasesFollowTheRefreshRate) {
    const std::int64_t frame_ns = 1'000'000'000 / 70;
    struct Case {
        int frame;
        bool cursor, characters;
    } cases[] = {{0, true, true},   {7, true, true},    {8, false, true}, {15, false, true},
                 {16, true, false}, {24, false, false}, {32, true, true}};
    for (const Case& c : cases) {
        mi::Blink b = mi::blink_at(c.frame * frame_ns + frame_ns / 2, 70);
        EXPECT_EQ(b.cursor_on, c.cursor) << "frame " << c.frame;
        EXPECT_EQ(b.characters_on, c.characters) << "frame " << c.frame;
    }
}

TEST(MonitorImageTest, PlacementKeepsFourToThreeAndPrefersWholeMultiples) {
    struct Case {
        unsigned picture, window_width, window_height;
        mi::Placement expected;
    } cases[] = {
        {640, 640, 480, {0, 0, 640, 480}}, // 640 x 400 and 640 x 480 fill a 4:3 window
        {640, 1300, 1000, {10, 20, 1280, 960}}, {320, 1280, 1024, {0, 32, 1280, 960}},
        {640, 700, 500, {30, 10, 640, 480}}, // room for one whole multiple, centred
        {1024, 800, 600, {0, 0, 800, 600}},  // too small for any: the largest 4:3 that fits
        {640, 300, 1000, {0, 387, 300, 225}},   {0, 640, 480, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        mi::Placement p = mi::place(c.picture, c.window_width, c.window_height);
        EXPECT_EQ(p.x, c.expected.x)
            << c.picture << " in " << c.window_width << "x" << c.window_height;
        EXPECT_EQ(p.y, c.expected.y)
            << c.picture << " in " << c.window_width << "x" << c.window_height;
        EXPECT_EQ(p.width, c.expected.width) << c.picture << " in " << c.window_width;
        EXPECT_EQ(p.height, c.expected.height) << c.picture << " in " << c.window_width;
    }
}

// A 4 x 3 picture of indices 0 to 11, and colours that tell each index apart (0x100 + index).
struct SmallPicture {
    SmallPicture() {
        image.width = 4;
        image.height = 3;
        image.pixels = pixels.data();
        // Colours from 0x100 up cannot be mistaken for a raw index, for the border 0xB0 or for the
        // 0xDEAD that the targets start with.
        for (unsigned i = 0; i < 256; ++i)
            colours[i] = 0x100 + i;
    }
    std::vector<std::uint8_t> pixels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    mi::Image image;
    std::uint32_t colours[256];
};

// The mouse over the window, as a pixel of the picture: inside it scaled back, beside it the
// nearest edge pixel.
TEST(MonitorImageTest, AWindowPointIsThePicturePixelUnderIt) {
    struct Case {
        mi::Placement where;
        unsigned width, height;
        int x, y;
        unsigned px, py;
    };
    const Case cases[] = {
        {{0, 0, 640, 480}, 640, 480, 0, 0, 0, 0},
        {{0, 0, 640, 480}, 640, 480, 639, 479, 639, 479},
        {{0, 0, 1280, 960}, 640, 480, 1279, 959, 639, 479}, // twice as large
        {{0, 0, 1280, 960}, 640, 480, 3, 5, 1, 2},
        {{100, 60, 1280, 960}, 640, 480, 100, 60, 0, 0}, // a border around it
        {{100, 60, 1280, 960}, 640, 480, 99, 59, 0, 0},  // on the border: the nearest edge
        {{100, 60, 1280, 960}, 640, 480, 1380, 1020, 639, 479},
        {{100, 60, 1280, 960}, 640, 480, 5000, -20, 639, 0},
        {{0, 0, 1280, 960}, 640, 400, 640, 480, 320, 200}, // the text screen's 640 x 400 pixels
        {{0, 0, 320, 240}, 640, 480, 319, 239, 638, 478},  // shown smaller than it is
        {{0, 0, 0, 0}, 0, 0, 10, 10, 0, 0},                // nothing shown yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        mi::Point p = mi::image_point(c.where, c.width, c.height, c.x, c.y);
        EXPECT_EQ(p.x, c.px);
        EXPECT_EQ(p.y, c.py);
    }
}

TEST(MonitorImageTest, ScalingDownPicksTheNearestPixels) {
    SmallPicture small;
    const mi::Image& image = small.image;
    const std::uint32_t* colours = small.colours;
    std::vector<std::uint32_t> target(3 * 3, 0xDEAD);
    mi::Placement where = mi::place(4, 3, 3); // too small for the picture: 3 x 2
    ASSERT_EQ(where.width, 3u);
    ASSERT_EQ(where.height, 2u);
    unsigned columns[3];
    mi::scale(image, where, {target.data(), 3, 3, 3 * 4, colours, 0xB0}, columns);
    const std::vector<std::uint32_t> expected = {0x100, 0x101, 0x102, 0x104, 0x105,
                                                 0x106, 0xB0,  0xB0,  0xB0};
    EXPECT_EQ(target, expected);
}

TEST(MonitorImageTest, ScalingRepeatsPixelsAndFillsTheBorder) {
    SmallPicture small;
    const mi::Image& image = small.image;
    const std::uint32_t* colours = small.colours;
    const unsigned width = 10, height = 6, pitch = 12; // rows with room to spare
    std::vector<std::uint32_t> target(pitch * height, 0xDEAD);
    // The 4 x 3 picture fits twice, as 8 x 6 at x = 1, leaving one border column on each side.
    // Elements 10 and 11 of each row belong to the pitch and not to the window.
    mi::Placement where = mi::place(4, width, height);
    ASSERT_EQ(where.width, 8u);
    ASSERT_EQ(where.height, 6u);
    unsigned columns[width];
    mi::scale(image, where, {target.data(), width, height, pitch * 4, colours, 0xB0}, columns);
    for (unsigned y = 0; y < height; ++y) {
        EXPECT_EQ(target[y * pitch], 0xB0u);
        EXPECT_EQ(target[y * pitch + 9], 0xB0u);
        EXPECT_EQ(target[y * pitch + 10], 0xDEADu) << "wrote past the row";
        // Taking off the border column and halving finds the source pixel: x = 4, y = 3 gives
        // column 1 of row 1, index 5, colour 0x105.
        for (unsigned x = 1; x < 9; ++x)
            EXPECT_EQ(target[y * pitch + x], 0x100u + small.pixels[(y / 2) * 4 + (x - 1) / 2])
                << x << "," << y;
    }
}

} // namespace

namespace {

// The window is redrawn only when this says the picture changed.
TEST(MonitorImageTest, AnyPixelOrColourChangeIsAChange) {
    std::vector<std::uint8_t> a(640 * 400, 7), b(640 * 400, 7);
    // The image refers to the vector's storage and does not copy it, so later writes to b are seen
    // through second.
    auto image = [](std::vector<std::uint8_t>& pixels) {
        mi::Image i;
        i.width = 640;
        i.height = 400;
        i.pixels = pixels.data();
        return i;
    };
    mi::Image first = image(a), second = image(b);
    EXPECT_TRUE(mi::same(first, second));
    b[640 * 400 - 1] = 8; // the very last pixel
    EXPECT_FALSE(mi::same(first, second));
    // Each change is undone before the next, so that every check rests on a single difference.
    b[640 * 400 - 1] = 7;
    second.palette[255][2] = 1;
    EXPECT_FALSE(mi::same(first, second));
    second.palette[255][2] = 0;
    // The pixels and colours match again, so the size alone has to make the images differ.
    second.height = 200;
    EXPECT_FALSE(mi::same(first, second));
}

} // namespace
