// A tiny program on the virtual PC alone, for tests of the timer interrupt as a program sees it.
//   timerprobe exit-hooked   hooks vector 8, speeds the timer up and ends through exit; a global
//                            destroyed after that prints how often the hook ran meanwhile
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/dos.h"

namespace {

volatile int hookCalls = 0;

void hook() {
    hookCalls = hookCalls + 1;
    outp(0x20, 0x20);
}

// Made after the machine is up and before the hook goes in, as the engine's memory manager is,
// so it is destroyed late in the program's end.
struct LateWitness {
    ~LateWitness() {
        int before = hookCalls;
        delay(100);
        std::printf("%d\n", hookCalls - before);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "exit-hooked") == 0) {
        delay(0); // boots the machine
        static LateWitness witness;
        _dos_setvect(8, hook);
        outp(0x43, 0x34);
        outp(0x40, 0xA9); // 1193: 1000 Hz
        outp(0x40, 0x04);
        delay(50);
        std::printf("%d\n", hookCalls > 0);
        std::exit(0);
    }
    std::fprintf(stderr, "usage: timerprobe exit-hooked\n");
    return 2;
}
