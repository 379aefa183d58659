// The engine heap against the host allocator on the very same requests, with N blocks live:
// steady state (release a random live block, allocate a new one) and fill (allocate N blocks
// into an empty heap, then release them in a random order); mixed sizes (mostly small, one in
// sixteen a few kilobytes, as a game's objects, strings and lists) and small sizes only. The
// cached heap is used through Allocate/DeAllocate, the static heap through new/delete of engine
// objects. After the runs it prints, for each N, how many times the host allocator's time the
// engine took.
// Linked with the test programs' heap settings: the benchmark library allocates through the
// engine's static heap too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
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

// Each engine run right before the host allocator's with the same arguments, so that both see
// the same machine.
void RegisterPair(const char* name, void (*engine)(benchmark::State&), const char* bound,
                  void (*host)(benchmark::State&)) {
    for (int live : {100, 1000, 10000, 30000, 100000}) {
        benchmark::RegisterBenchmark(name, engine)->ArgName("live")->Arg(live);
        benchmark::RegisterBenchmark(bound, host)->ArgName("live")->Arg(live);
    }
}

} // namespace

int main(int argc, char** argv) {
    RegisterPair(
        "BM_SteadyMixedAllocate", [](benchmark::State& s) { Steady<CachedHeap>(s, Sizes::Mixed); },
        "BM_SteadyMixedMalloc", [](benchmark::State& s) { Steady<HostHeap>(s, Sizes::Mixed); });
    RegisterPair(
        "BM_SteadySmallAllocate", [](benchmark::State& s) { Steady<CachedHeap>(s, Sizes::Small); },
        "BM_SteadySmallMalloc", [](benchmark::State& s) { Steady<HostHeap>(s, Sizes::Small); });
    RegisterPair(
        "BM_FillMixedAllocate", [](benchmark::State& s) { Fill<CachedHeap>(s, Sizes::Mixed); },
        "BM_FillMixedMalloc", [](benchmark::State& s) { Fill<HostHeap>(s, Sizes::Mixed); });
    RegisterPair(
        "BM_FillSmallAllocate", [](benchmark::State& s) { Fill<CachedHeap>(s, Sizes::Small); },
        "BM_FillSmallMalloc", [](benchmark::State& s) { Fill<HostHeap>(s, Sizes::Small); });
    RegisterPair(
        "BM_SteadyObjectsNew", [](benchmark::State& s) { Steady<EngineObjects>(s, Sizes::Small); },
        "BM_SteadyObjectsMalloc",
        [](benchmark::State& s) { Steady<HostObjects>(s, Sizes::Small); });
    RegisterPair(
        "BM_FillObjectsNew", [](benchmark::State& s) { Fill<EngineObjects>(s, Sizes::Small); },
        "BM_FillObjectsMalloc", [](benchmark::State& s) { Fill<HostObjects>(s, Sizes::Small); });
    return kivbench::RunWithRatios(argc, argv, [](const kivbench::RatioReporter& r) {
        const char* blocks = "blocks live, same requests";
        const char* objects = "objects live, same sizes";
        r.PrintRatios("SteadyMixedAllocate", "SteadyMixedMalloc", blocks, false);
        r.PrintRatios("SteadySmallAllocate", "SteadySmallMalloc", blocks, false);
        r.PrintRatios("FillMixedAllocate", "FillMixedMalloc", blocks, false);
        r.PrintRatios("FillSmallAllocate", "FillSmallMalloc", blocks, false);
        r.PrintRatios("SteadyObjectsNew", "SteadyObjectsMalloc", objects, false);
        r.PrintRatios("FillObjectsNew", "FillObjectsMalloc", objects, false);
        r.PrintGrowth("SteadyMixedAllocate", "live:100", "time per step");
        r.PrintGrowth("SteadySmallAllocate", "live:100", "time per step");
        r.PrintGrowth("SteadyObjectsNew", "live:100", "time per step");
    });
}
