// Snapshots of the screen as 8-bit palettized PNG files: each pixel is the palette index the card
// showed, so a test reads back exact indices and a person sees the picture.
//
// Writing one allocates nothing and calls only async-signal-safe functions (its memory is a
// scratch area of its own, its file a plain descriptor), so the machine can take a snapshot
// from a signal handler of the program's thread. One snapshot is written at a time.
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

enum class Result { written, exists, failed };

// Writes the image to `path`, replacing a file there only once the new one is complete. False,
// with the reason in `why`, when it cannot be written.
bool write(const char* path, const Indexed& image, char* why, std::size_t why_size);

// The same, but a file already at `path` is left as it is: `exists`, and nothing is written.
Result write_new(const char* path, const Indexed& image, char* why, std::size_t why_size);

} // namespace pc::png_snapshot
