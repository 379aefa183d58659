// Snapshots of the screen as 8-bit palettized PNG files: each pixel is the palette index the card
// showed, so a test reads back exact indices and a person sees the picture.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::png_snapshot {

struct Indexed {
    unsigned width = 0;
    unsigned height = 0;
    const std::uint8_t* pixels = nullptr;       // `width` bytes a row, rows one after another
    const std::uint8_t (*palette)[3] = nullptr; // 256 entries, 8 bits a component
};

// Writes the image to `path`, replacing a file there only once the new one is complete. False,
// with the reason in `why`, when it cannot be written.
bool write(const char* path, const Indexed& image, char* why, std::size_t why_size);

} // namespace pc::png_snapshot
