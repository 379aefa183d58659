// Reads a palettized PNG back as the indices and palette it holds, for tests of snapshots.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kivtest {

struct IndexedPng {
    bool ok = false;
    std::string problem;
    unsigned width = 0;
    unsigned height = 0;
    int bit_depth = 0;
    int colour_type = -1;
    std::vector<std::array<std::uint8_t, 3>> palette;
    std::vector<std::uint8_t> pixels; // one index a pixel, rows one after another

    std::uint8_t at(unsigned x, unsigned y) const { return pixels[std::size_t{y} * width + x]; }
};

IndexedPng read_indexed_png(const std::string& path);

} // namespace kivtest
