#include "journal.h"
#include "system_calls.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace talun {

namespace {

int writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype size = bytes.size();
    while (size > 0) {
        const ssize_t n = retryOnEintr([&] { return ::write(fd, data, size_t(size)); });
        if (n < 0) return errno;
        data += n;
        size -= n;
    }
    return 0;
}

QByteArray readAll(int fd, qint64 size) {
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = retryOnEintr(
            [&] { return ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), got); });
        if (n <= 0) break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

// A folder, made where it is missing with only its owner's rights.
bool makeFolder(const QByteArray& path) {
    if (::mkdir(path.constData(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const qsizetype slash = path.lastIndexOf('/');
    return slash > 0 && makeFolder(path.left(slash)) &&
           (::mkdir(path.constData(), 0700) == 0 || errno == EEXIST);
}

QByteArray stateHome() {
    const QByteArray xdg = qgetenv("XDG_STATE_HOME");
    if (xdg.startsWith('/')) return xdg;
    QByteArray home = qgetenv("HOME");
    if (!home.startsWith('/')) {
        if (const passwd* pw = ::getpwuid(::geteuid())) home = pw->pw_dir;
    }
    return home.isEmpty() ? QByteArray() : home + "/.local/state";
}

// A name that sorts as the runs began: the time to the nanosecond, then the process.
QByteArray newRunName() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &parts);
    return "run-" + QByteArray(stamp) + '.' +
           QByteArray::number(now.tv_nsec).rightJustified(9, '0') + '-' +
           QByteArray::number(::getpid()) + ".tj";
}

// Opens a journal file of the caller's own; -1 otherwise.
int openRunFile(const QByteArray& folder, const QByteArray& name, struct stat* st) {
    const QByteArray path = folder + '/' + name;
    const int fd = retryOnEintr(
        [&] { return ::open(path.constData(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the file's last record says the run is over.
bool endsWithRunOver(int fd, qint64 size) {
    if (size < kRunOverRecordSize) return false;
    QByteArray tail(kRunOverRecordSize, Qt::Uninitialized);
    if (::pread(fd, tail.data(), size_t(tail.size()), size - kRunOverRecordSize) != tail.size())
        return false;
    const QList<JournalRecord> records = decodeRecords(tail);
    return records.size() == 1 && records[0].type == JournalRecord::RunOver;
}

} // namespace

FileIdentity identityOf(int fd) {
    FileIdentity id;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) == 0) {
        id.device = quint64(makedev(sx.stx_dev_major, sx.stx_dev_minor));
        id.inode = sx.stx_ino;
        if (sx.stx_mask & STATX_BTIME) {
            id.birthSec = sx.stx_btime.tv_sec;
            id.birthNsec = sx.stx_btime.tv_nsec;
        }
    }
    return id;
}

QByteArray journalFolder(QString* why) {
    const QByteArray base = stateHome();
    if (base.isEmpty()) {
        *why = QStringLiteral("neither XDG_STATE_HOME nor HOME names a folder");
        return {};
    }
    const QByteArray folder = base + "/talun";
    if (!makeFolder(folder)) {
        *why = QStringLiteral("cannot make %1: %2")
                   .arg(QFile::decodeName(folder), systemReason(errno));
        return {};
    }
    struct stat st;
    const bool ours =
        ::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // A folder of the user's that others may look into is closed to them first.
    if (!ours || ((st.st_mode & 077) != 0 && ::chmod(folder.constData(), 0700) != 0)) {
        *why =
            QStringLiteral("%1 is not a folder of the user's alone").arg(QFile::decodeName(folder));
        return {};
    }
    return folder;
}

std::unique_ptr<RunJournal> RunJournal::start(const QByteArray& kind, const QByteArray& target,
                                              QString* why) {
    const QByteArray folder = journalFolder(why);
    if (folder.isEmpty()) return nullptr;
    QByteArray name;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
        name = newRunName();
        fd = retryOnEintr([&] {
            return ::open((folder + '/' + name).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd < 0 && errno != EEXIST) break;
    }
    // Locked from the start: a run that finds it unlocked knows its maker is gone.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *why = QStringLiteral("cannot make a journal file in %1: %2")
                   .arg(QFile::decodeName(folder), systemReason(errno));
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    std::unique_ptr<RunJournal> journal(new RunJournal(fd, name));
    JournalRecord begin;
    begin.type = JournalRecord::Begin;
    begin.text = kind;
    begin.target = target;
    if (!journal->note(begin)) {
        *why = QStringLiteral("cannot write the journal in %1: %2")
                   .arg(QFile::decodeName(folder), systemReason(errno));
        return nullptr;
    }
    return journal;
}

RunJournal::~RunJournal() {
    JournalRecord over;
    over.type = JournalRecord::RunOver;
    (void)note(over);
    ::close(fd_);
}

quint32 RunJournal::add(JournalEntry entry, bool flush) {
    const quint32 id = nextId_++;
    entry.id = id;
    JournalRecord record;
    record.type = JournalRecord::Entry;
    record.id = id;
    record.entry = std::move(entry);
    if (!note(record)) return 0;
    if (flush) {
        // The file's name in the folder too, once, so that a crash of the machine keeps it.
        if (!folderFlushed_) {
            QString why;
            const QByteArray folder = journalFolder(&why);
            const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                (void)::fsync(dir);
                ::close(dir);
            }
            folderFlushed_ = true;
        }
        if (::fdatasync(fd_) != 0) return 0;
    }
    return id;
}

bool RunJournal::note(JournalRecord record) {
    const int error = writeAll(fd_, encodeRecord(record));
    errno = error;
    return error == 0;
}

bool RunJournal::tempMade(quint32 id, const FileIdentity& identity) {
    JournalRecord r;
    r.type = JournalRecord::TempMade;
    r.id = id;
    r.identity = identity;
    return note(r);
}

bool RunJournal::exchanged(quint32 id) {
    JournalRecord r;
    r.type = JournalRecord::Exchanged;
    r.id = id;
    return note(r);
}

bool RunJournal::ended(quint32 id, EntryEnd end) {
    JournalRecord r;
    r.type = JournalRecord::Ended;
    r.id = id;
    r.end = end;
    return note(r);
}

std::unique_ptr<PastRun> PastRun::take(const QByteArray& fileName, bool* alive) {
    QString why;
    const QByteArray folder = journalFolder(&why);
    if (folder.isEmpty()) return nullptr;
    struct stat st;
    const int fd = openRunFile(folder, fileName, &st);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (alive) *alive = errno == EWOULDBLOCK;
        ::close(fd);
        return nullptr;
    }
    // Only what was written whole counts; a tail cut short goes, so that what is added after it
    // can be read.
    const QByteArray bytes = readAll(fd, st.st_size);
    qsizetype used = 0;
    const QList<JournalRecord> records = decodeRecords(bytes, &used);
    if (used < bytes.size()) (void)::ftruncate(fd, used);
    return std::unique_ptr<PastRun>(new PastRun(fd, fileName, foldRecords(records)));
}

std::unique_ptr<PastRun> PastRun::takeUnfinished(const QByteArray& fileName) {
    QString why;
    const QByteArray folder = journalFolder(&why);
    if (folder.isEmpty()) return nullptr;
    struct stat st;
    const int fd = openRunFile(folder, fileName, &st);
    if (fd < 0) return nullptr;
    const bool over = endsWithRunOver(fd, st.st_size);
    ::close(fd);
    return over ? nullptr : take(fileName);
}

PastRun::~PastRun() {
    ::close(fd_);
}

bool PastRun::ended(quint32 id, EntryEnd end) {
    JournalRecord r;
    r.type = JournalRecord::Ended;
    r.id = id;
    r.end = end;
    for (EntryState& e : state_.entries)
        if (e.entry.id == id) e.end = end;
    return writeAll(fd_, encodeRecord(r)) == 0;
}

void PastRun::over() {
    JournalRecord r;
    r.type = JournalRecord::RunOver;
    if (writeAll(fd_, encodeRecord(r)) == 0) state_.over = true;
}

QByteArray runKind(const QByteArray& fileName) {
    QString why;
    const QByteArray folder = journalFolder(&why);
    struct stat st;
    const int fd = folder.isEmpty() ? -1 : openRunFile(folder, fileName, &st);
    if (fd < 0) return {};
    // The run's first record says what it is; it is small.
    const QList<JournalRecord> records =
        decodeRecords(readAll(fd, std::min<qint64>(st.st_size, 4096)));
    ::close(fd);
    return !records.isEmpty() && records[0].type == JournalRecord::Begin ? records[0].text
                                                                         : QByteArray();
}

QList<QByteArray> journalRunNames() {
    QString why;
    const QByteArray folder = journalFolder(&why);
    if (folder.isEmpty()) return {};
    QList<QByteArray> names;
    for (const QString& name :
         QDir(QFile::decodeName(folder)).entryList({QStringLiteral("run-*.tj")}, QDir::Files))
        names.append(QFile::encodeName(name));
    std::sort(names.begin(), names.end());
    return names;
}

void pruneJournal() {
    QString why;
    const QByteArray folder = journalFolder(&why);
    if (folder.isEmpty()) return;
    const QList<QByteArray> names = journalRunNames();
    int kept = 0;
    qint64 bytes = 0;
    // The newest first: what is over beyond the bounds goes, a live or unrecovered run never.
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        struct stat st;
        const int fd = openRunFile(folder, names[i], &st);
        if (fd < 0) continue;
        const bool over = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && endsWithRunOver(fd, st.st_size);
        if (over) {
            ++kept;
            bytes += st.st_size;
            if (kept > kJournalKeptRuns || (kept > 1 && bytes > kJournalMaxBytes))
                ::unlink((folder + '/' + names[i]).constData());
        }
        ::close(fd);
    }
}

QByteArray keepForUser(const QByteArray& name, const QByteArray& bytes) {
    QString why;
    const QByteArray folder = journalFolder(&why);
    if (folder.isEmpty() || !makeFolder(folder + "/kept")) return {};
    const QByteArray stem =
        folder + "/kept/" + newRunName().mid(4).chopped(3) + '-' + name.left(200);
    const int fd = retryOnEintr([&] {
        return ::open(stem.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return {};
    const bool written = writeAll(fd, bytes) == 0 && ::fdatasync(fd) == 0;
    ::close(fd);
    return written ? stem : QByteArray();
}

} // namespace talun
