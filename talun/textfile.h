// Loading a file into the memo's text and writing that text back.
#pragma once

#include "fileio.h"
#include "textcore.h"

namespace talun {

// Throws FileError when the file cannot be read or its text does not fit the memo.
FileText loadTextFile(const QString& path);

// The bytes of `text` for the file `path`; throws FileError when a character has no place in the
// file's encoding.
QByteArray fileBytes(const QString& path, const FileText& text);

// Throws FileError when the text cannot be encoded as its file's encoding or the file not written.
void saveTextFile(const QString& path, const FileText& text);

} // namespace talun
