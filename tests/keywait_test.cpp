// Key waits as the machine sees them: one snapshot for each wait, whatever comes during it that
// does not end it (a release, auto-repeats); and the kit's wait for a new press, which a key
// held from before the wait, auto-repeating across a flush, does not end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/subprocess.h"

namespace {

int Snapshots(const std::string& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        n += entry.path().extension() == ".png";
    return n;
}

// Esc goes down to end the first wait and comes up during the second; A, pressed to end the
// second (which flushes the driver's keys), is still down in the third: after another byte (a
// fake shift) its auto-repeat counts as pressed again, then it comes up; only B ends that wait.
TEST(KeyWaits, OneSnapshotAWaitAndANewPressEndsTheKitsWait) {
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.cwd = dir.path();
    options.env = {
        {"KIVPC_DISPLAY", "none"},
        {"KIVPC_SNAPSHOT", "shots"},
        {"KIVPC_KEYS",
         "ready down:esc ready up:esc wait:50 down:a ready raw:E0,AA raw:1E up:a ready b"}};
    const kivtest::RunResult r = kivtest::run(KEYWAITCASE_PATH, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "b\n");
    EXPECT_EQ(Snapshots(dir.file("shots")), 3 + 1) << "three waits and the end";
}

} // namespace
