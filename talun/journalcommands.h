// What the window offers of the run journal: recovering a run that was interrupted, undoing the
// last run, and showing what a run would change before anything is written.
#pragma once

#include "textcore.h"

#include <QByteArray>
#include <QList>

class QWidget;

namespace talun {

// When an earlier run was interrupted with files in hand, asks whether to recover them and, if
// so, recovers them and says what became of each. Nothing is written unless the user agrees.
void offerRecovery(QWidget* parent);

// Asks, then gives the files of the last replace run their old text back where they still hold
// what it wrote, and names the others.
void undoLastRunAsked(QWidget* parent);

// Shows each line the run would change in `files`, before and after, with per-file counts;
// writes nothing.
void showPreview(QWidget* parent, const QList<QByteArray>& files, const ReplaceSpec& spec);

} // namespace talun
