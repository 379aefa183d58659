// talun --undo: the last run's files get their old text back where they still hold what the run
// wrote; the others are named and left alone.
#include "batch.h"
#include "recovery.h"
#include "support/batch_run.h"
#include "support/file_facts.h"
#include "support/own_journal.h"
#include "support/temp_folder.h"
#include "writestep.h"

#include <QFile>
#include <QMap>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talun;
using talun_test::batch;
using talun_test::BatchRun;
using talun_test::native;
using talun_test::OwnJournal;
using talun_test::replaceArgs;

namespace {

// One thing a case does, in order.
struct Step {
    enum Kind { Run, Append, Rewrite, Remove, Undo } kind;
    QByteArray file;    // Run: the file names; Append, Rewrite, Remove: the file
    const char* search; // Run: the search string; Rewrite: the new text; Undo: what is said
    const char* replacement;
    int status = 0; // what the run or the undo exits with
};

struct Case {
    const char* what;
    QMap<QString, QByteArray> before;
    QList<Step> steps;
    QMap<QString, QByteArray> after; // an absent file stays absent
};

TEST(UndoTest, PutsBackOnlyWhatStillHoldsTheRunsText) {
    const Case cases[] = {
        {"unchanged since",
         {{"a.txt", "foo\n"}, {"b.txt", "foo\n"}},
         {{Step::Run, "a.txt b.txt", "foo", "bar"}, {Step::Undo, {}, "2 files put back", nullptr}},
         {{"a.txt", "foo\n"}, {"b.txt", "foo\n"}}},
        {"changed since",
         {{"a.txt", "foo\n"}, {"b.txt", "foo\n"}},
         {{Step::Run, "a.txt b.txt", "foo", "bar"},
          {Step::Append, "b.txt", nullptr, nullptr},
          {Step::Undo, {}, "changed since the run wrote it; left as it is", nullptr, BatchError}},
         {{"a.txt", "foo\n"}, {"b.txt", "bar\nthe user's line\n"}}},
        {"changed since, to a text of the same size",
         {{"a.txt", "foo\n"}},
         {{Step::Run, "a.txt", "foo", "bar"},
          {Step::Rewrite, "a.txt", "BAR\n", nullptr},
          {Step::Undo, {}, "changed since the run wrote it; left as it is", nullptr, BatchError}},
         {{"a.txt", "BAR\n"}}},
        {"named twice in the run",
         {{"a.txt", "foo foo\n"}},
         {{Step::Run, "a.txt a.txt", "foo", "bar"}, {Step::Undo, {}, "2 files put back", nullptr}},
         {{"a.txt", "foo foo\n"}}},
        {"deleted since",
         {{"a.txt", "foo\n"}, {"b.txt", "foo\n"}},
         {{Step::Run, "a.txt b.txt", "foo", "bar"},
          {Step::Remove, "b.txt", nullptr, nullptr},
          {Step::Undo,
           {},
           "not put back: Cannot open file: No such file or directory",
           nullptr,
           BatchError}},
         {{"a.txt", "foo\n"}}},
        {"a second run between, on the same file",
         {{"a.txt", "foo\n"}},
         {{Step::Run, "a.txt", "foo", "bar"},
          {Step::Run, "a.txt", "bar", "baz"},
          {Step::Undo, {}, "1 file put back", nullptr},
          {Step::Undo, {}, "1 file put back", nullptr},
          {Step::Undo, {}, "", nullptr, BatchNothingReplaced}},
         {{"a.txt", "foo\n"}}},
        {"a second run between, on another file",
         {{"a.txt", "foo\n"}, {"b.txt", "foo\n"}},
         {{Step::Run, "a.txt", "foo", "bar"},
          {Step::Run, "b.txt", "foo", "bar"},
          {Step::Undo, {}, "1 file put back", nullptr}},
         {{"a.txt", "bar\n"}, {"b.txt", "foo\n"}}},
        {"a run that wrote nothing is not the one undone",
         {{"a.txt", "foo\n"}},
         {{Step::Run, "a.txt", "foo", "bar"},
          {Step::Run, "a.txt", "nothing", "else", BatchNothingReplaced},
          {Step::Undo, {}, "1 file put back", nullptr}},
         {{"a.txt", "foo\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnJournal journal;
        TempFolder folder;
        for (auto it = c.before.begin(); it != c.before.end(); ++it)
            folder.write(it.key(), it.value());
        for (const Step& step : c.steps) {
            const QString path = folder.path(QString::fromUtf8(step.file));
            if (step.kind == Step::Run) {
                QList<QByteArray> args = replaceArgs(step.search, step.replacement);
                for (const QByteArray& name : step.file.split(' '))
                    args << native(folder.path(QString::fromUtf8(name)));
                EXPECT_EQ(batch(args).status, step.status);
            } else if (step.kind == Step::Append) {
                QFile f(path);
                ASSERT_TRUE(f.open(QIODevice::Append));
                f.write("the user's line\n");
            } else if (step.kind == Step::Rewrite) {
                QFile f(path);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                f.write(step.search);
            } else if (step.kind == Step::Remove) {
                ASSERT_TRUE(QFile::remove(path));
            } else {
                const BatchRun undo = batch({"--undo"});
                EXPECT_EQ(undo.status, step.status) << undo.err.toStdString();
                EXPECT_TRUE((undo.out + undo.err).contains(step.search))
                    << (undo.out + undo.err).toStdString();
            }
        }
        for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_EQ(QFile::exists(folder.path(name)), c.after.contains(name));
            if (c.after.contains(name)) {
                EXPECT_EQ(folder.read(name), c.after.value(name));
            }
        }
    }
}

// The last run is still going: nothing is undone, not even the run before it. Once it is over,
// it is the one undone.
TEST(UndoTest, ARunStillGoingIsNotUndone) {
    OwnJournal journal;
    TempFolder folder;
    const QByteArray a = native(folder.write("a.txt", "foo\n"));
    const QByteArray c = native(folder.write("c.txt", "foo\n"));
    ASSERT_EQ(::link(c.constData(), native(folder.path("d.txt")).constData()), 0);
    ASSERT_EQ(batch(replaceArgs("foo", "bar") << a).status, BatchReplaced);
    int paused[2], go[2];
    ASSERT_EQ(::pipe(paused), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        setWriteStepHook([&](WriteStep at) {
            char said = 0;
            if (at == WriteStep::JournalFlushed &&
                (::write(paused[1], "p", 1) != 1 || ::read(go[0], &said, 1) != 1))
                ::_exit(1);
        });
        ::_exit(batch(replaceArgs("foo", "baz") << c).status);
    }
    char said = 0;
    ASSERT_EQ(::read(paused[0], &said, 1), 1);
    const BatchRun during = batch({"--undo"});
    EXPECT_EQ(during.status, BatchError);
    EXPECT_EQ(during.err, "talun: the last run is still going; nothing was undone\n");
    EXPECT_EQ(folder.read("a.txt"), "bar\n");
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ::waitpid(run, &status, 0);
    for (const int fd : {paused[0], paused[1], go[0], go[1]})
        ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == BatchReplaced);
    EXPECT_EQ(batch({"--undo"}).status, BatchReplaced);
    EXPECT_EQ(folder.read("c.txt"), "foo\n");
    EXPECT_EQ(folder.read("a.txt"), "bar\n");
}

// The window's way in: the run undone is named, and each file with what became of it.
TEST(UndoTest, SaysWhichRunAndWhatBecameOfEachFile) {
    OwnJournal journal;
    TempFolder folder;
    const QByteArray a = native(folder.write("a.txt", "foo\n"));
    EXPECT_TRUE(undoLastRun().run.isEmpty());
    ASSERT_EQ(batch(replaceArgs("foo", "bar") << a).status, BatchReplaced);
    const UndoResult undo = undoLastRun();
    EXPECT_EQ(QStringList{QString::fromUtf8(undo.run)}, journal.runs().mid(0, 1));
    ASSERT_EQ(undo.files.size(), 1);
    EXPECT_EQ(undo.files[0].kind, JournalOutcome::PutBack);
    EXPECT_EQ(undo.files[0].path, a);
    EXPECT_EQ(folder.read("a.txt"), "foo\n");
}

} // namespace
