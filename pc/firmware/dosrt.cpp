// The DOS C run time's generator: the classic linear congruential one, 15-bit results.
#include <cstdint>

#include "pc/dos.h"

namespace dos {
namespace {
std::uint32_t randState = 1;
}

void srand(unsigned seed) {
    randState = seed;
}

int rand() {
    randState = randState * 1103515245u + 12345u;
    return static_cast<int>((randState >> 16) & 0x7FFF);
}

} // namespace dos
