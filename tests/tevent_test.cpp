// The event record: construction, the two forms of Set and their argument orders, Post.
#include <gtest/gtest.h>

#include "kiv20/tevent.h"

namespace {

// Makes a pointer out of a plain number, so that theData can be given a recognisable value. The
// tests only compare these pointers; nothing here may read through one, as no memory lies behind
// Data(5).
unsigned char* Data(std::uintptr_t n) {
    return reinterpret_cast<unsigned char*>(n);
}

TEST(TEventTest, ARecordStartsEmptyAndTheConstructorsSetAsSetDoes) {
    TEvent empty;
    EXPECT_EQ(empty.theType, 0u);
    EXPECT_EQ(empty.theEvent, 0u);
    EXPECT_EQ(empty.theDest, nullptr);
    EXPECT_EQ(empty.theData, nullptr);

    int target = 0;
    TEvent addressed(0x10000004, &target, 77, Data(5)); // destination before the event
    EXPECT_EQ(addressed.theType, 0x10000004u);
    EXPECT_EQ(addressed.theDest, &target);
    EXPECT_EQ(addressed.theEvent, 77u);
    EXPECT_EQ(addressed.theData, Data(5));

    TEvent plain(0x20000004, 0xF0000001, Data(0x0F0F0F0F));
    EXPECT_EQ(plain.theType, 0x20000004u);
    EXPECT_EQ(plain.theEvent, 0xF0000001u);
    EXPECT_EQ(plain.theDest, nullptr);
    EXPECT_EQ(plain.theData, Data(0x0F0F0F0F));
}

TEST(TEventTest, SetWithoutADestinationClearsTheOneBefore) {
    int target = 0;
    TEvent e;
    e.Set(1, &target, 2, Data(3));
    // The first Set leaves a real address in theDest, so the null expected below can only come
    // from this shorter form writing it. On a fresh record the check would prove nothing.
    e.Set(4, 5, Data(6));
    EXPECT_EQ(e.theType, 4u);
    EXPECT_EQ(e.theEvent, 5u);
    EXPECT_EQ(e.theDest, nullptr);
    EXPECT_EQ(e.theData, Data(6));
}

TEST(TEventTest, PostAnswersTrueAndChangesNothing) {
    int target = 0;
    TEvent empty;
    // Type, event and data are 9, 8 and 7, all different, so that a swapped or altered field would
    // show after Post.
    TEvent full(9, &target, 8, Data(7));
    EXPECT_TRUE(empty.Post());
    EXPECT_TRUE(full.Post());
    EXPECT_EQ(empty.theType, 0u);
    EXPECT_EQ(empty.theDest, nullptr);
    EXPECT_EQ(full.theType, 9u);
    EXPECT_EQ(full.theDest, &target);
    EXPECT_EQ(full.theEvent, 8u);
    EXPECT_EQ(full.theData, Data(7));
}

} // namespace
