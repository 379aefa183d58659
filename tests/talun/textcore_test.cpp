#include "textcore.h"

#include <gtest/gtest.h>

using namespace talun;
using namespace Qt::StringLiterals;

namespace {

QByteArray bytes(const char* s, qsizetype n) {
    return QByteArray(s, n);
}

TextReplace replaced(const QByteArray& text, const ReplaceSpec& spec) {
    return replaceText(text, spec, MemoCapacityBytes);
}

struct LineCase {
    const char* name;
    QString search, replacement;
    bool ignoreCase;
    QString line, expected;
};

class LineReplaceTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReplaceTest, ReplacesFirstOccurrenceOnly) {
    const LineCase& c = GetParam();
    const TextReplace r = replaced(c.line.toUtf8(), {c.search, c.replacement, c.ignoreCase});
    EXPECT_EQ(QString::fromUtf8(r.bytes).toStdString(), c.expected.toStdString());
    EXPECT_EQ(r.replaced, c.line != c.expected);
}

const QString LongPrefix(300, u'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, LineReplaceTest,
    ::testing::Values(
        LineCase{"FirstOfTwo", "foo", "bar", false, "foo foo", "bar foo"},
        LineCase{"IgnoreCaseKeepsLaterMatch", "Begin", "End", true, "  BEGIN x := 1; begin",
                 "  End x := 1; begin"},
        LineCase{"MatchCaseLeavesLineAlone", "Begin", "End", false, "  BEGIN x := 1; begin",
                 "  BEGIN x := 1; begin"},
        LineCase{"IgnoreCaseOnlyAtoZ", u"\u00e4"_s, "ae", true, u"\u00c4rger"_s, u"\u00c4rger"_s},
        // The letters at both ends of the alphabet fold; the characters beside them do not.
        LineCase{"IgnoreCaseFoldsA", "a", "_", true, "xAy", "x_y"},
        LineCase{"IgnoreCaseFoldsZ", "z", "_", true, "xZy", "x_y"},
        LineCase{"IgnoreCaseLeavesTheCharacterBeforeA", "`", "_", true, "x@y", "x@y"},
        LineCase{"IgnoreCaseLeavesTheCharacterAfterZ", "{", "_", true, "x[y", "x[y"},
        LineCase{"ExactNonAsciiStillMatches", u"\u00e4"_s, "ae", true, u"B\u00e4r"_s, "Baer"},
        LineCase{"Banana", "a", "aa", false, "banana", "baanana"},
        LineCase{"NoOccurrence", "zzz", "y", true, "banana", "banana"},
        LineCase{"EmptySearchOccursNowhere", "", "y", false, "banana", "banana"},
        LineCase{"RestOfLineKeepsItsCase", "abc", "Q", true, "xABCabcABC", "xQabcABC"},
        LineCase{"EveryLineOnce", "o", "0", false, "foo\nboo\r\nzoo", "f0o\nb0o\r\nz0o"},
        LineCase{"LineLongerThan255", "needle", "pin", false, LongPrefix + "needle tail",
                 LongPrefix + "pin tail"},
        LineCase{"LineGrowsPast255", "x", QString(255, u'y'), false, LongPrefix,
                 QString(255, u'y') + QString(299, u'x')}),
    [](const auto& info) { return std::string(info.param.name); });

// A file has one form: UTF-8 when all of it is valid UTF-8, else Latin-1, and a replacement is
// written in it, plain ASCII lines included; only a line that is UTF-8 with non-ASCII characters
// keeps its own form in a Latin-1 file. A string given as bytes that are not UTF-8 matches and is
// written as exactly those bytes.
struct FormCase {
    const char* name;
    ReplaceSpec spec;
    QByteArray in, out;
};

class LineFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(LineFormTest, ReplacementsTakeTheFilesForm) {
    const FormCase& c = GetParam();
    const TextReplace r = replaced(c.in, c.spec);
    EXPECT_EQ(r.bytes.toStdString(), c.out.toStdString());
    EXPECT_EQ(r.replaced, c.in != c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LineFormTest,
    ::testing::Values(
        FormCase{"StrayByteElsewhereKeepsUtf8Line",
                 {u"\u00e9"_s, "e", false},
                 "caf\xC3\xA9\n\xFF stray\n",
                 "cafe\n\xFF stray\n"},
        FormCase{"AsciiLineOfLatin1FileTakesLatin1",
                 {"cafe", u"caf\u00e9"_s, false},
                 "cafe \xFF\ncafe\n",
                 "caf\xE9 \xFF\ncaf\xE9\n"},
        FormCase{"AsciiLineBeforeTheLatin1Line",
                 {"foo", u"\u00e4"_s, false},
                 "foo\nfoo \xE4\n",
                 "\xE4\n\xE4 \xE4\n"},
        FormCase{"AsciiLineOfUtf8FileTakesUtf8",
                 {"foo", u"\u00e4"_s, false},
                 "foo \xC3\xA4\nfoo\n",
                 "\xC3\xA4 \xC3\xA4\n\xC3\xA4\n"},
        FormCase{"AsciiFileIsUtf8", {"foo", u"\u00e4"_s, true}, "FOO\r\n", "\xC3\xA4\r\n"},
        FormCase{"Utf8LineOfLatin1FileKeepsItsForm",
                 {"foo", u"\u00e4"_s, false},
                 "foo \xC3\xA4\nfoo \xFF\nfoo\n",
                 "\xC3\xA4 \xC3\xA4\n\xE4 \xFF\n\xE4\n"},
        FormCase{"BomBeforeLatin1",
                 {"foo", u"\u00e4"_s, false},
                 "\xEF\xBB\xBF"
                 "foo\n\xE4\n",
                 "\xEF\xBB\xBF\xE4\n\xE4\n"},
        FormCase{"TypedSearchFindsBothForms",
                 {u"\u00e9"_s, "E", false},
                 "\xE9t\xE9\n\xC3\xA9t\xC3\xA9\n",
                 "Et\xE9\nEt\xC3\xA9\n"},
        FormCase{"ByteSearchMatchesOnlyItsBytes",
                 {u"\u00e9"_s, "E", false, true},
                 "\xE9t\xE9\n\xC3\xA9t\xC3\xA9\n",
                 "Et\xE9\n\xC3\xA9t\xC3\xA9\n"},
        FormCase{"ByteReplacementIsWrittenAsGiven",
                 {"e", u"\u00e9"_s, false, false, true},
                 "caf\xC3\xA9 e\n",
                 "caf\xC3\xA9 \xE9\n"},
        FormCase{"ByteSearchInsideUtf8Bytes",
                 {QString(QChar(0xA9)), "!", false, true},
                 "caf\xC3\xA9\n",
                 "caf\xC3!\n"},
        FormCase{"IgnoreCaseInLatin1Line", {"foo", "bar", true}, "\xE4 FOO\n", "\xE4 bar\n"},
        FormCase{"ByteOrderMarkIsNotText",
                 {u"\u00e9"_s, "e", false},
                 "\xEF\xBB\xBF\xC3\xA9",
                 "\xEF\xBB\xBF"
                 "e"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain ASCII line of a Latin-1 file is Latin-1 too: a euro sign has no place in it.
TEST(LineFormTest, ReplacementThatALatin1LineCannotTakeChangesNothing) {
    const std::pair<QByteArray, qsizetype> cases[] = {{"ok foo\nfoo \xE9\n", 0},
                                                      {"ok\nfoo \xE9\n", 1}};
    for (const auto& [in, line] : cases) {
        const TextReplace r = replaced(in, {"foo", u"\u20ac"_s, false});
        EXPECT_FALSE(r.replaced);
        EXPECT_EQ(r.unwritableLine, line);
        EXPECT_EQ(r.bytes, in);
    }
    EXPECT_TRUE(replaced("ok foo\nfoo \xC3\xA9\n", {"foo", u"\u20ac"_s, false}).replaced);
}

struct BreakCase {
    const char* name;
    QByteArray in;
    QStringList lines;
    QList<LineBreak> breaks;
};

class LineBreakTest : public ::testing::TestWithParam<BreakCase> {};

TEST_P(LineBreakTest, EveryBreakIsKept) {
    const BreakCase& c = GetParam();
    const FileText text = decodeText(c.in);
    EXPECT_EQ(text.lines, c.lines);
    EXPECT_EQ(text.breaks, c.breaks);
    EXPECT_EQ(encodeText(text), c.in);
    // A replacement changes the match and nothing of the breaks around it.
    QByteArray expected = c.in;
    expected.replace("a", "Z");
    EXPECT_EQ(replaced(c.in, {"a", "Z", false}).bytes, expected);
}

using LB = LineBreak;
INSTANTIATE_TEST_SUITE_P(
    Breaks, LineBreakTest,
    ::testing::Values(BreakCase{"Empty", "", {""}, {LB::None}},
                      BreakCase{"OnlyCrLf", "\r\n", {""}, {LB::CrLf}},
                      BreakCase{"CrLf", "a\r\nb\r\n", {"a", "b"}, {LB::CrLf, LB::CrLf}},
                      BreakCase{"NoFinalBreak", "a\nb", {"a", "b"}, {LB::Lf, LB::None}},
                      BreakCase{"Lf", "a\nb\n", {"a", "b"}, {LB::Lf, LB::Lf}},
                      BreakCase{"LoneCr", "a\rb", {"a", "b"}, {LB::Cr, LB::None}},
                      BreakCase{
                          "CrThenCrLf", "a\r\r\nb", {"a", "", "b"}, {LB::Cr, LB::CrLf, LB::None}},
                      BreakCase{"LfThenCr", "a\n\rb", {"a", "", "b"}, {LB::Lf, LB::Cr, LB::None}},
                      BreakCase{"EmptyLinesAtEnd", "a\n\n", {"a", ""}, {LB::Lf, LB::Lf}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BytesCase {
    const char* name;
    QByteArray bytes;
    QList<Encoding> encodings;
    Encoding file;
};

class RoundTripTest : public ::testing::TestWithParam<BytesCase> {};

// A text decoded and encoded again comes back byte for byte, whatever it holds.
TEST_P(RoundTripTest, UntouchedBytesComeBackAsTheyWere) {
    const BytesCase& c = GetParam();
    const FileText text = decodeText(c.bytes);
    EXPECT_EQ(text.encodings, c.encodings);
    EXPECT_EQ(text.encoding, c.file);
    EXPECT_EQ(encodeText(text), c.bytes);
}

using E = Encoding;
INSTANTIATE_TEST_SUITE_P(
    Bytes, RoundTripTest,
    ::testing::Values(
        BytesCase{"Ascii", "plain text\r\n", {E::Utf8}, E::Utf8},
        BytesCase{
            "Utf8", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80\n", {E::Utf8}, E::Utf8},
        BytesCase{"MixedLines",
                  "gr\xFC\xDF\r\n\xC3\xBC\n\xA0nbsp\xFF",
                  {E::Latin1, E::Utf8, E::Latin1},
                  E::Latin1},
        BytesCase{
            "AsciiLinesOfLatin1File", "ok\n\xE4\nok", {E::Latin1, E::Latin1, E::Latin1}, E::Latin1},
        BytesCase{"AsciiLinesOfUtf8File", "ok\n\xC3\xA4\nok", {E::Utf8, E::Utf8, E::Utf8}, E::Utf8},
        BytesCase{"TruncatedUtf8", "ok \xE2\x82", {E::Latin1}, E::Latin1},
        BytesCase{"OverlongSlash", "\xC0\xAF", {E::Latin1}, E::Latin1},
        BytesCase{"EncodedSurrogate", "\xED\xA0\x80", {E::Latin1}, E::Latin1},
        BytesCase{"Bom", "\xEF\xBB\xBFwith mark\r\n", {E::Utf8}, E::Utf8},
        BytesCase{"TwoBoms", "\xEF\xBB\xBF\xEF\xBB\xBFtwice", {E::Utf8}, E::Utf8},
        BytesCase{"BomBeforeLatin1", "\xEF\xBB\xBF\xE4", {E::Latin1}, E::Latin1},
        BytesCase{"SeparatorsAndNonCharacters",
                  "a\xE2\x80\xA9"
                  "b\xE2\x80\xA8"
                  "c\xEF\xB7\x90",
                  {E::Utf8},
                  E::Utf8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeTest, Latin1LineRefusesCharactersBeyondLatin1) {
    FileText text = decodeText("caf\xE9\nok\n\xC3\xA4");
    text.lines[0] = u"\u20ac"_s;
    EXPECT_EQ(encodeText(text), std::nullopt);
    text.lines[0] = u"\u00ff"_s;
    text.lines[1] = u"\u20ac"_s; // an ASCII line of a Latin-1 file is Latin-1
    EXPECT_EQ(encodeText(text), std::nullopt);
    text.lines[1] = u"\u00e9"_s;
    text.lines[2] = u"\u20ac"_s; // a UTF-8 line takes it
    EXPECT_EQ(encodeText(text), QByteArray("\xFF\n\xE9\n\xE2\x82\xAC"));
}

TEST(NotTextTest, NulBytesAndUtf16AreNotText) {
    const std::pair<QByteArray, bool> cases[] = {
        {"plain\n", true},
        {"latin \xE9\n", true},
        {"", true},
        {bytes("a\0b", 3), false},
        {bytes("a\0b\0\n\0", 6), false},            // UTF-16 without a mark
        {bytes("\xFF\xFE\x61\x00", 4), false},      // little-endian mark
        {"\xFE\xFF\x4E\x2D", false},                // big-endian mark, no NUL
        {bytes("\x1F\x8B\x08\x00\x00", 5), false}}; // gzip header
    for (const auto& [in, text] : cases)
        EXPECT_EQ(notTextReason(in).has_value(), !text) << in.toHex().toStdString();
    EXPECT_EQ(notTextReason("\xFE\xFF"), "not a text file");
}

TEST(TextBytesTest, CountsEveryBreakAsTwoBytes) {
    const std::pair<QByteArray, qsizetype> cases[] = {{"", 0},
                                                      {"ab\ncd\n", 8},
                                                      {"ab\r\ncd\r", 8},
                                                      {"\xEF\xBB\xBF\xE2\x82\xAC", 3},
                                                      {"\xE4\xE4\r", 4}};
    for (const auto& [in, n] : cases) {
        EXPECT_EQ(countedBytes(in), n) << in.toStdString();
        EXPECT_EQ(textBytes(decodeText(in)), n) << in.toStdString();
    }
}

QByteArray linesOf(int count, qsizetype lineLength, const char* lineBreak) {
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += 'x' + QByteArray(lineLength - 1, 'a') + (i + 1 < count ? lineBreak : "");
    return text;
}

TEST(ReplaceTextTest, StopsAtTheLineThatWouldOverflow) {
    // 10 lines of 98 bytes and 9 breaks counted as two: 998 bytes, whether LF or CR LF.
    for (const char* lineBreak : {"\n", "\r\n"}) {
        const QByteArray in = linesOf(10, 98, lineBreak);
        const TextReplace r = replaceText(in, {"x", "yyyyy", false}, 1010);
        EXPECT_TRUE(r.replaced);
        ASSERT_EQ(r.stoppedAtLine, 3); // three lines grew by 4 bytes each: 1010 reached
        const QList<QByteArray> lines = r.bytes.split('\n');
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(lines[i].startsWith(i < 3 ? "yyyyy" : "xa")) << i;
        EXPECT_EQ(countedBytes(r.bytes), 1010);
    }
}

TEST(ReplaceTextTest, ShrinkingNeverStops) {
    const QByteArray in = linesOf(5, 10, "\n");
    const TextReplace r = replaceText(in, {"aa", "b", false}, countedBytes(in));
    EXPECT_TRUE(r.replaced);
    EXPECT_EQ(r.stoppedAtLine, std::nullopt);
    EXPECT_EQ(r.bytes, QByteArray("xbaaaaaaa\n").repeated(4) + "xbaaaaaaa");
}

// An edit in the memo's flat text, where every break is one LF.
struct EditCase {
    const char* name;
    QByteArray in;
    qsizetype from, to;
    QString typed;
    QByteArray out;
};

class EditFlatTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditFlatTest, UntouchedLinesKeepTheirBreaksAndForms) {
    const EditCase& c = GetParam();
    FileText text = decodeText(c.in);
    editFlat(text, c.from, c.to, c.typed);
    EXPECT_EQ(encodeText(text), c.out);
    EXPECT_EQ(text, decodeText(c.out)); // the same lists as the file would give
}

INSTANTIATE_TEST_SUITE_P(
    Edits, EditFlatTest,
    ::testing::Values(
        EditCase{"TypeInLine", "ab\r\ncd\n", 5, 5, "!", "ab\r\ncd!\n"},
        EditCase{"TypedBreakIsTheFilesFirst", "ab\r\ncd\n", 1, 1, "\n", "a\r\nb\r\ncd\n"},
        EditCase{"JoinTakesTheLaterBreak", "ab\rcd\n", 2, 3, "", "abcd\n"},
        EditCase{"AfterTheFinalBreak", "ab\r\n", 3, 3, "x", "ab\r\nx"},
        EditCase{"DeleteTheFinalBreak", "ab\r\n", 2, 3, "", "ab"},
        EditCase{"NoBreakYetTypesLf", "ab", 2, 2, "\n\n", "ab\n\n"},
        EditCase{"Latin1LineStaysLatin1", "\xE9t\xE9\nok", 1, 2, u"\u00e8"_s, "\xE9\xE8\xE9\nok"},
        EditCase{"AsciiLineOfLatin1FileTakesLatin1", "ok\n\xE4", 2, 2, u"\u00e9"_s, "ok\xE9\n\xE4"},
        EditCase{"AfterTheFinalBreakTakesTheFilesForm", "\xE4\n\xC3\xA4\n", 4, 4, u"\u00e9"_s,
                 "\xE4\n\xC3\xA4\n\xE9"},
        EditCase{"ReplaceAcrossLines", "one\ntwo\r\nthree\r", 2, 10, "X", "onXree\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CharacterCountTest, PairsOfSurrogatesCountOnce) {
    EXPECT_EQ(characterCount(u"abc"), 3);
    EXPECT_EQ(characterCount(u"\U0001F600x"_s), 2);
    EXPECT_EQ(characterCount(QString(255, QChar(0xD83D)).replace(QChar(0xD83D), u"\U0001F600"_s)),
              255);
}

} // namespace
