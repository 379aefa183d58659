// A console reporter that also keeps each run's time (the median when the runs are repeated), so
// that a benchmark program can print how the engine's runs compare with their bounds from the same
// process once all have run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kivbench {

// ---- Rounds ----
// On a shared machine the load changes from one moment to the next, so a run and its floor are
// measured side by side, several times over: every benchmark of a program runs once a round, in
// the order registered, round after round, and each round gives its own ratio. KIVBENCH_ROUNDS
// sets how many (default 5).
inline int Rounds() {
    const char* given = std::getenv("KIVBENCH_ROUNDS");
    const int n = given ? std::atoi(given) : 5;
    return n < 1 ? 1 : n > 100 ? 100 : n;
}

// "BM_<name>/round:<k>": the name one round's run of a benchmark is registered and reported under.
inline std::string RoundName(const std::string& name, int round) {
    return "BM_" + name + "/round:" + std::to_string(round);
}

// Registers each of `runs` (a name and what it runs) once a round; `setup` applies a run's
// settings (real time, iterations) to each registration.
using Body = std::function<void(benchmark::State&)>;
inline void RegisterRounds(
    const std::vector<std::pair<std::string, Body>>& runs,
    const std::function<void(benchmark::internal::Benchmark*)>& setup =
        [](benchmark::internal::Benchmark*) {}) {
    for (int round = 0; round < Rounds(); ++round)
        for (const auto& [name, body] : runs)
            setup(benchmark::RegisterBenchmark(RoundName(name, round).c_str(),
                                               [body](benchmark::State& s) { body(s); }));
}

// The least and the middle of some ratios (the mean of the two middle ones for an even count).
struct Spread {
    double min = 0, median = 0;
    int count = 0;
};
inline Spread SpreadOf(std::vector<double> values) {
    Spread s;
    s.count = static_cast<int>(values.size());
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    const std::size_t half = values.size() / 2;
    s.median = values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
    return s;
}

// One line: the least and the median of per-round ratios.
inline void PrintSpread(const char* what, const Spread& s, const char* bound, const char* note) {
    if (!s.count) return;
    std::printf("  %-26s min %7.2f  median %7.2f x %-22s (%s; %d rounds)\n", what, s.min, s.median,
                bound, note, s.count);
}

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

    // Seconds per iteration of round `round` of `name` (as given to RoundName), whatever was
    // appended to its run's name; 0 when it did not run.
    double RoundSeconds(const std::string& name, int round) const {
        const std::string prefix = RoundName(name, round);
        for (const auto& [run, seconds] : seconds_)
            if (run == prefix || run.rfind(prefix + "/", 0) == 0) return seconds;
        return 0;
    }

    // The per-round ratios of `what`'s time over `bound`'s, over the rounds where both ran.
    Spread RoundRatios(const std::string& what, const std::string& bound) const {
        std::vector<double> ratios;
        for (int round = 0; round < Rounds(); ++round) {
            const double a = RoundSeconds(what, round), b = RoundSeconds(bound, round);
            if (a > 0 && b > 0) ratios.push_back(a / b);
        }
        return SpreadOf(ratios);
    }
    void PrintRoundRatio(const char* what, const char* bound, const char* note) const {
        PrintSpread(what, RoundRatios(what, bound), bound, note);
    }
    // The same over the sum of two bounds' times (a copy and the switches it needs, say).
    void PrintRoundRatio(const char* what, const char* bound, const char* plus, double times,
                         const char* label, const char* note) const {
        std::vector<double> ratios;
        for (int round = 0; round < Rounds(); ++round) {
            const double a = RoundSeconds(what, round);
            const double b = RoundSeconds(bound, round) + times * RoundSeconds(plus, round);
            if (a > 0 && b > 0 && RoundSeconds(plus, round) > 0) ratios.push_back(a / b);
        }
        PrintSpread(what, SpreadOf(ratios), label, note);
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
