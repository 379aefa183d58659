// A queue of key transitions: every press and release the keyboard driver sees, in order, so a
// key pressed and released between two looks at the key table (a tap within one frame) is still
// seen. Auto-repeats are not transitions and are not queued.
#pragma once

#include <kiv20/tkeybrd.h>

namespace kit {

// One press or release, as the queue recorded it.
struct KeyTransition {
    dword key = 0;        // the key index (see keys.h)
    bool pressed = false; // true: went down; false: came up
    dword modifiers = 0;  // GetModifiers() just after the transition
    // A press of a key that was already down: its auto-repeat, counted anew after a Flush().
    bool again = false;
};

// Hooks the keyboard interrupt in front of the keyboard driver's own handler, which must be in
// the vector (create TheKeyboard first), and records what each interrupt changed in the key
// table. One queue at a time; delete it before the keyboard driver. A Flush() of the driver
// queues nothing; a key held across it is queued again at its next auto-repeat, when the driver
// counts it as held again, and its release is queued as usual.
class TKeyQueue {
public:
    static constexpr dword kCapacity = 256;

    TKeyQueue();
    ~TKeyQueue();
    TKeyQueue(const TKeyQueue&) = delete;
    TKeyQueue& operator=(const TKeyQueue&) = delete;

    bool Installed() const { return installed; } // false: no keyboard driver, or a second queue
    // The oldest transition not yet taken; false when there is none.
    bool Pop(KeyTransition* transition);
    bool Empty() const;
    void Clear();
    // Waits for a new press and answers its key: what was queued before is dropped, and neither
    // an auto-repeat nor a key still held from before the wait counts (the key that started a
    // pause, say). The press is taken from the queue; the processor is given back meanwhile, and
    // the machine knows the program waits for a key. 0 when no queue is installed.
    dword WaitForPress();
    // Transitions dropped because the queue was full (kCapacity waiting), since it was made.
    dword Lost() const;

private:
    bool installed = false;
    InterruptHandler chained = nullptr;
};

// The queue's handler, as it stands in vector 9 while a queue is installed.
void KeyQueue_Isr();

} // namespace kit
