#include "support/temp_folder.h"
#include "textfile.h"

#include <gtest/gtest.h>

using namespace talun;

namespace {

// Lines of 78 characters with CR LF: 80 bytes each.
QByteArray crLfText(qsizetype bytes) {
    QByteArray text;
    while (text.size() + 80 <= bytes)
        text += QByteArray(78, 'a') + "\r\n";
    return text + QByteArray(bytes - text.size(), 'b');
}

TEST(LoadTextFileTest, HoldsUpTo32758Bytes) {
    TempFolder folder;
    const FileText text = loadTextFile(folder.write("fits.pas", crLfText(32758)));
    EXPECT_EQ(textBytes(text), 32758);
    try {
        loadTextFile(folder.write("big.pas", crLfText(32759)));
        FAIL() << "a text of 32759 bytes was loaded";
    } catch (const FileError& e) {
        EXPECT_EQ(e.reason(), "Text greater than 32K");
        EXPECT_EQ(e.path(), folder.path("big.pas"));
    }
}

TEST(LoadTextFileTest, CountsTheBytesWithCrLfBreaks) {
    TempFolder folder;
    // 16379 lone LFs take 32758 bytes as CR LF; one more does not fit.
    EXPECT_NO_THROW(loadTextFile(folder.write("lf.pas", QByteArray(16379, '\n'))));
    EXPECT_THROW(loadTextFile(folder.write("lf.pas", QByteArray(16380, '\n'))), FileError);
    // The byte-order mark is not text.
    EXPECT_NO_THROW(loadTextFile(folder.write("bom.pas", "\xEF\xBB\xBF" + crLfText(32758))));
}

TEST(SaveTextFileTest, RefusedTextLeavesTheFile) {
    TempFolder folder;
    const QString file = folder.write("latin.pas", "caf\xE9\n");
    FileText text = loadTextFile(file);
    text.lines[0] = QString(QChar(0x20AC));
    EXPECT_THROW(saveTextFile(file, text), FileError);
    EXPECT_EQ(folder.read("latin.pas"), "caf\xE9\n");
}

TEST(SaveTextFileTest, WritesTheNormalisedText) {
    TempFolder folder;
    const QString file = folder.write("a.pas", "one\ntwo\rthree");
    saveTextFile(file, loadTextFile(file));
    EXPECT_EQ(folder.read("a.pas"), "one\r\ntwo\r\nthree");
}

} // namespace
