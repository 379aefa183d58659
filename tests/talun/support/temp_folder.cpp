#include "support/temp_folder.h"

#include <QDir>
#include <QFile>
#include <stdexcept>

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
