#include <kiv20/kit/keys.h>

#include <cstring>

namespace kit {
namespace {

struct Named {
    dword key;
    const char* name;
};

// Key script names; a grey key and its keypad twin share an index, and the grey name is given.
constexpr Named kNames[] = {
    {kKeyEsc, "esc"},
    {kKey1, "1"},
    {kKey2, "2"},
    {kKey3, "3"},
    {kKey4, "4"},
    {kKey5, "5"},
    {kKey6, "6"},
    {kKey7, "7"},
    {kKey8, "8"},
    {kKey9, "9"},
    {kKey0, "0"},
    {kKeyMinus, "minus"},
    {kKeyEquals, "equals"},
    {kKeyBackspace, "backspace"},
    {kKeyTab, "tab"},
    {kKeyQ, "q"},
    {kKeyW, "w"},
    {kKeyE, "e"},
    {kKeyR, "r"},
    {kKeyT, "t"},
    {kKeyY, "y"},
    {kKeyU, "u"},
    {kKeyI, "i"},
    {kKeyO, "o"},
    {kKeyP, "p"},
    {kKeyLeftBracket, "lbracket"},
    {kKeyRightBracket, "rbracket"},
    {kKeyEnter, "enter"},
    {kKeyA, "a"},
    {kKeyS, "s"},
    {kKeyD, "d"},
    {kKeyF, "f"},
    {kKeyG, "g"},
    {kKeyH, "h"},
    {kKeyJ, "j"},
    {kKeyK, "k"},
    {kKeyL, "l"},
    {kKeySemicolon, "semicolon"},
    {kKeyApostrophe, "quote"},
    {kKeyBackquote, "backquote"},
    {kKeyBackslash, "backslash"},
    {kKeyZ, "z"},
    {kKeyX, "x"},
    {kKeyC, "c"},
    {kKeyV, "v"},
    {kKeyB, "b"},
    {kKeyN, "n"},
    {kKeyM, "m"},
    {kKeyComma, "comma"},
    {kKeyPeriod, "period"},
    {kKeySlash, "slash"},
    {kKeyKpStar, "kpstar"},
    {kKeySpace, "space"},
    {kKeyCapsLock, "capslock"},
    {kKeyF1, "f1"},
    {kKeyF2, "f2"},
    {kKeyF3, "f3"},
    {kKeyF4, "f4"},
    {kKeyF5, "f5"},
    {kKeyF6, "f6"},
    {kKeyF7, "f7"},
    {kKeyF8, "f8"},
    {kKeyF9, "f9"},
    {kKeyF10, "f10"},
    {kKeyNumLock, "numlock"},
    {kKeyScrollLock, "scrolllock"},
    {kKeyHome, "home"},
    {kKeyUp, "up"},
    {kKeyPageUp, "pageup"},
    {kKeyKpMinus, "kpminus"},
    {kKeyLeft, "left"},
    {kKeyKp5, "kp5"},
    {kKeyRight, "right"},
    {kKeyKpPlus, "kpplus"},
    {kKeyEnd, "end"},
    {kKeyDown, "down"},
    {kKeyPageDown, "pagedown"},
    {kKeyInsert, "insert"},
    {kKeyDelete, "delete"},
    {kKeyF11, "f11"},
    {kKeyF12, "f12"},
    {kKeyLeftShift, "lshift"},
    {kKeyRightShift, "rshift"},
    {kKeyLeftCtrl, "lctrl"},
    {kKeyRightCtrl, "rctrl"},
    {kKeyLeftAlt, "lalt"},
    {kKeyRightAlt, "ralt"},
};

} // namespace

bool IsHeld(dword key) {
    return key < kivKEY_TABLE_SIZE && keyTable[key] == kbdPressed;
}

bool ShiftHeld() {
    return IsHeld(kKeyLeftShift) || IsHeld(kKeyRightShift);
}
bool CtrlHeld() {
    return IsHeld(kKeyLeftCtrl) || IsHeld(kKeyRightCtrl);
}
bool AltHeld() {
    return IsHeld(kKeyLeftAlt) || IsHeld(kKeyRightAlt);
}

const char* KeyName(dword key) {
    for (const Named& n : kNames)
        if (n.key == key) return n.name;
    return nullptr;
}

dword KeyByName(const char* name) {
    for (const Named& n : kNames)
        if (name && std::strcmp(n.name, name) == 0) return n.key;
    return 0;
}

} // namespace kit
