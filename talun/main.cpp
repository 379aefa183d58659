// TALUN: global search and replace over the files of a folder, in a window or from a script.
// This program is the batch mode and what starts the window: it links Qt Core only, so that a
// script's run pays for no window library. The window is a program of its own beside it
// (window_main.cpp), started in this one's place.
#include "batch.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The window program lies next to this one, wherever both were put.
std::string windowProgram() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || n == ssize_t(sizeof self)) return "talun-window";
    const std::string path(self, std::size_t(n));
    return path.substr(0, path.rfind('/') + 1) + "talun-window";
}

} // namespace

int main(int argc, char** argv) {
    const QList<QByteArray> arguments = talun::rawArguments(argc, argv);
    if (talun::parseCommandLine(arguments).kind != talun::CommandLine::Window)
        return talun::runBatch(arguments, stdout, stderr);
    const std::string window = windowProgram();
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "talun: cannot start the window program %s: %s\n", window.c_str(),
                 std::strerror(errno));
    return talun::BatchError;
}
