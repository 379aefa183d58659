// Start-up of an engine program at KIVPC_RAM 32, 256 and 2048 MB: each iteration runs a program
// that links the engine and does nothing, so its time is the machine's boot, the memory
// manager's probe over all of the machine's memory, the heaps' creation and the shut-down.
// After the runs it prints each size's time over the 32 MB time from the same process.
#include <benchmark/benchmark.h>

#include <string>

#include "ratio_reporter.h"
#include "support/subprocess.h"

namespace {

void BM_StartUp(benchmark::State& state) {
    kivtest::RunOptions options;
    options.env = {{"KIVPC_RAM", std::to_string(state.range(0))}, {"KIVPC_DISPLAY", "none"}};
    options.timeout_ms = 10000;
    for (auto _ : state) {
        kivtest::RunResult result = kivtest::run(STARTUP_PROBE_PATH, options);
        if (result.status != 0 || result.timed_out) {
            state.SkipWithError(("the program failed: " + result.out + result.err).c_str());
            break;
        }
    }
}
BENCHMARK(BM_StartUp)->ArgName("ram_mb")->Arg(32)->Arg(256)->Arg(2048)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return kivbench::RunWithRatios(argc, argv, [](const kivbench::RatioReporter& r) {
        r.PrintGrowth("StartUp", "ram_mb:32/real_time", "time per run", false);
    });
}
