// Batch runs of talun against `LC_ALL=C sed -i` with the same replacement on copies of the same
// files, in the same run: 1000 files of 20 KB, 10,000 small files, 100,000 very small files, 1000
// files of 20 KB that hold no match, and one small file, where the programs' fixed cost is all.
// Each round makes fresh copies for both programs, flushes them to the disk, then times the two
// programs one after the other, which one goes first changing from round to round. Prints talun's
// time and peak memory as multiples of sed's for every set.
#include "support/subprocess.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace {

struct FileSet {
    const char* name;
    int files;
    qsizetype bytes;          // about this many per file
    const char* lineBreak;    // every line ends with it
    const char* const* words; // the lines are made of these, separated by spaces
    int wordCount;
    const char* search; // what is searched for; "Foo" occurs, "Qux" never does
};

// Pascal-like source: about one line in eight holds "Foo" once or more, in one case or another.
const char* const PascalWords[] = {"begin", "end;", "x",   ":=",    "WriteLn(", "'text')",
                                   "if",    "then", "Foo", "while", "do",       "Counter",
                                   "foo",   "FOO",  "Bar", "y"};
// The same words without any form of the search string of the no-match set.
const char* const NoMatchWords[] = {"begin", "end;", "x",     ":=", "WriteLn(", "'text')",
                                    "if",    "then", "while", "do", "Counter",  "y"};

const FileSet Sets[] = {
    // 1000 files of 20 KB with CR LF breaks, as the tool's home platform wrote them.
    {"1000 files of 20 KB", 1000, 20 * 1024, "\r\n", PascalWords, 16, "Foo"},
    // 10,000 files of about 200 bytes with LF breaks: a tree of small scripts and notes.
    {"10000 files of 200 B", 10000, 200, "\n", PascalWords, 16, "Foo"},
    // 1000 files of 20 KB in which the search string does not occur: sed rewrites every one.
    {"1000 files of 20 KB, no match", 1000, 20 * 1024, "\r\n", NoMatchWords, 12, "Qux"},
    // 100,000 files of about 100 bytes: the cost of each file and of the names dominates.
    {"100000 files of 100 B", 100000, 100, "\n", PascalWords, 16, "Foo"},
    // One small file: what starting the program costs.
    {"1 file of 200 B", 1, 200, "\n", PascalWords, 16, "Foo"},
};
constexpr int HundredThousand = 3;
constexpr int OneFile = 4;

QByteArray sourceText(QRandomGenerator& random, const FileSet& set) {
    QByteArray text;
    while (text.size() < set.bytes) {
        QByteArray line("  ");
        for (int n = 3 + random.bounded(8); n > 0; --n)
            line += set.words[random.bounded(set.wordCount)] + QByteArray(" ");
        text += line.trimmed() + set.lineBreak;
    }
    return text;
}

// The pristine files of a set, made once, and the two work folders that each round starts from
// copies of.
class Corpus {
public:
    explicit Corpus(const FileSet& set) {
        QRandomGenerator random(42);
        for (int i = 0; i < set.files; ++i) {
            const QString name = QStringLiteral("u%1.txt").arg(i, 5, 10, QChar('0'));
            QFile file(QDir(pristine_.path()).filePath(name));
            if (file.open(QIODevice::WriteOnly)) file.write(sourceText(random, set));
            names_ << name;
            totalBytes_ += file.size();
        }
    }

    // Copies the pristine files into both work folders and flushes them to the disk, so that
    // their writing does not fall into a timed run.
    void freshCopies() const {
        for (const QTemporaryDir* work : {&talunWork_, &sedWork_}) {
            const std::filesystem::path to = QFile::encodeName(work->path()).toStdString();
            std::filesystem::remove_all(to);
            std::filesystem::copy(QFile::encodeName(pristine_.path()).toStdString(), to);
        }
        ::sync();
    }

    std::string folder(bool talun) const {
        return QFile::encodeName((talun ? talunWork_ : sedWork_).path()).toStdString();
    }
    const QStringList& names() const { return names_; }
    qint64 totalBytes() const { return totalBytes_; }

    // Files whose content differs between the two work folders after a round.
    int differences() const {
        int n = 0;
        for (const QString& name : names_) {
            QFile a(QDir(talunWork_.path()).filePath(name)),
                b(QDir(sedWork_.path()).filePath(name));
            if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) ||
                a.readAll() != b.readAll())
                ++n;
        }
        return n;
    }

private:
    QTemporaryDir pristine_, talunWork_, sedWork_;
    QStringList names_;
    qint64 totalBytes_ = 0;
};

const Corpus& corpus(int set) {
    static std::map<int, std::unique_ptr<Corpus>> made;
    std::unique_ptr<Corpus>& c = made[set];
    if (!c) c = std::make_unique<Corpus>(Sets[set]);
    return *c;
}

// The talun to time: this build's, or another one named by TALUN_BENCH_EXE to compare builds.
std::string talunProgram() {
    const char* other = std::getenv("TALUN_BENCH_EXE");
    return other && *other ? other : TALUN_EXE;
}

struct Measure {
    double seconds = 0;
    long maxRssKb = 0;
};

// Runs `program` over the set's files (named relative to the work folder): its time and peak
// memory. The program is started through a small one that reports its peak memory, the same for
// both programs.
Measure timedRun(const std::string& program, std::vector<std::string> args, const Corpus& files,
                 bool talun, std::string* error) {
    static const QTemporaryDir scratch;
    const std::string peakFile = QFile::encodeName(scratch.filePath("peak")).toStdString();
    args.insert(args.begin(), {peakFile, program});
    for (const QString& name : files.names())
        args.push_back(name.toStdString());
    kivtest::RunOptions options;
    options.args = std::move(args);
    // TALUN's run journal goes to a folder of the benchmark's own, never to the user's.
    const std::string state = QFile::encodeName(scratch.filePath("state")).toStdString();
    options.env = {{"LC_ALL", "C"}, {"XDG_STATE_HOME", state}};
    options.cwd = files.folder(talun);
    options.timeout_ms = 300000;
    const auto start = std::chrono::steady_clock::now();
    const kivtest::RunResult run = kivtest::run(PEAK_MEMORY_EXE, options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (run.status > 1 && error->empty()) *error = program + ": " + run.err.substr(0, 300);
    QFile peak(QFile::decodeName(QByteArray::fromStdString(peakFile)));
    const long peakKb = peak.open(QIODevice::ReadOnly) ? peak.readAll().trimmed().toLong() : 0;
    return {took.count(), peakKb};
}

struct Ratio {
    double talun = 0, sed = 0;
    long talunRssKb = 0, sedRssKb = 0; // the highest of all rounds
};
std::map<std::pair<int, int>, Ratio> ratios;

// Arguments: the set, and 1 to ignore case or 0 to match it. The benchmark's own time is
// talun's; sed's and the ratio are counters.
void BM_TalunBatchVsSed(benchmark::State& state) {
    const int set = int(state.range(0));
    const bool ignoreCase = state.range(1) != 0;
    const std::string sed = QFile::encodeName(QStandardPaths::findExecutable("sed")).toStdString();
    if (sed.empty()) {
        state.SkipWithError("sed is not installed");
        return;
    }
    const Corpus& files = corpus(set);
    const std::string search = Sets[set].search;
    std::vector<std::string> talunArgs{"--batch", "--search", search, "--replace", "Bar"};
    if (!ignoreCase) talunArgs.push_back("--match-case");
    talunArgs.push_back("--");
    const std::vector<std::string> sedArgs{"-i", "s/" + search + "/Bar/" + (ignoreCase ? "I" : "")};
    Ratio r;
    int round = 0, differing = 0;
    std::string error;
    for (auto _ : state) {
        files.freshCopies();
        Measure talun, sedRun;
        if (round % 2 == 0) {
            talun = timedRun(talunProgram(), talunArgs, files, true, &error);
            sedRun = timedRun(sed, sedArgs, files, false, &error);
        } else {
            sedRun = timedRun(sed, sedArgs, files, false, &error);
            talun = timedRun(talunProgram(), talunArgs, files, true, &error);
        }
        if (round++ == 0) differing = files.differences();
        state.SetIterationTime(talun.seconds);
        r.talun += talun.seconds;
        r.sed += sedRun.seconds;
        r.talunRssKb = std::max(r.talunRssKb, talun.maxRssKb);
        r.sedRssKb = std::max(r.sedRssKb, sedRun.maxRssKb);
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
    state.SetBytesProcessed(state.iterations() * files.totalBytes());
    state.counters["sed_ms"] = r.sed / double(state.iterations()) * 1e3;
    state.counters["talun/sed"] = r.talun / r.sed;
    state.counters["talun_MB"] = double(r.talunRssKb) / 1024;
    state.counters["sed_MB"] = double(r.sedRssKb) / 1024;
    state.counters["differing"] = differing;
    ratios[{set, ignoreCase}] = r;
}

BENCHMARK(BM_TalunBatchVsSed)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);
// A round over 100,000 files takes most of a minute for each program: four rounds, two with each
// program first.
BENCHMARK(BM_TalunBatchVsSed)
    ->Args({HundredThousand, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);
BENCHMARK(BM_TalunBatchVsSed)
    ->Args({OneFile, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(40);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [key, r] : ratios) {
        if (r.sed <= 0) continue;
        std::printf("talun --batch / sed -i, %s, %s: time %.2fx (target: at most 1.0x), peak "
                    "memory %.1f MB / %.1f MB = %.2fx (target: at most 2x)\n",
                    Sets[key.first].name, key.second ? "ignoring case" : "matching case",
                    r.talun / r.sed, double(r.talunRssKb) / 1024, double(r.sedRssKb) / 1024,
                    r.sedRssKb > 0 ? double(r.talunRssKb) / double(r.sedRssKb) : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
