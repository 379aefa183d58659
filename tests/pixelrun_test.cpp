// pixelrun run as a user runs it without a display: a key script answers its two pauses, the
// log holds its banner, headers and timings, and the snapshots taken at each pause show the
// plotted picture and then the stripes over blue.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/png_read.h"
#include "support/subprocess.h"

namespace {

const std::string kPixelrun = PIXELRUN_PATH;
const std::string kRule(76, '-');

std::vector<std::string> Snapshots(const std::string& folder) {
    std::vector<std::string> files;
    if (!std::filesystem::is_directory(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".png") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Each "Time taken: hh:mm:ss.hh" becomes "Time taken: T"; a malformed time is left as it is.
std::string MaskTimings(std::string text) {
    const std::string label = "Time taken: ";
    const std::string shape = "00:00:00.00";
    for (std::size_t at = text.find(label); at != std::string::npos;
         at = text.find(label, at + 1)) {
        const std::size_t time = at + label.size();
        if (text.size() < time + shape.size()) break;
        bool fits = true;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const char c = text[time + i];
            fits = fits && (shape[i] == '0' ? c >= '0' && c <= '9' : c == shape[i]);
        }
        if (fits) text.replace(time, shape.size(), "T");
    }
    return text;
}

TEST(PixelrunTest, RunsHeadlessFromAKeyScriptAndLeavesItsLogAndPictures) {
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.cwd = dir.path();
    options.env = {{"KIVPC_DISPLAY", "none"},
                   {"KIVPC_KEYS", "ready enter ready enter"},
                   {"KIVPC_SNAPSHOT", dir.file("shots")}};
    options.timeout_ms = 60000;
    const kivtest::RunResult run = kivtest::run(kPixelrun, options);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    // In the graphics mode nothing is shown: what the driver said before it is on the console.
    EXPECT_NE(run.out.find("Vesa v2.0 bios detected."), std::string::npos);
    EXPECT_EQ(run.out.find("Testing"), std::string::npos);

    const std::string log = kivtest::read_file(dir.file("DEBUG.LOG"));
    const std::string banner = kRule + "\r\n\r\n\tKIV 2.0 Diagnotics v1.0\r\n\r\n" + kRule + "\r\n";
    const std::size_t at = log.find(banner);
    ASSERT_NE(at, std::string::npos) << log;
    // After the driver's reports come the run's own messages, in order, each timing once.
    const std::string timed = MaskTimings(log.substr(at));
    EXPECT_EQ(timed, banner + kRule + "\r\nTesting TVesaDriver::PutPixel(full screen)\r\n" +
                         "Time taken: T\r\n" + kRule +
                         "\r\nTesting Virtual Scrolling (part screen)\r\n" +
                         "Time taken: T\r\nDeleting--> TheScreen\r\n");

    // A picture at each of the two pauses, and one at the end.
    const std::vector<std::string> shots = Snapshots(dir.file("shots"));
    ASSERT_EQ(shots.size(), 3u);
    const kivtest::IndexedPng plot = kivtest::read_indexed_png(shots[0]);
    ASSERT_TRUE(plot.ok) << plot.problem;
    ASSERT_EQ(plot.width, 1024u);
    ASSERT_EQ(plot.height, 768u);
    for (unsigned y = 0; y < 768; ++y)
        for (unsigned x = 0; x < 1024; ++x)
            ASSERT_EQ(plot.at(x, y), (x * y) % 256) << "plot at " << x << "," << y;
    const kivtest::IndexedPng stripes = kivtest::read_indexed_png(shots[1]);
    ASSERT_TRUE(stripes.ok) << stripes.problem;
    ASSERT_EQ(stripes.width, 1024u);
    for (unsigned y = 0; y < 768; ++y)
        for (unsigned x = 0; x < 1024; ++x)
            ASSERT_EQ(stripes.at(x, y), y <= 383 ? (x + 1) % 256 : 1) << "stripes at " << x << ","
                                                                      << y;
    // The end: the driver gave the text mode back.
    const kivtest::IndexedPng end = kivtest::read_indexed_png(shots[2]);
    ASSERT_TRUE(end.ok) << end.problem;
    EXPECT_NE(end.width, 1024u);
}

TEST(PixelrunTest, StopsWhenTheKeysRunOut) {
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.cwd = dir.path();
    options.env = {{"KIVPC_DISPLAY", "none"}, {"KIVPC_KEYS", "ready enter"}};
    options.timeout_ms = 60000;
    const kivtest::RunResult run = kivtest::run(kPixelrun, options);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 3); // waiting for a key that can never come
    const std::string log = kivtest::read_file(dir.file("DEBUG.LOG"));
    EXPECT_NE(log.find("Testing Virtual Scrolling (part screen)"), std::string::npos);
    EXPECT_EQ(log.find("Deleting--> TheScreen"), std::string::npos);
}

} // namespace
