#include "textcore.h"

#include <gtest/gtest.h>

using namespace talun;
using namespace Qt::StringLiterals;

namespace {

QByteArray bytes(const char* s, qsizetype n) {
    return QByteArray(s, n);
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
    QString line = c.line;
    const bool replaced = replaceInLine(line, {c.search, c.replacement, c.ignoreCase});
    EXPECT_EQ(line.toStdString(), c.expected.toStdString());
    EXPECT_EQ(replaced, c.line != c.expected);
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
        LineCase{"ExactNonAsciiStillMatches", u"\u00e4"_s, "ae", true, u"B\u00e4r"_s, "Baer"},
        LineCase{"Banana", "a", "aa", false, "banana", "baanana"},
        LineCase{"NoOccurrence", "zzz", "y", true, "banana", "banana"},
        LineCase{"EmptySearchOccursNowhere", "", "y", false, "banana", "banana"},
        LineCase{"RestOfLineKeepsItsCase", "abc", "Q", true, "xABCabcABC", "xQabcABC"},
        LineCase{"LineLongerThan255", "needle", "pin", false, LongPrefix + "needle tail",
                 LongPrefix + "pin tail"},
        LineCase{"LineGrowsPast255", "x", QString(255, u'y'), false, LongPrefix,
                 QString(255, u'y') + QString(299, u'x')},
        LineCase{"NulInLine", "b", "B", false, QString::fromLatin1(bytes("a\0b\0c", 5)),
                 QString::fromLatin1(bytes("a\0B\0c", 5))}),
    [](const auto& info) { return std::string(info.param.name); });

struct BreakCase {
    const char* name;
    QByteArray in;
    QStringList lines;
    bool finalBreak;
    QByteArray out;
};

class LineBreakTest : public ::testing::TestWithParam<BreakCase> {};

TEST_P(LineBreakTest, EveryBreakComesBackAsCrLf) {
    const BreakCase& c = GetParam();
    const FileText text = decodeText(c.in);
    EXPECT_EQ(text.lines, c.lines);
    EXPECT_EQ(text.finalBreak, c.finalBreak);
    EXPECT_EQ(encodeText(text), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, LineBreakTest,
    ::testing::Values(BreakCase{"Empty", "", {""}, false, ""},
                      BreakCase{"OnlyCrLf", "\r\n", {""}, true, "\r\n"},
                      BreakCase{"CrLf", "a\r\nb\r\n", {"a", "b"}, true, "a\r\nb\r\n"},
                      BreakCase{"NoFinalBreak", "a\r\nb", {"a", "b"}, false, "a\r\nb"},
                      BreakCase{"LoneLf", "a\nb\n", {"a", "b"}, true, "a\r\nb\r\n"},
                      BreakCase{"LoneCr", "a\rb", {"a", "b"}, false, "a\r\nb"},
                      BreakCase{"CrThenCrLf", "a\r\r\nb", {"a", "", "b"}, false, "a\r\n\r\nb"},
                      BreakCase{"LfThenCr", "a\n\rb", {"a", "", "b"}, false, "a\r\n\r\nb"},
                      BreakCase{"EmptyLinesAtEnd", "a\n\n", {"a", ""}, true, "a\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BytesCase {
    const char* name;
    QByteArray bytes;
    Encoding encoding;
};

class RoundTripTest : public ::testing::TestWithParam<BytesCase> {};

// Text already broken with CR LF must come back byte for byte, whatever else it holds.
TEST_P(RoundTripTest, UntouchedBytesComeBackAsTheyWere) {
    const BytesCase& c = GetParam();
    const FileText text = decodeText(c.bytes);
    EXPECT_EQ(text.encoding, c.encoding);
    EXPECT_EQ(encodeText(text), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, RoundTripTest,
    ::testing::Values(BytesCase{"Ascii", "plain text\r\n", Encoding::Utf8},
                      BytesCase{"Utf8", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80\r\n",
                                Encoding::Utf8},
                      BytesCase{"TextAfterNul", bytes("before\0after\r\n\0\0tail", 21),
                                Encoding::Utf8},
                      BytesCase{"Latin1", "gr\xFC\xDF dich\r\n\xA0nbsp\xFF", Encoding::Latin1},
                      BytesCase{"TruncatedUtf8", "ok \xE2\x82", Encoding::Latin1},
                      BytesCase{"OverlongSlash", "\xC0\xAF", Encoding::Latin1},
                      BytesCase{"EncodedSurrogate", "\xED\xA0\x80", Encoding::Latin1},
                      BytesCase{"Bom", "\xEF\xBB\xBFwith mark\r\n", Encoding::Utf8},
                      BytesCase{"TwoBoms", "\xEF\xBB\xBF\xEF\xBB\xBFtwice", Encoding::Utf8},
                      BytesCase{"BomBeforeLatin1", "\xEF\xBB\xBF\xE4", Encoding::Latin1},
                      BytesCase{"SeparatorsAndNonCharacters",
                                "a\xE2\x80\xA9"
                                "b\xE2\x80\xA8"
                                "c\xEF\xB7\x90",
                                Encoding::Utf8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundTripTest, ReplacementKeepsEveryOtherByte) {
    const QByteArray in("\xEF\xBB\xBF\xE4\0x foo \xFF\r\nfoo\0\r\n", 20);
    FileText text = decodeText(in);
    ASSERT_EQ(text.encoding, Encoding::Latin1);
    const LinesResult r = replaceLines(text, {"foo", "bar", false}, MemoCapacityBytes);
    EXPECT_TRUE(r.replaced);
    EXPECT_EQ(encodeText(text), QByteArray("\xEF\xBB\xBF\xE4\0x bar \xFF\r\nbar\0\r\n", 20));
}

TEST(EncodeTest, Latin1FileRefusesCharactersBeyondLatin1) {
    FileText text = decodeText("caf\xE9");
    ASSERT_TRUE(replaceInLine(text.lines[0], {"caf", u"\u20ac"_s, false}));
    EXPECT_EQ(encodeText(text), std::nullopt);
    text.lines[0] = u"\u00ff"_s;
    EXPECT_EQ(encodeText(text), QByteArray("\xFF"));
}

TEST(EncodeTest, Utf8FileTakesAnyCharacter) {
    FileText text = decodeText("cafe");
    ASSERT_TRUE(replaceInLine(text.lines[0], {"e", u"\u00e9\u20ac"_s, false}));
    EXPECT_EQ(encodeText(text), QByteArray("caf\xC3\xA9\xE2\x82\xAC"));
}

TEST(TextBytesTest, CountsCrLfBreaksAndEncodedCharacters) {
    EXPECT_EQ(textBytes(decodeText("")), 0);
    EXPECT_EQ(textBytes(decodeText("ab\ncd\n")), 8);
    EXPECT_EQ(textBytes(decodeText("\xEF\xBB\xBF\xE2\x82\xAC\xF0\x9F\x98\x80")), 7);
    EXPECT_EQ(textBytes(decodeText("\xE4\xE4\r")), 4);
}

FileText linesOf(int count, qsizetype lineLength) {
    FileText text;
    text.lines = QStringList(count, QString(lineLength, u'a'));
    return text;
}

TEST(ReplaceLinesTest, StopsAtTheLineThatWouldOverflow) {
    FileText text = linesOf(10, 98); // 10 * 98 + 9 * 2 = 998 bytes
    for (QString& line : text.lines)
        line.replace(0, 1, u'x');
    const LinesResult r = replaceLines(text, {"x", "yyyyy", false}, 1010);
    EXPECT_TRUE(r.replaced);
    ASSERT_EQ(r.stoppedAtLine, 3); // three lines grew by 4 bytes each: 1010 reached
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(text.lines[i].startsWith(u"yyyyy")) << i;
    for (int i = 3; i < 10; ++i)
        EXPECT_TRUE(text.lines[i].startsWith(u"xa")) << i;
    EXPECT_EQ(textBytes(text), 1010);
}

TEST(ReplaceLinesTest, ShrinkingNeverStops) {
    FileText text = linesOf(5, 10);
    const LinesResult r = replaceLines(text, {"aa", "b", false}, textBytes(text));
    EXPECT_TRUE(r.replaced);
    EXPECT_EQ(r.stoppedAtLine, std::nullopt);
    EXPECT_EQ(text.lines, QStringList(5, "b" + QString(8, u'a')));
}

} // namespace
