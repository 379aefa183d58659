#include "support/monitor_scenes.h"

#include <cstring>

#include "support/scanout_double.h"

namespace kivtest {
namespace {

std::uint8_t barMemory[kBarsWidth * kBarsHeight];
std::uint8_t textMemory[80 * 25 * 2];

} // namespace

std::uint8_t bar_dac(unsigned bar, unsigned component, unsigned changed_entry) {
    if (changed_entry && kFirstBar + bar == changed_entry) return 0x3F;
    static const std::uint8_t kColours[kBars][3] = {
        {0x3F, 0x00, 0x00}, {0x00, 0x3F, 0x00}, {0x00, 0x00, 0x3F}, {0x3F, 0x3F, 0x00},
        {0x00, 0x3F, 0x3F}, {0x3F, 0x00, 0x3F}, {0x20, 0x10, 0x08}, {0x08, 0x20, 0x30},
    };
    return kColours[bar][component];
}

void show_bars(unsigned changed_entry) {
    for (unsigned y = 0; y < kBarsHeight; ++y)
        for (unsigned x = 0; x < kBarsWidth; ++x)
            barMemory[y * kBarsWidth + x] = static_cast<std::uint8_t>(kFirstBar + x / 40);
    pc::scanout::Picture p;
    p.kind = pc::scanout::Kind::graphics;
    p.width = kBarsWidth;
    p.height = kBarsHeight;
    p.pitch_bytes = kBarsWidth;
    p.first = barMemory;
    p.readable_bytes = sizeof barMemory;
    p.refresh_hz = 70;
    for (unsigned bar = 0; bar < kBars; ++bar)
        for (unsigned c = 0; c < 3; ++c)
            p.dac[kFirstBar + bar][c] = bar_dac(bar, c, changed_entry);
    show_picture(p);
}

void show_text() {
    std::memset(textMemory, 0, sizeof textMemory);
    textMemory[0] = 0xDB;
    textMemory[1] = 0x1E;
    const char* word = "KIV";
    for (unsigned i = 0; i < 3; ++i) {
        textMemory[(5 * 80 + 10 + i) * 2] = static_cast<std::uint8_t>(word[i]);
        textMemory[(5 * 80 + 10 + i) * 2 + 1] = 0x4F;
    }
    for (unsigned i = 0; i < 25 * 80; ++i)
        if (!textMemory[i * 2 + 1]) textMemory[i * 2 + 1] = 0x07;
    pc::scanout::Picture p;
    p.kind = pc::scanout::Kind::text;
    p.width = 80;
    p.height = 25;
    p.pitch_bytes = 160;
    p.first = textMemory;
    p.readable_bytes = sizeof textMemory;
    p.refresh_hz = 70;
    static const std::uint8_t kEga[16][3] = {
        {0, 0, 0},       {0, 0, 42},     {0, 42, 0},     {0, 42, 42},
        {42, 0, 0},      {42, 0, 42},    {42, 21, 0},    {42, 42, 42},
        {21, 21, 21},    {21, 21, 63},   {21, 63, 21},   {21, 63, 63},
        {63, 21, 21},    {63, 21, 63},   {63, 63, 21},   {63, 63, 63},
    };
    std::memcpy(p.dac, kEga, sizeof kEga);
    p.cursor_column = kTextCursorColumn;
    p.cursor_row = kTextCursorRow;
    p.cursor_visible = true;
    show_picture(p);
}

} // namespace kivtest
