// What another program or user does to a file at the exact instant TALUN writes it, held there
// by the write-step hook, and what a run stopped at such an instant leaves.
#include "fileio.h"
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
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace talun;
using talun_test::asNobody;
using talun_test::entries;
using talun_test::inChild;
using talun_test::native;
using talun_test::Nobody;
using talun_test::OwnJournal;
using talun_test::statOf;

namespace {

// Sets the hook for one test and takes it away again, whatever way the test ends.
class StepHook {
public:
    explicit StepHook(std::function<void(WriteStep)> hook) { setWriteStepHook(std::move(hook)); }
    ~StepHook() { setWriteStepHook({}); }
    StepHook(const StepHook&) = delete;
    StepHook& operator=(const StepHook&) = delete;
};

// Catches the notices of one test.
class CaughtNotices {
public:
    CaughtNotices()
        : old_(setNoticeSink(
              [this](Notice n, const QByteArray&, const QString&) { caught_.append(n); })) {}
    ~CaughtNotices() { setNoticeSink(std::move(old_)); }
    const QList<Notice>& caught() const { return caught_; }

private:
    NoticeSink old_;
    QList<Notice> caught_;
};

// "" when the write went through, else the error's reason.
QString outcomeOf(const QString& path, const QByteArray& bytes) {
    try {
        writeFileBytes(native(path), bytes);
        return {};
    } catch (const FileError& e) {
        return e.reason();
    }
}

constexpr char NeedsRoot[] = "needs root, to have a second user act on the file";

// In a forked child: closes what it inherited but `kept`, above all the descriptor whose lease
// the parent lets go, which the child would otherwise go on holding.
void closeAllBut(std::initializer_list<int> kept) {
    for (int fd = 3; fd < 1024; ++fd)
        if (std::find(kept.begin(), kept.end(), fd) == kept.end()) ::close(fd);
}

// Another program appends through another name of a hard-linked file at the instant the file is
// about to be written in place. Its line is never lost: either the file is left alone, or the
// line comes after the new text.
TEST(InPlaceWriteTest, AWriteThroughAnotherLinkIsNeverLost) {
    const QByteArray old("one\ntwo\n");
    // Shorter, the file is cut after the new text; longer, the new text covers the end.
    for (const QByteArray& fresh : {QByteArray("ONE\n"), QByteArray("ONE\nTWO\nTHREE\n")}) {
        SCOPED_TRACE(fresh.toStdString());
        TempFolder folder;
        const QString file = folder.write("a.txt", old);
        const QString other = folder.path("b.txt");
        ASSERT_EQ(::link(native(file).constData(), native(other).constData()), 0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t writer = -1;
        StepHook hook([&](WriteStep step) {
            if (step != WriteStep::BeforeInPlaceWrite || writer >= 0) return;
            writer = ::fork();
            if (writer == 0) {
                closeAllBut({ready[1]});
                // Says whether the line went in before or will go in after, then writes it.
                const int fd = ::open(native(other).constData(), O_WRONLY | O_APPEND | O_NONBLOCK);
                const bool waits = fd < 0 && errno == EWOULDBLOCK;
                if (fd >= 0 && ::write(fd, "late\n", 5) != 5) ::_exit(1);
                if (::write(ready[1], waits ? "w" : "d", 1) != 1) ::_exit(2);
                if (!waits) ::_exit(0);
                const int blocking = ::open(native(other).constData(), O_WRONLY | O_APPEND);
                ::_exit(blocking >= 0 && ::write(blocking, "late\n", 5) == 5 ? 0 : 3);
            }
            char said = 0;
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
        });
        const QString outcome = outcomeOf(file, fresh);
        ASSERT_GT(writer, 0) << "the file was not written in place";
        int status = 0;
        ::waitpid(writer, &status, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(folder.read("b.txt"), (outcome.isEmpty() ? fresh : old) + "late\n")
            << outcome.toStdString();
        EXPECT_EQ(entries(folder.path()), QStringList({"a.txt", "b.txt"}));
    }
}

// A run killed at an instant of writing in place leaves the old text, the new, or a mix of both
// that the next run's recovery puts back from the journal and tells of.
TEST(InPlaceWriteTest, AKilledRunLeavesOldOrNewText) {
    const QByteArray old("a longer old text\nof two lines\n"), fresh("new\n");
    for (const WriteStep step : {WriteStep::BeforeInPlaceWrite, WriteStep::AfterInPlaceWrite}) {
        SCOPED_TRACE(int(step));
        OwnJournal journal;
        TempFolder folder;
        const QString file = folder.write("a.txt", old);
        ASSERT_EQ(::link(native(file).constData(), native(folder.path("b.txt")).constData()), 0);
        const int status = inChild(false, 0, [&] {
            setWriteStepHook([&](WriteStep at) {
                if (at == step) ::raise(SIGKILL);
            });
            (void)outcomeOf(file, fresh);
            return 0;
        });
        ASSERT_EQ(status, -1) << "the run was not killed";
        const QList<JournalOutcome> outcomes = recoverInterruptedRuns();
        EXPECT_EQ(readFileBytes(native(file), 1000), old);
        EXPECT_EQ(folder.read("b.txt"), old);
        EXPECT_EQ(entries(folder.path()), QStringList({"a.txt", "b.txt"}));
        EXPECT_EQ(outcomes.size(), step == WriteStep::AfterInPlaceWrite ? 1 : 0);
        // And the file is written as if nothing had happened.
        EXPECT_EQ(outcomeOf(file, fresh), "");
        EXPECT_EQ(folder.read("b.txt"), fresh);
    }
}

// A record that is not the caller's own is never put into the caller's file: another user who can
// write to the folder could otherwise choose its text.
TEST(InPlaceWriteTest, ARecordOfAnotherUserIsNotPutBack) {
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    TempFolder folder;
    const QString file = folder.write("a.txt", "root's text\n");
    const struct stat st = statOf(file);
    const QByteArray planted = "talun old text of " + QByteArray::number(quint64(st.st_dev)) + ':' +
                               QByteArray::number(quint64(st.st_ino)) + "\nplanted\n";
    const QString record = folder.write(".talun-old-a.txt", planted);
    ASSERT_EQ(::chown(native(record).constData(), Nobody, Nobody), 0);
    EXPECT_EQ(readFileBytes(native(file), 1000), "root's text\n");
    EXPECT_EQ(folder.read(".talun-old-a.txt"), planted);
}

// A user who may write to a file, but cannot give a new file its owner or group, changes the
// file in place: its owner and group stay, and nothing is left beside it. Root's file gives
// nobody no lease either; nobody's own file in root's group does.
TEST(OwnerTest, OwnerAndGroupNeverChange) {
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    for (const uid_t owner : {uid_t(0), Nobody}) {
        SCOPED_TRACE(owner);
        TempFolder folder;
        const QString file = folder.write("a.txt", "foo\n");
        ASSERT_EQ(::chown(native(file).constData(), owner, 0), 0);
        ASSERT_EQ(::chmod(native(file).constData(), 0666), 0);
        ASSERT_EQ(::chmod(native(folder.path()).constData(), 0777), 0);
        EXPECT_EQ(asNobody([&] { return outcomeOf(file, "bar\n").isEmpty() ? 0 : 1; }), 0);
        EXPECT_EQ(folder.read("a.txt"), "bar\n");
        EXPECT_EQ(statOf(file).st_uid, owner);
        EXPECT_EQ(statOf(file).st_gid, 0u);
        EXPECT_EQ(statOf(file).st_mode & 07777, 0666u);
        EXPECT_EQ(entries(folder.path()), QStringList{"a.txt"});
    }
}

// No lease can be had on another user's file, so nothing tells whether that user's program
// keeps it open for writing: the file is written in place, what that program writes afterwards
// stays in it, and the run says that other writers were not checked for.
TEST(OwnerTest, WithoutALeaseTheFileIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    TempFolder folder;
    const QString file = folder.write("log.txt", "foo 1\nfoo 2\n");
    ASSERT_EQ(::chmod(native(file).constData(), 0666), 0);
    ASSERT_EQ(::chmod(native(folder.path()).constData(), 0777), 0);
    const int keeper = ::open(native(file).constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(keeper, 0);
    EXPECT_EQ(asNobody([&] {
                  CaughtNotices notices;
                  const QString outcome = outcomeOf(file, "bar 1\nbar 2\n");
                  return !outcome.isEmpty()                                            ? 1
                         : notices.caught() != QList<Notice>{Notice::WritersUnchecked} ? 2
                                                                                       : 0;
              }),
              0);
    EXPECT_EQ(::write(keeper, "foo 3\n", 6), 6);
    ::close(keeper);
    EXPECT_EQ(folder.read("log.txt"), "bar 1\nbar 2\nfoo 3\n");
}

// A change of mode at the instant of the exchange is seen after it: the file keeps that mode and
// its text, and the run says it changed.
TEST(ExchangeTest, AChmodAtTheExchangeIsKept) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "foo\n");
    ASSERT_EQ(::chmod(native(file).constData(), 0644), 0);
    StepHook hook([&](WriteStep step) {
        if (step == WriteStep::BeforeExchange) ::chmod(native(file).constData(), 0600);
    });
    EXPECT_TRUE(outcomeOf(file, "bar\n").startsWith("changed by another program"));
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
    EXPECT_EQ(folder.read("a.txt"), "foo\n");
    EXPECT_EQ(entries(folder.path()), QStringList{"a.txt"});
}

// A program that found the file by its name just before the exchange, and opens it for writing
// only after every check that follows the exchange, as one held up between the two would: what
// it writes is kept, in the file under its name.
TEST(ExchangeTest, AWriterThatFoundTheOldFileBeforeTheExchangeLosesNothing) {
    TempFolder folder;
    const QString file = folder.write("log.txt", "foo 1\n");
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    pid_t writer = -1;
    StepHook hook([&](WriteStep step) {
        char said = 0;
        if (step == WriteStep::BeforeExchange) {
            writer = ::fork();
            if (writer == 0) {
                closeAllBut({go[0], ready[1]});
                const int found = ::open(native(file).constData(), O_PATH);
                if (found < 0 || ::write(ready[1], "f", 1) != 1 || ::read(go[0], &said, 1) != 1)
                    ::_exit(1);
                // Opened again through what was found, not through the name.
                const QByteArray again = "/proc/self/fd/" + QByteArray::number(found);
                const int fd = ::open(again.constData(), O_WRONLY | O_APPEND | O_NONBLOCK);
                const bool waits = fd < 0 && errno == EWOULDBLOCK;
                if (fd >= 0 && ::write(fd, "foo 2\n", 6) != 6) ::_exit(2);
                if (::write(ready[1], waits ? "w" : "d", 1) != 1) ::_exit(3);
                if (!waits) ::_exit(0);
                const int blocking = ::open(again.constData(), O_WRONLY | O_APPEND);
                ::_exit(blocking >= 0 && ::write(blocking, "foo 2\n", 6) == 6 ? 0 : 4);
            }
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
        } else if (step == WriteStep::AfterExchange) {
            ASSERT_EQ(::write(go[1], "g", 1), 1);
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
        }
    });
    const QString outcome = outcomeOf(file, "bar 1\n");
    ASSERT_GT(writer, 0);
    int status = 0;
    ::waitpid(writer, &status, 0);
    for (const int fd : {go[0], go[1], ready[0], ready[1]})
        ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(folder.read("log.txt"),
              (outcome.isEmpty() ? "bar 1\n" : "foo 1\n") + QByteArray("foo 2\n"))
        << outcome.toStdString();
    EXPECT_EQ(entries(folder.path()), QStringList{"log.txt"});
}

// Every attribute is kept, a file's capabilities too, which a write or a change of owner takes
// away: with a new file in its place and written in place.
TEST(ExchangeTest, CapabilitiesAreKept) {
    // Version 2, effective, permitted: CAP_NET_BIND_SERVICE.
    const unsigned char capability[20] = {0x01, 0, 0, 0x02, 0, 0x04, 0, 0, 0, 0,
                                          0,    0, 0, 0,    0, 0,    0, 0, 0, 0};
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "written in place" : "a new file");
        TempFolder folder;
        const QString file = folder.write("tool", "#!/bin/sh\necho foo\n");
        if (linked) {
            ASSERT_EQ(::link(native(file).constData(), native(folder.path("b")).constData()), 0);
        }
        if (::setxattr(native(file).constData(), "security.capability", capability,
                       sizeof capability, 0) != 0)
            GTEST_SKIP() << "cannot give a file capabilities here: " << std::strerror(errno);
        EXPECT_EQ(outcomeOf(file, "#!/bin/sh\necho bar\n"), "");
        unsigned char kept[32] = {};
        EXPECT_EQ(::getxattr(native(file).constData(), "security.capability", kept, sizeof kept),
                  ssize_t(sizeof capability));
        EXPECT_EQ(std::memcmp(kept, capability, sizeof capability), 0);
        EXPECT_EQ(folder.read("tool"), "#!/bin/sh\necho bar\n");
    }
}

// The same swap by the run's own user, so that it runs unprivileged too: the name now a link to
// another of that user's files at the instant of the exchange. That file is untouched, and the
// names are as the swap left them.
TEST(ExchangeTest, ANameSwappedForALinkByTheSameUserLeavesTheOtherFileAlone) {
    TempFolder folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("other"));
    const QString other = folder.write("other/kept.txt", "kept\n");
    const QString victim = folder.write("victim.txt", "foo\n");
    const QString decoy = folder.path("decoy");
    ASSERT_TRUE(QFile::link(other, decoy));
    StepHook hook([&](WriteStep step) {
        if (step != WriteStep::BeforeExchange) return;
        EXPECT_EQ(::renameat2(AT_FDCWD, native(victim).constData(), AT_FDCWD,
                              native(decoy).constData(), RENAME_EXCHANGE),
                  0);
    });
    try {
        replaceInFile(native(victim), {"foo", "bar", false});
        ADD_FAILURE() << "the swap went unnoticed";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.reason().contains("left as it is")) << e.reason().toStdString();
    }
    EXPECT_EQ(folder.read("other/kept.txt"), "kept\n");
    EXPECT_EQ(entries(folder.path()), QStringList({"decoy", "other", "victim.txt"}));
    EXPECT_EQ(QFileInfo(victim).symLinkTarget(), other);
    EXPECT_EQ(folder.read("decoy"), "foo\n");
}

// A user who can write to the folder swaps the file's name for a link to root's file at the
// instant of the exchange: root's file is untouched, the names are as that user left them, and
// nothing of TALUN's is left beside them.
TEST(ExchangeTest, ANameSwappedForALinkAtTheExchangeLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    TempFolder folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("shared"));
    ASSERT_TRUE(QDir(folder.path()).mkdir("private"));
    const QString shared = folder.path("shared");
    ASSERT_EQ(::chmod(native(folder.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(native(folder.path("private")).constData(), 0700), 0);
    ASSERT_EQ(::chown(native(shared).constData(), Nobody, Nobody), 0);
    const QString secret = folder.write("private/secret.txt", "root only\n");
    const QString victim = folder.write("shared/victim.txt", "foo\n");
    ASSERT_EQ(::chown(native(victim).constData(), Nobody, Nobody), 0);
    EXPECT_EQ(asNobody([&] { return QFile::link(secret, shared + "/decoy") ? 0 : 1; }), 0);
    StepHook hook([&](WriteStep step) {
        if (step != WriteStep::BeforeExchange) return;
        EXPECT_EQ(asNobody([&] {
                      return ::renameat2(AT_FDCWD, native(victim).constData(), AT_FDCWD,
                                         native(shared + "/decoy").constData(), RENAME_EXCHANGE);
                  }),
                  0);
    });
    try {
        replaceInFile(native(victim), {"foo", "bar", false});
        ADD_FAILURE() << "the swap went unnoticed";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.reason().contains("left as it is")) << e.reason().toStdString();
    }
    EXPECT_EQ(folder.read("private/secret.txt"), "root only\n");
    EXPECT_EQ(entries(shared), QStringList({"decoy", "victim.txt"}));
    EXPECT_EQ(QFileInfo(victim).symLinkTarget(), secret);
    EXPECT_EQ(folder.read("shared/decoy"), "foo\n");
}

// A program appends to a file written in place without a lease (another user's) while the
// journal is being flushed, or after every check, just before the write: the last check comes
// after the flush, and the write itself neither covers nor cuts what was appended, whether the
// new text is shorter, as long (then it goes through, the line after it) or longer.
TEST(InPlaceWriteTest, AnAppendBeforeTheWriteIsSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    for (const WriteStep at : {WriteStep::JournalFlushed, WriteStep::BeforeInPlaceWrite})
        for (const QByteArray& fresh : {QByteArray("bar\n"), QByteArray("bar 1\nbar 2\n"),
                                        QByteArray("bar 1\nbar 2\nbar 3\n")}) {
            SCOPED_TRACE(fresh.toStdString() +
                         (at == WriteStep::JournalFlushed ? "flush" : "write"));
            TempFolder folder;
            const QString file = folder.write("log.txt", "foo 1\nfoo 2\n");
            ASSERT_EQ(::chmod(native(file).constData(), 0666), 0);
            ASSERT_EQ(::chmod(native(folder.path()).constData(), 0777), 0);
            const int keeper = ::open(native(file).constData(), O_WRONLY | O_APPEND);
            ASSERT_GE(keeper, 0);
            // As long, the new text covers just the old and the line stays after it.
            const bool covers = at == WriteStep::BeforeInPlaceWrite && fresh.size() == 12;
            EXPECT_EQ(asNobody([&] {
                          StepHook hook([&](WriteStep step) {
                              if (step == at && ::write(keeper, "foo 3\n", 6) != 6) ::_exit(3);
                          });
                          const QString outcome = outcomeOf(file, fresh);
                          return outcome.startsWith("changed by another program") ? 0
                                 : outcome.isEmpty()                              ? 1
                                                                                  : 2;
                      }),
                      covers ? 1 : 0);
            ::close(keeper);
            EXPECT_EQ(folder.read("log.txt"), (covers ? fresh : "foo 1\nfoo 2\n") + "foo 3\n");
        }
}

// An owner writing its own set-user-ID and set-group-ID file in place: the system takes both bits
// away at the write, and they are given back.
TEST(InPlaceWriteTest, SetIdBitsStayWhereTheOwnerMayKeepThem) {
    if (::geteuid() != 0) GTEST_SKIP() << NeedsRoot;
    TempFolder folder;
    ASSERT_EQ(::chmod(native(folder.path()).constData(), 0777), 0);
    const QString file = folder.write("tool", "#!/bin/sh\necho foo\n");
    ASSERT_EQ(::link(native(file).constData(), native(folder.path("tool2")).constData()), 0);
    ASSERT_EQ(::chown(native(file).constData(), Nobody, Nobody), 0);
    ASSERT_EQ(::chmod(native(file).constData(), 06755), 0);
    EXPECT_EQ(asNobody([&] { return outcomeOf(file, "#!/bin/sh\necho bar\n").isEmpty() ? 0 : 1; }),
              0);
    EXPECT_EQ(folder.read("tool2"), "#!/bin/sh\necho bar\n");
    EXPECT_EQ(statOf(file).st_mode & 07777, 06755u);
}

// A program found the old file just before the exchange and writes to it after, so the exchange
// is taken back; a second program opens the new file under the real name at that very instant.
// Neither loses a line: the new file goes only where provably nobody opened it for writing.
TEST(ExchangeTest, ATakenBackExchangeLosesNothingAnotherProgramWrote) {
    TempFolder folder;
    const QString file = folder.write("log.txt", "foo 1\n");
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    // Writes `line` through `path`, saying first whether the opening had to wait.
    const auto writer = [&](const QByteArray& path, const char* line) {
        const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_NONBLOCK);
        const bool waits = fd < 0 && errno == EWOULDBLOCK;
        if (fd >= 0 && ::write(fd, line, std::strlen(line)) < 0) ::_exit(2);
        if (::write(ready[1], waits ? "w" : "d", 1) != 1) ::_exit(3);
        if (!waits) ::_exit(0);
        const int blocking = ::open(path.constData(), O_WRONLY | O_APPEND);
        ::_exit(blocking >= 0 && ::write(blocking, line, std::strlen(line)) > 0 ? 0 : 4);
    };
    pid_t first = -1, second = -1;
    StepHook hook([&](WriteStep step) {
        char said = 0;
        if (step == WriteStep::BeforeExchange) {
            first = ::fork();
            if (first == 0) {
                closeAllBut({go[0], ready[1]});
                const int found = ::open(native(file).constData(), O_PATH);
                if (found < 0 || ::write(ready[1], "f", 1) != 1 || ::read(go[0], &said, 1) != 1)
                    ::_exit(1);
                writer("/proc/self/fd/" + QByteArray::number(found), "first\n");
            }
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
        } else if (step == WriteStep::AfterExchange) {
            ASSERT_EQ(::write(go[1], "g", 1), 1);
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
        } else if (step == WriteStep::BeforeTakeBack) {
            second = ::fork();
            if (second == 0) {
                closeAllBut({ready[1]});
                // The new file, found under the name; held up, it may be opened only later.
                const int found = ::open(native(file).constData(), O_PATH);
                if (found < 0) ::_exit(1);
                writer("/proc/self/fd/" + QByteArray::number(found), "second\n");
            }
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
        }
    });
    const QString outcome = outcomeOf(file, "bar 1\n");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0) << "the exchange was not taken back";
    for (const pid_t child : {first, second}) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const int fd : {go[0], go[1], ready[0], ready[1]})
        ::close(fd);
    EXPECT_FALSE(outcome.isEmpty());
    QByteArray everything;
    for (const QString& name : entries(folder.path()))
        everything += folder.read(name);
    EXPECT_TRUE(everything.contains("first\n")) << everything.toStdString();
    EXPECT_TRUE(everything.contains("second\n")) << everything.toStdString();
}

// A hard link made to the file in the instant before the exchange: the file is not split between
// its two names, both keep the old text, and the run says so.
TEST(ExchangeTest, ANameGainedAtTheExchangeIsSeen) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "foo\n");
    StepHook hook([&](WriteStep step) {
        if (step == WriteStep::BeforeExchange) {
            ASSERT_EQ(::link(native(file).constData(), native(folder.path("b.txt")).constData()),
                      0);
        }
    });
    EXPECT_TRUE(outcomeOf(file, "bar\n").startsWith("changed by another program"));
    EXPECT_EQ(folder.read("a.txt"), "foo\n");
    EXPECT_EQ(statOf(file).st_ino, statOf(folder.path("b.txt")).st_ino);
    EXPECT_EQ(entries(folder.path()), QStringList({"a.txt", "b.txt"}));
}

// A file without an ACL in a folder whose default ACL grants another user everything: the new
// file takes no entry from the folder, so that user can read it no more than the old one.
TEST(ExchangeTest, TheNewFileHasExactlyTheOldFilesAcl) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "foo\n");
    ASSERT_EQ(::chmod(native(file).constData(), 0640), 0);
    // The system's form of an ACL: a version, then (tag, permissions, id) for each entry.
    QByteArray acl;
    const auto put = [&](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl += char((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const auto& [tag, perm, id] :
         {std::tuple{0x01u, 7u, 0xFFFFFFFFu}, std::tuple{0x02u, 7u, quint32(Nobody)},
          std::tuple{0x04u, 5u, 0xFFFFFFFFu}, std::tuple{0x10u, 7u, 0xFFFFFFFFu},
          std::tuple{0x20u, 0u, 0xFFFFFFFFu}}) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    if (::setxattr(native(folder.path()).constData(), "system.posix_acl_default", acl.constData(),
                   size_t(acl.size()), 0) != 0)
        GTEST_SKIP() << "the temporary folder takes no ACL: " << std::strerror(errno);
    const ino_t before = statOf(file).st_ino;
    EXPECT_EQ(outcomeOf(file, "bar\n"), "");
    EXPECT_NE(statOf(file).st_ino, before) << "the file was not exchanged";
    EXPECT_EQ(::getxattr(native(file).constData(), "system.posix_acl_access", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0640u);
}

// The flags chattr sets (no dump, no access time) stay with a new file put in the old one's place.
TEST(ExchangeTest, ChattrFlagsAreKept) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "foo\n");
    const int kept = FS_NODUMP_FL | FS_NOATIME_FL;
    {
        const int fd = ::open(native(file).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int flags = 0;
        const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= kept, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        ::close(fd);
        if (!set) GTEST_SKIP() << "the temporary folder takes no such flags";
    }
    const ino_t before = statOf(file).st_ino;
    EXPECT_EQ(outcomeOf(file, "bar\n"), "");
    EXPECT_NE(statOf(file).st_ino, before) << "the file was not exchanged";
    const int fd = ::open(native(file).constData(), O_RDONLY);
    int flags = 0;
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    ::close(fd);
    EXPECT_EQ(flags & kept, kept);
}

// How an appender soak round wrote the file.
enum class SoakPath { InPlaceWithoutLease, Exchange };

void sleepMicroseconds(int most) {
    const timespec wait{0, long(QRandomGenerator::global()->bounded(most + 1)) * 1000};
    ::nanosleep(&wait, nullptr);
}

// Appends "foo N\n" for N = 1..lines to `file`, each opened by the name and written a moment
// later, as a log writer that reopens its file would: an opening just before an exchange writes
// to the old file, one just after to the new.
pid_t startAppender(const QString& file, int lines) {
    const pid_t appender = ::fork();
    if (appender != 0) return appender;
    closeAllBut({});
    for (int n = 1; n <= lines; ++n) {
        const int fd = ::open(native(file).constData(), O_WRONLY | O_APPEND);
        if (fd < 0) ::_exit(1);
        sleepMicroseconds(150);
        const QByteArray line = "foo " + QByteArray::number(n) + '\n';
        if (::write(fd, line.constData(), size_t(line.size())) != line.size()) ::_exit(2);
        ::close(fd);
        sleepMicroseconds(n % 8 == 0 ? 4000 : 50);
    }
    ::_exit(0);
}

// Replaces every "foo" in `file` by `word`, as a run does: 0 written, 1 refused as changed,
// 2 anything else.
int replaceWord(const QString& file, const QByteArray& word) {
    try {
        SourceFile source(native(file));
        bool complete = false;
        QByteArray text = source.read(1 << 20, &complete);
        source.replaceContent(text.replace("foo", word));
        settleReplacements();
        return 0;
    } catch (const FileError& e) {
        return e.reason().startsWith("changed by another program") ? 1 : 2;
    }
}

// The numbers of the lines "WORD N" of every file in `folder`, the hidden copy of an exchange
// whose new file another program opened too included; a line of any other shape counts as -1.
QList<int> lineNumbers(const TempFolder& folder) {
    QList<int> numbers;
    for (const QString& name : entries(folder.path()))
        for (const QByteArray& line : folder.read(name).split('\n')) {
            if (line.isEmpty()) continue;
            const QList<QByteArray> parts = line.split(' ');
            bool isNumber = false;
            const int n = parts.size() == 2 ? parts[1].toInt(&isNumber) : -1;
            numbers.append(isNumber ? n : -1);
        }
    return numbers;
}

// A program appends line after line while a run replaces text in the file, at whatever instants
// the clock gives: in place where no lease can be had (another user's file), and through an
// exchange that such a program may open either side of. Every appended line ends up in a file of
// the folder, whole, whatever the run did. A soak outside the default suite (random instants can
// only be tried, not held): run with --gtest_also_run_disabled_tests; TALUN_SOAK_ROUNDS sets the
// rounds of each path (10,000 unless).
TEST(AppenderSoakTest, DISABLED_AppendedLinesAreNeverLost) {
    const int rounds = qEnvironmentVariableIsSet("TALUN_SOAK_ROUNDS")
                           ? qEnvironmentVariableIntValue("TALUN_SOAK_ROUNDS")
                           : 10000;
    constexpr int kLines = 40;
    // Shorter, as long and longer: in place, each ends the write differently.
    const QByteArray words[] = {"ba", "bar", "barr"};
    for (const SoakPath path : {SoakPath::InPlaceWithoutLease, SoakPath::Exchange}) {
        const bool inPlace = path == SoakPath::InPlaceWithoutLease;
        SCOPED_TRACE(inPlace ? "in place without a lease" : "exchange");
        if (inPlace && ::geteuid() != 0) {
            std::printf("in place without a lease: skipped, %s\n", NeedsRoot);
            continue;
        }
        int lost = 0, written = 0, refused = 0, bothKept = 0;
        for (int round = 0; round < rounds; ++round) {
            TempFolder folder;
            const QString file = folder.write("log.txt", "foo 0\n");
            if (inPlace) {
                ASSERT_EQ(::chmod(native(file).constData(), 0666), 0);
                ASSERT_EQ(::chmod(native(folder.path()).constData(), 0777), 0);
            }
            const pid_t appender = startAppender(file, kLines);
            sleepMicroseconds(12000);
            const int outcome =
                inChild(inPlace, 0, [&] { return replaceWord(file, words[round % 3]); });
            int status = 0;
            ::waitpid(appender, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
            ASSERT_TRUE(outcome == 0 || outcome == 1) << "round " << round << ": " << outcome;
            written += outcome == 0;
            refused += outcome == 1;
            bothKept += entries(folder.path()).size() > 1;
            QList<int> numbers = lineNumbers(folder);
            std::sort(numbers.begin(), numbers.end());
            numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
            QList<int> expected;
            for (int n = 0; n <= kLines; ++n)
                expected.append(n);
            if (numbers != expected) {
                if (++lost > 5) continue; // the first few tell enough
                QByteArray all;
                for (const QString& name : entries(folder.path()))
                    all += name.toUtf8() + ":\n" + folder.read(name);
                ADD_FAILURE() << "round " << round << " (" << words[round % 3].toStdString()
                              << (outcome == 0 ? ", written" : ", refused")
                              << "): " << all.toStdString();
            }
        }
        std::printf("%s, %d rounds: %d written, %d refused as changed, %d kept both texts; "
                    "%d lost a line\n",
                    inPlace ? "in place without a lease" : "exchange", rounds, written, refused,
                    bothKept, lost);
        EXPECT_EQ(lost, 0);
    }
}

} // namespace
