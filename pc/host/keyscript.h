// KIVPC_KEYS: a script that types on the machine's keyboard.
//
//   NAME           press and release a key (a-z, 0-9, space, enter, esc, f1-f12, up, kpenter, ...)
//   down:NAME      press alone              up:NAME        release alone
//   A+B            hold A while B is pressed and released (lshift+a; lctrl+lalt+delete)
//   hold:NAME:MS   hold a key for MS milliseconds, auto-repeating as a real keyboard does
//   raw:E0,48      send these scan-code bytes as they stand
//   wait:MS        pause             ready     wait until the program waits for a key
//   mouse:X,Y      move the mouse to X,Y (pixels of the picture shown)
//   mousedown:B    press a mouse button (left, right, middle)   mouseup:B   release it
//   click:B        press and release it
// Mouse steps wait until the program's mouse driver has been reset (int 33h), so that no move
// is lost before a program listens.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::keyscript {

// Checks the whole script (ending the program with a clear message on an error).
void start(const char* script);

// Whether the script is good, without typing it: false with the line that start would end the
// program with in `why`.
bool check(const char* script, char* why, std::size_t why_size);

// Types the steps whose time has come (the host keyboard's pump, IRQs masked): the time at which
// to look again, or keys::kNever when the script waits for the program or has ended.
std::int64_t advance(std::int64_t now_ns);

} // namespace pc::keyscript
