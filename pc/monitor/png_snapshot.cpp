#include "pc/monitor/png_snapshot.h"

#include <png.h>

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace pc::png_snapshot {
namespace {

constexpr int kPaletteEntries = 256;

struct ErrorText {
    char* text;
    std::size_t size;
};

void onError(png_structp png, png_const_charp message) {
    auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
    std::snprintf(error->text, error->size, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Everything that a longjmp may cross is set up before setjmp and only read after it.
bool encode(std::FILE* file, const Indexed& image, ErrorText* error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, onError, onWarning);
    if (!png) {
        std::snprintf(error->text, error->size, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    png_color colours[kPaletteEntries];
    for (int i = 0; i < kPaletteEntries; ++i)
        colours[i] = {image.palette[i][0], image.palette[i][1], image.palette[i][2]};
    bool done = false;
    if (info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        // Snapshots are written while the program waits: speed matters more than size.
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
        std::snprintf(error->text, error->size, "out of memory");
    }
    png_destroy_write_struct(&png, &info);
    return done;
}

} // namespace

bool write(const char* path, const Indexed& image, char* why, std::size_t why_size) {
    ErrorText error{why, why_size};
    if (image.width == 0 || image.height == 0) {
        std::snprintf(why, why_size, "the picture is empty");
        return false;
    }
    // Written beside its place and renamed over it, so a reader never sees half a snapshot.
    char partial[PATH_MAX];
    if (std::snprintf(partial, sizeof partial, "%s.part", path) >=
        static_cast<int>(sizeof partial)) {
        std::snprintf(why, why_size, "the file name is too long");
        return false;
    }
    std::FILE* file = std::fopen(partial, "wb");
    if (!file) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        return false;
    }
    bool done = encode(file, image, &error);
    if (std::fclose(file) != 0 && done) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        done = false;
    }
    if (done && std::rename(partial, path) != 0) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        done = false;
    }
    if (!done) std::remove(partial);
    return done;
}

} // namespace pc::png_snapshot
