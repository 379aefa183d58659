#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pc/devices/memory.h"
#include "pc/dos.h"
#include "pc/firmware/dosheap.h"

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

// A model of the heap as a list of pieces by address, placing each request as first fit over
// every piece does: the DOS heap must give the very same addresses however it finds its piece.
class FirstFitModel {
public:
    explicit FirstFitModel(std::size_t size) : pieces_{{0, size, false}} {}

    // The payload offset a request gets, or -1.
    long Allocate(std::size_t size) {
        const std::size_t need = size ? (size + 15) / 16 * 16 : 16;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            Piece& p = pieces_[i];
            if (p.used || p.size < need) continue;
            if (p.size > need) {
                pieces_.insert(pieces_.begin() + i + 1, {p.offset + need, p.size - need, false});
                pieces_[i].size = need;
            }
            pieces_[i].used = true;
            return static_cast<long>(pieces_[i].offset);
        }
        return -1;
    }
    void Release(std::size_t payload) {
        std::size_t i = 0;
        while (pieces_[i].offset != payload)
            ++i;
        pieces_[i].used = false;
        if (i + 1 < pieces_.size() && !pieces_[i + 1].used) {
            pieces_[i].size += pieces_[i + 1].size;
            pieces_.erase(pieces_.begin() + i + 1);
        }
        if (i > 0 && !pieces_[i - 1].used) {
            pieces_[i - 1].size += pieces_[i].size;
            pieces_.erase(pieces_.begin() + i);
        }
    }
    std::size_t TotalFree() const {
        std::size_t sum = 0;
        for (const Piece& p : pieces_)
            if (!p.used) sum += p.size;
        return sum;
    }

private:
    struct Piece {
        std::size_t offset, size;
        bool used;
    };
    std::vector<Piece> pieces_;
};

TEST(DosHeapPlacement, RandomUseGivesFirstFitAddresses) {
    dos::free(nullptr); // boots the machine, which sets up its own heap first
    constexpr std::size_t kBytes = 64 * 1024;
    alignas(16) static unsigned char area[kBytes];
    std::memset(area, 0xA5, kBytes);
    pc::dosheap::init(area, kBytes);
    FirstFitModel model(kBytes);
    std::mt19937 random(11);
    std::vector<void*> live;
    for (int step = 0; step < 20000; ++step) {
        if (live.empty() || random() % 5 < 3) {
            const std::size_t size = random() % 8 == 0 ? random() % 4000 : random() % 100;
            void* p = pc::dosheap::allocate(size);
            const long expected = model.Allocate(size);
            ASSERT_EQ(p ? static_cast<unsigned char*>(p) - area : -1, expected) << "step " << step;
            if (p) live.push_back(p);
        } else {
            const std::size_t k = random() % live.size();
            pc::dosheap::release(live[k]);
            model.Release(static_cast<unsigned char*>(live[k]) - area);
            live[k] = live.back();
            live.pop_back();
        }
        ASSERT_EQ(pc::dosheap::total_free(), model.TotalFree()) << "step " << step;
    }
    for (void* p : live)
        pc::dosheap::release(p);
    EXPECT_EQ(pc::dosheap::largest_free(), kBytes); // one piece again
    // The heap keeps its books beside the pieces: it wrote nothing into them.
    EXPECT_EQ(std::count(area, area + kBytes, 0xA5), static_cast<long>(kBytes));
    pc::dosheap::init(pc::memory::extended_base(), pc::memory::extended_size());
}

// Tens of thousands of pieces at once, given back in a random order: every one is found again.
TEST(DosHeapPlacement, ManySmallPiecesAreAllFoundAgain) {
    dos::free(nullptr);
    constexpr std::size_t kBytes = 1 << 20;
    alignas(16) static unsigned char area[kBytes];
    pc::dosheap::init(area, kBytes);
    std::vector<void*> live;
    while (void* p = pc::dosheap::allocate(16))
        live.push_back(p);
    EXPECT_GT(live.size(), 30000u);
    std::shuffle(live.begin(), live.end(), std::mt19937(5));
    std::size_t free = pc::dosheap::total_free();
    for (std::size_t i = 0; i < live.size(); ++i) {
        pc::dosheap::release(live[i]);
        pc::dosheap::release(live[i]); // a second release changes nothing
        free += 16;
        if (i % 256 == 0) {
            ASSERT_EQ(pc::dosheap::total_free(), free) << i;
        }
    }
    EXPECT_EQ(pc::dosheap::largest_free(), kBytes);
    pc::dosheap::init(pc::memory::extended_base(), pc::memory::extended_size());
}

} // namespace
