// The batch mode for scripts: the window's replace run over files named on the command line.
#pragma once

#include <QStringList>
#include <QTextStream>

namespace talun {

// Exit statuses of a batch run.
enum BatchStatus { BatchReplaced = 0, BatchNothingReplaced = 1, BatchError = 2 };

// True when the command line asks for the batch mode (`--batch` before any `--`).
bool isBatchInvocation(int argc, char** argv);

// Arguments as the program was given them, after the program's name. An argument that is not
// valid UTF-8 is taken as Latin-1, like a file's text, so no byte of it is lost.
QStringList decodeArguments(int argc, char** argv);

// talun --batch --search S --replace R [--match-case] FILE...
// Processes the files in order as the window's run does, prints the run's end message on `out`
// and every error, naming its file, on `err`. The run ends at the first file that cannot be read
// or written.
int runBatch(const QStringList& arguments, QTextStream& out, QTextStream& err);

} // namespace talun
