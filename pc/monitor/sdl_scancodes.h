// The window's keys as the PC keyboard sends them: SDL scancodes (which name a key by its place on
// the keyboard, as USB usage codes do) to set-1 make and break codes, so a non-US layout types
// what a PC with that keyboard would.
#pragma once

#include <cstddef>

namespace pc::sdl_scancodes {

constexpr std::size_t kMaxBytes = 6;

// The bytes the PC keyboard sends when the key at `scancode` goes down (`pressed`) or up: one
// byte, two for a grey key behind 0xE0, the long sequences of Print Screen and Pause. Zero for a
// key the PC keyboard does not have.
std::size_t bytes_for(int scancode, bool pressed, unsigned char* out);

// True for a key whose held-down repeat sends nothing (Pause).
bool silent_repeat(int scancode);

} // namespace pc::sdl_scancodes
