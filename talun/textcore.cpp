#include "textcore.h"

#include <cstring>

namespace talun {

namespace {

const QByteArrayView Utf8Bom("\xEF\xBB\xBF", 3);

qsizetype bomLength(QByteArrayView bytes) {
    return bytes.startsWith(Utf8Bom) ? Utf8Bom.size() : 0;
}

// Calls `line(start, end, lineBreak)` for every line of `bytes` after the byte-order mark, in
// order, until it answers false. A text always has at least one line, perhaps empty; a break at
// the very end ends the last line and starts none.
template <typename Line> void forEachLine(QByteArrayView bytes, Line line) {
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    for (qsizetype start = bomLength(bytes);;) {
        qsizetype end = start;
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        LineBreak lineBreak = LineBreak::None;
        qsizetype next = size;
        if (end < size && data[end] == '\n') {
            lineBreak = LineBreak::Lf;
            next = end + 1;
        } else if (end < size) {
            const bool crLf = end + 1 < size && data[end + 1] == '\n';
            lineBreak = crLf ? LineBreak::CrLf : LineBreak::Cr;
            next = end + (crLf ? 2 : 1);
        }
        if (!line(start, end, lineBreak) || next == size) return;
        start = next;
    }
}

QByteArrayView breakBytes(LineBreak lineBreak) {
    switch (lineBreak) {
    case LineBreak::Lf:
        return "\n";
    case LineBreak::CrLf:
        return "\r\n";
    case LineBreak::Cr:
        return "\r";
    case LineBreak::None:
        break;
    }
    return {};
}

qsizetype utf8Length(QStringView s) {
    qsizetype n = 0;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        // A surrogate pair takes four bytes, two for each half.
        n += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return n;
}

// QString::fromUtf8 drops a byte-order mark at the start, which in a line is text.
QString fromUtf8Line(QByteArrayView line) {
    QString text;
    while (line.startsWith(Utf8Bom)) {
        text += QChar(0xFEFF);
        line = line.sliced(Utf8Bom.size());
    }
    return text + QString::fromUtf8(line);
}

bool isAscii(QByteArrayView bytes) {
    for (char c : bytes)
        if (uchar(c) >= 0x80) return false;
    return true;
}

// A byte-order mark is valid UTF-8 too, so the whole of `bytes` can be looked at.
Encoding fileForm(QByteArrayView bytes) {
    return bytes.isValidUtf8() ? Encoding::Utf8 : Encoding::Latin1;
}

Encoding lineForm(QByteArrayView line, Encoding file) {
    if (file == Encoding::Utf8 || isAscii(line)) return file;
    return line.isValidUtf8() ? Encoding::Utf8 : Encoding::Latin1;
}

bool fitsLatin1(QStringView s) {
    for (QChar c : s)
        if (c.unicode() > 0xFF) return false;
    return true;
}

void foldAscii(QByteArray& bytes) {
    for (char& c : bytes)
        if (c >= 'a' && c <= 'z') c = char(c - ('a' - 'A'));
}

// The search and replacement as the bytes they take in a line of one form.
struct Form {
    QByteArray search, replacement;
    bool canMatch = true; // the search string has a place in such a line
    bool canWrite = true; // and so has the replacement
};

std::optional<QByteArray> bytesIn(Encoding encoding, const QString& s, bool isBytes) {
    if (isBytes) return s.toLatin1();
    if (encoding == Encoding::Utf8) return s.toUtf8();
    if (!fitsLatin1(s)) return std::nullopt;
    return s.toLatin1();
}

Form formFor(Encoding encoding, const ReplaceSpec& spec) {
    Form form;
    const std::optional<QByteArray> search = bytesIn(encoding, spec.search, spec.searchIsBytes);
    const std::optional<QByteArray> replacement =
        bytesIn(encoding, spec.replacement, spec.replacementIsBytes);
    // An empty search string occurs nowhere, rather than before every character.
    form.canMatch = search && !search->isEmpty();
    form.canWrite = replacement.has_value();
    if (search) form.search = *search;
    if (replacement) form.replacement = *replacement;
    if (spec.ignoreCase) foldAscii(form.search);
    return form;
}

} // namespace

LineBreak FileText::typedBreak() const {
    for (LineBreak b : breaks)
        if (b != LineBreak::None) return b;
    return LineBreak::Lf;
}

std::optional<QString> notTextReason(QByteArrayView bytes) {
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF") ||
        std::memchr(bytes.data(), 0, size_t(bytes.size())))
        return QStringLiteral("not a text file");
    return std::nullopt;
}

qsizetype countedBytes(QByteArrayView bytes) {
    qsizetype n = bytes.size() - bomLength(bytes);
    forEachLine(bytes, [&](qsizetype, qsizetype, LineBreak b) {
        if (b == LineBreak::Lf || b == LineBreak::Cr) ++n;
        return true;
    });
    return n;
}

FileText decodeText(QByteArrayView bytes) {
    FileText text;
    text.bom = bytes.first(bomLength(bytes)).toByteArray();
    text.lines.clear();
    text.breaks.clear();
    text.encodings.clear();
    text.encoding = fileForm(bytes);
    forEachLine(bytes, [&](qsizetype start, qsizetype end, LineBreak b) {
        const QByteArrayView line = bytes.sliced(start, end - start);
        const Encoding form = lineForm(line, text.encoding);
        text.lines.append(form == Encoding::Utf8 ? fromUtf8Line(line) : QString::fromLatin1(line));
        text.breaks.append(b);
        text.encodings.append(form);
        return true;
    });
    return text;
}

std::optional<QByteArray> encodeText(const FileText& text) {
    QByteArray out = text.bom;
    out.reserve(text.bom.size() + textBytes(text));
    for (qsizetype i = 0; i < text.lines.size(); ++i) {
        const QString& line = text.lines[i];
        if (text.encodings[i] == Encoding::Utf8) {
            out += line.toUtf8();
        } else {
            if (!fitsLatin1(line)) return std::nullopt;
            out += line.toLatin1();
        }
        out += breakBytes(text.breaks[i]);
    }
    return out;
}

qsizetype textBytes(const FileText& text) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.lines.size(); ++i) {
        const QString& line = text.lines[i];
        n += text.encodings[i] == Encoding::Latin1 ? line.size() : utf8Length(line);
        if (text.breaks[i] != LineBreak::None) n += 2;
    }
    return n;
}

QString flatText(const FileText& text) {
    QString flat = text.lines.join(u'\n');
    if (text.finalBreak()) flat += u'\n';
    return flat;
}

void editFlat(FileText& text, qsizetype from, qsizetype to, QStringView typed) {
    const LineBreak typedBreak = text.typedBreak();
    // After a final break the flat text goes on with an empty line that the text does not list.
    if (text.finalBreak()) {
        text.lines.append(QString());
        text.breaks.append(LineBreak::None);
        text.encodings.append(text.encoding);
    }
    const auto locate = [&](qsizetype at) {
        qsizetype line = 0;
        while (line + 1 < text.lines.size() && at > text.lines[line].size()) {
            at -= text.lines[line].size() + 1;
            ++line;
        }
        return std::pair{line, qMin(at, text.lines[line].size())};
    };
    const auto [firstLine, firstColumn] = locate(from);
    const auto [lastLine, lastColumn] = locate(qMax(from, to));
    QString joined = text.lines[firstLine].first(firstColumn);
    joined += typed;
    joined += QStringView(text.lines[lastLine]).sliced(lastColumn);
    const LineBreak lastBreak = text.breaks[lastLine];
    const Encoding encoding = text.encodings[firstLine];
    const qsizetype removed = lastLine - firstLine + 1;
    text.lines.remove(firstLine, removed);
    text.breaks.remove(firstLine, removed);
    text.encodings.remove(firstLine, removed);
    const QStringList parts = joined.split(u'\n');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        text.lines.insert(firstLine + i, parts[i]);
        text.breaks.insert(firstLine + i, i + 1 < parts.size() ? typedBreak : lastBreak);
        text.encodings.insert(firstLine + i, encoding);
    }
    if (text.lines.size() > 1 && text.lines.last().isEmpty() &&
        text.breaks.last() == LineBreak::None) {
        text.lines.removeLast();
        text.breaks.removeLast();
        text.encodings.removeLast();
    }
}

TextReplace replaceText(QByteArrayView bytes, const ReplaceSpec& spec, qsizetype capacityBytes) {
    TextReplace result;
    const Form utf8 = formFor(Encoding::Utf8, spec);
    const Form latin1 = formFor(Encoding::Latin1, spec);
    // With ASCII strings, the common case, both forms take the same bytes and no line needs to
    // be looked at for its form.
    const bool sameForms = utf8.search == latin1.search && utf8.replacement == latin1.replacement &&
                           utf8.canMatch == latin1.canMatch && utf8.canWrite == latin1.canWrite;
    if (!utf8.canMatch && !latin1.canMatch) {
        result.bytes = bytes.toByteArray();
        return result;
    }
    QByteArray folded;
    QByteArrayView haystack = bytes;
    if (spec.ignoreCase) {
        folded = bytes.toByteArray();
        foldAscii(folded);
        haystack = folded;
    }
    const Encoding file = sameForms ? Encoding::Utf8 : fileForm(bytes);
    qsizetype counted = countedBytes(bytes);
    QByteArray out;
    qsizetype copied = 0;
    qsizetype index = 0;
    forEachLine(bytes, [&](qsizetype start, qsizetype end, LineBreak) {
        const qsizetype line = index++;
        const Form& form =
            sameForms || lineForm(bytes.sliced(start, end - start), file) == Encoding::Utf8
                ? utf8
                : latin1;
        if (!form.canMatch) return true;
        const qsizetype at = haystack.sliced(start, end - start).indexOf(form.search);
        if (at < 0) return true;
        if (!form.canWrite) {
            result.unwritableLine = line;
            return false;
        }
        const qsizetype grown = counted - form.search.size() + form.replacement.size();
        if (grown > capacityBytes) {
            result.stoppedAtLine = line;
            return false;
        }
        if (out.isEmpty()) out.reserve(bytes.size() + 64);
        out.append(bytes.sliced(copied, start + at - copied));
        out.append(form.replacement);
        copied = start + at + form.search.size();
        counted = grown;
        result.replaced = true;
        return true;
    });
    if (result.unwritableLine) {
        result.replaced = false;
        result.stoppedAtLine.reset();
        result.bytes = bytes.toByteArray();
    } else if (result.replaced) {
        out.append(bytes.sliced(copied));
        result.bytes = std::move(out);
    } else {
        result.bytes = bytes.toByteArray();
    }
    return result;
}

qsizetype characterCount(QStringView s) {
    qsizetype n = s.size();
    for (QChar c : s)
        if (c.isHighSurrogate()) --n;
    return n;
}

QString runEndMessage(bool replaced) {
    return replaced ? QStringLiteral("finished replacing strings in selected files.")
                    : QStringLiteral("did not find any strings to replace in selected files.");
}

QStringList missingValuesLines() {
    return {QStringLiteral("You cannot automatically replace until you have"),
            QStringLiteral("entered the SearchString, entered the ReplaceString and "),
            QStringLiteral("selected at least one file.")};
}

} // namespace talun
