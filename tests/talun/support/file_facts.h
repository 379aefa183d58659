// What the file tests ask of a file or folder on disk, by its path as Qt holds it.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace talun_test {

inline QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// The entry itself, a link not followed; the test fails where there is none.
inline struct stat statOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(native(path).constData(), &st), 0) << path.toStdString();
    return st;
}

// Every name in the folder, hidden ones included.
inline QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                  QDir::System);
}

} // namespace talun_test
