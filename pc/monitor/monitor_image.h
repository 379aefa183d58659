// What the monitor shows, as palette indices: the card's picture turned into pixels (the text
// screen drawn with the console font), and those pixels scaled into a window at 4:3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/devices/scanout.h"
#include "pc/monitor/psf_font.h"

namespace pc::monitor_image {

// The largest picture shown; a larger one is cut to its top-left corner.
constexpr unsigned kMaxWidth = 1600;
constexpr unsigned kMaxHeight = 1200;
constexpr std::size_t kMaxPixels = std::size_t{kMaxWidth} * kMaxHeight;

struct Image {
    unsigned width = 0;
    unsigned height = 0;
    std::uint8_t* pixels = nullptr;    // kMaxPixels bytes, owned by the caller
    std::uint8_t palette[256][3] = {}; // 8 bits a component
};

// Where a blinking text screen is in its cycle.
struct Blink {
    bool cursor_on = true;
    bool characters_on = true; // characters with the blink attribute are shown
};

// The VGA's blink rates: the cursor every 16 frames, blinking characters every 32.
Blink blink_at(std::int64_t time_ns, unsigned refresh_hz);

// Draws the picture: graphics as its bytes from the display start, the text screen in 8 x 16
// cells (attribute colours 0-15 are palette indices; bit 7 blinks the character). Bytes past the
// picture's readable end are shown as index 0.
void render(const scanout::Picture& picture, const psf_font::Font& font, Blink blink, Image* image);

// True when both images show the same pixels in the same colours: nothing to present.
bool same(const Image& a, const Image& b);

// The rectangle a picture of `width` pixels fills in a window: 4:3 as on the monitor, an integer
// multiple of the picture's width when the window has room, else the largest that fits.
struct Placement {
    unsigned x = 0;
    unsigned y = 0;
    unsigned width = 0;
    unsigned height = 0;
};
Placement place(unsigned picture_width, unsigned window_width, unsigned window_height);

// The pixel of a `width` x `height` image under the window's point x,y, the image placed
// `where`; a point beside the picture gives its nearest edge pixel.
struct Point {
    unsigned x = 0;
    unsigned y = 0;
};
Point image_point(const Placement& where, unsigned width, unsigned height, int x, int y);

// A 32-bit target (a window's pixels) and the colour of each palette index in its format.
struct Target {
    std::uint32_t* pixels = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    std::size_t pitch_bytes = 0;
    const std::uint32_t* colours = nullptr; // 256 entries
    std::uint32_t border = 0;
};

// Scales the image into the placement with nearest-neighbour sampling and fills the rest of the
// target with the border colour. `columns` is scratch room for target.width entries.
void scale(const Image& image, const Placement& where, const Target& target, unsigned* columns);

} // namespace pc::monitor_image
