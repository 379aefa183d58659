// talun --batch --preview: each line that would change, before and after, with its file and line
// number and a count per file; nothing is written, not even the journal.
#include "batch.h"
#include "support/batch_run.h"
#include "support/file_facts.h"
#include "support/own_journal.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace talun;
using talun_test::batch;
using talun_test::BatchRun;
using talun_test::native;
using talun_test::OwnJournal;
using talun_test::statOf;

namespace {

QList<QByteArray> previewArgs(const char* search, const char* replacement) {
    return {"--batch", "--preview", "--search", search, "--replace", replacement};
}

TEST(PreviewTest, ShowsEveryChangingLineAndWritesNothing) {
    struct Case {
        const char* what;
        QByteArray text;
        QByteArray shown; // what is printed for the file, "@" standing for its path
        int status;
    };
    const Case cases[] = {
        {"two lines of three", "foo 1\nkeep\nfoo foo\n",
         "@:1:-foo 1\n@:1:+bar 1\n@:3:-foo foo\n@:3:+bar foo\n@: 2 lines would change\n"
         "1 file would change; nothing was written.\n",
         BatchReplaced},
        {"breaks of every kind", "a foo\r\nfoo\rx\nfoo",
         "@:1:-a foo\n@:1:+a bar\n@:2:-foo\n@:2:+bar\n@:4:-foo\n@:4:+bar\n"
         "@: 3 lines would change\n1 file would change; nothing was written.\n",
         BatchReplaced},
        {"no match", "nothing here\n", "Nothing would change; nothing was written.\n",
         BatchNothingReplaced},
        {"control characters shown escaped", "foo\x1B[2J\n",
         "@:1:-foo\\x1B[2J\n@:1:+bar\\x1B[2J\n@: 1 line would change\n"
         "1 file would change; nothing was written.\n",
         BatchReplaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnJournal journal;
        TempFolder folder;
        const QString file = folder.write("a.txt", c.text);
        const struct stat before = statOf(file);
        const BatchRun run = batch(previewArgs("foo", "bar") << native(file));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, QByteArray(c.shown).replace('@', native(file)));
        EXPECT_EQ(run.err, "");
        const struct stat after = statOf(file);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(folder.read("a.txt"), c.text);
        EXPECT_EQ(talun_test::entries(folder.path()), QStringList{"a.txt"});
        EXPECT_TRUE(journal.runs().isEmpty());
    }
}

// Counted per file; a file that cannot be read is named, and the others are still shown.
TEST(PreviewTest, CountsPerFileAndNamesWhatCannotBeRead) {
    OwnJournal journal;
    TempFolder folder;
    const QByteArray a = native(folder.write("a.txt", "foo\nfoo\n"));
    const QByteArray missing = native(folder.path("missing.txt"));
    const QByteArray b = native(folder.write("b.txt", "x foo\n"));
    const BatchRun run = batch(previewArgs("foo", "bar") << a << missing << b);
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.out, a + ":1:-foo\n" + a + ":1:+bar\n" + a + ":2:-foo\n" + a + ":2:+bar\n" + a +
                           ": 2 lines would change\n" + b + ":1:-x foo\n" + b + ":1:+x bar\n" + b +
                           ": 1 line would change\n2 files would change; nothing was written.\n");
    EXPECT_EQ(run.err, "talun: " + missing +
                           ": Cannot open file: No such file or directory\n"
                           "talun: 1 file could not be previewed\n");
}

// On a terminal the line before is red and the line after green; elsewhere no colour at all.
TEST(PreviewTest, ColoursOnlyOnATerminal) {
    OwnJournal journal;
    TempFolder folder;
    const QByteArray a = native(folder.write("a.txt", "foo\n"));
    int controller = -1, terminal = -1;
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "no terminal can be had here";
    const QByteArray term = qgetenv("TERM");
    qputenv("TERM", "xterm");
    std::FILE* out = ::fdopen(terminal, "w");
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(runBatch(previewArgs("foo", "bar") << a, out, err), BatchReplaced);
    std::fclose(out);
    std::fclose(err);
    QByteArray shown(4096, '\0');
    const ssize_t n = ::read(controller, shown.data(), size_t(shown.size()));
    ::close(controller);
    shown.resize(n < 0 ? 0 : n);
    shown.replace("\r\n", "\n");
    EXPECT_EQ(shown, a + ":1:\033[31m-foo\033[0m\n" + a + ":1:\033[32m+bar\033[0m\n" + a +
                         ": 1 line would change\n1 file would change; nothing was written.\n");
    EXPECT_EQ(batch(previewArgs("foo", "bar") << a).out.count('\033'), 0);
    qputenv("TERM", term);
}

} // namespace
