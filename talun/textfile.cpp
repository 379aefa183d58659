#include "textfile.h"

namespace talun {

FileText loadTextFile(const QString& path) {
    FileText text = decodeText(readFileBytes(path));
    if (textBytes(text) > MemoCapacityBytes)
        throw FileError(path, QStringLiteral("Text greater than 32K"));
    return text;
}

QByteArray fileBytes(const QString& path, const FileText& text) {
    std::optional<QByteArray> bytes = encodeText(text);
    if (!bytes)
        throw FileError(path, QStringLiteral("Cannot write file: the text holds characters that "
                                             "Latin-1, the file's encoding, cannot hold"));
    return *std::move(bytes);
}

void saveTextFile(const QString& path, const FileText& text) {
    writeFileBytes(path, fileBytes(path, text));
}

} // namespace talun
