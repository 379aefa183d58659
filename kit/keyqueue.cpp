#include <kiv20/kit/keyqueue.h>

namespace kit {
namespace {

constexpr unsigned kKeyboardVector = 9;

// Shared with KeyQueue_Isr: the handler writes `head` and the slots, the foreground `tail`.
KeyTransition slots[TKeyQueue::kCapacity];
volatile dword head = 0; // transitions written, ever
volatile dword tail = 0; // transitions taken, ever
volatile dword lost = 0;
InterruptHandler driverIsr = nullptr; // the keyboard driver's handler, called first
TKeyQueue* theQueue = nullptr;
// The key table as the handler last saw it, and which keys went down and not yet up (a Flush
// forgets that a key is down; the keyboard does not).
volatile unsigned char seen[kivKEY_TABLE_SIZE];
volatile bool down[kivKEY_TABLE_SIZE];

constexpr unsigned kPicMask = 0x21;
constexpr unsigned kKeyboardIrqBit = 0x02;

void Record(dword key, bool pressed) {
    if (head - tail >= TKeyQueue::kCapacity) {
        lost = lost + 1;
        return;
    }
    KeyTransition& t = slots[head % TKeyQueue::kCapacity];
    t.key = key;
    t.pressed = pressed;
    t.again = pressed && down[key];
    down[key] = pressed;
    t.modifiers = TheKeyboard ? TheKeyboard->GetModifiers() : 0;
    head = head + 1;
}

// Queues what the key table says changed. A key that became "never seen" was forgotten by a
// Flush: nothing happened on the keyboard, so nothing is queued.
void Compare() {
    for (dword key = 0; key < kivKEY_TABLE_SIZE; ++key) {
        unsigned char state = keyTable[key];
        if (state == seen[key]) continue;
        seen[key] = state;
        if (state != kbdNeither) Record(key, state == kbdPressed);
    }
}

} // namespace

void KeyQueue_Isr() {
    // The driver ends the interrupt and enables interrupts before it returns, so the next byte
    // would be handled inside it, before this one's change is read: the keyboard's line stays
    // masked at the interrupt controller until the change is queued.
    outp(kPicMask, inp(kPicMask) | kKeyboardIrqBit);
    driverIsr();
    _disable();
    Compare();
    outp(kPicMask, inp(kPicMask) & ~kKeyboardIrqBit);
}

TKeyQueue::TKeyQueue() {
    if (theQueue || !TheKeyboard) return;
    chained = _dos_getvect(kKeyboardVector);
    _disable();
    driverIsr = chained;
    head = 0;
    tail = 0;
    lost = 0;
    for (dword key = 0; key < kivKEY_TABLE_SIZE; ++key) {
        seen[key] = keyTable[key];
        down[key] = keyTable[key] == kbdPressed;
    }
    _dos_setvect(kKeyboardVector, KeyQueue_Isr);
    _enable();
    theQueue = this;
    installed = true;
}

TKeyQueue::~TKeyQueue() {
    if (!installed) return;
    // The driver may have been removed first and put the system's handler back: leave that.
    if (_dos_getvect(kKeyboardVector) == KeyQueue_Isr) _dos_setvect(kKeyboardVector, chained);
    theQueue = nullptr;
}

bool TKeyQueue::Pop(KeyTransition* transition) {
    if (!installed || tail == head) return false;
    *transition = slots[tail % kCapacity];
    tail = tail + 1;
    return true;
}

bool TKeyQueue::Empty() const {
    return !installed || tail == head;
}

void TKeyQueue::Clear() {
    tail = head;
}

dword TKeyQueue::WaitForPress() {
    if (!installed) return 0;
    Clear();
    KeyTransition t;
    for (bool first = true;; first = false) {
        while (Pop(&t))
            if (t.pressed && !t.again) return t.key;
        first ? _dos_keywait() : _dos_keywait_on();
    }
}

dword TKeyQueue::Lost() const {
    return lost;
}

} // namespace kit
