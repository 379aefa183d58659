// TALUN: global search and replace over the files of a folder, in a window or from a script.
#include "aboutform.h"
#include "batch.h"
#include "mainform.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv) {
    if (talun::isBatchInvocation(argc, argv)) {
        QTextStream out(stdout);
        QTextStream err(stderr);
        return talun::runBatch(talun::decodeArguments(argc, argv), out, err);
    }
    QApplication app(argc, argv);
    TMainForm MainForm;
    MainForm.show();
    // A child of the main window, so that closing the main window ends the program.
    TAboutForm AboutForm(&MainForm);
    return app.exec();
}
