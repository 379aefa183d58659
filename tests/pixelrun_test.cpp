// pixelrun run as a user runs it. Without a display a key script answers its two pauses, the
// log holds its banner, headers and timings, and the snapshots taken at each pause show the
// plotted picture and then the stripes over blue. With a display (an X server of the test's own)
// the window shows the same pictures and real key presses end the pauses.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/png_read.h"
#include "support/subprocess.h"
#include "support/xserver.h"

namespace {

const std::string kPixelrun = PIXELRUN_PATH;
const std::string kRule(76, '-');
constexpr unsigned kScreenWidth =
    2560; // the X server's screen: room for the window wherever it opens
constexpr unsigned kScreenHeight = 1920;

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
            ASSERT_EQ(stripes.at(x, y), y <= 383 ? (x + 1) % 256 : 1)
                << "stripes at " << x << "," << y;
    // The end: the driver gave the text mode back.
    const kivtest::IndexedPng end = kivtest::read_indexed_png(shots[2]);
    ASSERT_TRUE(end.ok) << end.problem;
    EXPECT_NE(end.width, 1024u);
}

// pixelrun headless in `dir` with one more machine setting; its log in `log`.
kivtest::RunResult RunHeadless(const kivtest::TempDir& dir, const char* setting, const char* value,
                               std::string* log) {
    kivtest::RunOptions options;
    options.cwd = dir.path();
    options.env = {{"KIVPC_DISPLAY", "none"}, {setting, value}};
    options.timeout_ms = 60000;
    const kivtest::RunResult run = kivtest::run(kPixelrun, options);
    *log = kivtest::read_file(dir.file("DEBUG.LOG"));
    return run;
}

TEST(PixelrunTest, StopsWhenTheKeysRunOut) {
    kivtest::TempDir dir;
    std::string log;
    const kivtest::RunResult run = RunHeadless(dir, "KIVPC_KEYS", "ready enter", &log);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 3); // waiting for a key that can never come
    EXPECT_NE(log.find("Testing Virtual Scrolling (part screen)"), std::string::npos);
    EXPECT_EQ(log.find("Deleting--> TheScreen"), std::string::npos);
}

// A card without 1024 x 768 cannot run pixelrun: it says so and ends.
TEST(PixelrunTest, ACardTooSmallForItsModeEndsItWithTheDriversMessage) {
    kivtest::TempDir dir;
    std::string log;
    const kivtest::RunResult run = RunHeadless(dir, "KIVPC_CARD", "vbe2-512kb", &log);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(log.find("Failed because mode is not available"), std::string::npos) << log;
    EXPECT_NE(log.find("your graphics card does not support the mode requested - vesa mode 105"),
              std::string::npos)
        << log << run.out;
}

// The share of a grid of points of the window that shows the snapshot's pixel there, through
// the snapshot's palette; the window scales the 1024 x 768 picture to its own size.
double WindowShows(kivtest::XServer& x, Window window, const kivtest::IndexedPng& picture) {
    int left = 0, top = 0;
    unsigned width = 0, height = 0;
    if (!x.geometry(window, &left, &top, &width, &height) || width == 0 || height == 0) return 0;
    // Until the window has settled it may stick out of the screen.
    if (left < 0 || top < 0 || left + width > kScreenWidth || top + height > kScreenHeight)
        return 0;
    int same = 0, points = 0;
    for (unsigned py = 1; py < picture.height; py += 37)
        for (unsigned px = 3; px < picture.width; px += 41) {
            // The middle of where picture pixel (px, py) lands in the window.
            const int wx = static_cast<int>((2 * px + 1) * width / (2 * picture.width));
            const int wy = static_cast<int>((2 * py + 1) * height / (2 * picture.height));
            const std::uint32_t shown = x.pixel(left + wx, top + wy);
            const auto& want = picture.palette[picture.at(px, py)];
            auto near = [](unsigned a, unsigned b) { return (a > b ? a - b : b - a) <= 4; };
            same += near(shown >> 16 & 0xFF, want[0]) && near(shown >> 8 & 0xFF, want[1]) &&
                    near(shown & 0xFF, want[2]);
            ++points;
        }
    return static_cast<double>(same) / points;
}

// Waits up to `timeout_ms` for the window to show the picture; the share it last showed.
double WaitUntilShown(kivtest::XServer& x, Window window, const kivtest::IndexedPng& picture,
                      int timeout_ms) {
    double share = 0;
    for (int waited = 0; waited < timeout_ms && share < 1; waited += 50) {
        share = WindowShows(x, window, picture);
        if (share < 1) usleep(50'000);
    }
    return share;
}

kivtest::IndexedPng WaitForSnapshot(const std::string& path, int timeout_ms) {
    kivtest::IndexedPng png;
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (std::filesystem::exists(path)) {
            png = kivtest::read_indexed_png(path);
            if (png.ok) return png;
        }
        usleep(50'000);
    }
    return png;
}

TEST(PixelrunTest, ShowsItselfInTheWindowAndWaitsForRealKeys) {
    kivtest::XServer x(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.cwd = dir.path();
    options.env = {
        {"DISPLAY", x.name()},
        {"KIVPC_DISPLAY", "window"},
        {"KIVPC_SNAPSHOT", dir.file("shots")},
        {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" PIXELRUN_LSAN_SUPPRESSIONS}};
    options.timeout_ms = 60000;
    kivtest::RunResult run;
    std::thread program([&] { run = kivtest::run(kPixelrun, options); });

    Window window = x.find_window("KIV PC", 20000);
    EXPECT_NE(window, 0u) << "no window titled KIV PC";
    // At each pause the snapshot says what the window should show; a key press through the X
    // server ends the pause.
    for (const char* shot : {"snapshot-0001.png", "snapshot-0002.png"}) {
        SCOPED_TRACE(shot);
        const kivtest::IndexedPng picture = WaitForSnapshot(dir.file("shots/") + shot, 30000);
        ASSERT_TRUE(picture.ok) << picture.problem;
        if (window == 0) break;
        EXPECT_EQ(WaitUntilShown(x, window, picture, 5000), 1.0);
        x.save_screen(std::string(SCREENSHOT_DIR) + "/pixelrun-" + shot);
        x.focus(window);
        usleep(200'000); // until the window knows it has the keyboard
        x.key(XK_Return, true);
        usleep(30'000);
        x.key(XK_Return, false);
    }
    program.join();
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(kivtest::read_file(dir.file("DEBUG.LOG")).find("Deleting--> TheScreen"),
              std::string::npos);
}

} // namespace
