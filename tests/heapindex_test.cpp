// The index of free blocks beside each heap: first fit through it chooses the very blocks the walk
// along the chain chose, the index agrees with the chain after every kind of operation on both
// heaps, and it is rebuilt from the chain after it ran out of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kiv20/tmemmgr.h"
#include "pc/dos.h"
#include "support/heap_peer.h"

namespace {

// These tests walk MemMgr's blocks byte by byte: it makes no marks for AddressSanitizer here.
struct NoSanitizerMarks {
    NoSanitizerMarks() { TMemoryManager_Sanitizer_Marks = false; }
};
__attribute__((init_priority(150))) NoSanitizerMarks noSanitizerMarks;

constexpr dword kStatic = kivMEM_STATIC;
constexpr dword kCached = kivMEM_CACHED;
constexpr dword kArenaBytes = 256 * 1024;
constexpr dword kStaticKb = 64;

// A manager over an arena of its own from MemMgr's cached heap: 64 KB static, 192 KB cached.
struct Scratch {
    unsigned char* arena = MemMgr.Allocate(kArenaBytes, kCached);
    std::unique_ptr<TMemoryManager> manager;

    explicit Scratch(bool guards) {
        std::memset(arena, 0, kArenaBytes);
        const dword staticKb = TMemoryManager_Min_Static_RAM;
        const bool enabled = TMemoryManager_Error_Checking_Enabled;
        TMemoryManager_Min_Static_RAM = kStaticKb;
        TMemoryManager_Error_Checking_Enabled = guards;
        manager = std::make_unique<TMemoryManager>(arena, kArenaBytes);
        TMemoryManager_Min_Static_RAM = staticKb;
        TMemoryManager_Error_Checking_Enabled = enabled;
    }
    ~Scratch() {
        manager.reset();
        MemMgr.DeAllocate(arena);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Where p lies in the arena, so that two managers' results can be compared; -1 for null.
    long At(const unsigned char* p) const { return p ? p - arena : -1; }
};

testing::AssertionResult IndexesMatch(TMemoryManager& m) {
    if (!TMemoryManagerTestPeer::FreeIndexMatchesChain(m, kStatic))
        return testing::AssertionFailure() << "static heap's index differs from its chain";
    if (!TMemoryManagerTestPeer::FreeIndexMatchesChain(m, kCached))
        return testing::AssertionFailure() << "cached heap's index differs from its chain";
    return testing::AssertionSuccess();
}

// What became of one ReAllocate, told from its result.
enum Outcome { InPlace, MovedDown, MovedElsewhere, Refused, kOutcomes };

// Runs one random sequence of every operation on two managers at once: `indexed` finds its free
// blocks through the index, `walking` along the chain (it keeps no index). Both must answer
// alike at every step, and their arenas must stay the same byte for byte. Every few steps the
// index is checked against its chain (`checkEvery` 1: after every step). Returns how often each
// ReAllocate outcome came up.
std::vector<int> RunSide(Scratch& indexed, Scratch& walking, unsigned seed, int steps,
                         int checkEvery) {
    std::mt19937 random(seed);
    struct Live {
        unsigned char* a; // in `indexed`
        unsigned char* b; // in `walking`
    };
    std::vector<Live> live;
    std::vector<int> outcomes(kOutcomes, 0);
    auto size = [&] {
        switch (random() % 8) {
        case 0:
            return dword(random() % 4000);
        case 1:
            return dword(random() % 4); // blocks of 0 to 3 bytes, and remainders of size 0
        case 2:
            return dword(0xFFFFFFF0u + random() % 16); // never fits
        default:
            return dword(random() % 200);
        }
    };
    for (int step = 0; step < steps; ++step) {
        TMemoryManagerTestPeer::WalkForFit(*walking.manager);
        const unsigned op = live.empty() ? 0 : random() % 10;
        SCOPED_TRACE(testing::Message() << "step " << step << ", operation " << op);
        if (op < 4) {
            const dword n = size();
            const dword heap = random() % 2 ? kStatic : kCached;
            unsigned char* a = indexed.manager->Allocate(n, heap);
            unsigned char* b = walking.manager->Allocate(n, heap);
            EXPECT_EQ(indexed.At(a), walking.At(b));
            if (!a || !b) continue;
            std::memset(a, static_cast<int>(step), n);
            std::memset(b, static_cast<int>(step), n);
            live.push_back({a, b});
        } else if (op < 7) {
            const std::size_t k = random() % live.size();
            EXPECT_EQ(indexed.At(indexed.manager->DeAllocate(live[k].a)),
                      walking.At(walking.manager->DeAllocate(live[k].b)));
            if (random() % 8 == 0) { // a second release changes nothing
                EXPECT_EQ(indexed.manager->DeAllocate(live[k].a), nullptr);
                EXPECT_EQ(walking.manager->DeAllocate(live[k].b), nullptr);
            }
            live[k] = live.back();
            live.pop_back();
        } else {
            Live& l = live[random() % live.size()];
            const dword old = indexed.manager->BlockSize(l.a);
            // Small and large growth and shrinking, and now and then more than there is room for.
            dword n = random() % 2 ? old + random() % 40 : old - random() % (old + 1);
            if (random() % 10 == 0) n = old + 30000 + random() % 100000;
            unsigned char* a = indexed.manager->ReAllocate(l.a, n);
            unsigned char* b = walking.manager->ReAllocate(l.b, n);
            EXPECT_EQ(indexed.At(a), walking.At(b));
            if (n == old) continue;
            if (a == l.a)
                ++outcomes[indexed.manager->BlockSize(a) == n ? InPlace : Refused];
            else
                ++outcomes[a < l.a ? MovedDown : MovedElsewhere];
            l = {a, b};
        }
        if (step % checkEvery == 0) {
            EXPECT_TRUE(IndexesMatch(*indexed.manager));
            EXPECT_EQ(std::memcmp(indexed.arena, walking.arena, kArenaBytes), 0);
        }
        if (testing::Test::HasFailure()) break;
    }
    for (const Live& l : live) {
        indexed.manager->DeAllocate(l.a);
        walking.manager->DeAllocate(l.b);
    }
    EXPECT_TRUE(IndexesMatch(*indexed.manager));
    EXPECT_EQ(std::memcmp(indexed.arena, walking.arena, kArenaBytes), 0);
    return outcomes;
}

class SamePlacements : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Guards, SamePlacements, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Long random sequences over both heaps with every operation: the index-driven heap and the
// walking one must place every block alike and end up identical.
TEST_P(SamePlacements, IndexAndWalkChooseTheSameBlocks) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Scratch indexed(GetParam()), walking(GetParam());
        const std::vector<int> outcomes = RunSide(indexed, walking, seed, 30000, 97);
        if (HasFailure()) return;
        // The sequence must have reached every way a resize can end.
        EXPECT_GT(outcomes[InPlace], 0);
        EXPECT_GT(outcomes[MovedDown], 0);
        EXPECT_GT(outcomes[MovedElsewhere], 0);
        EXPECT_GT(outcomes[Refused], 0);
    }
}

// The same, with the index checked against the chain after every single operation.
TEST_P(SamePlacements, IndexMatchesTheChainAfterEveryOperation) {
    Scratch indexed(GetParam()), walking(GetParam());
    RunSide(indexed, walking, 7, 4000, 1);
}

// The program's own heaps: everything the test program made so far went through the index.
TEST(ProgramHeaps, IndexMatchesTheChain) {
    std::vector<std::unique_ptr<int>> some;
    for (int i = 0; i < 1000; ++i)
        some.push_back(std::make_unique<int>(i));
    some.erase(some.begin() + 100, some.begin() + 700);
    EXPECT_TRUE(IndexesMatch(MemMgr));
}

// Takes every DPMI memory block handle the host has left, while it lives.
class DpmiHog {
public:
    DpmiHog() {
        for (;;) {
            REGS r{};
            r.w.ax = 0x0501;
            r.w.cx = 4096;
            int386(0x31, &r, &r);
            if (r.x.cflag) break;
            handles_.push_back(dword{r.w.si} << 16 | r.w.di);
        }
    }
    ~DpmiHog() { Release(); }
    void Release() {
        for (dword h : handles_) {
            REGS r{};
            r.w.ax = 0x0502;
            r.w.si = static_cast<unsigned short>(h >> 16);
            r.w.di = static_cast<unsigned short>(h);
            int386(0x31, &r, &r);
        }
        handles_.clear();
    }
    std::size_t Count() const { return handles_.size(); }

private:
    std::vector<dword> handles_;
};

// A manager built while the host has no memory blocks to give works by walking the chain, with
// the same placements, and once memory is back its index is rebuilt from the chain.
TEST(IndexMemory, WithoutMemoryFirstFitWalksAndTheIndexIsRebuiltLater) {
    DpmiHog hog;
    ASSERT_GT(hog.Count(), 0u);
    Scratch indexed(true), walking(true);
    // It knows it has no index.
    EXPECT_FALSE(TMemoryManagerTestPeer::FreeIndexMatchesChain(*indexed.manager, kStatic));
    std::vector<unsigned char*> a, b;
    for (int i = 0; i < 100; ++i) {
        TMemoryManagerTestPeer::WalkForFit(*walking.manager);
        a.push_back(indexed.manager->Allocate(16 + i % 7, kStatic));
        b.push_back(walking.manager->Allocate(16 + i % 7, kStatic));
        ASSERT_EQ(indexed.At(a.back()), walking.At(b.back()));
    }
    for (int i = 0; i < 100; i += 3) {
        indexed.manager->DeAllocate(a[i]);
        walking.manager->DeAllocate(b[i]);
    }
    hog.Release();
    // A rebuild is tried again only after some thousands of allocations.
    for (int i = 0; i < 10000 && !IndexesMatch(*indexed.manager); ++i) {
        const dword heap = i % 2 ? kStatic : kCached;
        TMemoryManagerTestPeer::WalkForFit(*walking.manager);
        unsigned char* p = indexed.manager->Allocate(8, heap);
        unsigned char* q = walking.manager->Allocate(8, heap);
        ASSERT_EQ(indexed.At(p), walking.At(q));
        indexed.manager->DeAllocate(p);
        walking.manager->DeAllocate(q);
    }
    EXPECT_TRUE(IndexesMatch(*indexed.manager));
    EXPECT_EQ(std::memcmp(indexed.arena, walking.arena, kArenaBytes), 0);
}

} // namespace
