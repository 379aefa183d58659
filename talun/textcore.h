// The replace core: a file's text as the memo holds it, and the line replacement.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>

namespace talun {

// The memo holds at most this many bytes of text (with CR LF breaks, without a byte-order mark).
inline constexpr qsizetype MemoCapacityBytes = 32758;

// The search and replacement strings are at most this many characters.
inline constexpr qsizetype MaxStringLength = 255;

enum class Encoding { Utf8, Latin1 };

// A file's text split into lines, with what is needed to give back every byte that a replacement
// does not touch: valid UTF-8 is decoded as such, anything else as Latin-1, which maps each byte to
// one character and back.
struct FileText {
    QByteArray bom; // a UTF-8 byte-order mark, as it stood
    Encoding encoding = Encoding::Utf8;
    QStringList lines{QString()}; // never holds CR or LF
    bool finalBreak = false;      // the text ended with a line break

    friend bool operator==(const FileText&, const FileText&) = default;
};

// Decodes UTF-8 when `bytes` is valid UTF-8 and Latin-1 otherwise.
QString decodeBytes(QByteArrayView bytes, Encoding* encoding = nullptr);

// Splits at every CR LF, lone CR and lone LF; each comes back as CR LF.
FileText decodeText(QByteArrayView bytes);

// Empty when a character has no place in the file's encoding (a Latin-1 file cannot take a euro
// sign, say): such a text cannot be written without changing bytes it does not own.
std::optional<QByteArray> encodeText(const FileText& text);

// The bytes the text takes in its file, with CR LF breaks and without the byte-order mark.
qsizetype textBytes(const FileText& text);

struct ReplaceSpec {
    QString search;
    QString replacement;
    bool ignoreCase = false;
};

// Replaces the first occurrence of the search string in lines, one line at a time. With ignoreCase
// only a to z and A to Z are taken as the same letters, so a match keeps its length and its place.
class LineReplacer {
public:
    explicit LineReplacer(const ReplaceSpec& spec);
    bool apply(QString& line);

private:
    const ReplaceSpec& spec_;
    QString foldedSearch_;
    QString foldedLine_;
};

bool replaceInLine(QString& line, const ReplaceSpec& spec);

struct LinesResult {
    bool replaced = false;
    // The line at which processing stopped because its replacement would take the text beyond
    // the capacity; it and the lines after it are left as they were.
    std::optional<qsizetype> stoppedAtLine;
};

LinesResult replaceLines(FileText& text, const ReplaceSpec& spec, qsizetype capacityBytes);

// The message that ends a run.
QString runEndMessage(bool replaced);

// The three lines shown when the search string, the replacement or the file is missing.
QStringList missingValuesLines();

} // namespace talun
