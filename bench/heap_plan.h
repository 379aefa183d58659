// The heap benchmarks' requests: one plan of sizes and releases per size mix and number of live
// blocks, the same for the engine's heap and the host allocator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "kiv20/tmemmgr.h"

namespace kivbench {

enum class Sizes { Mixed, Small };

inline dword DrawSize(std::mt19937& random, Sizes sizes) {
    if (sizes == Sizes::Small) return 8 + random() % 57;
    return random() % 16 == 0 ? 1024 + random() % 4096 : 8 + random() % 120;
}

constexpr std::size_t kSteps = 1 << 16; // steady-state steps before the plan repeats

// One sequence of requests, the same for the engine and for the host allocator.
struct Plan {
    std::vector<dword> fill;             // the sizes of the first N blocks
    std::vector<std::uint32_t> victim;   // steady state: the live block released at each step
    std::vector<dword> size;             // and the size of the one allocated in its place
    std::vector<std::uint32_t> releases; // fill: the order in which the N blocks go back
};

inline const Plan& PlanFor(Sizes sizes, std::size_t live) {
    static std::map<std::pair<Sizes, std::size_t>, Plan> plans;
    auto [it, fresh] = plans.try_emplace({sizes, live});
    Plan& plan = it->second;
    if (!fresh) return plan;
    std::mt19937 random(2024 + static_cast<unsigned>(live));
    for (std::size_t i = 0; i < live; ++i)
        plan.fill.push_back(DrawSize(random, sizes));
    for (std::size_t i = 0; i < kSteps; ++i) {
        plan.victim.push_back(static_cast<std::uint32_t>(random() % live));
        plan.size.push_back(DrawSize(random, sizes));
    }
    for (std::size_t i = 0; i < live; ++i)
        plan.releases.push_back(static_cast<std::uint32_t>(i));
    std::shuffle(plan.releases.begin(), plan.releases.end(), random);
    return plan;
}

// The heaps under test: Get takes a block of n bytes (null on failure), Put gives it back.
struct CachedHeap {
    using Slot = unsigned char*;
    static Slot Get(dword n) { return MemMgr.Allocate(n, kivMEM_CACHED); }
    static void Put(Slot p) { MemMgr.DeAllocate(p); }
};
struct HostHeap {
    using Slot = void*;
    static Slot Get(dword n) { return std::malloc(n); }
    static void Put(Slot p) { std::free(p); }
};
} // namespace kivbench
