// The monitor as programs meet it: snapshots written while the program waits for keys and at its
// end, headless; and under an X server of the test's own, a real window that shows the picture
// and turns the keys typed into it into the PC keyboard's scan codes.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pc/monitor/monitor_image.h"
#include "support/monitor_scenes.h"
#include "support/png_read.h"
#include "support/subprocess.h"
#include "support/xserver.h"

namespace {

const char* const probe = MONITORPROBE_PATH;
// For sanitizer builds of programs that start SDL's video.
const std::pair<std::string, std::string> lsanOptions{
    "LSAN_OPTIONS", "print_suppressions=0:suppressions=" MONITOR_LSAN_SUPPRESSIONS};

std::uint8_t to8(std::uint8_t dac) {
    return static_cast<std::uint8_t>((dac * 255 + 31) / 63);
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string shot(unsigned number) {
    char name[32];
    std::snprintf(name, sizeof name, "snapshot-%04u.png", number);
    return name;
}

void expectBars(const kivtest::IndexedPng& png, unsigned changed) {
    ASSERT_TRUE(png.ok) << png.problem;
    ASSERT_EQ(png.width, kivtest::kBarsWidth);
    ASSERT_EQ(png.height, kivtest::kBarsHeight);
    for (unsigned y = 0; y < png.height; y += 7)
        for (unsigned x = 0; x < png.width; ++x)
            ASSERT_EQ(png.at(x, y), kivtest::kFirstBar + x / 40) << x << "," << y;
    for (unsigned bar = 0; bar < kivtest::kBars; ++bar)
        for (unsigned c = 0; c < 3; ++c)
            EXPECT_EQ(png.palette[kivtest::kFirstBar + bar][c],
                      to8(kivtest::bar_dac(bar, c, changed)))
                << "bar " << bar;
}

TEST(MonitorTest, SnapshotsAtEachWaitForAKeyAndAtTheEnd) {
    kivtest::TempDir dir;
    std::string folder = dir.file("shots"); // made by the machine
    kivtest::RunOptions options;
    options.args = {"scene"};
    options.env = {
        {"KIVPC_DISPLAY", "none"}, {"KIVPC_SNAPSHOT", folder}, {"KIVPC_KEYS", "ready a ready b"}};
    kivtest::RunResult r = kivtest::run(probe, options);
    ASSERT_EQ(r.status, 0) << r.err;

    kivtest::IndexedPng text = kivtest::read_indexed_png(folder + "/snapshot-0001.png");
    ASSERT_TRUE(text.ok) << text.problem;
    ASSERT_EQ(text.width, 640u);
    ASSERT_EQ(text.height, 400u);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 8; ++x)
            ASSERT_EQ(text.at(x, y), 0x0E) << "the block cell at " << x << "," << y;
    EXPECT_EQ(text.palette[0x0E], (std::array<std::uint8_t, 3>{255, 255, 85}));
    std::vector<int> kCell(256, 0);
    for (unsigned y = 5 * 16; y < 6 * 16; ++y)
        for (unsigned x = 80; x < 88; ++x)
            ++kCell[text.at(x, y)];
    EXPECT_GT(kCell[0x0F], 10) << "the K's strokes in bright white";
    EXPECT_GT(kCell[0x04], 40) << "on red";
    EXPECT_EQ(kCell[0x0F] + kCell[0x04], 128);
    const unsigned cx = kivtest::kTextCursorColumn * 8, cy = kivtest::kTextCursorRow * 16;
    for (unsigned x = cx; x < cx + 8; ++x) {
        EXPECT_EQ(text.at(x, cy + 14), 0x07) << "the cursor";
        EXPECT_EQ(text.at(x, cy + 12), 0x00) << "above the cursor";
        EXPECT_EQ(text.at(x, cy + 15), 0x00) << "below the cursor";
    }

    expectBars(kivtest::read_indexed_png(folder + "/snapshot-0002.png"), 0);
    expectBars(kivtest::read_indexed_png(folder + "/snapshot-0003.png"), kivtest::kChangedEntry);
    EXPECT_FALSE(exists(folder + "/snapshot-0004.png"));
}

// The machine says so in one line, and nothing else reaches the program's standard error: in a
// sanitizer build the monitor's own leak report, left by the libraries its failed window start
// loaded, stays out of it without any leak options of ours.
TEST(MonitorTest, AWindowThatCannotOpenIsSaidAndTheProgramRunsHeadless) {
    for (const char* display : {":9999", ":nonexistent"}) { // no X server there
        kivtest::TempDir dir;
        kivtest::RunOptions options;
        options.args = {"scene"};
        options.env = {{"DISPLAY", display},
                       {"KIVPC_DISPLAY", "window"},
                       {"KIVPC_SNAPSHOT", dir.path()},
                       {"KIVPC_KEYS", "ready a ready b"},
                       {"LSAN_OPTIONS", ""}};
        kivtest::RunResult r = kivtest::run(probe, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind("kivpc: no window (", 0), 0u) << display << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << display << ": " << r.err;
        expectBars(kivtest::read_indexed_png(dir.file("snapshot-0003.png")),
                   kivtest::kChangedEntry);
    }
}

TEST(MonitorTest, ASnapshotFolderThatCannotBeMadeIsAOneLineError) {
    kivtest::TempDir dir;
    kivtest::write_file(dir.file("plain"), "not a folder");
    for (std::string folder : {dir.file("plain"), dir.file("no/such/parent")}) {
        kivtest::RunOptions options;
        options.args = {"scene"};
        options.env = {
            {"KIVPC_DISPLAY", "none"}, {"KIVPC_SNAPSHOT", folder}, {"KIVPC_KEYS", "a b"}};
        kivtest::RunResult r = kivtest::run(probe, options);
        EXPECT_EQ(r.status, 1) << folder;
        EXPECT_NE(r.err.find("KIVPC_SNAPSHOT"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// A game that never waits for a key asks for a snapshot every N frames; its key waits then take
// none, and the last comes at its end.
TEST(MonitorTest, SnapshotsEveryNFramesWhileTheProgramRunsOn) {
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.args = {"runs"};
    options.env = {
        {"KIVPC_DISPLAY", "none"}, {"KIVPC_SNAPSHOT", dir.path()}, {"KIVPC_SNAPSHOT_EVERY", "1"}};
    kivtest::RunResult r = kivtest::run(probe, options);
    ASSERT_EQ(r.status, 0) << "no snapshot came while the program ran: " << r.err;
    EXPECT_EQ(r.err, "");
    unsigned seen = static_cast<unsigned>(std::stoul(r.out));
    expectBars(kivtest::read_indexed_png(dir.file(shot(seen))), 0);
    unsigned last = seen;
    while (exists(dir.file(shot(last + 1))))
        ++last;
    EXPECT_GT(last, seen) << "no snapshot at the end";
    expectBars(kivtest::read_indexed_png(dir.file(shot(last))), kivtest::kChangedEntry);

    kivtest::TempDir waits;
    options.args = {"scene"};
    options.env = {{"KIVPC_DISPLAY", "none"},
                   {"KIVPC_SNAPSHOT", waits.path()},
                   {"KIVPC_SNAPSHOT_EVERY", "1000000"}, // once in four hours
                   {"KIVPC_KEYS", "ready a ready b"}};
    r = kivtest::run(probe, options);
    ASSERT_EQ(r.status, 0) << r.err;
    expectBars(kivtest::read_indexed_png(waits.file("snapshot-0001.png")), kivtest::kChangedEntry);
    EXPECT_FALSE(exists(waits.file("snapshot-0002.png"))) << "a snapshot at a key wait";
}

// Without KIVPC_SNAPSHOT the snapshots asked for go to the current folder, after those there.
TEST(MonitorTest, SnapshotsAskedForWithoutAFolderGoToTheCurrentOneAndOverwriteNothing) {
    kivtest::TempDir dir;
    kivtest::write_file(dir.file("snapshot-0001.png"), "an earlier run's");
    kivtest::RunOptions options;
    options.args = {"runs"};
    options.cwd = dir.path();
    options.env = {{"KIVPC_DISPLAY", "none"}, {"KIVPC_SNAPSHOT_EVERY", "1"}};
    kivtest::RunResult r = kivtest::run(probe, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kivtest::read_file(dir.file(shot(1))), "an earlier run's");
    unsigned seen = static_cast<unsigned>(std::stoul(r.out));
    EXPECT_GE(seen, 2u);
    expectBars(kivtest::read_indexed_png(dir.file(shot(seen))), 0);
}

TEST(MonitorTest, AWrongSnapshotRateIsAOneLineError) {
    for (const char* rate : {"0", "-2", "ten", "1000001", "5x"}) {
        kivtest::RunOptions options;
        options.args = {"scene"};
        options.env = {{"KIVPC_DISPLAY", "none"}, {"KIVPC_SNAPSHOT_EVERY", rate}};
        kivtest::RunResult r = kivtest::run(probe, options);
        EXPECT_EQ(r.status, 1) << rate;
        EXPECT_EQ(r.err.rfind("kivpc: KIVPC_SNAPSHOT_EVERY must be", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// A program of the test's own, started in the background; its output read line by line.
class Background {
public:
    // With `with_errors`, standard error comes on the same lines; `cwd` is its folder.
    Background(const std::vector<std::string>& args, const std::vector<std::string>& env,
               bool with_errors = false, const std::string& cwd = "") {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv, envp;
        std::vector<std::string> a = args, e = env;
        for (std::string& s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out[1], 1);
            if (with_errors) dup2(out[1], 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Background() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The next line of output, or "" when none comes in time.
    std::string line(int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char chunk[256];
                ssize_t n = read(out_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return "";
    }
    pid_t pid() const { return pid_; }
    // Exit status (128 + signal for a signal), or -1 when it does not end in time.
    int wait(int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                return status_;
            }
            usleep(10'000);
        }
        return -1;
    }

private:
    int pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
};

TEST(MonitorTest, AProgramWithAWindowEndsAsUsualWithItsLastSnapshot) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.args = {"scene"};
    options.env = {{"DISPLAY", x.name()},
                   {"KIVPC_DISPLAY", "window"},
                   {"KIVPC_SNAPSHOT", dir.path()},
                   {"KIVPC_KEYS", "ready a ready b"},
                   lsanOptions};
    kivtest::RunResult r = kivtest::run(probe, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectBars(kivtest::read_indexed_png(dir.file("snapshot-0003.png")), kivtest::kChangedEntry);
    EXPECT_FALSE(exists(dir.file("snapshot-0004.png")));
}

// The processes whose environment holds `entry` ("NAME=value"), but this one.
std::vector<pid_t> processesWith(const std::string& entry) {
    std::vector<pid_t> found;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0 || pid == getpid()) continue;
            std::string environ = kivtest::read_file("/proc/" + std::to_string(pid) + "/environ");
            for (std::size_t at = 0, end; at < environ.size(); at = end + 1) {
                end = environ.find('\0', at);
                if (end == std::string::npos) end = environ.size();
                if (environ.compare(at, end - at, entry) == 0) found.push_back(pid);
            }
        }
        closedir(proc);
    }
    return found;
}

// Nothing a program with a window starts outlives it: no session bus of the window library's
// own (dbus-launch, dbus-daemon) when the program's environment names none. The processes it
// started are told apart by an entry of their inherited environment.
TEST(MonitorTest, NothingTheWindowStartsOutlivesTheProgram) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    const std::string mark = "KIVTEST_STARTED_BY=" + std::to_string(getpid());
    {
        Background program({probe, "getch"}, {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                                              "KIVPC_KEYS=ready b", "PATH=/usr/bin:/bin", mark,
                                              lsanOptions.first + "=" + lsanOptions.second});
        ASSERT_EQ(program.line(10000), "up window");
        EXPECT_EQ(program.line(5000), "98");
        EXPECT_EQ(program.wait(5000), 0);
    }
    std::vector<pid_t> left;
    for (int waited = 0; waited < 2000;
         waited += 50) { // the monitor's own end, after the program's
        left = processesWith(mark);
        if (left.empty()) break;
        usleep(50'000);
    }
    std::string named;
    for (pid_t pid : left) {
        named += kivtest::read_file("/proc/" + std::to_string(pid) + "/comm");
        kill(pid, SIGKILL);
    }
    EXPECT_EQ(named, "") << "still running after the program ended";
}

// The shared libraries mapped into a running process, one path a line.
std::string librariesOf(pid_t pid) {
    std::string maps = kivtest::read_file("/proc/" + std::to_string(pid) + "/maps"), libraries;
    for (std::size_t at = 0, end; at < maps.size(); at = end + 1) {
        end = maps.find('\n', at);
        if (end == std::string::npos) end = maps.size();
        std::string line = maps.substr(at, end - at);
        std::size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos)
            libraries += line.substr(path) + "\n";
    }
    return libraries;
}

unsigned threadsOf(pid_t pid) {
    unsigned count = 0;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The program's process is the PC's one processor: it runs one thread, with a window (which is
// another process's) or without, with a key script or the terminal; and no library of the
// window system is ever mapped into it.
TEST(MonitorTest, TheProgramRunsAsOneThreadWithNoWindowLibrary) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    const struct {
        const char* display;
        const char* keys;
    } cases[] = {{"window", ""}, {"none", ""}, {"none", "wait:20000 a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display) + " keys '" + c.keys + "'");
        Background program({probe, "keys"},
                           {"DISPLAY=" + x.name(), std::string("KIVPC_DISPLAY=") + c.display,
                            std::string("KIVPC_KEYS=") + c.keys,
                            lsanOptions.first + "=" + lsanOptions.second});
        ASSERT_EQ(program.line(10000), std::string("up ") + c.display);
        EXPECT_EQ(threadsOf(program.pid()), 1u);
        std::string libraries = librariesOf(program.pid());
        EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
        for (const char* window : {"libSDL2", "libX11", "libxcb", "libwayland", "libdbus"})
            EXPECT_EQ(libraries.find(window), std::string::npos) << libraries;
    }
}

struct Stroke {
    unsigned long keysym;
    bool press;
    int hold_ms = 15;
};

TEST(MonitorTest, AWindowShowsThePictureAndTakesKeysAsScanCodes) {
    kivtest::XServer x(1280, 1024);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    kivtest::TempDir dir;
    // Each stroke goes in through the X test extension; the program sees these bytes on port 60h.
    const Stroke strokes[] = {
        {XK_a, true},           {XK_a, false},           {XK_Shift_L, true},
        {XK_Shift_R, true},     {XK_Shift_R, false},     {XK_Shift_L, false},
        {XK_Control_R, true},   {XK_Control_R, false},   {XK_Alt_L, true},
        {XK_Alt_L, false},      {XK_Up, true},           {XK_Up, false},
        {XK_KP_Enter, true},    {XK_KP_Enter, false},    {XK_z, true, 1200},
        {XK_z, false}, // held: the server repeats it
        {XK_Control_L, true},   {XK_F5, true},           {XK_F5, false},
        {XK_Control_L, false},  {XK_Escape, true},       {XK_Escape, false},
        {XK_Alt_L, true},       {XK_Return, true},       {XK_Return, false},
        {XK_Alt_L, false, 300}, {XK_Shift_L, true, 200},
    };
    // Ctrl+F5 takes a snapshot: neither its Ctrl nor F5 reaches the program. Alt+Enter is the
    // monitor's (full screen, which needs a window manager). A key held when the window loses the
    // keyboard is let go (the last pair).
    // clang-format off
    const std::vector<std::string> expected = {
        "1E", "9E", "2A", "36", "B6", "AA", "E0", "1D", "E0", "9D", "38", "B8", "E0",
        "48", "E0", "C8", "E0", "1C", "E0", "9C", "2C+", "AC",
        "01", "81", "38", "B8",
        "2A", "AA"};
    // clang-format on
    Background program({probe, "keys"}, {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                                         "KIVPC_SNAPSHOT=" + dir.path(), "PATH=/usr/bin:/bin"});
    ASSERT_EQ(program.line(10000), "up window");
    Window window = x.find_window("KIV PC", 5000);
    ASSERT_NE(window, 0u) << "no window titled KIV PC";

    // 320 x 200 shown 4:3 at the largest whole multiple that fits the 1280 x 1024 screen: four
    // times over, so each bar is 160 pixels wide.
    constexpr unsigned kTimes = 4, kBar = 40 * kTimes;
    const unsigned wantWidth = 320 * kTimes, wantHeight = 240 * kTimes;
    int left = 0, top = 0;
    unsigned width = 0, height = 0;
    for (int waited = 0; waited < 5000 && (width != wantWidth || height != wantHeight);
         waited += 20) {
        usleep(20'000);
        ASSERT_TRUE(x.geometry(window, &left, &top, &width, &height));
    }
    ASSERT_EQ(width, wantWidth);
    ASSERT_EQ(height, wantHeight);
    auto barColour = [](unsigned bar) {
        return static_cast<std::uint32_t>(to8(kivtest::bar_dac(bar, 0, 0)) << 16 |
                                          to8(kivtest::bar_dac(bar, 1, 0)) << 8 |
                                          to8(kivtest::bar_dac(bar, 2, 0)));
    };
    const int last = static_cast<int>(wantHeight) - 1;
    // The window draws at the new size a frame after it has it.
    for (int waited = 0;
         waited < 5000 && (x.pixel(left + kBar / 2, top + last / 2) != barColour(0) ||
                           x.pixel(left + 7 * kBar + kBar / 2, top + last) != barColour(7));
         waited += 20)
        usleep(20'000);
    x.save_screen(std::string(SCREENSHOT_DIR) + "/monitor_window.png");
    for (unsigned bar = 0; bar < kivtest::kBars; ++bar)
        for (int y : {0, last / 2, last})
            EXPECT_EQ(x.pixel(left + static_cast<int>(bar * kBar + kBar / 2), top + y),
                      barColour(bar))
                << std::hex << "bar " << bar << " at line " << y;
    EXPECT_EQ(x.pixel(left + kBar - 1, top + 100), barColour(0)) << "a bar's last column";
    EXPECT_EQ(x.pixel(left + kBar, top + 100), barColour(1)) << "the next bar's first";

    x.focus(window);
    usleep(200'000); // until the window knows it has the keyboard
    x.set_auto_repeat(true);
    for (const Stroke& s : strokes) {
        x.key(s.keysym, s.press);
        usleep(s.hold_ms * 1000);
    }
    x.focus(None);
    // A press and however many repeats the held key made come as one "2C+".
    std::vector<std::string> got;
    std::string foreignNews;
    for (std::string l; !(l = program.line(3000)).empty();) {
        std::string code = l.substr(0, 2);
        foreignNews = l.substr(3);
        if (code == "2C" && !got.empty() && (got.back() == "2C" || got.back() == "2C+"))
            got.back() = "2C+";
        else
            got.push_back(code);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(foreignNews, "0") << "a host thread called operator new";
    expectBars(kivtest::read_indexed_png(dir.file("snapshot-0001.png")), 0);

    x.close(window);
    EXPECT_EQ(program.wait(5000), 128 + SIGINT) << "closing the window ends it as Ctrl+C does";
}

} // namespace

namespace {

// With no terminal and no key script the window is the keyboard: getch waits for it.
// The window's mouse, over the 320 x 200 picture: the pointer's place in the picture's pixels
// (which the driver counts 640 across), its buttons pressed and released there.
TEST(MonitorTest, TheWindowIsTheMachinesMouse) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    Background program({probe, "mouse"}, {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                                          lsanOptions.first + "=" + lsanOptions.second});
    ASSERT_EQ(program.line(10000), "up window");
    Window window = x.find_window("KIV PC", 5000);
    ASSERT_NE(window, 0u);
    // The pointer goes back and forth onto the window's point 300, 150 until the window reports
    // a move there (it takes the pointer's events once it is mapped, and fits the mode's size
    // when the mode comes: the place is looked up again each time).
    // The window may still change its size just after the move is seen (the mode's size comes
    // when the mode does): the click waits until a move is seen at the size the window keeps.
    std::string line, log, where;
    int left = 0, top = 0;
    unsigned width = 0, height = 0;
    for (int rounds = 0; rounds < 5; ++rounds) {
        line.clear();
        where.clear();
        for (int tries = 0; tries < 100 && (where.empty() || line != "1 0 " + where); ++tries) {
            ASSERT_TRUE(x.geometry(window, &left, &top, &width, &height));
            pc::monitor_image::Point at = pc::monitor_image::image_point(
                pc::monitor_image::place(320, width, height), 320, 200, 300, 150);
            where = std::to_string(2 * at.x) + "," + std::to_string(at.y);
            x.pointer(left + (tries % 2 ? 10 : 300), top + (tries % 2 ? 10 : 150));
            for (std::string l; !(l = program.line(tries % 2 ? 0 : 100)).empty();) {
                log += l + "\n";
                line = l;
            }
        }
        int nowLeft = 0, nowTop = 0;
        unsigned nowWidth = 0, nowHeight = 0;
        ASSERT_TRUE(x.geometry(window, &nowLeft, &nowTop, &nowWidth, &nowHeight));
        if (nowLeft == left && nowTop == top && nowWidth == width && nowHeight == height) break;
    }
    ASSERT_EQ(line, "1 0 " + where) << log;
    x.pointer(left + 300, top + 150); // where it is now, or back there after a last try
    x.button(1, true);
    x.button(1, false);
    do {
        line = program.line(5000);
        log += line + "\n";
    } while (!line.empty() && line.rfind("2 ", 0) != 0);
    EXPECT_EQ(line, "2 1 " + where) << log;
    EXPECT_EQ(program.line(5000), "4 0 " + where) << log;
    EXPECT_EQ(program.wait(5000), 0);
}

// The window plays the speaker through SDL's audio: here its file driver, which writes what it
// plays as it is asked for it (at a pace of its own, so the samples tell the tone's frequency,
// not its length).
TEST(MonitorTest, TheWindowPlaysTheSpeaker) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    kivtest::TempDir dir;
    const std::string played = dir.file("played.raw");
    Background program({probe, "tone"}, {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                                         "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + played,
                                         lsanOptions.first + "=" + lsanOptions.second});
    ASSERT_EQ(program.line(10000), "up window");
    EXPECT_EQ(program.wait(10000), 0);
    std::string bytes = kivtest::read_file(played);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    std::size_t rising = 0, first = 0, last = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] > 0) {
            if (!rising++) first = i;
            last = i;
        }
    ASSERT_GT(rising, 100u) << "the tone, in " << samples.size() << " samples";
    EXPECT_NEAR((rising - 1) / ((last - first) / 44100.0), 1000.2, 5.0);
}

TEST(MonitorTest, TheWindowIsAKeyboardOfItsOwn) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    Background program({probe, "getch"}, {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                                          lsanOptions.first + "=" + lsanOptions.second});
    ASSERT_EQ(program.line(10000), "up window");
    Window window = x.find_window("KIV PC", 5000);
    ASSERT_NE(window, 0u);
    x.focus(window);
    usleep(500'000); // a program without a keyboard would have ended by now
    x.key(XK_b, true);
    x.key(XK_b, false);
    EXPECT_EQ(program.line(5000), "98");
    EXPECT_EQ(program.wait(5000), 0);
}

} // namespace

namespace {

bool canonical(int terminal) {
    termios t{};
    tcgetattr(terminal, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// The window and the terminal type together; closing the window ends the program as Ctrl+C does,
// and the terminal it had put into raw mode is as it was.
TEST(MonitorTest, ClosingTheWindowEndsTheProgramWithTheTerminalRestored) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("KIVPC_DISPLAY", "window", 1);
        setenv(lsanOptions.first.c_str(), lsanOptions.second.c_str(), 1);
        unsetenv("KIVPC_KEYS");
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(probe, probe, "getch", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    Window window = x.find_window("KIV PC", 10000);
    bool raw = false;
    for (int waited = 0; !raw && waited < 5000; waited += 10) {
        raw = !canonical(terminal);
        usleep(10'000);
    }
    EXPECT_TRUE(raw) << "the program never took the terminal";
    ASSERT_NE(window, 0u);
    x.close(window);
    int status = 0;
    bool ended = false;
    for (int waited = 0; !ended && waited < 5000; waited += 10) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        usleep(10'000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(canonical(terminal));
    close(terminal);
}

} // namespace

namespace {

struct Place {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool operator==(const Place&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Place& p) {
    return out << p.width << "x" << p.height << "+" << p.x << "+" << p.y;
}

// Where the window's inside is once it stops moving to `want` (or after a few seconds).
Place settle(kivtest::XServer& x, Window window, const Place& want) {
    Place got;
    for (int waited = 0; waited < 5000; waited += 20) {
        x.geometry(window, &got.x, &got.y, &got.width, &got.height);
        if (got == want) break;
        usleep(20'000);
    }
    return got;
}

void press(kivtest::XServer& x, unsigned long keysym) {
    x.key(keysym, true);
    x.key(keysym, false);
}

void altEnter(kivtest::XServer& x) {
    x.key(XK_Alt_L, true);
    press(x, XK_Return);
    x.key(XK_Alt_L, false);
}

std::uint32_t barColour(unsigned bar) {
    return static_cast<std::uint32_t>(to8(kivtest::bar_dac(bar, 0, 0)) << 16 |
                                      to8(kivtest::bar_dac(bar, 1, 0)) << 8 |
                                      to8(kivtest::bar_dac(bar, 2, 0)));
}

// The eight bars fill the window from edge to edge: its corners are the first and the last
// bar's, and the middle of each bar is its colour at the top, the middle and the bottom line.
// Empty when so (waiting until the window has drawn at its new place and size), else what is
// wrong.
std::string barsAcross(kivtest::XServer& x, const Place& p) {
    struct Point {
        int x, y;
        unsigned bar;
    };
    std::vector<Point> points = {{p.x, p.y, 0},
                                 {p.x + static_cast<int>(p.width) - 1,
                                  p.y + static_cast<int>(p.height) - 1, kivtest::kBars - 1}};
    for (unsigned bar = 0; bar < kivtest::kBars; ++bar)
        for (unsigned y : {0u, p.height / 2, p.height - 1})
            points.push_back({p.x + static_cast<int>((2 * bar + 1) * p.width / 16),
                              p.y + static_cast<int>(y), bar});
    std::string wrong;
    for (int waited = 0; waited < 5000; waited += 20) {
        wrong.clear();
        for (const Point& at : points)
            if (x.pixel(at.x, at.y) != barColour(at.bar))
                wrong += " bar " + std::to_string(at.bar) + " at " + std::to_string(at.x) + "," +
                         std::to_string(at.y);
        if (wrong.empty()) break;
        usleep(20'000);
    }
    if (wrong.empty()) return "";
    std::ostringstream out;
    out << "the bars across " << p << ", wrong:" << wrong;
    return out.str();
}

void expectBarsAcross(kivtest::XServer& x, const Place& p) {
    EXPECT_EQ(barsAcross(x, p), "");
}

// The window is the largest whole multiple of the picture's 4:3 size that fits the screen (only
// a picture too large at 1x is shown smaller), centred; a new mode brings it to the new size,
// centred again; Alt+Enter and Alt+Enter again give back exactly that window and picture.
TEST(MonitorTest, TheWindowFitsTheScreenCentredAndComesBackFromFullScreen) {
    struct Screen {
        unsigned width, height;
        Place text, wide, bars; // 640 x 400 text, 1024 x 768, 320 x 200
    };
    const Screen screens[] = {
        {1280, 1024, {0, 32, 1280, 960}, {128, 128, 1024, 768}, {0, 32, 1280, 960}},
        {1920, 1080, {320, 60, 1280, 960}, {448, 156, 1024, 768}, {320, 60, 1280, 960}},
        // 1024 x 768 does not fit at 1x: as large as fits, 4:3 still.
        {1000, 700, {180, 110, 640, 480}, {34, 0, 932, 699}, {180, 110, 640, 480}},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
        kivtest::XServer x(screen.width, screen.height);
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";
        Background program({probe, "modes"}, {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                                              lsanOptions.first + "=" + lsanOptions.second});
        ASSERT_EQ(program.line(10000), "text");
        Window window = x.find_window("KIV PC", 5000);
        ASSERT_NE(window, 0u);
        EXPECT_EQ(settle(x, window, screen.text), screen.text);
        x.focus(window);
        usleep(200'000); // until the window knows it has the keyboard
        press(x, XK_space);

        ASSERT_EQ(program.line(5000), "wide");
        EXPECT_EQ(settle(x, window, screen.wide), screen.wide);
        expectBarsAcross(x, screen.wide);
        altEnter(x);
        const Place full{0, 0, screen.width, screen.height};
        EXPECT_EQ(settle(x, window, full), full) << "full screen";
        altEnter(x);
        EXPECT_EQ(settle(x, window, screen.wide), screen.wide) << "back from full screen";
        expectBarsAcross(x, screen.wide);
        press(x, XK_space);

        ASSERT_EQ(program.line(5000), "bars");
        EXPECT_EQ(settle(x, window, screen.bars), screen.bars);
        press(x, XK_space);
        EXPECT_EQ(program.wait(5000), 0);
    }
}

} // namespace

namespace {

// Ctrl+F5 always writes a snapshot: without KIVPC_SNAPSHOT into the current folder, after the
// files already there.
TEST(MonitorTest, CtrlF5WritesIntoTheCurrentFolderWithoutAFolderSet) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    kivtest::TempDir dir;
    kivtest::write_file(dir.file("snapshot-0001.png"), "an earlier run's");
    Background program({probe, "getch"},
                       {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                        lsanOptions.first + "=" + lsanOptions.second},
                       false, dir.path());
    ASSERT_EQ(program.line(10000), "up window");
    Window window = x.find_window("KIV PC", 5000);
    ASSERT_NE(window, 0u);
    x.focus(window);
    usleep(200'000); // until the window knows it has the keyboard
    x.key(XK_Control_L, true);
    press(x, XK_F5);
    x.key(XK_Control_L, false);
    for (int waited = 0; waited < 5000 && !exists(dir.file(shot(2))); waited += 20)
        usleep(20'000);
    expectBars(kivtest::read_indexed_png(dir.file(shot(2))), 0);
    EXPECT_EQ(kivtest::read_file(dir.file(shot(1))), "an earlier run's");
    press(x, XK_b);
    EXPECT_EQ(program.line(5000), "98");
    EXPECT_EQ(program.wait(5000), 0);
    EXPECT_FALSE(exists(dir.file(shot(3)))) << "no snapshots but those asked for";
}

pid_t childOf(pid_t parent) {
    std::string children = kivtest::read_file("/proc/" + std::to_string(parent) + "/task/" +
                                              std::to_string(parent) + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
}

// A monitor program that dies takes only the window with it: the program says so in one line
// and runs on.
TEST(MonitorTest, AMonitorThatDiesLeavesTheProgramRunningWithoutAWindow) {
    kivtest::XServer x(1024, 768);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    Background program({probe, "keys"},
                       {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                        lsanOptions.first + "=" + lsanOptions.second},
                       true);
    ASSERT_EQ(program.line(10000), "up window");
    pid_t monitor = childOf(program.pid());
    ASSERT_GT(monitor, 0);
    EXPECT_EQ(kivtest::read_file("/proc/" + std::to_string(monitor) + "/comm"), "kivpc-monitor\n");
    kill(monitor, SIGKILL);
    EXPECT_EQ(program.line(5000),
              "kivpc: the monitor window is gone; the program runs on without it");
    EXPECT_EQ(program.wait(500), -1) << "the program ended";
    EXPECT_EQ(program.line(200), "") << "a second line";
}

} // namespace

namespace {

// The window with its frame lies on the screen, centred (to a pixel), at a whole multiple of the
// picture's 4:3 size whose next multiple would not fit. Empty when so, else what is wrong.
std::string misfit(kivtest::XServer& x, Window window, unsigned picture, unsigned screen_width,
                   unsigned screen_height) {
    int left = 0, right = 0, top = 0, bottom = 0;
    if (!x.frame(window, &left, &right, &top, &bottom)) return "no frame";
    Place p;
    x.geometry(window, &p.x, &p.y, &p.width, &p.height);
    std::ostringstream out;
    out << p << " in a frame of " << left << "," << right << "," << top << "," << bottom << ": ";
    const int frameLeft = p.x - left, frameTop = p.y - top;
    const int frameWidth = static_cast<int>(p.width) + left + right;
    const int frameHeight = static_cast<int>(p.height) + top + bottom;
    const int spareX = static_cast<int>(screen_width) - frameWidth;
    const int spareY = static_cast<int>(screen_height) - frameHeight;
    if (p.width % picture != 0 || p.height != p.width * 3 / 4) return out.str() + "not a multiple";
    if (frameLeft < 0 || frameTop < 0 || spareX < 0 || spareY < 0) return out.str() + "off screen";
    if (std::abs(frameLeft - (spareX - frameLeft)) > 1 ||
        std::abs(frameTop - (spareY - frameTop)) > 1)
        return out.str() + "not centred";
    if (spareX >= static_cast<int>(picture) && spareY >= static_cast<int>(picture * 3 / 4))
        return out.str() + "the next multiple fits";
    return "";
}

std::string settleFit(kivtest::XServer& x, Window window, unsigned picture, unsigned width,
                      unsigned height) {
    std::string wrong;
    for (int waited = 0; waited < 5000; waited += 20) {
        if ((wrong = misfit(x, window, picture, width, height)).empty()) break;
        usleep(20'000);
    }
    return wrong;
}

// Under a window manager the frame counts too; the manager makes the window full screen, and it
// comes back exactly as it was.
TEST(MonitorTest, UnderAWindowManagerTheFramedWindowFitsAndComesBackFromFullScreen) {
    for (unsigned screen : {0u, 1u}) {
        const unsigned width = screen ? 1920 : 1280, height = screen ? 1080 : 1024;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        kivtest::XServer x(width, height);
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";
        if (!x.start_window_manager()) GTEST_SKIP() << "no window manager (openbox) to start";
        Background program({probe, "modes"}, {"DISPLAY=" + x.name(), "KIVPC_DISPLAY=window",
                                              lsanOptions.first + "=" + lsanOptions.second});
        ASSERT_EQ(program.line(10000), "text");
        Window window = x.find_window("KIV PC", 5000);
        ASSERT_NE(window, 0u);
        EXPECT_EQ(settleFit(x, window, 640, width, height), "");
        x.focus(window);
        usleep(200'000); // until the window knows it has the keyboard
        press(x, XK_space);

        ASSERT_EQ(program.line(5000), "wide");
        EXPECT_EQ(settleFit(x, window, 1024, width, height), "");
        Place before;
        x.geometry(window, &before.x, &before.y, &before.width, &before.height);
        expectBarsAcross(x, before);
        altEnter(x);
        const Place full{0, 0, width, height};
        EXPECT_EQ(settle(x, window, full), full) << "full screen";
        // The picture at its largest whole multiple, 1x here, in the middle of the screen.
        expectBarsAcross(
            x, {static_cast<int>(width - 1024) / 2, static_cast<int>(height - 768) / 2, 1024, 768});
        altEnter(x);
        EXPECT_EQ(settle(x, window, before), before) << "back from full screen";
        expectBarsAcross(x, before);
        press(x, XK_space);

        ASSERT_EQ(program.line(5000), "bars");
        EXPECT_EQ(settleFit(x, window, 320, width, height), "");
        press(x, XK_space);
        EXPECT_EQ(program.wait(5000), 0);
    }
}

} // namespace
