// Reading a file whole, and writing files back so that a failure never leaves one half-written.
#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>
#include <sys/types.h>
#include <vector>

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

// Replaces the content of `path` with `bytes`, as a WriteBatch of one.
void writeFileBytes(const QString& path, const QByteArray& bytes);

// Writes that reach the disk together. Each file's new content goes at once to a new file in the
// same folder, with the old file's permissions and owner; commit() flushes them all to the disk
// and renames each over its file, so that neither a failed write nor a crash leaves a file
// truncated or half-written. A symbolic link is followed to the file it names. Where the folder
// takes no new file but the file itself is writable, the writes so far are committed and the
// file is written in place, and given back its old content if that fails. On any failure
// FileError is thrown and the file keeps its old content.
class WriteBatch {
public:
    WriteBatch() = default;
    // Discards the writes not committed; their files keep their old content.
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    void add(const QString& path, const QByteArray& bytes);
    // Puts the new files in place in the order they were added. At the first that cannot be, it
    // and those after it are discarded and FileError is thrown.
    void commit();
    // Whether a write to the file that `path` names waits for commit().
    bool holds(const QString& path) const;
    qsizetype size() const { return qsizetype(pending_.size()); }

private:
    struct Pending {
        QByteArray temp, target;
        dev_t device;
        ino_t inode; // 0 for a file that did not exist
    };
    void discardFrom(std::size_t first);

    std::vector<Pending> pending_;
};

} // namespace talun
