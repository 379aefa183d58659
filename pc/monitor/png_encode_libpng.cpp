// Snapshots through libpng, with its memory taken from a scratch area of its own.
#include <png.h>

#include <csetjmp>
#include <cstddef>

#include "pc/monitor/png_encode.h"

namespace pc::png_snapshot {
namespace {

constexpr int kPaletteEntries = 256;
// Room for libpng's structures, its row buffers and zlib's deflate state (about 260 KB at the
// window size it uses), with plenty to spare.
constexpr std::size_t kScratchBytes = 1 << 20;
alignas(std::max_align_t) unsigned char scratch[kScratchBytes];
std::size_t scratchUsed = 0;

// libpng's memory: taken from the scratch area, given back all at once after each snapshot.
png_voidp allocate(png_structp, png_alloc_size_t bytes) {
    constexpr std::size_t kAlign = alignof(std::max_align_t);
    std::size_t start = (scratchUsed + kAlign - 1) / kAlign * kAlign;
    if (bytes > kScratchBytes - start) return nullptr;
    scratchUsed = start + bytes;
    return scratch + start;
}
void release(png_structp, png_voidp) {}

void onError(png_structp png, png_const_charp message) {
    auto* out = static_cast<Output*>(png_get_error_ptr(png));
    say(out->why, out->why_size, message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    if (!write_all(*out, data, length)) png_longjmp(png, 1);
}

void onFlush(png_structp) {}

} // namespace

// Everything that a longjmp may cross is set up before setjmp and only read after it.
bool encode(Output* out, const Indexed& image) {
    scratchUsed = 0;
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, out, onError, onWarning,
                                                nullptr, allocate, release);
    if (!png) {
        say(out->why, out->why_size, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    png_color colours[kPaletteEntries];
    for (int i = 0; i < kPaletteEntries; ++i)
        colours[i] = {image.palette[i][0], image.palette[i][1], image.palette[i][2]};
    bool done = false;
    if (info && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, out, onWrite, onFlush);
        // Snapshots are written while the program waits or runs on: speed matters more than size.
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, colours, kPaletteEntries);
        png_write_info(png, info);
        for (unsigned y = 0; y < image.height; ++y)
            png_write_row(png, image.pixels + static_cast<std::size_t>(y) * image.width);
        png_write_end(png, info);
        done = true;
    } else if (!info) {
        say(out->why, out->why_size, "out of memory");
    }
    png_destroy_write_struct(&png, &info);
    return done;
}

} // namespace pc::png_snapshot
