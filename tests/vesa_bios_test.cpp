// The VESA BIOS as the engine reaches it: the controller and mode blocks of every card profile
// through DPMI 0300h, and mode setting, windows, scan line and display start through int386.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "pc/devices/scanout.h"
#include "pc/firmware/vbe_blocks.h"
#include "support/vbe_calls.h"

namespace {

using vbe::Read;

constexpr std::uint16_t kOk = 0x004F;
constexpr std::uint16_t kFailed = 0x014F;

struct Expected {
    const char* name;
    std::uint16_t version; // 0: no VESA BIOS
    std::uint16_t total_memory;
    std::uint16_t granularity_kb;
    std::uint8_t a_attributes;
    std::uint16_t a_segment;
    std::uint8_t b_attributes;
    std::uint16_t b_segment;
    std::vector<std::uint16_t> modes;
    enum List { ended, unended, in_block, after_others } list;
};

const std::vector<std::uint16_t> kEngineModes = {0x100, 0x101, 0x103, 0x105};

// clang-format off
const Expected kCards[] = {
    {"vbe2-2mb",          0x0200, 32, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"vbe2-1mb",          0x0200, 16, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"vbe2-4mb",          0x0200, 64, 64, 0x07, 0xA000, 0x00, 0x0000,
     {0x100, 0x101, 0x103, 0x105, 0x107}, Expected::ended},
    {"read-a-write-b",    0x0200, 32, 64, 0x03, 0xA000, 0x05, 0xB000, kEngineModes, Expected::ended},
    {"two-windows",       0x0200, 32, 64, 0x07, 0xA000, 0x07, 0xB000, kEngineModes, Expected::ended},
    {"unflagged-windows", 0x0200, 32, 64, 0x00, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"granularity-0",     0x0200, 32,  0, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"granularity-4k",    0x0200, 32,  4, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"total-memory-0",    0x0200,  0, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"fixed-scan-line",   0x0200, 32, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"no-list-end",       0x0200, 32, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::unended},
    {"list-in-block",     0x0200, 32, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::in_block},
    {"vbe12-1mb",         0x0102, 16, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"vbe2-512kb",        0x0200,  8, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"window-b-only",     0x0200, 32, 64, 0x00, 0x0000, 0x07, 0xA000, kEngineModes, Expected::ended},
    {"long-mode-list",    0x0200, 32, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::after_others},
    {"scan-line-800",     0x0200, 32, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"vbe11",             0x0101, 16, 64, 0x07, 0xA000, 0x00, 0x0000, kEngineModes, Expected::ended},
    {"no-vesa",           0x0000,  0,  0, 0x00, 0x0000, 0x00, 0x0000, {}, Expected::ended},
};
// clang-format on

const unsigned char* RealModePointer(std::uint32_t far) {
    return reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(far >> 16) * 16 +
                                                  (far & 0xFFFF));
}

struct ModeSize {
    std::uint16_t mode, width, height;
};
constexpr ModeSize kSizes[] = {{0x100, 640, 400},
                               {0x101, 640, 480},
                               {0x103, 800, 600},
                               {0x105, 1024, 768},
                               {0x107, 1280, 1024}};

TEST(VesaBiosTest, EveryProfileAnswersItsControllerAndModeBlocks) {
    std::size_t count = 0;
    pc::card_profiles::all(&count);
    ASSERT_EQ(count, sizeof kCards / sizeof kCards[0]) << "a profile without expectations";
    for (const Expected& e : kCards) {
        SCOPED_TRACE(e.name);
        vbe::UseCard(e.name);
        vbe::DosBlock block(33);
        unsigned char* info = block.bytes();
        std::memset(info, 0xEE, 528);
        std::memcpy(info, "VBE2", 4);
        vbe::Regs r = vbe::ThroughDpmi(0x4F00, 0, 0, 0, block.segment());
        if (e.version == 0) {
            EXPECT_EQ(r.ax, 0x4F00); // nothing answers function 4Fh
            EXPECT_EQ(std::memcmp(info, "VBE2", 4), 0);
            continue;
        }
        ASSERT_EQ(r.ax, kOk);
        const auto controller = Read<pc::vbe::ControllerInfo>(info);
        EXPECT_EQ(std::memcmp(controller.signature, "VESA", 4), 0);
        EXPECT_EQ(controller.version, e.version);
        EXPECT_EQ(controller.total_memory, e.total_memory);
        EXPECT_STREQ(reinterpret_cast<const char*>(RealModePointer(controller.oem_string)),
                     "KIV PC virtual SVGA");
        // A VBE 1.x BIOS fills 256 bytes; VBE 2.0 asked with "VBE2" fills 512.
        EXPECT_EQ(info[sizeof controller - 1], e.version >= 0x200 ? 0x00 : 0xEE);
        EXPECT_EQ(info[pc::vbe::kShortControllerInfo - 1], 0x00);
        if (e.version >= 0x200)
            EXPECT_STREQ(reinterpret_cast<const char*>(RealModePointer(controller.oem_vendor_name)),
                         "KIV PC");
        else
            EXPECT_EQ(controller.oem_vendor_name, 0u);

        std::uint32_t listPtr = controller.mode_list;
        const unsigned char* list = RealModePointer(listPtr);
        std::vector<std::uint16_t> modes;
        for (int i = 0; i < 200 && Read<std::uint16_t>(list + 2 * i) != 0xFFFF; ++i)
            modes.push_back(Read<std::uint16_t>(list + 2 * i));
        switch (e.list) {
        case Expected::ended:
            EXPECT_EQ(modes, e.modes);
            EXPECT_EQ(listPtr >> 16, 0xC000u); // in the ROM
            break;
        case Expected::unended:
            EXPECT_EQ(modes.size(), 200u); // far past the 64 entries anyone reads
            EXPECT_EQ(std::vector<std::uint16_t>(modes.begin(), modes.begin() + 4), e.modes);
            break;
        case Expected::after_others: {
            ASSERT_EQ(modes.size(), 62 + e.modes.size());
            EXPECT_EQ(modes.front(), 0x120);
            EXPECT_EQ(modes[61], 0x15D);
            EXPECT_EQ(std::vector<std::uint16_t>(modes.begin() + 62, modes.end()), e.modes);
            break;
        }
        case Expected::in_block:
            EXPECT_EQ(listPtr, pc::vbe::far_pointer(block.segment(),
                                                    offsetof(pc::vbe::ControllerInfo, reserved)));
            EXPECT_EQ(modes, e.modes);
            break;
        }

        for (const ModeSize& m : kSizes) {
            SCOPED_TRACE(m.mode);
            bool offered = std::find(e.modes.begin(), e.modes.end(), m.mode) != e.modes.end();
            unsigned char* mi = block.bytes();
            std::memset(mi, 0xEE, 256);
            r = vbe::ThroughDpmi(0x4F01, 0, m.mode, 0, block.segment());
            if (!offered) {
                EXPECT_EQ(r.ax, kFailed);
                continue;
            }
            ASSERT_EQ(r.ax, kOk);
            // Supported colour graphics with TTY output; a mode larger than the card's memory
            // is listed but not supported.
            const std::size_t memory = pc::svga::memory_bytes();
            const std::size_t pages = memory / (m.width * m.height);
            const auto mode = Read<pc::vbe::ModeInfo>(mi);
            EXPECT_EQ(mode.mode_attributes, pages ? 0x001F : 0x001E);
            EXPECT_EQ(mode.window_a_attributes, e.a_attributes);
            EXPECT_EQ(mode.window_b_attributes, e.b_attributes);
            EXPECT_EQ(mode.window_granularity_kb, e.granularity_kb);
            EXPECT_EQ(mode.window_size_kb, 64);
            EXPECT_EQ(mode.window_a_segment, e.a_segment);
            EXPECT_EQ(mode.window_b_segment, e.b_segment);
            EXPECT_EQ(mode.bytes_per_scan_line, m.width);
            EXPECT_EQ(mode.x_resolution, m.width);
            EXPECT_EQ(mode.y_resolution, m.height);
            EXPECT_EQ(mode.planes, 1);
            EXPECT_EQ(mode.bits_per_pixel, 8);
            EXPECT_EQ(mode.memory_model, pc::vbe::kPackedPixel);
            EXPECT_EQ(mode.reserved_one, 1);   // 1 since VBE 1.2
            EXPECT_EQ(mode.phys_base_ptr, 0u); // no linear frame buffer
            EXPECT_EQ(mi[sizeof mode - 1], 0); // the whole block is written
            EXPECT_EQ(mode.image_pages, pages ? pages - 1 : 0);
        }
        // A text mode and a number that no card has are not VESA modes.
        EXPECT_EQ(vbe::ThroughDpmi(0x4F01, 0, 0x0003, 0, block.segment()).ax, kFailed);
        EXPECT_EQ(vbe::ThroughDpmi(0x4F01, 0, 0x0117, 0, block.segment()).ax, kFailed);
    }
}

TEST(VesaBiosTest, DirectControllerCallFillsTheCallersBlockThroughTheExtender) {
    vbe::UseCard("vbe2-2mb");
    static unsigned char info[512]; // above 1 MB: the extender passes it through its own buffer
    std::memcpy(info, "VBE2", 4);
    REGS r{};
    SREGS s{};
    segread(&s);
    r.w.ax = 0x4F00;
    r.x.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info));
    int386x(0x10, &r, &r, &s);
    EXPECT_EQ(r.w.ax, kOk);
    const auto controller = Read<pc::vbe::ControllerInfo>(info);
    EXPECT_EQ(std::memcmp(controller.signature, "VESA", 4), 0);
    EXPECT_EQ(controller.total_memory, 32);
    EXPECT_EQ(r.x.edi, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info)));
}

// A card put in after another has a ROM of its own alone: where the long list of the card
// before lay, past the new list's end, the ROM reads zero.
TEST(VesaBiosTest, ChangedCardsRomKeepsNothingOfTheCardBefore) {
    vbe::UseCard("long-mode-list");
    vbe::UseCard("vbe2-2mb");
    vbe::DosBlock block(33);
    std::memcpy(block.bytes(), "VBE2", 4);
    ASSERT_EQ(vbe::ThroughDpmi(0x4F00, 0, 0, 0, block.segment()).ax, kOk);
    const auto controller = Read<pc::vbe::ControllerInfo>(block.bytes());
    const unsigned char* list = RealModePointer(controller.mode_list);
    ASSERT_EQ(Read<std::uint16_t>(list + 2 * kEngineModes.size()), 0xFFFF);
    const unsigned char* past = list + 2 * kEngineModes.size() + 2;
    EXPECT_EQ(std::count(past, past + 2 * 64, 0), 2 * 64);
}

class ModeTest : public ::testing::Test {
protected:
    void SetUp() override { vbe::UseCard("vbe2-2mb"); }
    std::uint8_t* vram() { return pc::svga::memory(); }
};

TEST_F(ModeTest, SetModeClearsMemoryUnlessBit15AndModeThreeIsText) {
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    EXPECT_EQ(vbe::Direct(0x4F03).bx, 0x101);
    EXPECT_EQ(pc::svga::mode().width, 640);
    vram()[0] = 0x42;
    vram()[0x1FFFFF] = 0x43;
    ASSERT_EQ(vbe::Direct(0x4F02, 0x8000 | 0x103).ax, kOk);
    EXPECT_EQ(vbe::Direct(0x4F03).bx, 0x103);
    EXPECT_EQ(vram()[0], 0x42); // kept
    EXPECT_EQ(vram()[0x1FFFFF], 0x43);
    ASSERT_EQ(vbe::Direct(0x4F02, 0x105).ax, kOk);
    EXPECT_EQ(vram()[0], 0x00); // cleared, all of it
    EXPECT_EQ(vram()[0x1FFFFF], 0x00);
    ASSERT_EQ(vbe::Direct(0x4F02, 0x0003).ax, kOk);
    EXPECT_EQ(vbe::Direct(0x4F03).bx, 0x0003);
    auto* text = reinterpret_cast<volatile std::uint16_t*>(0xB8000);
    EXPECT_EQ(text[0], 0x0720); // a cleared text screen
    text[81] = 0x1F41;          // and it is the card's memory
    EXPECT_EQ(vram()[162], 0x41);
    EXPECT_EQ(vram()[163], 0x1F);
}

TEST_F(ModeTest, RefusedModesLeaveTheModeAsItWas) {
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    for (std::uint16_t bx : {0x0107, 0x01FF, 0x0102, 0x4101 /* linear frame buffer */}) {
        EXPECT_EQ(vbe::Direct(0x4F02, bx).ax, kFailed) << std::hex << bx;
        EXPECT_EQ(vbe::Direct(0x4F03).bx, 0x101);
    }
    vbe::UseCard("vbe2-4mb");
    EXPECT_EQ(vbe::Direct(0x4F02, 0x107).ax, kOk); // the 4 MB card has it
}

TEST_F(ModeTest, WindowPositionsAreGranularityUnitsPerWindow) {
    struct Case {
        std::uint16_t ax, bx, dx;
        std::uint16_t want_ax, want_dx;
    };
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    const Case cases[] = {
        {0x4F05, 0x0000, 3, kOk, 3},       // set A to bank 3
        {0x4F05, 0x0100, 0, kOk, 3},       // get A
        {0x4F05, 0x0000, 31, kOk, 31},     // the last bank of 2 MB
        {0x4F05, 0x0000, 32, kFailed, 32}, // beyond the memory
        {0x4F05, 0x0100, 0, kOk, 31},      // unchanged by the refusal
        {0x4F05, 0x0001, 1, kFailed, 1},   // no window B on this card
        {0x4F05, 0x0101, 0, kFailed, 0},   {0x4F05, 0x0002, 1, kFailed, 1}, // no window 2 on any
        {0x4F05, 0x0200, 1, kFailed, 1},                                    // no such subfunction
    };
    for (const Case& c : cases) {
        vbe::Regs r = vbe::Direct(c.ax, c.bx, 0, c.dx);
        EXPECT_EQ(r.ax, c.want_ax) << std::hex << c.bx << " " << c.dx;
        EXPECT_EQ(r.dx, c.want_dx) << std::hex << c.bx << " " << c.dx;
    }
    ASSERT_EQ(vbe::Direct(0x4F02, 0x0003).ax, kOk);
    EXPECT_EQ(vbe::Direct(0x4F05, 0, 0, 1).ax, 0x034F); // no windows in text mode
}

TEST_F(ModeTest, LogicalScanLine) {
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    vbe::Regs r = vbe::Direct(0x4F06, 0x0001);
    EXPECT_EQ(r.ax, kOk);
    EXPECT_EQ(r.bx, 640); // the mode's own width after a mode set
    r = vbe::Direct(0x4F06, 0x0000, 1024);
    EXPECT_EQ(r.ax, kOk);
    EXPECT_EQ(r.bx, 1024);
    EXPECT_EQ(r.cx, 1024);
    EXPECT_EQ(r.dx, 2048); // scan lines that 2 MB hold
    EXPECT_EQ(vbe::Direct(0x4F06, 0x0001).bx, 1024);
    EXPECT_EQ(vbe::Direct(0x4F06, 0x0000, 600).ax, kFailed);  // narrower than the mode
    EXPECT_EQ(vbe::Direct(0x4F06, 0x0002, 8192).ax, kFailed); // 8192 x 480 > 2 MB
    EXPECT_EQ(vbe::Direct(0x4F06, 0x0001).bx, 1024);
    r = vbe::Direct(0x4F06, 0x0003);
    EXPECT_EQ(r.ax, kOk);
    EXPECT_EQ(r.bx, 4369); // 2 MB / 480 lines
    vbe::UseCard("fixed-scan-line");
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    EXPECT_EQ(vbe::Direct(0x4F06, 0x0000, 1024).ax, 0x024F);
    EXPECT_EQ(vbe::Direct(0x4F06, 0x0001).bx, 640);
}

TEST_F(ModeTest, DisplayStartMovesWhatTheMonitorShows) {
    ASSERT_EQ(vbe::Direct(0x4F02, 0x101).ax, kOk);
    ASSERT_EQ(vbe::Direct(0x4F06, 0, 1024).ax, kOk);
    pc::scanout::Picture before;
    ASSERT_TRUE(pc::scanout::current(before));
    EXPECT_EQ(before.kind, pc::scanout::Kind::graphics);
    EXPECT_EQ(before.first, vram());
    EXPECT_EQ(before.pitch_bytes, 1024u);
    EXPECT_EQ(before.width, 640u);
    EXPECT_EQ(before.height, 480u);
    EXPECT_EQ(before.refresh_hz, 60u);
    // The engine's page flip: BX 8000h, CX 0, DX the first line of page 1.
    ASSERT_EQ(vbe::Direct(0x4F07, 0x8000, 0, 512).ax, kOk);
    pc::scanout::Picture after;
    ASSERT_TRUE(pc::scanout::current(after));
    EXPECT_EQ(after.first, vram() + 512 * 1024);
    EXPECT_EQ(after.readable_bytes, pc::svga::memory_bytes() - 512 * 1024);
    EXPECT_NE(after.mode_serial, before.mode_serial);
    vbe::Regs r = vbe::Direct(0x4F07, 0x0001);
    EXPECT_EQ(r.ax, kOk);
    EXPECT_EQ(r.bx, 0x0001); // BH 0, BL as it was
    EXPECT_EQ(r.cx, 0);
    EXPECT_EQ(r.dx, 512);
    EXPECT_EQ(vbe::Direct(0x4F07, 0x0000, 5, 2048).ax, kFailed); // past the end of memory
    EXPECT_EQ(vbe::Direct(0x4F07, 0x0001).dx, 512);
    ASSERT_EQ(vbe::Direct(0x4F07, 0x0000, 8, 1).ax, kOk);
    ASSERT_TRUE(pc::scanout::current(after));
    EXPECT_EQ(after.first, vram() + 1024 + 8);
}

TEST_F(ModeTest, TextScreenPictureFollowsTheCursor) {
    REGS r{};
    r.h.ah = 0x02; // cursor to row 3, column 7
    r.h.dh = 3;
    r.h.dl = 7;
    int386(0x10, &r, &r);
    pc::scanout::Picture p;
    ASSERT_TRUE(pc::scanout::current(p));
    EXPECT_EQ(p.kind, pc::scanout::Kind::text);
    EXPECT_EQ(p.width, 80u);
    EXPECT_EQ(p.height, 25u);
    EXPECT_EQ(p.pitch_bytes, 160u);
    EXPECT_EQ(p.refresh_hz, 70u);
    EXPECT_EQ(p.first, vram());
    EXPECT_EQ(p.cursor_column, 7u);
    EXPECT_EQ(p.cursor_row, 3u);
    EXPECT_TRUE(p.cursor_visible);
    r = {};
    r.h.ah = 0x03;
    int386(0x10, &r, &r);
    EXPECT_EQ(r.h.dh, 3);
    EXPECT_EQ(r.h.dl, 7);
    r = {};
    r.h.ah = 0x01; // hide it
    r.h.ch = 0x20;
    int386(0x10, &r, &r);
    ASSERT_TRUE(pc::scanout::current(p));
    EXPECT_FALSE(p.cursor_visible);
}

TEST_F(ModeTest, VgaModeSetAndDacFunctions) {
    REGS r{};
    r.w.ax = 0x0013;
    int386(0x10, &r, &r);
    EXPECT_EQ(vbe::Direct(0x4F03).bx, 0x13);
    auto* screen = reinterpret_cast<volatile std::uint8_t*>(0xA0000);
    screen[320 * 199 + 319] = 9;
    EXPECT_EQ(vram()[63999], 9);
    r = {};
    r.w.ax = 0x1010; // DAC register 200 to (1, 2, 63)
    r.w.bx = 200;
    r.h.dh = 1;
    r.h.ch = 2;
    r.h.cl = 0xFF; // six bits only
    int386(0x10, &r, &r);
    r = {};
    r.w.ax = 0x1015;
    r.w.bx = 200;
    int386(0x10, &r, &r);
    EXPECT_EQ(r.h.dh, 1);
    EXPECT_EQ(r.h.ch, 2);
    EXPECT_EQ(r.h.cl, 63);
    // Blocks of registers from protected mode: the extender passes the table down and back.
    static std::uint8_t table[2][3] = {{10, 20, 30}, {40, 50, 60}};
    SREGS s{};
    segread(&s);
    r = {};
    r.w.ax = 0x1012;
    r.w.bx = 100;
    r.w.cx = 2;
    r.x.edx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table));
    int386x(0x10, &r, &r, &s);
    static std::uint8_t back[3][3] = {}; // static data: below 4 GB, where EDX reaches
    r = {};
    r.w.ax = 0x1017;
    r.w.bx = 99;
    r.w.cx = 3;
    r.x.edx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(back));
    int386x(0x10, &r, &r, &s);
    EXPECT_EQ(back[0][0], 0x2D); // entry 99 as the mode set loaded it
    EXPECT_EQ(back[0][2], 0x3A);
    EXPECT_EQ(back[1][0], 10);
    EXPECT_EQ(back[2][2], 60);
    EXPECT_EQ(r.x.edx, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(back)));
}

TEST(VesaBiosRecordTest, EveryCallIsRecordedWithItsRegistersAndRoute) {
    vbe::UseCard("vbe2-2mb");
    pc::vesa_bios::forget_calls();
    vbe::ThroughDpmi(0x4F02, 0x101, 0, 0, 0);
    vbe::Direct(0x4F05, 0x0000, 0, 2);
    ASSERT_EQ(pc::vesa_bios::calls_made(), 2u);
    const pc::vesa_bios::Call* set = pc::vesa_bios::call(0);
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(set->from_protected_mode);
    EXPECT_EQ(set->in.eax, 0x4F02u);
    EXPECT_EQ(set->in.ebx, 0x101u);
    EXPECT_EQ(set->out.eax, 0x004Fu);
    const pc::vesa_bios::Call* bank = pc::vesa_bios::call(1);
    ASSERT_NE(bank, nullptr);
    EXPECT_TRUE(bank->from_protected_mode);
    EXPECT_EQ(bank->in.eax, 0x4F05u);
    EXPECT_EQ(bank->in.edx, 2u);
    EXPECT_EQ(pc::vesa_bios::call(2), nullptr);
    // The record keeps the newest calls.
    for (std::size_t i = 0; i < pc::vesa_bios::kRecordedCalls; ++i)
        vbe::Direct(0x4F03);
    EXPECT_EQ(pc::vesa_bios::call(0), nullptr);
    const pc::vesa_bios::Call* last = pc::vesa_bios::call(pc::vesa_bios::calls_made() - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->out.ebx & 0xFFFF, 0x101u);
}

} // namespace
