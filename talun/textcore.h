// The replace core: a file's text as the memo holds it, and the line replacement.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace talun {

// The memo holds at most this many bytes of text, counting every line break as two bytes (as CR
// LF) and leaving out a UTF-8 byte-order mark.
inline constexpr qsizetype MemoCapacityBytes = 32758;

// The search and replacement strings are at most this many characters.
inline constexpr qsizetype MaxStringLength = 255;

// A file is UTF-8 when all of it is valid UTF-8, and Latin-1 (each byte one character) otherwise.
// A plain ASCII line takes the file's form, so that whatever is put into it is written as the
// rest of the file is; a line with non-ASCII characters that is valid UTF-8 keeps that form even
// in a Latin-1 file, and any other line is Latin-1.
enum class Encoding : quint8 { Utf8, Latin1 };

// The break that ends a line in its file; the last line may have none.
enum class LineBreak : quint8 { None, Lf, CrLf, Cr };

// A file's text split into lines, with what is needed to give back every byte that an edit does
// not touch. The three lists are always of one length.
struct FileText {
    QByteArray bom;                            // a UTF-8 byte-order mark, as it stood
    QStringList lines{QString()};              // never holds CR or LF
    QList<LineBreak> breaks{LineBreak::None};  // only the last line may have none
    QList<Encoding> encodings{Encoding::Utf8}; // the form each line has in the file
    Encoding encoding = Encoding::Utf8;        // the file's own form

    bool finalBreak() const { return breaks.last() != LineBreak::None; }
    // The break a line typed into this text gets: the file's first, or LF in a file without any.
    LineBreak typedBreak() const;

    friend bool operator==(const FileText&, const FileText&) = default;
};

// Why `bytes` cannot be taken as text, or empty when they can: a NUL byte (binary files, and the
// NUL pattern of UTF-16 text) or a UTF-16 byte-order mark.
std::optional<QString> notTextReason(QByteArrayView bytes);

// The bytes the text takes as the memo counts them: the file's bytes without the byte-order mark,
// with each break counted as two.
qsizetype countedBytes(QByteArrayView bytes);

// Splits at every CR LF, lone CR and lone LF, keeping which it was, and decodes each line in its
// form within the file.
FileText decodeText(QByteArrayView bytes);

// Empty when a character has no place in its line's form (a Latin-1 line cannot take a euro sign,
// say): such a text cannot be written without changing bytes it does not own.
std::optional<QByteArray> encodeText(const FileText& text);

// The bytes the text takes as the memo counts them.
qsizetype textBytes(const FileText& text);

// The text as one string with a LF for every break, as an editor shows it.
QString flatText(const FileText& text);

// Replaces the stretch [from, to) of flatText(text) with `typed`, in which LF is a line break.
// Lines the stretch does not touch keep their breaks and forms; a typed break is typedBreak(),
// typed text takes the form of the line it goes into, and a line begun after the final break
// takes the file's.
void editFlat(FileText& text, qsizetype from, qsizetype to, QStringView typed);

struct ReplaceSpec {
    QString search;
    QString replacement;
    bool ignoreCase = false;
    // The string stands for bytes that are not UTF-8, one character (up to U+00FF) for each
    // byte, as a command line may give them: it matches and is written as exactly those bytes.
    bool searchIsBytes = false;
    bool replacementIsBytes = false;
};

struct TextReplace {
    QByteArray bytes; // the text after the replacement; the bytes given when nothing changed
    bool replaced = false;
    // The line at which replacing stopped because its replacement would take the text beyond the
    // capacity; it and the lines after it are left as they were.
    std::optional<qsizetype> stoppedAtLine;
    // The first line in which a match was found that the replacement cannot be written into (a
    // Latin-1 line, plain ASCII ones of a Latin-1 file among them, and a replacement with
    // characters beyond Latin-1). Nothing is replaced then.
    std::optional<qsizetype> unwritableLine;
};

// Replaces the first occurrence of the search string in every line of a file's text, each
// searched for and written in the line's form within the file. With ignoreCase only a to z and
// A to Z are taken as the same letters, so a match keeps its length and its place. Bytes outside
// the matches are never touched.
TextReplace replaceText(QByteArrayView bytes, const ReplaceSpec& spec, qsizetype capacityBytes);

// The number of characters in `s`, a pair of surrogates counting as one.
qsizetype characterCount(QStringView s);

// The message that ends a run.
QString runEndMessage(bool replaced);

// The three lines shown when the search string, the replacement or the file is missing.
QStringList missingValuesLines();

} // namespace talun
