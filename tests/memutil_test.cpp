// MemCopy, MemSet and MemCmp: the word, half-word and byte steps, the bulk path of long runs,
// copies to a lower overlapping address, and the console build's 16- and 32-bit fills.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "kiv20/tmemmgr.h"

namespace {

constexpr unsigned char kSentinel = 0xCD;
constexpr std::size_t kMargin = 16;

// Short counts for every tail, then counts around the bulk path's chunk sizes.
const dword kCounts[] = {0,   1,   2,   3,   4,   5,   6,    7,    8,     9,     15,    16,  17,
                         31,  32,  33,  63,  64,  65,  127,  128,  129,   130,   131,   255, 256,
                         257, 258, 259, 383, 513, 999, 4096, 4099, 65536, 65543, 100003};

// A buffer with sentinel margins on both sides, at an odd offset so that nothing is aligned.
class Guarded {
public:
    explicit Guarded(std::size_t n) : bytes_(n + 2 * kMargin + 1, kSentinel), n_(n) {}
    unsigned char* data() { return bytes_.data() + kMargin + 1; }
    bool MarginsIntact() const {
        for (std::size_t i = 0; i < kMargin; ++i)
            if (bytes_[i] != kSentinel || bytes_[bytes_.size() - 1 - i] != kSentinel) return false;
        return bytes_[kMargin] == kSentinel;
    }
    std::vector<unsigned char> Contents() { return {data(), data() + n_}; }

private:
    std::vector<unsigned char> bytes_;
    std::size_t n_;
};

std::vector<unsigned char> Pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + seed * 7 + 3);
    return v;
}

class Counts : public testing::TestWithParam<dword> {};
INSTANTIATE_TEST_SUITE_P(Sizes, Counts, testing::ValuesIn(kCounts));

TEST_P(Counts, MemCopyCopiesExactlyCountBytes) {
    const dword n = GetParam();
    auto src = Pattern(n, 1);
    Guarded dest(n);
    MemCopy(dest.data(), src.data(), n);
    EXPECT_EQ(dest.Contents(), src);
    EXPECT_TRUE(dest.MarginsIntact());
}

TEST_P(Counts, MemSetFillsExactlyCountBytes) {
    const dword n = GetParam();
    Guarded dest(n);
    MemSet(dest.data(), static_cast<unsigned char>(0x5E), n);
    EXPECT_EQ(dest.Contents(), std::vector<unsigned char>(n, 0x5E));
    EXPECT_TRUE(dest.MarginsIntact());
}

TEST_P(Counts, MemCmpFindsADifferenceAtAnyByte) {
    const dword n = GetParam();
    auto a = Pattern(n, 2);
    auto b = a;
    EXPECT_TRUE(MemCmp(a.data(), b.data(), n));
    EXPECT_EQ(a, b);
    // Every position for short counts; for long ones the edges of each chunk and a few inside.
    for (dword at = 0; at < n; at = at < 300 ? at + 1 : at * 3 / 2 + 1) {
        b[at] ^= 0x40;
        EXPECT_FALSE(MemCmp(a.data(), b.data(), n)) << "difference at " << at;
        b[at] ^= 0x40;
    }
    if (n) {
        b[n - 1] ^= 1;
        EXPECT_FALSE(MemCmp(a.data(), b.data(), n)) << "difference in the last byte";
        // A difference just past the end is not part of the comparison.
        EXPECT_TRUE(MemCmp(a.data(), b.data(), n - 1));
    }
}

TEST(MemUtil, ZeroCountTouchesNothing) {
    MemCopy(nullptr, nullptr, 0);
    MemSet(nullptr, static_cast<unsigned char>(1), 0);
    EXPECT_TRUE(MemCmp(nullptr, nullptr, 0));
}

TEST(MemUtil, MemCmpOfSevenBytesDifferingInTheSixth) {
    unsigned char a[7] = {1, 2, 3, 4, 5, 6, 7};
    unsigned char b[7] = {1, 2, 3, 4, 5, 9, 7};
    EXPECT_FALSE(MemCmp(a, b, 7));
    b[5] = 6;
    EXPECT_TRUE(MemCmp(a, b, 7));
}

// Moves towards lower addresses over the source, as the memory manager does when it gives a
// block's contents to the free block before it. Distances below, at and above the chunk sizes.
TEST(MemUtil, MemCopyDownOverAnOverlappingSource) {
    for (dword count : {7u, 100u, 129u, 1000u, 70001u}) {
        for (dword distance : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 127u, 128u, 129u, 4096u}) {
            auto buffer = Pattern(count + distance, count + distance);
            auto expected = buffer;
            std::memmove(expected.data(), expected.data() + distance, count);
            MemCopy(buffer.data(), buffer.data() + distance, count);
            ASSERT_EQ(buffer, expected) << count << " bytes down by " << distance;
        }
    }
}

// The engine's copy as it was first written: 32-bit words from the lowest address up, then a
// 16-bit unit, then a byte, each read right before it is stored.
void CopyWordByWord(unsigned char* d, const unsigned char* s, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        unsigned char word[4];
        std::memcpy(word, s + i, 4);
        std::memcpy(d + i, word, 4);
    }
    for (std::size_t unit : {std::size_t{2}, std::size_t{1}}) {
        if (!(count & unit)) continue;
        unsigned char part[2];
        std::memcpy(part, s + i, unit);
        std::memcpy(d + i, part, unit);
        i += unit;
    }
}

// Up over its own source MemCopy gives exactly what that routine gave, at every distance and
// length, and writes nothing outside its destination.
TEST(MemUtil, MemCopyUpOverItsSourceGivesWhatTheWordByWordCopyGave) {
    std::vector<std::pair<dword, dword>> cases; // distance, count
    for (dword distance = 1; distance <= 200; ++distance)
        for (dword count = 0; count <= 600; ++count)
            cases.push_back({distance, count});
    for (dword distance : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 129u, 4096u})
        cases.push_back({distance, 70001});
    for (const auto& [distance, count] : cases) {
        const std::size_t total = kMargin + distance + count + kMargin;
        std::vector<unsigned char> buffer = Pattern(total, distance);
        std::vector<unsigned char> expected = buffer;
        CopyWordByWord(expected.data() + kMargin + distance, expected.data() + kMargin, count);
        MemCopy(buffer.data() + kMargin + distance, buffer.data() + kMargin, count);
        ASSERT_EQ(buffer, expected) << count << " bytes up by " << distance;
    }
}

#ifdef KIV20_CONSOLE

TEST(MemUtilConsole, SixteenBitFillWritesCountUnits) {
    struct Case {
        dword count;
        std::vector<unsigned char> bytes;
    };
    for (const Case& c :
         {Case{0, {}}, Case{1, {0x34, 0x12}}, Case{3, {0x34, 0x12, 0x34, 0x12, 0x34, 0x12}},
          Case{4, {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12}}}) {
        Guarded dest(c.bytes.size());
        MemSet(dest.data(), static_cast<unsigned short>(0x1234), c.count);
        EXPECT_EQ(dest.Contents(), c.bytes) << c.count;
        EXPECT_TRUE(dest.MarginsIntact()) << c.count;
    }
}

// The 32-bit unit is asked for as the engine's dword or as the unsigned long its callers write.
TEST(MemUtilConsole, ThirtyTwoBitFillWritesCountUnits) {
    using Fill = void (*)(unsigned char*, dword);
    const Fill fills[] = {
        [](unsigned char* d, dword n) { MemSet(d, static_cast<dword>(0x11223344), n); },
        [](unsigned char* d, dword n) { MemSet(d, static_cast<unsigned long>(0x11223344), n); },
    };
    for (Fill fill : fills) {
        for (dword count : {0u, 1u, 2u, 5u, 1000u}) {
            Guarded dest(4 * count);
            fill(dest.data(), count);
            std::vector<unsigned char> expected;
            for (dword i = 0; i < count; ++i)
                expected.insert(expected.end(), {0x44, 0x33, 0x22, 0x11});
            EXPECT_EQ(dest.Contents(), expected) << count;
            EXPECT_TRUE(dest.MarginsIntact()) << count;
        }
    }
}

TEST(MemUtilConsole, LongSixteenBitFillKeepsTheUnitOrder) {
    Guarded dest(2 * 1001);
    MemSet(dest.data(), static_cast<unsigned short>(0xBEEF), 1001);
    for (dword i = 0; i < 1001; ++i) {
        ASSERT_EQ(dest.data()[2 * i], 0xEF) << i;
        ASSERT_EQ(dest.data()[2 * i + 1], 0xBE) << i;
    }
    EXPECT_TRUE(dest.MarginsIntact());
}

#endif

} // namespace
