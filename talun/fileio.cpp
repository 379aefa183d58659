#include "fileio.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Size, content and link count as they were: a write, a truncation, a new link or a chmod each
// change the size, the modification time or the change time.
bool sameState(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim);
}

// The folder and the name in it; a name without a slash is in the current folder.
std::pair<QByteArray, QByteArray> splitPath(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) return {QByteArray("."), path};
    return {slash == 0 ? QByteArray("/") : path.left(slash), path.mid(slash + 1)};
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
        throw FileError(path, QStringLiteral("Cannot read the extended attributes: %1")
                                  .arg(systemReason(errno)));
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

void keepOwnerAndMode(int fd, const struct stat& old) {
    // Only root can give a file away; anybody else keeps the new file as theirs, which is what
    // an editor saving the file would do too.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, uid_t(-1), old.st_gid);
    (void)::fchmod(fd, old.st_mode & 07777);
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
    auto [folder, name] = splitPath(path_);
    for (int attempt = 0;; ++attempt) {
        if (name.isEmpty() || name == "." || name == "..")
            fail(QStringLiteral("Cannot open file"), EISDIR);
        folder_ = retryOnEintr(
            [&] { return ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (folder_ < 0) fail(QStringLiteral("Cannot open file"), errno);
        // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
        fd_ = retryOnEintr([&] {
            return ::openat(folder_, name.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        });
        if (fd_ >= 0) break;
        const int error = errno;
        if (error != ELOOP || attempt > 0) fail(QStringLiteral("Cannot open file"), error);
        // The name is a symbolic link: follow it to the end, once, and open what it names.
        char resolved[PATH_MAX];
        if (!::realpath(path_.constData(), resolved))
            fail(QStringLiteral("Cannot open file"), errno);
        ::close(std::exchange(folder_, -1));
        std::tie(folder, name) = splitPath(QByteArray(resolved));
    }
    name_ = name;
    if (::fstat(fd_, &status_) != 0) fail(QStringLiteral("Cannot read file"), errno);
    if (S_ISDIR(status_.st_mode)) fail(QStringLiteral("Cannot read file"), EISDIR);
    if (!S_ISREG(status_.st_mode)) throw FileError(path_, QStringLiteral("not a regular file"));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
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

bool SourceFile::nameUnchanged() const {
    struct stat now;
    return ::fstatat(folder_, name_.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(now, status_);
}

void SourceFile::replaceContent(const QByteArray& bytes) {
    if (!readAll_) fail(QStringLiteral("Cannot write file"), EFBIG);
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
    if (status_.st_nlink > 1) return writeInPlace(bytes, 0);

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
    // its name still holds it.
    struct Discard {
        int folder;
        const QByteArray& name;
        const struct stat& made;
        ~Discard() {
            struct stat now;
            if (::fstatat(folder, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                sameFile(now, made))
                ::unlinkat(folder, name.constData(), 0);
        }
    } discard{folder_, temp, made};

    keepOwnerAndMode(fd.get(), status_);
    copyAttributes(fd_, fd.get(), path_);
    int error = writeAll(fd.get(), bytes.constData(), bytes.size(), 0);
    if (!error) error = startWriteBack(fd.get());
    if (!error && ::close(fd.release()) != 0) error = errno;
    if (error) fail(QStringLiteral("Cannot write file"), error);

    if (!contentUnchanged() || !nameUnchanged()) failChanged();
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
    struct stat atTemp;
    if (::fstatat(folder_, temp.constData(), &atTemp, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(atTemp, status_))
        // Somebody else renames in this folder at the same moment; which name holds what is
        // theirs to say now, so nothing more is moved or removed.
        throw FileError(path_, QStringLiteral("the folder's names changed while the file was "
                                              "replaced; %1 holds what was under the name")
                                   .arg(QFile::decodeName(temp)));
    if (!contentUnchanged(true)) {
        if (::renameat2(folder_, temp.constData(), folder_, name_.constData(), RENAME_EXCHANGE) !=
            0)
            throw FileError(path_, QStringLiteral("changed by another program while it was "
                                                  "replaced; its content before the change is "
                                                  "in %1")
                                       .arg(QFile::decodeName(temp)));
        failChanged();
    }
    // The old file, now under the new file's name, is what goes.
    ::unlinkat(folder_, temp.constData(), 0);
}

void SourceFile::writeInPlace(const QByteArray& bytes, int createError) {
    // Opening the file for writing would break the lease; the checks below take its place.
    if (leased_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    leased_ = false;
    Fd fd(retryOnEintr([&] {
        return ::openat(folder_, name_.constData(),
                        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd.get() < 0) fail(QStringLiteral("Cannot write file"), createError ? createError : errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0 || !sameFile(now, status_) || !contentUnchanged())
        failChanged();
    int error = writeAll(fd.get(), bytes.constData(), bytes.size(), 0);
    if (!error && bytes.size() < content_.size() && ::ftruncate(fd.get(), bytes.size()) != 0)
        error = errno;
    if (!error) error = flush(fd.get());
    if (error) {
        // Put the old bytes back; they never take more room than the file already had.
        (void)writeAll(fd.get(), content_.constData(), content_.size(), 0);
        (void)::ftruncate(fd.get(), content_.size());
        (void)flush(fd.get());
        fail(QStringLiteral("Cannot write file"), error);
    }
}

QByteArray readFileBytes(const QByteArray& path, qsizetype limit) {
    SourceFile file(path);
    bool complete = false;
    QByteArray bytes = file.read(limit, &complete);
    if (!complete)
        throw FileError(path, QStringLiteral("larger than %1 bytes").arg(limit));
    return bytes;
}

void writeFileBytes(const QByteArray& path, const QByteArray& bytes) {
    SourceFile file(path);
    bool complete = false;
    (void)file.read(qMax<qsizetype>(qsizetype(file.status().st_size), 1) * 2 + 65536, &complete);
    file.replaceContent(bytes);
}

} // namespace talun
