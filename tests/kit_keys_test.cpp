// Key names and the key queue on the keyboard driver, fed scan codes through the machine's
// keyboard controller: every named key as the key scripts name it, taps within one look, repeats,
// modifiers, a flush, a full queue, and taking the hook down in either order.
#include <gtest/gtest.h>

#include <kiv20/kit/keyqueue.h>
#include <kiv20/kit/keys.h>

#include <cstring>
#include <vector>

#include "pc/devices/keyboard.h"
#include "pc/host/keys.h"
#include "support/in_temp_dir.h"

namespace {

using kit::KeyTransition;

// Waits until the handler has taken every byte sent. There is no time limit: if keyboard
// interrupts stay off, this loops for ever.
void Settle() {
    while (pc::keyboard::input_pending())
        delay(1);
}

// Bytes one at a time, each taken by the handler before the next, or all at once, so the
// foreground looks only after every one of them was handled.
void Send(const std::vector<unsigned char>& bytes) {
    for (unsigned char byte : bytes) {
        // A failed ASSERT leaves only Send, not the test that called it, which runs on with the
        // remaining bytes unsent.
        ASSERT_TRUE(pc::keyboard::send(&byte, 1));
        Settle();
    }
}

pc::keys::Key Lookup(const char* name) {
    pc::keys::Key key;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a void function.
    EXPECT_TRUE(pc::keys::lookup(name, std::strlen(name), &key)) << name;
    return key;
}

class KeysTest : public kivtest::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        keyboard = new TKeyboard;
    }
    void TearDown() override {
        // Reverse order of SetUp: the driver goes while the temporary folder is still in place.
        delete keyboard;
        InTempDir::TearDown();
    }
    // Owned by the fixture. A test that deletes the driver itself must put a new one here, or
    // TearDown deletes it twice.
    TKeyboard* keyboard = nullptr;
};

TEST_F(KeysTest, EveryNamedKeyIsHeldUnderItsNameAsKeyScriptsSpellIt) {
    dword named = 0;
    // Goes through the whole table and skips entries without a name. For the rest, the name must
    // lead back to the same key, and pressing what the key scripts call by that name must mark
    // exactly that entry as held.
    for (dword key = 0; key < kivKEY_TABLE_SIZE; ++key) {
        const char* name = kit::KeyName(key);
        if (!name) continue;
        ++named;
        SCOPED_TRACE(name);
        EXPECT_EQ(kit::KeyByName(name), key);
        pc::keys::press(Lookup(name));
        Settle();
        EXPECT_TRUE(kit::IsHeld(key));
        // A count of 2 would mean that a key sending several bytes was taken for two, or that the
        // key before it was never released.
        EXPECT_EQ(keyCnt, 1u) << "only this key";
        pc::keys::release(Lookup(name));
        Settle();
        EXPECT_FALSE(kit::IsHeld(key));
    }
    // Without this count the loop would also pass if KeyName gave no names at all.
    EXPECT_EQ(named, 87u) << "the 101-key keyboard less the grey keys' twins";
    EXPECT_EQ(kit::KeyName(0), nullptr);
    EXPECT_EQ(kit::KeyByName("nosuchkey"), 0u);
    // The table size is one past the last valid key, so the answer has to be false and not
    // whatever lies behind the table.
    EXPECT_FALSE(kit::IsHeld(kivKEY_TABLE_SIZE));
}

TEST_F(KeysTest, ModifierQuestionsSeeEitherSide) {
    struct Case {
        const char* name;
        bool shift, ctrl, alt;
    };
    const Case cases[] = {{"lshift", true, false, false}, {"rshift", true, false, false},
                          {"lctrl", false, true, false},  {"rctrl", false, true, false},
                          {"lalt", false, false, true},   {"ralt", false, false, true}};
    // All three questions are put for each key, so a Ctrl that also counted as Shift would show.
    for (const Case& c : cases) {
        pc::keys::press(Lookup(c.name));
        Settle();
        EXPECT_EQ(kit::ShiftHeld(), c.shift) << c.name;
        EXPECT_EQ(kit::CtrlHeld(), c.ctrl) << c.name;
        EXPECT_EQ(kit::AltHeld(), c.alt) << c.name;
        pc::keys::release(Lookup(c.name));
        Settle();
    }
}

// Empties the queue, oldest transition first, until Pop returns false.
std::vector<KeyTransition> Drain(kit::TKeyQueue& queue) {
    std::vector<KeyTransition> all;
    KeyTransition t;
    while (queue.Pop(&t))
        all.push_back(t);
    return all;
}

TEST_F(KeysTest, TheQueueKeepsEveryTransitionInOrder) {
    struct Expected {
        dword key;
        bool pressed;
        dword modifiers;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        std::vector<Expected> queued;
    };
    // A release is the press code with the top bit set: 0x1E goes down, 0x9E comes up. E0 2A and
    // E0 AA around the grey Left key are the fake shift, which must give neither an entry nor a
    // modifier. The modifiers are those after the transition: the press of Shift already carries
    // 0x01, its release carries 0.
    const Case cases[] = {
        {"a tap", {0x1E, 0x9E}, {{kit::kKeyA, true, 0}, {kit::kKeyA, false, 0}}},
        {"auto-repeat is no transition",
         {0x1E, 0x1E, 0x1E, 0x9E},
         {{kit::kKeyA, true, 0}, {kit::kKeyA, false, 0}}},
        {"a grey key and a fake shift",
         {0xE0, 0x2A, 0xE0, 0x4B, 0xE0, 0xCB, 0xE0, 0xAA},
         {{kit::kKeyLeft, true, 0}, {kit::kKeyLeft, false, 0}}},
        {"Shift held around a key",
         {0x2A, 0x1F, 0x9F, 0xAA},
         {{kit::kKeyLeftShift, true, 0x01},
          {kit::kKeyS, true, 0x01},
          {kit::kKeyS, false, 0x01},
          {kit::kKeyLeftShift, false, 0}}},
        {"two keys overlapping",
         {0x1E, 0x30, 0x9E, 0xB0},
         {{kit::kKeyA, true, 0},
          {kit::kKeyB, true, 0},
          {kit::kKeyA, false, 0},
          {kit::kKeyB, false, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made inside the loop so that each queue is gone, and its hook with it, before the next
        // one is installed; two at once are refused.
        kit::TKeyQueue queue;
        ASSERT_TRUE(queue.Installed());
        // All bytes before the foreground looks: a tap within one frame.
        ASSERT_TRUE(pc::keyboard::send(c.bytes.data(), c.bytes.size()));
        Settle();
        std::vector<KeyTransition> got = Drain(queue);
        // Must stop the test on a mismatch, since the loop below uses the size of got to index
        // c.queued.
        ASSERT_EQ(got.size(), c.queued.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, c.queued[i].key) << i;
            EXPECT_EQ(got[i].pressed, c.queued[i].pressed) << i;
            EXPECT_EQ(got[i].modifiers, c.queued[i].modifiers) << i;
        }
        EXPECT_TRUE(queue.Empty());
        // Each case releases what it presses; a key left held would spoil the next case.
        EXPECT_EQ(keyCnt, 0u);
    }
}

TEST_F(KeysTest, AFlushQueuesNothingAndAHeldKeyComesBackAtItsRepeat) {
    kit::TKeyQueue queue;
    Send({0x1E});
    // The flush forgets that A is down but queues no release. The next 0x1E, really a repeat,
    // therefore counts as a new press, which is why A goes down twice in the expected list and
    // comes up once.
    keyboard->Flush();
    Send({0x30, 0x1E, 0x9E, 0xB0});
    std::vector<KeyTransition> got = Drain(queue);
    const std::pair<dword, bool> expected[] = {{kit::kKeyA, true},
                                               {kit::kKeyB, true},
                                               {kit::kKeyA, true},
                                               {kit::kKeyA, false},
                                               {kit::kKeyB, false}};
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, expected[i].first) << i;
        EXPECT_EQ(got[i].pressed, expected[i].second) << i;
    }
}

TEST_F(KeysTest, AFullQueueCountsWhatItDropsAndClearEmptiesIt) {
    kit::TKeyQueue queue;
    // A tap is two transitions, so with an even capacity these taps make kCapacity + 6 of them,
    // and the last six find no room.
    for (dword i = 0; i < kit::TKeyQueue::kCapacity / 2 + 3; ++i)
        Send({0x1E, 0x9E});
    EXPECT_EQ(queue.Lost(), 6u);
    KeyTransition first;
    ASSERT_TRUE(queue.Pop(&first));
    EXPECT_TRUE(first.pressed);
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    // After an overflow and a Clear the queue has to take new keys again, here one press and one
    // release.
    Send({0x30, 0xB0});
    EXPECT_EQ(Drain(queue).size(), 2u);
}

TEST_F(KeysTest, TheHookComesDownInEitherOrderAndOneQueueAtATime) {
    // Vector 9 is the keyboard interrupt. With the fixture's driver installed it holds the
    // driver's handler, which the queue must put back.
    InterruptHandler driver = _dos_getvect(9);
    {
        kit::TKeyQueue queue;
        EXPECT_EQ(_dos_getvect(9), kit::KeyQueue_Isr);
        // Refused because the first queue is still alive. It is also destroyed first, and that
        // must not disturb the first queue's hook.
        kit::TKeyQueue second;
        EXPECT_FALSE(second.Installed());
    }
    EXPECT_EQ(_dos_getvect(9), driver);
    // The driver taken down first puts the system's handler back; the queue leaves it there.
    auto* queue = new kit::TKeyQueue;
    delete keyboard;
    InterruptHandler system = _dos_getvect(9);
    EXPECT_NE(system, kit::KeyQueue_Isr);
    // The queue was installed over the driver's handler. Putting that back now would leave the
    // interrupt with the handler of a deleted driver.
    delete queue;
    EXPECT_EQ(_dos_getvect(9), system);
    // The old pointer is dangling, and TearDown deletes whatever is here.
    keyboard = new TKeyboard;
}

// A plain TEST without the fixture, so no TKeyboard exists when the queue is made.
TEST(KeyQueueTest, WithoutAKeyboardDriverNothingIsHooked) {
    InterruptHandler before = _dos_getvect(9);
    kit::TKeyQueue queue;
    EXPECT_FALSE(queue.Installed());
    EXPECT_EQ(_dos_getvect(9), before);
    KeyTransition t;
    EXPECT_FALSE(queue.Pop(&t));
}

} // namespace
