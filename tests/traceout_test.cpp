// traceout, run as a user runs it, in a folder of its own: its whole output, the log it leaves
// after one and two runs, a read-only log, too little memory. And TraceOut in processes of its
// own (tracecase): the fatal exit, the console build's no-screen exit, key waits, other users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/sparse_file.h"
#include "support/subprocess.h"

namespace {

using kivtest::RunOptions;
using kivtest::RunResult;

const std::string kTraceout = TRACEOUT_PATH;
const std::string kGraphicsCase = TRACECASE_GRAPHICS_PATH;
const std::string kConsoleCase = TRACECASE_CONSOLE_PATH;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

const std::string kTraceoutOutput = std::string(50, '\n') + "KIV 2.0 Game Engine\n"
                                                            "TScreen::Diagnotics v1.0\n"
                                                            "\n"
                                                            "1234567890\n"
                                                            "\n";

class ProgramTest : public ::testing::Test {
protected:
    RunResult Run(const std::string& program, std::vector<std::string> args = {},
                  std::vector<std::pair<std::string, std::string>> env = {}) {
        RunOptions options;
        options.args = std::move(args);
        options.env = {{"KIVPC_DISPLAY", "none"}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.cwd = dir_.path();
        return kivtest::run(program, options);
    }

    // Runs the program as an ordinary user, for whom a read-only file really is read-only;
    // false when that cannot be arranged (root without setpriv).
    bool RunAsUser(const std::string& program, std::vector<std::string> args, RunResult* result) {
        if (geteuid() != 0) {
            *result = Run(program, std::move(args));
            return true;
        }
        if (access(kSetpriv, X_OK) != 0) return false;
        chmod(dir_.path().c_str(), 0777); // the user must be able to make files here
        std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        program};
        all.insert(all.end(), args.begin(), args.end());
        *result = Run(kSetpriv, all);
        return true;
    }

    std::string Log() const { return kivtest::read_file(dir_.file("DEBUG.LOG")); }

    kivtest::TempDir dir_;
};

using TraceoutTest = ProgramTest;

TEST_F(TraceoutTest, PrintsItsScreenAndLogsTheMessageOncePerRun) {
    RunResult first = Run(kTraceout);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, kTraceoutOutput);
    EXPECT_EQ(Log(), "1234567890\r\n");
    RunResult second = Run(kTraceout);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, kTraceoutOutput);
    EXPECT_EQ(Log(), "1234567890\r\n1234567890\r\n");
}

TEST_F(TraceoutTest, AReadOnlyLogChangesNothingButTheLog) {
    const std::string old = "an earlier run\r\n";
    kivtest::write_file(dir_.file("DEBUG.LOG"), old);
    chmod(dir_.file("DEBUG.LOG").c_str(), 0444);
    RunResult result;
    if (!RunAsUser(kTraceout, {}, &result))
        GTEST_SKIP() << "running as root and " << kSetpriv << " is missing: cannot run as a user";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kTraceoutOutput);
    EXPECT_EQ(Log(), old);
}

// The log grows to the largest file DOS keeps and no further; its old lines stay as they are.
TEST_F(TraceoutTest, ALogAtTheSizeLimitKeepsItsBeginning) {
    using kivtest::kDosFileLimit;
    const std::string old = "an earlier run\r\n";
    const std::string log = dir_.file("DEBUG.LOG");
    struct Case {
        std::uint64_t size;
        const char* added;
    };
    for (const Case& test :
         {Case{kDosFileLimit - 12, "1234567890\r\n"}, Case{kDosFileLimit - 11, "1234567890\r"},
          Case{kDosFileLimit, ""}, Case{kivtest::kFourGiB, ""}}) {
        if (!kivtest::make_sparse_file(log, old, test.size))
            GTEST_SKIP() << "no file of " << test.size << " bytes here";
        RunResult result = Run(kTraceout);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, kTraceoutOutput);
        const std::string added = test.added;
        EXPECT_EQ(kivtest::file_size(log), test.size + added.size());
        EXPECT_EQ(kivtest::read_at(log, test.size, 16), added) << test.size;
        EXPECT_EQ(kivtest::read_at(log, 0, old.size() + 1), old + '\0') << test.size;
    }
}

TEST_F(TraceoutTest, TooLittleMemoryEndsTheProgramBeforeItStarts) {
    RunResult result = Run(kTraceout, {}, {{"KIVPC_RAM", "4"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "TMemoryManager::AllocateAllAvailableMemory()\n\t\t\t\tThis program "
                          "requires at least 8388608 bytes (8 megabytes) of RAM\n");
    EXPECT_EQ(Log(), "");
}

using TraceCaseTest = ProgramTest;

TEST_F(TraceCaseTest, AFatalMessageIsLoggedShownAndEndsTheProgramThroughExit) {
    RunResult graphics = Run(kGraphicsCase, {"fatal"});
    EXPECT_EQ(graphics.status, 1);
    EXPECT_EQ(graphics.out, "fatal 7\natexit ran\n");
    EXPECT_EQ(Log(), "fatal 7\r\n");
    RunResult console = Run(kConsoleCase, {"fatal"});
    EXPECT_EQ(console.status, 1);
    EXPECT_EQ(console.out, "fatal 7\n\natexit ran\n");
    EXPECT_EQ(Log(), "fatal 7\r\n") << "the console build's fatal code carries no log bit";
}

TEST_F(TraceCaseTest, TheDisableFlagKeepsAFatalMessageFromEndingTheProgram) {
    for (const std::string& program : {kGraphicsCase, kConsoleCase}) {
        RunResult result = Run(program, {"disabled-fatal"});
        EXPECT_EQ(result.status, 0) << program;
        EXPECT_EQ(result.out, "went on\n") << program;
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(TraceCaseTest, TheConsoleBuildEndsAMessageWithoutAScreenAfterLoggingIt) {
    RunResult result = Run(kConsoleCase, {"no-screen"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Error in TDEBUG, There is no TGraphicsDevice created!!!\n");
    EXPECT_EQ(Log(), "lost\r\n");
}

TEST_F(TraceCaseTest, ASecondConsoleScreenEndsTheProgram) {
    RunResult result = Run(kConsoleCase, {"two-screens"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "ERROR... TScreen already exists!\n");
}

TEST_F(TraceCaseTest, PauseThrowsAwayTypeAheadAndWaitsForANewKey) {
    RunResult typed = Run(kGraphicsCase, {"pause"}, {{"KIVPC_KEYS", "a b ready c"}});
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(typed.out, "keys waiting: yes\nafter the pause: no key is waiting\n");
    // With only the keys typed ahead, the pause waits for one that never comes.
    RunResult ahead = Run(kGraphicsCase, {"pause"}, {{"KIVPC_KEYS", "a b"}});
    EXPECT_EQ(ahead.status, 3) << ahead.out;
    EXPECT_EQ(ahead.out, "keys waiting: yes\n");
}

TEST_F(TraceCaseTest, AMessageWithTheWaitBitWaitsForAKey) {
    struct Case {
        const std::string& program;
        std::string shown;
        std::string logged;
    };
    for (const Case& test :
         {Case{kGraphicsCase, "waits\n", "waits\r\n"}, Case{kConsoleCase, "waits\n\n", ""}}) {
        std::remove(dir_.file("DEBUG.LOG").c_str());
        RunResult keyed = Run(test.program, {"waiting-message"}, {{"KIVPC_KEYS", "ready x"}});
        EXPECT_EQ(keyed.status, 0) << test.program << keyed.err;
        EXPECT_EQ(keyed.out, test.shown + "went on\n") << test.program;
        EXPECT_EQ(Log(), test.logged) << test.program;
        RunResult silent = Run(test.program, {"waiting-message"}, {{"KIVPC_KEYS", ""}});
        EXPECT_EQ(silent.status, 3) << test.program;
        EXPECT_EQ(silent.out, test.shown) << test.program;
    }
}

// A file that this user may write but not read counts as missing; creating it must still not
// empty it.
TEST_F(TraceCaseTest, CreateRefusesAFileThatExistsButCannotBeRead) {
    kivtest::write_file(dir_.file("W.DAT"), "precious");
    chmod(dir_.file("W.DAT").c_str(), 0222);
    RunResult result;
    if (!RunAsUser(kGraphicsCase, {"create-over-existing"}, &result))
        GTEST_SKIP() << "running as root and " << kSetpriv << " is missing: cannot run as a user";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "refused\n");
    chmod(dir_.file("W.DAT").c_str(), 0644); // the test may be that very user: read it back
    EXPECT_EQ(kivtest::read_file(dir_.file("W.DAT")), "precious");
}

} // namespace
