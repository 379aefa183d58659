// A batch run of talun over 1000 files of 20 KB, against `LC_ALL=C sed -i` on copies of the same
// files in the same run; prints talun's time as a multiple of sed's.
#include "support/subprocess.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <map>

namespace {

constexpr int FileCount = 1000;
constexpr qsizetype FileBytes = 20 * 1024;

// Pascal-like lines with CR LF ends; about one line in eight holds the search string.
QByteArray sourceText(QRandomGenerator& random) {
    static const char* const words[] = {"begin", "end;", "x",   ":=",    "WriteLn(", "'text')",
                                        "if",    "then", "Foo", "while", "do",       "Counter"};
    QByteArray text;
    while (text.size() < FileBytes) {
        QByteArray line("  ");
        for (int n = 3 + random.bounded(8); n > 0; --n)
            line += words[random.bounded(12)] + QByteArray(" ");
        text += line.trimmed() + "\r\n";
    }
    return text;
}

// The pristine files, made once, and a work folder that each timed run starts from a copy of.
class Corpus {
public:
    Corpus() {
        QRandomGenerator random(42);
        for (int i = 0; i < FileCount; ++i) {
            const QString name = QStringLiteral("unit%1.pas").arg(i, 4, 10, QChar('0'));
            QFile file(QDir(pristine_.path()).filePath(name));
            if (file.open(QIODevice::WriteOnly)) file.write(sourceText(random));
            names_ << name;
        }
    }

    // Copies the pristine files into the work folder; returns their paths there.
    QStringList freshCopies() const {
        const std::filesystem::path work = QFile::encodeName(work_.path()).toStdString();
        std::filesystem::remove_all(work);
        std::filesystem::copy(QFile::encodeName(pristine_.path()).toStdString(), work);
        QStringList paths;
        for (const QString& name : names_)
            paths << QDir(work_.path()).filePath(name);
        return paths;
    }

private:
    QTemporaryDir pristine_, work_;
    QStringList names_;
};

const Corpus& corpus() {
    static const Corpus files;
    return files;
}

// Runs `program` with `args` and then the files, in the C locale, on fresh copies each time.
void runOverCopies(benchmark::State& state, const QString& program, const QStringList& args) {
    if (program.isEmpty()) {
        state.SkipWithError("the program is not installed");
        return;
    }
    kivtest::RunOptions options;
    options.env = {{"LC_ALL", "C"}};
    options.timeout_ms = 120000;
    for (auto _ : state) {
        state.PauseTiming();
        options.args.clear();
        for (const QString& a : args + corpus().freshCopies())
            options.args.push_back(QFile::encodeName(a).toStdString());
        state.ResumeTiming();
        const kivtest::RunResult run =
            kivtest::run(QFile::encodeName(program).toStdString(), options);
        if (run.status > 1) state.SkipWithError(run.err.c_str());
    }
    state.SetBytesProcessed(state.iterations() * FileCount * FileBytes);
}

void BM_TalunBatch(benchmark::State& state) {
    QStringList args{"--batch", "--search", "Foo", "--replace", "Bar"};
    if (!state.range(0)) args << "--match-case";
    runOverCopies(state, TALUN_EXE, args << "--");
}

void BM_SedInPlace(benchmark::State& state) {
    runOverCopies(state, QStandardPaths::findExecutable("sed"),
                  {"-i", state.range(0) ? "s/Foo/Bar/I" : "s/Foo/Bar/"});
}

// Argument: 1 to ignore case, 0 to match it.
BENCHMARK(BM_TalunBatch)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_SedInPlace)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Keeps each run's time per iteration, to print the ratios when all have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* arg : {"0", "1"}) {
        const std::string suffix = std::string("/") + arg + "/iterations:5/real_time";
        const auto talun = reporter.times.find("BM_TalunBatch" + suffix);
        const auto sed = reporter.times.find("BM_SedInPlace" + suffix);
        if (talun == reporter.times.end() || sed == reporter.times.end()) continue;
        std::printf(
            "talun --batch / sed -i over %d files of %lld bytes, %s: %.2fx (target: within 2x)\n",
            FileCount, static_cast<long long>(FileBytes),
            arg[0] == '1' ? "ignoring case" : "matching case", talun->second / sed->second);
    }
    benchmark::Shutdown();
    return 0;
}
