#include "support/monitor_scenes.h"

#include "pc/dos.h"

namespace kivtest {
namespace {

constexpr unsigned kDacWriteIndex = 0x3C8;
constexpr unsigned kDacData = 0x3C9;
auto* const kGraphics = reinterpret_cast<volatile std::uint8_t*>(0xA0000);
auto* const kText = reinterpret_cast<volatile std::uint8_t*>(0xB8000);

void videoBios(std::uint16_t ax, std::uint16_t dx = 0) {
    REGS r{};
    r.w.ax = ax;
    r.w.dx = dx;
    int386(0x10, &r, &r);
}

void setDac(unsigned index, const std::uint8_t rgb[3]) {
    outp(kDacWriteIndex, index);
    for (int c = 0; c < 3; ++c)
        outp(kDacData, rgb[c]);
}

} // namespace

void show_bars(unsigned changed_entry) {
    if (!changed_entry) {
        videoBios(0x0013);
        for (unsigned y = 0; y < kBarsHeight; ++y)
            for (unsigned x = 0; x < kBarsWidth; ++x)
                kGraphics[y * kBarsWidth + x] = static_cast<std::uint8_t>(kFirstBar + x / 40);
    }
    for (unsigned bar = 0; bar < kBars; ++bar) {
        if (changed_entry && kFirstBar + bar != changed_entry) continue;
        const std::uint8_t rgb[3] = {bar_dac(bar, 0, changed_entry), bar_dac(bar, 1, changed_entry),
                                     bar_dac(bar, 2, changed_entry)};
        setDac(kFirstBar + bar, rgb);
    }
}

void show_wide_bars() {
    REGS r{};
    r.w.ax = 0x4F02;
    r.w.bx = 0x105;
    int386(0x10, &r, &r);
    constexpr std::uint32_t kBank = 64 * 1024;
    for (std::uint32_t bank = 0; bank * kBank < kWideWidth * kWideHeight; ++bank) {
        REGS b{};
        b.w.ax = 0x4F05; // window A at this bank (64 KB granularity on the default card)
        b.w.dx = static_cast<std::uint16_t>(bank);
        int386(0x10, &b, &b);
        for (std::uint32_t i = 0; i < kBank; ++i)
            kGraphics[i] =
                static_cast<std::uint8_t>(kFirstBar + (bank * kBank + i) % kWideWidth / 128);
    }
    for (unsigned bar = 0; bar < kBars; ++bar) {
        const std::uint8_t rgb[3] = {bar_dac(bar, 0, 0), bar_dac(bar, 1, 0), bar_dac(bar, 2, 0)};
        setDac(kFirstBar + bar, rgb);
    }
}

void show_text() {
    videoBios(0x0003);
    for (unsigned i = 0; i < 80 * 25; ++i) {
        kText[i * 2] = ' ';
        kText[i * 2 + 1] = 0x07;
    }
    kText[0] = 0xDB;
    kText[1] = 0x1E;
    const char* word = "KIV";
    for (unsigned i = 0; i < 3; ++i) {
        kText[(5 * 80 + 10 + i) * 2] = static_cast<std::uint8_t>(word[i]);
        kText[(5 * 80 + 10 + i) * 2 + 1] = 0x4F;
    }
    videoBios(0x0200, static_cast<std::uint16_t>(kTextCursorRow << 8 | kTextCursorColumn));
}

} // namespace kivtest
