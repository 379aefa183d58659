#include "fileio.h"
#include "support/child.h"
#include "support/file_facts.h"
#include "support/temp_folder.h"
#include "textfile.h"

#include <QDir>
#include <QFile>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace talun;
using talun_test::entries;
using talun_test::native;
using talun_test::statOf;

namespace {

using talun_test::inChild;
using talun_test::Nobody;

mode_t modeOf(const QString& path) {
    return statOf(path).st_mode & 07777;
}

void chmodTo(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(native(path).constData(), mode), 0);
}

// Names in the folder other than the files the test made: a leftover temporary file shows here.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// 0 when the write went through, 1 when it failed with FileError.
int writeOutcome(const QString& path, const QByteArray& bytes) {
    try {
        writeFileBytes(native(path), bytes);
        return 0;
    } catch (const FileError&) {
        return 1;
    }
}

// Gives the file to nobody and closes its folder to new files, for a child that is nobody.
void closeFolderForNobody(const TempFolder& folder, const QString& file) {
    ASSERT_EQ(::chown(native(file).constData(), Nobody, Nobody), 0);
    chmodTo(folder.path(), 0555);
}

TEST(WriteFileTest, ReplacesContentAndKeepsPermissions) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old content that is longer");
    for (mode_t mode : {mode_t(0640), mode_t(0755), mode_t(0604)}) {
        chmodTo(file, mode);
        writeFileBytes(native(file), "new");
        EXPECT_EQ(folder.read("a.txt"), "new");
        EXPECT_EQ(modeOf(file), mode);
    }
    EXPECT_EQ(entries(folder.path()), QStringList{"a.txt"});
}

TEST(WriteFileTest, FollowsSymbolicLinksToTheirTarget) {
    TempFolder folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("real"));
    folder.write("real/target.txt", "old");
    ASSERT_TRUE(QFile::link("real/target.txt", folder.path("link1")));
    ASSERT_TRUE(QFile::link("link1", folder.path("link2")));
    writeFileBytes(native(folder.path("link2")), "through two links");
    EXPECT_EQ(folder.read("real/target.txt"), "through two links");
    EXPECT_TRUE(QFileInfo(folder.path("link1")).isSymLink());
    EXPECT_TRUE(QFileInfo(folder.path("link2")).isSymLink());
    EXPECT_EQ(entries(folder.path("real")), QStringList{"target.txt"});
}

TEST(WriteFileTest, DanglingLinkIsAnError) {
    TempFolder folder;
    ASSERT_TRUE(QFile::link("nowhere", folder.path("link")));
    EXPECT_THROW(writeFileBytes(native(folder.path("link")), "x"), FileError);
    EXPECT_FALSE(QFile::exists(folder.path("nowhere")));
}

// A file with several names is changed where it is, so that every name sees the change.
TEST(WriteFileTest, HardLinksShareTheChange) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old content, longer than the new");
    ASSERT_EQ(::link(native(file).constData(), native(folder.path("b.txt")).constData()), 0);
    const ino_t inode = statOf(file).st_ino;
    writeFileBytes(native(file), "new content");
    EXPECT_EQ(folder.read("a.txt"), "new content");
    EXPECT_EQ(folder.read("b.txt"), "new content");
    EXPECT_EQ(statOf(file).st_ino, inode);
    EXPECT_EQ(statOf(file).st_nlink, 2u);
    EXPECT_EQ(entries(folder.path()), QStringList({"a.txt", "b.txt"}));
}

// An access list as the file system keeps it: the owner rw, user nobody r, the group r, the
// mask r, others nothing.
QByteArray posixAcl() {
    QByteArray acl;
    const auto add32 = [&](quint32 v) { acl.append(reinterpret_cast<const char*>(&v), 4); };
    const auto entry = [&](quint16 tag, quint16 perm, quint32 id) {
        acl.append(reinterpret_cast<const char*>(&tag), 2);
        acl.append(reinterpret_cast<const char*>(&perm), 2);
        add32(id);
    };
    add32(2);
    entry(0x01, 6, quint32(-1));
    entry(0x02, 4, Nobody);
    entry(0x04, 4, quint32(-1));
    entry(0x10, 4, quint32(-1));
    entry(0x20, 0, quint32(-1));
    return acl;
}

QByteArray attribute(const QString& path, const char* name) {
    char value[256];
    const ssize_t n = ::getxattr(native(path).constData(), name, value, sizeof value);
    return n < 0 ? QByteArray("(none)") : QByteArray(value, n);
}

TEST(WriteFileTest, ExtendedAttributesAndAclsAreKept) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old");
    const QByteArray acl = posixAcl();
    if (::setxattr(native(file).constData(), "user.talun.note", "kept", 4, 0) != 0 ||
        ::setxattr(native(file).constData(), "system.posix_acl_access", acl.constData(),
                   size_t(acl.size()), 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system takes no extended attributes: "
                     << std::strerror(errno);
    const ino_t inode = statOf(file).st_ino;
    writeFileBytes(native(file), "new");
    EXPECT_NE(statOf(file).st_ino, inode); // a new file took the old one's place
    EXPECT_EQ(folder.read("a.txt"), "new");
    EXPECT_EQ(attribute(file, "user.talun.note"), "kept");
    EXPECT_EQ(attribute(file, "system.posix_acl_access").toHex(), acl.toHex());
    EXPECT_EQ(modeOf(file), 0640u);
}

TEST(WriteFileTest, WritesInPlaceWhereTheFolderTakesNoNewFile) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old content, longer than the new");
    chmodTo(file, 0646);
    closeFolderForNobody(folder, file);
    EXPECT_EQ(inChild(true, 0, [&] { return writeOutcome(file, "new content"); }), 0);
    EXPECT_EQ(folder.read("a.txt"), "new content");
    EXPECT_EQ(modeOf(file), 0646u);
}

TEST(WriteFileTest, FailedWriteLeavesTheOldFile) {
    TempFolder folder;
    const QByteArray old(3000, 'o');
    const QString file = folder.write("a.txt", old);
    EXPECT_EQ(inChild(false, 4096, [&] { return writeOutcome(file, QByteArray(8192, 'n')); }), 1);
    EXPECT_EQ(folder.read("a.txt"), old);
    EXPECT_EQ(entries(folder.path()), QStringList{"a.txt"});
}

TEST(WriteFileTest, FailedWriteInPlaceGivesBackTheOldContent) {
    TempFolder folder;
    const QByteArray old(3000, 'o');
    const QString file = folder.write("a.txt", old);
    chmodTo(file, 0666);
    closeFolderForNobody(folder, file);
    EXPECT_EQ(inChild(true, 4096, [&] { return writeOutcome(file, QByteArray(8192, 'n')); }), 1);
    EXPECT_EQ(folder.read("a.txt"), old);
}

TEST(WriteFileTest, ReadOnlyFileInReadOnlyFolderIsAnError) {
    TempFolder folder;
    const QString file = folder.write("a.txt", "old");
    chmodTo(file, 0444);
    closeFolderForNobody(folder, file);
    EXPECT_EQ(inChild(true, 0, [&] { return writeOutcome(file, "new"); }), 1);
    EXPECT_EQ(folder.read("a.txt"), "old");
}

// What another program may do to a file between the moment it is read and the moment its new
// content would take its place. The file is then left as that program made it.
struct Meddling {
    const char* name;
    std::function<void(const TempFolder&)> act;
    std::function<void(const TempFolder&)> check;
};

const QByteArray Original("foo\n");

void appendLine(const TempFolder& folder) {
    const int fd = ::open(native(folder.path("a.txt")).constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more\n", 5), 5);
    ::close(fd);
}

const Meddling Meddlings[] = {
    {"Removed", [](const TempFolder& f) { ASSERT_TRUE(QFile::remove(f.path("a.txt"))); },
     [](const TempFolder& f) { EXPECT_FALSE(QFile::exists(f.path("a.txt"))); }},
    {"ReplacedByAnother",
     [](const TempFolder& f) {
         f.write("other.txt", "other\n");
         ASSERT_EQ(
             ::rename(native(f.path("other.txt")).constData(), native(f.path("a.txt")).constData()),
             0);
     },
     [](const TempFolder& f) { EXPECT_EQ(f.read("a.txt"), "other\n"); }},
    {"LinkedElsewhere",
     [](const TempFolder& f) {
         ASSERT_EQ(::link(native(f.path("a.txt")).constData(), native(f.path("b.txt")).constData()),
                   0);
     },
     [](const TempFolder& f) { EXPECT_EQ(f.read("b.txt"), Original); }},
    {"ModeChanged", [](const TempFolder& f) { chmodTo(f.path("a.txt"), 0600); },
     [](const TempFolder& f) { EXPECT_EQ(modeOf(f.path("a.txt")), 0600u); }},
};

class ChangedSinceReadTest : public ::testing::TestWithParam<Meddling> {};

TEST_P(ChangedSinceReadTest, FileIsLeftAsTheOtherProgramMadeIt) {
    TempFolder folder;
    folder.write("a.txt", Original);
    SourceFile file(native(folder.path("a.txt")));
    bool complete = false;
    ASSERT_EQ(file.read(100, &complete), Original);
    GetParam().act(folder);
    try {
        file.replaceContent("bar\n");
        ADD_FAILURE() << "the file was replaced";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.reason().startsWith("changed by another program"))
            << e.reason().toStdString();
    }
    GetParam().check(folder);
    for (const QString& name : entries(folder.path()))
        EXPECT_FALSE(name.startsWith(".talun")) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Meddlings, ChangedSinceReadTest, ::testing::ValuesIn(Meddlings),
                         [](const auto& info) { return std::string(info.param.name); });

// A write to the file after it was read is seen whether or not a lease can be had on it: root
// gets one (and another program's opening the file for writing breaks it), an unprivileged user
// on somebody else's file does not, and then the file's size and times tell.
TEST(ChangedSinceReadTest, WritesAreSeenWithAndWithoutALease) {
    TempFolder probe;
    const int probeFd = ::open(native(probe.write("probe", "x")).constData(), O_RDONLY);
    const bool leases = ::fcntl(probeFd, F_SETLEASE, F_RDLCK) == 0;
    ::close(probeFd);
    if (!leases) GTEST_SKIP() << "the temporary folder's file system gives no leases";
    for (const bool asNobody : {false, true}) {
        // The child's own file would give it a lease, and its own write would then wait for the
        // lease it holds itself.
        if (asNobody && ::geteuid() != 0)
            GTEST_SKIP() << "the case without a lease needs a file of another user, which only "
                            "root can arrange; the case with a lease passed";
        SCOPED_TRACE(asNobody ? "without a lease" : "with a lease");
        TempFolder folder;
        const QString path = folder.write("a.txt", Original);
        chmodTo(path, 0666);
        chmodTo(folder.path(), 0777);
        const int status = inChild(asNobody, 0, [&] {
            SourceFile file(native(path));
            bool complete = false;
            file.read(100, &complete);
            if (!asNobody) {
                // Another program's open blocks until the lease is let go; one that will not
                // wait shows the break the same way.
                const int fd = ::open(native(path).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0 || errno != EWOULDBLOCK) return 3;
            } else {
                appendLine(folder);
            }
            try {
                file.replaceContent("bar\n");
                return 1;
            } catch (const FileError& e) {
                return e.reason().startsWith("changed by another program") ? 0 : 2;
            }
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(folder.read("a.txt"), asNobody ? Original + "more\n" : Original);
    }
}

// A program that keeps the file open for writing would go on writing into the old file once the
// new one had taken its place: the file is left alone until it is closed.
TEST(ChangedSinceReadTest, AFileKeptOpenForWritingIsLeftAlone) {
    TempFolder folder;
    const QString path = folder.write("a.txt", Original);
    const int probeFd = ::open(native(path).constData(), O_RDONLY);
    const bool leases = ::fcntl(probeFd, F_SETLEASE, F_RDLCK) == 0;
    ::close(probeFd);
    if (!leases) GTEST_SKIP() << "the temporary folder's file system gives no leases";
    const int writer = ::open(native(path).constData(), O_WRONLY);
    ASSERT_GE(writer, 0);
    try {
        writeFileBytes(native(path), "bar\n");
        ADD_FAILURE() << "replaced while another program had it open for writing";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.reason().startsWith("open for writing by another program"))
            << e.reason().toStdString();
    }
    EXPECT_EQ(folder.read("a.txt"), Original);
    ::close(writer);
    writeFileBytes(native(path), "bar\n");
    EXPECT_EQ(folder.read("a.txt"), "bar\n");
}

// Root replaces in a file in a folder that another user can write to, while that user swaps the
// file's name for a symbolic link to a file of root's, again and again. The file written must
// always be the file read: root's file never gets the victim's text.
TEST(LinkRaceTest, SwappedNameNeverRedirectsTheWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be the user the swap is aimed at";
    TempFolder folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("shared"));
    ASSERT_TRUE(QDir(folder.path()).mkdir("private"));
    chmodTo(folder.path(), 0755);
    chmodTo(folder.path("shared"), 0777);
    chmodTo(folder.path("private"), 0700);
    const QByteArray secret("root only\n");
    folder.write("private/secret.txt", secret);
    QByteArray victimText;
    for (int i = 0; i < 50; ++i)
        victimText += "foo " + QByteArray::number(i) + "\n";
    folder.write("shared/victim.txt", victimText);
    ASSERT_TRUE(QFile::link(folder.path("private/secret.txt"), folder.path("shared/decoy")));
    const QString shared = folder.path("shared");
    ASSERT_EQ(::lchown(native(folder.path("shared/decoy")).constData(), Nobody, Nobody), 0);
    ASSERT_EQ(::chown(native(folder.path("shared/victim.txt")).constData(), Nobody, Nobody), 0);

    const pid_t swapper = ::fork();
    if (swapper == 0) {
        ::alarm(20);
        if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
            ::_exit(90);
        const QByteArray a = native(shared + "/victim.txt"), b = native(shared + "/decoy");
        // Pauses of different lengths, so that some swaps fall between a read and a write and
        // some rounds go through untouched.
        for (unsigned i = 1;; ++i) {
            ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
            ::usleep(i % 8 == 0 ? 3000 : i * 7 % 101);
        }
    }
    const QByteArray victim = native(shared + "/victim.txt");
    int written = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        const bool forth = round % 2 == 0;
        try {
            written += replaceInFile(victim, {forth ? "foo" : "bar", forth ? "bar" : "foo", false})
                           .written;
        } catch (const FileError&) {
            // The name was a link to a folder it cannot follow safely, or changed meanwhile.
        }
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_GT(written, 0) << "no round got through: the race was not run";
    EXPECT_EQ(folder.read("private/secret.txt"), secret);
    EXPECT_EQ(entries(folder.path("private")), QStringList{"secret.txt"});
    // Each name is a link to root's file or the victim's file with every line still there;
    // where the swap met the exchange of the new file, a new file may be left beside them.
    int regular = 0;
    for (const QString& name : entries(shared)) {
        const QFileInfo info(shared + "/" + name);
        if (info.isSymLink()) {
            EXPECT_EQ(info.symLinkTarget(), folder.path("private/secret.txt"));
            continue;
        }
        ++regular;
        QByteArray text = readAll(info.filePath());
        EXPECT_EQ(text.replace("bar", "foo"), victimText) << name.toStdString();
    }
    EXPECT_GE(regular, 1);
}

// On a file system that is full, the old content stays whole and nothing is left beside it, for
// a new file beside the old one and for a file written in place. The small file system is made in
// a mount namespace of the child's own.
TEST(FullDiskTest, FailedWritesLeaveTheFileWhole) {
    TempFolder folder;
    const QString mountPoint = folder.path();
    const int status = inChild(false, 0, [&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", native(mountPoint).constData(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        const QByteArray old = QByteArray("foo\n").repeated(512);
        const QString single = folder.write("single.txt", old);
        const QString linked = folder.write("linked.txt", old);
        if (::link(native(linked).constData(), native(folder.path("other.txt")).constData()) != 0)
            return 10;
        // Fill the rest; the file system's last blocks may take a few writes to run out.
        const int fill = ::open(native(folder.path("fill")).constData(), O_WRONLY | O_CREAT, 0600);
        const QByteArray block(4096, 'x');
        while (::write(fill, block.constData(), size_t(block.size())) > 0) {
        }
        while (::write(fill, "x", 1) > 0) {
        }
        ::close(fill);
        const ReplaceSpec grow{"foo", QString(200, u'b'), false};
        for (const QString& file : {single, linked}) {
            try {
                replaceInFile(native(file), grow);
                return 11;
            } catch (const FileError& e) {
                if (!e.reason().contains(std::strerror(ENOSPC))) return 12;
            }
            if (QFile(file).size() != old.size()) return 13;
        }
        if (readAll(single) != old || readAll(linked) != old) return 14;
        if (entries(mountPoint) != QStringList({"fill", "linked.txt", "other.txt", "single.txt"}))
            return 15;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root in a system "
                        "that allows mount namespaces)";
    EXPECT_EQ(status, 0);
}

// A file bind-mounted on a name takes no new file there: it is written in place, and so is the
// file it shows.
TEST(WriteFileTest, AFileBindMountedOnTheNameIsWrittenInPlace) {
    TempFolder folder;
    const QString shown = folder.write("shown.txt", "hidden under the mount\n");
    const QString real = folder.write("real.txt", "foo\n");
    const int status = inChild(false, 0, [&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount(native(real).constData(), native(shown).constData(), nullptr, MS_BIND,
                    nullptr) != 0)
            return 77;
        if (writeOutcome(shown, "bar\n") != 0) return 10;
        if (readAll(shown) != "bar\n") return 11;
        if (entries(folder.path()) != QStringList({"real.txt", "shown.txt"})) return 12;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "cannot bind-mount here (needs root in a system that allows mount "
                        "namespaces)";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readAll(real), "bar\n");
    EXPECT_EQ(readAll(shown), "hidden under the mount\n");
}

// A refused file keeps no descriptor open: a long run over such files never runs out of them.
TEST(ReadFileTest, RefusalsLeaveNoDescriptorOpen) {
    TempFolder folder;
    const QString fifo = folder.path("fifo");
    ASSERT_EQ(::mkfifo(native(fifo).constData(), 0600), 0);
    const QString missing = folder.path("missing");
    EXPECT_EQ(inChild(false, 0,
                      [&] {
                          const rlimit few{32, 32};
                          if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 90;
                          for (int i = 0; i < 100; ++i) {
                              for (const QString& path : {fifo, missing}) {
                                  try {
                                      SourceFile file(native(path));
                                      return 1;
                                  } catch (const FileError& e) {
                                      if (e.reason().contains(std::strerror(EMFILE))) return 2;
                                  }
                              }
                          }
                          return 0;
                      }),
              0);
}

TEST(ReadFileTest, ErrorsNameTheFile) {
    TempFolder folder;
    try {
        readFileBytes(native(folder.path("missing.pas")), 100);
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.path(), folder.path("missing.pas"));
        EXPECT_TRUE(e.reason().startsWith("Cannot open file")) << e.reason().toStdString();
    }
    EXPECT_THROW(readFileBytes(native(folder.path()), 100), FileError);
}

TEST(ReadFileTest, ReadsEveryByteUpToTheLimit) {
    TempFolder folder;
    QByteArray all;
    for (int i = 0; i < 200000; ++i)
        all.append(char(i * 7));
    const QByteArray path = native(folder.write("b", all));
    EXPECT_EQ(readFileBytes(path, all.size()), all);
    EXPECT_THROW(readFileBytes(path, all.size() - 1), FileError);
}

} // namespace
