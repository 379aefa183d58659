// The heap check as a program meets it: each thing a program can do wrong with an object made
// with new, named in one line with the size asked for, the object and where it was made (and
// released), never a fault of the check itself; and a setting that makes it fail the program.
// Each case runs in a process of its own (heapcase), on the graphics and the console build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/subprocess.h"
#include "support/wildcard.h"

namespace {

struct HeapCase {
    const char* name;
    const char* what; // heapcase's first argument
    const char* mode; // its second: "on", "off" or "strict" (on, exit status 9 on a problem)
    int status;       // the exit status expected
    const char* out;  // a pattern the whole standard output must match
    const char* log;  // one DEBUG.LOG must contain, or null
};

void PrintTo(const HeapCase& c, std::ostream* os) {
    *os << c.name;
}

// An object of `size` bytes at some address, made in the named function of heapcase.cpp; a
// site of that function.
#define OBJECT(size, function)                                                                     \
    "object # of " #size " bytes, allocated at *" function "* (*heapcase.cpp:#)"
#define SITE(function) "*" function "* (*heapcase.cpp:#)"

const HeapCase kCases[] = {
    {"BelowTheStart", "underrun-1", "on", 0,
     "TMemoryManager delete: " OBJECT(100, "Underrun") ": written below its start\nwent on\n",
     nullptr},
    {"ThirtyTwoBelowTheStart", "underrun-32", "on", 0,
     "TMemoryManager delete: " OBJECT(100, "Underrun") ": written below its start\nwent on\n",
     nullptr},
    // Without the check the byte below the object, which finds its block, is still checked.
    {"BelowTheStartUnchecked", "underrun-1", "off", 0,
     "TMemoryManager delete: object # of 100 bytes: written below its start\nwent on\n", nullptr},
    // What lies further below is another block's: unchecked, the release goes on unharmed.
    {"ThirtyTwoBelowUnchecked", "underrun-32", "off", 0, "went on\n", nullptr},
    {"PastTheEnd", "overrun", "on", 0,
     "TMemoryManager delete: " OBJECT(100, "Overrun") ": written past its end\nwent on\n", nullptr},
    {"Leak", "leak", "on", 0, "went on\n",
     "an object of 77 bytes, allocated at *Leak* (*heapcase.cpp:#)"},
    {"ReleasedTwice", "release-twice", "on", 0,
     "TMemoryManager delete: " OBJECT(100, "ReleaseTwice") ": released twice, at " SITE(
         "ReleaseTwice") " and before at " SITE("ReleaseTwice") "\nwent on\n",
     nullptr},
    {"WrittenAfterRelease", "write-after-release", "on", 0,
     "went on\nTMemoryManager at exit: " OBJECT(
         100, "WriteAfterRelease") ": written after its release at " SITE("WriteAfterRelease") "\n",
     nullptr},
    {"Clean", "clean", "strict", 0, "went on\n", nullptr},
    {"DamageFailsTheProgram", "overrun", "strict", 9,
     "TMemoryManager delete: " OBJECT(100, "Overrun") ": written past its end\nwent on\n", nullptr},
    {"LeakFailsTheProgram", "leak", "strict", 9, "went on\n", "an object of 77 bytes"},
};

struct Build {
    const char* name;
    const char* path;
};
void PrintTo(const Build& b, std::ostream* os) {
    *os << b.name;
}
const Build kBuilds[] = {{"graphics", HEAPCASE_GRAPHICS_PATH}, {"console", HEAPCASE_CONSOLE_PATH}};

class HeapCheckTable : public testing::TestWithParam<std::tuple<Build, HeapCase>> {};

TEST_P(HeapCheckTable, NamesTheFaultInOneLineAndNeverFaultsItself) {
    const auto& [build, c] = GetParam();
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.args = {c.what, c.mode};
    options.env = {
        {"KIVPC_DISPLAY", "none"}, {"KIVPC_SNAPSHOT", "shots"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    options.cwd = dir.path();
    const kivtest::RunResult r = kivtest::run(build.path, options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The machine ended as usual, a failing check too: its last snapshot was taken.
    EXPECT_TRUE(std::filesystem::exists(dir.file("shots/snapshot-0001.png")));
    EXPECT_TRUE(kivtest::wildcard_match(r.out, c.out)) << r.out;
    EXPECT_EQ(r.err, "");
    const std::string log = kivtest::read_file(dir.file("DEBUG.LOG"));
    if (c.log) {
        EXPECT_TRUE(kivtest::wildcard_contains(log, c.log)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeapCheckTable,
                         testing::Combine(testing::ValuesIn(kBuilds), testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The two release sites of an object released twice are the two lines that released it.
TEST(HeapCheckSites, BothReleasesAreNamedByTheirOwnLines) {
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.args = {"release-twice", "on"};
    options.env = {{"KIVPC_DISPLAY", "none"}};
    options.cwd = dir.path();
    const kivtest::RunResult r = kivtest::run(HEAPCASE_GRAPHICS_PATH, options);
    const auto lineAfter = [&](const std::string& word) {
        const std::size_t at = r.out.find(word);
        if (at == std::string::npos) return -1;
        const std::size_t colon = r.out.find("heapcase.cpp:", at);
        return colon == std::string::npos ? -1 : std::atoi(r.out.c_str() + colon + 13);
    };
    const int again = lineAfter("released twice, at "), before = lineAfter(" and before at ");
    EXPECT_GT(before, 0) << r.out;
    EXPECT_EQ(again, before + 1) << r.out;
}

} // namespace
