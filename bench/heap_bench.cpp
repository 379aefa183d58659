// The engine heap against the host allocator on the very same requests, with N blocks live:
// steady state (release a random live block, allocate a new one) and fill (allocate N blocks
// into an empty heap, then release them in a random order); mixed sizes (mostly small, one in
// sixteen a few kilobytes, as a game's objects, strings and lists) and small sizes only. The
// cached heap is used through Allocate/DeAllocate, the static heap through new/delete of engine
// objects. Every benchmark runs once a round; after the rounds it prints, for each N, the least
// and the median of the rounds' ratios of the engine's time to the host allocator's.
// Linked with the test programs' heap settings: the benchmark library allocates through the
// engine's static heap too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "heap_plan.h"
#include "kiv20/tmemmgr.h"
#include "kiv20/tobject.h"
#include "kiv20/tstring.h"
#include "ratio_reporter.h"

namespace {

using kivbench::CachedHeap;
using kivbench::HostHeap;
using kivbench::kSteps;
using kivbench::Plan;
using kivbench::PlanFor;
using kivbench::Sizes;

constexpr char kName[] = "kiv";

// An engine object is three static-heap blocks: the object, its name string and the string's
// buffer, into which the name is copied. The host side takes three blocks of the same sizes and
// copies the same name.
struct EngineObjects {
    using Slot = TObject*;
    static Slot Get(dword) { return new TObject(kName); }
    static void Put(Slot p) { delete p; }
};
struct HostObjects {
    struct Slot {
        void* object = nullptr;
        void* name = nullptr;
        void* text = nullptr;
    };
    static Slot Get(dword) {
        Slot s{std::malloc(sizeof(TObject)), std::malloc(sizeof(TString)),
               std::malloc(TObject_Default_Name_Length + 1)};
        if (s.text) std::memcpy(s.text, kName, sizeof kName);
        return s;
    }
    static void Put(Slot s) {
        std::free(s.object);
        std::free(s.name);
        std::free(s.text);
    }
};

template <typename Heap>
bool Filled(benchmark::State& state, std::vector<typename Heap::Slot>& slots) {
    for (const auto& s : slots)
        if (!s) {
            state.SkipWithError("the heap ran out of room");
            return false;
        }
    return true;
}
template <>
bool Filled<HostObjects>(benchmark::State& state, std::vector<HostObjects::Slot>& slots) {
    for (const auto& s : slots)
        if (!s.object || !s.name || !s.text) {
            state.SkipWithError("the heap ran out of room");
            return false;
        }
    return true;
}

template <typename Heap> void Steady(benchmark::State& state, Sizes sizes) {
    const auto live = static_cast<std::size_t>(state.range(0));
    const Plan& plan = PlanFor(sizes, live);
    std::vector<typename Heap::Slot> slots(live);
    for (std::size_t i = 0; i < live; ++i)
        slots[i] = Heap::Get(plan.fill[i]);
    if (Filled<Heap>(state, slots)) {
        std::size_t step = 0;
        for (auto _ : state) {
            const std::uint32_t v = plan.victim[step];
            Heap::Put(slots[v]);
            slots[v] = Heap::Get(plan.size[step]);
            benchmark::DoNotOptimize(slots[v]);
            step = (step + 1) & (kSteps - 1);
        }
    }
    for (auto& s : slots)
        Heap::Put(s);
    state.counters["live"] = static_cast<double>(live);
    state.SetItemsProcessed(state.iterations());
}

template <typename Heap> void Fill(benchmark::State& state, Sizes sizes) {
    const auto live = static_cast<std::size_t>(state.range(0));
    const Plan& plan = PlanFor(sizes, live);
    std::vector<typename Heap::Slot> slots(live);
    for (auto _ : state) {
        for (std::size_t i = 0; i < live; ++i)
            slots[i] = Heap::Get(plan.fill[i]);
        benchmark::DoNotOptimize(slots.data());
        for (std::uint32_t i : plan.releases)
            Heap::Put(slots[i]);
    }
    state.counters["live"] = static_cast<double>(live);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(live));
}

constexpr int kLive[] = {100, 1000, 10000, 30000, 100000};

// Each engine run right before the host allocator's with the same arguments, so that both see
// the same machine, and the whole set once a round.
struct Pair {
    const char* engine;
    void (*engineRun)(benchmark::State&);
    const char* host;
    void (*hostRun)(benchmark::State&);
};
void RegisterPairs(const std::vector<Pair>& pairs) {
    for (int round = 0; round < kivbench::Rounds(); ++round)
        for (const Pair& p : pairs)
            for (int live : kLive) {
                for (auto [name, run] : {std::pair{p.engine, p.engineRun}, {p.host, p.hostRun}})
                    benchmark::RegisterBenchmark((std::string("BM_") + name).c_str(), run)
                        ->ArgNames({"live", "round"})
                        ->Args({live, round});
            }
}

std::string Live(const char* name, int live) {
    return std::string(name) + "/live:" + std::to_string(live);
}

// Each count's per-round ratios to the host allocator's time.
void PrintPair(const kivbench::RatioReporter& r, const Pair& p, const char* over) {
    std::printf("\n%s in times the time of %s (%s, same rounds):\n", p.engine, p.host, over);
    for (int live : kLive) {
        const std::string label = "live:" + std::to_string(live);
        kivbench::PrintSpread(label.c_str(),
                              r.RoundRatios(Live(p.engine, live), Live(p.host, live)), p.host,
                              "target 2x mixed, 2.5x small");
    }
}

// Each count's time over the time at 100 blocks, round by round, beside how a cost growing as
// the logarithm of the count would grow.
void PrintGrowth(const kivbench::RatioReporter& r, const char* name) {
    std::printf("\n%s against 100 blocks live (time per step, same rounds):\n", name);
    for (int live : kLive) {
        const std::string label = "live:" + std::to_string(live);
        const std::string log = "log ratio " + std::to_string(std::log(live) / std::log(100.0));
        kivbench::PrintSpread(label.c_str(), r.RoundRatios(Live(name, live), Live(name, 100)),
                              "live:100", log.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<Pair> pairs = {
        {"SteadyMixedAllocate", [](benchmark::State& s) { Steady<CachedHeap>(s, Sizes::Mixed); },
         "SteadyMixedMalloc", [](benchmark::State& s) { Steady<HostHeap>(s, Sizes::Mixed); }},
        {"SteadySmallAllocate", [](benchmark::State& s) { Steady<CachedHeap>(s, Sizes::Small); },
         "SteadySmallMalloc", [](benchmark::State& s) { Steady<HostHeap>(s, Sizes::Small); }},
        {"FillMixedAllocate", [](benchmark::State& s) { Fill<CachedHeap>(s, Sizes::Mixed); },
         "FillMixedMalloc", [](benchmark::State& s) { Fill<HostHeap>(s, Sizes::Mixed); }},
        {"FillSmallAllocate", [](benchmark::State& s) { Fill<CachedHeap>(s, Sizes::Small); },
         "FillSmallMalloc", [](benchmark::State& s) { Fill<HostHeap>(s, Sizes::Small); }},
        {"SteadyObjectsNew", [](benchmark::State& s) { Steady<EngineObjects>(s, Sizes::Small); },
         "SteadyObjectsMalloc", [](benchmark::State& s) { Steady<HostObjects>(s, Sizes::Small); }},
        {"FillObjectsNew", [](benchmark::State& s) { Fill<EngineObjects>(s, Sizes::Small); },
         "FillObjectsMalloc", [](benchmark::State& s) { Fill<HostObjects>(s, Sizes::Small); }},
    };
    RegisterPairs(pairs);
    return kivbench::RunWithRatios(argc, argv, [&](const kivbench::RatioReporter& r) {
        for (std::size_t i = 0; i < pairs.size(); ++i)
            PrintPair(r, pairs[i],
                      i < 4 ? "blocks live, same requests" : "objects live, same sizes");
        PrintGrowth(r, "SteadyMixedAllocate");
        PrintGrowth(r, "SteadySmallAllocate");
        PrintGrowth(r, "SteadyObjectsNew");
    });
}
