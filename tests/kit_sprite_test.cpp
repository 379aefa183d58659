// Transparent sprites: placements inside, across every edge and off a buffer, against a model
// that copies pixel by pixel; the colour key; the screen's region.
#include <gtest/gtest.h>

#include <kiv20/kit/sprite.h>
#include <kiv20/tvesadrv.h>

#include "support/in_temp_dir.h"

namespace {

constexpr dword kKey = 0;
// Differs from the key and from the sprite's values, which end at 20, so an untouched pixel cannot
// pass for a copied one.
constexpr unsigned char kPaper = 50;

// A 5 x 4 sprite: its pixels are 1 + their index, except a transparent cross of key colour.
void Paint(TVBuffer& sprite) {
    // Column 2 and row 1 form the cross. The pixel at x 3, y 2 is 1 + 10 + 3 = 14.
    for (dword y = 0; y < 4; ++y)
        for (dword x = 0; x < 5; ++x)
            sprite.PutPixel(x, y, (x == 2 || y == 1) ? kKey : 1 + y * 5 + x);
}

TEST(SpriteTest, PlacementsCopyTheVisiblePixelsAndSkipTheKey) {
    struct Case {
        long x, y;
        bool keyed;
    };
    // The buffer is 12 by 10. At (3, 2) the sprite fits whole, at (10, 9) two columns of one row
    // remain, and at (-5, 0) and (0, 12) nothing does, yet the call still returns true.
    const Case cases[] = {{0, 0, true},  {3, 2, true},  {-2, 1, true},
                          {1, -3, true}, {10, 9, true}, {8, 2, false},
                          {-5, 0, true}, {0, 12, true}, {-1, -1, false}};
    TVBuffer sprite("sprite", 5, 4);
    Paint(sprite);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "at (" << c.x << ", " << c.y << ")" << (c.keyed ? " keyed" : ""));
        TVBuffer dest("dest", 12, 10);
        dest.Clear(kPaper);
        kit::Surface surface = kit::Surface::Of(dest);
        EXPECT_TRUE(c.keyed ? kit::PutSprite(surface, c.x, c.y, sprite, kKey)
                            : kit::PutBlock(surface, c.x, c.y, sprite));
        for (long y = 0; y < 10; ++y)
            for (long x = 0; x < 12; ++x) {
                // Maps the buffer's pixel back into the sprite. The type is signed so that places
                // left of or above the sprite come out negative and fail the range test.
                long sx = x - c.x, sy = y - c.y;
                dword want = kPaper;
                if (sx >= 0 && sx < 5 && sy >= 0 && sy < 4) {
                    dword pixel = sprite.GetPixel(sx, sy);
                    // PutBlock copies pixels of the key colour as well; PutSprite leaves the paper
                    // there.
                    if (!c.keyed || pixel != kKey) want = pixel;
                }
                ASSERT_EQ(dest.GetPixel(x, y), want) << "at (" << x << ", " << y << ")";
            }
    }
}

TEST(SpriteTest, EmptyBuffersAreRefused) {
    TVBuffer sprite("sprite", 5, 4);
    Paint(sprite);
    // Made without a size, so it has no pixels. It is refused as destination and as source, unlike
    // a sprite that merely lies outside.
    TVBuffer empty;
    TVBuffer dest("dest", 8, 8);
    EXPECT_FALSE(kit::PutSprite(kit::Surface::Of(empty), 0, 0, sprite, kKey));
    EXPECT_FALSE(kit::PutSprite(kit::Surface::Of(dest), 0, 0, empty, kKey));
}

TEST(SpriteTest, PaintSpriteFillsFromRowsOfCharacters) {
    TVBuffer sprite("sprite", 3, 2);
    const char* rows[] = {"#.o", "o#?"};
    const dword colours[] = {4, 9};
    // Characters and colours pair up by position: # is 4 and o is 9. Those not in the list, here
    // the dot and the question mark, become the key colour.
    kit::PaintSprite(sprite, rows, "#o", colours, kKey);
    const dword expected[2][3] = {{4, kKey, 9}, {9, 4, kKey}};
    for (dword y = 0; y < 2; ++y)
        for (dword x = 0; x < 3; ++x)
            EXPECT_EQ(sprite.GetPixel(x, y), expected[y][x]) << x << ", " << y;
}

// The driver and the screen report into DEBUG.LOG: a folder of their own.
class SpriteScreenTest : public kivtest::InTempDir {};

TEST_F(SpriteScreenTest, OnTheScreenOnlyTheVisiblePartIsMarked) {
    TVesaDriver driver(3, true);
    TScreen screen;
    TVBuffer sprite("sprite", 5, 4);
    Paint(sprite);
    // Being wholly off the screen is no error, so the call succeeds, but it must not leave an area
    // to blit.
    EXPECT_TRUE(kit::PutSprite(kit::Surface::Of(screen), 700, 10, sprite, kKey));
    EXPECT_FALSE(screen.Blit()) << "off the screen: nothing marked";
    EXPECT_TRUE(kit::PutSprite(kit::Surface::Of(screen), 637, 477, sprite, kKey));
    EXPECT_TRUE(screen.Blit());
    // Read through the driver after the blit: the sprite's first two pixels, 1 and 2, have reached
    // video memory.
    EXPECT_EQ(driver.GetPixel(637, 477), 1u);
    EXPECT_EQ(driver.GetPixel(638, 477), 2u);
}

} // namespace
