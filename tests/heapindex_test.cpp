// The index of free blocks beside each heap: first fit through it chooses the very blocks the walk
// along the chain chose, the index agrees with the chain after every kind of operation on both
// heaps, and it is rebuilt from the chain after it ran out of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kiv20/tmemidx.h"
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

// The index on its own against the plainest first fit there is: a scan, in address order, of a
// map of the blocks entered. Blocks lie anywhere in heaps up to 2 GB, so that the index grows
// to every height, and take every kind of change the heaps make: entered, forgotten, split at
// the front (the end stays), grown downwards into the space before them, and moved to a new end.
class IndexModel {
public:
    IndexModel(dword bytes, dword overhead) : bytes_(bytes), overhead_(overhead) {}

    dword Bytes() const { return bytes_; }
    const std::map<dword, dword>& Blocks() const { return blocks_; }
    std::uint64_t End(dword offset, dword size) const {
        return std::uint64_t{offset} + size + overhead_;
    }
    // True when [offset, offset + size + overhead) lies in the heap and overlaps no block but
    // `except`'s.
    bool Free(dword offset, dword size, dword except = TFreeIndex::kNone) const {
        const std::uint64_t end = End(offset, size);
        if (end > bytes_) return false;
        auto next = blocks_.lower_bound(offset);
        if (next != blocks_.end() && next->first == except) ++next;
        if (next != blocks_.end() && next->first < end) return false;
        auto it = blocks_.lower_bound(offset);
        if (it == blocks_.begin()) return true;
        --it;
        if (it->first == except) {
            if (it == blocks_.begin()) return true;
            --it;
        }
        return End(it->first, it->second) <= offset;
    }
    // The lowest block of at least `size` bytes; the one that ends the heap only when no other
    // holds it.
    dword FirstFit(std::uint64_t size) const {
        dword last = TFreeIndex::kNone;
        for (const auto& [offset, blockSize] : blocks_) {
            if (blockSize < size) continue;
            if (End(offset, blockSize) == bytes_) {
                last = offset;
                continue;
            }
            return offset;
        }
        return last;
    }
    void Set(dword offset, dword size) { blocks_[offset] = size; }
    void Forget(dword offset) { blocks_.erase(offset); }

private:
    dword bytes_;
    dword overhead_;
    std::map<dword, dword> blocks_;
};

struct IndexCase {
    const char* name;
    dword bytes;    // the heap
    dword overhead; // a block's bytes beyond its size: the index's step
    dword spread;   // new blocks end anywhere below this (or end the heap)
};

class FreeIndexModel : public testing::TestWithParam<IndexCase> {};
INSTANTIATE_TEST_SUITE_P(
    Heaps, FreeIndexModel,
    testing::Values(IndexCase{"SmallGuarded", 64 * 1024, 16, 64 * 1024},
                    IndexCase{"SmallUnguarded", 64 * 1024, 8, 64 * 1024},
                    // Up to the 17th leaf of 16 steps, the first beyond one node of leaves.
                    IndexCase{"SeventeenLeaves", 64 * 1024, 16, 17 * 16 * 16},
                    IndexCase{"WideGuarded", 64u << 20, 16, 64u << 20},
                    IndexCase{"LargestMostlyLow", TFreeIndex::kLargestHeap - 1, 16, 1u << 20},
                    IndexCase{"LargestEverywhere", TFreeIndex::kLargestHeap - 1, 8,
                              TFreeIndex::kLargestHeap - 1}),
    [](const auto& info) { return info.param.name; });

bool CollectEntry(void* context, dword offset, dword size) {
    static_cast<std::map<dword, dword>*>(context)->emplace(offset, size);
    return true;
}

TEST_P(FreeIndexModel, FirstFitMatchesAScanAndTheEntriesMatchTheBlocks) {
    const IndexCase& c = GetParam();
    TFreeIndex index;
    ASSERT_TRUE(index.Reset(c.bytes, c.overhead));
    IndexModel model(c.bytes, c.overhead);
    std::mt19937 random(11);
    auto size = [&]() -> dword {
        switch (random() % 8) {
        case 0:
            return random() % 100000;
        case 1:
            return random() % 3;
        default:
            return random() % 300;
        }
    };
    // A block that ends the heap now and then, as the heap's last block does.
    auto place = [&](dword n) -> dword {
        if (n + c.overhead >= c.spread) return c.bytes; // no room: Free says no
        // Now and then the heap's last block, or one that ends a byte short of the heap's end.
        if (c.spread == c.bytes && random() % 64 == 0)
            return c.bytes - n - c.overhead - static_cast<dword>(random() % 2);
        return static_cast<dword>(random() % (c.spread - n - c.overhead));
    };
    for (int step = 0; step < 40000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const auto& blocks = model.Blocks();
        const unsigned op = blocks.empty() ? 0 : random() % 10;
        auto pick = [&] {
            auto it = blocks.begin();
            std::advance(it, random() % blocks.size());
            return *it;
        };
        if (op < 3) {
            const dword n = size(), at = place(n);
            if (!model.Free(at, n)) continue;
            index.Add(at, n);
            model.Set(at, n);
        } else if (op < 4) {
            const auto [at, n] = pick();
            index.Remove(at, n);
            model.Forget(at);
        } else if (op < 6) { // split: the front goes, the end stays
            const auto [at, n] = pick();
            const dword cut = random() % (n + 1);
            index.Resize(at, n, at + cut, n - cut);
            model.Forget(at);
            model.Set(at + cut, n - cut);
        } else if (op < 7) { // joined with the space before it
            const auto [at, n] = pick();
            const dword grow = random() % 200;
            if (grow > at || !model.Free(at - grow, n + grow, at)) continue;
            index.Resize(at, n, at - grow, n + grow);
            model.Forget(at);
            model.Set(at - grow, n + grow);
        } else if (op < 8) { // a new end
            const auto [at, n] = pick();
            const dword now = size();
            if (model.End(at, now) > c.spread || !model.Free(at, now, at)) continue;
            index.Resize(at, n, at, now);
            model.Set(at, now);
        } else {
            const std::uint64_t wanted = random() % 4 ? size() : 0xFFFFFFFFull + random() % 2;
            ASSERT_EQ(index.FirstFit(wanted), model.FirstFit(wanted)) << "for " << wanted;
        }
        if (step % 1000 == 0) {
            std::map<dword, dword> entries;
            ASSERT_TRUE(index.Walk(CollectEntry, &entries));
            ASSERT_EQ(entries, model.Blocks());
        }
    }
    // Started over, as a rebuild does, it holds nothing, not even the highest entry it had;
    // entered again, it is as it was.
    const dword highest = c.spread - c.overhead - 1; // ends in the highest step there is
    while (!model.Blocks().empty() && !model.Free(highest, 0)) {
        const auto [at, n] = *model.Blocks().rbegin();
        index.Remove(at, n);
        model.Forget(at);
    }
    index.Add(highest, 0); // left out of the model
    ASSERT_TRUE(index.Reset(c.bytes, c.overhead));
    std::map<dword, dword> entries;
    ASSERT_TRUE(index.Walk(CollectEntry, &entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(index.FirstFit(0), TFreeIndex::kNone);
    for (const auto& [at, n] : model.Blocks())
        index.Add(at, n);
    ASSERT_TRUE(index.Walk(CollectEntry, &entries));
    ASSERT_EQ(entries, model.Blocks());
    // Emptied block by block, it finds what is left until nothing is.
    while (!model.Blocks().empty()) {
        const auto [at, n] = *model.Blocks().begin();
        index.Remove(at, n);
        model.Forget(at);
        ASSERT_EQ(index.FirstFit(0), model.FirstFit(0));
    }
}

// Entries are compared as signed numbers, which holds for heaps below 2 GB: larger ones are
// refused, and their heaps walk their chains.
TEST(FreeIndexSize, HeapsOfTwoGigabytesOrMoreAreRefused) {
    const struct {
        dword bytes;
        bool usable;
    } cases[] = {{TFreeIndex::kLargestHeap - 1, true},
                 {TFreeIndex::kLargestHeap, false},
                 {0xFFFFFFF0u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
        TFreeIndex index;
        EXPECT_EQ(index.Reset(c.bytes, 16), c.usable);
        EXPECT_EQ(index.Usable(), c.usable);
        index.Add(0, 100);
        EXPECT_EQ(index.FirstFit(50), c.usable ? 0u : TFreeIndex::kNone);
    }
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
