// The DOS run-time surface that reaches the machine: each call brings the machine up first (so
// it is up before the engine's memory manager), then asks the device or the firmware behind it.
#include "pc/boot/boot.h"
#include "pc/devices/cpu.h"
#include "pc/devices/ports.h"
#include "pc/dos.h"
#include "pc/firmware/bios.h"
#include "pc/firmware/dosheap.h"
#include "pc/firmware/dostime.h"
#include "pc/firmware/dpmi.h"
#include "pc/firmware/idle.h"
#include "pc/firmware/vectors.h"

unsigned inp(unsigned port) {
    pc::boot();
    return pc::ports::read(port);
}

unsigned outp(unsigned port, unsigned value) {
    pc::boot();
    pc::ports::write(port, value);
    return value;
}

void _disable() {
    pc::boot();
    pc::cpu::disable_interrupts();
}

void _enable() {
    pc::boot();
    pc::cpu::enable_interrupts();
}

InterruptHandler _dos_getvect(unsigned vector) {
    pc::boot();
    return pc::vectors::get(vector);
}

void _dos_setvect(unsigned vector, InterruptHandler handler) {
    pc::boot();
    pc::vectors::set(vector, handler);
}

int kbhit() {
    pc::boot();
    return pc::bios::key_ready();
}

int getch() {
    pc::boot();
    return pc::bios::read_key();
}

void delay(unsigned milliseconds) {
    pc::boot();
    pc::dostime::delay_ms(milliseconds);
}

void _dos_gettime(dostime_t* time) {
    pc::boot();
    pc::dostime::get_time(time);
}

void _dos_idle() {
    pc::boot();
    pc::idle::release_slice();
}

void _dos_keywait() {
    pc::boot();
    pc::idle::key_wait(true);
}

void _dos_keywait_on() {
    pc::boot();
    pc::idle::key_wait(false);
}

int int386x(int interrupt, const REGS* in, REGS* out, SREGS* sregs) {
    pc::boot();
    return pc::dpmi::interrupt(interrupt, in, out, sregs);
}

int int386(int interrupt, const REGS* in, REGS* out) {
    return int386x(interrupt, in, out, nullptr);
}

namespace dos {

void* malloc(std::size_t size) {
    pc::boot();
    return pc::dosheap::allocate(size);
}

void free(void* block) {
    pc::boot();
    pc::dosheap::release(block);
}

} // namespace dos
