// What the run journal is for once a run is over: recovering the files of a run that was killed,
// and undoing the last run. Both write only where a file provably holds what TALUN itself wrote;
// whatever anyone else wrote is left as it is and named.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace talun {

// One file a recovery or an undo dealt with, as it can be shown.
struct JournalOutcome {
    enum Kind {
        PutBack,     // its old text is back
        LeftAlone,   // it changed since (or is gone); nothing was written
        CopyRemoved, // a hidden copy a killed run left beside it was removed
        CopyKept,    // such a copy holds something another program wrote, and stays
        Failed,      // it could not be written
    };
    Kind kind = PutBack;
    QByteArray path; // as the run was given it
    QString text;    // one line, without the path
    QByteArray kept; // where a copy of its old text was kept for the user, if anywhere
};

// The journal files of runs that were killed with a file in hand and are not yet recovered; a
// run still alive is never among them.
QList<QByteArray> interruptedRuns();

// Recovers every interrupted run, newest first, as a run of its own. A file written in place is
// given back its old text only where it holds an interrupted write of that run's (the start of
// the new text, then the rest of the old); one that holds the whole new text keeps it; one that
// changed in any other way, or is another file now, is left alone and its old text kept for the
// user. Hidden copies are removed where they hold exactly what the run put there, and kept and
// named otherwise.
QList<JournalOutcome> recoverInterruptedRuns();

struct UndoResult {
    QByteArray run; // the journal file of the run undone; empty when there was none to undo
    QList<JournalOutcome> files;
    bool stillRunning = false; // the last replace run is still going: nothing was undone
};

// Gives the files of the newest replace run not yet undone their old text back, each only where
// it still holds exactly what that run wrote; the others are named and left alone. An undo is a
// run of its own in the journal, which a later undo passes over to undo the run before. This
// process's own run is ended first; another process's run that is still going is not undone,
// nor one before it.
UndoResult undoLastRun();

} // namespace talun
