// DOS's get and set interrupt vector services.
#include "pc/firmware/vectors.h"

#include "pc/devices/cpu.h"
#include "pc/host/host_keyboard.h"

namespace pc::vectors {

InterruptHandler get(unsigned vector) {
    return cpu::vector(vector);
}

void set(unsigned vector, InterruptHandler handler) {
    bool byProgram = cpu::vectors_sealed();
    cpu::set_vector(vector, handler);
    // A program that takes the keyboard interrupt over reads keys from now on: the terminal
    // becomes the keyboard, as it does at the first getch. Its first keys find the new handler.
    if (byProgram && (vector & 0xFF) == cpu::kFirstIrqVector + 1) host_keyboard::start();
}

} // namespace pc::vectors
