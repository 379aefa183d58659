// Touches one address of the card's range after a mode set, for the tests that watch a stray
// access end the program: videoprobe MODE ADDRESS r|w [WINDOW POSITION]. All numbers in hex.
// Without KIVPC_CARD=list or a bad name it just boots: videoprobe boot.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/dos.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "boot") == 0) {
        REGS r{};
        r.w.ax = 0x4F03;
        int386(0x10, &r, &r);
        std::printf("mode %x\n", r.w.bx);
        return 0;
    }
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr,
                     "usage: videoprobe boot | videoprobe MODE ADDRESS r|w [WINDOW POSITION]\n");
        return 2;
    }
    REGS r{};
    r.w.ax = 0x4F02;
    r.w.bx = static_cast<unsigned short>(std::strtoul(argv[1], nullptr, 16));
    int386(0x10, &r, &r);
    if (r.w.ax != 0x004F) {
        std::fprintf(stderr, "mode set refused: %04x\n", r.w.ax);
        return 2;
    }
    if (argc == 6) {
        r = {};
        r.w.ax = 0x4F05;
        r.w.bx = static_cast<unsigned short>(std::strtoul(argv[4], nullptr, 16));
        r.w.dx = static_cast<unsigned short>(std::strtoul(argv[5], nullptr, 16));
        int386(0x10, &r, &r);
        if (r.w.ax != 0x004F) {
            std::fprintf(stderr, "window position refused: %04x\n", r.w.ax);
            return 2;
        }
    }
    auto* at = reinterpret_cast<volatile unsigned char*>(std::strtoul(argv[2], nullptr, 16));
    if (argv[3][0] == 'w')
        *at = 0x5A;
    else
        std::printf("read %02x\n", *at);
    std::printf("survived\n");
    return 0;
}
