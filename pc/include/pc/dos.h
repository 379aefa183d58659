// The DOS extender's run-time surface: the one header the engine includes to reach the machine.
//
// Everything here behaves as the flat 32-bit DOS run time does: linear addresses are host
// addresses, conventional memory lies at its own addresses from 0x10000, interrupts arrive on
// the program's own thread and are masked by _disable.
//
// The machine boots on first use of any of these calls, so it is up before the memory manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Time of day, as the DOS C library's _dos_gettime fills it.
struct dostime_t {
    unsigned char hour;
    unsigned char minute;
    unsigned char second;
    unsigned char hsecond;
};

void _dos_gettime(dostime_t* time);

// Waits `milliseconds` of wall time, however often interrupts arrive meanwhile.
void delay(unsigned milliseconds);

// Console input from the BIOS keyboard buffer. getch blocks; an extended key gives 0 and then
// its scan code. A wait for a key that can never come ends the program with a message.
int kbhit();
int getch();

// Interrupt vectors hold plain functions; a hardware interrupt runs the function in its vector
// with interrupts disabled until the function enables them.
using InterruptHandler = void (*)();
InterruptHandler _dos_getvect(unsigned vector);
void _dos_setvect(unsigned vector, InterruptHandler handler);
void _disable();
void _enable();

// Gives the processor back while the program polls, as a DOS program does in a wait loop with
// the multiplex interrupt's release-time-slice call (INT 2Fh, AX = 1680h): returns after the
// next interrupt, or after a short while. A game's main loop may call it every frame.
void _dos_idle();

// The same, for a program that waits for a key its own keyboard handler will count (vector 9
// hooked): the machine then knows that it waits for a key, as in getch. A key script's `ready`
// goes on, a snapshot is written as the wait begins, and when no key can ever come the program
// ends with a message.
void _dos_keywait();
// The same wait going on after an interrupt that did not end it (a key's release, an
// auto-repeat the program does not count): no new snapshot, and `ready` sees it waiting again.
void _dos_keywait_on();

// A program built against the installed package is told its prefix (KIVPC_INSTALL_PREFIX, set by
// the CMake package and the pkg-config files), so that the machine starts the monitor program
// installed with it.
#ifdef KIVPC_INSTALL_PREFIX
#define KIVPC_TEXT_OF(x) #x
#define KIVPC_TEXT(x) KIVPC_TEXT_OF(x)
[[gnu::used]] inline const char* const kivpc_install_prefix = KIVPC_TEXT(KIVPC_INSTALL_PREFIX);
#endif

// Ends the program at once with `status`, even while it is already ending (from the destructor of
// a global): the machine first takes its last snapshot and puts the terminal back, as at a
// normal end; no other handler of the program's end runs.
[[noreturn]] void _dos_terminate(int status);

// The general registers of a protected-mode interrupt call, seen 32, 16 or 8 bits wide over the
// same storage. cflag is the carry flag the interrupt ended with (non-zero: set).
struct DWORDREGS {
    std::uint32_t eax, ebx, ecx, edx, esi, edi, cflag;
};
// The general registers seen 16 bits wide.
struct WORDREGS {
    std::uint16_t ax, _ax_high, bx, _bx_high, cx, _cx_high, dx, _dx_high, si, _si_high, di,
        _di_high;
    std::uint32_t cflag;
};
// The general registers seen 8 bits wide.
struct BYTEREGS {
    std::uint8_t al, ah, _a[2], bl, bh, _b[2], cl, ch, _c[2], dl, dh, _d[2];
};
// The general registers of an interrupt call, seen 32, 16 or 8 bits wide.
union REGS {
    DWORDREGS x;
    WORDREGS w;
    BYTEREGS h;
};
static_assert(sizeof(REGS) == 28, "seven 32-bit registers");

// The segment registers of an interrupt call.
struct SREGS {
    std::uint16_t es, cs, ss, ds, fs, gs;
};
static_assert(sizeof(SREGS) == 12, "six 16-bit registers");

// Raise software interrupt `interrupt` from protected mode: 10h reaches the video BIOS, 31h the
// DPMI host. `in` is read whole before `out` is written, so both may be the same block. Answers
// EAX as the interrupt left it. An interrupt with no service returns the registers unchanged with
// the carry set.
int int386(int interrupt, const REGS* in, REGS* out);
// The same, with DS, ES, FS and GS passed in (as protected-mode selectors) and all six given
// back as the interrupt left them (CS and SS are the program's own).
int int386x(int interrupt, const REGS* in, REGS* out, SREGS* sregs);
// The mouse driver's event handler (int 33h function 0Ch, its address in EDX with ES the code
// selector). The driver calls it as an interrupt runs, with interrupts disabled, for each
// movement or button change its call mask names: EAX the events (bit 0 moved; bits 1, 3, 5
// left, right, middle pressed; bits 2, 4, 6 released), EBX the buttons down, ECX and EDX the
// position, ESI and EDI the motion counters (mickeys, 16 bits, signed).
using MouseEventHandler = void (*)(const REGS* registers);

// The program's own segment registers: CS is the code selector, DS, ES and SS the flat data
// selector (base 0, so a near pointer is a linear address), FS and GS 0.
void segread(SREGS* sregs);

// A far pointer: a selector and an offset in its segment. Selector 0 is the null far pointer.
struct FarPtr {
    std::uint32_t offset = 0;
    std::uint16_t selector = 0;
    explicit operator bool() const { return selector != 0; }
};
inline FarPtr MK_FP(std::uint16_t selector, std::uint32_t offset) {
    return FarPtr{offset, selector};
}
inline std::uint16_t FP_SEG(FarPtr p) {
    return p.selector;
}
inline std::uint32_t FP_OFF(FarPtr p) {
    return p.offset;
}

// Port I/O.
unsigned inp(unsigned port);
unsigned outp(unsigned port, unsigned value);

// The parts of the DOS C run time whose names the host's C library also uses: the file calls, the
// heap over the machine's extended memory (which refuses requests beyond its size, as on the real
// machine) and the run time's linear congruential generator (results 0 to 32767).
namespace dos {
// Files by their DOS names: a backslash separates folders, as the run time's file calls take it.
std::FILE* fopen(const char* name, const char* mode);
int remove(const char* name);

void* malloc(std::size_t size);
void free(void* block);
int rand();
void srand(unsigned seed);

// Names a place in the program's code (a return address) for a diagnostic, as the debugger
// reads it from the program's symbols: "function (file:line)" where the program carries debug
// information, the function alone or the address otherwise ("an unknown place" for an address
// in the first page, null among them). Not for interrupt handlers.
void describe_code(const void* address, char* out, std::size_t size);
} // namespace dos
