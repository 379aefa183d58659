// Start-up of engine programs, headless, against the least a process can cost on this host: an
// empty C program (no C++ run time, no libraries of ours) and an empty C++ program (its run time
// loaded, nothing of ours), run the same way in the same rounds, side by side with the engine's.
// traceout is a real program of the engine (its console build, one debug message and
// DEBUG.LOG); startup_probe links the engine and does nothing, at KIVPC_RAM 32, 256 and 2048 MB,
// so its time is the machine's boot, the memory manager's probe over all of the machine's
// memory, the heaps' creation and the shut-down. After the rounds it prints the least and the
// median of each round's time over each floor's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "ratio_reporter.h"
#include "support/subprocess.h"

namespace {

// Page faults of all the children waited for so far (from fork to exit).
long childFaults() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

void runEach(benchmark::State& state, const char* program, std::size_t ram_mb) {
    kivtest::TempDir folder; // traceout leaves its DEBUG.LOG here
    kivtest::RunOptions options;
    options.env = {{"KIVPC_RAM", std::to_string(ram_mb)}, {"KIVPC_DISPLAY", "none"}};
    options.cwd = folder.path();
    options.timeout_ms = 10000;
    const long faultsBefore = childFaults();
    for (auto _ : state) {
        kivtest::RunResult result = kivtest::run(program, options);
        if (result.status != 0 || result.timed_out) {
            state.SkipWithError(("the program failed: " + result.out + result.err).c_str());
            break;
        }
    }
    // Each page a start touches is a fault; the count says where a start's time goes.
    state.counters["faults"] = benchmark::Counter(static_cast<double>(childFaults() - faultsBefore),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_EmptyC(benchmark::State& state) {
    runEach(state, EMPTY_C_PATH, 32);
}
void BM_EmptyCpp(benchmark::State& state) {
    runEach(state, EMPTY_CPP_PATH, 32);
}
void BM_Traceout(benchmark::State& state) {
    runEach(state, TRACEOUT_PATH, 32);
}
template <std::size_t kRamMb> void BM_StartUp(benchmark::State& state) {
    runEach(state, STARTUP_PROBE_PATH, kRamMb);
}

void printAgainstFloor(const kivbench::RatioReporter& r) {
    std::printf("\nHeadless start-up against the floors run in the same rounds:\n");
    r.PrintRoundRatio("Traceout", "EmptyC", "a real program; target 2.5x");
    r.PrintRoundRatio("Traceout", "EmptyCpp", "a real program");
    for (const char* probe : {"StartUp32MB", "StartUp256MB", "StartUp2048MB"}) {
        r.PrintRoundRatio(probe, "EmptyCpp", "a program that does nothing; target 1.3x");
        r.PrintRoundRatio(probe, "EmptyC", "a program that does nothing");
    }
    r.PrintRoundRatio("EmptyCpp", "EmptyC", "what the C++ run time costs");
}

} // namespace

int main(int argc, char** argv) {
    kivbench::RegisterRounds({{"EmptyC", BM_EmptyC},
                              {"EmptyCpp", BM_EmptyCpp},
                              {"Traceout", BM_Traceout},
                              {"StartUp32MB", BM_StartUp<32>},
                              {"StartUp256MB", BM_StartUp<256>},
                              {"StartUp2048MB", BM_StartUp<2048>}},
                             [](benchmark::internal::Benchmark* b) { b->UseRealTime(); });
    return kivbench::RunWithRatios(argc, argv, printAgainstFloor);
}
