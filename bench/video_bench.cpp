// The engine's video against plain memory work in the same run, in 1024 x 768 on the default
// card: full-screen PutPixel through the driver against a loop of one store per pixel; pixelrun's
// scrolling (1024 placements of a 1024 x 384 picture into the double buffer, each followed by
// its one-column line and its blit to video memory) against memcpy of the same rows; the
// driver's and the buffer's PutFilledRect and Clear against memset of the same bytes. Variants
// without bank switches (PutPixel within one bank, the scroll without its blits) and the cost of
// one switch show how much of each figure is the card's banked window. Every benchmark runs once
// a round, its bound beside it. After the rounds it prints the least and the median of each
// round's ratio of an engine operation's time to its bound, and to its banked floor: the same
// bytes by memset or memcpy plus each BIOS call the operation made (bank switches, the display
// start) at the cost of one bare remapping that nothing touches. A full-screen Blit and a frame
// drawn on the hidden page and flipped in are measured that way too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bare_remap.h"
#include "kiv20/tscreen.h"
#include "kiv20/tvesadrv.h"
#include "pc/firmware/vesa_bios.h"
#include "ratio_reporter.h"

namespace {

constexpr dword kWidth = 1024;
constexpr dword kHeight = 768;
constexpr dword kHalf = kHeight / 2; // the picture's rows: 0 to 383

// One driver and one screen for the whole run, made quietly (their reports would flood the
// output and the log).
struct Video {
    TVesaDriver* driver;
    TScreen* screen;
    TVBuffer* picture;
    Video() {
        Debug_Disable_Flag = true;
        driver = new TVesaDriver(5, false);
        screen = new TScreen();
        Debug_Disable_Flag = false;
        for (dword y = 0; y < kHeight; ++y)
            for (dword x = 0; x < kWidth; ++x)
                driver->PutPixel(x, y, x * y);
        picture = driver->GetBuffer(0, 0, kWidth - 1, kHalf - 1);
    }
};
Video& video() {
    static Video instance;
    return instance;
}

// Host memory laid out as the screen is: 1024 bytes a row.
std::vector<unsigned char>& plain(int which) {
    static std::vector<unsigned char> buffers[3] = {std::vector<unsigned char>(kWidth * kHeight),
                                                    std::vector<unsigned char>(kWidth * kHeight),
                                                    std::vector<unsigned char>(kWidth * kHeight)};
    return buffers[which];
}

// The BIOS calls one run of `work` makes: its bank switches, for the floors below.
template <class Work> std::size_t SwitchesOf(Work work) {
    const std::size_t before = pc::vesa_bios::calls_made();
    work();
    return pc::vesa_bios::calls_made() - before;
}
std::size_t clearSwitches = 0, blitSwitches = 0, scrollSwitches = 0, flipSwitches = 0;

// Row y plotted through the virtual interface, as pixelrun plots: colour x * y.
void PlotRow(TVideoDriver* driver, dword y) {
    dword product = 0;
    for (dword x = 0; x < kWidth; ++x) {
        driver->PutPixel(x, y, product);
        product += y;
    }
}

void BM_PutPixel(benchmark::State& state) {
    TVideoDriver* driver = video().driver;
    for (auto _ : state) {
        for (dword y = 0; y < kHeight; ++y)
            PlotRow(driver, y);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// The same 786432 calls on the first 64 rows, twelve times over: all in bank 0, so no bank is
// switched and no new page of the window is touched. What PutPixel costs by itself.
void BM_PutPixelInOneBank(benchmark::State& state) {
    TVideoDriver* driver = video().driver;
    for (auto _ : state) {
        for (dword pass = 0; pass < kHeight / 64; ++pass)
            for (dword y = 0; y < 64; ++y)
                PlotRow(driver, y);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// One byte store per pixel at its computed address, kept scalar: the least any PutPixel loop
// has to do.
__attribute__((optimize("no-tree-vectorize"))) void StorePixels(unsigned char* screen) {
    for (dword y = 0; y < kHeight; ++y) {
        dword product = 0;
        for (dword x = 0; x < kWidth; ++x) {
            screen[y * kWidth + x] = static_cast<unsigned char>(product);
            product += y;
        }
    }
}

// One call through a virtual function per pixel that does nothing but the store: the least a
// PutPixel reached through the driver interface can cost. The compiler is kept from guessing
// the one implementation and inlining it, as it cannot for the driver.
struct Plotter {
    virtual ~Plotter() = default;
    virtual bool Put(dword x, dword y, dword colour) = 0;
};
struct StorePlotter : Plotter {
    unsigned char* screen = nullptr;
    bool Put(dword x, dword y, dword colour) override {
        screen[y * kWidth + x] = static_cast<unsigned char>(colour);
        return true;
    }
};
__attribute__((noinline)) Plotter* MakePlotter(unsigned char* screen) {
    static StorePlotter plotter;
    plotter.screen = screen;
    return &plotter;
}

__attribute__((optimize("no-devirtualize-speculatively", "no-devirtualize"))) void
BM_VirtualStoreLoop(benchmark::State& state) {
    Plotter* plotter = MakePlotter(plain(0).data());
    benchmark::DoNotOptimize(plotter);
    for (auto _ : state) {
        for (dword y = 0; y < kHeight; ++y) {
            dword product = 0;
            for (dword x = 0; x < kWidth; ++x) {
                plotter->Put(x, y, product);
                product += y;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_StoreLoop(benchmark::State& state) {
    unsigned char* screen = plain(0).data();
    for (auto _ : state) {
        StorePixels(screen);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// pixelrun's scroll: each step places the picture one column further left and draws the column
// its right edge left in blue, then (when `blit`) copies what changed to video memory.
void ScrollOnce(bool blit) {
    Video& v = video();
    TScreen* screen = v.screen;
    for (sdword i = 1; i <= static_cast<sdword>(kWidth); ++i) {
        screen->PutBuffer(-i, 0, kWidth - 1 - i, kHalf - 1, v.picture);
        screen->PutVLine(0, kHalf - 1, kWidth - i, kivBLUE);
        if (blit) screen->Blit();
    }
    screen->regionDirty = false;
}
void Scroll(benchmark::State& state, bool blit) {
    for (auto _ : state) {
        ScrollOnce(blit);
        benchmark::ClobberMemory();
    }
}
void BM_Scroll(benchmark::State& state) {
    scrollSwitches = SwitchesOf([] { ScrollOnce(true); });
    Scroll(state, true);
}
// The scroll's work in system memory alone: the placements and lines, no blits.
void BM_ScrollWithoutBlits(benchmark::State& state) {
    Scroll(state, false);
}

// The placements and lines alone, with memcpy.
void BM_PlacementsMemcpy(benchmark::State& state) {
    unsigned char* picture = plain(0).data();
    unsigned char* doubled = plain(1).data();
    for (auto _ : state) {
        for (dword i = 1; i <= kWidth; ++i)
            for (dword row = 0; row < kHalf; ++row) {
                std::memcpy(doubled + row * kWidth, picture + row * kWidth + i, kWidth - i);
                doubled[row * kWidth + kWidth - i] = kivBLUE;
            }
        benchmark::ClobberMemory();
    }
}

// The same rows moved with memcpy: the placement into the double buffer, the line, the copy of
// the blitted columns to the screen.
void BM_ScrollMemcpy(benchmark::State& state) {
    unsigned char* picture = plain(0).data();
    unsigned char* doubled = plain(1).data();
    unsigned char* screen = plain(2).data();
    for (auto _ : state) {
        for (dword i = 1; i <= kWidth; ++i) {
            const dword blitted = kWidth - i + 1 > kWidth ? kWidth : kWidth - i + 1;
            for (dword row = 0; row < kHalf; ++row) {
                std::memcpy(doubled + row * kWidth, picture + row * kWidth + i, kWidth - i);
                doubled[row * kWidth + kWidth - i] = kivBLUE;
                std::memcpy(screen + row * kWidth, doubled + row * kWidth, blitted);
            }
        }
        benchmark::ClobberMemory();
    }
}

void BM_DriverPutFilledRect(benchmark::State& state) {
    TVesaDriver* driver = video().driver;
    dword colour = 0;
    for (auto _ : state) {
        driver->PutFilledRect(0, 0, kWidth - 1, kHeight - 1, ++colour);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}

void BM_DriverClear(benchmark::State& state) {
    TVesaDriver* driver = video().driver;
    dword colour = 0;
    clearSwitches = SwitchesOf([&] { driver->Clear(++colour); });
    for (auto _ : state) {
        driver->Clear(++colour);
        benchmark::ClobberMemory();
    }
    // A whole page of banks: 16 of 64 KB.
    state.SetBytesProcessed(state.iterations() * driver->theNumberOfBanksPerPage *
                            driver->theBankSize);
}

void BM_BufferPutFilledRect(benchmark::State& state) {
    TVBuffer* buffer = video().screen->doubleBuffer;
    dword colour = 0;
    for (auto _ : state) {
        buffer->PutFilledRect(0, 0, kWidth - 1, kHeight - 1, ++colour);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}

void BM_BufferClear(benchmark::State& state) {
    TVBuffer* buffer = video().screen->doubleBuffer;
    dword colour = 0;
    for (auto _ : state) {
        buffer->Clear(++colour);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}

// memset of `bytes` bytes: the screen (768 rows of 1024) or the driver's page (1 MB).
void Fill(benchmark::State& state, std::size_t bytes) {
    static std::vector<unsigned char> page(1 << 20);
    int colour = 0;
    for (auto _ : state) {
        std::memset(page.data(), ++colour, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
void BM_memsetScreen(benchmark::State& state) {
    Fill(state, kWidth * kHeight);
}
void BM_memsetPage(benchmark::State& state) {
    Fill(state, 1 << 20);
}

// A full-screen Blit of the double buffer, as a game's frame ends.
void BM_Blit(benchmark::State& state) {
    TScreen* screen = video().screen;
    auto blit = [&] {
        screen->HitRegion(0, 0, kWidth - 1, kHeight - 1);
        screen->Blit();
    };
    blitSwitches = SwitchesOf(blit);
    for (auto _ : state) {
        blit();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}
void BM_memcpyScreen(benchmark::State& state) {
    for (auto _ : state) {
        std::memcpy(plain(2).data(), plain(1).data(), kWidth * kHeight);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}

// Page flipping at 1024 x 768 on a card with room for two pages: each frame is drawn whole on
// the hidden page (a fill and a bar), then flipped in.
void BM_HiddenPageFrame(benchmark::State& state) {
    TVesaDriver* driver = video().driver;
    if (driver->theNumberOfPages < 2) {
        state.SkipWithError("one page only");
        return;
    }
    dword colour = 0;
    auto frame = [&] {
        driver->PutFilledRect(0, 0, kWidth - 1, kHeight - 1, ++colour);
        driver->PutFilledRect(100, 100, 300, 120, colour + 1);
        driver->PageFlip();
    };
    driver->SetVisualPage(0);
    driver->SetActivePage(1);
    flipSwitches = SwitchesOf(frame);
    for (auto _ : state) {
        frame();
        benchmark::ClobberMemory();
    }
    driver->SetVisualPage(0);
    driver->SetActivePage(0);
}

// The floor of a switch: one bare remapping of a 64 KB window.
void BM_BareRemap(benchmark::State& state) {
    kivbench::BareRemap(state, false);
}

// What each bank switch costs: the BIOS call, the window's remapping and the first write
// through the new mapping.
void BM_BankSwitch(benchmark::State& state) {
    TVesaDriver* driver = video().driver;
    auto* window =
        reinterpret_cast<volatile unsigned char*>(std::uintptr_t{driver->videoWriteAddr});
    dword bank = 0;
    for (auto _ : state) {
        bank ^= 1;
        driver->SetWriteBank(bank);
        window[0] = static_cast<unsigned char>(bank);
    }
}

} // namespace

int main(int argc, char** argv) {
    kivbench::RegisterRounds(
        {{"BankSwitch", BM_BankSwitch},
         {"BareRemap", BM_BareRemap},
         {"PutPixel", BM_PutPixel},
         {"PutPixelInOneBank", BM_PutPixelInOneBank},
         {"StoreLoop", BM_StoreLoop},
         {"VirtualStoreLoop", BM_VirtualStoreLoop},
         {"Scroll", BM_Scroll},
         {"ScrollMemcpy", BM_ScrollMemcpy},
         {"ScrollWithoutBlits", BM_ScrollWithoutBlits},
         {"PlacementsMemcpy", BM_PlacementsMemcpy},
         {"DriverPutFilledRect", BM_DriverPutFilledRect},
         {"BufferPutFilledRect", BM_BufferPutFilledRect},
         {"memsetScreen", BM_memsetScreen},
         {"DriverClear", BM_DriverClear},
         {"BufferClear", BM_BufferClear},
         {"memsetPage", BM_memsetPage},
         {"Blit", BM_Blit},
         {"memcpyScreen", BM_memcpyScreen},
         {"HiddenPageFrame", BM_HiddenPageFrame}},
        [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); });
    const int status = kivbench::RunWithRatios(argc, argv, [](const kivbench::RatioReporter& r) {
        std::printf("\nTime as a multiple of the bound measured in the same rounds:\n");
        r.PrintRoundRatio("PutPixel", "StoreLoop", "target 4x");
        r.PrintRoundRatio("PutPixelInOneBank", "StoreLoop", "no bank switch");
        r.PrintRoundRatio("PutPixelInOneBank", "VirtualStoreLoop", "no bank switch");
        r.PrintRoundRatio("Scroll", "ScrollMemcpy", "target 1.5x");
        r.PrintRoundRatio("ScrollWithoutBlits", "PlacementsMemcpy", "the double buffer alone");
        r.PrintRoundRatio("DriverPutFilledRect", "memsetScreen", "through the banks");
        r.PrintRoundRatio("BufferPutFilledRect", "memsetScreen", "in system memory");
        r.PrintRoundRatio("DriverClear", "memsetPage", "through the banks: memset alone");
        r.PrintRoundRatio("BufferClear", "memsetScreen", "in system memory");
        r.PrintRoundRatio("Blit", "memcpyScreen", "memcpy alone");
        r.PrintRoundRatio("BankSwitch", "BareRemap", "one switch and a store against a remap");
        // Floors: the same bytes moved by memset or memcpy, plus each BIOS call the operation
        // made at the cost of one bare remapping that nothing touches.
        std::printf("\nAgainst the floor: the same bytes plus a bare remap for each BIOS call:\n");
        auto floor = [&](const char* what, const char* bytes, std::size_t switches,
                         const char* note) {
            const std::string label =
                std::string(bytes) + " + " + std::to_string(switches) + " x BareRemap";
            r.PrintRoundRatio(what, bytes, "BareRemap", static_cast<double>(switches),
                              label.c_str(), note);
        };
        floor("DriverClear", "memsetPage", clearSwitches, "target 1.3x");
        floor("Blit", "memcpyScreen", blitSwitches, "target 1.3x");
        floor("Scroll", "ScrollMemcpy", scrollSwitches, "target 1.3x");
        floor("HiddenPageFrame", "memsetScreen", flipSwitches,
              "a frame drawn hidden, then flipped");
        if (double s = r.RoundSeconds("BankSwitch", 0))
            std::printf("  a bank switch (first round): %.1f us; PutPixel's frame makes 12, a "
                        "scroll's blit 6\n",
                        s * 1e6);
        if (double s = r.RoundSeconds("PutPixel", 0))
            std::printf("  PutPixel (first round): %.2f ns a pixel (a frame's time / 786432)\n",
                        s * 1e9 / (kWidth * kHeight));
    });
    delete video().picture;
    return status;
}
