// How late IRQ 0 reaches its handler against the ideal grid of the counter, at the engine's
// 60 Hz and at 1000 Hz. The bound comes from the same run: how late the host wakes the program's
// thread when it sleeps itself to the same grid's absolute deadlines, which no timer on this
// host can beat. Each iteration's time is one tick's lateness; after the runs it prints the
// median and the 99th percentile of both, and their ratios.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pc/base/clock.h"
#include "pc/devices/pit.h"
#include "pc/dos.h"

namespace {

volatile std::int64_t lastIrq_ns = 0;
volatile int irqs = 0;

void stamp() {
    lastIrq_ns = pc::clock::monotonic_ns();
    irqs = irqs + 1;
    outp(0x20, 0x20);
}

void setDivisor(std::uint32_t divisor) {
    outp(0x43, 0x34);
    outp(0x40, divisor & 0xFF);
    outp(0x40, (divisor >> 8) & 0xFF);
}

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};
std::map<std::string, Percentiles> results;

void record(benchmark::State& state, const char* kind, std::vector<double>& late_us) {
    if (late_us.empty()) return;
    std::sort(late_us.begin(), late_us.end());
    Percentiles p{late_us[late_us.size() / 2], late_us[late_us.size() * 99 / 100]};
    results[std::string(kind) + "/" + std::to_string(state.range(0))] = p;
    state.counters["median_us"] = p.median_us;
    state.counters["p99_us"] = p.p99_us;
}

// The lateness of `at_ns` behind the last grid point at or before it.
double lateness_ns(std::int64_t at_ns, std::int64_t start_ns, double period_ns) {
    double since = static_cast<double>(at_ns - start_ns);
    return since - period_ns * static_cast<double>(static_cast<std::int64_t>(since / period_ns));
}

void BM_Irq0Lateness(benchmark::State& state) {
    const auto divisor = static_cast<std::uint32_t>(pc::pit::kInputHz / state.range(0));
    const double period_ns = divisor * 1e9 / pc::pit::kInputHz;
    std::vector<double> late_us;
    late_us.reserve(static_cast<std::size_t>(state.max_iterations));
    InterruptHandler bios = _dos_getvect(8);
    _dos_setvect(8, stamp);
    std::int64_t start = pc::clock::monotonic_ns();
    setDivisor(divisor);
    for (auto _ : state) {
        int seen = irqs;
        while (irqs == seen)
            pause(); // the IRQ's signal ends it
        double late = lateness_ns(lastIrq_ns, start, period_ns);
        late_us.push_back(late / 1e3);
        state.SetIterationTime(late / 1e9);
    }
    _dos_setvect(8, bios);
    setDivisor(0);
    record(state, "irq", late_us);
}

void BM_HostSleepLateness(benchmark::State& state) {
    const auto divisor = static_cast<std::uint32_t>(pc::pit::kInputHz / state.range(0));
    const double period_ns = divisor * 1e9 / pc::pit::kInputHz;
    std::vector<double> late_us;
    late_us.reserve(static_cast<std::size_t>(state.max_iterations));
    // With no timer slack, as the interval timer's kernel timer has none, so that only the
    // signal's way to the program differs.
    int slack = prctl(PR_GET_TIMERSLACK);
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::int64_t start = pc::clock::monotonic_ns();
    std::uint64_t tick = 1;
    for (auto _ : state) {
        pc::clock::sleep_until_ns(pc::pit::tick_time_ns(start, divisor, tick++));
        double late = lateness_ns(pc::clock::monotonic_ns(), start, period_ns);
        late_us.push_back(late / 1e3);
        state.SetIterationTime(late / 1e9);
    }
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
    record(state, "host", late_us);
}

// Two seconds at 60 Hz, one at 1000 Hz.
BENCHMARK(BM_Irq0Lateness)->Arg(60)->Iterations(120)->UseManualTime();
BENCHMARK(BM_Irq0Lateness)->Arg(1000)->Iterations(1000)->UseManualTime();
BENCHMARK(BM_HostSleepLateness)->Arg(60)->Iterations(120)->UseManualTime();
BENCHMARK(BM_HostSleepLateness)->Arg(1000)->Iterations(1000)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nIRQ 0 lateness against the host's own wake-up (same run):\n");
    std::printf("  %-8s %12s %12s %12s %12s %8s %8s\n", "rate", "irq p50 us", "irq p99 us",
                "host p50 us", "host p99 us", "p50 x", "p99 x");
    for (const char* rate : {"60", "1000"}) {
        auto irq = results.find(std::string("irq/") + rate);
        auto host = results.find(std::string("host/") + rate);
        if (irq == results.end() || host == results.end()) continue;
        const Percentiles& i = irq->second;
        const Percentiles& h = host->second;
        std::printf("  %-8s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", rate, i.median_us, i.p99_us,
                    h.median_us, h.p99_us, i.median_us / h.median_us, i.p99_us / h.p99_us);
    }
    benchmark::Shutdown();
    return 0;
}
