#include "runjob.h"

#include "journal.h"

#include <QDir>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace talun {

namespace {

// One field a line, its value percent-encoded, so that no name can break a line.
const QByteArray Magic = "talun-window-job 1\n";

QByteArray line(const QByteArray& tag, const QByteArray& value) {
    return tag + ' ' + value.toPercentEncoding() + '\n';
}

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
    }
    return true;
}

QByteArray readAll(int fd) {
    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return bytes;
        bytes.append(chunk, n);
    }
}

QByteArray encode(const RunJob& job) {
    QByteArray bytes = Magic;
    bytes += line("search", job.spec.search.toUtf8());
    bytes += line("replace", job.spec.replacement.toUtf8());
    bytes += line("ignore-case", job.spec.ignoreCase ? "1" : "0");
    bytes += line("folder", job.folder);
    bytes += line("mask", job.mask.toUtf8());
    for (const QByteArray& path : job.selected)
        bytes += line("selected", path);
    bytes += line("written", QByteArray::number(job.written));
    for (const QByteArray& path : job.done)
        bytes += line("done", path);
    return bytes + "header-end\n";
}

// A job as written by encode(), begin() and flush(); false where the file is not one. A last line
// cut short by an end in the middle of a write is left out: the file it names counts as not done.
bool decode(const QByteArray& bytes, RunJob* job) {
    if (!bytes.startsWith(Magic)) return false;
    bool complete = false;
    int fields = 0;
    qsizetype at = Magic.size();
    while (at < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', at);
        if (end < 0) break;
        const QByteArray text = bytes.mid(at, end - at);
        at = end + 1;
        if (text == "header-end") {
            complete = true;
            continue;
        }
        const qsizetype space = text.indexOf(' ');
        if (space < 0) return false;
        const QByteArray tag = text.left(space);
        const QByteArray value = QByteArray::fromPercentEncoding(text.mid(space + 1));
        if (tag == "done" || tag == "wrote" || tag == "doing" || tag == "refused") {
            if (!complete) return false;
            if (tag == "doing") {
                job->inHand.insert(value);
                continue;
            }
            job->inHand.remove(value);
            if (tag == "refused") continue;
            if (!job->done.contains(value)) job->written += tag == "wrote";
            job->done.insert(value);
        } else if (complete) {
            return false;
        } else if (tag == "search") {
            job->spec.search = QString::fromUtf8(value), ++fields;
        } else if (tag == "replace") {
            job->spec.replacement = QString::fromUtf8(value), ++fields;
        } else if (tag == "ignore-case") {
            job->spec.ignoreCase = value == "1", ++fields;
        } else if (tag == "folder") {
            job->folder = value, ++fields;
        } else if (tag == "mask") {
            job->mask = QString::fromUtf8(value), ++fields;
        } else if (tag == "written") {
            job->written = value.toInt();
        } else if (tag == "selected") {
            job->selected << value;
        } else {
            return false;
        }
    }
    return complete && fields == 5 && !job->spec.search.isEmpty() && !job->folder.isEmpty();
}

} // namespace

std::unique_ptr<RunJobFile> RunJobFile::create(const RunJob& job, QString* why) {
    const QByteArray folder = journalFolder(why);
    if (folder.isEmpty()) return nullptr;
    // Written under a name no later start looks at, locked, then given its own name: a start in
    // between never sees half a job.
    QByteArray draft = folder + "/.job-XXXXXX";
    const int fd = ::mkostemp(draft.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("cannot make a job file in %1").arg(QFile::decodeName(folder));
        return nullptr;
    }
    const QByteArray name = folder + "/job-" + draft.mid(draft.lastIndexOf('-') + 1) + ".twj";
    const bool made = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAll(fd, encode(job)) &&
                      ::fdatasync(fd) == 0 && ::rename(draft.constData(), name.constData()) == 0;
    if (!made) {
        *why = QStringLiteral("cannot write a job file in %1").arg(QFile::decodeName(folder));
        ::unlink(draft.constData());
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<RunJobFile>(new RunJobFile(fd, name));
}

std::unique_ptr<RunJobFile> RunJobFile::takeLeft(RunJob* job) {
    QString why;
    const QByteArray folder = journalFolder(&why);
    if (folder.isEmpty()) return nullptr;
    std::unique_ptr<RunJobFile> newest;
    qint64 newestTime = 0;
    const QStringList names =
        QDir(QFile::decodeName(folder)).entryList({QStringLiteral("job-*.twj")}, QDir::Files);
    for (const QString& each : names) {
        const QByteArray name = folder + '/' + QFile::encodeName(each);
        const int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A run still alive holds its lock; that job is its own.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        RunJob read;
        if (!decode(readAll(fd), &read)) {
            ::unlink(name.constData());
            ::close(fd);
            continue;
        }
        const qint64 time = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (newest && time <= newestTime) {
            ::close(fd);
            continue;
        }
        newest.reset(new RunJobFile(fd, name));
        newestTime = time;
        *job = std::move(read);
    }
    return newest;
}

RunJobFile::~RunJobFile() {
    flush();
    if (fd_ >= 0) ::close(fd_);
}

bool RunJobFile::begin(const QByteArray& path) {
    // Appended with one write: an end in the middle leaves at most a cut last line, which
    // decode() passes over. Killed before the next file begins, the file just done still reads
    // as in hand: a later run leaves it alone rather than replace it twice.
    const QByteArray bytes = pending_ + line("doing", path);
    pending_.clear();
    return fd_ >= 0 && writeAll(fd_, bytes);
}

void RunJobFile::finish(const QByteArray& path, Outcome outcome) {
    const char* tag = outcome == Outcome::Wrote  ? "wrote"
                      : outcome == Outcome::Done ? "done"
                                                 : "refused";
    pending_ = line(tag, path);
}

bool RunJobFile::flush() {
    if (pending_.isEmpty()) return true;
    const QByteArray bytes = std::exchange(pending_, {});
    return fd_ >= 0 && writeAll(fd_, bytes);
}

void RunJobFile::remove() {
    if (fd_ < 0) return;
    ::unlink(fileName_.constData());
    ::close(fd_);
    fd_ = -1;
}

} // namespace talun
