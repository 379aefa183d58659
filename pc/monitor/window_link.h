// Between the machine and the monitor program (kivpc-monitor), which shows the card's picture
// in a window of its own process. The machine starts it with three descriptors in place: the
// video memory object and the card's shared page, both of which it maps read-only, and one end
// of a socket on which it sends messages back. The program ends when the machine's end of the
// socket closes.
#pragma once

#include <cstdint>

namespace pc::window_link {

constexpr int kMemoryFd = 3;
constexpr int kPageFd = 4;
constexpr int kSocketFd = 5;

// The program's one argument when the window is a keyboard (no key script is set).
constexpr char kTypingArgument[] = "--typing";

enum class Kind : std::uint8_t {
    opened = 1, // the window is up
    declined,   // no window: `why` says why
    keys,       // scan-code bytes for the keyboard controller
    snapshot,   // Ctrl+F5
    closed,     // the user closed the window
    mouse,      // where the pointer is over the picture (its pixels) and the buttons held
};

constexpr unsigned kMaxKeyBytes = 6;

// One message a datagram (a sequenced-packet socket keeps them whole).
struct Message {
    Kind kind = Kind::keys;
    std::uint8_t count = 0; // keys: bytes used
    std::uint8_t bytes[kMaxKeyBytes] = {};
    std::int32_t x = 0, y = 0; // mouse
    std::uint8_t buttons = 0;  // mouse: bit 0 left, 1 right, 2 middle
    char why[200] = "";
};

} // namespace pc::window_link
