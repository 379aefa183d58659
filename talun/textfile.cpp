#include "textfile.h"

#include <QFile>

namespace talun {

QByteArray readTextBytes(SourceFile& file) {
    // A byte-order mark is not counted, and every byte counts at least once: no text that fits
    // takes more bytes than this.
    constexpr qsizetype Limit = MemoCapacityBytes + 3;
    bool complete = false;
    const QByteArray bytes = file.read(Limit, &complete);
    if (const std::optional<QString> reason = notTextReason(bytes))
        throw FileError(file.path(), *reason);
    const qsizetype counted = countedBytes(bytes);
    if (!complete || counted > MemoCapacityBytes) {
        const qsizetype bom = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        const QString size =
            complete
                ? QString::number(counted)
                : QStringLiteral("%1 or more")
                      .arg(qMax<qsizetype>(qsizetype(file.status().st_size) - bom, counted + 1));
        throw FileError(file.path(), QStringLiteral("Text greater than 32K: %1 bytes, each line "
                                                    "break counted as two; at most %2 fit")
                                         .arg(size)
                                         .arg(MemoCapacityBytes));
    }
    return bytes;
}

QByteArray loadTextBytes(const QByteArray& path) {
    SourceFile file(path, SourceFile::Purpose::ReadOnly);
    return readTextBytes(file);
}

FileText loadTextFile(const QByteArray& path) {
    return decodeText(loadTextBytes(path));
}

FileText loadTextFile(const QString& path) {
    return loadTextFile(QFile::encodeName(path));
}

FileChangedError::FileChangedError(const QByteArray& path)
    : FileError(path, QStringLiteral("changed by another program since it was loaded; the change "
                                     "in the memo was not written, and the memo now shows the "
                                     "file as it is")) {}

namespace {

// Whether the file can be read and holds something other than `loaded`.
bool heldOtherThan(const QByteArray& path, const QByteArray& loaded) {
    try {
        SourceFile file(path, SourceFile::Purpose::ReadOnly);
        bool complete = false;
        return file.read(loaded.size() + 1, &complete) != loaded;
    } catch (const FileError&) {
        return false;
    }
}

} // namespace

QByteArray saveTextFile(const QByteArray& path, const FileText& text, const QByteArray& loaded) {
    const std::optional<QByteArray> bytes = encodeText(text);
    if (!bytes)
        throw FileError(path, QStringLiteral("Cannot write file: the text holds characters that "
                                             "Latin-1, the form of their line, cannot hold"));
    SourceFile file(path);
    bool complete = false;
    // A byte more than was loaded shows a file that grew.
    if (file.read(loaded.size() + 1, &complete) != loaded) throw FileChangedError(path);
    try {
        // Refuses a file that changes from the reading above on.
        file.replaceContent(*bytes);
    } catch (const FileError&) {
        if (heldOtherThan(path, loaded)) throw FileChangedError(path);
        throw;
    }
    return *bytes;
}

QByteArray saveTextFile(const QString& path, const FileText& text, const QByteArray& loaded) {
    return saveTextFile(QFile::encodeName(path), text, loaded);
}

FileOutcome replaceInFile(const QByteArray& path, const ReplaceSpec& spec) {
    SourceFile file(path);
    const QByteArray bytes = readTextBytes(file);
    TextReplace replace = replaceText(bytes, spec, MemoCapacityBytes);
    if (replace.unwritableLine)
        throw FileError(path, QStringLiteral("Cannot write file: line %1 is Latin-1, which cannot "
                                             "hold the replacement; the file keeps its content")
                                  .arg(*replace.unwritableLine + 1));
    FileOutcome outcome;
    outcome.stoppedAtLine = replace.stoppedAtLine;
    if (replace.replaced) {
        file.replaceContent(replace.bytes);
        outcome.written = true;
    }
    outcome.bytes = std::move(replace.bytes);
    return outcome;
}

} // namespace talun
