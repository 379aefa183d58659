// The run journal after a run was killed at an instant held by the write-step hook: what the next
// run recovers, what it leaves alone, and that a run still alive is never taken for a dead one.
#include "fileio.h"
#include "journal.h"
#include "journalformat.h"
#include "recovery.h"
#include "support/child.h"
#include "support/file_facts.h"
#include "support/own_journal.h"
#include "support/temp_folder.h"
#include "textfile.h"
#include "writestep.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talun;
using talun_test::entries;
using talun_test::inChild;
using talun_test::native;
using talun_test::OwnJournal;
using talun_test::statOf;

namespace {

const QByteArray Old("a longer old text\nof two lines\n");
const QByteArray Shorter("new\n");
const QByteArray Longer("a longer old text\nof two lines\nand a third one\n");

// A file with a second name, so that it is written in place.
QString linkedFile(const TempFolder& folder, const QByteArray& bytes) {
    const QString file = folder.write("a.txt", bytes);
    EXPECT_EQ(::link(native(file).constData(), native(folder.path("b.txt")).constData()), 0);
    return file;
}

// Writes `bytes` over `file` in a child that is killed at `step`; true when it was.
bool killedAt(WriteStep step, const QString& file, const QByteArray& bytes) {
    return inChild(false, 0, [&] {
               setWriteStepHook([&](WriteStep at) {
                   if (at == step) ::raise(SIGKILL);
               });
               try {
                   writeFileBytes(native(file), bytes);
               } catch (const FileError&) {
               }
               return 0;
           }) == -1;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes over the file's own inode, as a program writing in place does.
void overwrite(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QList<JournalOutcome::Kind> kindsOf(const QList<JournalOutcome>& outcomes) {
    QList<JournalOutcome::Kind> kinds;
    for (const JournalOutcome& o : outcomes)
        kinds.append(o.kind);
    return kinds;
}

// A journal cut short anywhere in its entry, or with any byte of it changed, is never used: the
// file keeps what the killed run left in it. Only the whole entry puts the old text back.
TEST(JournalRecoveryTest, OnlyAWholeVerifiedEntryIsUsed) {
    OwnJournal journal;
    TempFolder folder;
    const QString file = linkedFile(folder, Old);
    ASSERT_TRUE(killedAt(WriteStep::AfterInPlaceWrite, file, Shorter));
    const QByteArray mixed = readAll(file);
    ASSERT_EQ(mixed, Shorter + Old.mid(Shorter.size()));
    ASSERT_EQ(journal.runs().size(), 1);
    const QString run = journal.folder() + '/' + journal.runs().first();
    const QByteArray whole = readAll(run);
    qsizetype entryStart = 0;
    ASSERT_EQ(decodeRecords(whole, &entryStart).size(), 2); // the run's start and the entry
    (void)decodeRecords(whole.left(whole.size() - 1), &entryStart);
    ASSERT_GT(entryStart, 0);

    struct Case {
        QByteArray journal;
        QByteArray expected;
    };
    QList<Case> cases;
    for (qsizetype cut = entryStart; cut < whole.size(); ++cut)
        cases.append({whole.left(cut), mixed});
    for (qsizetype at = entryStart; at < whole.size(); at += 7) {
        QByteArray changed = whole;
        changed[at] = char(changed[at] ^ 0x01);
        cases.append({changed, mixed});
    }
    cases.append({whole, Old});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journal.size());
        ASSERT_TRUE(QDir(journal.folder()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(journal.folder()));
        ASSERT_EQ(::chmod(native(journal.folder()).constData(), 0700), 0);
        QFile out(run);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(c.journal), c.journal.size());
        out.close();
        overwrite(file, mixed);
        (void)recoverInterruptedRuns();
        EXPECT_EQ(readAll(file), c.expected);
        EXPECT_EQ(readAll(folder.path("b.txt")), c.expected);
    }
}

// A killed in-place write is put back only where the file holds exactly what the write left;
// whatever anyone did to it since is kept, and the old text is kept aside for the user.
TEST(JournalRecoveryTest, OnlyAnInterruptedWriteIsPutBack) {
    enum class After { Nothing, Append, EditInPlace, EditJustAfterTheNewText, RenameOver };
    struct Case {
        const char* what;
        QByteArray fresh;
        After after;
        bool putBack;
        bool leftAlone;
    };
    const Case cases[] = {
        {"cut short", Shorter, After::Nothing, true, false},
        {"the whole new text is in", Longer, After::Nothing, false, false},
        {"appended to after the kill", Shorter, After::Append, false, true},
        {"appended to after a whole write", Longer, After::Append, false, true},
        {"an editor changed a byte of the old text's rest", Shorter, After::EditInPlace, false,
         true},
        {"an editor changed a byte of the new text", Longer, After::EditInPlace, false, true},
        {"an editor changed the first old byte after the new text", Shorter,
         After::EditJustAfterTheNewText, false, true},
        {"an editor put a new file in its place", Shorter, After::RenameOver, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnJournal journal;
        TempFolder folder;
        const QString file = linkedFile(folder, Old);
        ASSERT_TRUE(killedAt(WriteStep::AfterInPlaceWrite, file, c.fresh));
        QByteArray left = readAll(file);
        if (c.after == After::Append) {
            left += "the user's line\n";
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("the user's line\n");
        } else if (c.after == After::EditInPlace) {
            left[left.size() - 2] = 'X';
            overwrite(file, left);
        } else if (c.after == After::EditJustAfterTheNewText) {
            left[c.fresh.size()] = 'X';
            overwrite(file, left);
        } else if (c.after == After::RenameOver) {
            // Saved unchanged: the bytes alone would pass for the killed run's.
            const QString saved = folder.write("a.txt~", left);
            ASSERT_EQ(::rename(native(saved).constData(), native(file).constData()), 0);
        }
        const QList<JournalOutcome> outcomes = recoverInterruptedRuns();
        EXPECT_EQ(readAll(file), c.putBack ? Old : left);
        QList<JournalOutcome::Kind> expected;
        if (c.putBack) expected.append(JournalOutcome::PutBack);
        if (c.leftAlone) expected.append(JournalOutcome::LeftAlone);
        EXPECT_EQ(kindsOf(outcomes), expected);
        if (c.leftAlone && !outcomes.isEmpty()) {
            EXPECT_EQ(readAll(QFile::decodeName(outcomes[0].kept)), Old);
            EXPECT_TRUE(outcomes[0].text.contains(QFile::decodeName(outcomes[0].kept)));
        }
        // Recovered once: a second look finds nothing more to do.
        EXPECT_TRUE(recoverInterruptedRuns().isEmpty());
        EXPECT_EQ(readAll(file), c.putBack ? Old : left);
    }
}

// Loading a file that a killed run left half-written shows it as it is and writes nothing: a
// recovery is a step of its own, which the run's journal still offers afterwards.
TEST(JournalRecoveryTest, LoadingAFileNeverRecoversIt) {
    OwnJournal journal;
    TempFolder folder;
    const QString file = linkedFile(folder, Old);
    ASSERT_TRUE(killedAt(WriteStep::AfterInPlaceWrite, file, Shorter));
    const struct stat before = statOf(file);
    EXPECT_EQ(loadTextBytes(native(file)), Shorter + Old.mid(Shorter.size()));
    const struct stat after = statOf(file);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(interruptedRuns().size(), 1);
    EXPECT_EQ(kindsOf(recoverInterruptedRuns()), QList{JournalOutcome::PutBack});
    EXPECT_EQ(readAll(file), Old);
}

// A run held at an instant of its write, alive, is never recovered by another: its journal is
// locked. Let go, it finishes its write.
TEST(JournalRecoveryTest, ALiveRunIsNeverRecovered) {
    for (const WriteStep step : {WriteStep::JournalFlushed, WriteStep::AfterInPlaceWrite}) {
        SCOPED_TRACE(int(step));
        OwnJournal journal;
        TempFolder folder;
        const QString file = linkedFile(folder, Old);
        int paused[2], go[2];
        ASSERT_EQ(::pipe(paused), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t run = ::fork();
        if (run == 0) {
            setWriteStepHook([&](WriteStep at) {
                char c = 0;
                if (at == step && (::write(paused[1], "p", 1) != 1 || ::read(go[0], &c, 1) != 1))
                    ::_exit(1);
            });
            try {
                writeFileBytes(native(file), Shorter);
            } catch (const FileError&) {
                ::_exit(2);
            }
            endJournalRun();
            ::_exit(0);
        }
        char c = 0;
        ASSERT_EQ(::read(paused[0], &c, 1), 1);
        // Looked at without opening it, which would wait for the run's write lease.
        const struct stat during = statOf(file);
        EXPECT_TRUE(interruptedRuns().isEmpty());
        EXPECT_TRUE(recoverInterruptedRuns().isEmpty());
        const struct stat after = statOf(file);
        EXPECT_EQ(after.st_ino, during.st_ino);
        EXPECT_EQ(after.st_size, during.st_size);
        EXPECT_EQ(after.st_ctim.tv_nsec, during.st_ctim.tv_nsec);
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        int status = 0;
        ::waitpid(run, &status, 0);
        for (const int fd : {paused[0], paused[1], go[0], go[1]})
            ::close(fd);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(readAll(file), Shorter);
        EXPECT_EQ(readAll(folder.path("b.txt")), Shorter);
        EXPECT_TRUE(interruptedRuns().isEmpty());
    }
}

// A run killed on the way of a new file into the file's place leaves a hidden file beside it;
// the next run removes it where it holds only what the run put there, and keeps it otherwise.
TEST(JournalRecoveryTest, AKilledExchangeLeavesNothingForLong) {
    struct Case {
        const char* what;
        WriteStep step;
        bool writtenToSince; // another program appends to the hidden file after the kill
        QByteArray expected;
        JournalOutcome::Kind kind;
    };
    const Case cases[] = {
        {"before the exchange", WriteStep::BeforeExchange, false, Old, JournalOutcome::CopyRemoved},
        {"after the exchange", WriteStep::AfterExchange, false, Shorter,
         JournalOutcome::CopyRemoved},
        {"after the exchange, the old file written to", WriteStep::AfterExchange, true, Shorter,
         JournalOutcome::CopyKept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnJournal journal;
        TempFolder folder;
        const QString file = folder.write("a.txt", Old);
        ASSERT_TRUE(killedAt(c.step, file, Shorter));
        QStringList left = entries(folder.path());
        ASSERT_EQ(left.size(), 2) << left.join(' ').toStdString();
        const QString hidden = left[0] == "a.txt" ? left[1] : left[0];
        if (c.writtenToSince) {
            QFile f(folder.path(hidden));
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("another program's line\n");
        }
        const QList<JournalOutcome> outcomes = recoverInterruptedRuns();
        EXPECT_EQ(kindsOf(outcomes), QList<JournalOutcome::Kind>{c.kind});
        EXPECT_EQ(readAll(file), c.expected);
        EXPECT_EQ(entries(folder.path()),
                  c.writtenToSince ? QStringList({hidden, "a.txt"}) : QStringList{"a.txt"});
        if (c.writtenToSince) {
            EXPECT_EQ(readAll(folder.path(hidden)), Old + "another program's line\n");
        }
    }
}

// What the journal keeps of a finished run: the old text, and checksums of what was written.
TEST(JournalTest, EntriesHoldTheOldTextAndWhatWasWritten) {
    // Made by the run, or made before and open to others, whom it is closed to.
    for (const bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore);
        OwnJournal journal;
        if (madeBefore) {
            ASSERT_TRUE(QDir().mkpath(journal.folder()));
            ASSERT_EQ(::chmod(native(journal.folder()).constData(), 0755), 0);
        }
        TempFolder folder;
        const QString file = folder.write("a.txt", Old);
        beginJournalRun("replace");
        writeFileBytes(native(file), Shorter);
        endJournalRun();
        ASSERT_EQ(journal.runs().size(), 1);
        const RunState run =
            foldRecords(decodeRecords(readAll(journal.folder() + '/' + journal.runs().first())));
        EXPECT_TRUE(run.over);
        EXPECT_EQ(run.kind, "replace");
        ASSERT_EQ(run.entries.size(), 1);
        const EntryState& e = run.entries.first();
        EXPECT_EQ(e.entry.oldBytes, Old);
        EXPECT_EQ(e.entry.newHash, contentHash(Shorter));
        EXPECT_EQ(e.entry.newSize, Shorter.size());
        EXPECT_EQ(e.entry.name, "a.txt");
        EXPECT_EQ(e.entry.folder, native(QFileInfo(folder.path()).canonicalFilePath()));
        EXPECT_EQ(e.end, EntryEnd::Written);
        EXPECT_EQ(statOf(journal.folder()).st_mode & 0777, 0700u);
    }
}

// The journal keeps the last runs within its bounds, and the newest always.
TEST(JournalTest, KeepsOnlyTheLastRuns) {
    OwnJournal journal;
    TempFolder folder;
    const QString file = folder.write("a.txt", "0\n");
    for (int i = 1; i <= kJournalKeptRuns + 3; ++i) {
        beginJournalRun("replace");
        writeFileBytes(native(file), QByteArray::number(i) + '\n');
        endJournalRun();
    }
    EXPECT_EQ(journal.runs().size(), kJournalKeptRuns);
    const RunState newest =
        foldRecords(decodeRecords(readAll(journal.folder() + '/' + journal.runs().last())));
    ASSERT_EQ(newest.entries.size(), 1);
    EXPECT_EQ(newest.entries[0].entry.oldBytes, QByteArray::number(kJournalKeptRuns + 2) + '\n');
}

// The journal keeps the old texts of the last runs within its byte bound: three runs of old
// texts just within it all stay, three just beyond it lose the oldest; and a newest run that
// alone is beyond the bound stays, while every run before it goes.
TEST(JournalTest, KeepsTheLastRunsWithinItsByteBound) {
    constexpr qint64 MiB = 1024 * 1024;
    struct Case {
        qint64 oldSize;
        int runs, kept;
    };
    for (const Case c : {Case{21 * MiB, 3, 3}, Case{22 * MiB, 3, 2}}) {
        SCOPED_TRACE(c.oldSize);
        OwnJournal journal;
        TempFolder folder;
        const QString file = folder.write("a.txt", "0\n");
        QList<char> fills;
        for (int i = 0; i < c.runs; ++i) {
            const char fill = char('a' + i);
            fills.append(fill);
            writeFileBytes(native(file), QByteArray(c.oldSize, fill));
            beginJournalRun("replace");
            writeFileBytes(native(file), "done\n");
            endJournalRun();
        }
        // Without a run of its own each filling write went into the run before the next.
        QList<char> keptFills;
        for (const QString& name : journal.runs()) {
            const RunState run = foldRecords(decodeRecords(readAll(journal.folder() + '/' + name)));
            for (const EntryState& e : run.entries)
                if (e.entry.oldBytes.size() == c.oldSize) keptFills.append(e.entry.oldBytes[0]);
        }
        EXPECT_EQ(keptFills, fills.mid(c.runs - c.kept));
        if (c.kept == 2) {
            beginJournalRun("replace");
            writeFileBytes(native(file), QByteArray(kJournalMaxBytes + 1, 'z'));
            endJournalRun();
            beginJournalRun("replace");
            writeFileBytes(native(file), "done\n");
            endJournalRun();
            ASSERT_EQ(journal.runs().size(), 1);
            const RunState newest =
                foldRecords(decodeRecords(readAll(journal.folder() + '/' + journal.runs()[0])));
            ASSERT_EQ(newest.entries.size(), 1);
            EXPECT_EQ(newest.entries[0].entry.oldBytes.size(), kJournalMaxBytes + 1);
        }
    }
}

// Runs killed with SIGKILL at whatever instant the clock gives, each followed by a recovery:
// every file ends holding the old text or the new, both its names the same, with nothing left
// beside it. A soak outside the default suite (random instants can only be tried, not held):
// run with --gtest_also_run_disabled_tests; TALUN_SOAK_ROUNDS sets the rounds (10,000 unless).
TEST(JournalSoakTest, DISABLED_KilledRunsLoseNothing) {
    const int rounds = qEnvironmentVariableIsSet("TALUN_SOAK_ROUNDS")
                           ? qEnvironmentVariableIntValue("TALUN_SOAK_ROUNDS")
                           : 10000;
    OwnJournal journal;
    int lost = 0, old = 0, recovered = 0;
    for (int round = 0; round < rounds && lost == 0; ++round) {
        TempFolder folder;
        const bool inPlace = round % 2 == 1;
        const QByteArray fresh = round % 4 < 2 ? Shorter : Longer;
        const QString file = inPlace ? linkedFile(folder, Old) : folder.write("a.txt", Old);
        const pid_t run = ::fork();
        if (run == 0) {
            try {
                writeFileBytes(native(file), fresh);
            } catch (const FileError&) {
            }
            endJournalRun();
            ::_exit(0);
        }
        // Anywhere from before the run has opened the file to after it is done.
        const timespec wait{0, long(QRandomGenerator::global()->bounded(3000)) * 1000};
        ::nanosleep(&wait, nullptr);
        ::kill(run, SIGKILL);
        ::waitpid(run, nullptr, 0);
        recovered += int(recoverInterruptedRuns().size());
        const QByteArray now = readAll(file);
        old += now == Old;
        const QStringList names = entries(folder.path());
        const QStringList expected =
            inPlace ? QStringList({"a.txt", "b.txt"}) : QStringList{"a.txt"};
        if ((now != Old && now != fresh) || names != expected ||
            (inPlace && readAll(folder.path("b.txt")) != now)) {
            ++lost;
            ADD_FAILURE() << "round " << round << ": " << now.toStdString() << " in "
                          << names.join(' ').toStdString();
        }
    }
    std::printf("%d rounds: %d left the old text, %d the new; %d files recovered\n", rounds, old,
                rounds - old, recovered);
    EXPECT_EQ(lost, 0);
}

} // namespace
