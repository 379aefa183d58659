// MemCopy, MemSet and MemCmp against memcpy, memset and memcmp on the same buffers, and the
// engine heap against the host allocator on the same sequence of requests. After the runs it
// prints each engine routine's speed as a fraction of its C library bound from the same process.
// It is linked with the test programs' heap settings: the benchmark library allocates through the
// engine heap too, and the 1 MB buffers need a machine larger than a game's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kiv20/tmemmgr.h"

namespace {

constexpr dword kCached = kivMEM_CACHED;
constexpr std::int64_t kLargest = 1 << 20;

// Two buffers from the cached heap, where the engine's own large blocks live: payloads at the
// byte offsets the heap gives, as every engine copy sees them.
struct Buffers {
    unsigned char* a = MemMgr.Allocate(kLargest, kCached);
    unsigned char* b = MemMgr.Allocate(kLargest, kCached);
    Buffers() {
        std::memset(a, 0x3C, kLargest);
        std::memset(b, 0x3C, kLargest);
    }
};
Buffers& buffers() {
    static Buffers instance;
    return instance;
}

template <typename Step> void RunOverBytes(benchmark::State& state, Step step) {
    Buffers& buf = buffers();
    const auto n = static_cast<dword>(state.range(0));
    for (auto _ : state) {
        step(buf.a, buf.b, n);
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

#define KIV_BYTE_RANGE RangeMultiplier(4)->Range(1, kLargest)
BENCHMARK(BM_MemCopy)->KIV_BYTE_RANGE;
BENCHMARK(BM_memcpy)->KIV_BYTE_RANGE;
BENCHMARK(BM_MemSet)->KIV_BYTE_RANGE;
BENCHMARK(BM_memset)->KIV_BYTE_RANGE;
BENCHMARK(BM_MemCmp)->KIV_BYTE_RANGE;
BENCHMARK(BM_memcmp)->KIV_BYTE_RANGE;

// One fixed sequence of requests and releases over a pool of live blocks, as a game's objects,
// strings and lists come and go: sizes mostly small, now and then a few kilobytes.
struct Request {
    bool allocate;
    std::size_t slot;
    dword size;
};
std::vector<Request> MakeSequence(std::size_t liveBlocks) {
    std::mt19937 random(2024);
    std::vector<Request> sequence;
    std::vector<bool> live(liveBlocks, false);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t slot = random() % liveBlocks;
        const dword size = random() % 16 == 0 ? 1024 + random() % 4096 : 8 + random() % 120;
        sequence.push_back({!live[slot], slot, size});
        live[slot] = !live[slot];
    }
    for (std::size_t slot = 0; slot < liveBlocks; ++slot)
        if (live[slot]) sequence.push_back({false, slot, 0});
    return sequence;
}

template <typename Allocate, typename Release>
void RunSequence(benchmark::State& state, Allocate allocate, Release release) {
    const auto liveBlocks = static_cast<std::size_t>(state.range(0));
    const std::vector<Request> sequence = MakeSequence(liveBlocks);
    std::vector<void*> slots(liveBlocks, nullptr);
    for (auto _ : state) {
        for (const Request& r : sequence) {
            if (r.allocate) {
                slots[r.slot] = allocate(r.size);
                benchmark::DoNotOptimize(slots[r.slot]);
            } else {
                release(slots[r.slot]);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sequence.size()));
}

void BM_Allocate(benchmark::State& state) {
    RunSequence(
        state, [](dword n) { return static_cast<void*>(MemMgr.Allocate(n, kCached)); },
        [](void* p) { MemMgr.DeAllocate(static_cast<unsigned char*>(p)); });
}
void BM_malloc(benchmark::State& state) {
    RunSequence(
        state, [](dword n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}
BENCHMARK(BM_Allocate)->Arg(16)->Arg(256)->Arg(1024);
BENCHMARK(BM_malloc)->Arg(16)->Arg(256)->Arg(1024);

// Prints as usual and keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }

    // The bound's time over the engine's time: 1.0 is as fast as the C library, 0.5 half as fast.
    void PrintRatios(const char* engine, const char* bound, const char* over) const {
        std::printf("\n%s as a fraction of %s (%s, same run):\n", engine, bound, over);
        std::map<long long, double> byArgument;
        const std::string prefix = std::string("BM_") + engine + "/";
        for (const auto& [name, time] : times_) {
            if (name.rfind(prefix, 0) != 0 || time <= 0) continue;
            const std::string arg = name.substr(prefix.size());
            auto other = times_.find(std::string("BM_") + bound + "/" + arg);
            if (other != times_.end()) byArgument[std::stoll(arg)] = other->second / time;
        }
        for (const auto& [arg, ratio] : byArgument)
            std::printf("  %10lld  %6.2f\n", arg, ratio);
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("MemCopy", "memcpy", "bytes, same buffers");
    reporter.PrintRatios("MemSet", "memset", "bytes, same buffers");
    reporter.PrintRatios("MemCmp", "memcmp", "bytes, same buffers");
    reporter.PrintRatios("Allocate", "malloc", "live blocks, same requests");
    benchmark::Shutdown();
    return 0;
}
