// What the card puts on the cable: the picture the monitor shows now. The card fills it; the
// monitor (its window, its snapshots) reads it from its own thread, so the card answers from state
// it publishes atomically and never blocks the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::scanout {

enum class Kind { text, graphics };

struct Picture {
    Kind kind = Kind::text;
    unsigned width = 0;                  // pixels, or text columns
    unsigned height = 0;                 // lines, or text rows
    unsigned pitch_bytes = 0;            // from one line (or text row) to the next
    const std::uint8_t* first = nullptr; // first shown byte: display start applied; text cells
                                         // are (character, attribute) pairs
    std::size_t readable_bytes = 0;      // bytes that may be read from `first` on
    unsigned refresh_hz = 70;
    std::uint8_t dac[256][3] = {}; // the palette, 6 bits per component as the DAC holds it
    unsigned cursor_column = 0;    // text mode: the hardware cursor
    unsigned cursor_row = 0;
    bool cursor_visible = false;
    std::uint32_t palette_serial = 0; // changes whenever the DAC is written
    std::uint32_t mode_serial = 0;    // changes whenever the mode or the display start changes
};

// Implemented by the card. False while the card shows nothing (before it powers up).
bool current(Picture& out);

} // namespace pc::scanout
