#include "fileio.h"
#include "system_calls.h"

#include "journal.h"
#include "linkpath.h"
#include "writestep.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace talun {

namespace {

// Closes on every path out, so that an error thrown half-way leaks no descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// 0 on success, else the errno of the first failing write.
int writeAll(int fd, const char* data, qsizetype size, off_t offset) {
    while (size > 0) {
        const ssize_t n = retryOnEintr([&] { return ::pwrite(fd, data, size_t(size), offset); });
        if (n < 0) return errno;
        data += n;
        size -= n;
        offset += n;
    }
    return 0;
}

// Where bytes appended to a file landed, and whether they landed where they were meant to: an
// append by another program moves the file's end beyond the expected one.
struct Appended {
    int error = 0;
    bool overtaken = false;
    off_t landed = 0;
    qsizetype size = 0;
};

// Appends `size` bytes to `fd`, whose end should be `at`, in writes that each go wherever the
// end is at that instant, so that nothing another program appended is written over.
Appended appendAt(int fd, off_t at, const char* data, qsizetype size) {
    Appended done;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
        done.error = errno;
        return done;
    }
    off_t expected = at;
    while (done.size < size && !done.overtaken) {
        const ssize_t n =
            retryOnEintr([&] { return ::write(fd, data + done.size, size_t(size - done.size)); });
        if (n < 0) {
            done.error = errno;
            break;
        }
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (done.size == 0) done.landed = end - n;
        done.overtaken = end != expected + n;
        expected = end;
        done.size += n;
    }
    // Positioned writes of an O_APPEND descriptor would append too.
    if (::fcntl(fd, F_SETFL, flags) != 0 && !done.error) done.error = errno;
    return done;
}

// Takes appended bytes away again, provided nothing came after them; whether they are gone.
bool cutIfLast(int fd, const Appended& tail) {
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_size == tail.landed + tail.size &&
           ::ftruncate(fd, tail.landed) == 0;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool timespecLess(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Size, content and link count as they were: a write, a truncation, a new link or a chmod each
// change the size, the modification time or the change time, and a new name the link count,
// which is looked at too since a rename stamps the change time over an earlier change.
bool sameState(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim) && a.st_nlink == b.st_nlink;
}

void sleepMs(int ms) {
    timespec t{0, ms * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// A read lease tells whether another program opens the file for writing while it is being
// replaced. Its break is announced with a signal that is ignored unless handled, so that it
// never ends the program; the lease is only looked at.
enum class Lease { Held, Busy, Unavailable };

// How long a file that another program has open for writing is given to be closed.
constexpr int kWriterWaitMs = 500;

// How long another TALUN run is given to be done with a file.
constexpr int kBusyWaitMs = 2000;

Lease takeLease(int fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Lease::Unavailable;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::Held;
    return errno == EAGAIN ? Lease::Busy : Lease::Unavailable;
}

// Copies every extended attribute, ACLs among them; an error names the attribute.
void copyAttributes(int from, int to, const QByteArray& path) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) return;
    QByteArray names;
    while (size > 0) {
        names.resize(size);
        size = ::flistxattr(from, names.data(), size_t(names.size()));
        if (size >= 0 || errno != ERANGE) break;
        size = ::flistxattr(from, nullptr, 0);
    }
    if (size < 0)
        throw FileError(
            path,
            QStringLiteral("Cannot read the extended attributes: %1").arg(systemReason(errno)));
    names.resize(size);
    for (qsizetype at = 0; at < names.size();) {
        const char* name = names.constData() + at;
        at += qsizetype(std::strlen(name)) + 1;
        QByteArray value;
        ssize_t n = ::fgetxattr(from, name, nullptr, 0);
        while (n > 0) {
            value.resize(n);
            n = ::fgetxattr(from, name, value.data(), size_t(value.size()));
            if (n >= 0 || errno != ERANGE) break;
            n = ::fgetxattr(from, name, nullptr, 0);
        }
        if (n < 0 || ::fsetxattr(to, name, value.constData(), size_t(n), 0) != 0)
            throw FileError(path, QStringLiteral("Cannot keep the extended attribute %1: %2")
                                      .arg(QString::fromLocal8Bit(name), systemReason(errno)));
    }
}

// A new file takes an access ACL from its folder's default ACL; the old file's own is all it may
// have, so one that the old file lacks goes.
void dropInheritedAttributes(int from, int to) {
    constexpr char kAccessAcl[] = "system.posix_acl_access";
    if (::fgetxattr(to, kAccessAcl, nullptr, 0) >= 0 &&
        ::fgetxattr(from, kAccessAcl, nullptr, 0) < 0 && errno == ENODATA)
        (void)::fremovexattr(to, kAccessAcl);
}

// The flags that chattr sets and that a new file can take: it keeps out of backups, keeps no
// access times, is written synchronously, is compressed.
void copyInodeFlags(int from, int to) {
    constexpr int kKept = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL;
    int old = 0, made = 0;
    if (::ioctl(from, FS_IOC_GETFLAGS, &old) != 0 || (old & kKept) == 0) return;
    if (::ioctl(to, FS_IOC_GETFLAGS, &made) != 0) return;
    const int wanted = made | (old & kKept);
    if (wanted != made) (void)::ioctl(to, FS_IOC_SETFLAGS, &wanted);
}

// Gives the new file the old one's owner and group; false where that cannot be done (only root
// can give a file away, and only to groups of one's own can a file be moved).
bool giveOwner(int fd, const struct stat& made, const struct stat& old) {
    if (made.st_uid == old.st_uid && made.st_gid == old.st_gid) return true;
    return ::fchown(fd, old.st_uid, old.st_gid) == 0;
}

// An attribute's value; a null array when the file has none.
QByteArray attributeOf(int fd, const char* name) {
    QByteArray value;
    ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
    while (n >= 0) {
        value.resize(n);
        n = ::fgetxattr(fd, name, value.data(), size_t(value.size()));
        if (n >= 0) {
            value.resize(n);
            return value;
        }
        if (errno != ERANGE) break;
        n = ::fgetxattr(fd, name, nullptr, 0);
    }
    return {};
}

// A file's capabilities, which the system takes away at every write to it.
constexpr char kCapabilityAttribute[] = "security.capability";

NoticeSink& noticeSink() {
    static NoticeSink sink;
    return sink;
}

void tell(Notice notice, const QByteArray& path, const QString& text) {
    if (const NoticeSink& sink = noticeSink()) sink(notice, path, text);
}

std::function<void(WriteStep)>& stepHook() {
    static std::function<void(WriteStep)> hook;
    return hook;
}

void reach(WriteStep step) {
    if (const auto& hook = stepHook()) hook(step);
}

// A write lease holds every other program's opening of the file until it is let go; it can be
// had only while no other program has the file open, which is waited for a moment.
bool takeWriteLease(int fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    for (int wait = 0;; ++wait) {
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return true;
        if (errno != EAGAIN || wait >= kWriterWaitMs) return false;
        sleepMs(1);
    }
}

// How long the old file of an exchange is kept for a program on its way into it to show: longer
// than a busy system keeps a program from running.
constexpr int kSettleMs = 20;

timespec monotonicNow() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The old file of an exchange, under the new file's hidden name, open and leased; and the new
// file, under the real name, open and leased too, so that any program opening it for writing is
// seen.
struct OldCopy {
    int folder = -1, fd = -1, freshFd = -1;
    QByteArray temp, name, path;
    struct stat old {
    }, fresh{}; // the old file and the new one, just after the exchange
    timespec due{};
    quint32 entry = 0; // in the run's journal
};

// What became of an exchange once its moment passed, and what is worth telling.
struct Settled {
    EntryEnd end = EntryEnd::Written;
    std::optional<QString> problem;
};

// The new file, wherever it is now, was opened for writing by nobody and holds what was written.
// Its change time is not looked at: a rename stamps it.
bool freshUntouched(int fd, const struct stat& fresh) {
    struct stat now;
    return fd >= 0 && ::fstat(fd, &now) == 0 && sameFile(now, fresh) &&
           now.st_size == fresh.st_size && sameTime(now.st_mtim, fresh.st_mtim) &&
           now.st_nlink == fresh.st_nlink && ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

void removeIfStill(int folder, const QByteArray& name, const struct stat& file) {
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, file))
        ::unlinkat(folder, name.constData(), 0);
}

QString bothKept(const QByteArray& temp) {
    return QStringLiteral("changed by another program while it was replaced, and TALUN's new text "
                          "was opened by another program too: both are kept, the file under its "
                          "name as that program left it, the other in %1")
        .arg(QFile::decodeName(temp));
}

// Takes an exchange back: the old file, which another program showed on, gets its name back,
// and the new file goes, provided nobody else opened it for writing meanwhile; else both stay.
Settled takeBack(int folder, const QByteArray& temp, const QByteArray& name, int freshFd,
                 const struct stat& fresh) {
    reach(WriteStep::BeforeTakeBack);
    struct stat atName;
    if (::fstatat(folder, name.constData(), &atName, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(atName, fresh) || !freshUntouched(freshFd, fresh) ||
        ::renameat2(folder, temp.constData(), folder, name.constData(), RENAME_EXCHANGE) != 0)
        return {EntryEnd::BothKept, bothKept(temp)};
    // A program that found the new file under the name just before it went back may still write
    // to it: it goes only when its lease shows no such program, as late as can be.
    if (!freshUntouched(freshFd, fresh)) return {EntryEnd::BothKept, bothKept(temp)};
    removeIfStill(folder, temp, fresh);
    return {EntryEnd::Reverted,
            QStringLiteral("changed by another program while it was replaced; left as it is")};
}

// The journal of this process's run, and what it was begun as.
struct CurrentRun {
    std::unique_ptr<RunJournal> journal;
    pid_t pid = 0;
    QByteArray kind = "replace", target, last;
    ~CurrentRun();
};

CurrentRun& currentRun();

// This process's id, asked for at every file; only a fork changes it, and that tells the child.
pid_t ownPid() {
    static pid_t pid = [] {
        (void)::pthread_atfork(nullptr, nullptr, [] { pid = ::getpid(); });
        return ::getpid();
    }();
    return pid;
}

// Notes what became of an entry of this process's run.
void noteEnd(quint32 entry, EntryEnd end) {
    CurrentRun& run = currentRun();
    if (entry != 0 && run.journal && run.pid == ownPid()) (void)run.journal->ended(entry, end);
}

// Lets the old files of exchanges go once their moment has passed, undoing an exchange where a
// program showed up on the old file meanwhile.
class Settler {
public:
    Settler() {
        (void)noticeSink(); // which then outlives this
        // Each old file waiting holds three descriptors; a run over many files keeps a few
        // thousand waiting at once.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 3 * kMostPending + 256);
            if (files.rlim_cur < wanted) {
                files.rlim_cur = wanted;
                (void)::setrlimit(RLIMIT_NOFILE, &files);
                (void)::getrlimit(RLIMIT_NOFILE, &files);
            }
            maxPending_ = std::clamp<qsizetype>(qsizetype(files.rlim_cur / 5), 1, kMostPending);
        }
    }
    ~Settler() { settleAtExit(); }

    void add(OldCopy copy) {
        pending_.push_back(std::move(copy));
        if (pending_.size() > maxPending_) settleFirst();
    }
    static OldCopy dueLater(OldCopy copy) {
        copy.due = monotonicNow();
        copy.due.tv_nsec += kSettleMs * 1000000L;
        copy.due.tv_sec += copy.due.tv_nsec / 1000000000L;
        copy.due.tv_nsec %= 1000000000L;
        return copy;
    }
    // Waits for the moment and lets the old file go; what went wrong, if anything.
    std::optional<QString> settle(OldCopy copy) {
        // Once a program has shown on either file there is nothing more to wait for, and a
        // program opening the new file waits no longer than it takes to see it.
        while (timespecLess(monotonicNow(), copy.due) && !shownOn(copy)) {
            timespec step = monotonicNow();
            step.tv_nsec += 1000000L;
            step.tv_sec += step.tv_nsec / 1000000000L;
            step.tv_nsec %= 1000000000L;
            if (timespecLess(copy.due, step)) step = copy.due;
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &step, nullptr);
        }
        const Settled settled = letGo(copy);
        noteEnd(copy.entry, settled.end);
        // Letting the leases go lets that program's opening go on, into the old file. They are
        // let go before the descriptors are closed, since a child process may share them.
        for (const int fd : {copy.fd, copy.freshFd}) {
            if (fd < 0) continue;
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
            ::close(fd);
        }
        ::close(copy.folder);
        return settled.problem;
    }
    void settleDue() {
        while (!pending_.isEmpty() &&
               (!timespecLess(monotonicNow(), pending_.first().due) || shownOn(pending_.first())))
            settleFirst();
    }
    void settleAll() {
        while (!pending_.isEmpty())
            settleFirst();
    }
    // At the program's end whoever took the notices may be gone; the journal still says what
    // became of each file.
    void settleAtExit() {
        (void)setNoticeSink({});
        settleAll();
    }
    int immediate_ = 0; // while writeFileBytes runs

private:
    static constexpr qsizetype kMostPending = 2000;
    qsizetype maxPending_ = 100;

    void settleFirst() {
        OldCopy copy = pending_.takeFirst();
        const QByteArray path = copy.path;
        if (const std::optional<QString> problem = settle(std::move(copy)))
            tell(Notice::ReplacementUndone, path, *problem);
    }

    // Another program opened the old file or the new one for writing: their leases are broken.
    static bool shownOn(const OldCopy& copy) {
        return ::fcntl(copy.fd, F_GETLEASE) != F_RDLCK ||
               (copy.freshFd >= 0 && ::fcntl(copy.freshFd, F_GETLEASE) != F_RDLCK);
    }

    static Settled letGo(const OldCopy& copy) {
        struct stat now;
        const bool untouched = ::fstat(copy.fd, &now) == 0 && sameState(now, copy.old) &&
                               ::fcntl(copy.fd, F_GETLEASE) == F_RDLCK &&
                               ::fcntl(copy.fd, F_SETLEASE, F_RDLCK) == 0;
        if (untouched) {
            removeIfStill(copy.folder, copy.temp, copy.old);
            return {};
        }
        // Removed meanwhile, with its folder perhaps: there is nothing left to take back.
        if (::fstat(copy.fd, &now) == 0 && now.st_nlink == 0) return {};
        return takeBack(copy.folder, copy.temp, copy.name, copy.freshFd, copy.fresh);
    }

    QList<OldCopy> pending_;
};

Settler& settler() {
    static Settler instance;
    return instance;
}

CurrentRun& currentRun() {
    // The settler is made first, so that it outlives the run whose exchanges it settles.
    static Settler& exchanges = settler();
    (void)exchanges;
    static CurrentRun run;
    return run;
}

CurrentRun::~CurrentRun() {
    settler().settleAtExit();
}

// The journal of this process's run, begun now if need be; null with `*why` where none can be.
RunJournal* journalForWrite(QString* why) {
    CurrentRun& run = currentRun();
    // A forked child goes on in a run of its own; the parent's stays the parent's.
    if (run.journal && run.pid != ownPid()) (void)run.journal.release();
    if (!run.journal) {
        run.journal = RunJournal::start(run.kind, run.target, why);
        run.pid = ownPid();
        if (run.journal) run.last = run.journal->fileName();
    }
    return run.journal.get();
}

// Reads up to `limit` bytes of `fd` from its start; -1 on an error.
qsizetype readFrom(int fd, char* data, qsizetype limit) {
    qsizetype got = 0;
    while (got < limit) {
        const ssize_t n =
            retryOnEintr([&] { return ::pread(fd, data + got, size_t(limit - got), got); });
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    return got;
}

// A name for the new file beside `name`, hidden and recognisable, within the limit of a name.
QByteArray tempName(const QByteArray& name) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray temp(".talun-");
    for (int i = 0; i < 8; ++i)
        temp += digits[QRandomGenerator::system()->bounded(int(sizeof digits - 1))];
    return temp + '-' + name.left(NAME_MAX - temp.size() - 1);
}

// A new file's writing to the disk is started before it takes the old one's place: with ordered
// data (ext4's default) the exchange then reaches the disk only after the new content, so a
// crash leaves the old text or the new, never an empty file. Waiting for the disk (fsync) at
// every file would make a run over many small files several times slower than sed.
int startWriteBack(int fd) {
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 || errno == ESPIPE ||
                   errno == EINVAL
               ? 0
               : errno;
}

// A file changed in place has no old copy beside it, so the change is waited for.
int flush(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

} // namespace

FileError::FileError(const QByteArray& nativePath, const QString& reason)
    : std::runtime_error((nativePath + ": " + reason.toUtf8()).toStdString()),
      nativePath_(nativePath), path_(QFile::decodeName(nativePath)), reason_(reason) {}

FileError::FileError(const QString& path, const QString& reason)
    : FileError(QFile::encodeName(path), reason) {}

SourceFile::SourceFile(const QByteArray& path, Purpose purpose) : path_(path), purpose_(purpose) {
    // A constructor that throws gets no destructor: what it opened it closes itself.
    try {
        open();
    } catch (...) {
        if (fd_ >= 0) ::close(fd_);
        if (folder_ >= 0) ::close(folder_);
        throw;
    }
}

// Whether `path` leads, link by link, into /proc's descriptor links (/dev/fd/N, /dev/stdin,
// /proc/self/fd/N): names of an open descriptor, not of a file in a folder.
bool namesADescriptor(QByteArray path) {
    for (int link = 0; link < 8; ++link) {
        const qsizetype slash = path.lastIndexOf('/');
        struct statfs fs;
        if (slash > 0 && ::statfs(path.left(slash).constData(), &fs) == 0 &&
            fs.f_type == PROC_SUPER_MAGIC)
            return true;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        if (n <= 0 || n >= ssize_t(sizeof target)) return false;
        const QByteArray next(target, n);
        path = next.startsWith('/') ? next : path.left(slash + 1) + next;
    }
    return false;
}

void SourceFile::open() {
    settler().settleDue();
    RealPlace place;
    LocateError error;
    const auto failLocate = [&] {
        if (!error.refusal.isEmpty()) throw FileError(path_, error.refusal);
        if (error.error == ELOOP && namesADescriptor(path_)) failDescriptor();
        fail(QStringLiteral("Cannot open file"), error.error);
    };
    if (!locate(path_, &place, &error)) failLocate();
    for (int attempt = 0;; ++attempt) {
        folder_ = place.folder;
        name_ = place.name;
        if (name_.isEmpty() || name_ == "." || name_ == "..")
            fail(QStringLiteral("Cannot open file"), EISDIR);
        // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
        fd_ = retryOnEintr([&] {
            return ::openat(folder_, name_.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        });
        if (fd_ >= 0) break;
        // The name is a symbolic link (again, should it have been swapped for one meanwhile).
        if (errno == ELOOP && attempt > 2 && namesADescriptor(path_)) failDescriptor();
        if (errno != ELOOP || attempt > 2) fail(QStringLiteral("Cannot open file"), errno);
        if (!followLast(&place, path_, &error)) failLocate();
    }
    if (::fstat(fd_, &status_) != 0) fail(QStringLiteral("Cannot read file"), errno);
    if (S_ISDIR(status_.st_mode)) fail(QStringLiteral("Cannot read file"), EISDIR);
    if (!S_ISREG(status_.st_mode)) throw FileError(path_, QStringLiteral("not a regular file"));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    if (purpose_ == Purpose::Write) lockAgainstOtherRuns();
}

// Two TALUN runs on one file would each take the other's change for a stranger's: a run waits a
// moment for another to be done with the file, and refuses it as busy beyond that. The file that
// the other run left under the name may be a new one, which is then opened in its place.
void SourceFile::lockAgainstOtherRuns() {
    for (int wait = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++wait) {
        if (errno != EWOULDBLOCK && errno != EINTR) return; // a file system without such locks
        if (wait >= kBusyWaitMs)
            throw FileError(path_, QStringLiteral("busy with another TALUN run; skipped"));
        sleepMs(1);
        struct stat now;
        if (::fstatat(folder_, name_.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            sameFile(now, status_))
            continue;
        const int fresh = retryOnEintr([&] {
            return ::openat(folder_, name_.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        });
        if (fresh < 0 || ::fstat(fresh, &now) != 0 || !S_ISREG(now.st_mode)) {
            if (fresh >= 0) ::close(fresh);
            continue;
        }
        ::close(fd_);
        fd_ = fresh;
        status_ = now;
        const int freshFlags = ::fcntl(fd_, F_GETFL);
        if (freshFlags >= 0) (void)::fcntl(fd_, F_SETFL, freshFlags & ~O_NONBLOCK);
    }
}

FileIdentity SourceFile::identity() const {
    return identityOf(fd_);
}

// A write by anyone but root takes away a file's set-user-ID and set-group-ID bits; its owner may
// give them back.
void SourceFile::restoreSetIdBits() {
    struct stat now;
    if ((status_.st_mode & 06000) == 0 || ::fstat(fd_, &now) != 0) return;
    if ((now.st_mode & 06000) == (status_.st_mode & 06000)) return;
    if (now.st_uid == ::geteuid()) (void)::fchmod(fd_, status_.st_mode & 07777);
    if (::fstat(fd_, &now) == 0 && (now.st_mode & 06000) == (status_.st_mode & 06000)) return;
    tell(Notice::SetIdBitsLost, path_,
         QStringLiteral("the system took away its set-user-ID or set-group-ID bit when it was "
                        "written, and only its owner can give it back"));
}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
    if (folder_ >= 0) ::close(folder_);
}

void SourceFile::fail(const QString& what, int error) const {
    throw FileError(path_, QStringLiteral("%1: %2").arg(what, systemReason(error)));
}

void SourceFile::failDescriptor() const {
    throw FileError(path_, QStringLiteral("names an open descriptor, not a file in a folder; give "
                                          "the file's own name"));
}

void SourceFile::failChanged() const {
    throw FileError(path_, QStringLiteral("changed by another program since it was read; left as "
                                          "it is"));
}

QByteArray SourceFile::read(qsizetype limit, bool* complete) {
    // The lease comes first: a writer that opens the file from now on is seen.
    const Lease lease = takeLease(fd_);
    leased_ = lease == Lease::Held;
    writerOpen_ = lease == Lease::Busy;
    QByteArray bytes(limit + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = retryOnEintr(
            [&] { return ::pread(fd_, bytes.data() + got, size_t(bytes.size() - got), got); });
        if (n < 0) fail(QStringLiteral("Cannot read file"), errno);
        if (n == 0) break;
        got += n;
    }
    *complete = got <= limit;
    bytes.resize(qMin(got, limit));
    if (*complete) content_ = bytes;
    readAll_ = *complete;
    return bytes;
}

bool SourceFile::contentUnchanged(bool moved, struct stat* seen) const {
    struct stat now;
    if (::fstat(fd_, &now) != 0) return false;
    if (seen) *seen = now;
    // Moving a file to another name changes its change time, and nothing else.
    const bool same = moved ? sameFile(now, status_) && now.st_size == status_.st_size &&
                                  sameTime(now.st_mtim, status_.st_mtim) &&
                                  now.st_nlink == status_.st_nlink
                            : sameState(now, status_);
    return same && (!leased_ || ::fcntl(fd_, F_GETLEASE) == F_RDLCK);
}

// After the exchange the old file is under the new one's name: it must be as it was read, its
// mode and owner too, with no other change since the exchange (which stamped both files' change
// times), and nobody may have it open for writing: a writer already on its way in holds it open
// a moment before its opening breaks the lease.
bool SourceFile::untouchedSinceExchange(const struct stat& afterExchange) const {
    struct stat now;
    return contentUnchanged(true, &now) && now.st_mode == status_.st_mode &&
           now.st_uid == status_.st_uid && now.st_gid == status_.st_gid &&
           sameTime(now.st_ctim, afterExchange.st_ctim) &&
           (!leased_ || ::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0);
}

// The file holds the very bytes that were read, whatever its times say.
bool SourceFile::sameBytesAsRead() const {
    QByteArray now(content_.size() + 1, Qt::Uninitialized);
    const qsizetype got = readFrom(fd_, now.data(), now.size());
    return got == content_.size() && QByteArrayView(now.constData(), got) == content_;
}

bool SourceFile::nameUnchanged() const {
    struct stat now;
    return ::fstatat(folder_, name_.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(now, status_);
}

void SourceFile::replaceContent(const QByteArray& bytes) {
    if (!readAll_) fail(QStringLiteral("Cannot write file"), EFBIG);
    settler().settleDue();
    // Another program had the file open for writing when it was read; it mostly closes it a
    // moment later. Should it keep it open, whatever it writes from then on would go to the old
    // file, which the exchange below takes away: such a file is left alone.
    for (int wait = 0; writerOpen_ && wait < kWriterWaitMs; ++wait) {
        sleepMs(1);
        const Lease lease = takeLease(fd_);
        leased_ = lease == Lease::Held;
        writerOpen_ = lease == Lease::Busy;
    }
    if (writerOpen_)
        throw FileError(path_, QStringLiteral("open for writing by another program; left as it "
                                              "is"));
    if (!contentUnchanged() || !nameUnchanged()) failChanged();
    // Without a lease nothing tells whether another program keeps the file open for writing;
    // written in place, what such a program writes stays in the file.
    if (status_.st_nlink > 1 || !leased_) return writeInPlace(bytes, 0);

    QByteArray temp;
    int tempFd = -1;
    quint32 entry = 0;
    for (int attempt = 0; tempFd < 0 && attempt < 100; ++attempt) {
        temp = tempName(name_);
        // In the journal before it exists, so that a run killed from here on leaves nothing
        // that a later run cannot find.
        entry = journalEntry(false, bytes, temp);
        tempFd = retryOnEintr([&] {
            return ::openat(folder_, temp.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (tempFd < 0) {
            const int error = errno;
            noteEnd(entry, EntryEnd::Reverted);
            errno = error;
        }
        if (tempFd < 0 && errno != EEXIST) break;
    }
    if (tempFd < 0) return writeInPlace(bytes, errno);
    Fd fd(tempFd);
    struct stat made;
    // Whatever happens before the exchange stands, the file keeps its text.
    struct EntryGuard {
        quint32 entry;
        EntryEnd end = EntryEnd::Reverted;
        ~EntryGuard() {
            if (entry) noteEnd(entry, end);
        }
    } entryEnd{entry};
    if (::fstat(fd.get(), &made) != 0) fail(QStringLiteral("Cannot write file"), errno);
    if (RunJournal* journal = currentRun().journal.get())
        (void)journal->tempMade(entry, identityOf(fd.get()));
    // The new file goes again as soon as anything fails before it is in place, but only when
    // the name still holds it.
    struct Discard {
        int folder;
        const QByteArray& name;
        const struct stat& made;
        bool armed = true;
        void now() {
            struct stat st;
            if (armed && ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                sameFile(st, made))
                ::unlinkat(folder, name.constData(), 0);
            armed = false;
        }
        ~Discard() { now(); }
    } discard{folder_, temp, made};

    // The new file goes, and the file is written in place after all.
    const auto inPlaceAfterAll = [&] {
        discard.now();
        noteEnd(std::exchange(entryEnd.entry, 0), EntryEnd::Reverted);
        writeInPlace(bytes, 0);
    };
    // A file whose owner the new file cannot have keeps its own inode, and so its owner.
    if (!giveOwner(fd.get(), made, status_)) return inPlaceAfterAll();
    int error = writeAll(fd.get(), bytes.constData(), bytes.size(), 0);
    if (error) fail(QStringLiteral("Cannot write file"), error);
    // After the last byte, since a write takes away the file's capabilities.
    copyAttributes(fd_, fd.get(), path_);
    dropInheritedAttributes(fd_, fd.get());
    copyInodeFlags(fd_, fd.get());
    if (::fchmod(fd.get(), status_.st_mode & 07777) != 0) error = errno;
    // A file system that keeps no modes (some FUSE ones) gives a new file none to keep: the file
    // keeps its own where it is written in place.
    if (error == ENOSYS || error == EOPNOTSUPP) return inPlaceAfterAll();
    if (!error) error = startWriteBack(fd.get());
    if (!error && ::close(fd.release()) != 0) error = errno;
    if (error) fail(QStringLiteral("Cannot write file"), error);
    // Read again and leased, so that a program opening it for writing from now on is seen.
    Fd freshFd(retryOnEintr([&] {
        return ::openat(folder_, temp.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat written;
    if (freshFd.get() < 0 || ::fstat(freshFd.get(), &written) != 0 || !sameFile(written, made))
        fail(QStringLiteral("Cannot write file"), freshFd.get() < 0 ? errno : ESTALE);
    // Without its lease nothing would tell of a program opening it: it is never taken back then.
    if (takeLease(freshFd.get()) != Lease::Held) ::close(freshFd.release());

    if (!contentUnchanged() || !nameUnchanged()) failChanged();
    reach(WriteStep::BeforeExchange);
    // Exchanged rather than renamed over, so that the old file can still come back should
    // another program have written to it in the moment before the exchange.
    if (::renameat2(folder_, temp.constData(), folder_, name_.constData(), RENAME_EXCHANGE) != 0) {
        // A file bind-mounted on the name takes no other file there: it is written in place.
        if (errno == EBUSY || errno == EXDEV) return inPlaceAfterAll();
        // A file system that cannot exchange (NFS, some FUSE) still renames.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            fail(QStringLiteral("Cannot write file"), errno);
        if (::renameat(folder_, temp.constData(), folder_, name_.constData()) != 0) {
            if (errno == EBUSY || errno == EXDEV) return inPlaceAfterAll();
            fail(QStringLiteral("Cannot write file"), errno);
        }
        discard.armed = false;
        entryEnd.end = EntryEnd::Written;
        return;
    }
    discard.armed = false;
    if (RunJournal* journal = currentRun().journal.get()) (void)journal->exchanged(entry);
    struct stat atTemp {
    }, exchanged{};
    if (::fstatat(folder_, temp.constData(), &atTemp, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(atTemp, status_)) {
        // Somebody else renamed in this folder at the same instant. Exchanged back, the name
        // holds again what they put there and the new file goes; should even that fail, which
        // name holds what is theirs to say now, so nothing more is moved or removed.
        const bool back = ::renameat2(folder_, temp.constData(), folder_, name_.constData(),
                                      RENAME_EXCHANGE) == 0;
        if (back && freshUntouched(freshFd.get(), written)) discard.armed = true;
        const QString what =
            back ? QStringLiteral("left as it is")
                 : QStringLiteral("%1 holds what was under the name").arg(QFile::decodeName(temp));
        if (!back || !discard.armed) entryEnd.end = EntryEnd::BothKept;
        throw FileError(path_, QStringLiteral("the folder's names changed while the file was "
                                              "replaced; %1")
                                   .arg(what));
    }
    if (::fstatat(folder_, name_.constData(), &exchanged, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(exchanged, made) || !untouchedSinceExchange(atTemp)) {
        const Settled settled = takeBack(folder_, temp, name_, freshFd.get(), written);
        entryEnd.end = settled.end;
        if (settled.end == EntryEnd::Reverted) failChanged();
        throw FileError(path_, *settled.problem);
    }
    reach(WriteStep::AfterExchange);
    // The old file, now under the new file's name, is what goes, in a moment.
    OldCopy copy;
    copy.folder = std::exchange(folder_, -1);
    copy.fd = std::exchange(fd_, -1);
    copy.freshFd = freshFd.release();
    copy.temp = temp;
    copy.name = name_;
    copy.path = path_;
    copy.old = atTemp;
    copy.fresh = written;
    copy.entry = std::exchange(entryEnd.entry, 0);
    copy = Settler::dueLater(std::move(copy));
    if (settler().immediate_ == 0) return settler().add(std::move(copy));
    if (const std::optional<QString> problem = settler().settle(std::move(copy)))
        throw FileError(path_, *problem);
}

// Puts the file's old bytes and what is about to be written into the run's journal; written in
// place, they are on the disk when this returns. Throws FileError where they cannot be kept.
quint32 SourceFile::journalEntry(bool inPlace, const QByteArray& bytes, const QByteArray& temp) {
    QString why;
    RunJournal* journal = journalForWrite(&why);
    if (!journal)
        throw FileError(path_, QStringLiteral("Cannot write file: the run journal cannot be kept "
                                              "(%1); left as it is")
                                   .arg(why));
    char folder[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(folder_);
    const ssize_t n = ::readlink(link.constData(), folder, sizeof folder);
    JournalEntry entry;
    entry.kind = inPlace ? WriteKind::InPlace : WriteKind::Exchange;
    entry.folder = n > 0 && n < ssize_t(sizeof folder) ? QByteArray(folder, n) : QByteArray();
    entry.name = name_;
    entry.shownAs = path_;
    entry.temp = temp;
    entry.file = identityOf(fd_);
    entry.oldBytes = content_;
    entry.newHash = contentHash(bytes);
    entry.newSize = bytes.size();
    if (inPlace) entry.newBytes = bytes;
    const quint32 id = journal->add(std::move(entry), inPlace);
    if (id == 0)
        fail(QStringLiteral("Cannot write file: the old text cannot be kept in the run journal"),
             errno);
    return id;
}

void SourceFile::writeInPlace(const QByteArray& bytes, int createError) {
    // Opening the file for writing would break the read lease; a write lease takes its place.
    if (leased_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    leased_ = false;
    Fd fd(retryOnEintr([&] {
        return ::openat(folder_, name_.constData(),
                        O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd.get() < 0) fail(QStringLiteral("Cannot write file"), createError ? createError : errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0 || !sameFile(now, status_)) failChanged();
    // Only the writing descriptor stays open, since a write lease needs the file open once; the
    // lock against other runs goes with the old descriptor and is taken again on this one.
    ::close(fd_);
    fd_ = fd.release();
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw FileError(path_, QStringLiteral("busy with another TALUN run; skipped"));
    struct Guard {
        int fd;
        bool held;
        ~Guard() {
            if (held) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        }
    } guard{fd_, takeWriteLease(fd_)};
    if (!contentUnchanged() || !sameBytesAsRead()) failChanged();

    struct EntryGuard {
        quint32 entry;
        EntryEnd end = EntryEnd::Reverted;
        ~EntryGuard() { noteEnd(entry, end); }
    } entry{journalEntry(true, bytes, {})};
    reach(WriteStep::JournalFlushed);
    // The last look, after the journal's flush and immediately before the write: without the
    // lease, what another program writes up to this instant is seen.
    if (!contentUnchanged() || (!guard.held && !sameBytesAsRead())) failChanged();
    reach(WriteStep::BeforeInPlaceWrite);
    const QByteArray capability = attributeOf(fd_, kCapabilityAttribute);
    // Without a lease another program may append even now. The new text goes over the old bytes
    // only; what is longer is appended, where it must land at the old end, and what is shorter
    // is cut only while the file still ends there. Either way an append since the last look is
    // seen, and never written over or cut away.
    const qsizetype old = content_.size();
    const qsizetype head = std::min(bytes.size(), old);
    int error = writeAll(fd_, bytes.constData(), head, 0);
    Appended tail;
    if (!error && bytes.size() > old) {
        tail = appendAt(fd_, old, bytes.constData() + head, bytes.size() - head);
        error = tail.error;
    }
    if (!error && !tail.overtaken) reach(WriteStep::AfterInPlaceWrite);
    bool overtaken = tail.overtaken;
    if (!error && !overtaken && bytes.size() < old) {
        struct stat now;
        if (::fstat(fd_, &now) != 0)
            error = errno;
        else if (now.st_size != old)
            overtaken = true;
        else if (::ftruncate(fd_, bytes.size()) != 0)
            error = errno;
    }
    if (!error && overtaken) {
        // The old bytes go back over the new; what the other program wrote stays after them.
        (void)writeAll(fd_, content_.constData(), head, 0);
        const bool tailGone = !tail.overtaken || cutIfLast(fd_, tail);
        if (flush(fd_) != 0 || !tailGone) entry.entry = 0;
        if (!tailGone)
            throw FileError(path_, QStringLiteral("changed by another program while it was "
                                                  "written; the old text is back, but %1 bytes "
                                                  "of TALUN's new text stay at byte %2, between "
                                                  "that program's writes")
                                       .arg(tail.size)
                                       .arg(qlonglong(tail.landed)));
        failChanged();
    }
    if (!error) error = flush(fd_);
    if (error) {
        // Put the old bytes back; they never take more room than the file already had. Where
        // even that fails, the journal keeps the run's entry open for the next run.
        (void)writeAll(fd_, content_.constData(), content_.size(), 0);
        (void)::ftruncate(fd_, content_.size());
        if (flush(fd_) != 0) entry.entry = 0;
        fail(QStringLiteral("Cannot write file"), error);
    }
    entry.end = EntryEnd::Written;
    if (!capability.isNull())
        (void)::fsetxattr(fd_, kCapabilityAttribute, capability.constData(),
                          size_t(capability.size()), 0);
    restoreSetIdBits();
    if (!guard.held)
        tell(Notice::WritersUnchecked, path_,
             QStringLiteral("written in place without a lease, so another program writing to it "
                            "at the same time could not be ruled out"));
}

QByteArray readFileBytes(const QByteArray& path, qsizetype limit) {
    SourceFile file(path, SourceFile::Purpose::ReadOnly);
    bool complete = false;
    QByteArray bytes = file.read(limit, &complete);
    if (!complete) throw FileError(path, QStringLiteral("larger than %1 bytes").arg(limit));
    return bytes;
}

void writeFileBytes(const QByteArray& path, const QByteArray& bytes) {
    struct Immediate {
        Immediate() { ++settler().immediate_; }
        ~Immediate() { --settler().immediate_; }
    } immediate;
    SourceFile file(path);
    bool complete = false;
    (void)file.read(qMax<qsizetype>(qsizetype(file.status().st_size), 1) * 2 + 65536, &complete);
    file.replaceContent(bytes);
}

void settleReplacements() {
    settler().settleAll();
}

NoticeSink setNoticeSink(NoticeSink sink) {
    return std::exchange(noticeSink(), std::move(sink));
}

void beginJournalRun(const QByteArray& kind, const QByteArray& target, bool now) {
    endJournalRun();
    CurrentRun& run = currentRun();
    run.kind = kind;
    run.target = target;
    QString why;
    if (now) (void)journalForWrite(&why);
}

void endJournalRun() {
    settler().settleAll();
    CurrentRun& run = currentRun();
    if (run.journal && run.pid != ownPid()) (void)run.journal.release();
    const bool ended = run.journal != nullptr;
    run.journal.reset();
    run.kind = "replace";
    run.target.clear();
    if (ended) pruneJournal();
}

QByteArray currentJournalRunName() {
    return currentRun().last;
}

void setWriteStepHook(std::function<void(WriteStep)> hook) {
    stepHook() = std::move(hook);
}

} // namespace talun
