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
// Whether each key index was down when the handler last looked.
volatile bool wasDown[kivKEY_TABLE_SIZE];

void Record(dword key, bool pressed) {
    if (head - tail >= TKeyQueue::kCapacity) {
        lost = lost + 1;
        return;
    }
    KeyTransition& t = slots[head % TKeyQueue::kCapacity];
    t.key = key;
    t.pressed = pressed;
    t.modifiers = TheKeyboard ? TheKeyboard->GetModifiers() : 0;
    head = head + 1;
}

// Compares the key table with what was last seen. A key that went from held to "never seen"
// was forgotten by a Flush and is not reported as released.
void Compare() {
    for (dword key = 0; key < kivKEY_TABLE_SIZE; ++key) {
        unsigned char state = keyTable[key];
        bool down = state == kbdPressed;
        if (down == wasDown[key]) continue;
        wasDown[key] = down;
        if (down || state == kbdReleased) Record(key, down);
    }
}

} // namespace

void KeyQueue_Isr() {
    // The driver reads the controller, updates the key table and ends the interrupt; what it
    // changed is then read with interrupts masked again, as a nested interrupt would race it.
    driverIsr();
    _disable();
    Compare();
}

TKeyQueue::TKeyQueue() {
    if (theQueue || !TheKeyboard) return;
    chained = _dos_getvect(kKeyboardVector);
    _disable();
    driverIsr = chained;
    head = 0;
    tail = 0;
    lost = 0;
    for (dword key = 0; key < kivKEY_TABLE_SIZE; ++key)
        wasDown[key] = keyTable[key] == kbdPressed;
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

dword TKeyQueue::Lost() const {
    return lost;
}

} // namespace kit
