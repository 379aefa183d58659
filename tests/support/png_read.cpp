#include "support/png_read.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace kivtest {

namespace {

// libpng's longjmp lands in this frame, which keeps nothing of its own after setjmp: what it
// reads goes into the caller's `result`.
bool readImage(png_structp png, png_infop info, std::FILE* file, IndexedPng& result) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_init_io(png, file);
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.bit_depth = png_get_bit_depth(png, info);
    result.colour_type = png_get_color_type(png, info);
    png_colorp colours = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &colours, &count))
        for (int i = 0; i < count; ++i)
            result.palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
    if (result.colour_type == PNG_COLOR_TYPE_PALETTE && result.bit_depth == 8) {
        result.pixels.resize(std::size_t{result.width} * result.height);
        for (unsigned y = 0; y < result.height; ++y)
            png_read_row(png, result.pixels.data() + std::size_t{y} * result.width, nullptr);
        png_read_end(png, nullptr);
        result.ok = true;
    } else {
        result.problem = "not an 8-bit palettized PNG";
    }
    return true;
}

} // namespace

IndexedPng read_indexed_png(const std::string& path) {
    IndexedPng result;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        result.problem = "cannot open " + path;
        return result;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!readImage(png, info, file, result)) result.problem = "libpng could not read " + path;
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return result;
}

} // namespace kivtest
