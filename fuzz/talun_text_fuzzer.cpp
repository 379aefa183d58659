// TALUN's line replacement on any bytes with any strings. With ASCII strings the result must
// equal a small model of the rule (the first match in every line, ASCII letters alike with
// ignore case, the capacity counting each break as two); with any strings, a text without a
// replacement comes back byte for byte, every break is kept and the capacity holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "talun/textcore.h"

namespace {

struct Line {
    std::size_t start, end; // the line's own bytes
    std::string brk;        // "", "\n", "\r\n" or "\r"
};

std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        lines.push_back({start, i, crlf ? "\r\n" : std::string(1, text[i])});
        if (crlf) ++i;
        start = i + 1;
    }
    lines.push_back({start, text.size(), ""});
    return lines;
}

// The CR and LF bytes of the text, in order.
std::string BreakBytes(const std::string& text) {
    std::string breaks;
    for (char c : text)
        if (c == '\r' || c == '\n') breaks += c;
    return breaks;
}

long Counted(const std::string& text) {
    long n = static_cast<long>(text.size());
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) n -= 3;
    for (const Line& l : SplitLines(text))
        n += l.brk.size() == 1; // a lone CR or LF counts as two
    return n;
}

std::string Folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Model {
    std::string bytes;
    bool replaced = false;
    std::optional<long> stoppedAtLine;
};

Model Replace(const std::string& text, const std::string& search, const std::string& replacement,
              bool ignoreCase, long capacity) {
    Model m;
    m.bytes = text;
    if (search.empty()) return m;
    const std::string haystack = ignoreCase ? Folded(text) : text;
    const std::string needle = ignoreCase ? Folded(search) : search;
    long counted = Counted(text);
    std::string out;
    std::size_t copied = 0;
    long index = 0;
    for (const Line& l : SplitLines(text)) {
        const std::size_t at = haystack.substr(l.start, l.end - l.start).find(needle);
        if (at != std::string::npos) {
            const long grown =
                counted - static_cast<long>(search.size()) + static_cast<long>(replacement.size());
            if (grown > capacity) {
                m.stoppedAtLine = index;
                break;
            }
            out += text.substr(copied, l.start + at - copied) + replacement;
            copied = l.start + at + search.size();
            counted = grown;
            m.replaced = true;
        }
        ++index;
    }
    if (m.replaced) m.bytes = out + text.substr(copied);
    return m;
}

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "talun_text: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool ignoreCase = data[0] & 1;
    const bool asciiOnly = !(data[0] & 2);
    const std::size_t searchLength = data[1] % 12, replacementLength = data[2] % 12;
    const long slack = data[3];
    data += 4;
    size -= 4;
    if (size < searchLength + replacementLength) return 0;
    std::string search(reinterpret_cast<const char*>(data), searchLength);
    std::string replacement(reinterpret_cast<const char*>(data + searchLength), replacementLength);
    const std::string text(reinterpret_cast<const char*>(data + searchLength + replacementLength),
                           size - searchLength - replacementLength);
    if (asciiOnly) {
        for (char& c : search)
            c = static_cast<char>((c & 0x7F) | (c == 0 ? 1 : 0));
        for (char& c : replacement)
            c = static_cast<char>((c & 0x7F) | (c == 0 ? 1 : 0));
    }
    talun::ReplaceSpec spec;
    spec.search = QString::fromUtf8(search);
    spec.replacement = QString::fromUtf8(replacement);
    spec.ignoreCase = ignoreCase;
    // Room for a little more than the text holds, so that the capacity is met now and then.
    const long capacity = Counted(text) + slack - 128;
    const talun::TextReplace got = talun::replaceText(
        QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), spec, capacity);
    const std::string bytes = got.bytes.toStdString();

    if (!got.replaced) Check(bytes == text, "nothing replaced, yet the bytes changed");
    // A replacement may bring breaks of its own (a command line can give one); every other
    // break stays where it was.
    const bool bringsBreaks = replacement.find_first_of("\r\n") != std::string::npos;
    if (got.replaced && !bringsBreaks) {
        // Every break is kept as the bytes it was. (Taking "abc" out of "x\rabc\n" leaves
        // "x\r\n", which reads as one CR LF: the bytes are the ones asked for, as sed gives.)
        Check(BreakBytes(bytes) == BreakBytes(text), "a line break was lost or added");
    }
    if (got.replaced)
        Check(Counted(bytes) <= std::max(capacity, Counted(text)) || bringsBreaks,
              "the text outgrew its capacity");
    if (asciiOnly) {
        const Model want = Replace(text, search, replacement, ignoreCase, capacity);
        Check(got.replaced == want.replaced, "replaced differs from the model");
        Check(bytes == want.bytes, "the bytes differ from the model");
        Check(got.stoppedAtLine.has_value() == want.stoppedAtLine.has_value() &&
                  (!want.stoppedAtLine || *got.stoppedAtLine == *want.stoppedAtLine),
              "the line where replacing stopped differs from the model");
        Check(!got.unwritableLine, "an ASCII replacement found a line it cannot be written in");
    }
    return 0;
}
