// The memory manager: block format, first fit, split and merge, release, every resize case, the
// counters, guard areas, heap kinds, heap invariants under random use, the allocation operators
// and the heap reports.
#include "kiv20/tmemmgr.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/heap_peer.h"
#include "support/in_temp_dir.h"
#include "support/wildcard.h"

namespace {

// The block reports' getch path reads this script; set before the machine boots with MemMgr.
struct KeyScript {
    KeyScript() { setenv("KIVPC_KEYS", "a b c", 0); }
};
// These tests read the heaps' blocks byte by byte and plant damage for the manager to find:
// MemMgr makes no marks for AddressSanitizer here, from its first block on.
struct NoSanitizerMarks {
    NoSanitizerMarks() { TMemoryManager_Sanitizer_Marks = false; }
};
__attribute__((init_priority(150))) NoSanitizerMarks noSanitizerMarks;
__attribute__((init_priority(160))) KeyScript keyScript;

constexpr dword kStatic = kivMEM_STATIC;
constexpr dword kCached = kivMEM_CACHED;
constexpr dword kMask = 0x11223344;
constexpr dword kArenaBytes = 256 * 1024;
constexpr dword kStaticKb = 64;

dword LoadWord(const unsigned char* p) {
    dword v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
unsigned char* Bytes(MemBlkHead* b) {
    return reinterpret_cast<unsigned char*>(b);
}

// The settings a manager reads when it is built, set for one construction and then restored.
class SettingsScope {
public:
    SettingsScope(dword staticKb, bool guards)
        : total_(TMemoryManager_Min_Total_RAM), static_(TMemoryManager_Min_Static_RAM),
          enabled_(TMemoryManager_Error_Checking_Enabled),
          mask_(TMemoryManager_Error_Checking_Mask), depth_(TMemoryManager_Error_Checking_Depth) {
        TMemoryManager_Min_Static_RAM = staticKb;
        TMemoryManager_Error_Checking_Enabled = guards;
        TMemoryManager_Error_Checking_Mask = kMask;
        TMemoryManager_Error_Checking_Depth = 2;
    }
    ~SettingsScope() {
        TMemoryManager_Min_Total_RAM = total_;
        TMemoryManager_Min_Static_RAM = static_;
        TMemoryManager_Error_Checking_Enabled = enabled_;
        TMemoryManager_Error_Checking_Mask = mask_;
        TMemoryManager_Error_Checking_Depth = depth_;
    }

private:
    dword total_, static_;
    bool enabled_;
    dword mask_, depth_;
};

// A manager of its own over an arena taken from MemMgr's cached heap: a 64 KB static heap and a
// 192 KB cached heap, small enough to walk after every step.
class ScratchManager {
public:
    explicit ScratchManager(bool guards, unsigned char firstByte = 0) {
        arena_ = MemMgr.Allocate(kArenaBytes, kCached);
        std::memset(arena_, 0, kArenaBytes);
        arena_[0] = firstByte;
        SettingsScope settings(kStaticKb, guards);
        manager_.emplace(arena_, kArenaBytes);
    }
    ~ScratchManager() {
        manager_.reset();
        MemMgr.DeAllocate(arena_);
    }
    ScratchManager(const ScratchManager&) = delete;
    ScratchManager& operator=(const ScratchManager&) = delete;
    TMemoryManager& operator*() { return *manager_; }
    TMemoryManager* operator->() { return &*manager_; }
    unsigned char* arena() const { return arena_; }
    std::vector<unsigned char> Snapshot() const {
        return std::vector<unsigned char>(arena_, arena_ + kArenaBytes);
    }

private:
    unsigned char* arena_ = nullptr;
    std::optional<TMemoryManager> manager_;
};

// One heap of a manager, as the walker sees it.
struct HeapSide {
    const char* name;
    dword kind;
    unsigned char* TMemoryManager::*first;
    dword TMemoryManager::*avail;
    dword TMemoryManager::*used;
    dword TMemoryManager::*free;
    MemBlkHead* (TMemoryManager::*next)(MemBlkHead*);
    MemBlkHead* (TMemoryManager::*prev)(MemBlkHead*);
};
const HeapSide kStaticSide{"static",
                           kStatic,
                           &TMemoryManager::staticMem,
                           &TMemoryManager::staticAvail,
                           &TMemoryManager::staticUsed,
                           &TMemoryManager::staticFree,
                           &TMemoryManager::nextStaticBlock,
                           &TMemoryManager::prevStaticBlock};
const HeapSide kCachedSide{"cached",
                           kCached,
                           &TMemoryManager::cacheMem,
                           &TMemoryManager::cacheAvail,
                           &TMemoryManager::cacheUsed,
                           &TMemoryManager::cacheFree,
                           &TMemoryManager::nextCachedBlock,
                           &TMemoryManager::prevCachedBlock};

dword Overhead(const TMemoryManager& m) {
    return 2 * m.debugAreaSize + 9;
}

// Walks a heap and checks every invariant the manager keeps: blocks back to back filling the
// heap, one of USED/FREE and the heap's kind, PREV/NEXT, footers, guards, and the counters.
testing::AssertionResult HeapIsSound(TMemoryManager& m, const HeapSide& h) {
    const dword ovh = Overhead(m);
    unsigned char* start = m.*h.first;
    const dword avail = m.*h.avail;
    std::uint64_t offset = 0;
    std::uint64_t usedBytes = 0;
    MemBlkHead* before = nullptr;
    auto* b = reinterpret_cast<MemBlkHead*>(start);
    for (int index = 0;; ++index) {
        auto fail = [&](const char* what) {
            return testing::AssertionFailure()
                   << h.name << " heap, block " << index << " at offset " << offset << ": " << what;
        };
        if (Bytes(b) != start + offset) return fail("not where the chain puts it");
        const unsigned char flags = b->flags;
        if (!(flags & kivMEM_USED) == !(flags & kivMEM_FREE))
            return fail("not exactly one of USED and FREE");
        if ((flags & (kivMEM_STATIC | kivMEM_CACHED)) != h.kind) return fail("wrong kind bits");
        if (!(flags & kivMEM_PREV) != (index == 0)) return fail("PREV bit wrong");
        const dword size = b->size;
        if (offset + size + ovh > avail) return fail("runs past the heap's end");
        if (LoadWord(Bytes(b) + 5 + 2 * m.debugAreaSize + size) != size)
            return fail("footer differs from the size");
        if (m.validateBlock(b) != 0) return fail("guard area damaged");
        if ((m.*h.prev)(b) != before) return fail("prev block is not the one before");
        offset += size + ovh;
        if (flags & kivMEM_USED) usedBytes += size + ovh;
        MemBlkHead* n = (m.*h.next)(b);
        if (!(flags & kivMEM_NEXT)) {
            if (n) return fail("next block without NEXT");
            if (offset != avail) return fail("last block does not end the heap");
            break;
        }
        if (!n) return fail("NEXT set but no next block");
        before = b;
        b = n;
    }
    if (usedBytes != m.*h.used)
        return testing::AssertionFailure()
               << h.name << " used counter " << m.*h.used << ", blocks say " << usedBytes;
    if (m.*h.free != avail - ovh - m.*h.used)
        return testing::AssertionFailure() << h.name << " free counter " << m.*h.free;
    return testing::AssertionSuccess();
}

testing::AssertionResult BothHeapsSound(TMemoryManager& m) {
    if (auto r = HeapIsSound(m, kStaticSide); !r) return r;
    return HeapIsSound(m, kCachedSide);
}

MemBlkHead* BlockOf(TMemoryManager& m, unsigned char* p) {
    return reinterpret_cast<MemBlkHead*>(p - m.debugAreaSize - 5);
}

// Takes what is left of the heap's last (free) block, so that nothing larger than 0 fits.
void FillRest(TMemoryManager& m, const HeapSide& h) {
    auto* b = reinterpret_cast<MemBlkHead*>(m.*h.first);
    while (MemBlkHead* n = (m.*h.next)(b))
        b = n;
    ASSERT_TRUE(b->flags & kivMEM_FREE);
    ASSERT_NE(m.Allocate(b->size - Overhead(m), h.kind), nullptr);
}

std::vector<unsigned char> LittleEndian(dword v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// Concatenates byte strings.
std::vector<unsigned char> Join(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class GuardSetting : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Guards, GuardSetting, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// ---- Block format ----

TEST_P(GuardSetting, NewHeapsAreOneFreeBlockEach) {
    ScratchManager m(GetParam());
    const dword ovh = GetParam() ? 25 : 9;
    EXPECT_EQ(m->debugAreaSize, GetParam() ? 8u : 0u);
    EXPECT_EQ(m->staticMem, m.arena());
    EXPECT_EQ(m->cacheMem, m.arena() + kStaticKb * 1024);
    EXPECT_EQ(m->staticAvail, kStaticKb * 1024);
    EXPECT_EQ(m->cacheAvail, kArenaBytes - kStaticKb * 1024);
    EXPECT_EQ(m->memAvail, kArenaBytes);
    EXPECT_EQ(m->memFree, kArenaBytes);
    EXPECT_EQ(m->memUsed, 0u);
    EXPECT_EQ(m->staticUsed, 0u);
    EXPECT_EQ(m->staticFree, m->staticAvail - ovh);
    EXPECT_EQ(m->cacheFree, m->cacheAvail - ovh);
    auto* s = reinterpret_cast<MemBlkHead*>(m->staticMem);
    auto* c = reinterpret_cast<MemBlkHead*>(m->cacheMem);
    EXPECT_EQ(s->flags, kivMEM_FREE | kivMEM_STATIC);
    EXPECT_EQ(c->flags, kivMEM_FREE | kivMEM_CACHED);
    EXPECT_EQ(s->size, m->staticAvail - ovh);
    EXPECT_TRUE(BothHeapsSound(*m));
}

TEST(BlockFormat, GuardedBlocksAreLaidOutByteForByte) {
    ScratchManager m(true);
    unsigned char* p = m->Allocate(10, kStatic);
    ASSERT_EQ(p, m->staticMem + 13);
    for (int i = 0; i < 10; ++i)
        p[i] = static_cast<unsigned char>(0xA0 + i);
    const auto guard = Join({LittleEndian(kMask), LittleEndian(kMask)});
    const std::vector<unsigned char> payload(p, p + 10);
    const dword restSize = 65536 - 35 - 25;
    const auto expected = Join({{0x15},
                                LittleEndian(10),
                                guard,
                                payload,
                                guard,
                                LittleEndian(10),
                                {0x26},
                                LittleEndian(restSize),
                                guard});
    EXPECT_EQ(std::vector<unsigned char>(m->staticMem, m->staticMem + expected.size()), expected);
    EXPECT_EQ(LoadWord(m->staticMem + 65536 - 4), restSize);
    EXPECT_EQ(LoadWord(m->staticMem + 65536 - 12), kMask); // the last block's upper guard

    unsigned char* q = m->Allocate(3, kCached);
    ASSERT_EQ(q, m->cacheMem + 13);
    EXPECT_EQ(m->cacheMem[0], 0x19); // USED, CACHED, NEXT
}

TEST(BlockFormat, UnguardedBlocksHaveNineBytesOfOverhead) {
    ScratchManager m(false);
    unsigned char* p = m->Allocate(10, kStatic);
    ASSERT_EQ(p, m->staticMem + 5);
    std::memset(p, 0xEE, 10);
    const auto expected = Join({{0x15},
                                LittleEndian(10),
                                std::vector<unsigned char>(10, 0xEE),
                                LittleEndian(10),
                                {0x26},
                                LittleEndian(65536 - 19 - 9)});
    EXPECT_EQ(std::vector<unsigned char>(m->staticMem, m->staticMem + expected.size()), expected);
    EXPECT_EQ(m->staticUsed, 19u);
}

TEST(BlockFormat, UnusedFlagBitsAreKept) {
    ScratchManager m(true, 0xC0);
    EXPECT_EQ(m->staticMem[0], 0xC0 | kivMEM_FREE | kivMEM_STATIC);
    unsigned char* p = m->Allocate(8, kStatic);
    EXPECT_EQ(m->staticMem[0], 0xC0 | kivMEM_USED | kivMEM_STATIC | kivMEM_NEXT);
    m->DeAllocate(p);
    EXPECT_EQ(m->staticMem[0], 0xC0 | kivMEM_FREE | kivMEM_STATIC);
}

// ---- First fit ----

struct FitCase {
    const char* name;
    dword request;
    int holeMinusOverhead; // the hole's size is request + overhead + this
    bool taken;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class FirstFit : public testing::TestWithParam<std::tuple<bool, FitCase>> {};

TEST_P(FirstFit, TakesTheFirstHoleHoldingRequestAndOverhead) {
    const auto& [guards, c] = GetParam();
    ScratchManager m(guards);
    const dword ovh = Overhead(*m);
    const dword hole = c.request + ovh + c.holeMinusOverhead;
    m->Allocate(64, kStatic);
    unsigned char* h = m->Allocate(hole, kStatic);
    m->Allocate(64, kStatic);
    m->DeAllocate(h);
    unsigned char* p = m->Allocate(c.request, kStatic);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p == h, c.taken);
    if (c.taken) {
        MemBlkHead* rest = m->nextStaticBlock(BlockOf(*m, p));
        EXPECT_EQ(rest->flags & kivMEM_FREE, kivMEM_FREE);
        EXPECT_EQ(rest->size, static_cast<dword>(c.holeMinusOverhead));
    }
    EXPECT_TRUE(BothHeapsSound(*m));
}

INSTANTIATE_TEST_SUITE_P(
    Holes, FirstFit,
    testing::Combine(testing::Bool(), testing::Values(FitCase{"Exact", 40, 0, true},
                                                      FitCase{"OneShort", 40, -1, false},
                                                      FitCase{"Larger", 40, 30, true},
                                                      FitCase{"ZeroBytes", 0, 0, true},
                                                      FitCase{"ZeroBytesOneShort", 0, -1, false})),
    [](const auto& info) {
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) ? "Guarded" : "Unguarded");
    });

// Holes of different sizes in address order, so that first fit, best fit (the smallest hole
// that fits) and last fit (the highest block that fits: always the heap's free end) choose
// differently. Each case is what a block needs, request and overhead together, and the hole
// first fit takes (-1: none of them, the free end). Run on the index and on the walk along the
// chain.
constexpr dword kHoles[] = {200, 80, 300, 120};

struct RuleCase {
    const char* name;
    dword needs;
    int taken;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class FitRule : public testing::TestWithParam<std::tuple<bool, bool, RuleCase>> {};

TEST_P(FitRule, TheLowestHoleThatHoldsTheBlockIsTaken) {
    const auto& [guards, walking, c] = GetParam();
    ScratchManager m(guards);
    const dword ovh = Overhead(*m);
    std::vector<unsigned char*> holes;
    m->Allocate(16, kStatic);
    for (dword size : kHoles) {
        holes.push_back(m->Allocate(size, kStatic));
        m->Allocate(16, kStatic);
    }
    for (unsigned char* h : holes)
        m->DeAllocate(h);
    if (walking) TMemoryManagerTestPeer::WalkForFit(*m);
    unsigned char* p = m->Allocate(c.needs - ovh, kStatic);
    ASSERT_NE(p, nullptr);
    int taken = -1;
    for (std::size_t i = 0; i < holes.size(); ++i)
        if (holes[i] == p) taken = static_cast<int>(i);
    EXPECT_EQ(taken, c.taken);
    EXPECT_TRUE(BothHeapsSound(*m));
}

INSTANTIATE_TEST_SUITE_P(
    Holes, FitRule,
    testing::Combine(testing::Bool(), testing::Bool(),
                     testing::Values(RuleCase{"EveryHoleFits", 60, 0},       // best fit: 1
                                     RuleCase{"AllButTheSecondFit", 100, 0}, // best fit: 3
                                     RuleCase{"ExactlyTheFirst", 200, 0},
                                     RuleCase{"OnlyTheThirdFits", 250, 2},
                                     RuleCase{"ExactlyTheThird", 300, 2},
                                     RuleCase{"NoHoleFits", 301, -1})),
    [](const auto& info) {
        return std::string(std::get<2>(info.param).name) +
               (std::get<0>(info.param) ? "Guarded" : "Unguarded") +
               (std::get<1>(info.param) ? "Walking" : "Indexed");
    });

// ---- Release and merging ----

TEST_P(GuardSetting, ReleasingBetweenTwoFreeBlocksMergesAllThree) {
    ScratchManager m(GetParam());
    const dword ovh = Overhead(*m);
    unsigned char* a = m->Allocate(40, kStatic);
    unsigned char* b = m->Allocate(50, kStatic);
    unsigned char* c = m->Allocate(60, kStatic);
    unsigned char* d = m->Allocate(70, kStatic);
    EXPECT_EQ(m->DeAllocate(a), a);
    EXPECT_EQ(m->DeAllocate(c), c);
    EXPECT_EQ(m->DeAllocate(b), b);
    auto* first = reinterpret_cast<MemBlkHead*>(m->staticMem);
    EXPECT_EQ(first->flags, kivMEM_FREE | kivMEM_STATIC | kivMEM_NEXT);
    EXPECT_EQ(first->size, 40 + 50 + 60 + 2 * ovh);
    EXPECT_EQ(m->nextStaticBlock(first), BlockOf(*m, d));
    EXPECT_EQ(m->staticUsed, 70 + ovh);
    EXPECT_TRUE(BothHeapsSound(*m));
}

TEST_P(GuardSetting, SecondReleaseChangesNothing) {
    ScratchManager m(GetParam());
    m->Allocate(40, kStatic);
    unsigned char* b = m->Allocate(50, kStatic);
    m->Allocate(60, kStatic);
    m->DeAllocate(b);
    const auto before = m.Snapshot();
    const dword used = m->staticUsed;
    EXPECT_EQ(m->DeAllocate(b), nullptr);
    EXPECT_EQ(m.Snapshot(), before);
    EXPECT_EQ(m->staticUsed, used);
}

TEST(Release, ReleasingEverythingLeavesOneFreeBlock) {
    ScratchManager m(true);
    std::vector<unsigned char*> blocks;
    for (dword n = 0; n < 20; ++n)
        blocks.push_back(m->Allocate(n * 7, n % 2 ? kStatic : kCached));
    for (std::size_t i = 0; i < blocks.size(); i += 2)
        m->DeAllocate(blocks[i]);
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        m->DeAllocate(blocks[i]);
    for (const HeapSide* h : {&kStaticSide, &kCachedSide}) {
        auto* b = reinterpret_cast<MemBlkHead*>((*m).*(h->first));
        EXPECT_EQ(b->flags, kivMEM_FREE | h->kind) << h->name;
        EXPECT_EQ(b->size, (*m).*(h->avail) - 25) << h->name;
        EXPECT_EQ((*m).*(h->used), 0u) << h->name;
    }
}

// Pointers that are not payloads of this manager are refused instead of being taken apart.
TEST(Release, NullAndForeignPointersAreRefused) {
    ScratchManager m(true);
    unsigned char outside[64] = {};
    const auto before = m.Snapshot();
    EXPECT_EQ(m->DeAllocate(nullptr), nullptr);
    EXPECT_EQ(m->DeAllocate(outside + 32), nullptr);
    EXPECT_EQ(m->ReAllocate(nullptr, 10), nullptr);
    EXPECT_EQ(m->ReAllocate(outside + 32, 10), outside + 32);
    EXPECT_EQ(m->BlockSize(nullptr), 0u);
    EXPECT_EQ(m->BlockSize(outside + 32), 0u);
    EXPECT_EQ(m.Snapshot(), before);
}

// ---- Counters, BlockSize, heap kinds ----

TEST_P(GuardSetting, CountersMoveByPayloadAndOverhead) {
    ScratchManager m(GetParam());
    const dword ovh = Overhead(*m);
    const dword free0 = m->staticFree;
    unsigned char* z = m->Allocate(0, kStatic);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(m->BlockSize(z), 0u);
    EXPECT_EQ(m->staticUsed, ovh);
    unsigned char* p = m->Allocate(100, kStatic);
    EXPECT_EQ(m->BlockSize(p), 100u);
    EXPECT_EQ(m->staticUsed, 100 + 2 * ovh);
    EXPECT_EQ(m->staticFree, free0 - 100 - 2 * ovh);
    p = m->ReAllocate(p, 150);
    EXPECT_EQ(m->BlockSize(p), 150u);
    EXPECT_EQ(m->staticUsed, 150 + 2 * ovh);
    m->DeAllocate(z);
    m->DeAllocate(p);
    EXPECT_EQ(m->staticUsed, 0u);
    EXPECT_EQ(m->staticFree, free0);
    EXPECT_EQ(m->cacheUsed, 0u);
    EXPECT_EQ(m->memUsed, 0u);
    EXPECT_EQ(m->memFree, kArenaBytes);
}

TEST(HeapKinds, FourIsStaticEveryOtherValueCached) {
    ScratchManager m(true);
    for (dword heap : {4u, 5u, 8u, 0u, 12u}) {
        unsigned char* p = m->Allocate(16, heap);
        const bool inStatic = p >= m->staticMem && p < m->staticMem + m->staticAvail;
        EXPECT_EQ(inStatic, heap == 4) << "heap " << heap;
        EXPECT_EQ(BlockOf(*m, p)->flags & (kivMEM_STATIC | kivMEM_CACHED),
                  heap == 4 ? kivMEM_STATIC : kivMEM_CACHED);
    }
    EXPECT_TRUE(BothHeapsSound(*m));
}

TEST(HeapKinds, SpaceFreedInOneHeapIsNotUsedByTheOther) {
    ScratchManager m(true);
    unsigned char* s = m->Allocate(1000, kStatic);
    FillRest(*m, kStaticSide);
    m->DeAllocate(s);
    unsigned char* c = m->Allocate(100, kCached);
    EXPECT_GE(c, m->cacheMem);
    FillRest(*m, kCachedSide);
    EXPECT_EQ(m->Allocate(100, kCached), nullptr);
    EXPECT_NE(m->Allocate(100, kStatic), nullptr);
    EXPECT_TRUE(BothHeapsSound(*m));
}

TEST(HeapKinds, RequestsNearFourGigabytesFail) {
    ScratchManager m(true);
    const auto before = m.Snapshot();
    EXPECT_EQ(m->Allocate(0xFFFFFFFFu, kStatic), nullptr);
    EXPECT_EQ(m->Allocate(0xFFFFFFF0u, kCached), nullptr);
    EXPECT_EQ(m.Snapshot(), before);
}

// ---- Resizing ----

// A heap layout in tokens: U<n> a used block, F<n> a block released once all are made, B<n> the
// block to resize, X: take what is left of the heap, so nothing but a 0-byte block fits.
struct Layout {
    unsigned char* subject = nullptr;
    unsigned char* freeBefore = nullptr; // the payload of the F block just before B
};

Layout Build(TMemoryManager& m, const std::string& tokens) {
    Layout layout;
    std::vector<unsigned char*> toFree;
    unsigned char* last = nullptr;
    bool lastFree = false;
    for (std::size_t i = 0; i < tokens.size();) {
        const char kind = tokens[i++];
        if (kind == ' ') continue;
        if (kind == 'X') {
            FillRest(m, kStaticSide);
            continue;
        }
        const dword n = static_cast<dword>(std::strtoul(tokens.c_str() + i, nullptr, 10));
        while (i < tokens.size() && tokens[i] != ' ')
            ++i;
        unsigned char* p = m.Allocate(n, kStatic);
        for (dword k = 0; k < n; ++k)
            p[k] = static_cast<unsigned char>(k * 7 + 1);
        if (kind == 'F') toFree.push_back(p);
        if (kind == 'B') {
            layout.subject = p;
            if (lastFree) layout.freeBefore = last;
        }
        last = p;
        lastFree = kind == 'F';
    }
    for (unsigned char* p : toFree)
        m.DeAllocate(p);
    return layout;
}

enum class Lands { Same, Previous, Elsewhere };

struct ResizeCase {
    const char* name;
    const char* layout;
    dword size;
    Lands lands;
    bool resized; // false: no room, the block stays as it was
};

void PrintTo(const ResizeCase& c, std::ostream* os) {
    *os << c.name;
}

class Resize : public testing::TestWithParam<std::tuple<bool, ResizeCase>> {};

TEST_P(Resize, LandsWhereExpectedAndKeepsItsContents) {
    const auto& [guards, c] = GetParam();
    ScratchManager m(guards);
    const Layout layout = Build(*m, c.layout);
    unsigned char* b = layout.subject;
    const dword old = m->BlockSize(b);
    unsigned char* r = m->ReAllocate(b, c.size);
    switch (c.lands) {
    case Lands::Same:
        EXPECT_EQ(r, b);
        break;
    case Lands::Previous:
        EXPECT_EQ(r, layout.freeBefore);
        break;
    case Lands::Elsewhere:
        EXPECT_NE(r, b);
        EXPECT_NE(r, layout.freeBefore);
        break;
    }
    EXPECT_EQ(m->BlockSize(r), c.resized ? c.size : old);
    for (dword k = 0; k < std::min(old, c.size); ++k)
        ASSERT_EQ(r[k], static_cast<unsigned char>(k * 7 + 1)) << "byte " << k;
    EXPECT_TRUE(BothHeapsSound(*m));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resize,
    testing::Combine(
        testing::Bool(),
        testing::Values(
            ResizeCase{"SameSize", "U50 B100 U50", 100, Lands::Same, true},
            ResizeCase{"ShrinkBySplit", "U50 B100 U50", 50, Lands::Same, true},
            ResizeCase{"ShrinkIntoFreeNext", "U50 B100 F200 U50", 99, Lands::Same, true},
            ResizeCase{"ShrinkIntoFreePrevious", "U50 F200 B100 U50", 99, Lands::Previous, true},
            ResizeCase{"ShrinkByMoving", "U50 B100 U50", 99, Lands::Elsewhere, true},
            ResizeCase{"ShrinkWithoutRoom", "U50 B100 U50 X", 99, Lands::Same, false},
            ResizeCase{"GrowIntoFreeNext", "U50 B100 F200 U50", 299, Lands::Same, true},
            ResizeCase{"GrowNextExactlyTooSmall", "U50 B100 F200 U50", 300, Lands::Elsewhere, true},
            ResizeCase{"GrowNextBeforePrevious", "F200 B100 F200 U50", 250, Lands::Same, true},
            ResizeCase{"GrowIntoFreePrevious", "U50 F200 B100 U50", 250, Lands::Previous, true},
            ResizeCase{"GrowPreviousExactlyTooSmall", "U50 F200 B100 U50 X", 300, Lands::Same,
                       false},
            ResizeCase{"GrowByMoving", "U50 B100 U50", 500, Lands::Elsewhere, true},
            ResizeCase{"GrowWithoutRoom", "U50 B100 U50 X", 500, Lands::Same, false})),
    [](const auto& info) {
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) ? "Guarded" : "Unguarded");
    });

TEST(Resize, SameSizeChangesNothing) {
    ScratchManager m(true);
    const Layout layout = Build(*m, "U50 B100 F70 U50");
    const auto before = m.Snapshot();
    EXPECT_EQ(m->ReAllocate(layout.subject, 100), layout.subject);
    EXPECT_EQ(m.Snapshot(), before);
}

TEST(Resize, FailedResizeChangesNothing) {
    ScratchManager m(true);
    const Layout layout = Build(*m, "U50 B100 U50 X");
    const auto before = m.Snapshot();
    const dword used = m->staticUsed;
    EXPECT_EQ(m->ReAllocate(layout.subject, 5000), layout.subject);
    EXPECT_EQ(m.Snapshot(), before);
    EXPECT_EQ(m->staticUsed, used);
}

TEST(Resize, SplitTailIsNotMergedWithTheFreeBlockAfterIt) {
    ScratchManager m(true);
    const Layout layout = Build(*m, "U50 B100 F200 U50");
    m->ReAllocate(layout.subject, 50);
    MemBlkHead* tail = m->nextStaticBlock(BlockOf(*m, layout.subject));
    ASSERT_TRUE(tail->flags & kivMEM_FREE);
    EXPECT_EQ(tail->size, 100u - 50 - 25);
    MemBlkHead* after = m->nextStaticBlock(tail);
    EXPECT_TRUE(after->flags & kivMEM_FREE);
    EXPECT_EQ(after->size, 200u);
}

TEST(Resize, ReleasedBlockIsNotResized) {
    ScratchManager m(true);
    const Layout layout = Build(*m, "U50 B100 U50");
    m->DeAllocate(layout.subject);
    const auto before = m.Snapshot();
    EXPECT_EQ(m->ReAllocate(layout.subject, 60), layout.subject);
    EXPECT_EQ(m.Snapshot(), before);
    EXPECT_TRUE(BothHeapsSound(*m));
}

// ---- Guard areas ----

struct DamageCase {
    const char* name;
    bool below, above;
    dword verdict;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class GuardDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(GuardDamage, ValidateBlockNamesTheDamagedArea) {
    const DamageCase& c = GetParam();
    ScratchManager m(true);
    unsigned char* p = m->Allocate(20, kStatic);
    unsigned char* q = m->Allocate(20, kStatic);
    if (c.below) p[-1] ^= 0xFF;
    if (c.above) p[20] ^= 0x01;
    EXPECT_EQ(m->validateBlock(BlockOf(*m, p)), c.verdict);
    EXPECT_EQ(m->validateBlock(BlockOf(*m, q)), 0u);
    // The deepest guard words count too, not only the ones touching the payload.
    m->setDebugArea(BlockOf(*m, p));
    if (c.below) p[-8] ^= 0x80;
    if (c.above) p[27] ^= 0x80;
    EXPECT_EQ(m->validateBlock(BlockOf(*m, p)), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Areas, GuardDamage,
                         testing::Values(DamageCase{"Intact", false, false, 0},
                                         DamageCase{"Lower", true, false, 1},
                                         DamageCase{"Upper", false, true, 2},
                                         DamageCase{"Both", true, true, 3}),
                         [](const auto& info) { return info.param.name; });

TEST(GuardAreas, NullBlocksAndUnguardedManagers) {
    ScratchManager m(false);
    EXPECT_EQ(m->validateBlock(nullptr), 0u);
    m->setDebugArea(nullptr);
    unsigned char* p = m->Allocate(20, kStatic);
    std::memset(p, 0, 20);
    EXPECT_EQ(m->validateBlock(BlockOf(*m, p)), 0u);
}

TEST(GuardAreas, ABlockOutsideBothHeapsIsNotReadAsOne) {
    ScratchManager m(true);
    unsigned char elsewhere[64] = {};
    EXPECT_EQ(m->validateBlock(reinterpret_cast<MemBlkHead*>(elsewhere)), 3u);
    // Right at the heap's end there is no room for a block either.
    EXPECT_EQ(m->validateBlock(reinterpret_cast<MemBlkHead*>(m->cacheMem + m->cacheAvail - 4)), 3u);
}

// ---- Settings the heaps cannot be built from ----

struct BadSettings {
    const char* name;
    dword staticKb, totalKb;
    bool probe; // the program's own construction, else one over a 256 KB arena
    const char* message;
};

void PrintTo(const BadSettings& c, std::ostream* os) {
    *os << c.name;
}

class RefusedSettings : public testing::TestWithParam<BadSettings> {};

TEST_P(RefusedSettings, EndTheProgramWithOneLine) {
    const BadSettings& c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1); // the start-up messages go to standard output
            SettingsScope settings(c.staticKb, true);
            TMemoryManager_Min_Total_RAM = c.totalKb;
            if (c.probe) {
                TMemoryManager manager;
            } else {
                std::vector<unsigned char> arena(kArenaBytes);
                TMemoryManager manager(arena.data(), kArenaBytes);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Heaps, RefusedSettings,
    testing::Values(
        BadSettings{"StaticAsLargeAsTotal", 8192, 8192, true,
                    "^TMemoryManager::TMemoryManager\\(\\): TMemoryManager_Min_Static_RAM "
                    "\\(8192 KB\\) must hold one block and be less than "
                    "TMemoryManager_Min_Total_RAM \\(8192 KB\\)\n$"},
        BadSettings{"StaticLargerThanTotal", 9000, 8192, true,
                    "Min_Static_RAM \\(9000 KB\\).*Min_Total_RAM \\(8192 KB\\)"},
        BadSettings{"NoStaticHeap", 0, 8192, true, "Min_Static_RAM \\(0 KB\\) must hold one block"},
        BadSettings{"ArenaNoStaticHeap", 0, 8192, false,
                    "^TMemoryManager::TMemoryManager\\(\\): TMemoryManager_Min_Static_RAM "
                    "\\(0 KB\\) must hold one block and leave one for the cached heap in an "
                    "arena of 262144 bytes\n$"},
        BadSettings{"ArenaAllStatic", 256, 8192, false, "\\(256 KB\\).*arena of 262144 bytes"},
        BadSettings{"ArenaSmallerThanStatic", 300, 8192, false,
                    "\\(300 KB\\).*arena of 262144 bytes"}),
    [](const auto& info) { return info.param.name; });

// Every address the heaps keep is 32 bits wide: an arena that ends above 4 GB cannot be managed.
TEST(ArenaPlacement, AnArenaAboveFourGigabytesIsRefused) {
    void* high = mmap(reinterpret_cast<void*>(std::uintptr_t{1} << 40), kArenaBytes,
                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    ASSERT_GE(reinterpret_cast<std::uintptr_t>(high), std::uintptr_t{1} << 32);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            SettingsScope settings(kStaticKb, true);
            TMemoryManager manager(static_cast<unsigned char*>(high), kArenaBytes);
            std::exit(0);
        },
        testing::ExitedWithCode(1),
        "^TMemoryManager::TMemoryManager\\(\\): an arena of 262144 bytes at 0x[0-9a-f]+ does "
        "not end below 4 GB\n$");
    munmap(high, kArenaBytes);
}

// ---- Random use ----

class RandomUse : public testing::TestWithParam<std::tuple<bool, bool, bool>> {};

TEST_P(RandomUse, KeepsEveryInvariantAndEveryPayload) {
    const auto& [guards, inStatic, resizing] = GetParam();
    const HeapSide& side = inStatic ? kStaticSide : kCachedSide;
    ScratchManager m(guards);
    struct Live {
        unsigned char* p;
        unsigned char tag;
    };
    std::vector<Live> live;
    std::mt19937 random(guards * 4 + inStatic * 2 + resizing + 7);
    auto pick = [&](dword n) { return static_cast<dword>(random() % n); };
    auto size = [&] { return pick(8) == 0 ? pick(6000) : pick(300); };
    auto intact = [&](const Live& l) {
        const dword n = m->BlockSize(l.p);
        for (dword k = 0; k < n; ++k)
            if (l.p[k] != l.tag) return false;
        return true;
    };
    for (int step = 0; step < 3000; ++step) {
        const dword op = live.empty() ? 0 : pick(resizing ? 10 : 8);
        if (op < 5) {
            const auto tag = static_cast<unsigned char>(step);
            const dword n = size();
            if (unsigned char* p = m->Allocate(n, side.kind)) {
                std::memset(p, tag, n);
                live.push_back({p, tag});
            }
        } else if (op < 8) {
            const std::size_t i = pick(static_cast<dword>(live.size()));
            ASSERT_TRUE(intact(live[i])) << "step " << step;
            ASSERT_EQ(m->DeAllocate(live[i].p), live[i].p);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            Live& l = live[pick(static_cast<dword>(live.size()))];
            const dword old = m->BlockSize(l.p);
            const dword n = size();
            unsigned char* r = m->ReAllocate(l.p, n);
            const dword now = m->BlockSize(r);
            ASSERT_TRUE(now == n || (r == l.p && now == old)) << "step " << step;
            for (dword k = 0; k < std::min(old, now); ++k)
                ASSERT_EQ(r[k], l.tag) << "step " << step << " byte " << k;
            l.p = r;
            std::memset(r, l.tag, now);
        }
        ASSERT_TRUE(HeapIsSound(*m, side)) << "after step " << step;
    }
    for (const Live& l : live)
        ASSERT_TRUE(intact(l));
    for (const Live& l : live)
        m->DeAllocate(l.p);
    EXPECT_TRUE(BothHeapsSound(*m));
    EXPECT_EQ((*m).*(side.used), 0u);
    auto* first = reinterpret_cast<MemBlkHead*>((*m).*(side.first));
    if (resizing) {
        // A tail split off by a shrink is not merged with a free block after it, so released
        // space may stay in several free blocks; none of them may be left in use.
        for (MemBlkHead* b = first; b; b = ((*m).*(side.next))(b))
            EXPECT_TRUE(b->flags & kivMEM_FREE);
    } else {
        EXPECT_EQ(first->flags & kivMEM_NEXT, 0);
        EXPECT_EQ(first->size, (*m).*(side.avail) - Overhead(*m));
    }
}

INSTANTIATE_TEST_SUITE_P(Heaps, RandomUse,
                         testing::Combine(testing::Bool(), testing::Bool(), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Guarded" : "Unguarded") +
                                    (std::get<1>(info.param) ? "Static" : "Cached") +
                                    (std::get<2>(info.param) ? "Resizing" : "");
                         });

// ---- The program's MemMgr ----

TEST(ProgramManager, ArenaIsTheMachinesMemoryLessTheDosHeapsOwnNeeds) {
    const char* ram = std::getenv("KIVPC_RAM");
    ASSERT_NE(ram, nullptr);
    const std::uint64_t machine = std::strtoull(ram, nullptr, 10) << 20;
    EXPECT_LE(MemMgr.memAvail, machine);
    EXPECT_GE(MemMgr.memAvail, machine - (2u << 20));
    EXPECT_EQ(MemMgr.memAvail % 65536, 0u);
    EXPECT_EQ(MemMgr.staticAvail, TMemoryManager_Min_Static_RAM * 1024);
    EXPECT_EQ(MemMgr.staticMem, MemMgr.mem);
    EXPECT_EQ(MemMgr.cacheMem, MemMgr.mem + MemMgr.staticAvail);
    EXPECT_EQ(MemMgr.memAddr, static_cast<dword>(reinterpret_cast<std::uintptr_t>(MemMgr.mem)));
    EXPECT_TRUE(BothHeapsSound(MemMgr));
}

// The leak checker looks for pointers in extended memory only where the program touched it: a
// host block whose only pointer lies in a block far up the cached heap is still in use. The
// check is the leak checker's own, when this test's process ends.
TEST(ProgramManager, PointersFarUpTheHeapsKeepHostBlocksInUse) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker runs in the sanitizer build only";
#else
    constexpr dword kFar = 100u << 20;
    unsigned char* far = MemMgr.Allocate(kFar, kCached);
    ASSERT_NE(far, nullptr);
    // The checker reads aligned words only.
    const auto slot = (reinterpret_cast<std::uintptr_t>(far) + kFar - 16) & ~std::uintptr_t{7};
    void* host = std::malloc(77);
    std::memcpy(reinterpret_cast<void*>(slot), &host, sizeof host);
#endif
}

// ---- Allocation operators ----

// Standard output of the code run in between, read back from a temporary file.
class StdoutCapture {
public:
    StdoutCapture() : file_(std::tmpfile()) {
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    std::string Finish() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;)
            text.push_back(static_cast<char>(c));
        std::fclose(file_);
        return text;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

int constructed = 0;
struct Counted {
    Counted() { ++constructed; }
    int value = 0;
};
// Larger than either heap of the test program's MemMgr (64 MB static, about 192 MB cached).
struct Huge {
    Huge() { ++constructed; }
    unsigned char bytes[512u << 20];
};
struct alignas(64) Aligned {
    unsigned char bytes[100];
};

// Failure reports are logged to DEBUG.LOG in the current folder: keep it out of the source tree.
using Operators = kivtest::InTempDir;

TEST_F(Operators, NewTakesStaticHeapBlocksAndDeleteGivesThemBack) {
    const dword used = MemMgr.staticUsed;
    auto* c = new Counted;
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(MemMgr.Owns(c));
    EXPECT_LT(reinterpret_cast<unsigned char*>(c), MemMgr.cacheMem);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % kivNEW_ALIGNMENT, 0u);
    unsigned char* block = BlockOfObject(c);
    EXPECT_GT(reinterpret_cast<unsigned char*>(c), block);
    EXPECT_LE(reinterpret_cast<unsigned char*>(c), block + kivNEW_ALIGNMENT);
    EXPECT_EQ(MemMgr.BlockSize(block), sizeof(Counted) + kivNEW_ALIGNMENT);
    EXPECT_EQ(MemMgr.staticUsed, used + sizeof(Counted) + kivNEW_ALIGNMENT + Overhead(MemMgr));
    delete c;
    auto* a = new int[10];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % kivNEW_ALIGNMENT, 0u);
    EXPECT_EQ(MemMgr.BlockSize(BlockOfObject(a)), 10 * sizeof(int) + kivNEW_ALIGNMENT);
    delete[] a;
    operator delete(nullptr);
    operator delete[](nullptr);
    EXPECT_EQ(MemMgr.staticUsed, used);
}

TEST_F(Operators, AlignedNewIsAlignedAndReleasedWhole) {
    const dword used = MemMgr.staticUsed;
    auto* a = new Aligned;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 64, 0u);
    EXPECT_TRUE(MemMgr.Owns(a));
    auto* arr = new Aligned[3];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arr) % 64, 0u);
    delete a;
    delete[] arr;
    EXPECT_EQ(MemMgr.staticUsed, used);
}

#ifndef KIV20_CONSOLE
const std::string kNewFailed = "In-->  overloaded NEW operator (536870912) failed\n";
#else
const std::string kNewFailed; // the console build reports nothing
#endif

TEST_F(Operators, FailedNewIsNullRunsNoConstructorAndReports) {
    constructed = 0;
    StdoutCapture out;
    Huge* h = new Huge;
    Huge* n = new (std::nothrow) Huge;
    const std::string text = out.Finish();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(constructed, 0);
    EXPECT_EQ(text, kNewFailed + kNewFailed);
}

TEST_F(Operators, SizesBeyondThirtyTwoBitsFailInsteadOfWrapping) {
    const dword used = MemMgr.staticUsed;
    StdoutCapture out;
    void* p = operator new((std::size_t{1} << 32) + 16);
    const dword after = MemMgr.staticUsed;
    const std::string text = out.Finish();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(after, used);
#ifndef KIV20_CONSOLE
    EXPECT_EQ(text, "In-->  overloaded NEW operator (4294967312) failed\n");
#endif
}

#ifndef KIV20_CONSOLE
TEST_F(Operators, HeapFormPicksTheHeapAndNamesItOnFailure) {
    const dword cached = MemMgr.cacheUsed;
    auto* c = new (8) Counted;
    EXPECT_GE(reinterpret_cast<unsigned char*>(c), MemMgr.cacheMem);
    EXPECT_EQ(MemMgr.cacheUsed, cached + sizeof(Counted) + kivNEW_ALIGNMENT + Overhead(MemMgr));
    delete c;
    EXPECT_EQ(MemMgr.cacheUsed, cached);
    for (dword heap : {4u, 5u, 0u}) {
        auto* s = new (heap) Counted;
        EXPECT_LT(reinterpret_cast<unsigned char*>(s), MemMgr.cacheMem) << heap;
        delete s;
    }
    auto* arr = new (8) Counted[4];
    EXPECT_GE(reinterpret_cast<unsigned char*>(arr), MemMgr.cacheMem);
    delete[] arr;

    constructed = 0;
    StdoutCapture out;
    Huge* h8 = new (8) Huge;
    Huge* h5 = new (5) Huge;
    const std::string text = out.Finish();
    EXPECT_EQ(h8, nullptr);
    EXPECT_EQ(h5, nullptr);
    EXPECT_EQ(constructed, 0);
    EXPECT_EQ(text, "In-->  overloaded NEW operator (536870912,CACHED) failed\n"
                    "In-->  overloaded NEW operator (536870912,STATIC) failed\n");
}

// The log file object of the report cannot be had either: the report still comes, once.
TEST_F(Operators, FailureWithTheStaticHeapFullIsReportedOnce) {
    std::vector<unsigned char*> hog;
    hog.reserve(256);
    StdoutCapture out;
    for (dword size = MemMgr.staticFree; hog.size() < hog.capacity();) {
        if (unsigned char* p = MemMgr.Allocate(size, kStatic))
            hog.push_back(p);
        else if (size == 0)
            break;
        else
            size /= 2;
    }
    Counted* c = new Counted;
    for (unsigned char* p : hog)
        MemMgr.DeAllocate(p);
    const std::string text = out.Finish();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(text,
              "In-->  overloaded NEW operator (" + std::to_string(sizeof(Counted)) + ") failed\n");
}
#endif

// Made before MemMgr, from the host heap, and destroyed after it.
__attribute__((init_priority(190))) std::string earlyString(100, 'e');

TEST(OperatorsLifetime, PointersOutliveTheManagerHarmlessly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            earlyString.assign(1000, 'x'); // frees the host buffer, takes an arena block
            EXPECT_TRUE(MemMgr.Owns(earlyString.data()));
            std::exit(0); // MemMgr goes first, then earlyString gives back an arena pointer
        },
        testing::ExitedWithCode(0), "");
}

// ---- Heap reports ----

class Reports : public testing::Test {
protected:
    void SetUp() override {
        TMemoryManager_Key_Wait = [] { ++waits; };
    }
    void TearDown() override { TMemoryManager_Key_Wait = nullptr; }
    static inline int waits = 0;
};

std::string BlockText(dword index, dword size, const char* flags, const char* debug) {
    static const char* const names[] = {"USED  ", "FREE  ", "STATIC", "CACHED", "NEXT  ", "PREV  "};
    char head[64];
    std::snprintf(head, sizeof head, "--- block # %X ---\n", index);
    std::string text = head;
    text += "                SIZE   : " + std::to_string(size) + "\n";
    for (int i = 0; i < 6; ++i)
        text += std::string("                ") + names[i] + " : " +
                (flags[i] == 'Y' ? "Yes" : "No") + "\n";
    return text + "                DEBUG  : " + debug + "\n\n\n";
}

TEST_F(Reports, DumpStatsShowsTheSettings) {
    SettingsScope settings(2048, false);
    TMemoryManager_Min_Total_RAM = 8192;
    TMemoryManager_Error_Checking_Mask = 0xA5C3F00F;
    StdoutCapture out;
    MemMgr.dumpStats();
    EXPECT_EQ(out.Finish(), "The TMemoryManager object was setup using the following :\n\n"
                            "TMemoryManager_Min_Total_RAM            = 8192 Kb\n"
                            "TMemoryManager_Min_Static_RAM           = 2048 Kb\n"
                            "TMemoryManager_Error_Checking_Enabled   = false\n"
                            "TMemoryManager_Error_Checking_Mask      = A5C3F00F\n\n");
}

TEST_F(Reports, StatsShowAddressesAndCounters) {
    ScratchManager m(true);
    m->Allocate(75, kStatic);
    m->Allocate(5, kCached);
    const dword addr = m->memAddr;
    char hex8[16], hex[16], hex8c[16], hexc[16];
    std::snprintf(hex8, sizeof hex8, "%08X", addr);
    std::snprintf(hex, sizeof hex, "%X", addr);
    std::snprintf(hex8c, sizeof hex8c, "%08X", addr + 65536);
    std::snprintf(hexc, sizeof hexc, "%X", addr + 65536);
    StdoutCapture out;
    m->dumpMemStats();
    m->dumpStaticStats();
    m->dumpCachedStats();
    EXPECT_EQ(out.Finish(), "The TMemoryManager object has detected the following :\n\n"
                            "mem           = " +
                                std::string(hex8) + "\nmemAddr       = " + hex +
                                "\nmemAvail      = 262144 bytes\n"
                                "memUsed       = 0 bytes\n"
                                "memFree       = 262144 bytes\n\n"
                                "The TMemoryManager object has used static ram as follows :\n\n"
                                "staticMem     = " +
                                hex8 + "\nstaticMemAddr = " + hex +
                                "\nstaticAvail   = 65536 bytes\n"
                                "staticUsed    = 100 bytes\n"
                                "staticFree    = 65411 bytes\n\n"
                                "The TMemoryManager object has used cached ram as follows :\n\n"
                                "cacheMem      = " +
                                hex8c + "\ncacheMemAddr  = " + hexc +
                                "\ncacheAvail    = 196608 bytes\n"
                                "cacheUsed     = 30 bytes\n"
                                "cacheFree     = 196553 bytes\n\n");
}

TEST_F(Reports, DumpBlockShowsFlagsAndVerdictThenWaits) {
    ScratchManager m(true);
    unsigned char* p = m->Allocate(10, kStatic);
    waits = 0;
    StdoutCapture out;
    m->dumpBlock(BlockOf(*m, p), 0x2A);
    p[10] ^= 1;
    m->dumpBlock(p);
    p[-1] ^= 1;
    m->dumpBlock(p);
    p[10] ^= 1;
    m->dumpBlock(p);
    EXPECT_EQ(
        out.Finish(),
        BlockText(0x2A, 10, "YNYNYN", "OKAY") +
            BlockText(0xFFFF, 10, "YNYNYN", "UPPER MEMORY ADDRESS CORRUPTED!!!") +
            BlockText(0xFFFF, 10, "YNYNYN", "BOTH LOWER & UPPER MEMORY ADDRESSES CORRUPTED!!!") +
            BlockText(0xFFFF, 10, "YNYNYN", "LOWER MEMORY ADDRESS CORRUPTED!!!"));
    EXPECT_EQ(waits, 4);
}

TEST_F(Reports, NullBlockIsNamedWithoutWaiting) {
    waits = 0;
    StdoutCapture out;
    MemMgr.dumpBlock(static_cast<MemBlkHead*>(nullptr), 3);
    MemMgr.dumpBlock(static_cast<unsigned char*>(nullptr));
    EXPECT_EQ(out.Finish(), "--- attempting to dump NULL block # 3 ---\n"
                            "--- attempting to dump NULL block # FFFF ---\n");
    EXPECT_EQ(waits, 0);
}

TEST_F(Reports, HeapWalkShowsEveryBlockAndStopsBeforeADamagedOne) {
    ScratchManager m(true);
    unsigned char* a = m->Allocate(10, kStatic);
    unsigned char* b = m->Allocate(20, kStatic);
    m->Allocate(7, kCached);
    const std::string walk = "\n\n\n\n>>>>>>>> WALKING THE STATIC HEAP <<<<<<<<<<<<\n";
    const std::string blockA = BlockText(0, 10, "YNYNYN", "OKAY");
    const std::string blockB = BlockText(1, 20, "YNYNYY", "OKAY");
    const std::string rest = BlockText(2, 65536 - 30 - 75, "NYYNNY", "OKAY");
    waits = 0;
    StdoutCapture out;
    m->dumpStaticBlocks();
    m->dumpCachedBlocks();
    b[20] ^= 1; // the walk ends in front of b
    m->dumpStaticBlocks();
    b[20] ^= 1;
    a[-1] ^= 1; // the first block is shown whatever its state
    m->dumpStaticBlocks();
    EXPECT_EQ(out.Finish(),
              walk + blockA + blockB + rest +
                  "\n\n\n\n>>>>>>>> WALKING THE CACHED HEAP <<<<<<<<<<<<\n" +
                  BlockText(0, 7, "YNNYYN", "OKAY") +
                  BlockText(1, 196608 - 32 - 25, "NYNYNY", "OKAY") + walk + blockA + walk +
                  BlockText(0, 10, "YNYNYN", "LOWER MEMORY ADDRESS CORRUPTED!!!") + blockB + rest);
    EXPECT_EQ(waits, 3 + 2 + 1 + 3);
}

// Damage beyond single guard bytes: an overrun into the next block's header, a footer, a size,
// a header's flags. The walk must report it in the verdict's words and never follow a size it
// cannot trust (that read far past the arena).
struct ChainDamage {
    const char* name;
    bool guards;
    void (*damage)(TMemoryManager& m, unsigned char* a, unsigned char* b);
    dword verdictA, verdictB;
    dword shownSizeA;
};

void PrintTo(const ChainDamage& c, std::ostream* os) {
    *os << c.name;
}

constexpr dword kHugeSize = 0x7FFFFFF0;

class ChainDamageReports : public testing::TestWithParam<ChainDamage> {
protected:
    void SetUp() override {
        TMemoryManager_Key_Wait = [] {};
    }
    void TearDown() override { TMemoryManager_Key_Wait = nullptr; }
};

const char* VerdictText(dword verdict) {
    static const char* const texts[] = {"OKAY", "LOWER MEMORY ADDRESS CORRUPTED!!!",
                                        "UPPER MEMORY ADDRESS CORRUPTED!!!",
                                        "BOTH LOWER & UPPER MEMORY ADDRESSES CORRUPTED!!!"};
    return texts[verdict];
}

TEST_P(ChainDamageReports, WalkReportsTheDamageAndStopsThere) {
    const ChainDamage& c = GetParam();
    ScratchManager m(c.guards);
    unsigned char* a = m->Allocate(16, kStatic);
    unsigned char* b = m->Allocate(16, kStatic);
    c.damage(*m, a, b);
    EXPECT_EQ(m->validateBlock(BlockOf(*m, a)), c.verdictA);
    EXPECT_EQ(m->validateBlock(BlockOf(*m, b)), c.verdictB);
    StdoutCapture out;
    m->dumpStaticBlocks();
    EXPECT_EQ(out.Finish(), "\n\n\n\n>>>>>>>> WALKING THE STATIC HEAP <<<<<<<<<<<<\n" +
                                BlockText(0, c.shownSizeA, "YNYNYN", VerdictText(c.verdictA)));
}

void SetSize(TMemoryManager& m, unsigned char* payload, dword size) {
    std::memcpy(Bytes(BlockOf(m, payload)) + 1, &size, sizeof size);
}

INSTANTIATE_TEST_SUITE_P(Damage, ChainDamageReports,
                         testing::Values(
                             // Payload, upper guard, footer and the next block's whole header.
                             ChainDamage{"OverrunIntoTheNextHeader", true,
                                         [](TMemoryManager& m, unsigned char* a, unsigned char*) {
                                             std::memset(a, 0xEE, 16 + m.debugAreaSize + 4 + 5);
                                         },
                                         2, 3, 16},
                             ChainDamage{"OverrunWithoutGuards", false,
                                         [](TMemoryManager&, unsigned char* a, unsigned char*) {
                                             std::memset(a, 0xEE, 16 + 4 + 5);
                                         },
                                         2, 3, 16},
                             ChainDamage{"FooterOnly", true,
                                         [](TMemoryManager& m, unsigned char* a, unsigned char*) {
                                             std::memset(a + 16 + m.debugAreaSize, 0, 4);
                                         },
                                         2, 0, 16},
                             ChainDamage{"SizeOfTheFirstBlock", true,
                                         [](TMemoryManager& m, unsigned char* a, unsigned char*) {
                                             SetSize(m, a, kHugeSize);
                                         },
                                         2, 0, kHugeSize},
                             ChainDamage{"SizeOfTheFirstBlockWithoutGuards", false,
                                         [](TMemoryManager& m, unsigned char* a, unsigned char*) {
                                             SetSize(m, a, kHugeSize);
                                         },
                                         2, 0, kHugeSize},
                             ChainDamage{"SizeOfALaterBlock", true,
                                         [](TMemoryManager& m, unsigned char*, unsigned char* b) {
                                             SetSize(m, b, kHugeSize);
                                         },
                                         0, 2, 16},
                             ChainDamage{"FlagsOfALaterBlock", true,
                                         [](TMemoryManager& m, unsigned char*, unsigned char* b) {
                                             BlockOf(m, b)->flags = kivMEM_USED | kivMEM_FREE |
                                                                    kivMEM_STATIC | kivMEM_NEXT |
                                                                    kivMEM_PREV;
                                         },
                                         0, 1, 16}),
                         [](const auto& info) { return info.param.name; });

// ---- The heap check ----

// Switches the heap check on for one test, in a folder of its own for DEBUG.LOG.
class HeapCheck : public kivtest::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        TMemoryManager_Heap_Check = true;
    }
    void TearDown() override {
        TMemoryManager_Heap_Check = false;
        InTempDir::TearDown();
    }
};

std::string DamageLine(const char* when, const void* payload, dword size, const char* area) {
    char line[160];
    std::snprintf(line, sizeof line, "TMemoryManager %s: block %08X of %u bytes: %s damaged", when,
                  static_cast<dword>(reinterpret_cast<std::uintptr_t>(payload)), size, area);
    return line;
}

struct CheckCase {
    const char* name;
    bool below, above;
    const char* area; // null: nothing to report
    bool resize;      // ReAllocate instead of DeAllocate
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class HeapCheckAreas : public HeapCheck, public testing::WithParamInterface<CheckCase> {};

TEST_P(HeapCheckAreas, ADamagedBlockIsNamedInOneLineWhenReleasedOrResized) {
    const CheckCase& c = GetParam();
    ScratchManager m(true);
    unsigned char* p = m->Allocate(20, kStatic);
    m->Allocate(20, kStatic);
    if (c.below) p[-1] ^= 0xFF;
    if (c.above) p[20] ^= 0x01;
    StdoutCapture out;
    if (c.resize)
        m->ReAllocate(p, 10);
    else
        m->DeAllocate(p);
    const std::string text = out.Finish();
    const char* when = c.resize ? "ReAllocate" : "DeAllocate";
    const std::string line = c.area ? DamageLine(when, p, 20, c.area) : "";
    EXPECT_EQ(text, c.area ? line + "\n" : "");
    EXPECT_EQ(ReadFile("DEBUG.LOG"), c.area ? line + "\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Areas, HeapCheckAreas,
    testing::Values(CheckCase{"Intact", false, false, nullptr, false},
                    CheckCase{"Lower", true, false, "lower guard area", false},
                    CheckCase{"Upper", false, true, "upper guard area", false},
                    CheckCase{"Both", true, true, "lower and upper guard areas", false},
                    CheckCase{"IntactResized", false, false, nullptr, true},
                    CheckCase{"UpperResized", false, true, "upper guard area", true}),
    [](const auto& info) { return info.param.name; });

// Off, as it is by default, a damaged block goes back without a word.
TEST_F(HeapCheck, OffSaysNothing) {
    TMemoryManager_Heap_Check = false;
    ScratchManager m(true);
    unsigned char* p = m->Allocate(20, kStatic);
    p[20] ^= 1;
    StdoutCapture out;
    m->DeAllocate(p);
    EXPECT_EQ(out.Finish(), "");
    EXPECT_FALSE(FileExists("DEBUG.LOG"));
}

// A buffer made with new and overrun by 8 bytes is named at delete with the size asked for and
// where it was made, wherever it starts in its block: the bytes its block has beyond it are
// guarded too. Blocks of 189 bytes one after the other start at every offset from a 16-byte
// boundary.
TEST_F(HeapCheck, AnEightByteOverrunIsNamedAtDelete) {
    constexpr int kBuffers = 64;
    unsigned char* buffers[kBuffers];
    for (unsigned char*& b : buffers)
        b = new unsigned char[100];
    std::set<int> offsets;
    std::string expected;
    StdoutCapture out;
    for (unsigned char* b : buffers) {
        offsets.insert(b[-1]);
        std::memset(b, 0x11, 108);
        char start[64];
        std::snprintf(start, sizeof start, "TMemoryManager delete: object %08X of 100 bytes, ",
                      static_cast<dword>(reinterpret_cast<std::uintptr_t>(b)));
        expected +=
            std::string(start) + "allocated at *tmemmgr_test.cpp:#): written past its end\n";
        delete[] b;
    }
    const std::string text = out.Finish();
    EXPECT_TRUE(kivtest::wildcard_match(text, expected)) << text;
    EXPECT_EQ(offsets.size(), kivNEW_ALIGNMENT);
    EXPECT_TRUE(BothHeapsSound(MemMgr));
}

// Without an overrun nothing is said, whatever the object's bytes.
TEST_F(HeapCheck, AnObjectThatKeepsToItsBytesIsNotNamed) {
    StdoutCapture out;
    for (dword size : {0u, 1u, 15u, 16u, 17u, 100u}) {
        auto* buffer = new unsigned char[size];
        std::memset(buffer, 0x11, size);
        delete[] buffer;
    }
    EXPECT_EQ(out.Finish(), "");
}

// When the manager goes, every block is checked and the blocks still in use are listed.
TEST_F(HeapCheck, AtTheEndDamageIsNamedAndTheBlocksInUseAreListed) {
    StdoutCapture out;
    std::string damage, list;
    {
        ScratchManager m(true);
        unsigned char* a = m->Allocate(40, kStatic);
        unsigned char* gone = m->Allocate(8, kStatic);
        unsigned char* c = m->Allocate(7, kCached);
        m->DeAllocate(gone);
        c[-3] ^= 1;
        damage = DamageLine("at exit", c, 7, "lower guard area");
        char lines[128];
        std::snprintf(lines, sizeof lines, "  %08X 40 bytes static\r\n  %08X 7 bytes cached\r\n",
                      static_cast<dword>(reinterpret_cast<std::uintptr_t>(a)),
                      static_cast<dword>(reinterpret_cast<std::uintptr_t>(c)));
        list = lines;
    }
    EXPECT_EQ(out.Finish(), damage + "\n");
    EXPECT_EQ(ReadFile("DEBUG.LOG"),
              damage + "\r\nTMemoryManager at exit: 2 blocks still in use\r\n" + list);
}

// The program's own manager does the same when the program ends.
// The child runs the test again from its start, in a folder of its own: it leaves that for this
// test's folder, which it learns from the environment (set here, kept as it is in the child).
TEST_F(HeapCheck, TheProgramsEndListsWhatItLeftInUse) {
    constexpr const char* kFolder = "KIVTEST_HEAP_CHECK_FOLDER";
    setenv(kFolder, std::filesystem::current_path().c_str(), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::filesystem::path own = std::filesystem::current_path();
            std::filesystem::current_path(std::getenv(kFolder));
            std::filesystem::remove(own);
            MemMgr.Allocate(12345, kCached);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv(kFolder);
    const std::string log = ReadFile("DEBUG.LOG");
    EXPECT_NE(log.find("TMemoryManager at exit: "), std::string::npos) << log.substr(0, 200);
    EXPECT_NE(log.find(" 12345 bytes cached\r\n"), std::string::npos);
}

// Without a keyboard driver's wait the report reads one key from the console.
TEST(ReportsConsole, DumpBlockReadsOneKey) {
    ScratchManager m(true);
    unsigned char* p = m->Allocate(1, kStatic);
    StdoutCapture out;
    m->dumpBlock(p);
    out.Finish();
    EXPECT_EQ(getch(), 'b');
}

} // namespace
