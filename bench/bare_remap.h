// The floor of a bank switch: one mmap(MAP_FIXED) of another 64 KB of a shared-memory object at
// the same address, with `write` then a fill of it (a page fault a page on first touch), or with
// MAP_POPULATE among `flags` the page tables made at once.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace kivbench {

inline void BareRemap(benchmark::State& state, bool write, int flags = 0) {
    constexpr std::size_t kWindow = 64 * 1024;
    int fd = memfd_create("bench-remap", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 32 * kWindow) != 0) {
        state.SkipWithError("no memfd");
        return;
    }
    void* at = mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    unsigned bank = 0;
    for (auto _ : state) {
        bank = (bank + 1) % 32;
        void* got = mmap(at, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | flags, fd,
                         static_cast<off_t>(bank * kWindow));
        if (write) std::memset(got, static_cast<int>(bank), kWindow);
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
    }
    munmap(at, kWindow);
    close(fd);
    if (write) state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
}

} // namespace kivbench
