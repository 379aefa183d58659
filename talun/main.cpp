// TALUN: global search and replace over the files of a folder, in a window or from a script.
#include "aboutform.h"
#include "batch.h"
#include "mainform.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

// Qt's own complaint about a missing display is a page of plugin names; say it in one line.
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (asksForHelp(argc, argv)) {
        std::printf(
            "usage: talun                 the window\n"
            "       talun --batch --search S --replace R [--match-case] FILE...\n"
            "The batch mode replaces the first S in every line of each FILE with R (ignoring\n"
            "the case of ASCII letters unless --match-case is given), prints the end\n"
            "message and exits 0 when something was replaced, 1 when nothing was, 2 on an\n"
            "error.\n");
        return 0;
    }
    if (talun::isBatchInvocation(argc, argv)) {
        QTextStream out(stdout);
        QTextStream err(stderr);
        return talun::runBatch(talun::decodeArguments(argc, argv), out, err);
    }
    if (!hasDisplay()) {
        std::fprintf(stderr, "talun: no display to open the window on (DISPLAY is not set); "
                             "talun --batch works without one, see talun --help\n");
        return 2;
    }
    QApplication app(argc, argv);
    TMainForm MainForm;
    MainForm.show();
    // A child of the main window, so that closing the main window ends the program.
    TAboutForm AboutForm(&MainForm);
    return app.exec();
}
