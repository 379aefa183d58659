#include "preview.h"

#include "textfile.h"

namespace talun {

QList<QByteArrayView> splitLines(QByteArrayView bytes) {
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n' && bytes[i] != '\r') continue;
        lines.append(bytes.sliced(start, i - start));
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < bytes.size()) lines.append(bytes.sliced(start));
    return lines;
}

FilePreview previewFile(const QByteArray& path, const ReplaceSpec& spec) {
    SourceFile file(path, SourceFile::Purpose::ReadOnly);
    const QByteArray bytes = readTextBytes(file);
    const TextReplace replace = replaceText(bytes, spec, MemoCapacityBytes);
    if (replace.unwritableLine)
        throw FileError(path, QStringLiteral("line %1 is Latin-1, which cannot hold the "
                                             "replacement")
                                  .arg(*replace.unwritableLine + 1));
    FilePreview preview;
    preview.path = path;
    preview.stoppedAtLine = replace.stoppedAtLine;
    if (!replace.replaced) return preview;
    // A replacement holds no line break, so the lines before and after pair up one to one.
    const QList<QByteArrayView> before = splitLines(bytes), after = splitLines(replace.bytes);
    for (qsizetype i = 0; i < std::min(before.size(), after.size()); ++i)
        if (before[i] != after[i])
            preview.lines.append({i, before[i].toByteArray(), after[i].toByteArray()});
    return preview;
}

} // namespace talun
