#include "tkeybrd.h"

#include <cstdint>
#include <cstdio>

#include "tmemmgr.h"

TKeyboard* TheKeyboard = nullptr;
volatile unsigned char keyTable[kivKEY_TABLE_SIZE] = {};
volatile dword keyCnt = 0;
volatile unsigned char rawKey = 0;
volatile dword keyInterrupts = 0;
volatile bool keyPrefixed = false;
// Built during static initialisation, before the memory manager: it allocates nothing.
TEvent keyEvent;
InterruptHandler Old_Keyboard_Isr = nullptr;

// By scan code: Esc, the digit row, Backspace, Tab, the three letter rows with their
// punctuation, Enter. 0 where the key types nothing.
const unsigned char asciiTable[kivASCII_TABLE_SIZE] = {
    0x00, 0x1B, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x2D, 0x3D,
    0x08, 0x09, 0x71, 0x77, 0x65, 0x72, 0x74, 0x79, 0x75, 0x69, 0x6F, 0x70, 0x5B, 0x5D,
    0x0D, 0x00, 0x61, 0x73, 0x64, 0x66, 0x67, 0x68, 0x6A, 0x6B, 0x6C, 0x3B, 0x27, 0x60,
    0x00, 0x5C, 0x7A, 0x78, 0x63, 0x76, 0x62, 0x6E, 0x6D, 0x2C, 0x2E, 0x2F,
};
const unsigned char shiftAsciiTable[kivASCII_TABLE_SIZE] = {
    0x00, 0x1B, 0x21, 0x40, 0x23, 0x24, 0x25, 0x5E, 0x26, 0x2A, 0x28, 0x29, 0x5F, 0x2B,
    0x00, 0x00, 0x51, 0x57, 0x45, 0x52, 0x54, 0x59, 0x55, 0x49, 0x4F, 0x50, 0x7B, 0x7D,
    0x0D, 0x00, 0x41, 0x53, 0x44, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C, 0x3A, 0x22, 0x7E,
    0x00, 0x7C, 0x5A, 0x58, 0x43, 0x56, 0x42, 0x4E, 0x4D, 0x3C, 0x3E, 0x3F,
};

namespace {

bool WaitForTraceOut() {
    if (!TheKeyboard) return false;
    TheKeyboard->WaitForKeypress();
    return true;
}

constexpr unsigned kivKEYBOARD_VECTOR = 9;
constexpr unsigned kivKEYBOARD_DATA = 0x60;
constexpr unsigned kivKEYBOARD_CONTROL = 0x61;
constexpr unsigned kivCONTROL_ACK = 0x80;  // bit 7 pulsed to acknowledge the byte
constexpr unsigned kivCONTROL_KEEP = 0x02; // bit 1, left set by the acknowledge
constexpr unsigned kivPIC_COMMAND = 0x20;
constexpr unsigned kivEND_OF_INTERRUPT = 0x20;
constexpr unsigned char kivBREAK_BIT = 0x80;
constexpr dword kivPREFIX_CODE = 0x60; // the prefix byte 0xE0 without its break bit
constexpr dword kivNO_KEY = 0xFFFFFFFF;
constexpr dword kivKEY_EVENT = 2;
constexpr dword kivSPACE_BAR = 57;
constexpr dword kivSHIFT_BITS = 0x03;

// Presses the handler has counted (those that raise keyCnt), so that a wait sees a key that was
// pressed and released before it looked again: a busy host may run both interrupts in a row.
volatile dword keyPresses = 0;

// Drivers whose handler is in the vector. Only the first records the vector it replaces and
// only the last puts it back, so the system's handler returns whichever driver goes first.
dword installedDrivers = 0;

dword Modifiers() {
    dword bits = 0;
    for (dword index = kivKEY_LEFT_SHIFT; index <= kivKEY_RIGHT_ALT; ++index)
        if (keyTable[index] == kbdPressed) bits |= 1u << (index - kivKEY_LEFT_SHIFT);
    return bits;
}

// The key index of a scan code after the bytes before it, or kivNO_KEY for a prefix and for
// the fake shift that some keyboards send around grey keys.
dword KeyIndex(dword scan) {
    if (keyInterrupts == 0) {
        switch (scan) {
        case 0x2A:
            return kivKEY_LEFT_SHIFT;
        case 0x36:
            return kivKEY_RIGHT_SHIFT;
        case 0x1D:
            return kivKEY_LEFT_CTRL;
        case 0x38:
            return kivKEY_LEFT_ALT;
        case kivPREFIX_CODE:
            keyPrefixed = true;
            keyInterrupts = 1;
            return kivNO_KEY;
        default:
            return scan;
        }
    }
    keyInterrupts = 0;
    switch (scan) {
    case 0x2A:
        keyPrefixed = false;
        return kivNO_KEY;
    case 0x1C:
        return 28; // keypad Enter acts as Enter
    case 0x35:
        return 53; // keypad slash acts as slash
    case 0x1D:
        return kivKEY_RIGHT_CTRL;
    case 0x38:
        return kivKEY_RIGHT_ALT;
    default:
        // The grey cursor and editing keys share the indices of their keypad twins.
        keyPrefixed = false;
        return scan;
    }
}

bool IsModifier(dword index) {
    return index >= kivKEY_LEFT_SHIFT && index <= kivKEY_RIGHT_ALT;
}

// The block reports of the memory manager wait here while a driver owns the keyboard.
void KeyWaitThroughDriver() {
    if (TheKeyboard) {
        TheKeyboard->WaitForKeypress();
    } else {
        getch();
    }
}

} // namespace

void Keyboard_Isr() {
    _disable();
    rawKey = static_cast<unsigned char>(inp(kivKEYBOARD_DATA));
    unsigned control = inp(kivKEYBOARD_CONTROL) | kivCONTROL_ACK | kivCONTROL_KEEP;
    outp(kivKEYBOARD_CONTROL, control);
    outp(kivKEYBOARD_CONTROL, control & ~kivCONTROL_ACK);

    unsigned char raw = rawKey;
    bool press = raw < kivBREAK_BIT;
    dword index = KeyIndex(raw & ~kivBREAK_BIT & 0xFF);
    if (index != kivNO_KEY) {
        dword code;
        if (press) {
            if (keyTable[index] != kbdPressed) {
                keyCnt = keyCnt + 1;
                keyPresses = keyPresses + 1;
            }
            keyTable[index] = kbdPressed;
            code = kivKEY_PRESSED + index;
        } else {
            if (keyTable[index] == kbdPressed) keyCnt = keyCnt - 1;
            keyTable[index] = kbdReleased;
            code = index;
        }
        if (!IsModifier(index)) {
            // The modifier bits travel in theData as a number.
            keyEvent.Set(
                kivKEY_EVENT, code,
                reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(Modifiers())));
            keyEvent.Post();
        }
    }
    _enable();
    outp(kivPIC_COMMAND, kivEND_OF_INTERRUPT);
}

TKeyboard::TKeyboard() : TObject("KIV2.0 Keyboard Interrupt Driver") {
    if (TheKeyboard)
        TraceOut(kivTRACE_ERROR,
                 "In--> TheKeyboard CONSTRUCTOR~The Keyboard Handler is already installed!!\n");
    while (kbhit())
        getch();
    for (dword i = 0; i < kivKEY_TABLE_SIZE; ++i)
        keyTable[i] = kbdNeither;
    installed = false;
    installISR();
    replaced = TheKeyboard;
    TheKeyboard = this;
    kivTraceOutHooks.waitForKeypress = WaitForTraceOut;
}

TKeyboard::~TKeyboard() {
    removeISR();
    // The driver this one replaced takes over again; a driver that goes while a later one is
    // current just leaves the chain.
    if (TheKeyboard == this) {
        TheKeyboard = replaced;
    } else {
        for (TKeyboard* k = TheKeyboard; k; k = k->replaced) {
            if (k->replaced == this) {
                k->replaced = replaced;
                break;
            }
        }
    }
}

bool TKeyboard::IsHit() {
    return keyCnt > 0;
}

void TKeyboard::Flush() {
    // A transition arriving halfway would leave the count and the table disagreeing.
    _disable();
    keyCnt = 0;
    for (dword i = 0; i < kivKEY_TABLE_SIZE; ++i)
        keyTable[i] = kbdNeither;
    _enable();
}

void TKeyboard::WaitForKeypress() {
    std::fflush(stdout); // what asked for the key must be on the console before the wait
    if (installedDrivers == 0) {
        // No handler of ours is counting keys: they go to the BIOS buffer.
        while (kbhit())
            getch();
        getch();
        return;
    }
    // The machine learns that the program waits for a key, once for the whole wait: a release
    // that comes meanwhile does not end it.
    const dword pressesBefore = keyPresses;
    for (bool first = true; !IsHit() && keyPresses == pressesBefore; first = false)
        first ? _dos_keywait() : _dos_keywait_on();
    Flush();
}

dword TKeyboard::GetModifiers() {
    return Modifiers();
}

unsigned char TKeyboard::AsAscii(dword code, dword modifiers) {
    dword c = code > kivKEY_PRESSED ? code - kivKEY_PRESSED : code;
    if (c == kivSPACE_BAR) return ' ';
    if (c >= kivASCII_TABLE_SIZE) return 0;
    unsigned char ch = (modifiers & kivSHIFT_BITS) ? shiftAsciiTable[c] : asciiTable[c];
    return ch ? ch : static_cast<unsigned char>(code & 0xFF);
}

bool TKeyboard::IsPressed(dword code) {
    return code >= kivKEY_PRESSED;
}

bool TKeyboard::IsReleased(dword code) {
    return code < kivKEY_PRESSED;
}

void TKeyboard::installISR() {
    if (installed) {
        TraceOut(kivTRACE_ERROR,
                 "In--> TKeyboard()::installISR()~Attempting to install the keyboard ISR more "
                 "than once~");
        return;
    }
    if (installedDrivers == 0) {
        Old_Keyboard_Isr = _dos_getvect(kivKEYBOARD_VECTOR);
        _dos_setvect(kivKEYBOARD_VECTOR, Keyboard_Isr);
        TMemoryManager_Key_Wait = KeyWaitThroughDriver;
    }
    ++installedDrivers;
    installed = true;
}

void TKeyboard::removeISR() {
    if (!installed) {
        TraceOut(kivTRACE_ERROR,
                 "In--> TKeyboard::removeISR()~The keyboard ISR has already been removed~");
        return;
    }
    if (--installedDrivers == 0) {
        _dos_setvect(kivKEYBOARD_VECTOR, Old_Keyboard_Isr);
        TMemoryManager_Key_Wait = nullptr;
    }
    installed = false;
}
