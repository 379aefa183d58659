// A tiny program on the virtual PC alone that faults on purpose, for the tests that watch how a
// fault ends the program. All numbers in hex; it prints "survived" when it was allowed to go on.
//   faultprobe ADDRESS r|w|x   reads, writes or calls the address (after a mode set with MODE=);
//                              extended-end is the first address past extended memory
//   faultprobe divide          divides by zero
//   faultprobe invalid         runs an invalid instruction
//   faultprobe code            writes over its own code
//   faultprobe recurse         recurses until the stack runs out
//   faultprobe nest            an IRQ handler that enables interrupts and is entered again inside
//                              itself until the stack runs out
//   faultprobe wait            says "waiting" and waits (with the timer running) for a signal
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/devices/cpu.h"
#include "pc/devices/memory.h"
#include "pc/dos.h"

namespace {

constexpr int kNestLine = 5;

int touch(const char* address, const char* access) {
    auto at = static_cast<std::uintptr_t>(std::strtoull(address, nullptr, 16));
    if (std::strcmp(address, "extended-end") == 0)
        at = reinterpret_cast<std::uintptr_t>(pc::memory::extended_base()) +
             pc::memory::extended_size();
    // The processor's own loads and stores: a sanitizer's check of a null pointer would come
    // first otherwise.
    unsigned char value = 0x5A;
    if (access[0] == 'w')
        asm volatile("movb %1, (%0)" : : "r"(at), "q"(value) : "memory");
    else if (access[0] == 'x')
        reinterpret_cast<void (*)()>(at)();
    else
        asm volatile("movb (%1), %0" : "=q"(value) : "r"(at) : "memory");
    if (access[0] == 'r') std::printf("read %02x\n", value);
    return 0;
}

volatile int zero = 0;

// In the processor's own instruction, so that no sanitizer's check comes first.
int divide() {
    int quotient = 1;
    asm volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(zero) : "edx", "cc");
    std::printf("%d\n", quotient);
    return 0;
}

// Each frame keeps a buffer alive so that no call becomes a jump; the limit is never reached.
volatile int recursionLimit = 1 << 30;

int recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (depth == recursionLimit) return 0;
    return recurse(depth + 1) + frame[0];
}

void nestingHandler() {
    outp(0x20, 0x20);
    _enable();
    pc::cpu::request(kNestLine); // the next request comes before this one has finished
}

int wait() {
    std::printf("waiting\n");
    std::fflush(stdout);
    for (int waited_ms = 0; waited_ms < 10'000; waited_ms += 10)
        delay(10);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    kbhit(); // boots the machine and, on a terminal, makes the terminal the keyboard
    if (const char* mode = std::getenv("MODE")) {
        REGS r{};
        r.w.ax = 0x4F02;
        r.w.bx = static_cast<unsigned short>(std::strtoul(mode, nullptr, 16));
        int386(0x10, &r, &r);
    }
    int result = 2;
    const char* what = argc >= 2 ? argv[1] : "";
    if (argc == 3)
        result = touch(argv[1], argv[2]);
    else if (std::strcmp(what, "divide") == 0)
        result = divide();
    else if (std::strcmp(what, "invalid") == 0)
        __builtin_trap();
    else if (std::strcmp(what, "code") == 0) {
        *reinterpret_cast<volatile unsigned char*>(&main) = 0xC3;
        result = 0;
    } else if (std::strcmp(what, "recurse") == 0)
        result = recurse(0);
    else if (std::strcmp(what, "nest") == 0) {
        _dos_setvect(pc::cpu::kFirstIrqVector + kNestLine, nestingHandler);
        pc::cpu::request(kNestLine);
        result = 0;
    } else if (std::strcmp(what, "wait") == 0)
        result = wait();
    else
        std::fprintf(stderr, "usage: faultprobe ADDRESS r|w|x | divide | invalid | code | "
                             "recurse | nest | wait\n");
    if (result == 0) std::printf("survived\n");
    return result;
}
