// A console reporter that also keeps each run's time (the median when the runs are repeated), so
// that a benchmark program can print how the engine's runs compare with their bounds from the same
// process once all have run.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kivbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the run; without, the one iteration run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            const bool first = run.run_type == Run::RT_Iteration && !times_.count(name);
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!first && !median) continue;
            if (!times_.count(name)) order_.push_back(name);
            times_[name] = run.GetAdjustedRealTime();
            seconds_[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    // Seconds per iteration of BM_<name>; 0 when it did not run.
    double Seconds(const std::string& name) const {
        auto t = seconds_.find("BM_" + name);
        return t == seconds_.end() ? 0 : t->second;
    }

    // One line: how many times BM_<bound>'s time BM_<what> takes (1.0: as fast as the bound),
    // whatever units the two were reported in; nothing when either did not run.
    void PrintRatio(const char* what, const char* bound, const char* note) const {
        const double a = Seconds(what), b = Seconds(bound);
        if (a <= 0 || b <= 0) return;
        std::printf("  %-22s %7.2f x %-16s (%s)\n", what, a / b, bound, note);
    }

    // For every argument suffix that both BM_<engine>/... and BM_<bound>/... ran with, prints
    // the bound's time over the engine's (speedOf: 1.0 is as fast as the bound, 0.5 half as
    // fast) or, with speedOf false, the engine's time over the bound's (how many times slower).
    void PrintRatios(const char* engine, const char* bound, const char* over,
                     bool speedOf = true) const {
        std::printf("\n%s %s %s (%s, same run):\n", engine,
                    speedOf ? "as a fraction of" : "in times the time of", bound, over);
        const std::string prefix = std::string("BM_") + engine + "/";
        for (const std::string& name : order_) {
            const double time = times_.at(name);
            if (name.rfind(prefix, 0) != 0 || time <= 0) continue;
            const std::string arg = name.substr(prefix.size());
            auto other = times_.find(std::string("BM_") + bound + "/" + arg);
            if (other == times_.end() || other->second <= 0) continue;
            const double ratio = speedOf ? other->second / time : time / other->second;
            std::printf("  %-28s %8.2f\n", arg.c_str(), ratio);
        }
    }

    // The time of BM_<name>/<arg> over that of BM_<name>/<base> for every argument, and with
    // withLog, beside it how a cost growing as the logarithm of the argument's number would grow
    // (arguments "key:N...").
    void PrintGrowth(const char* name, const char* base, const char* over,
                     bool withLog = true) const {
        std::printf("\n%s against %s (%s, same run):  time ratio%s\n", name, base, over,
                    withLog ? "   log ratio" : "");
        const std::string prefix = std::string("BM_") + name + "/";
        auto first = times_.find(prefix + base);
        if (first == times_.end() || first->second <= 0) return;
        const double baseN = NumberIn(base);
        for (const std::string& run : order_) {
            const double time = times_.at(run);
            if (run.rfind(prefix, 0) != 0) continue;
            const std::string arg = run.substr(prefix.size());
            std::printf("  %-28s %8.2f", arg.c_str(), time / first->second);
            if (withLog) std::printf("  %8.2f", std::log(NumberIn(arg)) / std::log(baseN));
            std::printf("\n");
        }
    }

private:
    static double NumberIn(const std::string& arg) {
        return std::stod(arg.substr(arg.find(':') + 1));
    }

    std::map<std::string, double> times_;   // in each run's own time unit
    std::map<std::string, double> seconds_; // the same in seconds
    std::vector<std::string> order_;        // the runs in the order they ran
};

// Runs the benchmarks the command line selects with a RatioReporter, then lets `summary` print
// its ratios from it.
template <typename Summary> int RunWithRatios(int argc, char** argv, Summary summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace kivbench
