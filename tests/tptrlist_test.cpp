// The pointer list: lowest-slot filling, doubling, the gap DelPtr closes, and what its walkers
// (NumPtrs, then ElemPtr below it) are promised.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "kiv20/tptrlist.h"
#include "support/heap_hog.h"

namespace {

// Distinct fake pointers; the list never looks into what it holds.
unsigned char* Item(std::uintptr_t n) {
    return reinterpret_cast<unsigned char*>(0x1000 + 16 * n);
}

// Everything the timer driver's walk meets: ElemPtr(i) for i below NumPtrs(), nulls skipped.
std::vector<unsigned char*> Walk(const TPtrList& list) {
    std::vector<unsigned char*> seen;
    for (dword i = 0; i < list.NumPtrs(); ++i)
        if (unsigned char* p = list.ElemPtr(i)) seen.push_back(p);
    return seen;
}

TEST(TPtrListTest, GrowsByDoublingWhenEverySlotIsTaken) {
    TPtrList list("timers", 100);
    for (std::uintptr_t i = 0; i < 100; ++i)
        ASSERT_TRUE(list.AddPtr(Item(i)));
    EXPECT_TRUE(list.AddPtr(Item(100)));
    EXPECT_EQ(list.NumPtrs(), 101u);
    for (std::uintptr_t i = 0; i <= 100; ++i)
        EXPECT_EQ(list.ElemPtr(i), Item(i)) << i;
    EXPECT_EQ(list.ElemPtr(101), nullptr); // the grown part starts empty
    // 200 slots now: 99 more fit before the next growth, which doubles again.
    for (std::uintptr_t i = 101; i < 500; ++i)
        ASSERT_TRUE(list.AddPtr(Item(i)));
    EXPECT_EQ(Walk(list).size(), 500u);
}

TEST(TPtrListTest, AListOfNoSlotsNeverAcceptsAPointer) {
    TPtrList list("empty", 0);
    EXPECT_FALSE(list.AddPtr(Item(1)));
    EXPECT_FALSE(list.AddPtr(Item(2)));
    EXPECT_EQ(list.NumPtrs(), 0u);
    EXPECT_EQ(list.ElemPtr(0), nullptr);
}

TEST(TPtrListTest, ElemPtrAnswersNullOutsideTheUsedPositionsAndForHoles) {
    TPtrList list("holes", 4);
    EXPECT_EQ(list.ElemPtr(0), nullptr);
    EXPECT_TRUE(list.AddPtr(Item(0)));
    EXPECT_TRUE(list.AddPtr(nullptr)); // takes position 1 and leaves it a hole
    EXPECT_EQ(list.NumPtrs(), 1u);
    EXPECT_EQ(list.ElemPtr(1), nullptr);
    EXPECT_EQ(list.ElemPtr(2), nullptr);
    EXPECT_EQ(list.ElemPtr(0xFFFFFFFF), nullptr);
    EXPECT_TRUE(list.AddPtr(Item(2))); // the lowest empty slot is the hole
    EXPECT_EQ(list.ElemPtr(1), Item(2));
    EXPECT_EQ(list.ElemPtr(2), nullptr);
}

TEST(TPtrListTest, DelPtrRemovesTheLowestOccurrenceAndClosesTheGap) {
    TPtrList list("list", 8);
    EXPECT_FALSE(list.DelPtr(Item(1))); // nothing listed yet
    for (std::uintptr_t n : {1, 2, 3, 2})
        list.AddPtr(Item(n));
    EXPECT_FALSE(list.DelPtr(Item(9)));
    EXPECT_EQ(list.NumPtrs(), 4u);
    EXPECT_TRUE(list.DelPtr(Item(2)));
    EXPECT_EQ(Walk(list), (std::vector<unsigned char*>{Item(1), Item(3), Item(2)}));
    EXPECT_EQ(list.ElemPtr(3), nullptr);
    EXPECT_TRUE(list.AddPtr(Item(4))); // goes behind the others, where the gap closed
    EXPECT_EQ(list.ElemPtr(3), Item(4));
}

TEST(TPtrListTest, WalkersMeetEveryListedPointerAfterRandomAddsAndDeletes) {
    std::mt19937 random(12345);
    TPtrList list("random", 3);
    std::map<unsigned char*, int> listed;
    for (int step = 0; step < 3000; ++step) {
        unsigned char* p = Item(random() % 40);
        if (random() % 2 == 0) {
            ASSERT_TRUE(list.AddPtr(p));
            ++listed[p];
        } else {
            ASSERT_EQ(list.DelPtr(p), listed[p] > 0);
            if (listed[p] > 0) --listed[p];
        }
        std::map<unsigned char*, int> walked;
        for (unsigned char* q : Walk(list))
            ++walked[q];
        std::erase_if(listed, [](const auto& entry) { return entry.second == 0; });
        ASSERT_EQ(walked, listed) << "after step " << step;
    }
}

TEST(TPtrListTest, AFullListThatCannotGrowKeepsItsContents) {
    TPtrList list("full", 4);
    for (std::uintptr_t i = 0; i < 4; ++i)
        list.AddPtr(Item(i));
    kivtest::StaticHeapHog hog;
    bool added = list.AddPtr(Item(4));
    hog.Release();
    EXPECT_FALSE(added);
    EXPECT_EQ(Walk(list), (std::vector<unsigned char*>{Item(0), Item(1), Item(2), Item(3)}));
    EXPECT_TRUE(list.AddPtr(Item(4))); // with room again it grows
}

TEST(TPtrListTest, DestroyingTheListGivesItsSlotsBack) {
    dword usedBefore = MemMgr.staticUsed;
    auto* list = new TPtrList("short-lived", 50);
    for (std::uintptr_t i = 0; i < 120; ++i)
        list->AddPtr(Item(i));
    delete list;
    EXPECT_EQ(MemMgr.staticUsed, usedBefore);
}

} // namespace
