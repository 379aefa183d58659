// Snapshots as palettized PNGs: the indices and the palette read back exactly, and a file that
// cannot be written is reported without leaving anything behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pc/monitor/png_snapshot.h"
#include "support/png_read.h"
#include "support/subprocess.h"

namespace {

struct Fixture {
    std::vector<std::uint8_t> pixels;
    std::uint8_t palette[256][3] = {};
    pc::png_snapshot::Indexed image;

    Fixture(unsigned width, unsigned height) : pixels(std::size_t{width} * height) {
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                pixels[std::size_t{y} * width + x] = static_cast<std::uint8_t>(x * 37 + y * 11);
        for (int i = 0; i < 256; ++i) {
            palette[i][0] = static_cast<std::uint8_t>(i);
            palette[i][1] = static_cast<std::uint8_t>(255 - i);
            palette[i][2] = static_cast<std::uint8_t>(i ^ 0x5A);
        }
        image = {width, height, pixels.data(), palette};
    }
};

// Sizes around what one block of the image data holds (65535 bytes, each row behind its filter
// byte), and the largest mode's picture. An odd width: rows are not padded.
class PngSizeTest : public testing::TestWithParam<std::pair<unsigned, unsigned>> {};

TEST_P(PngSizeTest, IndicesAndPaletteReadBackExactly) {
    const auto [width, height] = GetParam();
    kivtest::TempDir dir;
    Fixture f(width, height);
    char why[128] = "";
    ASSERT_TRUE(pc::png_snapshot::write(dir.file("a.png").c_str(), f.image, why, sizeof why))
        << why;
    kivtest::IndexedPng png = kivtest::read_indexed_png(dir.file("a.png"));
    ASSERT_TRUE(png.ok) << png.problem;
    EXPECT_EQ(png.bit_depth, 8);
    ASSERT_EQ(png.width, width);
    ASSERT_EQ(png.height, height);
    EXPECT_TRUE(png.pixels == f.pixels);
    ASSERT_EQ(png.palette.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        std::array<std::uint8_t, 3> expected{f.palette[i][0], f.palette[i][1], f.palette[i][2]};
        EXPECT_EQ(png.palette[i], expected) << "palette entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngSizeTest,
                         testing::Values(std::pair{13u, 7u}, std::pair{1u, 1u},
                                         std::pair{254u, 258u}, // 65532 bytes: one block
                                         std::pair{255u, 257u}, // 65792: one byte past a block
                                         std::pair{1024u, 768u}));

TEST(PngSnapshotTest, ReplacesAnEarlierFileOnlyWhenDone) {
    kivtest::TempDir dir;
    Fixture small(2, 2), large(640, 400);
    char why[128] = "";
    std::string path = dir.file("s.png");
    ASSERT_TRUE(pc::png_snapshot::write(path.c_str(), small.image, why, sizeof why)) << why;
    ASSERT_TRUE(pc::png_snapshot::write(path.c_str(), large.image, why, sizeof why)) << why;
    kivtest::IndexedPng png = kivtest::read_indexed_png(path);
    ASSERT_TRUE(png.ok) << png.problem;
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.pixels, large.pixels);
    struct stat st {};
    EXPECT_NE(stat((path + ".part").c_str(), &st), 0) << "the partial file was left behind";
}

TEST(PngSnapshotTest, FailuresAreReportedAndLeaveNoFile) {
    kivtest::TempDir dir;
    Fixture f(4, 4);
    pc::png_snapshot::Indexed empty = f.image;
    empty.height = 0;
    struct Case {
        std::string path;
        const pc::png_snapshot::Indexed* image;
    } cases[] = {
        {dir.file("missing/a.png"), &f.image},
        {dir.file("empty.png"), &empty},
    };
    for (const Case& c : cases) {
        char why[128] = "";
        EXPECT_FALSE(pc::png_snapshot::write(c.path.c_str(), *c.image, why, sizeof why)) << c.path;
        EXPECT_STRNE(why, "") << c.path;
        struct stat st {};
        EXPECT_NE(stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_NE(stat((c.path + ".part").c_str(), &st), 0) << c.path;
    }
}

} // namespace
