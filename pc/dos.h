// The DOS extender's run-time surface: the one header the engine includes to reach the machine.
//
// Everything here behaves as the flat 32-bit DOS run time does: linear addresses are host
// addresses, conventional memory lies at its own addresses from 0x10000, interrupts arrive on
// the program's own thread and are masked by _disable.
//
// The machine boots on first use of any of these calls, so it is up before the memory manager.
#pragma once

#include <cstddef>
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
} // namespace dos
