// Text files: characters, lines and the engine's '~' texts. Built for every build: the console
// build writes lines as one item and decides the 13 of each line end by the position, and the
// event program's copy decides it by whether the file was empty.
#include <gtest/gtest.h>

#include <string>

#include "kiv20/ttxtfile.h"
#include "support/in_temp_dir.h"
#include "support/sparse_file.h"

namespace {

using TTextFileTest = kivtest::InTempDir;

#if defined(KIV20_EVENT)
constexpr const char* kBuild = "event";
#elif defined(KIV20_CONSOLE)
constexpr const char* kBuild = "console";
#else
constexpr const char* kBuild = "graphics";
#endif

// Appends text to a new file with WriteFormatted; the result and the file's bytes.
std::pair<bool, std::string> Formatted(const std::string& text) {
    TTextFile file(".", "F.TXT");
    EXPECT_TRUE(file.Append());
    bool result = file.WriteFormatted(text.c_str());
    file.Close();
    return {result, kivtest::InTempDir::ReadFile("F.TXT")};
}

struct FormattedCase {
    const char* text;
    bool result;
    const char* bytes;
};

TEST_F(TTextFileTest, WriteFormattedWritesTheLinesThatATildeEnds) {
    const FormattedCase graphics[] = {
        {"ab~cd~", true, "ab\r\ncd\r\n"},
        {"ab~cd", true, "ab\r\n"},
        {"~~", true, "\r\n\r\n"},
        {"no line end", true, ""},
    };
    // An empty line is written as zero characters, which reports false.
    const FormattedCase console[] = {
        {"ab~cd~", true, "ab\r\ncd\r\n"},
        {"ab~cd", true, "ab\r\n"},
        {"~~", false, "\r\n\r\n"},
        {"no line end", true, ""},
    };
    // The first line of a file that was empty ends with 10 alone.
    const FormattedCase event[] = {
        {"ab~cd~", true, "ab\ncd\r\n"},
        {"ab~cd", true, "ab\n"},
        {"~~", false, "\n\r\n"},
        {"no line end", true, ""},
    };
    const std::string build = kBuild;
    const auto& cases = build == "event" ? event : build == "console" ? console : graphics;
    for (const FormattedCase& test : cases) {
        std::remove("F.TXT");
        auto [result, bytes] = Formatted(test.text);
        EXPECT_EQ(result, test.result) << test.text;
        EXPECT_EQ(bytes, test.bytes) << test.text;
    }
}

TEST_F(TTextFileTest, ALineWrittenInsideAFileEndsWithItsBuildsLineEnd) {
    WriteFile("M.TXT", "0123456789");
    TTextFile file(".", "M.TXT");
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.WriteFormatted("ab~"));
    file.Close();
    const std::string build = kBuild;
    // Only the plain console build asks whether the line ends the file.
    EXPECT_EQ(ReadFile("M.TXT"), build == "console" ? "ab\n3456789" : "ab\r\n456789");
}

TEST_F(TTextFileTest, AppendingToALogAddsWholeLinesAfterTheOldOnes) {
    WriteFile("L.TXT", "old\r\n");
    for (const char* message : {"one~", "two~three~"}) {
        TTextFile log(".", "L.TXT");
        log.Append();
        log.WriteFormatted(message);
    }
    EXPECT_EQ(ReadFile("L.TXT"), "old\r\none\r\ntwo\r\nthree\r\n");
}

// A log that has reached the size limit takes no more and keeps what it holds; one just below it
// takes the bytes that fit. Every build asks for the position or the size on the way.
TEST_F(TTextFileTest, ALogAtTheSizeLimitIsNeverWrittenOver) {
    using kivtest::kDosFileLimit;
    const std::string head = "an earlier run\r\n";
    struct Case {
        std::uint64_t size;
        const char* added; // at the old end
    };
    for (const Case& test : {Case{kDosFileLimit - 4, "ab\r\n"}, Case{kDosFileLimit - 3, "ab\r"},
                             Case{kDosFileLimit, ""}, Case{kivtest::kFourGiB, ""},
                             Case{kivtest::kFourGiB + head.size(), ""}}) {
        if (!kivtest::make_sparse_file("LOG.TXT", head, test.size))
            GTEST_SKIP() << "no file of " << test.size << " bytes here";
        {
            TTextFile log(".", "LOG.TXT");
            log.Append();
            EXPECT_EQ(log.WriteFormatted("ab~"), std::string(test.added) == "ab\r\n") << test.size;
        }
        const std::string added = test.added;
        EXPECT_EQ(kivtest::file_size("LOG.TXT"), test.size + added.size());
        EXPECT_EQ(kivtest::read_at("LOG.TXT", test.size, 8), added) << test.size;
        EXPECT_EQ(kivtest::read_at("LOG.TXT", 0, head.size() + 1), head + '\0') << test.size;
    }
}

TEST_F(TTextFileTest, AClosedFileFailsOnlyWhenThereIsALineToWrite) {
    TTextFile file(".", "CLOSED.TXT");
    ASSERT_TRUE(file.IsClosed());
    EXPECT_FALSE(file.WriteFormatted("a~"));
    EXPECT_TRUE(file.WriteFormatted("abc"));
    EXPECT_FALSE(file.WriteLn("abc"));
    EXPECT_FALSE(file.WriteEoln());
    EXPECT_FALSE(FileExists("CLOSED.TXT"));
}

TEST_F(TTextFileTest, LinesCharactersAndTexts) {
    TTextFile file(".", "W.TXT");
    ASSERT_TRUE(file.Append());
    EXPECT_TRUE(file.WriteEoln());
    EXPECT_FALSE(file.WriteText(""));
    EXPECT_TRUE(file.WriteText("12345"));
    EXPECT_TRUE(file.WriteChar('!'));
    EXPECT_TRUE(file.WriteLn("line"));
    // An empty line: only the line end in the graphics build, nothing (and false) in the
    // console build, which writes the text as one item first.
    EXPECT_EQ(file.WriteLn(""), std::string(kBuild) == "graphics");
    file.Close();
    std::string expected = "\r\n12345!line\r\n";
    if (std::string(kBuild) == "graphics") expected += "\r\n";
    EXPECT_EQ(ReadFile("W.TXT"), expected);
}

TEST_F(TTextFileTest, ReadingCharactersTextsAndBlocks) {
    WriteFile("R.TXT", std::string("abcdef\0gh", 9));
    TTextFile file(".", "R.TXT");
    char c = 0;
    EXPECT_TRUE(file.ReadChar(&c));
    EXPECT_EQ(c, 'a');
    char text[8] = {};
    EXPECT_TRUE(file.ReadText(text, 2));
    EXPECT_EQ(std::string(text, 2), "bc");
    char line[16];
    EXPECT_TRUE(file.ReadLn(line, 6)); // the block "def\0gh" is copied up to its zero
    EXPECT_STREQ(line, "def");
    EXPECT_FALSE(file.ReadChar(&c)); // at the end
    EXPECT_TRUE(file.SeekTOF());
    EXPECT_TRUE(file.ReadLn(line, 3));
    EXPECT_STREQ(line, "abc");
    EXPECT_FALSE(file.ReadLn(line, 7)); // only 6 bytes left
    EXPECT_FALSE(file.ReadLn(line, kivTEXT_LINE_AREA + 1));
}

// A block of exactly the work area's size is read whole; one byte more is refused.
TEST_F(TTextFileTest, ALineOfTheWholeWorkAreaIsRead) {
    WriteFile("FULL.TXT", std::string(kivTEXT_LINE_AREA, 'a') + "bc");
    TTextFile file(".", "FULL.TXT");
    std::string line(kivTEXT_LINE_AREA + 2, '\xEE');
    EXPECT_FALSE(file.ReadLn(line.data(), kivTEXT_LINE_AREA + 1));
    ASSERT_TRUE(file.ReadLn(line.data(), kivTEXT_LINE_AREA));
    EXPECT_EQ(line.substr(0, kivTEXT_LINE_AREA), std::string(kivTEXT_LINE_AREA, 'a'));
    EXPECT_EQ(line[kivTEXT_LINE_AREA], '\0');
    EXPECT_EQ(line[kivTEXT_LINE_AREA + 1], '\xEE');
    EXPECT_TRUE(file.ReadLn(line.data(), 2)) << "the refused read took nothing";
    EXPECT_STREQ(line.c_str(), "bc");
}

TEST_F(TTextFileTest, ALineLongerThanTheWorkAreaIsCut) {
    const std::string longLine(3000, 'x');
    auto [result, bytes] = Formatted(longLine + "~end~");
    EXPECT_TRUE(result);
    const std::string build = kBuild;
    const std::size_t kept = build == "graphics" ? 2047 : 2048; // the graphics line keeps a zero
    const std::string firstEnd = build == "event" ? "\n" : "\r\n";
    EXPECT_EQ(bytes, std::string(kept, 'x') + firstEnd + "end\r\n");
}

} // namespace
