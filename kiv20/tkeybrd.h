// The keyboard driver: the engine's own keyboard interrupt handler, a table of the keys held,
// the last key transition as an event, and the characters the keys stand for.
//
// Key codes: the key index for a release, 1000 + the key index for a press. Ordinary keys are
// indexed by their scan code, grey keys by the code after the 0xE0 prefix; the six modifier
// keys have indices 100 to 105 and make no key code.
#pragma once

#include "tevent.h"
#include "tobject.h"

// States in keyTable.
inline constexpr unsigned char kbdNeither = 0;  // not seen since the last clear
inline constexpr unsigned char kbdReleased = 1; // last seen going up
inline constexpr unsigned char kbdPressed = 2;  // held

inline constexpr dword kivKEY_TABLE_SIZE = 132;
inline constexpr dword kivASCII_TABLE_SIZE = 54; // characters for scan codes 0 to 53
inline constexpr dword kivKEY_PRESSED = 1000;    // added to the key index for a press

// Key indices of the modifiers, and their bits in GetModifiers.
inline constexpr dword kivKEY_LEFT_SHIFT = 100;
inline constexpr dword kivKEY_RIGHT_SHIFT = 101;
inline constexpr dword kivKEY_LEFT_CTRL = 102;
inline constexpr dword kivKEY_RIGHT_CTRL = 103;
inline constexpr dword kivKEY_LEFT_ALT = 104;
inline constexpr dword kivKEY_RIGHT_ALT = 105;

// The keyboard driver (one at a time, TheKeyboard): its interrupt handler counts the keys held.
class TKeyboard : public TObject {
public:
    // Installs Keyboard_Isr and becomes TheKeyboard. A second driver is reported and still
    // installed; it shares the one key table.
    TKeyboard();
    ~TKeyboard() override;

    bool IsHit(); // a key is held (modifiers included)
    void Flush(); // forgets every key held
    // Waits until a key is held or has been pressed since the wait began (and perhaps released
    // already), then Flush. Without the handler in the vector, waits for a key from the BIOS as
    // Pause does.
    void WaitForKeypress();
    dword GetModifiers(); // bits 0-5: left/right Shift, left/right Ctrl, left/right Alt
    // The character of a key code: the shifted table when either Shift bit is set; for a key
    // the table has no character, the low byte of the code itself.
    unsigned char AsAscii(dword code, dword modifiers);
    bool IsPressed(dword code);  // a press code (1000 and above)
    bool IsReleased(dword code); // a release code (below 1000)

    void installISR();
    void removeISR();

protected:
    bool installed = false; // Keyboard_Isr is in the vector for this driver

private:
    TKeyboard* replaced = nullptr; // the driver that was TheKeyboard before this one
};

extern TKeyboard* TheKeyboard; // the current driver, null while there is none

// Shared by Keyboard_Isr and the foreground.
extern volatile unsigned char keyTable[kivKEY_TABLE_SIZE]; // kbdNeither, kbdReleased, kbdPressed
extern volatile dword keyCnt;                              // key indices in the kbdPressed state
extern volatile unsigned char rawKey;                      // the last byte read from the controller
extern volatile dword keyInterrupts;                       // 1 after an 0xE0 prefix, else 0
extern volatile bool keyPrefixed;                          // set by a prefix; nothing reads it
extern TEvent keyEvent;                   // the last ordinary key transition (type 2)
extern InterruptHandler Old_Keyboard_Isr; // vector 9 before the first driver was installed
extern const unsigned char asciiTable[kivASCII_TABLE_SIZE];
extern const unsigned char shiftAsciiTable[kivASCII_TABLE_SIZE];

// The keyboard interrupt handler (IRQ 1, vector 9). It never calls the previous handler.
void Keyboard_Isr();
