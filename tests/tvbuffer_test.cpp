// The virtual buffer: its lines as drawn pixel by pixel, clamping onto the edges, rectangles,
// placing one buffer into another with every side cut off, resizing and the empty buffer. The
// memory manager's guard areas around the pixel blocks show any write past a block.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kiv20/tmemmgr.h"
#include "kiv20/tvbuffer.h"
#include "support/heap_hog.h"
#include "support/in_temp_dir.h"

namespace {

using Point = std::pair<dword, dword>;
constexpr dword kInk = 7;

// The pixels of a buffer that are not 0.
std::set<Point> Inked(TVBuffer& b) {
    std::set<Point> inked;
    for (dword y = 0; y < b.Height(); ++y)
        for (dword x = 0; x < b.Width(); ++x)
            if (*b.PtrOf(x, y)) inked.insert({x, y});
    return inked;
}

// The guard areas on both sides of a buffer's pixel block are as the manager wrote them.
bool GuardsIntact(TVBuffer& b) {
    auto* head =
        reinterpret_cast<MemBlkHead*>(b.PtrOf(0, 0) - sizeof(MemBlkHead) - MemMgr.debugAreaSize);
    return MemMgr.validateBlock(head) == 0;
}

struct LineCase {
    const char* name;
    sdword x1, y1, x2, y2;
    std::vector<Point> pixels;
};

TEST(TVBufferTest, LinesDrawExactlyTheirPixels) {
    const std::vector<LineCase> cases = {
        {"x-major ends a row short",
         0,
         0,
         10,
         5,
         {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 3}, {8, 3}, {9, 4}, {10, 4}}},
        {"y-major steps at once",
         0,
         0,
         5,
         10,
         {{0, 0}, {1, 1}, {1, 2}, {2, 3}, {2, 4}, {3, 5}, {3, 6}, {4, 7}, {4, 8}, {5, 9}, {5, 10}}},
        {"shallow stays in row 0",
         0,
         0,
         10,
         1,
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}}},
        {"steep",
         0,
         0,
         1,
         10,
         {{0, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}}},
        {"diagonal", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {"reversed",
         10,
         5,
         0,
         0,
         {{10, 5}, {9, 5}, {8, 5}, {7, 4}, {6, 4}, {5, 3}, {4, 3}, {3, 2}, {2, 2}, {1, 1}, {0, 1}}},
        {"horizontal", 3, 2, 6, 2, {{3, 2}, {4, 2}, {5, 2}, {6, 2}}},
        {"vertical", 2, 6, 2, 3, {{2, 3}, {2, 4}, {2, 5}, {2, 6}}},
        // Clamped end points change the slope: (-4, 0)-(4, 8) becomes (0, 0)-(4, 8).
        {"clamped",
         -4,
         0,
         4,
         8,
         {{0, 0}, {1, 1}, {1, 2}, {2, 3}, {2, 4}, {3, 5}, {3, 6}, {4, 7}, {4, 8}}},
    };
    for (const LineCase& test : cases) {
        SCOPED_TRACE(test.name);
        TVBuffer b("lines", 20, 20);
        b.Clear(0);
        EXPECT_TRUE(b.PutLine(test.x1, test.y1, test.x2, test.y2, kInk));
        EXPECT_EQ(Inked(b), std::set<Point>(test.pixels.begin(), test.pixels.end()));
    }
    // A line leaving a small buffer becomes (0, 3)-(4, 0), and nothing beyond the block is
    // touched, though the step after its last pixel points past the block.
    TVBuffer small("small", 5, 4);
    small.Clear(0);
    EXPECT_TRUE(small.PutLine(-100, 50, 300, -7, kInk));
    EXPECT_EQ(Inked(small), (std::set<Point>{{0, 3}, {1, 3}, {2, 2}, {3, 1}, {4, 1}}));
    EXPECT_TRUE(GuardsIntact(small));
}

TEST(TVBufferTest, PointsAreClampedOntoTheNearestEdge) {
    TVBuffer b("clamp", 320, 200);
    b.Clear(0);
    struct Case {
        sdword x, y;
        Point lands;
    };
    for (const Case& test : {Case{-5, 3, {0, 3}}, Case{400, 250, {319, 199}}, Case{-1, -1, {0, 0}},
                             Case{7, -2147483647 - 1, {7, 0}}, Case{320, 200, {319, 199}}}) {
        b.Clear(0);
        EXPECT_TRUE(b.PutPixel(test.x, test.y, 0x1FF)); // only the low byte is stored
        EXPECT_EQ(Inked(b), std::set<Point>{test.lands}) << test.x << "," << test.y;
        EXPECT_EQ(*b.PtrOf(test.lands.first, test.lands.second), 0xFF);
        EXPECT_EQ(b.GetPixel(test.x, test.y), 0xFFu);
    }
    // Unsigned coordinates only meet the upper limit: a "negative" one is the last column.
    EXPECT_EQ(b.PtrOf(0xFFFFFFFF, 0), b.PtrOf(319, 0));
    EXPECT_EQ(b.PtrOf(320, 5), b.PtrOf(319, 5)) << "one past the row is its last pixel";
    EXPECT_EQ(b.PtrOf(5, 200), b.PtrOf(5, 199));
    EXPECT_EQ(b.AddrOf(5, 0xFFFFFFFF), b.AddrOf(5, 199));
    EXPECT_EQ(b.PtrOf(1, 2) - b.PtrOf(0, 0), 2 * 320 + 1);
    // Lines wholly off the buffer are squeezed onto its border.
    b.Clear(0);
    EXPECT_TRUE(b.PutHLine(-10, 500, 300, kInk));
    EXPECT_TRUE(b.PutVLine(-3, -9, 1000, kInk));
    std::set<Point> border;
    for (dword x = 0; x < 320; ++x)
        border.insert({x, 199});
    border.insert({319, 0});
    EXPECT_EQ(Inked(b), border);
    EXPECT_TRUE(GuardsIntact(b));
}

TEST(TVBufferTest, RectanglesAndSinglePixelLines) {
    struct Case {
        const char* name;
        bool filled;
        sdword x1, y1, x2, y2;
        std::vector<Point> pixels;
    };
    std::vector<Point> square, outline;
    for (dword y = 3; y <= 6; ++y)
        for (dword x = 2; x <= 5; ++x) {
            square.push_back({x, y});
            if (x == 2 || x == 5 || y == 3 || y == 6) outline.push_back({x, y});
        }
    std::vector<Point> column;
    for (dword y = 1; y <= 9; ++y)
        column.push_back({4, y});
    const std::vector<Case> cases = {
        {"filled", true, 2, 3, 5, 6, square},
        {"filled reversed", true, 5, 6, 2, 3, square},
        {"outline", false, 2, 3, 5, 6, outline},
        {"outline of one column", false, 4, 1, 4, 9, column},
        {"filled of one column", true, 4, 9, 4, 1, column},
        {"outline of one row", false, 6, 2, 1, 2, {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TVBuffer b("rects", 12, 12);
        b.Clear(0);
        const bool done = test.filled ? b.PutFilledRect(test.x1, test.y1, test.x2, test.y2, kInk)
                                      : b.PutRect(test.x1, test.y1, test.x2, test.y2, kInk);
        EXPECT_TRUE(done);
        EXPECT_EQ(Inked(b), std::set<Point>(test.pixels.begin(), test.pixels.end()));
    }
    TVBuffer b("single", 12, 12);
    b.Clear(0);
    EXPECT_TRUE(b.PutHLine(5, 5, 7, kInk));
    EXPECT_EQ(Inked(b), (std::set<Point>{{5, 7}}));
    b.Clear(0);
    EXPECT_TRUE(b.PutVLine(7, 7, 5, kInk));
    EXPECT_EQ(Inked(b), (std::set<Point>{{5, 7}}));
    // A filled rectangle larger than the buffer fills all of it and nothing more.
    EXPECT_TRUE(b.PutFilledRect(-50, -50, 50, 50, kInk));
    EXPECT_EQ(Inked(b).size(), 144u);
    EXPECT_TRUE(GuardsIntact(b));
}

// Placing a 4 x 3 source whose pixel (x, y) holds 10 + 10 y + x into a 10 x 10 buffer of 0s.
struct PlaceCase {
    const char* name;
    sdword x1, y1, x2, y2;
    // Where the source lands: destination top-left, source top-left, extent.
    dword toX, toY, fromX, fromY, columns, rows;
};

TEST(TVBufferTest, PutBufferCutsOffEverySide) {
    const std::vector<PlaceCase> cases = {
        {"whole", 5, 5, 8, 7, 5, 5, 0, 0, 4, 3},
        {"reversed corners", 8, 7, 5, 5, 5, 5, 0, 0, 4, 3},
        {"cut on the left", -1, 0, 2, 2, 0, 0, 1, 0, 3, 3},
        {"cut at the top", 2, -2, 5, 0, 2, 0, 0, 2, 4, 1},
        {"cut right and bottom", 8, 8, 11, 10, 8, 8, 0, 0, 2, 2},
        {"top-left part only", 0, 0, 1, 0, 0, 0, 0, 0, 2, 1},
        // Rectangles larger than the source take no more than the source has.
        {"wider and taller than the source", 1, 1, 9, 9, 1, 1, 0, 0, 4, 3},
        {"far left and far up", -3, -2, 20, 20, 0, 0, 3, 2, 1, 1},
        {"wholly left", -4, 0, -1, 2, 0, 0, 0, 0, 0, 0},
        {"wholly right", 10, 0, 13, 2, 0, 0, 0, 0, 0, 0},
        {"wholly below", 0, 10, 3, 12, 0, 0, 0, 0, 0, 0},
        {"wholly above", 0, -3, 3, -1, 0, 0, 0, 0, 0, 0},
        {"beyond the source's left part", -4, 0, 9, 2, 0, 0, 0, 0, 0, 0},
        {"extreme corners", -2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647, 0, 0, 0, 0, 0,
         0},
    };
    TVBuffer src("src", 4, 3);
    for (dword y = 0; y < 3; ++y)
        for (dword x = 0; x < 4; ++x)
            src.PutPixel(x, y, 10 + 10 * y + x);
    for (const PlaceCase& test : cases) {
        SCOPED_TRACE(test.name);
        TVBuffer dest("dest", 10, 10);
        dest.Clear(0);
        EXPECT_TRUE(dest.PutBuffer(test.x1, test.y1, test.x2, test.y2, &src));
        for (dword y = 0; y < 10; ++y)
            for (dword x = 0; x < 10; ++x) {
                const bool landed = x >= test.toX && x < test.toX + test.columns && y >= test.toY &&
                                    y < test.toY + test.rows;
                const dword want =
                    landed ? 10 + 10 * (y - test.toY + test.fromY) + (x - test.toX + test.fromX)
                           : 0;
                ASSERT_EQ(dest.GetPixel(x, y), want) << "at " << x << "," << y;
            }
        EXPECT_TRUE(GuardsIntact(dest));
        EXPECT_TRUE(GuardsIntact(src));
    }
}

using TVBufferMessageTest = kivtest::InTempDir;

TEST_F(TVBufferMessageTest, EmptyBuffersAndNullSourcesRefuse) {
    TVBuffer empty;
    TVBuffer zero("zero", 0, 10);
    TVBuffer huge("huge", 70000, 70000); // more than 32 bits of pixels
    TVBuffer src("src", 2, 2);
    src.Clear(3);
    for (TVBuffer* b : {&empty, &zero, &huge}) {
        EXPECT_EQ(b->Width(), 0u);
        EXPECT_EQ(b->Height(), 0u);
        EXPECT_EQ(b->PtrOf(0, 0), nullptr);
        EXPECT_EQ(b->AddrOf(0, 0), 0u);
        EXPECT_FALSE(b->Clear(1));
        EXPECT_EQ(b->GetPixel(0, 0), 0u);
        EXPECT_FALSE(b->PutPixel(0, 0, 1));
        EXPECT_FALSE(b->PutLine(0, 0, 3, 5, 1));
        EXPECT_FALSE(b->PutVLine(0, 3, 0, 1));
        EXPECT_FALSE(b->PutHLine(0, 3, 0, 1));
        EXPECT_FALSE(b->PutRect(0, 0, 3, 3, 1));
        EXPECT_FALSE(b->PutFilledRect(0, 0, 3, 3, 1));
        EXPECT_FALSE(b->PutBuffer(0, 0, 1, 1, &src));
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(empty.PutBuffer(0, 0, 1, 1, nullptr)); // an empty buffer refuses silently
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    TVBuffer dest("dest", 4, 4);
    dest.Clear(9);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dest.PutBuffer(0, 0, 1, 1, nullptr));
    const std::string warning =
        "WARNING: Attempting to call TVBuffer::PutBuffer when the buffer is NULL";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning + "\n");
    EXPECT_EQ(ReadFile("DEBUG.LOG"), warning + "\r\n");
    EXPECT_FALSE(dest.PutBuffer(0, 0, 1, 1, &empty));
    EXPECT_EQ(Inked(dest).size(), 16u);
    EXPECT_EQ(dest.GetPixel(0, 0), 9u);
    // Copying out of a buffer is not part of this version.
    EXPECT_EQ(dest.GetBuffer(0, 0, 1, 1), nullptr);
    EXPECT_FALSE(dest.GetBuffer(0, 0, 1, 1, &src));
    EXPECT_EQ(dest.PutText(0, 0, 1, 2, "%s", std::string(5000, 'x').c_str()), 0u);
}

TEST(TVBufferTest, ReSizeKeepsTheLeadingBytesOrEmptiesTheBuffer) {
    TVBuffer b("resize", 100, 100);
    for (dword i = 0; i < 100; ++i)
        b.PutPixel(i, 0, i);
    ASSERT_TRUE(b.ReSize(50, 200));
    EXPECT_EQ(b.Width(), 50u);
    EXPECT_EQ(b.Height(), 200u);
    EXPECT_EQ(b.MaxX(), 49u);
    EXPECT_EQ(b.MaxY(), 199u);
    EXPECT_EQ(b.PtrOf(49, 199) - b.PtrOf(0, 0) + 1, 10000);
    // Not rearranged: the old first row now fills the first two rows.
    EXPECT_EQ(b.GetPixel(49, 0), 49u);
    EXPECT_EQ(b.GetPixel(0, 1), 50u);
    EXPECT_TRUE(b.PutFilledRect(0, 0, 49, 199, 1));
    EXPECT_TRUE(GuardsIntact(b));

    // Larger than the static heap: refused, and the buffer gives its block back.
    const dword freeBefore = MemMgr.staticFree;
    EXPECT_FALSE(b.ReSize(40000, 40000));
    EXPECT_EQ(b.Width(), 0u);
    EXPECT_EQ(b.PtrOf(0, 0), nullptr);
    EXPECT_GT(MemMgr.staticFree, freeBefore);
    // An empty buffer takes a new block.
    ASSERT_TRUE(b.ReSize(3, 2));
    EXPECT_EQ(b.MaxX(), 2u);
    EXPECT_TRUE(b.PutPixel(2, 1, 5));
    EXPECT_EQ(b.GetPixel(9, 9), 5u);
    EXPECT_FALSE(b.ReSize(0, 2));
    EXPECT_EQ(b.PtrOf(0, 0), nullptr);
}

// A block that the full heap cannot grow keeps its old size: the buffer does not take it for
// the larger one, and empties itself instead. The growth is a whole second block's worth: a
// sliver of free space beside the block, too small for any allocation and so left by the hog,
// may rightly let a growth of a few bytes happen in place (where the block lies, which the
// length of the current folder's name moves, decides).
TEST(TVBufferTest, AGrowthThatTheFullHeapRefusesEmptiesTheBuffer) {
    TVBuffer b("full", 10, 10);
    bool grew = true;
    {
        kivtest::StaticHeapHog hog;
        grew = b.ReSize(10, 20);
    }
    EXPECT_FALSE(grew);
    EXPECT_EQ(b.Width(), 0u);
    EXPECT_EQ(b.PtrOf(0, 0), nullptr);
}

} // namespace
