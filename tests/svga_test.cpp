// The SVGA card through the program's eyes: windows onto one video memory, window attributes,
// stray accesses that end the program, the DAC ports, the retrace bit and the card setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pc/base/clock.h"
#include "pc/devices/scanout.h"
#include "support/png_read.h"
#include "support/simulated_clock.h"
#include "support/subprocess.h"
#include "support/vbe_calls.h"

namespace {

constexpr std::uint16_t kOk = 0x004F;
const std::string kProbe = VIDEOPROBE_PATH;

kivtest::RunResult Probe(const char* card, std::vector<std::string> args) {
    kivtest::RunOptions options;
    options.args = std::move(args);
    options.env = {{"KIVPC_CARD", card}};
    options.timeout_ms = 10000;
    return kivtest::run(kProbe, options);
}

volatile std::uint8_t* At(std::uintptr_t linear) {
    return reinterpret_cast<volatile std::uint8_t*>(linear);
}

TEST(SvgaWindowTest, TheWindowShowsTheBankItIsPositionedAt) {
    vbe::UseCard("vbe2-2mb");
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    std::uint8_t* vram = pc::svga::memory();
    ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, 3).ax, kOk);
    At(0xA0000 + 100)[0] = 0x77;
    EXPECT_EQ(vram[3 * 65536 + 100], 0x77);
    vram[3 * 65536 + 65535] = 0x66; // and the other way: no copy between them
    EXPECT_EQ(At(0xAFFFF)[0], 0x66);
    ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, 4).ax, kOk);
    EXPECT_EQ(At(0xA0000 + 100)[0], 0x00);
    vram[4 * 65536] = 0x55;
    EXPECT_EQ(At(0xA0000)[0], 0x55);
    ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, 3).ax, kOk);
    EXPECT_EQ(At(0xA0000 + 100)[0], 0x77);
}

TEST(SvgaWindowTest, WindowsOfEachProfile) {
    struct Case {
        const char* card;
        std::uint16_t read_position, write_position; // for windows A and B
        std::uintptr_t read_at, write_at;            // where the program reads and writes
        std::size_t read_offset, write_offset;       // the video memory that they show
    };
    const Case cases[] = {
        // Reads through A, writes through B at its own segment.
        {"read-a-write-b", 2, 5, 0xA0010, 0xB0020, 2 * 65536 + 0x10, 5 * 65536 + 0x20},
        {"two-windows", 7, 1, 0xA0000, 0xBFFFF, 7 * 65536, 1 * 65536 + 0xFFFF},
        // 4 KB units: position 17 starts 68 KB in.
        {"granularity-4k", 17, 1, 0xA0000, 0xA0000, 17 * 4096, 17 * 4096},
        // Flagged as no window at all, yet there at A000h.
        {"unflagged-windows", 1, 1, 0xA0001, 0xA0001, 65537, 65537},
        {"granularity-0", 9, 9, 0xA0000, 0xA0000, 9 * 65536, 9 * 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        vbe::UseCard(c.card);
        ASSERT_EQ(vbe::Direct(0x4F02, 0x103).ax, kOk);
        bool twoWindows = pc::svga::window_present(pc::svga::kWindowB);
        ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, c.read_position).ax, kOk);
        if (twoWindows) {
            ASSERT_EQ(vbe::Direct(0x4F05, 1, 0, c.write_position).ax, kOk);
        }
        std::uint8_t* vram = pc::svga::memory();
        vram[c.read_offset] = 0xA5;
        EXPECT_EQ(At(c.read_at)[0], 0xA5);
        At(c.write_at)[0] = 0x3C;
        EXPECT_EQ(vram[c.write_offset], 0x3C);
    }
}

// A switch moves page tables between the window and a slot of its own rather than mapping
// afresh: whatever a bank held must come back with it, in whichever window, whatever the
// granularity, and agree with the card's own view of the memory.
TEST(SvgaWindowTest, BanksKeepTheirBytesAcrossManySwitches) {
    struct Case {
        const char* card;
        unsigned window;       // the one written through
        std::uint32_t step;    // positions a bank apart
        std::uint32_t between; // a position shown in between; not a whole bank on 4 KB units
    };
    const Case cases[] = {
        {"vbe2-2mb", 0, 1, 31},
        {"two-windows", 1, 1, 9},
        {"granularity-4k", 0, 16, 17},
    };
    constexpr std::uint32_t kBanks = 6;
    constexpr std::uintptr_t kPage = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        vbe::UseCard(c.card);
        ASSERT_EQ(vbe::Direct(0x4F02, 0x105).ax, kOk);
        std::uintptr_t base = c.window == 0 ? 0xA0000 : 0xB0000;
        auto stamp = [](std::uint32_t bank, std::uintptr_t page) {
            return static_cast<std::uint8_t>(bank * 16 + page + 1);
        };
        for (unsigned round = 0; round < 3; ++round)
            for (std::uint32_t bank = 0; bank < kBanks; ++bank) {
                ASSERT_EQ(vbe::Direct(0x4F05, c.window, 0, bank * c.step).ax, kOk);
                for (std::uintptr_t page = 0; page < 16; ++page)
                    At(base + page * kPage + round)[0] = stamp(bank, page);
                ASSERT_EQ(vbe::Direct(0x4F05, c.window, 0, c.between).ax, kOk);
            }
        std::uint8_t* vram = pc::svga::memory();
        for (std::uint32_t bank = kBanks; bank-- > 0;) {
            ASSERT_EQ(vbe::Direct(0x4F05, c.window, 0, bank * c.step).ax, kOk);
            for (std::uintptr_t page = 0; page < 16; ++page)
                for (unsigned round = 0; round < 3; ++round) {
                    std::size_t offset = bank * 65536 + page * kPage + round;
                    ASSERT_EQ(At(base + page * kPage + round)[0], stamp(bank, page))
                        << "bank " << bank << " page " << page;
                    ASSERT_EQ(vram[offset], stamp(bank, page));
                }
        }
    }
}

// Both windows on one bank are one memory: what either writes, both read, switch after switch.
TEST(SvgaWindowTest, TwoWindowsOnOneBankSeeTheSameBytes) {
    vbe::UseCard("two-windows");
    ASSERT_EQ(vbe::Direct(0x4F02, 0x105).ax, kOk);
    for (std::uint16_t i = 0; i < 40; ++i) {
        std::uint16_t bank = i % 7;
        std::uint16_t other = (i * 3) % 7;
        ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, bank).ax, kOk);
        ASSERT_EQ(vbe::Direct(0x4F05, 1, 0, other).ax, kOk);
        std::uintptr_t at = (i * 4099u) % 65536;
        At(0xA0000 + at)[0] = static_cast<std::uint8_t>(i + 1);
        ASSERT_EQ(vbe::Direct(0x4F05, 1, 0, bank).ax, kOk);
        ASSERT_EQ(At(0xB0000 + at)[0], i + 1) << "bank " << bank;
        At(0xB0000 + at + 1)[0] = static_cast<std::uint8_t>(i + 2);
        ASSERT_EQ(At(0xA0000 + at + 1)[0], i + 2) << "bank " << bank;
    }
}

// A mode set clears the memory behind every bank, shown or not, unless told to keep it.
TEST(SvgaWindowTest, AModeSetClearsOrKeepsWhatTheBanksHeld) {
    vbe::UseCard("vbe2-2mb");
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    for (std::uint16_t bank = 0; bank < 3; ++bank) {
        ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, bank).ax, kOk);
        At(0xA0000 + 0x1234)[0] = static_cast<std::uint8_t>(0x40 + bank);
    }
    ASSERT_EQ(vbe::Direct(0x4F02, 0x8101).ax, kOk); // keep
    for (std::uint16_t bank = 0; bank < 3; ++bank) {
        ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, bank).ax, kOk);
        EXPECT_EQ(At(0xA0000 + 0x1234)[0], 0x40 + bank) << "bank " << bank;
    }
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk); // clear
    for (std::uint16_t bank = 0; bank < 3; ++bank) {
        ASSERT_EQ(vbe::Direct(0x4F05, 0, 0, bank).ax, kOk);
        EXPECT_EQ(At(0xA0000 + 0x1234)[0], 0) << "bank " << bank;
    }
}

TEST(SvgaWindowTest, WindowsReadAndWriteAsTheirAttributesSay) {
    vbe::UseCard("read-a-write-b");
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    EXPECT_TRUE(pc::svga::window_readable(pc::svga::kWindowA));
    EXPECT_FALSE(pc::svga::window_writable(pc::svga::kWindowA));
    EXPECT_TRUE(pc::svga::window_writable(pc::svga::kWindowB));
    EXPECT_FALSE(pc::svga::window_readable(pc::svga::kWindowB));
    vbe::UseCard("unflagged-windows"); // the hardware window is there whatever the BIOS says
    EXPECT_TRUE(pc::svga::window_readable(pc::svga::kWindowA));
    EXPECT_TRUE(pc::svga::window_writable(pc::svga::kWindowA));
    EXPECT_FALSE(pc::svga::window_present(pc::svga::kWindowB));
}

// Each case runs in a program of its own: the access either ends it with one line, or not.
TEST(SvgaFaultTest, AStrayAccessEndsTheProgramWithOneLineNamingTheAddress) {
    struct Case {
        const char* card;
        std::vector<std::string> args;
        const char* line; // null: the access is allowed
    };
    const Case cases[] = {
        {"vbe2-2mb",
         {"101", "B0000", "w"},
         "kivpc: write to 0xB0000, where the video card maps no memory in mode 101h\n"},
        {"vbe2-2mb",
         {"101", "BFFFF", "r"},
         "kivpc: read from 0xBFFFF, where the video card maps no memory in mode 101h\n"},
        {"vbe2-2mb",
         {"3", "A0000", "w"},
         "kivpc: write to 0xA0000, where the video card maps no memory in mode 3h\n"},
        {"vbe2-2mb", {"3", "BFFFF", "w"}, nullptr}, // the text screen's 32 KB
        {"vbe2-2mb", {"101", "AFFFF", "w"}, nullptr},
        {"read-a-write-b",
         {"101", "A0010", "w"},
         "kivpc: write to 0xA0010 in window A, which is read-only\n"},
        {"read-a-write-b", {"101", "A0010", "r"}, nullptr},
        {"read-a-write-b", {"101", "B0000", "w"}, nullptr},
        // After a switch the window is the moved mapping of another bank: the same rules hold.
        {"read-a-write-b",
         {"101", "A0010", "w", "0", "3"},
         "kivpc: write to 0xA0010 in window A, which is read-only\n"},
        {"vbe2-2mb",
         {"101", "B0000", "w", "0", "5"},
         "kivpc: write to 0xB0000, where the video card maps no memory in mode 101h\n"},
        {"vbe2-2mb", {"101", "AFFFF", "w", "0", "1F"}, nullptr},
        // The last 4 KB of memory in the window: what follows them is not there.
        {"granularity-4k",
         {"101", "A1000", "w", "0", "1FF"},
         "kivpc: write to 0xA1000 in window A, beyond the end of video memory\n"},
        {"granularity-4k", {"101", "A0FFF", "w", "0", "1FF"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.card) + " " + c.args[0] + " " + c.args[1];
        kivtest::RunResult r = Probe(c.card, c.args);
        if (c.line) {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, c.line) << what;
            EXPECT_EQ(r.out.find("survived"), std::string::npos) << what;
        } else {
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_NE(r.out.find("survived"), std::string::npos) << what;
        }
    }
}

TEST(SvgaScanoutTest, TheDisplayStartMovesWhatASnapshotShows) {
    kivtest::TempDir dir;
    kivtest::RunOptions options;
    options.args = {"pages"};
    options.env = {{"KIVPC_SNAPSHOT", dir.path()}};
    kivtest::RunResult r = kivtest::run(kProbe, options);
    ASSERT_EQ(r.status, 0) << r.err;
    for (auto [file, colour] :
         {std::pair{"snapshot-0001.png", 1}, std::pair{"snapshot-0002.png", 2}}) {
        kivtest::IndexedPng png = kivtest::read_indexed_png(dir.file(file));
        ASSERT_TRUE(png.ok) << file << ": " << png.problem;
        EXPECT_EQ(png.width, 640u);
        EXPECT_EQ(png.height, 480u);
        EXPECT_EQ(png.at(0, 0), colour) << file;
        EXPECT_EQ(png.at(639, 479), colour) << file;
        EXPECT_EQ(png.palette.at(1), (std::array<std::uint8_t, 3>{0, 0, 170})) << file;
    }
}

TEST(SvgaCardSettingTest, ListUnknownAndChosenCard) {
    kivtest::RunResult list = Probe("list", {"boot"});
    EXPECT_EQ(list.status, 0);
    std::size_t count = 0;
    const pc::card_profiles::Profile* all = pc::card_profiles::all(&count);
    EXPECT_EQ(static_cast<std::size_t>(std::count(list.out.begin(), list.out.end(), '\n')), count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_NE(list.out.find(std::string(all[i].name) + " "), std::string::npos) << all[i].name;
    EXPECT_EQ(list.out.find("mode 3\n"), std::string::npos); // it ends before the program runs

    kivtest::RunResult bad = Probe("cga", {"boot"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "kivpc: KIVPC_CARD: there is no card profile 'cga' "
                       "(KIVPC_CARD=list shows them)\n");

    kivtest::RunResult chosen = Probe("no-vesa", {"105", "A0000", "w"});
    EXPECT_EQ(chosen.status, 2); // no VESA BIOS, so no mode 105h
    EXPECT_EQ(chosen.err, "mode set refused: 4f02\n");
}

// ---- The DAC ----

struct Rgb {
    unsigned r, g, b;
    bool operator==(const Rgb&) const = default;
};

Rgb ReadDac(unsigned index) {
    outp(0x3C7, index);
    Rgb c;
    c.r = inp(0x3C9);
    c.g = inp(0x3C9);
    c.b = inp(0x3C9);
    return c;
}

TEST(SvgaDacTest, PowersUpWithTheVgaDefaultPalette) {
    vbe::UseCard("vbe2-2mb");
    struct Entry {
        unsigned index;
        Rgb colour;
    };
    const Entry entries[] = {
        {0, {0, 0, 0}},           {1, {0, 0, 0x2A}},         {6, {0x2A, 0x15, 0}},
        {7, {0x2A, 0x2A, 0x2A}},  {15, {0x3F, 0x3F, 0x3F}},  {16, {0, 0, 0}},
        {31, {0x3F, 0x3F, 0x3F}}, {32, {0, 0, 0x3F}},        {55, {0, 0x10, 0x3F}},
        {104, {0, 0, 0x1C}},      {247, {0x0B, 0x0C, 0x10}}, {248, {0, 0, 0}},
        {255, {0, 0, 0}},
    };
    for (const Entry& e : entries)
        EXPECT_EQ(ReadDac(e.index), e.colour) << e.index;
    // Reading runs on from one entry to the next.
    outp(0x3C7, 6);
    EXPECT_EQ(inp(0x3C7), 3u); // the DAC is in read mode
    for (int i = 0; i < 3; ++i)
        inp(0x3C9);
    EXPECT_EQ(inp(0x3C9), 0x2Au); // entry 7's red
}

TEST(SvgaDacTest, WritesReachTheMonitorAndAModeSetRestoresTheDefault) {
    vbe::UseCard("vbe2-2mb");
    pc::scanout::Picture before;
    ASSERT_TRUE(pc::scanout::current(before));
    outp(0x3C8, 254);
    EXPECT_EQ(inp(0x3C7), 0u);                                    // write mode
    for (unsigned v : {0x01u, 0x02u, 0xFFu, 0x10u, 0x20u, 0x30u}) // 254, then 255
        outp(0x3C9, v);
    EXPECT_EQ(inp(0x3C8), 0u); // the index ran on past 255
    EXPECT_EQ(ReadDac(254), (Rgb{1, 2, 0x3F}));
    EXPECT_EQ(ReadDac(255), (Rgb{0x10, 0x20, 0x30}));
    pc::scanout::Picture after;
    ASSERT_TRUE(pc::scanout::current(after));
    EXPECT_NE(after.palette_serial, before.palette_serial);
    EXPECT_EQ(after.dac[254][2], 0x3F);
    EXPECT_EQ(after.dac[255][0], 0x10);
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    EXPECT_EQ(ReadDac(255), (Rgb{0, 0, 0}));
}

// ---- Vertical retrace ----

// The times at which the retrace bit of port 3DAh rose and fell, polling it every 2 microseconds
// of the machine's clock for `span_ns`.
struct RetraceEdges {
    std::vector<std::int64_t> starts, ends;
};

RetraceEdges PollRetrace(kivtest::SimulatedClock& clock, std::int64_t span_ns) {
    constexpr std::int64_t kPoll_ns = 2000;
    RetraceEdges edges;
    clock.set_step_per_read_ns(kPoll_ns); // each read of the port is 2 us later
    std::int64_t end = clock.current_ns() + span_ns;
    bool was = inp(0x3DA) & 0x08;
    while (clock.current_ns() < end) {
        bool in = inp(0x3DA) & 0x08;
        if (in != was) (in ? edges.starts : edges.ends).push_back(clock.current_ns());
        was = in;
    }
    clock.set_step_per_read_ns(0);
    return edges;
}

TEST(SvgaRetraceTest, RetraceComesAtTheModesRefreshRate) {
    vbe::UseCard("vbe2-2mb");
    kivtest::SimulatedClock clock;
    struct Case {
        std::uint16_t mode;
        double hz;
    };
    for (Case c : {Case{0x0003, 70}, Case{0x0100, 70}, Case{0x0101, 60}, Case{0x0105, 60}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(vbe::Direct(0x4F02, c.mode).ax, kOk);
        RetraceEdges edges = PollRetrace(clock, 120'000'000); // 7 or 8 frames
        ASSERT_GE(edges.starts.size(), 7u);
        ASSERT_GE(edges.ends.size(), 6u);
        // The rate over all the frames seen, each start a whole number of frames from the first
        double frames = static_cast<double>(edges.starts.size() - 1);
        double hz = frames * 1e9 / static_cast<double>(edges.starts.back() - edges.starts.front());
        EXPECT_NEAR(hz, c.hz, 0.5);
        for (std::size_t i = 1; i < edges.starts.size(); ++i)
            EXPECT_NEAR(static_cast<double>(edges.starts[i] - edges.starts[i - 1]), 1e9 / c.hz,
                        4000.0)
                << "frame " << i;
        // Long enough for a program polling from the host to meet it (a VGA's lasts 64 us).
        std::size_t first_end = edges.ends.front() < edges.starts.front() ? 1 : 0;
        std::int64_t lasts = edges.ends[first_end] - edges.starts[0];
        EXPECT_GE(lasts, 1'000'000);
        EXPECT_LT(lasts, 1'100'000);
    }
}

} // namespace
