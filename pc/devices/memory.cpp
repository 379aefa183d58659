#include "pc/devices/memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/base/ending.h"
#include "pc/base/fault.h"

#if defined(__SANITIZE_ADDRESS__)
#include <fcntl.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#endif

namespace pc::memory {
namespace {

constexpr std::size_t kPageAlign = 4096;
#if !defined(__EMSCRIPTEN__)
constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
constexpr std::uintptr_t k4GB = 0x100000000;
constexpr std::uintptr_t kHintStep = 0x10000000;
#endif

unsigned char* extendedStart = nullptr;
std::size_t extendedBytes = 0;

// The first 64 KB, which the machine keeps for itself, by what lives there on a PC.
struct Reserved {
    std::uintptr_t end;
    const char* what;
};
constexpr Reserved kReserved[] = {
    {0x00400, "the real-mode interrupt table"},
    {0x00500, "the BIOS data area"},
    {kConventionalBase, "DOS's own memory"},
};
constexpr std::uintptr_t kNullPageEnd = 0x1000; // the page a null pointer and its fields reach
constexpr std::uintptr_t kPastExtendedBytes = 64 * 1024;

bool describe(fault::Line& line, std::uintptr_t address, bool) {
    if (address < kConventionalBase) {
        const Reserved* r = kReserved;
        while (address >= r->end)
            ++r;
        if (address < kNullPageEnd) {
            line.add(" through a null pointer (");
            line.add(r->what);
            line.add(" is there, which the machine keeps for itself)");
        } else {
            line.add(" in ");
            line.add(r->what);
            line.add(", which the machine keeps for itself");
        }
        return true;
    }
    auto end = reinterpret_cast<std::uintptr_t>(extendedStart) + extendedBytes;
    if (extendedStart && address >= end && address < end + kPastExtendedBytes) {
        line.add(", just past the end of extended memory (");
        line.dec(extendedBytes >> 20);
        line.add(" MB)");
        return true;
    }
    return false;
}

#if !defined(__EMSCRIPTEN__)
long mmapMinAddr() {
    long value = -1;
    if (std::FILE* f = std::fopen("/proc/sys/vm/mmap_min_addr", "r")) {
        if (std::fscanf(f, "%ld", &value) != 1) value = -1;
        std::fclose(f);
    }
    return value;
}

void mapConventional() {
    std::size_t size = kConventionalEnd - kConventionalBase;
    void* want = reinterpret_cast<void*>(kConventionalBase);
    void* got = mmap(want, size, PROT_READ | PROT_WRITE, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) return;
    int error = got == MAP_FAILED ? errno : EEXIST;
    if (got != MAP_FAILED) munmap(got, size); // an old kernel took the address as a mere hint
    if (error == EPERM || error == EACCES) {
        fail(1,
             "cannot map conventional memory at 0x%05lX-0x%05lX: %s (vm.mmap_min_addr is %ld; "
             "it must be at most %lu)",
             static_cast<unsigned long>(kConventionalBase),
             static_cast<unsigned long>(kConventionalEnd - 1), std::strerror(error), mmapMinAddr(),
             static_cast<unsigned long>(kConventionalBase));
    }
    fail(1, "cannot map conventional memory at 0x%05lX-0x%05lX: %s",
         static_cast<unsigned long>(kConventionalBase),
         static_cast<unsigned long>(kConventionalEnd - 1),
         error == EEXIST ? "the addresses are already in use" : std::strerror(error));
}

bool below4GB(void* p, std::size_t size) {
    return p != MAP_FAILED && reinterpret_cast<std::uintptr_t>(p) + size <= k4GB;
}

// Extended memory goes wherever the host has room below 4 GB: the low 2 GB first, then free
// stretches above them.
void mapExtended(std::size_t size) {
    void* got = mmap(nullptr, size, PROT_READ | PROT_WRITE, kFlags | MAP_32BIT, -1, 0);
    int error = got == MAP_FAILED ? errno : 0;
    for (std::uintptr_t hint = 0x80000000; !below4GB(got, size) && hint + size <= k4GB;
         hint += kHintStep) {
        if (got != MAP_FAILED) munmap(got, size);
        got = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                   kFlags | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (!below4GB(got, size)) {
        if (got != MAP_FAILED) munmap(got, size);
        fail(1, "cannot map %zu MB of extended memory below 4 GB: %s", size >> 20,
             error ? std::strerror(error) : "no free stretch is large enough");
    }
    extendedStart = static_cast<unsigned char*>(got);
    extendedBytes = size;
}

// The pages go back to the host and come again zeroed when touched: a reset costs no copy.
void zero(unsigned char* start, std::size_t bytes) {
    madvise(start, bytes, MADV_DONTNEED);
}

// The card's range goes too: it lies inside the addresses mapConventional took.
void unmapConventional() {
    munmap(reinterpret_cast<void*>(kConventionalBase), kConventionalEnd - kConventionalBase);
}

void unmapExtended() {
    munmap(extendedStart, extendedBytes);
}

#endif

#if defined(__SANITIZE_ADDRESS__)
// The leak checker reads every byte of a root region, and most of extended memory is never
// touched: reading it all took about 90 ms at every exit. So before the check, which runs after
// every other exit handler, extended memory stays a root only where its pages are present or
// swapped out; a page never touched holds no pointer. Without the page map it stays whole.
constexpr std::uint64_t kPagePresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kPageSwapped = std::uint64_t{1} << 62;

void keepTouchedExtendedAsRoot() {
    if (!extendedStart) return; // given back already, and its roots with it
    const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) return;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pages = extendedBytes / page;
    const off_t first = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(extendedStart) / page *
                                           sizeof(std::uint64_t));
    __lsan_unregister_root_region(extendedStart, extendedBytes);
    std::size_t runStart = 0, runLength = 0; // the run of touched pages being gathered
    auto endRun = [&] {
        if (runLength)
            __lsan_register_root_region(extendedStart + runStart * page, runLength * page);
        runLength = 0;
    };
    std::uint64_t entries[512];
    for (std::size_t done = 0; done < pages;) {
        const std::size_t want = std::min(pages - done, std::size_t{512});
        const ssize_t got = pread(pagemap, entries, want * sizeof entries[0],
                                  first + static_cast<off_t>(done * sizeof entries[0]));
        // Entries the page map does not give are taken as touched.
        const std::size_t known = got > 0 ? static_cast<std::size_t>(got) / sizeof entries[0] : 0;
        for (std::size_t i = 0; i < want; ++i) {
            if (i < known && !(entries[i] & (kPagePresent | kPageSwapped))) {
                endRun();
            } else {
                if (!runLength) runStart = done + i;
                ++runLength;
            }
        }
        done += want;
    }
    endRun();
    close(pagemap);
}
#endif

} // namespace

#if defined(__EMSCRIPTEN__)
// In the browser the first 2 MB of the program's memory are left below its static data: the
// machine's own first 64 KB, conventional memory and the card's range are there already, at
// their own addresses. Extended memory is a block of the host heap; every address is below 4 GB.
void mapConventional() {}

void mapExtended(std::size_t size) {
    void* got = std::aligned_alloc(kPageAlign, size);
    if (!got)
        fail(1, "cannot give %zu MB of extended memory: the page has room for less (KIVPC_RAM)",
             size >> 20);
    std::memset(got, 0, size);
    extendedStart = static_cast<unsigned char*>(got);
    extendedBytes = size;
}

void zero(unsigned char* start, std::size_t bytes) {
    std::memset(start, 0, bytes);
}

void unmapConventional() {} // the page's own memory, which stays

void unmapExtended() {
    std::free(extendedStart);
}
#endif

void map(std::size_t ram_mb) {
    mapConventional();
    mapExtended(ram_mb << 20);
    static bool once = false; // the describer and the exit's look at the pages, for every map
    if (!once) {
        once = true;
        fault::add_describer(describe);
#if defined(__SANITIZE_ADDRESS__)
        std::atexit(keepTouchedExtendedAsRoot);
#endif
    }
#if defined(__SANITIZE_ADDRESS__)
    // The engine keeps host pointers in objects on its own heap: the leak checker must look there.
    __lsan_register_root_region(reinterpret_cast<void*>(kConventionalBase),
                                kConventionalEnd - kConventionalBase);
    __lsan_register_root_region(extendedStart, extendedBytes);
#endif
}

void reset() {
    if (!extendedStart) return;
    zero(reinterpret_cast<unsigned char*>(kConventionalBase), kVideoBase - kConventionalBase);
    zero(reinterpret_cast<unsigned char*>(kVideoEnd), kConventionalEnd - kVideoEnd);
    zero(extendedStart, extendedBytes);
}

void shutdown() {
    if (!extendedStart) return;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(reinterpret_cast<void*>(kConventionalBase),
                                  kConventionalEnd - kConventionalBase);
    __lsan_unregister_root_region(extendedStart, extendedBytes);
#endif
    unmapConventional();
    unmapExtended();
    extendedStart = nullptr;
    extendedBytes = 0;
}

unsigned char* extended_base() {
    return extendedStart;
}
std::size_t extended_size() {
    return extendedBytes;
}

} // namespace pc::memory
