// Keys of the host keyboard as the PC keyboard knows them: names, scan codes (set 1), and the
// make and break codes a press and a release send to the controller, in order and on time: a
// quick tap holds its key down for a while, as a finger does, without anyone waiting for it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::keys {

struct Key {
    unsigned char code = 0; // make code; the break code adds 0x80
    bool extended = false;  // a grey key, sent behind the 0xE0 prefix
};

// Looks a key up by its script name (`a`, `enter`, `f1`, `up`, `lshift`, `kpslash`, ...).
bool lookup(const char* name, std::size_t length, Key* key);

// Transitions go to the controller in the order given, each as soon as the one before it has
// gone and its time has come (any context on the program's thread).
void press(Key key);
void release(Key key);
void tap(Key key); // press and, a finger's while later, release
void send_bytes(const unsigned char* bytes, std::size_t count); // up to 16, as they stand
void tap_with(Key modifier, Key key);                           // modifier held around the tap

constexpr std::int64_t kNever = INT64_MAX;

// Sends the transitions whose time has come (the host keyboard's pump, IRQs masked); the time of
// the next one, or kNever.
std::int64_t send_due(std::int64_t now_ns);
// Sends every transition waiting, whatever its time (a test that looks at once).
void flush();
// Transitions wait to be sent.
bool typing();
// When the last transition given will have been sent (now or earlier when none waits).
std::int64_t typed_by(std::int64_t now_ns);

// The character a main-block key types on a US keyboard (0 for none): the BIOS's table.
char character_of(unsigned char code, bool shifted);

// The key that types an ASCII character on a US keyboard, and whether it needs Shift.
bool for_character(unsigned char c, Key* key, bool* shifted, bool* ctrl);

extern const Key kLeftShift;
extern const Key kLeftCtrl;
extern const Key kLeftAlt;

} // namespace pc::keys
