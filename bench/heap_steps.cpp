// A fixed number of heap_bench's steady-state steps (release a live block, allocate another),
// for counting instructions: under callgrind with --toggle-collect=RunSteps* only the steps are
// counted, so the total over the number of steps is the cost of one release and allocation.
//   heap_steps mixed|small LIVE STEPS engine|host
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "heap_plan.h"

namespace {

using kivbench::Sizes;

template <typename Heap>
__attribute__((noinline)) void
RunSteps(const kivbench::Plan& plan, std::vector<typename Heap::Slot>& slots, std::size_t steps) {
    for (std::size_t step = 0; step < steps; ++step) {
        const std::size_t at = step & (kivbench::kSteps - 1);
        const std::uint32_t v = plan.victim[at];
        Heap::Put(slots[v]);
        slots[v] = Heap::Get(plan.size[at]);
        asm volatile("" : : "r"(slots[v]) : "memory");
    }
}

template <typename Heap> int Run(Sizes sizes, std::size_t live, std::size_t steps) {
    const kivbench::Plan& plan = kivbench::PlanFor(sizes, live);
    std::vector<typename Heap::Slot> slots(live);
    for (std::size_t i = 0; i < live; ++i)
        if (!(slots[i] = Heap::Get(plan.fill[i]))) return 1;
    RunSteps<Heap>(plan, slots, steps);
    for (auto& s : slots)
        Heap::Put(s);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: heap_steps mixed|small LIVE STEPS engine|host\n");
        return 2;
    }
    const Sizes sizes = std::strcmp(argv[1], "small") == 0 ? Sizes::Small : Sizes::Mixed;
    const auto live = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    const auto steps = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
    if (live == 0) return 2;
    const bool host = std::strcmp(argv[4], "host") == 0;
    const int status = host ? Run<kivbench::HostHeap>(sizes, live, steps)
                            : Run<kivbench::CachedHeap>(sizes, live, steps);
    if (status) std::fprintf(stderr, "heap_steps: the heap ran out of room\n");
    return status;
}
