#include "support/temp_folder.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

TempFolder::TempFolder() : dir_(QDir::tempPath() + QStringLiteral("/talun-test-XXXXXX")) {
    if (!dir_.isValid()) throw std::runtime_error("cannot make a temporary folder");
}

QString TempFolder::path(const QString& name) const {
    return name.isEmpty() ? dir_.path() : dir_.filePath(name);
}

QString TempFolder::write(const QString& name, const QByteArray& bytes) const {
    QFile file(path(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + file.fileName().toStdString());
    return file.fileName();
}

QByteArray TempFolder::read(const QString& name) const {
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + file.fileName().toStdString());
    return file.readAll();
}

namespace {

// Every test program keeps TALUN's run journal in a folder of its own, removed at its end: never
// in the home of whoever runs the tests, and never shared with a test running beside it, whose
// killed runs it would otherwise recover. Made and removed without Qt, whose own statics may be
// gone by the time this goes.
struct OwnJournalFolder {
    std::string path = std::filesystem::temp_directory_path() / "talun-state-XXXXXX";
    OwnJournalFolder() {
        if (!::mkdtemp(path.data()))
            throw std::runtime_error("cannot make a folder for the journal");
        ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    }
    ~OwnJournalFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
} ownJournalFolder;

} // namespace
