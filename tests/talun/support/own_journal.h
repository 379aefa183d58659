// A run journal of one test's own, empty at its start: what the test's runs leave there is all
// that a recovery or an undo in it finds.
#pragma once

#include "support/file_facts.h"
#include "support/temp_folder.h"

#include <QByteArray>
#include <QDir>
#include <QStringList>
#include <QtGlobal>

namespace talun_test {

class OwnJournal {
public:
    OwnJournal() : old_(qgetenv("XDG_STATE_HOME")) {
        qputenv("XDG_STATE_HOME", native(state_.path()));
    }
    ~OwnJournal() { qputenv("XDG_STATE_HOME", old_); }
    OwnJournal(const OwnJournal&) = delete;
    OwnJournal& operator=(const OwnJournal&) = delete;

    QString folder() const { return state_.path() + QStringLiteral("/talun"); }
    // The runs' journal files, oldest first.
    QStringList runs() const {
        return QDir(folder()).entryList({QStringLiteral("run-*.tj")}, QDir::Files, QDir::Name);
    }

private:
    TempFolder state_;
    QByteArray old_;
};

} // namespace talun_test
