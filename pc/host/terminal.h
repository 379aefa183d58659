// The terminal as the keyboard: raw input (output still returns the carriage at each new line),
// what it sends read as keys (terminal_input.h), the keyboard-enhancement protocol's reports
// switched on where the terminal speaks it, its mouse reports as the machine's mouse once the
// program uses one, job control, and the terminal restored however the program ends.
#pragma once

#include <cstdint>

namespace pc::terminal {

// Starts reading keys when standard input is a terminal (asking it whether it speaks the
// protocol; the answer comes with the keys); false when it is not.
bool start();

// Reads what the terminal has sent and turns it into keys (the host keyboard's pump, IRQs
// masked). When to look again on the host's clock (an Esc read alone counts as Esc then), or
// keys::kNever.
std::int64_t pump();

// The program's mouse driver listens: the terminal's mouse reports (any motion, SGR form) are
// switched on, where the terminal takes requests, until the terminal is put back
// (async-signal-safe; nothing before start, which then asks for them itself).
void mouse_wanted();

// Puts the terminal back as it was (async-signal-safe; harmless when never started).
void restore();

} // namespace pc::terminal
