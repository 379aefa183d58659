#include "batch.h"
#include "support/batch_run.h"
#include "support/file_facts.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "writestep.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace talun;
using talun_test::batch;
using talun_test::BatchRun;
using talun_test::entries;
using talun_test::native;
using talun_test::replaceArgs;
using talun_test::statOf;

// POSIX leaves this declaration to the program. startTalun passes it to posix_spawn, which takes
// the environment as an argument, so that the child gets the same one as the tests.
extern char** environ;

namespace {

// Runs the program itself with the C locale, bounded in time.
kivtest::RunResult runTalun(const QList<QByteArray>& args, const std::string& cwd = {}) {
    kivtest::RunOptions options;
    for (const QByteArray& a : args)
        options.args.push_back(a.toStdString());
    // The C locale keeps system error texts such as "Is a directory" untranslated; the tests
    // compare them word for word.
    options.env = {{"LC_ALL", "C"}};
    options.cwd = cwd;
    // A program that blocks, say on opening a FIFO, ends the run as `timed_out` after ten seconds
    // instead of hanging the whole suite.
    options.timeout_ms = 10000;
    return kivtest::run(TALUN_EXE, options);
}

TEST(BatchTest, ExitStatusTellsWhetherAnythingWasReplaced) {
    TempFolder folder;
    const QByteArray a = native(folder.write("a.pas", "x\nfoo foo\n"));
    const QByteArray b = native(folder.write("b.pas", "none"));
    // FOO finds foo because case is ignored, and only the first match of a line is replaced: "foo
    // foo" becomes "bar foo". One changed file is enough for BatchReplaced, although b.pas holds
    // no match.
    BatchRun run = batch(replaceArgs("FOO", "bar") << a << b);
    EXPECT_EQ(run.status, BatchReplaced);
    EXPECT_EQ(run.out, "finished replacing strings in selected files.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(folder.read("a.pas"), "x\nbar foo\n");
    EXPECT_EQ(folder.read("b.pas"), "none");

    // a.pas now holds "bar foo", which FOO would still match if case were ignored, so --match-case
    // alone makes this run find nothing. It also covers the `--option=value` form.
    run = batch({"--batch", "--match-case", "--search=FOO", "--replace=bar", a, b});
    EXPECT_EQ(run.status, BatchNothingReplaced);
    EXPECT_EQ(run.out, "did not find any strings to replace in selected files.\n");
}

// Only the matches change: each line keeps its own break, a last line without one stays so.
TEST(BatchTest, LineBreaksAreKept) {
    TempFolder folder;
    // As one match per line is replaced, the cases also show what counts as a line: "foo\rfoo\r"
    // gives two replacements only if a lone CR ends a line. The fourth case mixes all three breaks
    // in one file and leaves its last line open.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"#!/bin/sh\necho foo\n", "#!/bin/sh\necho bar\n"},
        {"foo\r\nfoo\r\n", "bar\r\nbar\r\n"},
        {"foo\rfoo\r", "bar\rbar\r"},
        {"foo\nfoo\r\nfoo\rfoo", "bar\nbar\r\nbar\rbar"},
        {"\n\nfoo", "\n\nbar"},
    };
    for (const auto& [in, out] : cases) {
        const QByteArray file = native(folder.write("f.txt", in));
        EXPECT_EQ(batch(replaceArgs("foo", "bar") << file).status, BatchReplaced);
        EXPECT_EQ(folder.read("f.txt"), out) << in.toStdString();
    }
}

// A file in which nothing is replaced is not written at all: same bytes, same inode, same times.
// Files that are not text are refused with one line and left as they are.
TEST(BatchTest, FilesWithoutAMatchOrNotTextAreNotWritten) {
    TempFolder folder;
    QByteArray noNul;
    for (int i = 1; i < 256; ++i)
        noNul += char(i);
    const struct {
        const char* name;
        QByteArray bytes;
        bool text;
    } cases[] = {
        {"latin1.txt", "caf\xE9 au lait\r\n", true},
        {"utf8.txt", "caf\xC3\xA9\n", true},
        {"cr.txt", "one\rtwo\r", true},
        {"binary-without-nul.bin", noNul.repeated(3), true},
        {"binary.bin",
         QByteArray("\x7F"
                    "ELF\x02\x01\x01\0\0\0foo",
                    14),
         false},
        {"text.gz", QByteArray::fromHex("1f8b08000000000002ff4bcbcf57484a2ce2020027b4dd1308000000"),
         false},
        {"utf16le.txt",
         QByteArray("\xFF\xFE"
                    "f\0o\0o\0\n\0",
                    10),
         false},
        {"utf16be.txt", QByteArray("\xFE\xFF\0f\0o\0o\0\n", 10), false},
        {"utf16-no-mark.txt", QByteArray("f\0o\0o\0", 6), false},
    };
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.write(c.name, c.bytes);
        ASSERT_EQ(::utimensat(AT_FDCWD, native(path).constData(), old, 0), 0);
        const struct stat before = statOf(path);
        const BatchRun run = batch(replaceArgs(c.text ? "zzz" : "foo", "bar") << native(path));
        if (c.text) {
            EXPECT_EQ(run.status, BatchNothingReplaced) << run.err.toStdString();
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.status, BatchError);
            EXPECT_EQ(run.err, "talun: " + native(path) + ": not a text file\n");
            EXPECT_EQ(run.out, "");
        }
        const struct stat after = statOf(path);
        EXPECT_EQ(folder.read(c.name), c.bytes);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }
    EXPECT_EQ(entries(folder.path()).size(), qsizetype(std::size(cases)));
}

// Anything that is not a regular file is refused with one line before a byte is read, and stays
// what it was; a FIFO without a writer does not stall the run.
TEST(BatchTest, WhatIsNotARegularFileIsRefused) {
    TempFolder folder;
    const QString fifo = folder.path("fifo.txt"), device = folder.path("null.txt");
    ASSERT_EQ(::mkfifo(native(fifo).constData(), 0644), 0);
    const bool haveDevice = ::mknod(native(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_TRUE(QFile::link("/dev/null", folder.path("link-to-null.txt")));
    ASSERT_TRUE(QDir(folder.path()).mkdir("folder.txt"));
    QList<QByteArray> paths{native(fifo), "/dev/zero", native(folder.path("link-to-null.txt"))};
    if (haveDevice) paths << native(device);
    for (const QByteArray& path : paths) {
        const kivtest::RunResult run = runTalun(replaceArgs("a", "b") << path);
        EXPECT_FALSE(run.timed_out) << path.toStdString();
        EXPECT_EQ(run.status, BatchError);
        EXPECT_EQ(run.err, "talun: " + path.toStdString() + ": not a regular file\n");
        EXPECT_EQ(run.out, "");
    }
    const kivtest::RunResult dir =
        runTalun(replaceArgs("a", "b") << native(folder.path("folder.txt")));
    EXPECT_EQ(dir.status, BatchError);
    EXPECT_NE(dir.err.find("Is a directory"), std::string::npos) << dir.err;
    EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
    EXPECT_TRUE(S_ISLNK(statOf(folder.path("link-to-null.txt")).st_mode));
    EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
    EXPECT_TRUE(S_ISCHR(statOf("/dev/zero").st_mode));
    if (!haveDevice) GTEST_SKIP() << "cannot make a device node here; /dev/zero stood for one";
    EXPECT_TRUE(S_ISCHR(statOf(device).st_mode));
}

// The name on the command line is opened as exactly the bytes given, even when they are not
// UTF-8.
TEST(BatchTest, FileNameIsTakenAsItsBytes) {
    TempFolder folder;
    const QByteArray dir = native(folder.path());
    // The same visible name in two encodings. If the program converted the name on the way, it
    // could open the UTF-8 file instead, or none; with both present the test can tell which one
    // was changed.
    const QByteArray latin1 = dir + "/lat\xE9.txt", utf8 = dir + "/lat\xC3\xA9.txt";
    for (const QByteArray& name : {latin1, utf8}) {
        // Opened with the system call so that the bytes reach the file system without passing
        // through a QString.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "foo\n", 4), 4);
        ::close(fd);
    }
    const kivtest::RunResult run = runTalun(replaceArgs("foo", "bar") << latin1);
    EXPECT_EQ(run.status, BatchReplaced) << run.err;
    // Reads the file by its raw name as well. A failed open or read gives a marker text, which
    // then shows up in the comparison that follows.
    const auto contentOf = [](const QByteArray& name) {
        char buffer[16] = {};
        const int fd = ::open(name.constData(), O_RDONLY);
        const ssize_t n = fd < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (fd >= 0) ::close(fd);
        return n < 0 ? QByteArray("(unreadable)") : QByteArray(buffer, n);
    };
    EXPECT_EQ(contentOf(latin1), "bar\n");
    EXPECT_EQ(contentOf(utf8), "foo\n");
    // And an error names it with the same bytes.
    const kivtest::RunResult missing = runTalun(replaceArgs("foo", "bar") << dir + "/gon\xE9");
    // rfind with start position 0 can match only at the beginning, so this asks whether the
    // message starts with the given text.
    EXPECT_EQ(missing.err.rfind("talun: " + (dir + "/gon\xE9").toStdString() + ": Cannot open", 0),
              0u)
        << missing.err;
}

// A file that cannot be read does not stop the run: the files after it are processed, and the
// end names the ones that were not.
TEST(BatchTest, ARefusedFileDoesNotStopTheRun) {
    TempFolder folder;
    const QByteArray a = native(folder.write("a.pas", "foo\n")),
                     c = native(folder.write("c.pas", "foo\n"));
    const QByteArray missing = native(folder.path("b.pas"));
    const BatchRun run = batch(replaceArgs("foo", "bar") << a << missing << c);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.out, "finished replacing strings in selected files.\n");
    EXPECT_EQ(run.err, "talun: " + missing +
                           ": Cannot open file: No such file or directory\n"
                           "talun: 1 file was not processed: " +
                           missing + "\n");
    EXPECT_EQ(folder.read("a.pas"), "bar\n");
    EXPECT_EQ(folder.read("c.pas"), "bar\n");
}

// A file that another TALUN run holds is waited for a moment, then skipped with a message; the
// run goes on with the others.
TEST(BatchTest, AFileBusyWithAnotherRunIsSkipped) {
    TempFolder folder;
    const QByteArray a = native(folder.write("a.pas", "foo\n")),
                     b = native(folder.write("b.pas", "foo\n"));
    const int held = ::open(a.constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const BatchRun run = batch(replaceArgs("foo", "bar") << a << b);
    ::close(held);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.out, "finished replacing strings in selected files.\n");
    EXPECT_EQ(run.err, "talun: " + a +
                           ": busy with another TALUN run; skipped\n"
                           "talun: 1 file was not processed: " +
                           a + "\n");
    EXPECT_EQ(folder.read("a.pas"), "foo\n");
    EXPECT_EQ(folder.read("b.pas"), "bar\n");
}

// Two runs on one file at once: the second waits for the first, then takes the file the first
// left under the name, so that both replacements are in and both runs succeed.
TEST(BatchTest, ARunWaitsForAnotherOnTheSameFile) {
    TempFolder folder;
    const QByteArray file = native(folder.write("a.pas", "one two\n"));
    int paused[2], go[2];
    ASSERT_EQ(::pipe(paused), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t first = ::fork();
    if (first == 0) {
        setWriteStepHook([&](WriteStep at) {
            char said = 0;
            if (at == WriteStep::BeforeExchange &&
                (::write(paused[1], "p", 1) != 1 || ::read(go[0], &said, 1) != 1))
                ::_exit(9);
        });
        ::_exit(batch(replaceArgs("one", "ONE") << file).status);
    }
    char said = 0;
    ASSERT_EQ(::read(paused[0], &said, 1), 1);
    // Once the second run has opened the file, whether or not it waits yet, the first goes on.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, file.constData(), IN_OPEN), 0);
    BatchRun second{};
    std::thread run([&] { second = batch(replaceArgs("two", "TWO") << file); });
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    EXPECT_GT(::read(watch, event, sizeof event), 0);
    ::close(watch);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    run.join();
    int status = 0;
    ::waitpid(first, &status, 0);
    for (const int fd : {paused[0], paused[1], go[0], go[1]})
        ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == BatchReplaced);
    EXPECT_EQ(second.status, BatchReplaced) << second.err.toStdString();
    EXPECT_EQ(folder.read("a.pas"), "ONE TWO\n");
    EXPECT_EQ(entries(folder.path()), QStringList{"a.pas"});
}

// A name's control characters (ESC, a line break) are shown as \xHH: nothing in a message reaches
// the terminal as a command, and every message stays one line.
TEST(BatchTest, NamesWithControlCharactersAreShownEscaped) {
    TempFolder folder;
    const QByteArray dir = native(folder.path());
    const BatchRun run = batch(replaceArgs("foo", "bar") << dir + "/a\x1B[31m\nb.pas");
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.err, "talun: " + dir +
                           "/a\\x1B[31m\\x0Ab.pas: Cannot open file: No such file "
                           "or directory\n");
}

// A name of an open descriptor is refused with a line that says what it is, and its file is left
// alone.
TEST(BatchTest, DescriptorNamesAreRefusedForWhatTheyAre) {
    TempFolder folder;
    const QString file = folder.write("a.pas", "foo\n");
    const int fd = ::open(native(file).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const QByteArray n = QByteArray::number(fd);
    for (const QByteArray& name : {"/dev/fd/" + n, "/proc/self/fd/" + n}) {
        SCOPED_TRACE(name.toStdString());
        const BatchRun run = batch(replaceArgs("foo", "bar") << name);
        EXPECT_EQ(run.status, BatchError);
        EXPECT_EQ(run.err, "talun: " + name +
                               ": names an open descriptor, not a file in a folder; give the "
                               "file's own name\n");
    }
    ::close(fd);
    EXPECT_EQ(folder.read("a.pas"), "foo\n");
}

// Messages going to a pipe that was closed (`2>&1 | true`): the run ends as on an interrupt, after
// the file in hand, with status 2 and nothing left beside the files.
TEST(BatchTest, AClosedPipeForTheMessagesEndsTheRunAsAnInterruptDoes) {
    TempFolder folder;
    QList<QByteArray> args = replaceArgs("foo", "bar");
    args.prepend("talun");
    args << native(folder.path("missing.pas"));
    QStringList names{"missing.pas"};
    for (int i = 0; i < 20; ++i) {
        const QString name = QStringLiteral("f%1.pas").arg(i, 2, 10, QLatin1Char('0'));
        args << native(folder.write(name, "foo\n"));
        names << name;
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        std::vector<char*> argv;
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(TALUN_EXE, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), BatchError);
    names.removeFirst();
    EXPECT_EQ(entries(folder.path()), names);
    for (const QString& name : names) {
        const QByteArray text = folder.read(name);
        EXPECT_TRUE(text == "foo\n" || text == "bar\n") << text.toStdString();
    }
}

// The end message says success only for what was written: a run whose only replacement could
// not be written ends with the error lines alone.
TEST(BatchTest, UnwrittenReplacementIsNoSuccess) {
    TempFolder folder;
    const QByteArray latin1 = native(folder.write("latin.pas", "caf\xE9 foo\n"));
    const QByteArray after = native(folder.write("after.pas", "bar\n"));
    const BatchRun run = batch(replaceArgs("foo", "\xE2\x82\xAC") << latin1 << after);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "talun: " + latin1 +
                           ": Cannot write file: line 1 is Latin-1, which cannot "
                           "hold the replacement; the file keeps its content\n"
                           "talun: 1 file was not processed: " +
                           latin1 + "\n");
    EXPECT_EQ(folder.read("latin.pas"), "caf\xE9 foo\n");
    EXPECT_EQ(folder.read("after.pas"), "bar\n");
}

// A read-only file in a folder that takes no new file, for a user who is not root.
TEST(BatchTest, ReadOnlyFileIsAnErrorWithoutSuccess) {
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as root and /usr/bin/setpriv is missing: cannot run as a user";
    TempFolder folder;
    const QByteArray file = native(folder.write("ro.pas", "foo\n"));
    ::chmod(file.constData(), 0444);
    ::chmod(native(folder.path()).constData(), 0555);
    kivtest::RunOptions options;
    options.args = {
        "--reuid=65534", "--regid=65534", "--clear-groups", TALUN_EXE, "--batch",
        "--search",      "foo",           "--replace",      "bar",     file.toStdString()};
    const kivtest::RunResult run = ::geteuid() == 0 ? kivtest::run("/usr/bin/setpriv", options)
                                                    : runTalun(replaceArgs("foo", "bar") << file);
    ::chmod(native(folder.path()).constData(), 0700);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "talun: " + file.toStdString() + ": Cannot write file: Permission denied\n");
    EXPECT_EQ(folder.read("ro.pas"), "foo\n");
}

TEST(BatchTest, TextBeyond32KIsRefusedAndLeftAlone) {
    TempFolder folder;
    const QByteArray big = QByteArray(40000, 'f') + "\n";
    const QByteArray file = native(folder.write("big.pas", big));
    const BatchRun run = batch(replaceArgs("f", "g") << file);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.err, "talun: " + file +
                           ": Text greater than 32K: 40001 or more bytes, each "
                           "line break counted as two; at most 32758 fit\n");
    EXPECT_EQ(folder.read("big.pas"), big);
}

TEST(BatchTest, GrowingPast32KLeavesTheRestAndGoesOn) {
    TempFolder folder;
    QByteArray text;
    for (int i = 0; i < 400; ++i)
        text += QByteArray(78, 'a') + "\r\n"; // 32000 bytes
    const QByteArray full = native(folder.write("full.pas", text));
    const QByteArray next = native(folder.write("next.pas", "a\r\n"));
    const QByteArray grow(100, 'b');
    const BatchRun run = batch(replaceArgs("a", grow.constData()) << full << next);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.err, "talun: " + full +
                           ": Text greater than 32K after replacing; line 8 and "
                           "the lines after it were left as they were\n");
    const QByteArray written = folder.read("full.pas");
    EXPECT_EQ(written.size(), 32000 + 7 * 99);
    EXPECT_TRUE(written.endsWith(QByteArray(78, 'a') + "\r\n"));
    EXPECT_EQ(folder.read("next.pas"), grow + "\r\n");
}

TEST(BatchTest, FileNamedTwiceIsReplacedTwice) {
    TempFolder folder;
    const QByteArray file = native(folder.write("a.pas", "foo foo foo\n"));
    // The target is relative and so is looked up in the folder of the link itself.
    ASSERT_TRUE(QFile::link("a.pas", folder.path("link.pas")));
    const BatchRun run =
        batch(replaceArgs("foo", "bar") << file << file << native(folder.path("link.pas")));
    EXPECT_EQ(run.status, BatchReplaced);
    EXPECT_EQ(folder.read("a.pas"), "bar bar bar\n");
    // The replacement went to the file behind the link; a rename over the link's own name would
    // have turned it into a regular file.
    EXPECT_TRUE(QFileInfo(folder.path("link.pas")).isSymLink());
}

TEST(BatchTest, ManyFilesLeaveNothingBeside) {
    TempFolder folder;
    QList<QByteArray> args = replaceArgs("x", "y");
    for (int i = 0; i < 150; ++i)
        args << native(folder.write(QStringLiteral("f%1.pas").arg(i), "x\n"));
    EXPECT_EQ(batch(args).status, BatchReplaced);
    const QStringList left = entries(folder.path());
    EXPECT_EQ(left.size(), 150);
    for (const QString& name : left)
        EXPECT_EQ(folder.read(name), "y\n") << name.toStdString();
}

// Every wrong command line gets one line that says what is wrong, status 2, and changes nothing.
TEST(BatchTest, WrongCommandLinesGetOneLineEach) {
    TempFolder folder;
    const QByteArray file = native(folder.write("a.pas", "abc"));
    const std::pair<QList<QByteArray>, const char*> refused[] = {
        {{"--batch", "--search", "a", "--replace", "", file},
         "the replacement string is empty; TALUN replaces text, it deletes none"},
        {{"--batch", "--search", "", "--replace", "b", file}, "the search string is empty"},
        {{"--batch", "--search", "a", "--replace", "b"}, "no FILE given"},
        {{"--batch", "--search", "a", file}, "--replace R is missing"},
        {{"--batch", "--replace", "a", file}, "--search S is missing"},
        {{"--batch", "--search", "a", "--replace"}, "--replace needs a value"},
        {{"--batch", file, "--search"}, "--search needs a value"},
        {{"--batch", "--search", QByteArray(256, 'a'), "--replace", "b", file},
         "the search string takes 256 characters, more than the 255 allowed"},
        {{"--batch", "--search", "a", "--replace", QByteArray(256, '\xE9'), file},
         "the replacement string takes 256 characters, more than the 255 allowed"},
        {{"--batch", "--search", "a", "--replace", "b\nc", file},
         "the replacement string holds a line break, which no line can hold"},
        {{"--batch", "--search", "a\r", "--replace", "b", file},
         "the search string holds a line break, which no line can hold"},
        {{"--batch", "--frobnicate", "--search", "a", "--replace", "b", file},
         "unknown option --frobnicate"},
        {{"--search", "a", "--replace", "b", file},
         "--search, --replace and --match-case are for the batch mode: use --batch"},
    };
    for (const auto& [args, message] : refused) {
        const BatchRun run = batch(args);
        EXPECT_EQ(run.status, BatchError) << message;
        EXPECT_EQ(run.err, QByteArray("talun: ") + message + " (see talun --help)\n");
        EXPECT_EQ(run.out, "");
    }
    // 255 characters of four UTF-8 bytes each fit: characters are counted, not units.
    QByteArray emoji;
    for (int i = 0; i < 255; ++i)
        emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(batch({"--batch", "--search", "abc", "--replace", emoji, file}).status,
              BatchReplaced);
    EXPECT_EQ(folder.read("a.pas"), emoji);
}

// `-h` is a request for help only where an option may stand.
TEST(BatchTest, HelpOnlyWhereAnOptionStands) {
    TempFolder folder;
    folder.write("-h", "x -h y\n");
    const std::string cwd = native(folder.path()).toStdString();
    kivtest::RunResult run =
        runTalun({"--batch", "--search", "-h", "--replace", "H", "--", "-h"}, cwd);
    EXPECT_EQ(run.status, BatchReplaced) << run.err;
    EXPECT_EQ(folder.read("-h"), "x H y\n");
    run = runTalun({"--batch", "--search", "x", "--replace", "-h", "--", "-h"}, cwd);
    EXPECT_EQ(run.status, BatchReplaced) << run.err;
    EXPECT_EQ(folder.read("-h"), "-h H y\n");
    for (const char* flag : {"--help", "-h"}) {
        run = runTalun({"--batch", flag});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_NE(run.out.find("talun --batch [--preview] --search S --replace R [--match-case] "
                               "FILE..."),
                  std::string::npos);
    }
}

// A failure to write the end message is a failure of the run.
TEST(BatchTest, EndMessageThatCannotBeWrittenIsAnError) {
    TempFolder folder;
    const QByteArray file = native(folder.write("a.pas", "foo\n"));
    kivtest::RunOptions options;
    options.args = {"-c",
                    "exec \"$0\" \"$@\" >/dev/full",
                    TALUN_EXE,
                    "--batch",
                    "--search",
                    "foo",
                    "--replace",
                    "bar",
                    file.toStdString()};
    const kivtest::RunResult run = kivtest::run("/bin/sh", options);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.err, "talun: cannot write the end message: No space left on device\n");
    EXPECT_EQ(folder.read("a.pas"), "bar\n");
}

TEST(BatchTest, DoubleDashEndsTheOptions) {
    TempFolder folder;
    folder.write("--batch", "abc");
    const kivtest::RunResult run =
        runTalun({"--batch", "--search", "b", "--replace", "B", "--", "--batch"},
                 native(folder.path()).toStdString());
    EXPECT_EQ(run.status, BatchReplaced) << run.err;
    EXPECT_EQ(folder.read("--batch"), "aBc");
}

// A search or replacement given as bytes that are not UTF-8 matches and is written as those
// bytes: a Latin-1 e acute finds the Latin-1 line, not the UTF-8 one.
TEST(BatchTest, ArgumentsThatAreNotUtf8AreBytes) {
    TempFolder folder;
    const QByteArray file = native(folder.write("mixed.txt", "caf\xE9\ncaf\xC3\xA9\n"));
    EXPECT_EQ(batch(replaceArgs("\xE9", "e!") << file).status, BatchReplaced);
    EXPECT_EQ(folder.read("mixed.txt"), "cafe!\ncaf\xC3\xA9\n");
    // The other way round: a UTF-8 search finds the second line only, and the lone byte E8 is
    // written there as it is, without being turned into UTF-8.
    EXPECT_EQ(batch(replaceArgs("caf\xC3\xA9", "\xE8") << file).status, BatchReplaced);
    EXPECT_EQ(folder.read("mixed.txt"), "cafe!\n\xE8\n");
}

// Starts the program without waiting for it, its errors going to the file `errors`; returns its
// process id.
pid_t startTalun(const QList<QByteArray>& args, const QByteArray& errors) {
    std::vector<std::string> storage{TALUN_EXE};
    for (const QByteArray& a : args)
        storage.push_back(a.toStdString());
    // The pointers lead into the strings of `storage`, so they are taken only once it is complete:
    // growing the vector could move the strings. It must also outlive the spawn call.
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // posix_spawn returns an error number and leaves `pid` without a promised value on failure, so
    // -1 is set explicitly.
    if (posix_spawn(&pid, TALUN_EXE, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process at most `ms`; its exit status, or -1.
int waitFor(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; ++waited) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// A stopping signal in the middle of a run ends it after the file in hand, with status 2: every
// file is whole, old or new, and no temporary file is left beside them.
TEST(BatchTest, StoppingSignalsLeaveNothingHalfDone) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempFolder folder, elsewhere;
        constexpr int Files = 3000;
        QList<QByteArray> args = replaceArgs("foo", "bar");
        for (int i = 0; i < Files; ++i)
            args << native(
                folder.write(QStringLiteral("f%1.txt").arg(i, 4, 10, QChar('0')), "foo\n"));
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, native(folder.path()).constData(), IN_MOVED_TO), 0);
        const pid_t pid = startTalun(args, native(elsewhere.path("errors")));
        ASSERT_GT(pid, 0);
        // Stopped as soon as the first file is in place, then signalled.
        pollfd ready{watch, POLLIN, 0};
        const bool moved = ::poll(&ready, 1, 10000) == 1;
        ::kill(pid, SIGSTOP);
        ::kill(pid, signal);
        ::kill(pid, SIGCONT);
        ::close(watch);
        ASSERT_TRUE(moved) << "no file was put in place";
        EXPECT_EQ(waitFor(pid, 10000), BatchError);
        int replaced = 0;
        const QStringList names = entries(folder.path());
        EXPECT_EQ(names.size(), Files);
        for (const QString& name : names) {
            const QByteArray text = folder.read(name);
            EXPECT_TRUE(text == "foo\n" || text == "bar\n") << name.toStdString();
            replaced += text == "bar\n";
        }
        EXPECT_GT(replaced, 0);
        EXPECT_LT(replaced, Files);
        EXPECT_EQ(elsewhere.read("errors"), "talun: stopped by " +
                                                QByteArray(signal == SIGINT    ? "SIGINT"
                                                           : signal == SIGTERM ? "SIGTERM"
                                                                               : "SIGHUP") +
                                                "; " + QByteArray::number(Files - replaced) +
                                                " files were not processed\n");
    }
}

// Runs the program as user nobody; the tests that need it run only as root.
kivtest::RunResult runTalunAsNobody(const QList<QByteArray>& args) {
    kivtest::RunOptions options;
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", TALUN_EXE};
    for (const QByteArray& a : args)
        options.args.push_back(a.toStdString());
    // A journal folder that nobody can write.
    static const TempFolder state;
    EXPECT_EQ(::chown(native(state.path()).constData(), 65534, 65534), 0);
    options.env = {{"LC_ALL", "C"}, {"XDG_STATE_HOME", native(state.path()).toStdString()}};
    options.timeout_ms = 10000;
    return kivtest::run("/usr/bin/setpriv", options);
}

// Root runs on names in a folder that user nobody owns and has put links in. A link is followed
// only when it is root's own or belongs to the owner of what it points to; otherwise one line
// names it, the file it points to is untouched and nothing is left beside either.
TEST(BatchTest, LinksOfAnotherUserAreFollowedOnlyToTheirOwnFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for another user to plant links for it";
    TempFolder folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("shared"));
    ASSERT_TRUE(QDir(folder.path()).mkdir("private"));
    ASSERT_EQ(::chmod(native(folder.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(native(folder.path("private")).constData(), 0700), 0);
    const QString shared = folder.path("shared");
    ASSERT_EQ(::chown(native(shared).constData(), 65534, 65534), 0);
    const QString secret = folder.write("private/secret.txt", "foo root\n");
    const QString own = folder.write("shared/own.txt", "foo nobody\n");
    ASSERT_EQ(::chown(native(own).constData(), 65534, 65534), 0);
    const struct {
        const char* name; // in shared
        QString target;
        bool byNobody;
        const char* through; // the name given, below shared
        bool followed;
    } cases[] = {
        {"to-secret", secret, true, "to-secret", false},
        {"to-own", "own.txt", true, "to-own", true},
        {"to-private", folder.path("private"), true, "to-private/secret.txt", false},
        {"roots-link", secret, false, "roots-link", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString link = shared + "/" + c.name;
        if (c.byNobody) {
            const int made = ::fork();
            if (made == 0)
                ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && QFile::link(c.target, link)
                            ? 0
                            : 1);
            int status = 0;
            ::waitpid(made, &status, 0);
            ASSERT_EQ(status, 0);
        } else {
            ASSERT_TRUE(QFile::link(c.target, link));
        }
        const QByteArray given = native(shared + "/" + c.through);
        const BatchRun run = batch(replaceArgs("foo", "bar") << given);
        if (c.followed) {
            EXPECT_EQ(run.status, BatchReplaced) << run.err.toStdString();
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.status, BatchError);
            EXPECT_EQ(run.err, "talun: " + given + ": the symbolic link " + native(link) +
                                   " was not followed: it belongs to user 65534, who owns neither "
                                   "this run nor the file it points to; left as it is\n");
        }
    }
    EXPECT_EQ(folder.read("shared/own.txt"), "bar nobody\n");
    EXPECT_EQ(folder.read("private/secret.txt"), "bar root\n"); // by root's own link only
    EXPECT_EQ(entries(folder.path("private")), QStringList{"secret.txt"});
    EXPECT_EQ(entries(shared),
              QStringList({"own.txt", "roots-link", "to-own", "to-private", "to-secret"}));
}

// A file of another user gives no lease: it is written in place, and the end message says that
// other programs writing to it could not be checked for.
TEST(BatchTest, FilesWithoutALeaseAreNamedInTheEndMessage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user";
    TempFolder folder;
    ASSERT_EQ(::chmod(native(folder.path()).constData(), 0777), 0);
    const QByteArray file = native(folder.write("a.txt", "foo\n"));
    ASSERT_EQ(::chmod(file.constData(), 0666), 0);
    const kivtest::RunResult run = runTalunAsNobody(replaceArgs("foo", "bar") << file);
    EXPECT_EQ(run.status, BatchReplaced) << run.err;
    EXPECT_EQ(run.out, "finished replacing strings in selected files.\n1 file was written in "
                       "place without a lease: other programs writing to it could not be "
                       "checked for.\n");
    EXPECT_EQ(run.err,
              "talun: " + file.toStdString() +
                  ": written in place without a lease, so "
                  "another program writing to it at the same time could not be ruled out\n");
    EXPECT_EQ(folder.read("a.txt"), "bar\n");
    EXPECT_EQ(statOf(folder.path("a.txt")).st_uid, 0u);
}

// Another program appends a line every half millisecond while runs go over its file: no line is
// lost, and a file is left alone when it changed under the run.
TEST(BatchTest, ConcurrentAppenderLosesNothing) {
    TempFolder folder;
    const QByteArray file = native(folder.write("log.txt", ""));
    const pid_t appender = ::fork();
    if (appender == 0) {
        ::alarm(20);
        for (int i = 0; i < 1500; ++i) {
            const int fd = ::open(file.constData(), O_WRONLY | O_APPEND);
            const QByteArray line = "foo " + QByteArray::number(i) + "\n";
            if (fd < 0 || ::write(fd, line.constData(), size_t(line.size())) != line.size())
                ::_exit(1);
            ::close(fd);
            ::usleep(500);
        }
        ::_exit(0);
    }
    int status = 0, runs = 0, written = 0;
    while (::waitpid(appender, &status, WNOHANG) == 0) {
        const bool forth = runs++ % 2 == 0;
        const BatchRun run =
            batch(replaceArgs(forth ? "foo" : "bar", forth ? "bar" : "foo") << file);
        written += run.status == BatchReplaced;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(written, 0);
    QByteArray expected;
    for (int i = 0; i < 1500; ++i)
        expected += "foo " + QByteArray::number(i) + "\n";
    EXPECT_EQ(folder.read("log.txt").replace("bar", "foo"), expected) << runs << " runs";
    EXPECT_EQ(entries(folder.path()), QStringList{"log.txt"});
}

// Bytes that make up the generated files: letters of both cases, characters that mean something
// to sed, Latin-1 and UTF-8 bytes.
QByteArray randomLine(QRandomGenerator& random) {
    static const QByteArray pieces[] = {"a", "b", "A",  "B", "c", ".", "*",    "[",       "]",
                                        "^", "$", "\\", "/", "&", " ", "\xE4", "\xC3\xA4"};
    const int length = random.bounded(100) < 3 ? 300 + random.bounded(300) : random.bounded(40);
    QByteArray line;
    for (int i = 0; i < length; ++i)
        line += pieces[random.bounded(int(std::size(pieces)))];
    return line;
}

// One to three ASCII characters, so it is never the empty string, which the batch mode refuses.
// The `- 1` leaves out the NUL that ends the alphabet.
QByteArray randomString(QRandomGenerator& random) {
    static const char alphabet[] = "abAB.*[]^$\\/&";
    QByteArray s;
    for (int n = 1 + random.bounded(3); n > 0; --n)
        s += alphabet[random.bounded(int(sizeof alphabet - 1))];
    return s;
}

// Puts a backslash before each character in `special`, so that sed takes it literally. The set
// differs by place: "a.b" as a search becomes "a\.b", while in a replacement the dot stays and "&"
// becomes "\&".
QByteArray sedEscaped(const QByteArray& s, const QByteArray& special) {
    QByteArray out;
    for (char c : s) {
        if (special.contains(c)) out += '\\';
        out += c;
    }
    return out;
}

// Files with LF and CR LF breaks agree byte for byte with sed's first-match replacement, with
// and without ignoring case, and so does the exit status with whether sed changed anything.
TEST(BatchTest, AgreesWithSed) {
    const QString sedProgram = QStandardPaths::findExecutable("sed");
    ASSERT_FALSE(sedProgram.isEmpty()) << "sed is not installed";
    // The fixed seed gives the same rounds each time, so a failure can be repeated.
    QRandomGenerator random(20240314);
    for (int round = 0; round < 40; ++round) {
        TempFolder ours, sed;
        QList<QByteArray> oursFiles;
        std::vector<std::string> sedArgs;
        QList<QByteArray> originals;
        for (int f = 0; f < 4; ++f) {
            QByteArray text;
            for (int n = random.bounded(30); n > 0; --n)
                text += randomLine(random) + (random.bounded(2) ? "\r\n" : "\n");
            // Half of the files get a last line without a break, though it may turn out empty.
            if (random.bounded(2)) text += randomLine(random);
            const QString name = QStringLiteral("f%1.pas").arg(f);
            oursFiles << native(ours.write(name, text));
            sedArgs.push_back(native(sed.write(name, text)).toStdString());
            originals << text;
        }
        QByteArray search = randomString(random), replacement = randomString(random);
        // With equal strings a match would leave the bytes as they were, and comparing files could
        // no longer tell whether anything was found.
        if (search == replacement) replacement += 'x';
        const bool ignoreCase = random.bounded(2);
        SCOPED_TRACE("round " + std::to_string(round) + ": s/" + search.toStdString() + "/" +
                     replacement.toStdString() + "/" + (ignoreCase ? "I" : ""));

        QList<QByteArray> talun = replaceArgs(search.constData(), replacement.constData());
        if (!ignoreCase) talun << "--match-case";
        const kivtest::RunResult ran = runTalun(talun << "--" << oursFiles);
        const QByteArray script = "s/" + sedEscaped(search, ".*[]^$\\/") + "/" +
                                  sedEscaped(replacement, "\\/&") + "/" + (ignoreCase ? "I" : "");
        kivtest::RunOptions options;
        options.args = {"-i", script.toStdString()};
        options.args.insert(options.args.end(), sedArgs.begin(), sedArgs.end());
        // In the C locale sed takes each byte as a character, so the Latin-1 bytes do not count as
        // invalid text.
        options.env = {{"LC_ALL", "C"}};
        ASSERT_EQ(kivtest::run(native(sedProgram).toStdString(), options).status, 0);

        bool changed = false;
        for (int f = 0; f < 4; ++f) {
            const QString name = QStringLiteral("f%1.pas").arg(f);
            EXPECT_EQ(ours.read(name), sed.read(name)) << name.toStdString();
            // sed's copy against the original text decides which status the program should have
            // given.
            changed = changed || sed.read(name) != originals[f];
        }
        EXPECT_EQ(ran.status, changed ? BatchReplaced : BatchNothingReplaced) << ran.err;
    }
}

TEST(BatchTest, WithoutADisplayTheWindowSaysSoInOneLine) {
    kivtest::RunOptions options;
    // All three are emptied so that a display of the machine running the tests cannot open a real
    // window.
    options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    const kivtest::RunResult run = kivtest::run(TALUN_EXE, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "talun: no display to open the window on (DISPLAY is not set); talun "
                       "--batch works without one, see talun --help\n");
    // The environment without a display is kept, so this also shows that help needs none.
    options.args = {"-h"};
    const kivtest::RunResult help = kivtest::run(TALUN_EXE, options);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: talun "), std::string::npos);
}

} // namespace
