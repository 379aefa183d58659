#include "fileio.h"
#include "support/temp_folder.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talun;

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mode & 07777;
}

void chmodTo(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Names in the folder other than the files the test made: a leftover temporary file shows here.
QStringList entries(const TempFolder& folder) {
    return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Runs `body` in a child process whose writes stop at `sizeLimit` bytes (0 for none) and, with
// `noNewFiles`, that cannot make new files in the file's folder: as root the child becomes nobody,
// since root may write anywhere, and the file is then made nobody's. Returns the child's exit
// status, or -1 when the child could not be set up.
template <typename Body>
int runChild(const QString& file, bool noNewFiles, rlim_t sizeLimit, Body body) {
    const QByteArray folder = QFile::encodeName(QFileInfo(file).path());
    const passwd* nobody = nullptr;
    if (noNewFiles) {
        if (::geteuid() == 0 && !(nobody = ::getpwnam("nobody"))) return -1;
        if (nobody && ::chown(QFile::encodeName(file).constData(), nobody->pw_uid, -1) != 0)
            return -1;
        ::chmod(folder.constData(), 0555);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (nobody && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(90);
        if (sizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{sizeLimit, sizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(91);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(folder.constData(), 0700);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when the write went through, 1 when it failed with FileError.
int writeOutcome(const QString& path, const QByteArray& bytes) {
    try {
        writeFileBytes(path, bytes);
        return 0;
    } catch (const FileError&) {
        return 1;
    }
}

TEST(WriteFileTest, ReplacesContentAndKeepsPermissions) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old content that is longer");
    for (mode_t mode : {mode_t(0640), mode_t(0755), mode_t(0604)}) {
        chmodTo(file, mode);
        writeFileBytes(file, "new");
        EXPECT_EQ(folder.read("a.txt"), "new");
        EXPECT_EQ(modeOf(file), mode);
    }
    EXPECT_EQ(entries(folder), QStringList{"a.txt"});
}

TEST(WriteFileTest, FollowsSymbolicLinksToTheirTarget) {
    TempFolder folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("real"));
    const QString target = folder.write("real/target.txt", "old");
    ASSERT_TRUE(QFile::link("real/target.txt", folder.path("link1")));
    ASSERT_TRUE(QFile::link("link1", folder.path("link2")));
    writeFileBytes(folder.path("link2"), "through two links");
    EXPECT_EQ(folder.read("real/target.txt"), "through two links");
    EXPECT_TRUE(QFileInfo(folder.path("link1")).isSymLink());
    EXPECT_TRUE(QFileInfo(folder.path("link2")).isSymLink());
    EXPECT_EQ(QDir(folder.path("real")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"target.txt"});
}

TEST(WriteFileTest, DanglingLinkIsAnError) {
    TempFolder folder;
    ASSERT_TRUE(QFile::link("nowhere", folder.path("link")));
    EXPECT_THROW(writeFileBytes(folder.path("link"), "x"), FileError);
    EXPECT_FALSE(QFile::exists(folder.path("nowhere")));
}

TEST(WriteFileTest, WritesInPlaceWhereTheFolderTakesNoNewFile) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old content, longer than the new");
    chmodTo(file, 0646);
    const int status = runChild(file, true, 0, [&] { return writeOutcome(file, "new content"); });
    ASSERT_NE(status, -1) << "the child could not be set up";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(folder.read("a.txt"), "new content");
    EXPECT_EQ(modeOf(file), 0646u);
}

TEST(WriteFileTest, FailedWriteLeavesTheOldFile) {
    TempFolder folder;
    const QByteArray old(3000, 'o');
    const QString file = folder.write("a.txt", old);
    const int status =
        runChild(file, false, 4096, [&] { return writeOutcome(file, QByteArray(8192, 'n')); });
    ASSERT_NE(status, -1) << "the child could not be set up";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(folder.read("a.txt"), old);
    EXPECT_EQ(entries(folder), QStringList{"a.txt"});
}

TEST(WriteFileTest, FailedWriteInPlaceGivesBackTheOldContent) {
    TempFolder folder;
    const QByteArray old(3000, 'o');
    const QString file = folder.write("a.txt", old);
    chmodTo(file, 0666);
    const int status =
        runChild(file, true, 4096, [&] { return writeOutcome(file, QByteArray(8192, 'n')); });
    ASSERT_NE(status, -1) << "the child could not be set up";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(folder.read("a.txt"), old);
}

TEST(WriteFileTest, ReadOnlyFileInReadOnlyFolderIsAnError) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old");
    chmodTo(file, 0444);
    const int status = runChild(file, true, 0, [&] { return writeOutcome(file, "new"); });
    ASSERT_NE(status, -1) << "the child could not be set up";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(folder.read("a.txt"), "old");
}

TEST(ReadFileTest, ErrorsNameTheFile) {
    TempFolder folder;
    try {
        readFileBytes(folder.path("missing.pas"));
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.path(), folder.path("missing.pas"));
        EXPECT_TRUE(e.reason().startsWith("Cannot open file")) << e.reason().toStdString();
    }
    EXPECT_THROW(readFileBytes(folder.path()), FileError);
}

TEST(ReadFileTest, ReadsEveryByte) {
    TempFolder folder;
    QByteArray all;
    for (int i = 0; i < 200000; ++i)
        all.append(char(i * 7));
    EXPECT_EQ(readFileBytes(folder.write("b", all)), all);
}

} // namespace
