// How late IRQ 0 reaches its handler against the ideal grid of the counter, at the engine's
// 60 Hz and at 1000 Hz. The bound comes from the same rounds: how late the host wakes the
// program's thread when it sleeps itself to the same grid's absolute deadlines, which no timer on
// this host can beat. Each round runs the interrupt and the host side by side at each rate; each
// iteration's time is one tick's lateness. After the rounds it prints each round's median and
// 99th percentile of both and their ratios, and the least and the median of the rounds' ratios.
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
#include "ratio_reporter.h"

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

// Results are kept under "<kind>/<rate>/<round>".
std::string keyOf(const char* kind, long rate, int round) {
    return std::string(kind) + "/" + std::to_string(rate) + "/" + std::to_string(round);
}

void record(benchmark::State& state, const char* kind, int round, std::vector<double>& late_us) {
    if (late_us.empty()) return;
    std::sort(late_us.begin(), late_us.end());
    Percentiles p{late_us[late_us.size() / 2], late_us[late_us.size() * 99 / 100]};
    results[keyOf(kind, state.range(0), round)] = p;
    state.counters["median_us"] = p.median_us;
    state.counters["p99_us"] = p.p99_us;
}

// The lateness of `at_ns` behind the last grid point at or before it.
double lateness_ns(std::int64_t at_ns, std::int64_t start_ns, double period_ns) {
    double since = static_cast<double>(at_ns - start_ns);
    return since - period_ns * static_cast<double>(static_cast<std::int64_t>(since / period_ns));
}

void BM_Irq0Lateness(benchmark::State& state, int round) {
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
    record(state, "irq", round, late_us);
}

void BM_HostSleepLateness(benchmark::State& state, int round) {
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
    record(state, "host", round, late_us);
}

} // namespace

int main(int argc, char** argv) {
    // A second at 60 Hz and half a second at 1000 Hz a run.
    for (int round = 0; round < kivbench::Rounds(); ++round)
        for (long rate : {60L, 1000L}) {
            const auto ticks = rate == 60 ? 60 : 500;
            benchmark::RegisterBenchmark(kivbench::RoundName("Irq0Lateness", round).c_str(),
                                         BM_Irq0Lateness, round)
                ->Arg(rate)
                ->Iterations(ticks)
                ->UseManualTime();
            benchmark::RegisterBenchmark(kivbench::RoundName("HostSleepLateness", round).c_str(),
                                         BM_HostSleepLateness, round)
                ->Arg(rate)
                ->Iterations(ticks)
                ->UseManualTime();
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nIRQ 0 lateness against the host's own wake-up, round by round:\n");
    std::printf("  %-6s %-6s %12s %12s %12s %12s %8s %8s\n", "rate", "round", "irq p50 us",
                "irq p99 us", "host p50 us", "host p99 us", "p50 x", "p99 x");
    for (long rate : {60L, 1000L}) {
        std::vector<double> medians, p99s;
        for (int round = 0; round < kivbench::Rounds(); ++round) {
            auto irq = results.find(keyOf("irq", rate, round));
            auto host = results.find(keyOf("host", rate, round));
            if (irq == results.end() || host == results.end()) continue;
            const Percentiles& i = irq->second;
            const Percentiles& h = host->second;
            medians.push_back(i.median_us / h.median_us);
            p99s.push_back(i.p99_us / h.p99_us);
            std::printf("  %-6ld %-6d %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", rate, round,
                        i.median_us, i.p99_us, h.median_us, h.p99_us, medians.back(), p99s.back());
        }
        const std::string what = "at " + std::to_string(rate) + " Hz";
        kivbench::PrintSpread((what + ", p50").c_str(), kivbench::SpreadOf(medians),
                              "the host's p50", "target 1.2x");
        kivbench::PrintSpread((what + ", p99").c_str(), kivbench::SpreadOf(p99s), "the host's p99",
                              "per round");
    }
    benchmark::Shutdown();
    return 0;
}
