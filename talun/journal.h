// The run journal: for every file a run changes, the old bytes and checksums of what was read and
// written, kept in the user's own state folder ($XDG_STATE_HOME/talun, else
// ~/.local/state/talun), never beside the files, so that nothing another user can plant is ever
// taken for it. Each run has one journal file, locked for as long as the run lives: a later run
// that can take the lock knows the run is over, and one that cannot leaves the run alone.
#pragma once

#include "journalformat.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace talun {

// The identity of the file open as `fd`; all zero where it cannot be had.
FileIdentity identityOf(int fd);

// The journal's folder, made (mode 0700) if need be; empty with `*why` when it cannot be used.
QByteArray journalFolder(QString* why);

// The journal of the run this process is making.
class RunJournal {
public:
    // A new journal file, locked; null with `*why` when none can be made.
    static std::unique_ptr<RunJournal> start(const QByteArray& kind, const QByteArray& target,
                                             QString* why);
    ~RunJournal(); // the run is over
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Appends an entry and gives its id; with `flush` it is on the disk when this returns. 0
    // when it could not be written, with errno set.
    quint32 add(JournalEntry entry, bool flush);
    // Appends what became of entry `id`. False, with errno set, where it could not be written.
    bool note(JournalRecord record);
    bool tempMade(quint32 id, const FileIdentity& identity);
    bool exchanged(quint32 id);
    bool ended(quint32 id, EntryEnd end);
    const QByteArray& fileName() const { return fileName_; }

private:
    RunJournal(int fd, QByteArray fileName) : fd_(fd), fileName_(std::move(fileName)) {}
    int fd_;
    QByteArray fileName_;
    quint32 nextId_ = 1;
    bool folderFlushed_ = false;
};

// The journal file of an earlier run, held locked: a run that is still alive cannot be taken.
class PastRun {
public:
    // Null when the run is alive (then `*alive`, where given, is set), or its file cannot be read.
    static std::unique_ptr<PastRun> take(const QByteArray& fileName, bool* alive = nullptr);
    // As take(), but only a run that is not over, read whole; a run that is over is not read.
    static std::unique_ptr<PastRun> takeUnfinished(const QByteArray& fileName);
    ~PastRun();
    PastRun(const PastRun&) = delete;
    PastRun& operator=(const PastRun&) = delete;

    const QByteArray& fileName() const { return fileName_; }
    const RunState& state() const { return state_; }
    bool ended(quint32 id, EntryEnd end);
    // Marks the run as dealt with, so that it is no longer recovered.
    void over();
    bool isOver() const { return state_.over; }

private:
    PastRun(int fd, QByteArray fileName, RunState state)
        : fd_(fd), fileName_(std::move(fileName)), state_(std::move(state)) {}
    int fd_;
    QByteArray fileName_;
    RunState state_;
};

// What kind of run the journal file is of ("replace", "undo", "recover"), read without its lock;
// empty where it cannot be read.
QByteArray runKind(const QByteArray& fileName);

// The journal files, oldest first.
QList<QByteArray> journalRunNames();

// How many runs the journal keeps at most, and in how many bytes (the newest run always stays).
inline constexpr int kJournalKeptRuns = 10;
inline constexpr qint64 kJournalMaxBytes = 64 * 1024 * 1024;

// Removes the oldest runs that are over beyond the bounds above.
void pruneJournal();

// Where a copy of an old text goes that a later run kept for the user; empty when it could not
// be written.
QByteArray keepForUser(const QByteArray& name, const QByteArray& bytes);

} // namespace talun
