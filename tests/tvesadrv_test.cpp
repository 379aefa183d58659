// The VESA driver on the machine's card profiles: the mode table, the geometry every card and
// mode gives, the exact BIOS traffic of a mode set, drawing with its clamping, bank switches
// (counted by the BIOS's call record) and clipping, rows that straddle banks, separate read and
// write windows, pages, the text screen's bounds and the speed arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv20/tvesadrv.h"
#include "pc/devices/scanout.h"
#include "pc/firmware/vbe_blocks.h"
#include "support/in_temp_dir.h"
#include "support/subprocess.h"
#include "support/vbe_calls.h"

namespace {

constexpr dword kWindowA = 0xA0000;
constexpr dword kWindowB = 0xB0000;

class TVesaDriverTest : public kivtest::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        Debug_Ms_Delay = 0;
    }
    void TearDown() override {
        RemoveTheVesaDriver();
        Debug_Ms_Delay = 10;
        InTempDir::TearDown();
    }
    // A driver on a fresh card of that profile; what it reported is kept in said_.
    TVesaDriver* Make(const char* card, dword mode, bool flag = true) {
        RemoveTheVesaDriver();
        vbe::UseCard(card);
        testing::internal::CaptureStdout();
        auto* driver = new TVesaDriver(mode, flag);
        said_ = testing::internal::GetCapturedStdout();
        return driver;
    }
    // The BIOS calls since the last Forget: function, BX, CX, DX as the program passed them.
    struct Traffic {
        dword ax, bx, cx, dx;
        bool operator==(const Traffic&) const = default;
        friend void PrintTo(const Traffic& t, std::ostream* out) {
            *out << std::hex << "{" << t.ax << " bx " << t.bx << " cx " << t.cx << " dx " << t.dx
                 << "}";
        }
    };
    static void Forget() { pc::vesa_bios::forget_calls(); }
    static std::vector<Traffic> Calls() {
        std::vector<Traffic> calls;
        for (std::size_t i = 0; i < pc::vesa_bios::calls_made(); ++i) {
            const pc::vesa_bios::Call* c = pc::vesa_bios::call(i);
            calls.push_back(
                {c->in.eax & 0xFFFF, c->in.ebx & 0xFFFF, c->in.ecx & 0xFFFF, c->in.edx & 0xFFFF});
        }
        return calls;
    }
    // Window positions the driver asked for, in order.
    static std::vector<dword> BankSwitches(dword window = 0xFFFF) {
        std::vector<dword> banks;
        for (const Traffic& t : Calls())
            if (t.ax == 0x4F05 && (window == 0xFFFF || t.bx == window)) banks.push_back(t.dx);
        return banks;
    }
    static unsigned char* Video() { return pc::svga::memory(); }

    std::string said_;
};

TEST(TVesaModeTableTest, LookupsBetweenEngineAndVesaModes) {
    struct Case {
        dword mode, vesa;
    };
    for (const Case& c : {Case{0, 3}, Case{1, 3}, Case{2, 0x100}, Case{3, 0x101}, Case{4, 0x103},
                          Case{5, 0x105}, Case{7, 0x105}, Case{0xFFFFFFFF, 0x105}})
        EXPECT_EQ(TVesaDriver::VesaMode(c.mode), c.vesa) << c.mode;
    for (const Case& c : {Case{5, 0x105}, Case{0, 3}, Case{0, 0x107}, Case{2, 0x100}})
        EXPECT_EQ(TVesaDriver::KivMode(c.vesa), c.mode) << c.vesa;
    EXPECT_EQ(VesaModeData[4].xres, 800u);
    EXPECT_EQ(VesaModeData[1].yres, 50u);
    EXPECT_EQ(VesaModeData[0].colors, 16u);
}

constexpr dword kFromAddress = 2;

// What SetMode derives, card by card.
struct Geometry {
    const char* card;
    dword mode;
    dword bankSize, banks, memoryKb, logicalWidth, logicalHeight, pages, banksPerPage, rowsPerBank;
    dword readAddr, writeAddr;
    dword readWindow = 0;
    dword writeWindow = kFromAddress; // 1 for window B's address, else 0
};

TEST_F(TVesaDriverTest, EveryCardGivesItsGeometry) {
    const std::vector<Geometry> cases = {
        {"vbe2-1mb", 3, 65536, 16, 1024, 1024, 1024, 2, 8, 64, kWindowA, kWindowA},
        {"vbe2-1mb", 5, 65536, 16, 1024, 1024, 1024, 1, 16, 64, kWindowA, kWindowA},
        {"vbe2-2mb", 5, 65536, 32, 2048, 1024, 1024, 2, 16, 64, kWindowA, kWindowA},
        // 640 x 400 needs 6.25 banks: a page takes 7, so pages never share a line.
        {"vbe2-4mb", 2, 65536, 64, 4096, 1024, 1024, 9, 7, 64, kWindowA, kWindowA},
        {"vbe2-2mb", 2, 65536, 32, 2048, 1024, 1024, 4, 7, 64, kWindowA, kWindowA},
        {"read-a-write-b", 3, 65536, 32, 2048, 1024, 1024, 4, 8, 64, kWindowA, kWindowB},
        {"two-windows", 4, 65536, 32, 2048, 1024, 1024, 3, 10, 64, kWindowA, kWindowB},
        {"unflagged-windows", 3, 65536, 32, 2048, 1024, 1024, 4, 8, 64, kWindowA, kWindowA},
        {"granularity-0", 3, 65536, 32, 2048, 1024, 1024, 4, 8, 64, kWindowA, kWindowA},
        {"total-memory-0", 3, 65536, 16, 1024, 1024, 1024, 2, 8, 64, kWindowA, kWindowA},
        // Small banks: the memory is still counted in 64 KB blocks.
        {"granularity-4k", 3, 4096, 512, 2048, 1024, 1024, 4, 128, 4, kWindowA, kWindowA},
        // The scan line stays at the mode's width: rows no longer fit banks evenly.
        {"fixed-scan-line", 3, 65536, 32, 2048, 640, 480, 6, 5, 102, kWindowA, kWindowA},
        {"list-in-block", 5, 65536, 32, 2048, 1024, 1024, 2, 16, 64, kWindowA, kWindowA},
        {"vbe12-1mb", 3, 65536, 16, 1024, 1024, 1024, 2, 8, 64, kWindowA, kWindowA},
        {"window-b-only", 3, 65536, 32, 2048, 1024, 1024, 4, 8, 64, kWindowA, kWindowA, 1, 1},
        {"vbe2-512kb", 3, 65536, 8, 512, 1024, 512, 1, 8, 64, kWindowA, kWindowA},
        // 1024 bytes a line do not fit 600 lines in 512 KB: 800 bytes, lines across banks.
        {"vbe2-512kb", 4, 65536, 8, 512, 800, 600, 1, 8, 81, kWindowA, kWindowA},
        {"scan-line-800", 4, 65536, 32, 2048, 800, 600, 4, 8, 81, kWindowA, kWindowA},
        {"scan-line-800", 3, 65536, 32, 2048, 1024, 1024, 4, 8, 64, kWindowA, kWindowA},
        {"long-mode-list", 3, 65536, 32, 2048, 1024, 1024, 4, 8, 64, kWindowA, kWindowA},
    };
    for (const Geometry& g : cases) {
        SCOPED_TRACE(testing::Message() << g.card << " mode " << g.mode);
        TVesaDriver* d = Make(g.card, g.mode);
        ASSERT_EQ(TheVideoDriver, d);
        EXPECT_EQ(d->GetMode(), g.mode);
        EXPECT_EQ(d->Width(), VesaModeData[g.mode].xres);
        EXPECT_EQ(d->MaxY(), VesaModeData[g.mode].yres - 1);
        EXPECT_EQ(d->MaxColor(), 255u);
        EXPECT_EQ(d->PixelSize(), 8u);
        EXPECT_EQ(d->Modes(), 6u);
        EXPECT_TRUE(d->InGraphicsMode());
        EXPECT_EQ(d->theBankSize, g.bankSize);
        EXPECT_EQ(d->theNumberOfBanks, g.banks);
        EXPECT_EQ(d->theMemoryInKb, g.memoryKb);
        EXPECT_EQ(d->theMemoryInBytes, g.memoryKb * 1024);
        EXPECT_EQ(d->theLogicalWidth, g.logicalWidth);
        EXPECT_EQ(d->theLogicalHeight, g.logicalHeight);
        EXPECT_EQ(d->theNumberOfPages, g.pages);
        EXPECT_EQ(d->theNumberOfBanksPerPage, g.banksPerPage);
        EXPECT_EQ(d->theNumberOfRowsPerBank, g.rowsPerBank);
        EXPECT_EQ(d->theMaxRowPerBank, g.rowsPerBank - 1);
        EXPECT_EQ(d->videoReadAddr, g.readAddr);
        EXPECT_EQ(d->videoWriteAddr, g.writeAddr);
        EXPECT_EQ(d->videoReadMask, g.readAddr + g.bankSize - 1);
        EXPECT_EQ(d->videoWriteMask, g.writeAddr + g.bankSize - 1);
        EXPECT_EQ(d->sameWindow, g.readAddr == g.writeAddr);
        EXPECT_EQ(d->theReadWindow, g.readWindow);
        EXPECT_EQ(d->theWriteWindow, g.writeWindow != kFromAddress ? g.writeWindow
                                     : g.writeAddr == kWindowB     ? 1u
                                                                   : 0u);
        // The speed test ran (its figure depends on the clock's ticks, not on the card).
        EXPECT_NE(
            said_.find("Vesa clocked at " + std::to_string(d->GetSpeed()) + " frames per second"),
            std::string::npos);
        EXPECT_EQ(d->isFastCard, d->GetSpeed() > 30);
        EXPECT_NE(said_.find("Mode has been set to kiv_mode: " + std::to_string(g.mode)),
                  std::string::npos);
    }
}

TEST_F(TVesaDriverTest, AModeSetMakesExactlyTheseCalls) {
    vbe::UseCard("vbe2-1mb");
    Forget();
    testing::internal::CaptureStdout();
    auto* d = new TVesaDriver(9, false); // above 5: mode 5, video memory kept
    said_ = testing::internal::GetCapturedStdout();
    std::vector<Traffic> want = {
        {0x4F00, 0, 0, 0},
        {0x4F03, 0, 0, 0},
        // The list is walked until the mode's own number passes.
        {0x4F01, 0, 0x100, 0},
        {0x4F01, 0, 0x101, 0},
        {0x4F01, 0, 0x103, 0},
        {0x4F01, 0, 0x105, 0},
        {0x4F02, 0x8105, 0, 0},
        {0x4F06, 0, 1024, 0},
    };
    // The speed test writes every bank; a bank switch sets only AX, BX and DX, so CX is what
    // the scan-line call left.
    for (dword bank = 0; bank < 16; ++bank)
        want.push_back({0x4F05, 0, 1024, bank});
    EXPECT_EQ(Calls(), want);
    // Transfer blocks at ES:0 in conventional memory.
    const pc::vesa_bios::Call* info = pc::vesa_bios::call(0);
    EXPECT_EQ(info->in.edi & 0xFFFF, 0u);
    EXPECT_NE(info->in.es, 0u);
    EXPECT_FALSE(info->from_protected_mode);
    EXPECT_TRUE(pc::vesa_bios::call(8)->from_protected_mode); // banks switch directly
    EXPECT_EQ(d->GetMode(), 5u);
    EXPECT_EQ(d->theOldMode, 3u);
    for (const char* line :
         {">>>>> Vesa v2.0 bios detected.", "Found valid Vesa mode 105",
          "Failed because mode is not required resolution", "VesaModeData[5].xres==1024",
          "theNumberOfBanks == 16", "Vesa clocked at"})
        EXPECT_NE(said_.find(line), std::string::npos) << line;

    // A refused mode changes nothing; the text modes never pass.
    for (dword mode : {0u, 1u}) {
        EXPECT_FALSE(d->SetMode(mode, true));
        EXPECT_EQ(d->GetMode(), 5u);
        EXPECT_EQ(d->Width(), 1024u);
    }
    // Another mode set: the speed stays as measured, the flag clears video memory.
    const dword speed = d->GetSpeed();
    Forget();
    EXPECT_TRUE(d->SetMode(3, true));
    EXPECT_EQ(d->GetSpeed(), speed);
    EXPECT_EQ(d->Width(), 640u);
    bool modeSet = false;
    for (const Traffic& t : Calls())
        if (t.ax == 0x4F02) modeSet = t.bx == 0x101;
    EXPECT_TRUE(modeSet);

    // Deleting the driver restores the mode the program started in.
    Forget();
    delete d;
    EXPECT_EQ(TheVideoDriver, nullptr);
    EXPECT_EQ(Calls(), (std::vector<Traffic>{{0x4F02, 3, 0, 0}}));
    EXPECT_EQ(pc::svga::mode().number, 3);
}

TEST_F(TVesaDriverTest, TheModeListIsReadAtMostSixtyFourEntriesAndFromValidMemory) {
    struct Case {
        const char* card;
        std::size_t modeInfoCalls; // for a mode no entry can pass
    };
    for (const Case& c : {Case{"vbe2-2mb", 4}, Case{"no-list-end", 64}, Case{"list-in-block", 4}}) {
        SCOPED_TRACE(c.card);
        TVesaDriver* d = Make(c.card, 5);
        EXPECT_EQ(d->GetMode(), 5u);
        Forget();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(d->ModeIsAvailable(1));
        testing::internal::GetCapturedStdout();
        std::size_t infos = 0;
        for (const Traffic& t : Calls())
            infos += t.ax == 0x4F01;
        EXPECT_EQ(infos, c.modeInfoCalls);
        EXPECT_TRUE(d->ModeIsAvailable(2));
        pc::vbe::ModeInfo accepted;
        std::memcpy(&accepted, d->modeBlock, sizeof accepted);
        EXPECT_EQ(accepted.x_resolution, 640); // the accepted block
    }
}

// Cards at the edges of what the driver takes: the oldest VBE it accepts, a card too small for
// the largest mode, a mode list longer than the driver reads.
TEST_F(TVesaDriverTest, OldSmallAndLongListedCards) {
    TVesaDriver* d = Make("vbe12-1mb", 3);
    EXPECT_NE(said_.find("Vesa v1.2 bios detected"), std::string::npos);
    EXPECT_NE(said_.find(">>> Vesa 1.2+ information"), std::string::npos);
    EXPECT_EQ(said_.find(">>> Vesa 2.0 extra information"), std::string::npos);
    EXPECT_EQ(said_.find("VBE 2.0+ (mode"), std::string::npos);

    d = Make("vbe2-512kb", 3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d->ModeIsAvailable(5));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed because mode is not available"),
              std::string::npos);
    EXPECT_FALSE(d->SetMode(5, true));
    EXPECT_EQ(d->GetMode(), 3u); // a refused mode changes nothing

    // 800 x 600 and 1024 x 768 stand at entries 65 and 66, past the 64 the driver reads.
    d = Make("long-mode-list", 3);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(d->ModeIsAvailable(2));
    EXPECT_FALSE(d->ModeIsAvailable(4));
    EXPECT_FALSE(d->ModeIsAvailable(5));
    testing::internal::GetCapturedStdout();
}

// The page arithmetic alone: an even share of the banks where it covers a page, else as many
// pages of whole banks as fit, and one page when not even one fits.
TEST_F(TVesaDriverTest, PagesAreMadeOfWholeBanks) {
    struct Case {
        dword memory, bankSize, logicalWidth, height, pages, banksPerPage;
    };
    const std::vector<Case> cases = {
        {1 << 20, 65536, 1024, 480, 2, 8},  // an even share: 8 banks for 7.5
        {1 << 20, 65536, 1024, 768, 1, 16}, // one page takes all 16 banks
        {2 << 20, 65536, 1024, 400, 4, 7},  // 6 banks would hold 384 of the 400 lines
        {4 << 20, 65536, 1024, 400, 9, 7},
        {2 << 20, 65536, 800, 600, 4, 8},
        {2 << 20, 4096, 1024, 400, 5, 102}, // 100 banks a page: the share of 102 covers it {2 <<
                                            // 20, 65536, 640, 480, 6, 5},
        {131072, 65536, 1024, 768, 1, 12},  // less than a screen: the banks it spans
    };
    TVesaDriver* d = Make("vbe2-2mb", 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.memory << " bytes, lines of " << c.logicalWidth << ", "
                                        << c.height << " lines");
        d->theMemoryInBytes = c.memory;
        d->theBankSize = c.bankSize;
        d->theNumberOfBanks = c.memory / c.bankSize;
        d->theLogicalWidth = c.logicalWidth;
        d->theHeight = c.height;
        testing::internal::CaptureStdout();
        d->DerivePages();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(d->theNumberOfPages, c.pages);
        EXPECT_EQ(d->theNumberOfBanksPerPage, c.banksPerPage);
        EXPECT_EQ(d->theNumberOfRowsPerBank, c.bankSize / c.logicalWidth);
    }
}

// Each operation at the right and bottom edges: the last column and row are drawn, one past
// them and far past them land on them, and nothing reaches the column or row beyond.
TEST_F(TVesaDriverTest, ClampingStopsAtTheLastColumnAndRow) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    const dword maxX = d->MaxX(), maxY = d->MaxY();
    const sdword right = static_cast<sdword>(maxX), bottom = static_cast<sdword>(maxY);
    auto at = [&](dword x, dword y) -> unsigned char& { return Video()[y * 1024 + x]; };
    struct Case {
        const char* what;
        std::function<bool(TVesaDriver*)> draw;
        dword x, y; // the pixel that must be drawn
    };
    const std::vector<Case> cases = {
        {"PutPixel at the corner", [&](TVesaDriver* v) { return v->PutPixel(right, bottom, 7); },
         maxX, maxY},
        {"PutPixel one past", [&](TVesaDriver* v) { return v->PutPixel(right + 1, bottom + 1, 7); },
         maxX, maxY},
        {"PutPixel far past", [&](TVesaDriver* v) { return v->PutPixel(0x7FFFFFFF, 5000, 7); },
         maxX, maxY},
        {"PutVLine past the bottom",
         [&](TVesaDriver* v) { return v->PutVLine(bottom - 1, bottom + 9, right + 1, 7); }, maxX,
         maxY},
        {"PutHLine past the right",
         [&](TVesaDriver* v) { return v->PutHLine(right - 1, right + 9, bottom + 1, 7); }, maxX,
         maxY},
        {"PutRect past both",
         [&](TVesaDriver* v) { return v->PutRect(right, bottom, right + 5, bottom + 5, 7); }, maxX,
         maxY},
        {"PutFilledRect past both",
         [&](TVesaDriver* v) {
             return v->PutFilledRect(right - 1, bottom - 1, right + 5, bottom + 5, 7);
         },
         maxX, maxY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(Video(), 0xEE, 1024 * 1024);
        ASSERT_TRUE(c.draw(d));
        EXPECT_EQ(at(c.x, c.y), 7);
        EXPECT_EQ(at(maxX + 1, maxY), 0xEE); // the column beyond the last
        EXPECT_EQ(at(maxX, maxY + 1), 0xEE); // the row beyond the last
        EXPECT_EQ(at(maxX + 1, maxY - 1), 0xEE);
        EXPECT_EQ(d->GetPixel(right + 1, bottom + 1), 7u);
        EXPECT_EQ(d->GetPixel(0x7FFFFFFF, 0x7FFFFFFF), 7u);
    }
    // Buffers are clipped at the same edges: the last column and row are copied, no more.
    TVBuffer picture("picture", 1024, 1024);
    std::memset(picture.PtrOf(0, 0), 9, 1024 * 1024);
    std::memset(Video(), 0xEE, 1024 * 1024);
    ASSERT_TRUE(d->PutBuffer(right - 1, bottom - 1, right + 8, bottom + 8, &picture));
    EXPECT_EQ(at(maxX, maxY), 9);
    EXPECT_EQ(at(maxX - 1, maxY - 1), 9);
    EXPECT_EQ(at(maxX + 1, maxY), 0xEE);
    EXPECT_EQ(at(maxX, maxY + 1), 0xEE);
    std::memset(picture.PtrOf(0, 0), 0, 1024 * 1024);
    ASSERT_TRUE(d->GetBuffer(right - 1, bottom - 1, right + 8, bottom + 8, &picture));
    EXPECT_EQ(*picture.PtrOf(maxX, maxY), 9);
    EXPECT_EQ(*picture.PtrOf(maxX + 1, maxY), 0);
    EXPECT_EQ(*picture.PtrOf(maxX, maxY + 1), 0);
}

TEST_F(TVesaDriverTest, DrawingClampsAndSwitchesBanksOnlyWhenTheyChange) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    std::memset(Video(), 0xEE, 1024 * 1024);
    d->SetWriteBank(7);
    Forget();

    EXPECT_TRUE(d->PutPixel(100, 200, 0x1234)); // the low byte
    EXPECT_EQ(BankSwitches(), std::vector<dword>{3});
    EXPECT_EQ(Video()[3 * 65536 + 8 * 1024 + 100], 0x34);
    EXPECT_EQ(*reinterpret_cast<unsigned char*>(std::uintptr_t{kWindowA + 8 * 1024 + 100}), 0x34);
    EXPECT_EQ(d->GetPixel(100, 200), 0x34u);
    EXPECT_EQ(BankSwitches().size(), 1u); // already mapped for reading: one window

    EXPECT_TRUE(d->PutPixel(-5, 3000, 1));
    EXPECT_EQ(Video()[479 * 1024], 1);
    Video()[639] = 9;
    EXPECT_EQ(d->GetPixel(700, -1), 9u);

    d->SetWriteBank(7);
    Forget();
    EXPECT_TRUE(d->PutVLine(479, 0, 10, 2));
    EXPECT_EQ(BankSwitches(), (std::vector<dword>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (dword y = 0; y < 480; ++y)
        ASSERT_EQ(Video()[y * 1024 + 10], 2) << y;

    EXPECT_TRUE(d->PutHLine(10, 5, 20, 3));
    for (dword x = 3; x <= 12; ++x)
        EXPECT_EQ(Video()[20 * 1024 + x], x >= 5 && x <= 10 ? 3 : 0xEE) << x;

    EXPECT_TRUE(d->PutFilledRect(600, 470, 700, 500, 4));
    EXPECT_TRUE(d->PutRect(-3, 30, 2, 32, 5));
    EXPECT_EQ(Video()[479 * 1024 + 639], 4);
    EXPECT_EQ(Video()[469 * 1024 + 639], 0xEE);
    EXPECT_EQ(Video()[470 * 1024 + 640], 0xEE); // beyond the visible width, never drawn
    EXPECT_EQ(Video()[31 * 1024 + 2], 5);
    EXPECT_EQ(Video()[31 * 1024 + 1], 0xEE);
    EXPECT_FALSE(d->PutLine(0, 0, 10, 10, 1));

    Forget();
    EXPECT_FALSE(d->SetWriteBank(d->theWriteBank)); // no call for the bank already there
    EXPECT_TRUE(Calls().empty());

    EXPECT_TRUE(d->Clear(6)); // banks 0 to 7; bank 0 was mapped already
    EXPECT_EQ(BankSwitches(), (std::vector<dword>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(Video()[8 * 65536 - 1], 6); // whole banks, the first page
    EXPECT_EQ(Video()[8 * 65536], 0xEE);
    Forget();
    EXPECT_TRUE(d->Clear(7));
    EXPECT_EQ(BankSwitches().size(), 8u);
    EXPECT_EQ(Video()[0], 7);
}

TEST_F(TVesaDriverTest, BuffersAreClippedToTheScreenAndToTheBuffer) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    std::memset(Video(), 0, 1024 * 1024);
    TVBuffer picture("picture", 640, 480);
    for (dword y = 0; y < 480; ++y)
        for (dword x = 0; x < 640; ++x)
            picture.PutPixel(x, y, (x + 3 * y) & 0xFF);
    EXPECT_TRUE(d->PutBuffer(-10, -10, 9, 9, &picture));
    for (dword y = 0; y < 12; ++y)
        for (dword x = 0; x < 12; ++x)
            ASSERT_EQ(Video()[y * 1024 + x], x < 10 && y < 10 ? (x + 3 * y) & 0xFF : 0)
                << x << "," << y;
    Forget();
    EXPECT_TRUE(d->PutBuffer(640, 0, 700, 10, &picture)); // wholly right of the screen
    EXPECT_TRUE(Calls().empty());

    // A buffer smaller than the rectangle gives only what it has.
    TVBuffer small("small", 3, 2);
    small.Clear(0x55);
    EXPECT_TRUE(d->PutBuffer(0, 100, 639, 479, &small));
    EXPECT_EQ(Video()[100 * 1024 + 2], 0);
    EXPECT_TRUE(d->PutBuffer(0, 0, 639, 479, &small));
    EXPECT_EQ(Video()[1 * 1024 + 2], 0x55);
    EXPECT_EQ(Video()[1 * 1024 + 3], (3 + 3) & 0xFF);
    EXPECT_EQ(Video()[2 * 1024 + 0], 6);

    EXPECT_TRUE(d->PutBuffer(0, 0, 639, 479, &picture));
    TVBuffer* top = d->GetBuffer(0, 0, d->MaxX(), d->MaxY() / 2);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->Width(), 640u);
    EXPECT_EQ(top->Height(), 240u);
    EXPECT_EQ(std::memcmp(top->PtrOf(0, 0), picture.PtrOf(0, 0), 640 * 240), 0);
    delete top;
    // Elsewhere than (0, 0) the rectangle still starts at the new buffer's first pixel.
    TVBuffer* part = d->GetBuffer(10, 20, 13, 22);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->Width(), 4u);
    EXPECT_EQ(part->GetPixel(0, 0), (10 + 60) & 0xFFu);
    EXPECT_EQ(part->GetPixel(3, 2), (13 + 66) & 0xFFu);
    delete part;
    EXPECT_EQ(d->GetBuffer(5, 5, 4, 4), nullptr); // corners taken as they come

    testing::internal::CaptureStdout();
    EXPECT_FALSE(d->PutBuffer(0, 0, 1, 1, nullptr));
    EXPECT_FALSE(d->GetBuffer(0, 0, 1, 1, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: Attempting to call TVesaDriver::PutBuffer when the buffer is NULL\n"
              "WARNING: Attempting to call TVesaDriver::GetBuffer when the buffer is NULL\n");
    TVBuffer empty;
    EXPECT_FALSE(d->PutBuffer(0, 0, 1, 1, &empty));
}

// Without the 1024-byte scan line rows cross bank boundaries: row 102 of 640 bytes starts 256
// bytes before the end of bank 0.
TEST_F(TVesaDriverTest, RowsThatStraddleBanksAreDrawnWhole) {
    TVesaDriver* d = Make("fixed-scan-line", 3);
    EXPECT_NE(said_.find("\nNOTICE: Could not set virtual scan line to 1024 pixels\n"),
              std::string::npos);
    std::memset(Video(), 0, 2 * 1024 * 1024);
    EXPECT_TRUE(d->PutHLine(0, 639, 102, 8));
    for (dword x = 0; x < 640; ++x)
        ASSERT_EQ(Video()[102 * 640 + x], 8) << x;
    EXPECT_EQ(Video()[103 * 640], 0);
    EXPECT_TRUE(d->PutPixel(300, 102, 9));
    EXPECT_EQ(Video()[102 * 640 + 300], 9);
    EXPECT_EQ(d->GetPixel(300, 102), 9u);
    TVBuffer picture("picture", 640, 480);
    for (dword y = 0; y < 480; ++y)
        for (dword x = 0; x < 640; ++x)
            picture.PutPixel(x, y, (x ^ y) & 0xFF);
    EXPECT_TRUE(d->PutBuffer(0, 0, 639, 479, &picture));
    EXPECT_EQ(std::memcmp(Video(), picture.PtrOf(0, 0), 640 * 480), 0);
    TVBuffer* back = d->GetBuffer(0, 0, 639, 479);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back->PtrOf(0, 0), picture.PtrOf(0, 0), 640 * 480), 0);
    delete back;
    EXPECT_TRUE(d->Clear(1));
    for (dword at : {0u, 640u * 480 - 1})
        EXPECT_EQ(Video()[at], 1) << at;
}

// Every card with a VESA BIOS: a whole picture goes to video memory row by row at the logical
// scan line, and comes back the same, whatever the windows, banks and scan line.
TEST_F(TVesaDriverTest, EveryCardTakesAndGivesBackAWholePicture) {
    for (const char* card : {"vbe2-2mb", "vbe2-1mb", "vbe2-4mb", "read-a-write-b", "two-windows",
                             "unflagged-windows", "granularity-0", "granularity-4k",
                             "total-memory-0", "fixed-scan-line", "no-list-end", "list-in-block"}) {
        SCOPED_TRACE(card);
        TVesaDriver* d = Make(card, 4); // 800 x 600: rows cross banks on a 800-byte scan line
        TVBuffer picture("picture", 800, 600);
        for (dword y = 0; y < 600; ++y)
            for (dword x = 0; x < 800; ++x)
                picture.PutPixel(x, y, (x * 7 + y * 13) & 0xFF);
        ASSERT_TRUE(d->PutBuffer(0, 0, 799, 599, &picture));
        for (dword y = 0; y < 600; ++y)
            ASSERT_EQ(std::memcmp(Video() + y * d->theLogicalWidth, picture.PtrOf(0, y), 800), 0)
                << "row " << y;
        TVBuffer* back = d->GetBuffer(0, 0, 799, 599);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::memcmp(back->PtrOf(0, 0), picture.PtrOf(0, 0), 800 * 600), 0);
        delete back;
        EXPECT_EQ(d->GetPixel(799, 599), (799 * 7 + 599 * 13) & 0xFFu);
    }
}

TEST_F(TVesaDriverTest, SeparateWindowsReadAndWriteThroughTheirOwnBanks) {
    for (const char* card : {"read-a-write-b", "two-windows"}) {
        SCOPED_TRACE(card);
        TVesaDriver* d = Make(card, 3);
        Forget();
        EXPECT_TRUE(d->PutPixel(5, 130, 11)); // bank 2, through B
        EXPECT_EQ(BankSwitches(1), std::vector<dword>{2});
        EXPECT_TRUE(BankSwitches(0).empty());
        EXPECT_EQ(d->theReadBank, 0xFFFFFFFFu);
        EXPECT_EQ(Video()[130 * 1024 + 5], 11);
        EXPECT_EQ(d->GetPixel(5, 130), 11u); // bank 2, through A
        EXPECT_EQ(BankSwitches(0), std::vector<dword>{2});
        TVBuffer* copy = d->GetBuffer(0, 128, 9, 131);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetPixel(5, 2), 11u);
        delete copy;
    }
}

TEST_F(TVesaDriverTest, SmallBanksReachAllOfThePage) {
    TVesaDriver* d = Make("granularity-4k", 3);
    std::memset(Video(), 0, 2 * 1024 * 1024);
    EXPECT_TRUE(d->PutPixel(639, 479, 12));
    EXPECT_EQ(Video()[479 * 1024 + 639], 12);
    EXPECT_EQ(d->theWriteBank, 479u / 4);
    EXPECT_TRUE(d->Clear(13));
    EXPECT_EQ(Video()[479 * 1024 + 639], 13);
    EXPECT_EQ(Video()[512 * 1024], 0);
}

// A controller block that counts less memory than one screen needs (here 2 blocks of 64 KB for
// 1024 x 768): the BIOS still sets the mode, and the driver makes it one page of the banks it
// spans instead of dividing by no pages at all.
TEST_F(TVesaDriverTest, LessMemoryThanAScreenIsOnePage) {
    TVesaDriver* d = Make("vbe2-2mb", 3);
    pc::vbe::ControllerInfo info;
    std::memcpy(&info, d->infoBlock, sizeof info);
    info.total_memory = 2;
    std::memcpy(d->infoBlock, &info, sizeof info);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d->SetMode(5, true));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d->theMemoryInBytes, 2u * 65536);
    EXPECT_EQ(d->theNumberOfPages, 1u);
    EXPECT_EQ(d->theNumberOfBanksPerPage, 12u);
    EXPECT_TRUE(d->Clear(5));
    EXPECT_EQ(Video()[767 * 1024 + 1023], 5);
    EXPECT_TRUE(d->SetActivePage(0));
    EXPECT_FALSE(d->SetActivePage(1));
    EXPECT_FALSE(d->PageFlip());
}

TEST_F(TVesaDriverTest, PagesAndTheDisplayStart) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    EXPECT_FALSE(d->SetActivePage(2));
    EXPECT_FALSE(d->SetVisualPage(2));
    EXPECT_FALSE(d->PageFlip()); // drawn and shown page are both 0
    Forget();
    EXPECT_TRUE(d->SetVisualPage(1));
    // A fast card asks for the change during the retrace.
    const dword when = d->isFastCard ? 0x8000 : 0;
    EXPECT_EQ(Calls(), (std::vector<Traffic>{{0x4F07, when, 0, 512}}));
    std::uint32_t pixel = 0, line = 0;
    pc::svga::display_start(&pixel, &line);
    EXPECT_EQ(line, 512u);
    EXPECT_TRUE(d->SetVisualPage(0));
    EXPECT_TRUE(d->SetActivePage(1));
    EXPECT_EQ(d->theWritePageBank, 8u);
    EXPECT_EQ(d->theReadPageBank, 8u);
    EXPECT_TRUE(d->PageFlip());
    EXPECT_EQ(d->theVisualPage, 1u);
    EXPECT_EQ(d->theActivePage, 0u);
    EXPECT_TRUE(d->PageFlip());
    EXPECT_EQ(d->theVisualPage, 0u);
    EXPECT_EQ(d->theActivePage, 1u);
    pc::svga::display_start(&pixel, &line);
    EXPECT_EQ(line, 0u);

    // 1024 x 768 on 2 MB: a page spans 16 banks, so page 1 starts at line 1024.
    d = Make("vbe2-2mb", 5);
    EXPECT_TRUE(d->SetVisualPage(1));
    pc::svga::display_start(&pixel, &line);
    EXPECT_EQ(line, 1024u);
}

// The first page past the last is the driver's own to refuse: the BIOS is not asked, and neither
// the shown page nor the drawn one changes (a BIOS would refuse a start past its memory too, and
// so hide a driver that asked).
TEST_F(TVesaDriverTest, ThePagePastTheLastIsRefusedWithoutAskingTheBios) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    ASSERT_EQ(d->theNumberOfPages, 2u);
    ASSERT_TRUE(d->SetVisualPage(1));
    Forget();
    EXPECT_FALSE(d->SetVisualPage(2));
    EXPECT_FALSE(d->SetActivePage(2));
    EXPECT_EQ(Calls(), std::vector<Traffic>{});
    std::uint32_t pixel = 0, line = 0;
    pc::svga::display_start(&pixel, &line);
    EXPECT_EQ(line, 512u) << "page 1 still shown";
    EXPECT_EQ(d->theActivePage, 0u);
    EXPECT_EQ(d->theWritePageBank, 0u);
}

// Every card that can run the engine, in every mode it offers: each page is whole banks that
// hold all of its pixels, no two pages share a byte, and a frame drawn on a hidden page is
// exactly what the monitor shows once it is flipped in.
class TVesaPagesTest : public TVesaDriverTest {
protected:
    // The frame a program draws as number k: a background, a bar and the last pixel.
    static dword FramePixel(dword k, dword x, dword y, dword maxX, dword maxY) {
        if (x == maxX && y == maxY) return 200 + k;
        if (x >= k * 10 && x <= k * 10 + 20 && y >= 5 && y <= 30) return 100 + k;
        return k + 1;
    }
    static void DrawFrame(TVesaDriver* d, dword k) {
        ASSERT_TRUE(d->Clear(k + 1));
        ASSERT_TRUE(d->PutFilledRect(k * 10, 5, k * 10 + 20, 30, 100 + k));
        ASSERT_TRUE(d->PutPixel(d->MaxX(), d->MaxY(), 200 + k));
    }
    // The picture the card sends to the monitor equals frame k.
    static void ExpectShown(const TVesaDriver* d, dword k) {
        pc::scanout::Picture shown;
        ASSERT_TRUE(pc::scanout::current(shown));
        ASSERT_EQ(shown.width, d->theWidth);
        ASSERT_EQ(shown.height, d->theHeight);
        ASSERT_LE(std::size_t{shown.pitch_bytes} * (shown.height - 1) + shown.width,
                  shown.readable_bytes);
        for (dword y = 0; y < shown.height; ++y)
            for (dword x = 0; x < shown.width; ++x)
                ASSERT_EQ(shown.first[y * shown.pitch_bytes + x],
                          FramePixel(k, x, y, d->theMaxX, d->theMaxY))
                    << "frame " << k << " at (" << x << ", " << y << ")";
    }
    // The modes of the card's profile that the driver can set, the driver in each in turn.
    template <class Each> void ForEveryCardAndMode(Each each) {
        std::size_t count = 0;
        const pc::card_profiles::Profile* profiles = pc::card_profiles::all(&count);
        for (std::size_t i = 0; i < count; ++i) {
            if (profiles[i].vbe_version < 0x0102) continue; // the driver refuses the card
            TVesaDriver* d = Make(profiles[i].name, 2);
            for (dword mode = 2; mode < kivNUMBER_OF_MODES; ++mode) {
                SCOPED_TRACE(testing::Message() << profiles[i].name << " mode " << mode);
                testing::internal::CaptureStdout();
                const bool set =
                    d->GetMode() == mode || (d->ModeIsAvailable(mode) && d->SetMode(mode, true));
                testing::internal::GetCapturedStdout();
                if (set) each(d);
            }
        }
    }
};

TEST_F(TVesaPagesTest, EveryPageIsWholeAndApartFromTheOthers) {
    ForEveryCardAndMode([](TVesaDriver* d) {
        const dword pageBytes = d->theNumberOfBanksPerPage * d->theBankSize;
        ASSERT_GE(pageBytes, d->theLogicalWidth * (d->theHeight - 1) + d->theWidth);
        ASSERT_LE(d->theNumberOfPages * pageBytes, pc::svga::memory_bytes());
        for (dword page = 0; page < d->theNumberOfPages; ++page) {
            ASSERT_TRUE(d->SetActivePage(page));
            ASSERT_TRUE(d->Clear(page + 1));
        }
        // Each page still holds its own colour in every pixel: none was cut short, none
        // overlapped the next.
        for (dword page = 0; page < d->theNumberOfPages; ++page)
            for (dword y = 0; y < d->theHeight; ++y)
                for (dword x = 0; x < d->theWidth; ++x)
                    ASSERT_EQ(Video()[page * pageBytes + y * d->theLogicalWidth + x], page + 1)
                        << "page " << page << " at (" << x << ", " << y << ")";
    });
}

TEST_F(TVesaPagesTest, AFrameDrawnOnTheHiddenPageIsWhatTheFlipShows) {
    ForEveryCardAndMode([](TVesaDriver* d) {
        ASSERT_TRUE(d->SetVisualPage(0));
        ASSERT_TRUE(d->SetActivePage(0));
        DrawFrame(d, 0);
        ExpectShown(d, 0);
        if (d->theNumberOfPages < 2) return;
        // Page 1 is drawn while page 0 stays on the screen; each flip then shows the frame
        // drawn last, and the next frame goes to the page that was just hidden.
        ASSERT_TRUE(d->SetActivePage(1));
        for (dword k = 1; k <= d->theNumberOfPages + 1; ++k) {
            DrawFrame(d, k);
            ExpectShown(d, k - 1);
            ASSERT_TRUE(d->PageFlip());
            ExpectShown(d, k);
            EXPECT_EQ(d->theVisualPage, k % d->theNumberOfPages);
        }
    });
}

TEST_F(TVesaDriverTest, TextStaysInsideTheScreenItDescribes) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    // The driver's text screen as it stands before its first mode set.
    d->SetVesaMode(3);
    d->inGraphicsMode = false;
    d->videoWriteAddr = 0xB8000;
    d->theWidth = 80;
    d->theHeight = 25;
    d->theMaxY = 24;
    auto* text = reinterpret_cast<unsigned char*>(std::uintptr_t{0xB8000});
    std::memset(text, 0xEE, 8000);
    EXPECT_EQ(d->PutText(99, 24, kivYELLOW, kivBLUE, "%s", std::string(200, 'x').c_str()), 0u);
    EXPECT_EQ(text[24 * 160], 'x');
    EXPECT_EQ(text[24 * 160 + 1], 0x1E);
    EXPECT_EQ(text[3998], 'x');
    EXPECT_EQ(text[4000], 0xEE); // nothing past the last cell
    // A break on the last row goes on at row 0; rows off the screen are not written.
    EXPECT_EQ(d->PutText(0, 24, 7, 0, "a~b"), 1u);
    EXPECT_EQ(text[24 * 160], 'a');
    EXPECT_EQ(text[0], 'b');
    EXPECT_EQ(d->PutText(0, -3, 7, 0, "cc~~~d"), 3u);
    EXPECT_EQ(text[0], 'd');
    EXPECT_EQ(d->PutText(0, 400, 7, 0, "e"), 0u);
    EXPECT_EQ(text[4000], 0xEE);
    // A '~' met at column theWidth is a character.
    EXPECT_EQ(d->PutText(0, 2, 7, 0, "%s~", std::string(80, 'f').c_str()), 0u);
    EXPECT_EQ(text[3 * 160], '~');
}

TEST_F(TVesaDriverTest, ARefusedBankStopsTheDrawingWhereItIs) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    std::memset(Video(), 0xEE, 1024 * 1024);
    const dword mapped = d->theWriteBank;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d->SetWriteBank(16)); // beyond the card's 16 banks
    EXPECT_FALSE(d->SetReadBank(99));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: could not set write bank to bank 16\n"
              "WARNING: could not set read bank to bank #99\n");
    EXPECT_EQ(d->theWriteBank, mapped);
    EXPECT_EQ(d->theReadBank, mapped);
    // A page said to span more banks than there are: the real ones are cleared, then it stops,
    // with one warning for the first bank it could not have.
    d->theNumberOfBanksPerPage = 20;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d->Clear(3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: could not set write bank to bank 16\n");
    EXPECT_EQ(Video()[1024 * 1024 - 1], 3);
    // Rows said to be 4096 bytes: row 479 lies beyond the memory.
    d->theLogicalWidth = 4096;
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->GetPixel(0, 479), 0xFFFFu);
    EXPECT_FALSE(d->PutPixel(0, 479, 1));
    EXPECT_FALSE(d->PutVLine(0, 479, 0, 1));
    // Each says once which bank it could not have; the line stops at its first row beyond.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: could not set read bank to bank #29\n"
              "WARNING: could not set write bank to bank 29\n"
              "WARNING: could not set write bank to bank 16\n");
    EXPECT_EQ(Video()[255 * 4096], 1); // the rows before it were drawn
    d->theLogicalWidth = 1024;
}

TEST_F(TVesaDriverTest, WithoutConventionalMemoryTheBlocksCannotBeRead) {
    TVesaDriver* d = Make("vbe2-1mb", 3);
    {
        std::vector<std::unique_ptr<vbe::DosBlock>> hog;
        while (pc::dpmi::largest_free_paragraphs() > 0)
            hog.push_back(std::make_unique<vbe::DosBlock>(
                static_cast<std::uint16_t>(pc::dpmi::largest_free_paragraphs())));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(d->GetModeInfo(3));
        EXPECT_FALSE(d->BiosIsInstalled());
        EXPECT_FALSE(d->SetMode(2, true));
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("In-> TVesaDriver.GetModeInfo()\nCould not allocate real-mode memory "
                            "block\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(d->GetMode(), 3u);
    }
    testing::internal::CaptureStdout();
    EXPECT_TRUE(d->GetModeInfo(3));
    EXPECT_TRUE(d->BiosIsInstalled());
    testing::internal::GetCapturedStdout();
}

TEST(TVesaSpeedTest, FramesPerSecondOfTheIntervalOnTheClock) {
    struct Case {
        dword frames;
        dostime_t start, end;
        dword hundredths, speed;
    };
    const std::vector<Case> cases = {
        {2, {10, 0, 0, 0}, {10, 0, 0, 5}, 5, 40},
        {2, {10, 0, 0, 0}, {10, 0, 0, 10}, 10, 20},
        {2, {9, 59, 59, 99}, {10, 0, 0, 1}, 2, 100},
        {2, {23, 59, 59, 98}, {0, 0, 0, 3}, 5, 40},  // across midnight
        {3, {12, 30, 0, 0}, {12, 30, 0, 0}, 0, 300}, // within one tick: at least 1 hundredth
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TVesaDriver::ElapsedHundredths(c.start, c.end), c.hundredths);
        EXPECT_EQ(TVesaDriver::SpeedOf(c.frames, c.start, c.end), c.speed);
    }
}

// The exits of the driver and the screen, in processes of their own: fatal messages, the mode
// the card is left in once the exit handlers ran.
TEST(VideoExitTest, FatalMisuseEndsTheProgramAndTheStartModeComesBack) {
    struct Case {
        const char* card;
        const char* what;
        int status;
        std::vector<std::string> said;   // on the console
        std::vector<std::string> logged; // in DEBUG.LOG
        bool modeRestored;
    };
    const std::string missing = "This program is not able to run correctly as you do not have\n"
                                "a graphics card/driver that supports VESA v1.2 or greater.\n\n";
    const std::vector<Case> cases = {
        {"no-vesa", "driver", 1, {missing, "VESA BIOS extension\ndriver"}, {}, false},
        {"vbe11", "driver", 1, {">>>>> Vesa v1.1 bios detected.", missing}, {}, false},
        {"vbe2-2mb",
         "text-mode",
         1,
         {"your graphics card does not support the mode requested - vesa mode 3 -"},
         {},
         true},
        {"vbe2-2mb",
         "second-driver",
         1,
         {"It could not be created because another video driver already exists."},
         {},
         true},
        {"vbe2-2mb", "driver", 0, {"went on"}, {}, true},
        {"vbe2-2mb",
         "screen-first",
         1,
         {"Error. Attempting to create the TScreen object before creating the TVideoDriver!"},
         {},
         false},
        // In a graphics mode a message reaches only the log.
        {"vbe2-2mb",
         "second-screen",
         1,
         {},
         {"Error. Attempting to create TheScreen when it "
          "already exists!"},
         true},
        {"vbe2-2mb", "fatal-in-graphics", 1, {"before the message"}, {"fatal in graphics"}, true},
        {"vbe2-2mb", "left-alone", 0, {"screen 640x480"}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.card << " " << c.what);
        kivtest::TempDir dir;
        kivtest::RunOptions options;
        options.args = {c.what};
        options.cwd = dir.path();
        options.env = {{"KIVPC_DISPLAY", "none"}, {"KIVPC_CARD", c.card}};
        const kivtest::RunResult run = kivtest::run(VIDEOCASE_PATH, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& text : c.said)
            EXPECT_NE(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
        const std::string log = kivtest::read_file(dir.file("DEBUG.LOG"));
        for (const std::string& text : c.logged) {
            EXPECT_NE(log.find(text), std::string::npos) << text;
            EXPECT_EQ(run.out.find(text), std::string::npos) << text;
        }
        if (c.status != 0) {
            EXPECT_EQ(run.out.find("went on"), std::string::npos);
        }
        if (c.modeRestored) {
            EXPECT_NE(run.out.find("mode at exit: 3\n"), std::string::npos);
        }
    }
}

} // namespace
