// Reading a file whole, and writing it back so that a failure never leaves it half-written.
#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace talun {

// A file that cannot be opened, read or written, or whose text the memo cannot hold.
class FileError : public std::runtime_error {
public:
    FileError(const QString& path, const QString& reason);
    const QString& path() const { return path_; }
    const QString& reason() const { return reason_; }

private:
    QString path_;
    QString reason_;
};

QByteArray readFileBytes(const QString& path);

// Replaces the content of `path` with `bytes`. The new content goes to a new file in the same
// folder that is renamed over the old one, with the old one's permissions and owner; a symbolic
// link is followed to the file it names. Where the folder takes no new file but the file itself is
// writable, the file is written in place and given back its old content if that fails. On any
// failure the old content stays and FileError is thrown.
void writeFileBytes(const QString& path, const QByteArray& bytes);

} // namespace talun
