// A file's text for the memo, and one file of a replace run: read, replaced, put back.
#pragma once

#include "fileio.h"
#include "textcore.h"

#include <optional>

namespace talun {

// The bytes of a regular text file that fits the memo. Throws FileError when it is not a
// regular file, not a text file, or greater than the memo holds; no more is read than fits.
QByteArray readTextBytes(SourceFile& file);

// Throws FileError as readTextBytes does.
QByteArray loadTextBytes(const QByteArray& path);
FileText loadTextFile(const QByteArray& path);
FileText loadTextFile(const QString& path);

// Another program changed the file since it was loaded; it was left as that program made it.
class FileChangedError : public FileError {
public:
    explicit FileChangedError(const QByteArray& path);
};

// Writes `text` over the file, provided the file still holds `loaded`, the bytes it was loaded
// with or last written: nothing another program wrote meanwhile is lost. Gives the bytes
// written. Throws FileChangedError when the file holds anything else, and FileError when a
// character has no place in its line's form or the file cannot be written; the file then keeps
// its content.
QByteArray saveTextFile(const QByteArray& path, const FileText& text, const QByteArray& loaded);
QByteArray saveTextFile(const QString& path, const FileText& text, const QByteArray& loaded);

struct FileOutcome {
    bool written = false; // something was replaced and the file now holds it
    // As TextReplace: the line at which replacing stopped for want of room.
    std::optional<qsizetype> stoppedAtLine;
    QByteArray bytes; // the file's text as it now is
};

// Replaces in one file. A file in which nothing was replaced is not written at all. Throws
// FileError when the file cannot be read or written, when a replacement cannot be written into
// its line, or when the file changed since it was read; the file then keeps its content.
FileOutcome replaceInFile(const QByteArray& path, const ReplaceSpec& spec);

} // namespace talun
