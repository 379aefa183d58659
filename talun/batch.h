// The command line, and the batch mode for scripts: the window's replace run over files named on
// the command line.
#pragma once

#include "textcore.h"

#include <QByteArray>
#include <QList>
#include <cstdio>

namespace talun {

// Exit statuses of a batch run.
enum BatchStatus { BatchReplaced = 0, BatchNothingReplaced = 1, BatchError = 2 };

struct CommandLine {
    enum Kind { Window, Batch, Undo, Help, Error };
    Kind kind = Window;
    bool preview = false; // show what would change, write nothing
    ReplaceSpec spec{QString(), QString(), true};
    QList<QByteArray> files; // exactly the bytes given
    QByteArray error;        // one line, for Error
};

// The arguments after the program's name, as the bytes they are.
QList<QByteArray> rawArguments(int argc, char** argv);

// Options come before `--`; an option's value is the next argument whatever it looks like.
// Without --batch only help is understood, and the rest is left to the window's toolkit.
CommandLine parseCommandLine(const QList<QByteArray>& arguments);

// What --help prints.
QByteArray usageText();

// talun --batch [--preview] --search S --replace R [--match-case] FILE...
// Processes the files in order as the window's run does, prints the run's end message on `out`
// and every error, naming its file, on `err`; a file that cannot be read or written is named and
// the run goes on with the others, saying at the end which were not processed. Interrupted
// earlier runs are recovered first. SIGINT, SIGTERM, SIGHUP and SIGPIPE end it after the file in
// hand. With --preview it prints each line that would change, before and after, and writes
// nothing. Also answers talun --undo, --help and a wrong command line.
int runBatch(const QList<QByteArray>& arguments, std::FILE* out, std::FILE* err);

} // namespace talun
