#include "pc/monitor/monitor_image.h"

#include <algorithm>
#include <cstring>

namespace pc::monitor_image {
namespace {

constexpr unsigned kCursorFrames = 16;    // one on-and-off cycle of the cursor
constexpr unsigned kCharacterFrames = 32; // one cycle of blinking characters
constexpr std::uint8_t kBlinkBit = 0x80;
constexpr std::uint8_t kForeground = 0x0F;
constexpr std::uint8_t kBackground = 0x70; // bit 7 blinks instead of brightening
// The VGA BIOS's cursor in 16-line cells covers lines 13 and 14, leaving the last one clear.
constexpr unsigned kCursorFirstLine = 13;
constexpr unsigned kCursorLastLine = 14;

std::uint8_t dacTo8Bits(std::uint8_t value) {
    unsigned v = value & 0x3F;
    return static_cast<std::uint8_t>((v * 255 + 31) / 63);
}

// The bytes of the picture that may be read from `offset` on, at most `wanted`.
std::size_t readable(const scanout::Picture& picture, std::size_t offset, std::size_t wanted) {
    if (!picture.first || offset >= picture.readable_bytes) return 0;
    return std::min(wanted, picture.readable_bytes - offset);
}

void renderGraphics(const scanout::Picture& picture, Image* image) {
    image->width = std::min(picture.width, kMaxWidth);
    image->height = std::min(picture.height, kMaxHeight);
    for (unsigned y = 0; y < image->height; ++y) {
        std::uint8_t* row = image->pixels + std::size_t{y} * image->width;
        std::size_t offset = std::size_t{y} * picture.pitch_bytes;
        std::size_t shown = readable(picture, offset, image->width);
        if (shown) std::memcpy(row, picture.first + offset, shown);
        std::memset(row + shown, 0, image->width - shown);
    }
}

void renderText(const scanout::Picture& picture, const psf_font::Font& font, Blink blink,
                Image* image) {
    using psf_font::kGlyphHeight;
    using psf_font::kGlyphWidth;
    unsigned columns = std::min(picture.width, kMaxWidth / kGlyphWidth);
    unsigned rows = std::min(picture.height, kMaxHeight / kGlyphHeight);
    image->width = columns * kGlyphWidth;
    image->height = rows * kGlyphHeight;
    for (unsigned row = 0; row < rows; ++row) {
        for (unsigned column = 0; column < columns; ++column) {
            std::size_t offset = std::size_t{row} * picture.pitch_bytes + column * 2;
            std::uint8_t character = 0, attribute = 0;
            if (readable(picture, offset, 2) == 2) {
                character = picture.first[offset];
                attribute = picture.first[offset + 1];
            }
            std::uint8_t foreground = attribute & kForeground;
            std::uint8_t background = (attribute & kBackground) >> 4;
            std::uint8_t ink =
                (attribute & kBlinkBit) && !blink.characters_on ? background : foreground;
            bool cursor = picture.cursor_visible && blink.cursor_on && picture.cursor_row == row &&
                          picture.cursor_column == column;
            std::uint8_t* cell = image->pixels + std::size_t{row} * kGlyphHeight * image->width +
                                 column * kGlyphWidth;
            for (unsigned line = 0; line < kGlyphHeight; ++line) {
                std::uint8_t* out = cell + std::size_t{line} * image->width;
                if (cursor && line >= kCursorFirstLine && line <= kCursorLastLine) {
                    std::memset(out, foreground, kGlyphWidth); // the cursor keeps the cell's ink
                    continue;
                }
                unsigned bits = font.glyphs[character][line];
                for (unsigned x = 0; x < kGlyphWidth; ++x)
                    out[x] = bits & (0x80u >> x) ? ink : background;
            }
        }
    }
}

} // namespace

Blink blink_at(std::int64_t time_ns, unsigned refresh_hz) {
    std::int64_t frames = time_ns / 1000 * refresh_hz / 1'000'000;
    return Blink{frames % kCursorFrames < kCursorFrames / 2,
                 frames % kCharacterFrames < kCharacterFrames / 2};
}

void render(const scanout::Picture& picture, const psf_font::Font& font, Blink blink,
            Image* image) {
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            image->palette[i][c] = dacTo8Bits(picture.dac[i][c]);
    if (picture.kind == scanout::Kind::text)
        renderText(picture, font, blink, image);
    else
        renderGraphics(picture, image);
}

bool same(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.palette, b.palette, sizeof a.palette) == 0 &&
           std::memcmp(a.pixels, b.pixels, std::size_t{a.width} * a.height) == 0;
}

Placement place(unsigned picture_width, unsigned window_width, unsigned window_height) {
    Placement where;
    if (picture_width == 0 || window_width == 0 || window_height == 0) return where;
    // The largest whole multiple whose 4:3 height still fits.
    std::uint64_t times = std::min<std::uint64_t>(
        window_width / picture_width, std::uint64_t{window_height} * 4 / (3ull * picture_width));
    if (times >= 1) {
        where.width = static_cast<unsigned>(picture_width * times);
    } else {
        where.width = static_cast<unsigned>(
            std::min<std::uint64_t>(window_width, std::uint64_t{window_height} * 4 / 3));
    }
    where.height = static_cast<unsigned>(std::uint64_t{where.width} * 3 / 4);
    where.x = (window_width - where.width) / 2;
    where.y = (window_height - where.height) / 2;
    return where;
}

Point image_point(const Placement& where, unsigned width, unsigned height, int x, int y) {
    auto along = [](int at, unsigned start, unsigned span, unsigned pixels) -> unsigned {
        if (span == 0 || pixels == 0) return 0;
        std::int64_t offset = std::int64_t{at} - start;
        std::int64_t pixel = offset < 0 ? 0 : offset * pixels / span;
        return static_cast<unsigned>(std::min<std::int64_t>(pixel, pixels - 1));
    };
    return {along(x, where.x, where.width, width), along(y, where.y, where.height, height)};
}

void scale(const Image& image, const Placement& where, const Target& target, unsigned* columns) {
    auto rowOf = [&](unsigned y) {
        return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(target.pixels) +
                                                y * target.pitch_bytes);
    };
    bool empty = image.width == 0 || image.height == 0 || where.width == 0 || where.height == 0;
    for (unsigned x = 0; !empty && x < where.width; ++x)
        columns[x] = static_cast<unsigned>(std::uint64_t{x} * image.width / where.width);
    const std::uint32_t* previous = nullptr;
    unsigned previousSource = ~0u;
    for (unsigned y = 0; y < target.height; ++y) {
        std::uint32_t* out = rowOf(y);
        if (empty || y < where.y || y >= where.y + where.height) {
            std::fill(out, out + target.width, target.border);
            continue;
        }
        std::fill(out, out + where.x, target.border);
        std::fill(out + where.x + where.width, out + target.width, target.border);
        unsigned source =
            static_cast<unsigned>(std::uint64_t{y - where.y} * image.height / where.height);
        std::uint32_t* inside = out + where.x;
        if (source == previousSource) { // a repeated line is a copy of the one above
            std::memcpy(inside, previous, where.width * sizeof *inside);
            continue;
        }
        const std::uint8_t* in = image.pixels + std::size_t{source} * image.width;
        for (unsigned x = 0; x < where.width; ++x)
            inside[x] = target.colours[in[columns[x]]];
        previous = inside;
        previousSource = source;
    }
}

} // namespace pc::monitor_image
