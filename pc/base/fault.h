// A stray access ends the program with one line saying where it went: the process-wide handler
// of memory faults, and the parts of the machine that can say what lives at an address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::fault {

// Builds the fault's line in a fixed buffer: a signal handler may use nothing that allocates or
// locks.
struct Line {
    char text[192];
    std::size_t length = 0;
    void add(const char* s);
    void hex(unsigned long value, int digits);
};

// Adds to `line` what lives at `address` and why the access failed there; false when the
// address is not this describer's. Runs inside the signal handler.
using Describer = bool (*)(Line& line, std::uintptr_t address, bool writing);

// Installs the handler (once); each part that owns a range of addresses adds its describer.
void install();
void add_describer(Describer describer);

} // namespace pc::fault
