// The installed package as a stranger uses it: this build installed into a temporary prefix,
// the examples built against it through find_package (both) and pkg-config (hello), then run
// headless with key scripts, their snapshots read back as palette indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pc/monitor/psf_font.h"
#include "support/png_read.h"
#include "support/subprocess.h"
#include "support/wav_read.h"

namespace {

const std::string kBuildDir = KIV_BUILD_DIR;
const std::string kExamples = KIV_EXAMPLES_DIR;
const std::string kExtraFlags = KIV_EXAMPLE_FLAGS; // the sanitizers, when this build has them
constexpr int kBuildTimeoutMs = 180000;

kivtest::RunResult Shell(const std::string& command, const std::string& cwd) {
    kivtest::RunOptions options;
    options.args = {"-c", command};
    options.cwd = cwd;
    options.timeout_ms = kBuildTimeoutMs;
    return kivtest::run("/bin/sh", options);
}

void ExpectDone(const kivtest::RunResult& r, const std::string& what) {
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
}

std::string Install(const kivtest::TempDir& dir) {
    std::string prefix = dir.file("prefix");
    ExpectDone(Shell("cmake --install '" + kBuildDir + "' --prefix '" + prefix + "'", dir.path()),
               "install");
    return prefix;
}

// Configures and builds one example in a folder of its own, finding only the installed package.
std::string BuildWithCMake(const kivtest::TempDir& dir, const std::string& prefix,
                           const std::string& example) {
    std::string build = dir.file("build-" + example);
    std::string flags = kExtraFlags.empty()
                            ? ""
                            : " -DCMAKE_CXX_FLAGS='" + kExtraFlags +
                                  "' -DCMAKE_EXE_LINKER_FLAGS='" + kExtraFlags + "'";
    ExpectDone(Shell("cmake -S '" + kExamples + "/" + example + "' -B '" + build +
                         "' -DCMAKE_PREFIX_PATH='" + prefix +
                         "' -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF" + flags + " && cmake --build '" +
                         build + "'",
                     dir.path()),
               "building " + example);
    return build + "/" + example;
}

// Runs a program headless with a key script; its snapshots land in `shots`.
kivtest::RunResult RunHeadless(const std::string& program, const std::string& keys,
                               const std::string& folder, const std::string& sound = "") {
    kivtest::RunOptions options;
    options.cwd = folder;
    options.env = {{"KIVPC_DISPLAY", "none"}, {"KIVPC_KEYS", keys}, {"KIVPC_SNAPSHOT", "shots"}};
    if (!sound.empty()) options.env.push_back({"KIVPC_SOUND", sound});
    options.timeout_ms = 60000;
    return kivtest::run(program, options);
}

// The snapshots of the graphics screen, oldest first (the last one, at the end, is text mode).
std::vector<kivtest::IndexedPng> GraphicsSnapshots(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".png") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<kivtest::IndexedPng> shots;
    for (const std::string& f : files) {
        kivtest::IndexedPng png = kivtest::read_indexed_png(f);
        EXPECT_TRUE(png.ok) << f << ": " << png.problem;
        if (png.ok && png.width == 640 && png.height == 480) shots.push_back(png);
    }
    return shots;
}

unsigned Count(const kivtest::IndexedPng& png, unsigned x1, unsigned y1, unsigned x2, unsigned y2,
               unsigned index) {
    unsigned n = 0;
    for (unsigned y = y1; y <= y2; ++y)
        for (unsigned x = x1; x <= x2; ++x)
            n += png.at(x, y) == index;
    return n;
}

// hello's picture at its key wait: the shapes, and its line in the BIOS's 8 x 16 font exactly.
void CheckHello(const std::string& program, const kivtest::TempDir& dir) {
    kivtest::RunResult run = RunHeadless(program, "ready enter", dir.path());
    ExpectDone(run, "hello");
    EXPECT_EQ(run.out, "") << "a quiet start: the driver's reports go to the log only";
    // The driver's reports reach the log only when the whole engine is linked in: the log's
    // writer is a module that nothing names.
    EXPECT_NE(kivtest::read_file(dir.file("DEBUG.LOG")).find("Vesa v2.0 bios detected"),
              std::string::npos);
    std::vector<kivtest::IndexedPng> shots = GraphicsSnapshots(dir.file("shots"));
    ASSERT_FALSE(shots.empty());
    const kivtest::IndexedPng& shot = shots.front();
    constexpr unsigned kBlue = 1, kLightRed = 12, kYellow = 14, kWhite = 15;
    EXPECT_EQ(Count(shot, 40, 40, 239, 139, kLightRed), 200u * 100u) << "the filled rectangle";
    EXPECT_EQ(shot.at(260, 90), kYellow);
    EXPECT_EQ(shot.at(459, 40), kYellow);
    EXPECT_EQ(shot.at(300, 90), kBlue) << "an outline only";
    pc::psf_font::Font font;
    char why[128];
    ASSERT_TRUE(pc::psf_font::load(pc::psf_font::kDefaultPath, &font, why, sizeof why)) << why;
    const std::string line = "Hello from KIV 2.0 - press a key";
    for (unsigned i = 0; i < line.size(); ++i)
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned b = 0; b < 8; ++b) {
                bool on = font.glyphs[static_cast<unsigned char>(line[i])][r] & (0x80 >> b);
                ASSERT_EQ(shot.at(40 + 8 * i + b, 160 + r), on ? kWhite : kBlue)
                    << "character " << i << " row " << r << " column " << b;
            }
}

class ExamplesTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;
};

TEST_F(ExamplesTest, HelloAndPaddleBuildThroughFindPackageAndRun) {
    std::string prefix = Install(dir);
    ASSERT_FALSE(HasFailure());
    std::string hello = BuildWithCMake(dir, prefix, "hello");
    std::string paddle = BuildWithCMake(dir, prefix, "paddle");
    ASSERT_FALSE(HasFailure());
    {
        SCOPED_TRACE("hello");
        kivtest::TempDir run;
        CheckHello(hello, run);
    }
    SCOPED_TRACE("paddle");
    kivtest::TempDir run;
    // Start at the title, hold Left longer than Right, pause, quit, and a key at the goodbye.
    kivtest::RunResult result = RunHeadless(
        paddle, "ready enter hold:left:300 hold:right:150 p esc ready enter", run.path());
    ExpectDone(result, "paddle");
    EXPECT_NE(result.out.find("staticUsed    = 0 bytes"), std::string::npos)
        << "the memory report at exit, with everything given back\n"
        << result.out;
    std::string log = kivtest::read_file(run.file("DEBUG.LOG"));
    EXPECT_NE(log.find("paddle: started in 640x480"), std::string::npos) << log;
    EXPECT_NE(log.find("paddle: ended with score 0"), std::string::npos) << log;
    std::vector<kivtest::IndexedPng> shots = GraphicsSnapshots(run.file("shots"));
    ASSERT_GE(shots.size(), 2u) << "the title and the goodbye, both waits for a key";
    // The game's own palette entries: background, walls, paddle, ball, text, five brick rows.
    constexpr unsigned kBack = 16, kWall = 17, kPaddle = 18, kBall = 19, kText = 20, kBrick = 22;
    const kivtest::IndexedPng& title = shots.front();
    EXPECT_GT(Count(title, 200, 360, 440, 375, kText), 100u) << "the title's line";
    EXPECT_EQ(title.palette[kText], (std::array<std::uint8_t, 3>{255, 255, 255})) << "faded in";
    const kivtest::IndexedPng& last = shots.back();
    EXPECT_GT(Count(last, 8, 160, 631, 290, kBack), 70000u);
    EXPECT_EQ(last.at(2, 240), kWall);
    EXPECT_EQ(last.at(637, 240), kWall);
    for (unsigned row = 0; row < 5; ++row)
        EXPECT_EQ(Count(last, 8, 64 + 18 * row, 631, 64 + 18 * row + 17, kBrick + row),
                  10u * 60u * 16u)
            << "every brick of row " << row;
    EXPECT_GT(Count(last, 0, 0, 200, 20, kText), 50u) << "the score";
    EXPECT_GT(Count(last, 280, 316, 360, 331, kText), 50u) << "the tapped P: PAUSED's second line";
    // Held keys moved the paddle left of the middle (280); the ball, never launched, sits on it
    // whole, its eight rows of 48 pixels with the key colour's corners left out.
    EXPECT_EQ(Count(last, 8, 440, 631, 449, kPaddle), 80u * 10u) << "the paddle, whole";
    unsigned left = 8;
    while (left < 632 && last.at(left, 445) != kPaddle)
        ++left;
    EXPECT_LT(left, 280u);
    EXPECT_EQ(Count(last, 0, 32, 639, 479, kBall), 48u);
    EXPECT_EQ(Count(last, left, 432, left + 79, 439, kBall), 48u);
}

// paint drawn by the key script's mouse: a colour picked from the boxes, a stroke of two lines,
// another colour, a line and a quick click; every move and click between two frames counts.
// Each pick sounds its colour's note, recorded by the machine (KIVPC_SOUND).
TEST_F(ExamplesTest, PaintBuildsThroughFindPackageAndDrawsWithTheMouse) {
    std::string prefix = Install(dir);
    ASSERT_FALSE(HasFailure());
    std::string paint = BuildWithCMake(dir, prefix, "paint");
    ASSERT_FALSE(HasFailure());
    kivtest::TempDir run;
    kivtest::RunResult result = RunHeadless(
        paint,
        "mouse:60,10 click:left mouse:100,100 mousedown:left mouse:300,100 mouse:300,300 "
        "mouseup:left mouse:170,10 click:left mouse:400,200 mousedown:left mouse:500,200 "
        "mouseup:left mouse:350,150 click:left esc ready enter",
        run.path(), "paint.wav");
    ExpectDone(result, "paint");
    kivtest::Wav wav = kivtest::read_wav(run.file("paint.wav"));
    ASSERT_TRUE(wav.ok) << wav.problem;
    // The notes, and the goodbye's G, E and C (each key's acknowledge through port 61h turns
    // the speaker on with a steady level: a click, no note, left out).
    std::vector<kivtest::Wav::Run> notes;
    for (const kivtest::Wav::Run& run : wav.sounds(100, 500))
        if (run.rising) notes.push_back(run);      // a click as the program ends: no note
    const double hz[] = {250, 400, 392, 330, 262}; // 200 + 50 x colour, then the tune
    const double seconds[] = {0.08, 0.08, 0.146, 0.146, 0.146}; // eighths at T180 sound 7/8
    std::string heard;
    for (const kivtest::Wav::Run& n : notes)
        heard += " " + std::to_string(n.first) + "+" + std::to_string(n.end - n.first) + ":" +
                 std::to_string(n.rising);
    ASSERT_EQ(notes.size(), std::size(hz)) << "blue's note, red's, and the goodbye:" << heard;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_NEAR(wav.frequency_hz(notes[i]), hz[i], 1 / 0.08 + 1) << i;
        EXPECT_NEAR(wav.seconds(notes[i].end - notes[i].first), seconds[i], 1 / 60.0) << i;
    }
    std::vector<kivtest::IndexedPng> shots = GraphicsSnapshots(run.file("shots"));
    ASSERT_FALSE(shots.empty()) << "the last look, a wait for a key";
    const kivtest::IndexedPng& shot = shots.back();
    constexpr unsigned kBlue = 1, kRed = 4, kDarkGray = 8, kYellow = 14, kWhite = 15;
    EXPECT_EQ(Count(shot, 100, 100, 300, 100, kBlue), 201u) << "the stroke's first line";
    EXPECT_EQ(Count(shot, 300, 100, 300, 300, kBlue), 201u) << "and its second";
    EXPECT_EQ(Count(shot, 0, 24, 639, 459, kBlue), 401u) << "nothing else in blue";
    EXPECT_EQ(Count(shot, 400, 200, 500, 200, kRed), 101u) << "the red line";
    EXPECT_EQ(shot.at(350, 150), kRed) << "the quick click";
    EXPECT_EQ(Count(shot, 0, 24, 639, 459, kRed), 102u);
    EXPECT_EQ(Count(shot, 0, 24, 639, 459, kWhite), 640u * 436u - 401u - 102u) << "the canvas";
    EXPECT_EQ(shot.at(160, 0), kYellow) << "red's box is the one picked";
    EXPECT_EQ(shot.at(40, 0), kDarkGray) << "blue's box no longer";
}

std::string BuildHelloWithPkgConfig(const kivtest::TempDir& dir, const std::string& prefix) {
    ExpectDone(Shell("PKG_CONFIG_PATH='" + prefix +
                         "/lib/pkgconfig' && export PKG_CONFIG_PATH && "
                         "c++ -std=c++20 " +
                         kExtraFlags + " '" + kExamples +
                         "/hello/hello.cpp' -o hello "
                         "$(pkg-config --cflags --libs kiv20-kit)",
                     dir.path()),
               "pkg-config build");
    return dir.file("hello");
}

TEST_F(ExamplesTest, HelloBuildsThroughPkgConfigAndRuns) {
    std::string prefix = Install(dir);
    ASSERT_FALSE(HasFailure());
    std::string hello = BuildHelloWithPkgConfig(dir, prefix);
    ASSERT_FALSE(HasFailure());
    kivtest::TempDir run;
    CheckHello(hello, run);
}

// A program built against the installed package starts the monitor program installed with it,
// not the one of the build tree it came from, whether built through CMake or pkg-config. Here
// the installed monitor is a stand-in that says it ran and ends (the program then runs on
// without a window). The package installs the project's gdb settings too.
TEST_F(ExamplesTest, InstalledProgramsStartTheInstalledMonitor) {
    std::string prefix = Install(dir);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(kivtest::read_file(prefix + "/share/kiv20/gdbinit"),
              kivtest::read_file(std::string(KIV_SOURCE_DIR) + "/.gdbinit"));
    const std::string marker = dir.file("monitor-ran");
    const std::string monitor = prefix + "/libexec/kivpc-monitor";
    std::filesystem::remove(monitor);
    kivtest::write_file(monitor, "#!/bin/sh\necho installed >> '" + marker + "'\nexit 1\n");
    std::filesystem::permissions(monitor, std::filesystem::perms::owner_all);
    const std::string programs[] = {BuildWithCMake(dir, prefix, "hello"),
                                    BuildHelloWithPkgConfig(dir, prefix)};
    ASSERT_FALSE(HasFailure());
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        std::filesystem::remove(marker);
        kivtest::TempDir run;
        kivtest::RunOptions options;
        options.cwd = run.path();
        options.env = {
            {"KIVPC_DISPLAY", "window"}, {"DISPLAY", ":0"}, {"KIVPC_KEYS", "ready enter"}};
        options.env.push_back({"KIVPC_MONITOR", ""});
        options.timeout_ms = 60000;
        kivtest::RunResult r = kivtest::run(program, options);
        ExpectDone(r, "hello with a window");
        EXPECT_EQ(kivtest::read_file(marker), "installed\n") << r.err;
    }
}

// The flags come with the package: a new that the engine's heap cannot serve gives null and
// runs no constructor (-fcheck-new), in a program that lies below 4 GB (-no-pie).
TEST_F(ExamplesTest, PkgConfigCarriesTheEngineFlags) {
    std::string prefix = Install(dir);
    ASSERT_FALSE(HasFailure());
    kivtest::write_file(dir.file("probe.cpp"), R"(#include <kiv20/tmemmgr.h>
#include <cstdio>
int constructed = 0;
struct Huge {
    unsigned char bytes[64u << 20]; // more than the machine's 32 MB
    Huge() { ++constructed; }
};
int main() {
    Huge* h = new Huge;
    std::printf("probe: %s, %d constructed\n", h ? "memory" : "null", constructed);
    return 0;
}
)");
    ExpectDone(Shell("PKG_CONFIG_PATH='" + prefix +
                         "/lib/pkgconfig' && export PKG_CONFIG_PATH && " + "c++ -std=c++20 " +
                         kExtraFlags + " probe.cpp -o probe " +
                         "$(pkg-config --cflags --libs kiv20-graphics)",
                     dir.path()),
               "pkg-config build");
    ASSERT_FALSE(HasFailure());
    kivtest::RunResult probe = RunHeadless(dir.file("probe"), "", dir.path());
    ExpectDone(probe, "probe");
    EXPECT_NE(probe.out.find("probe: null, 0 constructed"), std::string::npos) << probe.out;
}

// A game built with AddressSanitizer, whether or not the installed engine was: the engine marks
// what lies beside its objects and what was released, and ASan reports a touch of it with its
// own stack, which names the game's function.
TEST_F(ExamplesTest, AnAddressSanitizerGameSeesTheEnginesHeap) {
    std::string prefix = Install(dir);
    ASSERT_FALSE(HasFailure());
    kivtest::write_file(dir.file("asan_game.cpp"), R"(#include <kiv20/tmemmgr.h>
#include <cstdio>
#include <cstring>
volatile unsigned char sink;
__attribute__((noinline)) void WritePastTheEnd(volatile unsigned char* p) { p[100] = 1; }
__attribute__((noinline)) void ReadAfterRelease(volatile unsigned char* p) { sink = p[10]; }
int main(int argc, char** argv) {
    if (argc > 2) TMemoryManager_Heap_Check = true; // released objects are held back then
    volatile unsigned char* p = new unsigned char[100];
    if (!std::strcmp(argv[1], "overrun")) WritePastTheEnd(p);
    delete[] const_cast<unsigned char*>(p);
    if (!std::strcmp(argv[1], "released")) ReadAfterRelease(p);
    std::printf("not seen\n");
    return 0;
}
)");
    ExpectDone(Shell("PKG_CONFIG_PATH='" + prefix +
                         "/lib/pkgconfig' && export PKG_CONFIG_PATH && c++ -std=c++20 -g "
                         "-fsanitize=address " +
                         kExtraFlags + " asan_game.cpp -o asan_game " +
                         "$(pkg-config --cflags --libs kiv20-graphics)",
                     dir.path()),
               "building with AddressSanitizer");
    ASSERT_FALSE(HasFailure());
    const struct {
        std::vector<std::string> args;
        const char* function;
    } cases[] = {{{"overrun"}, "WritePastTheEnd"},
                 {{"released"}, "ReadAfterRelease"},
                 {{"released", "checked"}, "ReadAfterRelease"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        kivtest::RunOptions options;
        options.args = c.args;
        options.cwd = dir.path();
        options.env = {{"KIVPC_DISPLAY", "none"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        kivtest::RunResult r = kivtest::run(dir.file("asan_game"), options);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out.find("not seen"), std::string::npos);
        EXPECT_NE(r.err.find("ERROR: AddressSanitizer: use-after-poison"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(std::string(" in ") + c.function), std::string::npos) << r.err;
    }
}

} // namespace
