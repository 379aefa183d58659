// The terminal as the keyboard: raw input (output still returns the carriage at each new line),
// typed characters and escape sequences turned into key presses, or, where the terminal speaks
// the progressive keyboard-enhancement protocol, its reports turned into real presses, repeats
// and releases; and the terminal restored however the program ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::terminal {

// Starts reading keys when standard input is a terminal (asking it whether it speaks the
// protocol; the answer comes with the keys); false when it is not.
bool start();

// Reads what the terminal has sent and turns it into keys (the host keyboard's pump, IRQs
// masked). When to look again on the host's clock (an Esc read alone counts as Esc then), or
// keys::kNever.
std::int64_t pump();

// For tests of the reader without a terminal (none may be started): takes `count` bytes as read
// at the machine's present time, then ends what the escape wait has ended by then, as the pump
// does; true while the part of a sequence read still waits for its rest.
bool take_for_test(const unsigned char* bytes, std::size_t count);
// The reader as before anything was read: a plain terminal, no key held, and the terminal's
// signal keys (Ctrl+C, Ctrl+\, Ctrl+Z) on or off as in its normal mode.
void reset_for_test(bool signals);

// Puts the terminal back as it was (async-signal-safe; harmless when never started).
void restore();

} // namespace pc::terminal
