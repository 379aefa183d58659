// A program that runs for a few seconds without reaching a point where the machine could
// interrupt it (no port, no wait, no call into the machine), then ends: the page must say so
// meanwhile. Its clock is read through the C library, which the machine does not see.
#include <chrono>
#include <cstdio>

#include "pc/dos.h"

int main() {
    std::printf("spinning\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    volatile unsigned long spins = 0;
    while (std::chrono::steady_clock::now() < end)
        spins = spins + 1;
    _dos_idle(); // a safe point again before the end
    std::printf("done\n");
    return 0;
}
