// Keys of the host keyboard as the PC keyboard knows them: names, scan codes (set 1), and the
// make and break codes a press and a release send to the controller.
#pragma once

#include <cstddef>

namespace pc::keys {

struct Key {
    unsigned char code = 0; // make code; the break code adds 0x80
    bool extended = false;  // a grey key, sent behind the 0xE0 prefix
};

// Looks a key up by its script name (`a`, `enter`, `f1`, `up`, `lshift`, `kpslash`, ...).
bool lookup(const char* name, std::size_t length, Key* key);

void press(Key key);
void release(Key key);
void tap(Key key);                    // press and release
void tap_with(Key modifier, Key key); // modifier held around the tap

// The character a main-block key types on a US keyboard (0 for none): the BIOS's table.
char character_of(unsigned char code, bool shifted);

// The key that types an ASCII character on a US keyboard, and whether it needs Shift.
bool for_character(unsigned char c, Key* key, bool* shifted, bool* ctrl);

extern const Key kLeftShift;
extern const Key kLeftCtrl;
extern const Key kLeftAlt;

} // namespace pc::keys
