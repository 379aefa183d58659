// Start-up of engine programs, headless, against the least a process can cost on this host:
// /bin/true and an empty C program (no C++ run time, no libraries of ours) run the same way in
// the same run. traceout is a real program of the engine (its console build, one debug message
// and DEBUG.LOG); startup_probe links the engine and does nothing, at KIVPC_RAM 32, 256 and
// 2048 MB, so its time is the machine's boot, the memory manager's probe over all of the
// machine's memory, the heaps' creation and the shut-down. After the runs it prints each time
// over the empty C program's and over /bin/true's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ratio_reporter.h"
#include "support/subprocess.h"

namespace {

void runEach(benchmark::State& state, const char* program, std::size_t ram_mb) {
    kivtest::TempDir folder; // traceout leaves its DEBUG.LOG here
    kivtest::RunOptions options;
    options.env = {{"KIVPC_RAM", std::to_string(ram_mb)}, {"KIVPC_DISPLAY", "none"}};
    options.cwd = folder.path();
    options.timeout_ms = 10000;
    for (auto _ : state) {
        kivtest::RunResult result = kivtest::run(program, options);
        if (result.status != 0 || result.timed_out) {
            state.SkipWithError(("the program failed: " + result.out + result.err).c_str());
            break;
        }
    }
}

void BM_True(benchmark::State& state) {
    runEach(state, "/bin/true", 32);
}
void BM_EmptyC(benchmark::State& state) {
    runEach(state, EMPTY_C_PATH, 32);
}
void BM_Traceout(benchmark::State& state) {
    runEach(state, TRACEOUT_PATH, 32);
}
void BM_StartUp(benchmark::State& state) {
    runEach(state, STARTUP_PROBE_PATH, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_True)->UseRealTime();
BENCHMARK(BM_EmptyC)->UseRealTime();
BENCHMARK(BM_Traceout)->UseRealTime();
BENCHMARK(BM_StartUp)->ArgName("ram_mb")->Arg(32)->Arg(256)->Arg(2048)->UseRealTime();

void printAgainstFloor(const kivbench::RatioReporter& r) {
    std::printf("\nHeadless start-up in times the floor (same run):\n");
    std::printf("  %-22s %14s %14s\n", "", "x empty C", "x /bin/true");
    const double c = r.Seconds("EmptyC/real_time"), b = r.Seconds("True/real_time");
    for (const char* what :
         {"EmptyC", "Traceout", "StartUp/ram_mb:32", "StartUp/ram_mb:256", "StartUp/ram_mb:2048"}) {
        const double t = r.Seconds(std::string(what) + "/real_time");
        if (t <= 0 || c <= 0 || b <= 0) continue;
        std::printf("  %-22s %14.2f %14.2f\n", what, t / c, t / b);
    }
    r.PrintGrowth("StartUp", "ram_mb:32/real_time", "time per run", false);
}

} // namespace

int main(int argc, char** argv) {
    return kivbench::RunWithRatios(argc, argv, printAgainstFloor);
}
