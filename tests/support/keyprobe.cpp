// A tiny program on the virtual PC alone, for tests of the keyboard as a program sees it.
//   keyprobe read N       prints the codes of N getch calls
//   keyprobe drain        waits a little, throws away the keys typed so far, then reads one
//   keyprobe occupied     takes conventional memory's addresses before the machine boots
//   keyprobe scan N       hooks vector 9 and prints the first N bytes read from port 60h, in hex
//   keyprobe game N       the same, as a game's main loop sees them: it waits for the first key,
//                         then gives the processor back each frame, and runs on for a few frames
//                         after the Nth byte
//   keyprobe keywait      hooks vector 9 and waits for a key as the engine does
//   keyprobe mouse        resets the mouse driver, logs each event its handler gets (events,
//                         buttons, x, y) and each keyboard byte until Esc comes up, then prints
//                         the log and the press and release counts
//   keyprobe threads      prints how many threads the process has once the first key is in
//                         (or, with no keyboard, once the machine is up)
#include <dirent.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "pc/dos.h"

namespace {

constexpr int kMaxScanned = 64;
volatile int scanned = 0;
unsigned scanCodes[kMaxScanned];

void scanHandler() {
    unsigned code = inp(0x60);
    if (scanned < kMaxScanned) scanCodes[scanned] = code;
    scanned = scanned + 1;
    outp(0x20, 0x20);
}

void printScanned() {
    for (int i = 0; i < scanned && i < kMaxScanned; ++i)
        std::printf("%02X%c", scanCodes[i], i + 1 < scanned ? ' ' : '\n');
}

int scan(int wanted) {
    _dos_setvect(9, scanHandler);
    while (scanned < wanted) // the test bounds the run
        delay(5);
    printScanned();
    return 0;
}

int game(int wanted) {
    constexpr int kFramesAfter = 20;
    _dos_setvect(9, scanHandler);
    while (wanted > 0 && scanned == 0)
        _dos_keywait();
    while (scanned < wanted)
        _dos_idle();
    for (int frame = 0; frame < kFramesAfter; ++frame)
        _dos_idle();
    printScanned();
    std::printf("frames done\n");
    return 0;
}

int threads() {
    _dos_setvect(9, scanHandler);
    const char* keys = std::getenv("KIVPC_KEYS");
    if ((keys && *keys) || isatty(0)) {
        while (scanned == 0)
            _dos_keywait();
    }
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    std::printf("%d\n", count);
    return 0;
}

// The mouse's events and the keyboard's bytes in one log, in the order the program got them.
constexpr int kMaxEvents = 64;
struct Logged {
    bool key;
    unsigned code; // key: the byte
    REGS mouse;    // else: the handler's registers
};
volatile int logged = 0;
Logged eventLog[kMaxEvents];
InterruptHandler biosKeyboard = nullptr;
volatile bool escReleased = false;

void mouseHandler(const REGS* r) {
    if (logged < kMaxEvents) eventLog[logged] = Logged{false, 0, *r};
    logged = logged + 1;
}

void keyLogger() {
    unsigned code = inp(0x60);
    if (logged < kMaxEvents) eventLog[logged] = Logged{true, code, {}};
    logged = logged + 1;
    if (code == 0x81) escReleased = true;
    biosKeyboard();
}

int mouse() {
    REGS r{};
    SREGS s{};
    segread(&s);
    s.es = s.cs; // ES:EDX is the handler
    biosKeyboard = _dos_getvect(9);
    _disable(); // the handler is in before the first report
    _dos_setvect(9, keyLogger);
    r.x.eax = 0x00;
    int386(0x33, &r, &r);
    std::printf("reset %04X %X\n", r.w.ax, r.w.bx);
    r.x.eax = 0x0C;
    r.x.ecx = 0x7F;
    r.x.edx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&mouseHandler));
    int386x(0x33, &r, &r, &s);
    _enable();
    while (!escReleased) // the test bounds the run
        _dos_idle();
    for (int i = 0; i < logged && i < kMaxEvents; ++i) {
        const Logged& e = eventLog[i];
        if (e.key)
            std::printf("key %02X\n", e.code);
        else
            std::printf("%X %X %u,%u\n", e.mouse.w.ax, e.mouse.w.bx, e.mouse.w.cx, e.mouse.w.dx);
    }
    for (unsigned function = 0x05; function <= 0x06; ++function) {
        for (unsigned button = 0; button < 2; ++button) {
            r.x.eax = function;
            r.x.ebx = button;
            int386(0x33, &r, &r);
            std::printf("%s %u: %u at %u,%u\n", function == 5 ? "pressed" : "released", button,
                        r.w.bx, r.w.cx, r.w.dx);
        }
    }
    return 0;
}

int keywait() {
    _dos_setvect(9, scanHandler);
    while (scanned == 0)
        _dos_keywait();
    printScanned();
    return 0;
}

} // namespace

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
    if (argc == 3 && std::strcmp(argv[1], "scan") == 0) return scan(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "game") == 0) return game(std::atoi(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "keywait") == 0) return keywait();
    if (argc == 2 && std::strcmp(argv[1], "mouse") == 0) return mouse();
    if (argc == 2 && std::strcmp(argv[1], "threads") == 0) return threads();
    if (argc == 2 && std::strcmp(argv[1], "occupied") == 0) {
        mmap(reinterpret_cast<void*>(0xA0000), 4096, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        dos::malloc(1);
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: keyprobe read N | drain | occupied | scan N | game N | keywait | threads\n");
    return 2;
}
