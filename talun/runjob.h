// A window run's job, kept on disk beside the run journal while the run is unfinished, so that a
// run stopped or interrupted can go on at the next start without replacing any file twice.
#pragma once

#include "textcore.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <memory>

namespace talun {

struct RunJob {
    ReplaceSpec spec;
    QByteArray folder;
    QString mask;
    QList<QByteArray> selected; // the selected files, by path
    QSet<QByteArray> done;      // files processed, by path
    int written = 0;            // of those, files that got a replacement
    // Files the run had begun and not finished when it ended: each may or may not hold its
    // replacement.
    QSet<QByteArray> inHand;
};

// The job file of one run, locked while this process holds it: a later start can take only the
// job of a run that is no longer alive.
class RunJobFile {
public:
    // A new job file holding `job`; null with `*why` where none can be made.
    static std::unique_ptr<RunJobFile> create(const RunJob& job, QString* why);
    // The newest job that a run no longer alive left unfinished, read into `*job` and held; null
    // when there is none. Job files that cannot be read are removed.
    static std::unique_ptr<RunJobFile> takeLeft(RunJob* job);
    ~RunJobFile(); // the job stays on disk
    RunJobFile(const RunJobFile&) = delete;
    RunJobFile& operator=(const RunJobFile&) = delete;

    enum class Outcome { Done, Wrote, Refused };
    // Records, before the run touches `path`, that it is in hand, together with the outcome of
    // the file before it: one write a file. False, with errno set, where it could not be
    // written: the file then no longer tells what was done.
    bool begin(const QByteArray& path);
    // What became of the file in hand; on the disk with the next begin() or flush().
    void finish(const QByteArray& path, Outcome outcome);
    bool flush();
    // The run is over: its job file goes.
    void remove();
    const QByteArray& fileName() const { return fileName_; }

private:
    RunJobFile(int fd, QByteArray fileName) : fd_(fd), fileName_(std::move(fileName)) {}
    int fd_;
    QByteArray fileName_;
    QByteArray pending_;
};

} // namespace talun
