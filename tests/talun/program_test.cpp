// The program scripts run: its batch mode loads no window library, and without a batch command
// line it hands over to the window program beside it.
#include "support/subprocess.h"
#include "support/temp_folder.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

TEST(ProgramTest, BatchModeLoadsNoWindowLibrary) {
    TempFolder folder;
    folder.write("a.txt", "foo\n");
    kivtest::RunOptions options;
    options.args = {"--batch", "--search", "foo", "--replace", "bar", "a.txt"};
    options.cwd = QFile::encodeName(folder.path()).toStdString();
    // The dynamic loader names every library it loads in the file it is given (with the
    // process's id appended).
    options.env = {{"LD_DEBUG", "files"},
                   {"LD_DEBUG_OUTPUT", QFile::encodeName(folder.path("loaded")).toStdString()}};
    const kivtest::RunResult run = kivtest::run(TALUN_EXE, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folder.read("a.txt"), "bar\n");
    const QStringList logs = QDir(folder.path()).entryList({"loaded.*"}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    const QByteArray loaded = folder.read(logs[0]);
    EXPECT_TRUE(loaded.contains("libQt6Core.so"));
    for (const char* library : {"libQt6Gui.so", "libQt6Widgets.so", "libX11", "libxcb"})
        EXPECT_FALSE(loaded.contains(library)) << library;
}

// The window program is looked for next to the program that was started, wherever that is, and
// gets the command line exactly as given.
TEST(ProgramTest, WithoutBatchTheWindowProgramTakesOver) {
    TempFolder folder;
    const QString talun = folder.path("talun");
    ASSERT_TRUE(QFile::copy(TALUN_EXE, talun));
    ASSERT_TRUE(QFile::setPermissions(talun, QFile::ReadOwner | QFile::ExeOwner));
    kivtest::RunOptions options;
    options.args = {"-style", "fusion", "two words"};
    kivtest::RunResult run = kivtest::run(QFile::encodeName(talun).toStdString(), options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "talun: cannot start the window program " +
                           QFile::encodeName(folder.path("talun-window")).toStdString() +
                           ": No such file or directory\n");

    folder.write("talun-window", "#!/bin/sh\nprintf '%s|' \"$@\"\nexit 7\n");
    ASSERT_TRUE(
        QFile::setPermissions(folder.path("talun-window"), QFile::ReadOwner | QFile::ExeOwner));
    run = kivtest::run(QFile::encodeName(talun).toStdString(), options);
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out, "-style|fusion|two words|");
}

} // namespace
