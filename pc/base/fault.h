// A fault ends the program with one line saying what went wrong: the process-wide handler of the
// fault signals, and the parts of the machine that can say what lives at an address.
//
// A real fault of the program (a stray access, a division by zero, an invalid instruction, a
// stack that overflowed) puts the host back (the restorers of ending.h), prints one line and
// ends the program with status 1. The same signals sent from outside (kill, abort) put the host
// back and end the program by that very signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::fault {

// Builds the fault's line in a fixed buffer: a signal handler may use nothing that allocates or
// locks.
struct Line {
    char text[256];
    std::size_t length = 0;
    void add(const char* s);
    void hex(unsigned long value, int digits);
    void dec(unsigned long value);
};

// Adds to `line` what lives at `address` and why the access failed there; false when the
// address is not this describer's. Runs inside the signal handler.
using Describer = bool (*)(Line& line, std::uintptr_t address, bool writing);

// Installs the handlers on an alternate signal stack (once, on the program's thread, so that
// even a stack that overflowed gets its line); each part that owns a range of addresses adds
// its describer.
void install();
void add_describer(Describer describer);

// Adds to every fault's line what the machine was doing (the processor: the interrupt handler
// that ran). Runs inside the signal handler.
void set_context(void (*context)(Line& line));

} // namespace pc::fault
