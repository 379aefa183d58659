#include "textcore.h"

#include <QStringDecoder>

namespace talun {

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';
const QByteArray Utf8Bom("\xEF\xBB\xBF", 3);

qsizetype utf8Length(QStringView s) {
    qsizetype n = 0;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        // A surrogate pair takes four bytes, two for each half.
        n += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return n;
}

qsizetype encodedLength(QStringView s, Encoding encoding) {
    return encoding == Encoding::Latin1 ? s.size() : utf8Length(s);
}

void foldAsciiInto(QStringView from, QString& to) {
    to.resize(from.size());
    QChar* out = to.data();
    for (QChar c : from) {
        const char16_t u = c.unicode();
        *out++ = QChar(u >= u'a' && u <= u'z' ? char16_t(u - (u'a' - u'A')) : u);
    }
}

} // namespace

QString decodeBytes(QByteArrayView bytes, Encoding* encoding) {
    // ConvertInitialBom: a byte-order mark the caller left in the bytes is text and stays.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    const bool valid = !utf8.hasError();
    if (encoding) *encoding = valid ? Encoding::Utf8 : Encoding::Latin1;
    return valid ? text : QString::fromLatin1(bytes);
}

FileText decodeText(QByteArrayView bytes) {
    FileText text;
    if (bytes.startsWith(QByteArrayView(Utf8Bom))) {
        text.bom = Utf8Bom;
        bytes = bytes.sliced(Utf8Bom.size());
    }
    const QString all = decodeBytes(bytes, &text.encoding);
    text.lines.clear();
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QChar c = all[i];
        if (c != CR && c != LF) continue;
        text.lines.append(all.sliced(start, i - start));
        if (c == CR && i + 1 < all.size() && all[i + 1] == LF) ++i;
        start = i + 1;
    }
    text.finalBreak = !all.isEmpty() && start == all.size();
    if (!text.finalBreak) text.lines.append(all.sliced(start));
    return text;
}

std::optional<QByteArray> encodeText(const FileText& text) {
    QString all = text.lines.join(QLatin1StringView("\r\n"));
    if (text.finalBreak) all += QLatin1StringView("\r\n");
    if (text.encoding == Encoding::Utf8) return text.bom + all.toUtf8();
    for (QChar c : all)
        if (c.unicode() > 0xFF) return std::nullopt;
    return text.bom + all.toLatin1();
}

qsizetype textBytes(const FileText& text) {
    qsizetype n = 0;
    for (const QString& line : text.lines)
        n += encodedLength(line, text.encoding);
    const qsizetype breaks = text.lines.size() - (text.finalBreak ? 0 : 1);
    return n + 2 * breaks;
}

LineReplacer::LineReplacer(const ReplaceSpec& spec) : spec_(spec) {
    if (spec_.ignoreCase) foldAsciiInto(spec_.search, foldedSearch_);
}

bool LineReplacer::apply(QString& line) {
    // An empty search string occurs nowhere, rather than before every character.
    if (spec_.search.isEmpty()) return false;
    qsizetype at;
    if (spec_.ignoreCase) {
        foldAsciiInto(line, foldedLine_);
        at = foldedLine_.indexOf(foldedSearch_);
    } else {
        at = line.indexOf(spec_.search);
    }
    if (at < 0) return false;
    line.replace(at, spec_.search.size(), spec_.replacement);
    return true;
}

bool replaceInLine(QString& line, const ReplaceSpec& spec) {
    return LineReplacer(spec).apply(line);
}

LinesResult replaceLines(FileText& text, const ReplaceSpec& spec, qsizetype capacityBytes) {
    LinesResult result;
    LineReplacer replacer(spec);
    qsizetype bytes = textBytes(text);
    QString line;
    for (qsizetype i = 0; i < text.lines.size(); ++i) {
        line = text.lines[i];
        if (!replacer.apply(line)) continue;
        const qsizetype grown = bytes - encodedLength(text.lines[i], text.encoding) +
                                encodedLength(line, text.encoding);
        if (grown > capacityBytes) {
            result.stoppedAtLine = i;
            break;
        }
        bytes = grown;
        text.lines[i] = line;
        result.replaced = true;
    }
    return result;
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
