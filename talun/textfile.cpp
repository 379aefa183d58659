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

FileText loadTextFile(const QByteArray& path) {
    SourceFile file(path);
    return decodeText(readTextBytes(file));
}

FileText loadTextFile(const QString& path) {
    return loadTextFile(QFile::encodeName(path));
}

void saveTextFile(const QByteArray& path, const FileText& text) {
    const std::optional<QByteArray> bytes = encodeText(text);
    if (!bytes)
        throw FileError(path, QStringLiteral("Cannot write file: the text holds characters that "
                                             "Latin-1, the form of their line, cannot hold"));
    writeFileBytes(path, *bytes);
}

void saveTextFile(const QString& path, const FileText& text) {
    saveTextFile(QFile::encodeName(path), text);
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
