#include "support/temp_folder.h"
#include "textfile.h"

#include <QFile>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace talun;

namespace {

// Lines of 78 characters with CR LF: 80 bytes each.
QByteArray crLfText(qsizetype bytes) {
    QByteArray text;
    while (text.size() + 80 <= bytes)
        text += QByteArray(78, 'a') + "\r\n";
    return text + QByteArray(bytes - text.size(), 'b');
}

QString loadError(const QString& path) {
    try {
        loadTextFile(path);
    } catch (const FileError& e) {
        EXPECT_EQ(e.path(), path);
        return e.reason();
    }
    return QString();
}

// The memo's limit counts every break as two bytes and leaves out a byte-order mark; what does
// not fit is refused with the size as counted and the limit.
TEST(LoadTextFileTest, HoldsUpTo32758BytesAsCounted) {
    TempFolder folder;
    const std::pair<QByteArray, QString> cases[] = {
        {crLfText(32758), ""},
        {"\xEF\xBB\xBF" + crLfText(32758), ""},
        {QByteArray(16379, '\n'), ""},
        {crLfText(32759), "Text greater than 32K: 32759 bytes, each line break counted as two; "
                          "at most 32758 fit"},
        {QByteArray(16380, '\n'), "Text greater than 32K: 32760 bytes, each line break counted "
                                  "as two; at most 32758 fit"},
        {QByteArray(40000, 'x'), "Text greater than 32K: 40000 or more bytes, each line break "
                                 "counted as two; at most 32758 fit"},
    };
    for (const auto& [text, error] : cases) {
        const QString file = folder.write("t.pas", text);
        EXPECT_EQ(loadError(file), error) << text.size();
        if (error.isEmpty()) {
            EXPECT_EQ(textBytes(loadTextFile(file)), countedBytes(text));
        }
    }
}

// A file is read no further than the limit allows: a sparse file of 64 GB is refused at once,
// with its size, and never read into memory.
TEST(LoadTextFileTest, ReadsNoMoreThanTheLimit) {
    TempFolder folder;
    const QString file = folder.write("huge.pas", QByteArray(33000, 'a'));
    ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), off_t(64) << 30), 0);
    EXPECT_EQ(loadError(file), "Text greater than 32K: 68719476736 or more bytes, each line break "
                               "counted as two; at most 32758 fit");
}

TEST(LoadTextFileTest, RefusesWhatIsNotText) {
    TempFolder folder;
    EXPECT_EQ(loadError(folder.write("nul.pas", QByteArray("a\0b", 3))), "not a text file");
    EXPECT_EQ(loadError(folder.write("utf16.pas", "\xFF\xFE")), "not a text file");
}

TEST(SaveTextFileTest, RefusedTextLeavesTheFile) {
    TempFolder folder;
    const QString file = folder.write("latin.pas", "caf\xE9\n");
    FileText text = loadTextFile(file);
    text.lines[0] = QString(QChar(0x20AC));
    EXPECT_THROW(saveTextFile(file, text, "caf\xE9\n"), FileError);
    EXPECT_EQ(folder.read("latin.pas"), "caf\xE9\n");
}

TEST(SaveTextFileTest, WritesBackEveryBreakAsItWas) {
    TempFolder folder;
    const QByteArray loaded = "one\ntwo\rthree\r\nfour";
    const QString file = folder.write("a.pas", loaded);
    FileText text = loadTextFile(file);
    text.lines[1] += "!";
    EXPECT_EQ(saveTextFile(file, text, loaded), "one\ntwo!\rthree\r\nfour");
    EXPECT_EQ(folder.read("a.pas"), "one\ntwo!\rthree\r\nfour");
}

// Whatever another program did to the file since it was loaded, it is kept: a write, an
// append, a truncation, a new file under the name.
TEST(SaveTextFileTest, FileChangedSinceItWasLoadedIsLeftAlone) {
    const QByteArray loaded = "one\ntwo\n";
    const QByteArray others[] = {"one\ntwo\nthree\n", "one\n", "", "one\nTWO\n"};
    for (const QByteArray& other : others) {
        TempFolder folder;
        const QString file = folder.write("a.pas", loaded);
        FileText text = loadTextFile(file);
        text.lines[0] = "typed";
        folder.write("a.pas", other);
        EXPECT_THROW(saveTextFile(file, text, loaded), FileChangedError) << other.toStdString();
        EXPECT_EQ(folder.read("a.pas"), other);
    }
}

} // namespace

namespace {

// A file that a TALUN run is writing can still be loaded to be shown: only writers wait for each
// other.
TEST(LoadTextFileTest, AFileAnotherRunWritesCanStillBeLoaded) {
    TempFolder folder;
    const QString path = folder.write("a.txt", "foo\n");
    const int held = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(loadError(path), QString());
    EXPECT_EQ(loadTextBytes(QFile::encodeName(path)), "foo\n");
    ::close(held);
}

} // namespace
