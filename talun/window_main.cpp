// TALUN's window, which `talun` starts when it is given no batch command line.
#include "aboutform.h"
#include "mainform.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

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
    // A run that was stopped with files in hand is offered for recovery once the program starts;
    // nothing is written unless the user agrees.
    QTimer::singleShot(0, &MainForm, &TMainForm::offerRecovery);
    const int status = app.exec();
    // Ended by SIGINT, SIGTERM or SIGHUP, as the batch mode does.
    return MainForm.stoppedBySignal() ? 2 : status;
}
