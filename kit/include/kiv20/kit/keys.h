// Names for the keyboard driver's key indices (the scan codes of set 1; the grey keys share
// their numeric-keypad twins' indices, the modifiers have 100 to 105), and whether a key is held.
#pragma once

#include <kiv20/tkeybrd.h>

namespace kit {

enum Key : dword {
    kKeyEsc = 0x01,
    kKey1 = 0x02,
    kKey2,
    kKey3,
    kKey4,
    kKey5,
    kKey6,
    kKey7,
    kKey8,
    kKey9,
    kKey0,
    kKeyMinus = 0x0C,
    kKeyEquals = 0x0D,
    kKeyBackspace = 0x0E,
    kKeyTab = 0x0F,
    kKeyQ = 0x10,
    kKeyW,
    kKeyE,
    kKeyR,
    kKeyT,
    kKeyY,
    kKeyU,
    kKeyI,
    kKeyO,
    kKeyP,
    kKeyLeftBracket = 0x1A,
    kKeyRightBracket = 0x1B,
    kKeyEnter = 0x1C,
    kKeyA = 0x1E,
    kKeyS,
    kKeyD,
    kKeyF,
    kKeyG,
    kKeyH,
    kKeyJ,
    kKeyK,
    kKeyL,
    kKeySemicolon = 0x27,
    kKeyApostrophe = 0x28,
    kKeyBackquote = 0x29,
    kKeyBackslash = 0x2B,
    kKeyZ = 0x2C,
    kKeyX,
    kKeyC,
    kKeyV,
    kKeyB,
    kKeyN,
    kKeyM,
    kKeyComma = 0x33,
    kKeyPeriod = 0x34,
    kKeySlash = 0x35, // keypad slash too
    kKeyKpStar = 0x37,
    kKeySpace = 0x39,
    kKeyCapsLock = 0x3A,
    kKeyF1 = 0x3B,
    kKeyF2,
    kKeyF3,
    kKeyF4,
    kKeyF5,
    kKeyF6,
    kKeyF7,
    kKeyF8,
    kKeyF9,
    kKeyF10,
    kKeyNumLock = 0x45,
    kKeyScrollLock = 0x46,
    // The keypad, and the grey keys that fold onto it.
    kKeyHome = 0x47,
    kKeyUp = 0x48,
    kKeyPageUp = 0x49,
    kKeyKpMinus = 0x4A,
    kKeyLeft = 0x4B,
    kKeyKp5 = 0x4C,
    kKeyRight = 0x4D,
    kKeyKpPlus = 0x4E,
    kKeyEnd = 0x4F,
    kKeyDown = 0x50,
    kKeyPageDown = 0x51,
    kKeyInsert = 0x52,
    kKeyDelete = 0x53,
    kKeyF11 = 0x57,
    kKeyF12 = 0x58,
    kKeyLeftShift = kivKEY_LEFT_SHIFT,
    kKeyRightShift = kivKEY_RIGHT_SHIFT,
    kKeyLeftCtrl = kivKEY_LEFT_CTRL,
    kKeyRightCtrl = kivKEY_RIGHT_CTRL,
    kKeyLeftAlt = kivKEY_LEFT_ALT,
    kKeyRightAlt = kivKEY_RIGHT_ALT,
};

// The key is down now, as the keyboard driver's key table says.
bool IsHeld(dword key);
// Either Shift, either Ctrl, either Alt.
bool ShiftHeld();
bool CtrlHeld();
bool AltHeld();

// The key's name as key scripts spell it ("a", "left", "lshift", "f1"), or null for an index
// without a name. KeyByName is the reverse, 0 for a name it does not know.
const char* KeyName(dword key);
dword KeyByName(const char* name);

} // namespace kit
