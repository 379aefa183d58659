// The pictures the monitor tests put on the screen through the card, and what they must look
// like.
#pragma once

#include <cstdint>

namespace kivtest {

// Colour bars: 320 x 200, eight bars 40 pixels wide in palette entries 16 to 23.
constexpr unsigned kBarsWidth = 320;
constexpr unsigned kBarsHeight = 200;
constexpr unsigned kBars = 8;
constexpr unsigned kFirstBar = 16;
constexpr unsigned kChangedEntry = kFirstBar + 3; // show_bars(kChangedEntry) makes it white

// The DAC value (6 bits) of component c (0 red, 1 green, 2 blue) of bar `bar`.
constexpr std::uint8_t bar_dac(unsigned bar, unsigned component, unsigned changed_entry) {
    constexpr std::uint8_t kColours[kBars][3] = {
        {0x3F, 0x00, 0x00}, {0x00, 0x3F, 0x00}, {0x00, 0x00, 0x3F}, {0x3F, 0x3F, 0x00},
        {0x00, 0x3F, 0x3F}, {0x3F, 0x00, 0x3F}, {0x20, 0x10, 0x08}, {0x08, 0x20, 0x30},
    };
    return changed_entry && kFirstBar + bar == changed_entry ? 0x3F : kColours[bar][component];
}

// The text screen: a full block in yellow on blue at the top-left cell, "KIV" in bright white
// on red from column 10 of row 5, the cursor at column 3 of row 2; the rest blank, grey on black,
// in the power-on palette.
constexpr unsigned kTextCursorColumn = 3;
constexpr unsigned kTextCursorRow = 2;

// Mode 13h with the bars and their colours; with `changed_entry`, only that DAC entry is set.
void show_bars(unsigned changed_entry);
// The same eight bars across VESA mode 105h, 1024 x 768: each 128 pixels wide.
constexpr unsigned kWideWidth = 1024;
constexpr unsigned kWideHeight = 768;
void show_wide_bars();
// Mode 3 with the text screen above.
void show_text();

} // namespace kivtest
