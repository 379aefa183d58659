#include "batch.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

#include <QDir>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace talun;

namespace {

struct BatchRun {
    int status;
    QString out, err;
};

BatchRun batch(const QStringList& args) {
    BatchRun run{};
    QTextStream out(&run.out), err(&run.err);
    run.status = runBatch(args, out, err);
    return run;
}

TEST(BatchTest, ExitStatusTellsWhetherAnythingWasReplaced) {
    TempFolder folder;
    const QString a = folder.write("a.pas", "x\nfoo foo\n"), b = folder.write("b.pas", "none");
    BatchRun run = batch({"--batch", "--search", "FOO", "--replace", "bar", a, b});
    EXPECT_EQ(run.status, BatchReplaced);
    EXPECT_EQ(run.out, "finished replacing strings in selected files.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(folder.read("a.pas"), "x\r\nbar foo\r\n");
    EXPECT_EQ(folder.read("b.pas"), "none");

    run = batch({"--batch", "--match-case", "--search=FOO", "--replace=bar", a, b});
    EXPECT_EQ(run.status, BatchNothingReplaced);
    EXPECT_EQ(run.out, "did not find any strings to replace in selected files.\n");
}

TEST(BatchTest, RunEndsAtTheFirstFileThatCannotBeRead) {
    TempFolder folder;
    const QString a = folder.write("a.pas", "foo\n"), c = folder.write("c.pas", "foo\n");
    const BatchRun run =
        batch({"--batch", "--search", "foo", "--replace", "bar", a, folder.path("b.pas"), c});
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.out, "finished replacing strings in selected files.\n");
    EXPECT_TRUE(run.err.contains(folder.path("b.pas") + ": Cannot open file"))
        << run.err.toStdString();
    EXPECT_EQ(folder.read("a.pas"), "bar\r\n");
    EXPECT_EQ(folder.read("c.pas"), "foo\n");
}

TEST(BatchTest, TextBeyond32KIsRefusedAndLeftAlone) {
    TempFolder folder;
    const QByteArray big = QByteArray(40000, 'f') + "\n";
    const QString file = folder.write("big.pas", big);
    const BatchRun run = batch({"--batch", "--search", "f", "--replace", "g", file});
    EXPECT_EQ(run.status, BatchError);
    EXPECT_EQ(run.err, "talun: " + file + ": Text greater than 32K\n");
    EXPECT_EQ(folder.read("big.pas"), big);
}

TEST(BatchTest, GrowingPast32KLeavesTheRestAndGoesOn) {
    TempFolder folder;
    QByteArray text;
    for (int i = 0; i < 400; ++i)
        text += QByteArray(78, 'a') + "\r\n"; // 32000 bytes
    const QString full = folder.write("full.pas", text), next = folder.write("next.pas", "a\r\n");
    const QString grow(100, u'b');
    const BatchRun run = batch({"--batch", "--search", "a", "--replace", grow, full, next});
    EXPECT_EQ(run.status, BatchError);
    EXPECT_TRUE(run.err.contains(full + ": Text greater than 32K after replacing; line 7 "))
        << run.err.toStdString();
    const QByteArray written = folder.read("full.pas");
    EXPECT_EQ(written.size(), 32000 + 7 * 99);
    EXPECT_TRUE(written.endsWith(QByteArray(78, 'a') + "\r\n"));
    EXPECT_EQ(folder.read("next.pas"), grow.toLatin1() + "\r\n");
}

TEST(BatchTest, FileNamedTwiceIsReplacedTwice) {
    TempFolder folder;
    const QString file = folder.write("a.pas", "foo foo foo\n");
    ASSERT_TRUE(QFile::link("a.pas", folder.path("link.pas")));
    const BatchRun run = batch(
        {"--batch", "--search", "foo", "--replace", "bar", file, file, folder.path("link.pas")});
    EXPECT_EQ(run.status, BatchReplaced);
    EXPECT_EQ(folder.read("a.pas"), "bar bar bar\r\n");
}

TEST(BatchTest, ManyFilesLeaveNothingBeside) {
    TempFolder folder;
    QStringList args{"--batch", "--search", "x", "--replace", "y"};
    for (int i = 0; i < 150; ++i)
        args << folder.write(QStringLiteral("f%1.pas").arg(i), "x\n");
    EXPECT_EQ(batch(args).status, BatchReplaced);
    const QStringList left =
        QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left.size(), 150);
    for (const QString& name : left)
        EXPECT_EQ(folder.read(name), "y\r\n") << name.toStdString();
}

TEST(BatchTest, RefusesWhatTheWindowRefuses) {
    TempFolder folder;
    const QString file = folder.write("a.pas", "abc");
    const QStringList refused[] = {
        {"--batch", "--search", "a", "--replace", "", file},
        {"--batch", "--search", "", "--replace", "b", file},
        {"--batch", "--search", "a", "--replace", "b"},
        {"--batch", "--search", "a", file},
        {"--batch", "--search", "a", "--replace"},
        {"--batch", "--search", QString(256, u'a'), "--replace", "b", file},
        {"--batch", "--frobnicate", "--search", "a", "--replace", "b", file},
    };
    for (const QStringList& args : refused) {
        const BatchRun run = batch(args);
        EXPECT_EQ(run.status, BatchError) << args.join(' ').toStdString();
        EXPECT_FALSE(run.err.isEmpty());
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(batch(refused[0]).err, "You cannot automatically replace until you have\n"
                                     "entered the SearchString, entered the ReplaceString and \n"
                                     "selected at least one file.\n");
    EXPECT_EQ(folder.read("a.pas"), "abc");
}

TEST(BatchTest, DoubleDashEndsTheOptions) {
    TempFolder folder;
    folder.write("--batch", "abc");
    const QString before = QDir::currentPath();
    QDir::setCurrent(folder.path());
    const BatchRun run = batch({"--batch", "--search", "b", "--replace", "B", "--", "--batch"});
    QDir::setCurrent(before);
    EXPECT_EQ(run.status, BatchReplaced) << run.err.toStdString();
    EXPECT_EQ(folder.read("--batch"), "aBc");
}

TEST(BatchTest, ArgumentsThatAreNotUtf8AreTakenAsLatin1) {
    char program[] = "talun", latin[] = "\xE4", utf8[] = "\xC3\xA4";
    char* argv[] = {program, latin, utf8, nullptr};
    EXPECT_EQ(decodeArguments(3, argv), QStringList({QString(QChar(0xE4)), QString(QChar(0xE4))}));
    char batchFlag[] = "--batch", dashes[] = "--";
    char* late[] = {program, dashes, batchFlag, nullptr};
    EXPECT_FALSE(isBatchInvocation(3, late));
    char* early[] = {program, batchFlag, dashes, nullptr};
    EXPECT_TRUE(isBatchInvocation(3, early));
}

// Runs a program with the C locale; returns its exit status.
int runProgram(const QString& program, const QStringList& args) {
    kivtest::RunOptions options;
    for (const QString& a : args)
        options.args.push_back(QFile::encodeName(a).toStdString());
    options.env = {{"LC_ALL", "C"}};
    return kivtest::run(QFile::encodeName(program).toStdString(), options).status;
}

QString sedEscaped(const QString& s, const QString& special) {
    QString out;
    for (QChar c : s) {
        if (special.contains(c)) out += u'\\';
        out += c;
    }
    return out;
}

// Bytes that make up the generated files: letters of both cases, characters that mean something
// to sed, a NUL, Latin-1 and UTF-8 bytes.
QByteArray randomLine(QRandomGenerator& random) {
    static const QByteArray pieces[] = {
        "a",    "b",       "A", "B",  "c", ".", "*", "[",
        "]",    "^",       "$", "\\", "/", "&", " ", QByteArray(1, '\0'),
        "\xE4", "\xC3\xA4"};
    const int length = random.bounded(100) < 3 ? 300 + random.bounded(300) : random.bounded(40);
    QByteArray line;
    for (int i = 0; i < length; ++i)
        line += pieces[random.bounded(int(std::size(pieces)))];
    return line;
}

QString randomString(QRandomGenerator& random) {
    static const char alphabet[] = "abAB.*[]^$\\/&";
    QString s;
    for (int n = 1 + random.bounded(3); n > 0; --n)
        s += QChar(alphabet[random.bounded(int(sizeof alphabet - 1))]);
    return s;
}

// Files with CR LF line ends agree byte for byte with sed's first-match replacement, with and
// without ignoring case, and so does the exit status with whether sed changed anything.
TEST(BatchTest, AgreesWithSedOnCrLfFiles) {
    const QString sedProgram = QStandardPaths::findExecutable("sed");
    ASSERT_FALSE(sedProgram.isEmpty()) << "sed is not installed";
    QRandomGenerator random(20240314);
    for (int round = 0; round < 40; ++round) {
        TempFolder ours, sed;
        QStringList oursFiles, sedFiles;
        QList<QByteArray> originals;
        for (int f = 0; f < 4; ++f) {
            QByteArray text;
            for (int n = random.bounded(30); n > 0; --n)
                text += randomLine(random) + "\r\n";
            if (random.bounded(2)) text += randomLine(random);
            const QString name = QStringLiteral("f%1.pas").arg(f);
            oursFiles << ours.write(name, text);
            sedFiles << sed.write(name, text);
            originals << text;
        }
        QString search = randomString(random), replacement = randomString(random);
        if (search == replacement) replacement += u'x';
        const bool ignoreCase = random.bounded(2);
        SCOPED_TRACE(QStringLiteral("round %1: s/%2/%3/%4")
                         .arg(round)
                         .arg(search, replacement, ignoreCase ? "I" : "")
                         .toStdString());

        QStringList talun{"--batch", "--search", search, "--replace", replacement};
        if (!ignoreCase) talun << "--match-case";
        const int status = runProgram(TALUN_EXE, talun << "--" << oursFiles);
        const QString script = QStringLiteral("s/%1/%2/%3")
                                   .arg(sedEscaped(search, ".*[]^$\\/"),
                                        sedEscaped(replacement, "\\/&"), ignoreCase ? "I" : "");
        ASSERT_EQ(runProgram(sedProgram, QStringList{"-i", script} << sedFiles), 0);

        bool changed = false;
        for (int f = 0; f < 4; ++f) {
            const QString name = QStringLiteral("f%1.pas").arg(f);
            EXPECT_EQ(ours.read(name), sed.read(name)) << name.toStdString();
            changed = changed || sed.read(name) != originals[f];
        }
        EXPECT_EQ(status, changed ? BatchReplaced : BatchNothingReplaced);
    }
}

} // namespace

namespace {

// Asking the program for help answers with its usage, never with a window.
TEST(BatchTest, HelpPrintsTheUsageWithoutAWindow) {
    kivtest::RunOptions options;
    options.env = {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    for (const char* flag : {"--help", "-h"}) {
        options.args = {flag};
        const kivtest::RunResult run = kivtest::run(TALUN_EXE, options);
        EXPECT_EQ(run.status, 0) << flag << run.err;
        EXPECT_NE(run.out.find("talun --batch --search S --replace R [--match-case] FILE..."),
                  std::string::npos)
            << flag;
    }
}

TEST(BatchTest, WithoutADisplayTheWindowSaysSoInOneLine) {
    kivtest::RunOptions options;
    options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    const kivtest::RunResult run = kivtest::run(TALUN_EXE, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "talun: no display to open the window on (DISPLAY is not set); talun "
                       "--batch works without one, see talun --help\n");
}

} // namespace
