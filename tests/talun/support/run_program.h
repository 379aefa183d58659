// Runs another program, as a script would, and waits for it.
#pragma once

#include <QStringList>

// Runs args[0] (looked up on PATH) with the C locale and its standard output discarded; returns
// its exit status, or -1 when it could not be started or did not exit.
int runProgram(const QStringList& args);
