// The encoders of snapshot files: the file's bytes for an image, written to a descriptor. One
// encoder is built into the machine: libpng's where the host has it, stored deflate blocks (no
// compression) where it does not, as in the browser.
#pragma once

#include <cstddef>

#include "pc/monitor/png_snapshot.h"

namespace pc::png_snapshot {

struct Output {
    int fd;
    char* why;
    std::size_t why_size;
};

// Copies `text` into `out` the way snprintf("%s") would, which is not async-signal-safe.
void say(char* out, std::size_t size, const char* text);
void say_errno(char* out, std::size_t size, int error);

// Writes `size` bytes whole; false, with the reason in the output's `why`, when it cannot.
bool write_all(Output& out, const void* data, std::size_t size);

// Writes the PNG file of `image`; false, with the reason said, when it cannot. Allocates nothing
// and calls only async-signal-safe functions.
bool encode(Output* out, const Indexed& image);

} // namespace pc::png_snapshot
