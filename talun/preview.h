// What a replace run would change, shown before anything is written.
#pragma once

#include "textcore.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace talun {

struct LineChange {
    qsizetype line = 0;       // from 0
    QByteArray before, after; // the line's bytes, without its break
};

struct FilePreview {
    QByteArray path;
    QList<LineChange> lines; // in order
    // As TextReplace: the line at which replacing would stop for want of room.
    std::optional<qsizetype> stoppedAtLine;
};

// Reads the file as a replace run would and says which lines would change; writes nothing.
// Throws FileError where the run would refuse the file.
FilePreview previewFile(const QByteArray& path, const ReplaceSpec& spec);

// The lines of `bytes`, each without its break (CR LF, CR or LF).
QList<QByteArrayView> splitLines(QByteArrayView bytes);

} // namespace talun
