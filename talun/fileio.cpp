#include "fileio.h"

#include "linkpath.h"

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
#include <optional>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace talun {

namespace {

template <typename Call> auto retryOnEintr(Call call) {
    decltype(call()) r;
    do
        r = call();
    while (r == -1 && errno == EINTR);
    return r;
}

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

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
// change the size, the modification time or the change time.
bool sameState(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim);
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

// The name of the record of a file's old text, kept beside it while it is written in place. A
// long name keeps its start and gets a digest of the whole, so that two names never share one.
QByteArray recordName(const QByteArray& name) {
    const QByteArray prefix(".talun-old-");
    if (prefix.size() + name.size() <= NAME_MAX) return prefix + name;
    const QByteArray digest =
        QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex().left(16);
    return prefix + name.left(NAME_MAX - prefix.size() - digest.size() - 1) + '~' + digest;
}

// The record's first line names the file it belongs to, so that a record is never put into a
// file that merely took the name since.
QByteArray recordHeader(const struct stat& file) {
    return "talun old text of " + QByteArray::number(quint64(file.st_dev)) + ':' +
           QByteArray::number(quint64(file.st_ino)) + '\n';
}

// The old bytes of a file written in place, on the disk before the file is touched and removed
// once the new text is on the disk, so that a run stopped at any instant leaves either the old
// text or the new, or the record of the old one that the next run puts back.
class OldTextRecord {
public:
    // 0 when the record is made, or when the folder takes no new file (none can be kept then);
    // else the errno that stopped it.
    int write(int folder, const QByteArray& fileName, const struct stat& file,
              const QByteArray& old) {
        name_ = recordName(fileName);
        Fd fd(retryOnEintr([&] {
            return ::openat(folder, name_.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (fd.get() < 0) return errno == EACCES || errno == EPERM || errno == EROFS ? 0 : errno;
        folder_ = folder;
        const QByteArray header = recordHeader(file);
        int error = writeAll(fd.get(), header.constData(), header.size(), 0);
        if (!error) error = writeAll(fd.get(), old.constData(), old.size(), header.size());
        if (!error && ::fdatasync(fd.get()) != 0) error = errno;
        if (error) remove();
        return error;
    }
    void remove() {
        if (folder_ >= 0) ::unlinkat(std::exchange(folder_, -1), name_.constData(), 0);
    }

private:
    int folder_ = -1;
    QByteArray name_;
};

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

// The old file of an exchange, under the new file's hidden name, open and leased.
struct OldCopy {
    int folder = -1, fd = -1;
    QByteArray temp, name, path;
    struct stat old {
    }, fresh{}; // the old file and the new one, just after the exchange
    timespec due{};
};

// Lets the old files of exchanges go once their moment has passed, undoing an exchange where a
// program showed up on the old file meanwhile.
class Settler {
public:
    Settler() {
        (void)noticeSink(); // which then outlives this
        // Each old file waiting holds two descriptors; a run over many files keeps a few
        // thousand waiting at once.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 2 * kMostPending + 256);
            if (files.rlim_cur < wanted) {
                files.rlim_cur = wanted;
                (void)::setrlimit(RLIMIT_NOFILE, &files);
                (void)::getrlimit(RLIMIT_NOFILE, &files);
            }
            maxPending_ = std::clamp<qsizetype>(qsizetype(files.rlim_cur / 4), 1, kMostPending);
        }
    }
    ~Settler() { settleAll(); }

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
        while (timespecLess(monotonicNow(), copy.due))
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &copy.due, nullptr);
        std::optional<QString> problem = letGo(copy);
        // Letting the lease go lets that program's opening go on, into the old file. It is let
        // go before the descriptor is closed, since a child process may share that.
        (void)::fcntl(copy.fd, F_SETLEASE, F_UNLCK);
        ::close(copy.fd);
        ::close(copy.folder);
        return problem;
    }
    void settleDue() {
        while (!pending_.isEmpty() && !timespecLess(monotonicNow(), pending_.first().due))
            settleFirst();
    }
    void settleAll() {
        while (!pending_.isEmpty())
            settleFirst();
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

    static std::optional<QString> letGo(const OldCopy& copy) {
        struct stat now, atName;
        const bool untouched = ::fstat(copy.fd, &now) == 0 && sameState(now, copy.old) &&
                               ::fcntl(copy.fd, F_GETLEASE) == F_RDLCK &&
                               ::fcntl(copy.fd, F_SETLEASE, F_RDLCK) == 0;
        if (untouched) {
            removeIfStill(copy.folder, copy.temp, copy.old);
            return std::nullopt;
        }
        if (::fstatat(copy.folder, copy.name.constData(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameState(atName, copy.fresh) &&
            ::renameat2(copy.folder, copy.temp.constData(), copy.folder, copy.name.constData(),
                        RENAME_EXCHANGE) == 0) {
            // The program writes to the old file, which has its name back; the new one goes.
            removeIfStill(copy.folder, copy.temp, copy.fresh);
            return QStringLiteral("changed by another program while it was replaced; left as it "
                                  "is");
        }
        return QStringLiteral("opened by another program while it was replaced, and changed "
                              "since; its text from before, with what that program writes, is "
                              "in %1")
            .arg(QFile::decodeName(copy.temp));
    }

    static void removeIfStill(int folder, const QByteArray& name, const struct stat& file) {
        struct stat st;
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(st, file))
            ::unlinkat(folder, name.constData(), 0);
    }

    QList<OldCopy> pending_;
};

Settler& settler() {
    static Settler instance;
    return instance;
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

SourceFile::SourceFile(const QByteArray& path) : path_(path) {
    // A constructor that throws gets no destructor: what it opened it closes itself.
    try {
        open();
    } catch (...) {
        if (fd_ >= 0) ::close(fd_);
        if (folder_ >= 0) ::close(folder_);
        throw;
    }
}

void SourceFile::open() {
    settler().settleDue();
    RealPlace place;
    LocateError error;
    const auto failLocate = [&] {
        if (!error.refusal.isEmpty()) throw FileError(path_, error.refusal);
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
        if (errno != ELOOP || attempt > 2) fail(QStringLiteral("Cannot open file"), errno);
        if (!followLast(&place, path_, &error)) failLocate();
    }
    if (::fstat(fd_, &status_) != 0) fail(QStringLiteral("Cannot read file"), errno);
    if (S_ISDIR(status_.st_mode)) fail(QStringLiteral("Cannot read file"), EISDIR);
    if (!S_ISREG(status_.st_mode)) throw FileError(path_, QStringLiteral("not a regular file"));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    putBackRecord();
}

// A record of the old text beside the file means that a run stopped while it wrote the file in
// place: the file may hold a mix of both texts, so the old one is put back. Only a record of the
// caller's own, made for this very file, is taken.
void SourceFile::putBackRecord() {
    const QByteArray record = recordName(name_);
    Fd fd(retryOnEintr([&] {
        return ::openat(folder_, record.constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1)
        return;
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    const QByteArray header = recordHeader(status_);
    if (readFrom(fd.get(), bytes.data(), bytes.size()) != bytes.size() || !bytes.startsWith(header))
        return;
    const QByteArray old = bytes.mid(header.size());
    const auto cannot = [&](int error) {
        throw FileError(path_, QStringLiteral("a run stopped while writing it, and its old text, "
                                              "kept in %1, could not be put back: %2")
                                   .arg(QFile::decodeName(record), systemReason(error)));
    };
    Fd out(retryOnEintr([&] {
        return ::openat(folder_, name_.constData(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat now;
    if (out.get() < 0) cannot(errno);
    if (::fstat(out.get(), &now) != 0 || !sameFile(now, status_)) cannot(ESTALE);
    int error = writeAll(out.get(), old.constData(), old.size(), 0);
    if (!error && ::ftruncate(out.get(), old.size()) != 0) error = errno;
    if (!error) error = flush(out.get());
    if (error) cannot(error);
    ::unlinkat(folder_, record.constData(), 0);
    if (::fstat(fd_, &status_) != 0) fail(QStringLiteral("Cannot read file"), errno);
    tell(Notice::OldTextPutBack, path_,
         QStringLiteral("a run stopped while writing it; its text from before that run was put "
                        "back"));
}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
    if (folder_ >= 0) ::close(folder_);
}

void SourceFile::fail(const QString& what, int error) const {
    throw FileError(path_, QStringLiteral("%1: %2").arg(what, systemReason(error)));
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

bool SourceFile::contentUnchanged(bool moved) const {
    struct stat now;
    if (::fstat(fd_, &now) != 0) return false;
    // Moving a file to another name changes its change time, and nothing else.
    const bool same = moved ? sameFile(now, status_) && now.st_size == status_.st_size &&
                                  sameTime(now.st_mtim, status_.st_mtim)
                            : sameState(now, status_);
    return same && (!leased_ || ::fcntl(fd_, F_GETLEASE) == F_RDLCK);
}

// After the exchange the old file is under the new one's name: it must be as it was read, its
// mode and owner too, with no other change since the exchange (which stamped both files' change
// times), and nobody may have it open for writing: a writer already on its way in holds it open
// a moment before its opening breaks the lease.
bool SourceFile::untouchedSinceExchange(const struct stat& afterExchange) const {
    struct stat now;
    return ::fstat(fd_, &now) == 0 && contentUnchanged(true) && now.st_mode == status_.st_mode &&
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
    for (int attempt = 0; tempFd < 0 && attempt < 100; ++attempt) {
        temp = tempName(name_);
        tempFd = retryOnEintr([&] {
            return ::openat(folder_, temp.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (tempFd < 0 && errno != EEXIST) break;
    }
    if (tempFd < 0) return writeInPlace(bytes, errno);
    Fd fd(tempFd);
    struct stat made;
    if (::fstat(fd.get(), &made) != 0) fail(QStringLiteral("Cannot write file"), errno);
    // The new file goes again as soon as anything fails before it is in place, but only when
    // the name still holds it.
    struct Discard {
        int folder;
        const QByteArray& name;
        const struct stat& made;
        void now() const {
            struct stat st;
            if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                sameFile(st, made))
                ::unlinkat(folder, name.constData(), 0);
        }
        ~Discard() { now(); }
    } discard{folder_, temp, made};

    // A file whose owner the new file cannot have keeps its own inode, and so its owner.
    if (!giveOwner(fd.get(), made, status_)) {
        discard.now();
        return writeInPlace(bytes, 0);
    }
    int error = writeAll(fd.get(), bytes.constData(), bytes.size(), 0);
    if (!error && ::fchmod(fd.get(), status_.st_mode & 07777) != 0) error = errno;
    if (error) fail(QStringLiteral("Cannot write file"), error);
    // After the last byte, since a write takes away the file's capabilities.
    copyAttributes(fd_, fd.get(), path_);
    error = startWriteBack(fd.get());
    if (!error && ::close(fd.release()) != 0) error = errno;
    if (error) fail(QStringLiteral("Cannot write file"), error);

    if (!contentUnchanged() || !nameUnchanged()) failChanged();
    reach(WriteStep::BeforeExchange);
    // Exchanged rather than renamed over, so that the old file can still come back should
    // another program have written to it in the moment before the exchange.
    if (::renameat2(folder_, temp.constData(), folder_, name_.constData(), RENAME_EXCHANGE) != 0) {
        // A file system that cannot exchange (NFS, some FUSE) still renames.
        if (errno != EINVAL && errno != ENOSYS && errno != EXDEV && errno != EOPNOTSUPP)
            fail(QStringLiteral("Cannot write file"), errno);
        if (::renameat(folder_, temp.constData(), folder_, name_.constData()) != 0)
            fail(QStringLiteral("Cannot write file"), errno);
        return;
    }
    const auto exchangeBack = [&] {
        return ::renameat2(folder_, temp.constData(), folder_, name_.constData(),
                           RENAME_EXCHANGE) == 0;
    };
    struct stat atTemp, exchanged;
    if (::fstatat(folder_, temp.constData(), &atTemp, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(atTemp, status_)) {
        // Somebody else renamed in this folder at the same instant. Exchanged back, the name
        // holds again what they put there and the new file goes; should even that fail, which
        // name holds what is theirs to say now, so nothing more is moved or removed.
        const QString what =
            exchangeBack()
                ? QStringLiteral("left as it is")
                : QStringLiteral("%1 holds what was under the name").arg(QFile::decodeName(temp));
        throw FileError(path_, QStringLiteral("the folder's names changed while the file was "
                                              "replaced; %1")
                                   .arg(what));
    }
    if (::fstatat(folder_, name_.constData(), &exchanged, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(exchanged, made) || !untouchedSinceExchange(atTemp)) {
        if (!exchangeBack())
            throw FileError(path_, QStringLiteral("changed by another program while it was "
                                                  "replaced; its content before the change is "
                                                  "in %1")
                                       .arg(QFile::decodeName(temp)));
        failChanged();
    }
    reach(WriteStep::AfterExchange);
    // The old file, now under the new file's name, is what goes, in a moment.
    OldCopy copy;
    copy.folder = std::exchange(folder_, -1);
    copy.fd = std::exchange(fd_, -1);
    copy.temp = temp;
    copy.name = name_;
    copy.path = path_;
    copy.old = atTemp;
    copy.fresh = exchanged;
    copy = Settler::dueLater(std::move(copy));
    if (settler().immediate_ == 0) return settler().add(std::move(copy));
    if (const std::optional<QString> problem = settler().settle(std::move(copy)))
        throw FileError(path_, *problem);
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
    // Only the writing descriptor stays open, since a write lease needs the file open once.
    ::close(fd_);
    fd_ = fd.release();
    struct Guard {
        int fd;
        bool held;
        ~Guard() {
            if (held) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        }
    } guard{fd_, takeWriteLease(fd_)};
    if (!contentUnchanged() || !sameBytesAsRead()) failChanged();
    // Without the lease, one more look, as late as can be.
    if (!guard.held && (!contentUnchanged() || !sameBytesAsRead())) failChanged();
    reach(WriteStep::BeforeInPlaceWrite);

    OldTextRecord record;
    if (const int error = record.write(folder_, name_, status_, content_))
        fail(error == EEXIST ? QStringLiteral("Cannot write file: a record of an earlier run's "
                                              "old text is in the way (%1)")
                                   .arg(QFile::decodeName(recordName(name_)))
                             : QStringLiteral("Cannot keep a record of the old text"),
             error);
    const QByteArray capability = attributeOf(fd_, kCapabilityAttribute);
    int error = writeAll(fd_, bytes.constData(), bytes.size(), 0);
    if (!error) reach(WriteStep::AfterInPlaceWrite);
    if (!error && bytes.size() < content_.size() && ::ftruncate(fd_, bytes.size()) != 0)
        error = errno;
    if (!error) error = flush(fd_);
    if (error) {
        // Put the old bytes back; they never take more room than the file already had.
        (void)writeAll(fd_, content_.constData(), content_.size(), 0);
        (void)::ftruncate(fd_, content_.size());
        if (flush(fd_) == 0) record.remove();
        fail(QStringLiteral("Cannot write file"), error);
    }
    if (!capability.isNull())
        (void)::fsetxattr(fd_, kCapabilityAttribute, capability.constData(),
                          size_t(capability.size()), 0);
    record.remove();
    if (!guard.held)
        tell(Notice::WritersUnchecked, path_,
             QStringLiteral("written in place without a lease, so another program writing to it "
                            "at the same time could not be ruled out"));
}

QByteArray readFileBytes(const QByteArray& path, qsizetype limit) {
    SourceFile file(path);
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

void setWriteStepHook(std::function<void(WriteStep)> hook) {
    stepHook() = std::move(hook);
}

} // namespace talun
