#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pc/dos.h"
#include "pc/dosheap.h"
#include "pc/memory.h"

namespace {

// Each case may run in a process of its own: boot the machine before looking at its heap.
class DosHeapTest : public ::testing::Test {
protected:
    void SetUp() override { dos::free(nullptr); }
};

TEST(MemoryTest, AreasLieWhereTheEngineExpectsThem) {
    dos::free(nullptr); // boots the machine
    auto* conventional = reinterpret_cast<volatile unsigned char*>(0x90000);
    conventional[0] = 0x5A; // conventional memory is mapped at its own addresses
    EXPECT_EQ(conventional[0], 0x5A);
    auto base = reinterpret_cast<std::uintptr_t>(pc::memory::extended_base());
    EXPECT_LE(base + pc::memory::extended_size(), 0x100000000u);
    EXPECT_EQ(pc::memory::extended_size(), 32u << 20); // the default machine
}

TEST_F(DosHeapTest, RefusesWhatTheMachineDoesNotHave) {
    EXPECT_EQ(dos::malloc(33u << 20), nullptr);
    void* big = dos::malloc(16u << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(dos::malloc(17u << 20), nullptr);
    dos::free(big);
    EXPECT_NE(pc::dosheap::largest_free(), 0u);
}

TEST_F(DosHeapTest, ProbeByPiecesThenOneBlockOfTheTotal) {
    std::size_t before = pc::dosheap::largest_free();
    std::vector<void*> pieces;
    std::size_t total = 0;
    for (std::size_t size : {1u << 20, 1u << 19, 1u << 18, 1u << 17, 1u << 16}) {
        while (void* p = dos::malloc(size)) {
            pieces.push_back(p);
            total += size;
        }
    }
    EXPECT_GT(total, 31u << 20);
    EXPECT_LE(total, 32u << 20);
    while (!pieces.empty()) {
        dos::free(pieces.back());
        pieces.pop_back();
    }
    EXPECT_EQ(pc::dosheap::largest_free(), before); // every piece merged back
    void* arena = dos::malloc(total - (1u << 16));
    ASSERT_NE(arena, nullptr);
    static_cast<unsigned char*>(arena)[total - (1u << 16) - 1] = 1; // the whole block is ours
    dos::free(arena);
}

TEST_F(DosHeapTest, FreedNeighboursMergeAndForeignPointersAreIgnored) {
    std::size_t before = pc::dosheap::total_free();
    void* a = dos::malloc(1000);
    void* b = dos::malloc(2000);
    void* c = dos::malloc(3000);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
    dos::free(a);
    dos::free(c);
    dos::free(b); // joins both neighbours
    int host = 0;
    dos::free(&host);
    dos::free(b); // a second release changes nothing
    EXPECT_EQ(pc::dosheap::total_free(), before);
}

} // namespace
