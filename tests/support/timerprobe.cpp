// A tiny program on the virtual PC alone, for tests of the timer interrupt as a program sees it.
//   timerprobe exit-hooked   hooks vector 8, speeds the timer up and ends through exit; a global
//                            destroyed after that prints how often the hook ran meanwhile
//   timerprobe allocations   with the timer at 1000 Hz and the keyboard typing (a key script),
//                            prints how many times the C heap was used while the program slept;
//                            "unknown" in a sanitizer build, whose allocator cannot be replaced
//   timerprobe threads       counts 100 ticks of the timer at 1000 Hz, then prints how many
//                            threads the process has
//   timerprobe after-end     sounds the speaker and ends through exit; an exit handler that runs
//                            after the machine's end prints what ports 21h, 40h, 60h, 61h and
//                            3DAh answer then
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pc/dos.h"

#if !defined(__SANITIZE_ADDRESS__)
#define KIV_COUNTS_ALLOCATIONS 1
namespace {
std::atomic<bool> counting{false};
std::atomic<long> heapCalls{0};

void count() {
    if (counting.load(std::memory_order_relaxed)) heapCalls.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// The C heap, counted: everything above it (operator new, the C++ and C libraries) comes here.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* block, std::size_t size) {
    count();
    return __libc_realloc(block, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    count();
    *block = __libc_memalign(alignment, size);
    return *block ? 0 : ENOMEM;
}
void free(void* block) {
    if (block) count();
    __libc_free(block);
}
}
#endif

namespace {

volatile int hookCalls = 0;

void hook() {
    hookCalls = hookCalls + 1;
    outp(0x20, 0x20);
}

void loadDivisor(unsigned divisor) {
    outp(0x43, 0x34);
    outp(0x40, divisor & 0xFF);
    outp(0x40, divisor >> 8 & 0xFF);
}

// Made after the machine is up and before the hook goes in, as the engine's memory manager is,
// so it is destroyed late in the program's end.
struct LateWitness {
    ~LateWitness() {
        int before = hookCalls;
        delay(100);
        std::printf("%d\n", hookCalls - before);
    }
};

// The interrupt path and the host's helper threads at work, the program itself asleep.
int allocations() {
#ifndef KIV_COUNTS_ALLOCATIONS
    std::printf("unknown\n");
    return 0;
#else
    loadDivisor(1193); // 1000 Hz
    delay(100);        // the threads have started and the script types
    counting = true;
    delay(400);
    counting = false;
    loadDivisor(0);
    std::printf("%ld\n", heapCalls.load());
    return 0;
#endif
}

// Waits, in short delays, until the hook has run `n` times.
void waitForHookCalls(int n) {
    while (hookCalls < n)
        delay(1);
}

int threads() {
    _dos_setvect(8, hook);
    loadDivisor(1193); // 1000 Hz
    waitForHookCalls(100);
    loadDivisor(0);
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    std::printf("%d thread%s after 100 ticks\n", count, count == 1 ? "" : "s");
    return 0;
}

// Registered before the machine boots, so it runs after the machine's own end.
void readPortsAfterTheEnd() {
    for (unsigned port : {0x21u, 0x40u, 0x60u, 0x61u, 0x3DAu})
        std::printf("%03Xh %02X\n", port, inp(port));
}

int afterEnd() {
    std::atexit(readPortsAfterTheEnd);
    outp(0x43, 0xB6); // channel 2 at 1000 Hz, gated on, the speaker on
    outp(0x42, 1193 & 0xFF);
    outp(0x42, 1193 >> 8);
    outp(0x61, inp(0x61) | 0x03);
    std::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "exit-hooked") == 0) {
        delay(0); // boots the machine
        static LateWitness witness;
        _dos_setvect(8, hook);
        loadDivisor(1193); // 1000 Hz
        waitForHookCalls(1);
        std::printf("%d\n", hookCalls > 0);
        std::exit(0);
    }
    if (argc == 2 && std::strcmp(argv[1], "allocations") == 0) return allocations();
    if (argc == 2 && std::strcmp(argv[1], "threads") == 0) return threads();
    if (argc == 2 && std::strcmp(argv[1], "after-end") == 0) return afterEnd();
    std::fprintf(stderr, "usage: timerprobe exit-hooked | allocations | threads | after-end\n");
    return 2;
}
