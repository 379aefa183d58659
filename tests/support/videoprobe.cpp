// Touches one address of the card's range after a mode set, for the tests that watch a stray
// access end the program: videoprobe MODE ADDRESS r|w [WINDOW POSITION]. All numbers in hex.
// Without KIVPC_CARD=list or a bad name it just boots: videoprobe boot. videoprobe pages draws
// two pages of 640 x 480 (colour 1, then colour 2), takes a snapshot, and shows page 2 at exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/dos.h"
#include "pc/monitor/monitor.h"

namespace {

unsigned short Bios(unsigned short ax, unsigned short bx, unsigned short cx, unsigned short dx) {
    REGS r{};
    r.w.ax = ax;
    r.w.bx = bx;
    r.w.cx = cx;
    r.w.dx = dx;
    int386(0x10, &r, &r);
    return r.w.ax;
}

int Pages() {
    if (Bios(0x4F02, 0x101, 0, 0) != 0x004F || Bios(0x4F06, 0, 1024, 0) != 0x004F) return 2;
    auto* window = reinterpret_cast<unsigned char*>(0xA0000);
    for (unsigned line = 0; line < 1024; ++line) {
        unsigned offset = line * 1024;
        if (offset % 65536 == 0) Bios(0x4F05, 0, 0, static_cast<unsigned short>(offset / 65536));
        std::memset(window + offset % 65536, static_cast<int>(line / 512 + 1), 640);
    }
    if (!pc::monitor::snapshot()) return 2;
    return Bios(0x4F07, 0, 0, 512) == 0x004F ? 0 : 2; // the exit snapshot shows the second page
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "pages") == 0) return Pages();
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
