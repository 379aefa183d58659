#include "linkpath.h"

#include <QFile>
#include <QList>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace talun {

namespace {

// As many links as the system itself follows in one name.
constexpr int MaxLinks = 40;

int openPath(int folder, const char* name, int flags = 0) {
    int fd;
    do
        fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

// The folder part of a name as shown, with its slash; empty for a name without one.
QByteArray folderOf(const QByteArray& shown) {
    const qsizetype slash = shown.lastIndexOf('/');
    return slash < 0 ? QByteArray() : shown.left(slash + 1);
}

// Walks a name one step at a time, each step through the folder that the last one found, so
// that every link on the way is seen and judged before it is followed.
class Walker {
public:
    explicit Walker(LocateError* error) : error_(error) {}

    // The folder that holds the last part of `path` (a name relative to `from`) and that part.
    bool walk(int from, const QByteArray& path, const QByteArray& shownBase, RealPlace* out) {
        int folder = path.startsWith('/') ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                     : from == AT_FDCWD   ? ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                          : ::fcntl(from, F_DUPFD_CLOEXEC, 0);
        if (folder < 0) return refused(errno);
        QList<QByteArray> parts = path.split('/');
        parts.removeAll(QByteArray());
        if (parts.isEmpty() || path.endsWith('/')) parts << ".";
        QByteArray shown = path.startsWith('/') ? QByteArray("/") : shownBase;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            shown += parts[i];
            const int next = step(folder, parts[i], shown);
            closeFd(folder);
            if (next < 0) return false;
            folder = next;
            shown += '/';
        }
        out->folder = folder;
        out->name = parts.last();
        return true;
    }

    // Where `place->name` is a link, follows it; the place then names what it leads to.
    bool resolveLast(RealPlace* place, const QByteArray& shown) {
        const int link = openPath(place->folder, place->name.constData());
        struct stat st;
        if (link < 0 || ::fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
            // Whatever is wrong with the name itself, opening it says best.
            if (link >= 0) ::close(link);
            return true;
        }
        RealPlace target;
        const bool followed = follow(place->folder, link, st, shown, &target);
        ::close(link);
        if (!followed) return false;
        ::close(place->folder);
        *place = std::move(target);
        return true;
    }

private:
    // What `name` in `folder` is, as an O_PATH descriptor, its links followed.
    int step(int folder, const QByteArray& name, const QByteArray& shown) {
        const int fd = openPath(folder, name.constData());
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            return refused(error), -1;
        }
        if (!S_ISLNK(st.st_mode)) return fd;
        RealPlace target;
        const bool followed = follow(folder, fd, st, shown, &target);
        ::close(fd);
        if (!followed) return -1;
        const int end = openPath(target.folder, target.name.constData());
        const int error = errno;
        ::close(target.folder);
        return end < 0 ? (refused(error), -1) : end;
    }

    // Follows the link open as `link` in `folder` to the file or folder it leads to, provided
    // the link is the caller's or belongs to the owner of that file or folder.
    bool follow(int folder, int link, const struct stat& linkStatus, const QByteArray& shown,
                RealPlace* out) {
        if (++links_ > MaxLinks) return refused(ELOOP);
        QByteArray target(qsizetype(linkStatus.st_size) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(link, "", target.data(), size_t(target.size()));
        // A link cannot change; one longer than it said it was is not the link that was seen.
        if (n < 0 || n >= target.size()) return refused(n < 0 ? errno : ELOOP);
        target.truncate(n);
        const QByteArray targetShown = target.startsWith('/') ? target : folderOf(shown) + target;
        if (!walk(folder, target, target.startsWith('/') ? QByteArray() : folderOf(shown), out))
            return false;
        if (!resolveLast(out, targetShown)) {
            closeFd(out->folder);
            return false;
        }
        struct stat end;
        if (::fstatat(out->folder, out->name.constData(), &end, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            closeFd(out->folder);
            return refused(error);
        }
        if (linkStatus.st_uid == caller_ || linkStatus.st_uid == end.st_uid) return true;
        closeFd(out->folder);
        error_->refusal = QStringLiteral("the symbolic link %1 was not followed: it belongs to "
                                         "user %2, who owns neither this run nor the file it "
                                         "points to; left as it is")
                              .arg(QFile::decodeName(shown))
                              .arg(linkStatus.st_uid);
        return false;
    }

    bool refused(int error) {
        error_->error = error;
        return false;
    }

    LocateError* error_;
    const uid_t caller_ = ::geteuid();
    int links_ = 0;
};

// The folder, opened in one step when no link is on the way; -1 with ELOOP when one is.
int openFolderWithoutLinks(const QByteArray& folder) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do
        fd = ::syscall(SYS_openat2, AT_FDCWD, folder.constData(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    // A system without openat2 takes the walk.
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG || errno == EPERM)) errno = ELOOP;
    return int(fd);
}

} // namespace

bool locate(const QByteArray& path, RealPlace* place, LocateError* error) {
    *error = {};
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : path.left(slash);
    const int fd = openFolderWithoutLinks(folder);
    if (fd >= 0) {
        place->folder = fd;
        place->name = path.mid(slash + 1);
        return true;
    }
    if (errno != ELOOP) {
        error->error = errno;
        return false;
    }
    return Walker(error).walk(AT_FDCWD, path, QByteArray(), place);
}

bool followLast(RealPlace* place, const QByteArray& shownAs, LocateError* error) {
    *error = {};
    return Walker(error).resolveLast(place, shownAs);
}

} // namespace talun
