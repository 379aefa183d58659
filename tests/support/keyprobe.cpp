// A tiny program on the virtual PC alone, for tests of the keyboard as a program sees it.
//   keyprobe read N       prints the codes of N getch calls
//   keyprobe drain        waits a little, throws away the keys typed so far, then reads one
//   keyprobe occupied     takes conventional memory's addresses before the machine boots
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/dos.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
        for (int n = std::atoi(argv[2]); n > 0; --n)
            std::printf("%d\n", getch());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "drain") == 0) {
        delay(200);
        while (kbhit())
            getch();
        std::printf("%d\n", getch());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "occupied") == 0) {
        mmap(reinterpret_cast<void*>(0xA0000), 4096, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        dos::malloc(1);
        return 0;
    }
    std::fprintf(stderr, "usage: keyprobe read N | keyprobe drain | keyprobe occupied\n");
    return 2;
}
