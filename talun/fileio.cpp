#include "fileio.h"

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

QString nativePath(const QByteArray& path) {
    return QString::fromLocal8Bit(path);
}

[[noreturn]] void fail(const char* what, const QByteArray& path, int error) {
    throw FileError(nativePath(path),
                    QStringLiteral("%1: %2").arg(QLatin1StringView(what),
                                                 QString::fromLocal8Bit(std::strerror(error))));
}

// Closes on every path out, so that an error thrown half-way leaks no descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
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

// The file that a write to `path` must change: the end of any chain of symbolic links.
QByteArray resolveTarget(const QByteArray& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.constData(), resolved)) return QByteArray(resolved);
    const int error = errno;
    struct stat st;
    // A file that is gone is made anew under its name; a dangling link is an error.
    if (error == ENOENT && ::lstat(path.constData(), &st) != 0) return path;
    fail("Cannot write file", path, error);
}

void keepOwnerAndMode(int fd, const struct stat& old) {
    // Only root can give a file away; anybody else keeps the new file as theirs, which is what
    // an editor saving the file would do too.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, uid_t(-1), old.st_gid);
    (void)::fchmod(fd, old.st_mode & 07777);
}

void writeInPlace(const QByteArray& target, const QByteArray& bytes, int createError) {
    Fd fd(retryOnEintr([&] { return ::open(target.constData(), O_WRONLY | O_CLOEXEC); }));
    if (fd.get() < 0) fail("Cannot write file", target, createError);
    // Without the old bytes a failed write could not be undone, so none is started.
    QByteArray old;
    try {
        old = readFileBytes(nativePath(target));
    } catch (const FileError&) {
        fail("Cannot write file", target, createError);
    }
    int error = writeAll(fd.get(), bytes.constData(), bytes.size(), 0);
    if (!error && ::ftruncate(fd.get(), bytes.size()) != 0) error = errno;
    if (!error && ::fsync(fd.get()) != 0) error = errno;
    if (error) {
        // Put the old bytes back; they never take more room than the file already had.
        (void)writeAll(fd.get(), old.constData(), old.size(), 0);
        (void)::ftruncate(fd.get(), old.size());
        fail("Cannot write file", target, error);
    }
}

} // namespace

FileError::FileError(const QString& path, const QString& reason)
    : std::runtime_error((path + QStringLiteral(": ") + reason).toStdString()), path_(path),
      reason_(reason) {}

QByteArray readFileBytes(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    Fd fd(retryOnEintr([&] { return ::open(name.constData(), O_RDONLY | O_CLOEXEC); }));
    if (fd.get() < 0) fail("Cannot open file", name, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail("Cannot read file", name, errno);
    if (S_ISDIR(st.st_mode)) fail("Cannot read file", name, EISDIR);
    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
        if (n < 0) fail("Cannot read file", name, errno);
        if (n == 0) break;
        bytes.append(chunk, n);
    }
    return bytes;
}

void writeFileBytes(const QString& path, const QByteArray& bytes) {
    WriteBatch write;
    write.add(path, bytes);
    write.commit();
}

WriteBatch::~WriteBatch() {
    discardFrom(0);
}

void WriteBatch::add(const QString& path, const QByteArray& bytes) {
    const QByteArray target = resolveTarget(QFile::encodeName(path));
    struct stat old;
    const bool existed = ::stat(target.constData(), &old) == 0;
    if (!existed) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        old.st_mode = 0666 & ~mask;
        old.st_uid = ::geteuid();
        old.st_gid = ::getegid();
    }

    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(qMax<qsizetype>(slash, 1));
    const QByteArray base = target.mid(slash + 1);
    QByteArray temp = folder + (folder.endsWith('/') ? "." : "/.") + base + ".talun-XXXXXX";
    const int tempFd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (tempFd < 0) {
        const int createError = errno;
        if (!existed) fail("Cannot write file", target, createError);
        commit();
        writeInPlace(target, bytes, createError);
        return;
    }
    Fd fd(tempFd);
    keepOwnerAndMode(fd.get(), old);
    struct stat made;
    int error = ::fstat(fd.get(), &made) != 0 ? errno : 0;
    if (!error) error = writeAll(fd.get(), bytes.constData(), bytes.size(), 0);
    if (!error && ::close(fd.release()) != 0) error = errno;
    if (error) {
        ::unlink(temp.constData());
        fail("Cannot write file", target, error);
    }
    pending_.push_back({temp, target, made.st_dev, existed ? old.st_ino : 0});
}

void WriteBatch::commit() {
    // The new files must be on the disk before the renames, or a crash could leave an empty file
    // under an old name. One file is flushed alone; for several, one sync of their file system
    // costs about what flushing one file does.
    std::vector<dev_t> synced;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Pending& p = pending_[i];
        int error = 0;
        if (std::find(synced.begin(), synced.end(), p.device) == synced.end()) {
            Fd fd(retryOnEintr([&] { return ::open(p.temp.constData(), O_RDONLY | O_CLOEXEC); }));
            if (fd.get() < 0)
                error = errno;
            else if ((pending_.size() == 1 ? ::fsync(fd.get()) : ::syncfs(fd.get())) != 0)
                error = errno;
            synced.push_back(p.device);
        }
        if (!error && ::rename(p.temp.constData(), p.target.constData()) != 0) error = errno;
        if (error) {
            const QByteArray target = p.target;
            discardFrom(i);
            fail("Cannot write file", target, error);
        }
    }
    pending_.clear();
}

bool WriteBatch::holds(const QString& path) const {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.inode == st.st_ino && p.device == st.st_dev;
    });
}

void WriteBatch::discardFrom(std::size_t first) {
    for (std::size_t i = first; i < pending_.size(); ++i)
        ::unlink(pending_[i].temp.constData());
    pending_.resize(first);
}

} // namespace talun
