// The terminal as the keyboard: raw input (output still returns the carriage at each new line),
// typed characters and escape sequences turned into key presses, or, where the terminal speaks
// the progressive keyboard-enhancement protocol, its reports turned into real presses, repeats
// and releases; and the terminal restored however the program ends.
#pragma once

namespace pc::terminal {

// Starts reading keys when standard input is a terminal (asking it, briefly, whether it speaks
// the protocol); false when it is not.
bool start();

// Puts the terminal back as it was (async-signal-safe; harmless when never started).
void restore();

} // namespace pc::terminal
