// The window's figures on Qt's offscreen platform, each against a bound measured in the same run:
// opening a folder of 10,000 files against a plain listing of that folder, and one of 100,000
// against `ls -f | wc -l` on it, with the memory the window then takes; selecting all of them
// against loading the one file the memo shows; and a run over 10,000 files against the batch
// mode over copies of the same files.
#include "filecontrols.h"
#include "mainform.h"
#include "memo.h"
#include "support/subprocess.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <map>

namespace {

constexpr int FileCount = 10000;
constexpr int ManyFileCount = 100000;

// A small Pascal unit; the search string stands in one line of each.
QByteArray unitText(int i) {
    return "unit Unit" + QByteArray::number(i) +
           ";\r\ninterface\r\nuses Foo;\r\nimplementation\r\nbegin\r\n  x := " +
           QByteArray::number(i * 7) + ";\r\nend.\r\n";
}

// The pristine files, made once, a work folder that each timed run starts from a copy of, and an
// empty folder for the window to come from.
class Corpus {
public:
    Corpus() {
        QDir(root_.path()).mkpath("pristine");
        QDir(root_.path()).mkpath("empty");
        QDir(root_.path()).mkpath("many");
        // Very small files: the listing is what is timed, not the disk.
        for (int i = 0; i < ManyFileCount; ++i) {
            QFile file(many() + QStringLiteral("/F%1.PAS").arg(i, 6, 10, QChar('0')));
            if (file.open(QIODevice::WriteOnly)) file.write("x\n");
        }
        for (int i = 0; i < FileCount; ++i) {
            const QString name = QStringLiteral("UNIT%1.PAS").arg(i, 5, 10, QChar('0'));
            QFile file(pristine() + u'/' + name);
            if (file.open(QIODevice::WriteOnly)) file.write(unitText(i));
            names_ << name;
        }
    }
    QString pristine() const { return root_.filePath("pristine"); }
    QString work() const { return root_.filePath("work"); }
    QString empty() const { return root_.filePath("empty"); }
    QString many() const { return root_.filePath("many"); }

    // Copies the pristine files into the work folder; returns their paths there.
    QStringList freshCopies() const {
        const std::filesystem::path to = QFile::encodeName(work()).toStdString();
        std::filesystem::remove_all(to);
        std::filesystem::copy(QFile::encodeName(pristine()).toStdString(), to);
        QStringList paths;
        for (const QString& name : names_)
            paths << work() + u'/' + name;
        return paths;
    }

private:
    QTemporaryDir root_;
    QStringList names_;
};

const Corpus& corpus() {
    static const Corpus files;
    return files;
}

// Answers the end message of a run as soon as it is shown, and ends the wait for it.
class EndOfRun : public QObject {
public:
    EndOfRun() { qApp->installEventFilter(this); }
    ~EndOfRun() override { qApp->removeEventFilter(this); }
    void wait() {
        shown_ = false;
        while (!shown_)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) {
            auto* box = static_cast<QMessageBox*>(watched);
            QMetaObject::invokeMethod(
                box, [box] { box->button(QMessageBox::Ok)->click(); }, Qt::QueuedConnection);
            shown_ = true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool shown_ = false;
};

// The main window, shown and active, in the empty folder.
TMainForm& window() {
    static TMainForm* form = [] {
        QDir::setCurrent(corpus().empty());
        auto* made = new TMainForm;
        made->show();
        made->activateWindow();
        for (int i = 0; i < 20 && QApplication::activeWindow() != made; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return made;
    }();
    return *form;
}

talun::DirectoryListBox& folders() {
    return *window().findChild<talun::DirectoryListBox*>("DirectoryListBox1");
}

talun::FileListBox& files() {
    return *window().findChild<talun::FileListBox*>("FileListBox1");
}

// Until the window has drawn what the change made it show.
void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The bound: the folder's names as a plain listing gives them, sorted as the window sorts them.
void BM_ListFolder(benchmark::State& state) {
    for (auto _ : state) {
        const QStringList names =
            QDir(corpus().pristine())
                .entryList({"*.PAS"}, QDir::Files, QDir::Name | QDir::IgnoreCase);
        if (names.size() != FileCount) state.SkipWithError("the listing lost files");
        benchmark::DoNotOptimize(names.data());
    }
}

// The window goes from an empty folder to the folder of 10,000 files and draws it.
void BM_WindowOpenFolder(benchmark::State& state) {
    window();
    for (auto _ : state) {
        state.PauseTiming();
        folders().setDirectory(corpus().empty());
        settle();
        state.ResumeTiming();
        folders().setDirectory(corpus().pristine());
        settle();
    }
    if (files().count() != FileCount) state.SkipWithError("the window lists other files");
}

// The bound for a large folder: the shell's plainest listing, unsorted, counted by wc.
void BM_ShellListManyFiles(benchmark::State& state) {
    kivtest::RunOptions options;
    options.args = {"-c", "ls -f \"$0\" | wc -l", QFile::encodeName(corpus().many()).toStdString()};
    options.env = {{"LC_ALL", "C"}};
    for (auto _ : state) {
        const kivtest::RunResult run = kivtest::run("/bin/sh", options);
        if (run.status != 0 || std::stoi(run.out) != ManyFileCount + 2)
            state.SkipWithError("ls did not list the folder");
    }
}

// The window going from an empty folder to the folder of 100,000 files, and drawing it.
void BM_WindowOpenManyFiles(benchmark::State& state) {
    window();
    for (auto _ : state) {
        state.PauseTiming();
        folders().setDirectory(corpus().empty());
        settle();
        state.ResumeTiming();
        folders().setDirectory(corpus().many());
        settle();
    }
    if (files().count() != ManyFileCount) state.SkipWithError("the window lists other files");
    folders().setDirectory(corpus().empty());
    settle();
}

// Selecting all 10,000 files: the memo shows the last of them.
void BM_WindowSelectAll(benchmark::State& state) {
    window();
    folders().setDirectory(corpus().pristine());
    settle();
    for (auto _ : state) {
        state.PauseTiming();
        files().clearSelection();
        settle();
        state.ResumeTiming();
        files().selectAll();
        settle();
    }
    if (files().lastSelected() != FileCount - 1) state.SkipWithError("the selection is not all");
}

// The bound for a selection: the memo loading the one file it ends up showing.
void BM_MemoLoadsOneFile(benchmark::State& state) {
    window();
    auto* memo = window().findChild<talun::Memo*>("Memo1");
    const QByteArray last = QFile::encodeName(corpus().pristine() + "/UNIT09999.PAS");
    for (auto _ : state) {
        state.PauseTiming();
        memo->clear();
        settle();
        state.ResumeTiming();
        memo->loadFromFile(last);
        settle();
    }
}

// Replace over all 10,000 files, one entry per step, until the end message is shown.
void BM_WindowRun(benchmark::State& state) {
    window();
    EndOfRun end;
    for (auto _ : state) {
        state.PauseTiming();
        corpus().freshCopies();
        folders().setDirectory(corpus().empty());
        folders().setDirectory(corpus().work());
        files().selectAll();
        window().findChild<QLineEdit*>("Edit2")->setText("Foo");
        window().findChild<QLineEdit*>("Edit3")->setText("Bar");
        settle();
        state.ResumeTiming();
        window().findChild<QAbstractButton*>("BitBtn1")->click();
        end.wait();
    }
    QFile first(corpus().work() + "/UNIT00000.PAS");
    if (!first.open(QIODevice::ReadOnly) || !first.readAll().contains("uses Bar;"))
        state.SkipWithError("the run did not replace");
}

// The same replacement by the batch mode, over copies of the same files.
void BM_BatchRun(benchmark::State& state) {
    kivtest::RunOptions options;
    options.env = {{"LC_ALL", "C"}};
    options.timeout_ms = 300000;
    for (auto _ : state) {
        state.PauseTiming();
        options.args = {"--batch", "--search", "Foo", "--replace", "Bar", "--"};
        for (const QString& path : corpus().freshCopies())
            options.args.push_back(QFile::encodeName(path).toStdString());
        state.ResumeTiming();
        const kivtest::RunResult run = kivtest::run(TALUN_EXE, options);
        if (run.status != 0) state.SkipWithError(run.err.c_str());
    }
}

BENCHMARK(BM_ListFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_WindowOpenFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ShellListManyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_WindowOpenManyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_WindowSelectAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_MemoLoadsOneFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_WindowRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BatchRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each benchmark's time per iteration, to print the ratios when all have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            times[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] =
                run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double ratio(const char* a, const char* b) const {
        const auto x = times.find(a), y = times.find(b);
        return x == times.end() || y == times.end() ? 0.0 : x->second / y->second;
    }
    std::map<std::string, double> times;
};

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

// Resident memory of the whole process, in MB.
double residentMegabytes() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
    return 0;
}

// What the list of 10,000 files costs the window: the heap it takes beyond the empty folder's,
// measured before the other benchmarks have run.
struct Memory {
    double startMB;
    double residentMB;
    double bytesPerFile;
    double manyMB;
};

Memory measureMemory() {
    window();
    settle();
    const double start = residentMegabytes();
    folders().setDirectory(corpus().pristine());
    folders().setDirectory(corpus().empty());
    settle();
    const std::size_t before = heapInUse();
    folders().setDirectory(corpus().pristine());
    settle();
    const std::size_t after = heapInUse();
    const double resident = residentMegabytes();
    folders().setDirectory(corpus().many());
    settle();
    const double many = residentMegabytes();
    folders().setDirectory(corpus().empty());
    settle();
    return {start, resident, (double(after) - double(before)) / FileCount, many};
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const Memory memory = measureMemory();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto open = reporter.times.find("BM_WindowOpenFolder"); open != reporter.times.end())
        std::printf("window opening a folder of %d files: %.0f ms (target: under 1000 ms), %.2fx "
                    "a plain listing of it\n",
                    FileCount, open->second,
                    reporter.ratio("BM_WindowOpenFolder", "BM_ListFolder"));
    if (const double many = reporter.ratio("BM_WindowOpenManyFiles", "BM_ShellListManyFiles");
        many > 0)
        std::printf("window opening a folder of %d files: %.0f ms, %.2fx ls -f | wc -l on it "
                    "(target: at most 3x)\n",
                    ManyFileCount, reporter.times["BM_WindowOpenManyFiles"], many);
    if (const auto all = reporter.times.find("BM_WindowSelectAll"); all != reporter.times.end())
        std::printf("window selecting all %d files: %.1f ms, %.2fx the memo loading the one file "
                    "it shows\n",
                    FileCount, all->second,
                    reporter.ratio("BM_WindowSelectAll", "BM_MemoLoadsOneFile"));
    if (const double run = reporter.ratio("BM_WindowRun", "BM_BatchRun"); run > 0)
        std::printf("window run over %d files / talun --batch over the same files: %.2fx "
                    "(target: at most 1.2x)\n",
                    FileCount, run);
    std::printf("window memory: %.1f MB resident at start, %.1f MB with %d files listed, %.1f MB "
                "with %d (target: under 100 MB); the list takes %.0f bytes per file\n",
                memory.startMB, memory.residentMB, FileCount, memory.manyMB, ManyFileCount,
                memory.bytesPerFile);
    benchmark::Shutdown();
    return 0;
}
