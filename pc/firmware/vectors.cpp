// DOS's get and set interrupt vector services.
#include "pc/base/boot.h"
#include "pc/devices/cpu.h"
#include "pc/dos.h"
#include "pc/host/host_keyboard.h"

InterruptHandler _dos_getvect(unsigned vector) {
    pc::boot();
    return pc::cpu::vector(vector);
}

void _dos_setvect(unsigned vector, InterruptHandler handler) {
    pc::boot();
    bool byProgram = pc::cpu::vectors_sealed();
    pc::cpu::set_vector(vector, handler);
    // A program that takes the keyboard interrupt over reads keys from now on: the terminal
    // becomes the keyboard, as it does at the first getch. Its first keys find the new handler.
    if (byProgram && (vector & 0xFF) == pc::cpu::kFirstIrqVector + 1) pc::host_keyboard::start();
}
