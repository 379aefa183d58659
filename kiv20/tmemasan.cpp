// ASan's manual poisoning, found at run time: weak references stay null unless the program
// carries the sanitizer's run time.
#include "tmemasan.h"

extern "C" {
void __asan_poison_memory_region(void const volatile* addr, std::size_t size) __attribute__((weak));
void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size)
    __attribute__((weak));
}

namespace kivasan {

void poison(const void* p, std::size_t size) {
    if (__asan_poison_memory_region && size) __asan_poison_memory_region(p, size);
}

void unpoison(const void* p, std::size_t size) {
    if (__asan_unpoison_memory_region && size) __asan_unpoison_memory_region(p, size);
}

} // namespace kivasan
