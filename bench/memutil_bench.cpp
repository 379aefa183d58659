// MemCopy, MemSet and MemCmp against memcpy, memset and memcmp on the same buffers, from 1 byte
// to 1 MB and at 64 MB (beyond the last-level cache), with both buffers 64-byte aligned and with
// neither aligned. After the runs it prints each engine routine's speed as a fraction of its C
// library bound from the same process. It is linked with the test programs' heap settings: the
// benchmark library allocates through the engine heap too, and the 64 MB buffers need a machine
// larger than a game's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kiv20/tmemmgr.h"
#include "ratio_reporter.h"

namespace {

constexpr dword kCached = kivMEM_CACHED;
constexpr std::int64_t kLargest = 1 << 20;
constexpr std::int64_t kBeyondCache = 64 << 20;

// Two buffers from the cached heap, where the engine's own large blocks live, with room to place
// both runs at a 64-byte boundary or off it (destination 1 byte past, source 3 bytes past).
struct Buffers {
    unsigned char* a = MemMgr.Allocate(kBeyondCache + 128, kCached);
    unsigned char* b = MemMgr.Allocate(kBeyondCache + 128, kCached);
    Buffers() {
        if (a) std::memset(a, 0x3C, kBeyondCache + 128);
        if (b) std::memset(b, 0x3C, kBeyondCache + 128);
    }
    static unsigned char* At(unsigned char* p, std::size_t offset) {
        auto line = (reinterpret_cast<std::uintptr_t>(p) + 63) & ~std::uintptr_t{63};
        return reinterpret_cast<unsigned char*>(line) + offset;
    }
};
Buffers& buffers() {
    static Buffers instance;
    return instance;
}

template <typename Step> void RunOverBytes(benchmark::State& state, Step step) {
    Buffers& buf = buffers();
    if (!buf.a || !buf.b) {
        state.SkipWithError("no room for the buffers");
        return;
    }
    const auto n = static_cast<dword>(state.range(0));
    const bool unaligned = state.range(1) != 0;
    unsigned char* a = Buffers::At(buf.a, unaligned ? 1 : 0);
    unsigned char* b = Buffers::At(buf.b, unaligned ? 3 : 0);
    for (auto _ : state) {
        step(a, b, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MemCopy(benchmark::State& state) {
    RunOverBytes(state, [](unsigned char* a, unsigned char* b, dword n) { MemCopy(a, b, n); });
}
void BM_memcpy(benchmark::State& state) {
    RunOverBytes(state, [](unsigned char* a, unsigned char* b, dword n) { std::memcpy(a, b, n); });
}
void BM_MemSet(benchmark::State& state) {
    RunOverBytes(state, [](unsigned char* a, unsigned char*, dword n) {
        MemSet(a, static_cast<unsigned char>(0x3C), n);
    });
}
void BM_memset(benchmark::State& state) {
    RunOverBytes(state, [](unsigned char* a, unsigned char*, dword n) { std::memset(a, 0x3C, n); });
}
// Equal buffers: both compare every byte.
void BM_MemCmp(benchmark::State& state) {
    RunOverBytes(state, [](unsigned char* a, unsigned char* b, dword n) {
        benchmark::DoNotOptimize(MemCmp(a, b, n));
    });
}
void BM_memcmp(benchmark::State& state) {
    RunOverBytes(state, [](unsigned char* a, unsigned char* b, dword n) {
        benchmark::DoNotOptimize(std::memcmp(a, b, n));
    });
}

// Each engine run right before its bound with the same arguments, so that both see the same
// machine (other programs' load changes over a run of minutes): 1 byte to 1 MB by fours, then
// one size beyond the last-level cache; aligned and not.
void RegisterPairs(const char* engine, void (*engineRun)(benchmark::State&), const char* bound,
                   void (*boundRun)(benchmark::State&)) {
    for (int unaligned = 0; unaligned <= 1; ++unaligned) {
        std::vector<std::int64_t> sizes;
        for (std::int64_t n = 1; n <= kLargest; n *= 4)
            sizes.push_back(n);
        sizes.push_back(kBeyondCache);
        for (std::int64_t n : sizes) {
            benchmark::RegisterBenchmark(engine, engineRun)
                ->ArgNames({"bytes", "unaligned"})
                ->Args({n, unaligned});
            benchmark::RegisterBenchmark(bound, boundRun)
                ->ArgNames({"bytes", "unaligned"})
                ->Args({n, unaligned});
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    RegisterPairs("BM_MemCopy", BM_MemCopy, "BM_memcpy", BM_memcpy);
    RegisterPairs("BM_MemSet", BM_MemSet, "BM_memset", BM_memset);
    RegisterPairs("BM_MemCmp", BM_MemCmp, "BM_memcmp", BM_memcmp);
    return kivbench::RunWithRatios(argc, argv, [](const kivbench::RatioReporter& r) {
        r.PrintRatios("MemCopy", "memcpy", "same buffers");
        r.PrintRatios("MemSet", "memset", "same buffers");
        r.PrintRatios("MemCmp", "memcmp", "same buffers");
    });
}
