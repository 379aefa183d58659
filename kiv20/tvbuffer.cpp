#include "tvbuffer.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "tmemmgr.h"

namespace {

constexpr dword kivSTATIC_HEAP = kivMEM_STATIC;
constexpr dword kivTEXT_AREA_SIZE = 2048;

// The block size of a width x height buffer; false when a side is 0 or it does not fit 32 bits.
bool BlockSize(dword width, dword height, dword* bytes) {
    const std::uint64_t total = std::uint64_t{width} * height;
    if (total == 0 || total > 0xFFFFFFFFu) return false;
    *bytes = static_cast<dword>(total);
    return true;
}

} // namespace

TVBuffer::TVBuffer() : TObject("Virtual Buffer") {}

TVBuffer::TVBuffer(const char* name, dword w, dword h) : TObject(name) {
    dword bytes = 0;
    if (!BlockSize(w, h, &bytes)) return;
    Take(MemMgr.Allocate(bytes, kivSTATIC_HEAP), w, h);
}

TVBuffer::~TVBuffer() {
    if (pixels) MemMgr.DeAllocate(pixels);
}

void TVBuffer::MakeEmpty() {
    if (pixels) MemMgr.DeAllocate(pixels);
    pixels = nullptr;
    width = height = maxX = maxY = size = 0;
}

// Adopts a block of newWidth x newHeight bytes; a null block leaves the buffer empty.
bool TVBuffer::Take(unsigned char* block, dword newWidth, dword newHeight) {
    if (!block) return false;
    pixels = block;
    width = newWidth;
    height = newHeight;
    maxX = width - 1;
    maxY = height - 1;
    size = width * height;
    return true;
}

bool TVBuffer::ReSize(dword w, dword h) {
    dword bytes = 0;
    if (!BlockSize(w, h, &bytes)) {
        MakeEmpty();
        return false;
    }
    if (!pixels) return Take(MemMgr.Allocate(bytes, kivSTATIC_HEAP), w, h);
    unsigned char* block = MemMgr.ReAllocate(pixels, bytes);
    // A block the manager could not grow keeps its old size: this buffer cannot use it.
    if (!block || MemMgr.BlockSize(block) < bytes) {
        if (block) pixels = block;
        MakeEmpty();
        return false;
    }
    return Take(block, w, h);
}

unsigned char* TVBuffer::PtrOf(dword x, dword y) {
    if (!pixels) return nullptr;
    if (x > maxX) x = maxX;
    if (y > maxY) y = maxY;
    return pixels + std::size_t{y} * width + x;
}

dword TVBuffer::AddrOf(dword x, dword y) {
    // Engine memory lies below 4 GB, so an address is a 32-bit number.
    return static_cast<dword>(reinterpret_cast<std::uintptr_t>(PtrOf(x, y)));
}

bool TVBuffer::Clear(dword colour) {
    if (!pixels) return false;
    MemSet(pixels, static_cast<unsigned char>(colour), size);
    return true;
}

dword TVBuffer::GetPixel(sdword x, sdword y) {
    if (!pixels) return 0;
    return *PtrOf(Clamp(x, maxX), Clamp(y, maxY));
}

bool TVBuffer::PutPixel(sdword x, sdword y, dword colour) {
    if (!pixels) return false;
    *PtrOf(Clamp(x, maxX), Clamp(y, maxY)) = static_cast<unsigned char>(colour);
    return true;
}

bool TVBuffer::PutLine(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (!pixels) return false;
    if (y1 == y2) return PutHLine(x1, x2, y1, colour);
    if (x1 == x2) return PutVLine(y1, y2, x1, colour);
    const dword cx1 = Clamp(x1, maxX), cy1 = Clamp(y1, maxY);
    const dword cx2 = Clamp(x2, maxX), cy2 = Clamp(y2, maxY);
    std::int64_t dx = std::int64_t{cx2} - cx1;
    std::int64_t dy = std::int64_t{cy2} - cy1;
    std::ptrdiff_t columnStep = 1;
    std::ptrdiff_t rowStep = static_cast<std::ptrdiff_t>(width);
    if (dx < 0) {
        columnStep = -1;
        dx = -dx;
    }
    if (dy < 0) {
        rowStep = -rowStep;
        dy = -dy;
    }
    // An offset rather than a pointer: the step after the last pixel may leave the block.
    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(std::size_t{cy1} * width + cx1);
    const auto c = static_cast<unsigned char>(colour);
    std::int64_t error = 0;
    // The two branches test different thresholds: an x-major line stops one row short of y2,
    // a y-major one ends on (x2, y2).
    if (dx > dy) {
        for (std::int64_t i = 0; i <= dx; ++i) {
            pixels[at] = c;
            error += dy;
            if (error > dx) {
                error -= dx;
                at += rowStep;
            }
            at += columnStep;
        }
    } else {
        for (std::int64_t i = 0; i <= dy; ++i) {
            pixels[at] = c;
            error += dx;
            if (error > 0) {
                error -= dy;
                at += columnStep;
            }
            at += rowStep;
        }
    }
    return true;
}

bool TVBuffer::PutVLine(sdword y1, sdword y2, sdword x, dword colour) {
    if (!pixels) return false;
    if (y1 == y2) return PutPixel(x, y1, colour);
    if (y1 > y2) std::swap(y1, y2);
    const dword column = Clamp(x, maxX);
    const dword last = Clamp(y2, maxY);
    const auto c = static_cast<unsigned char>(colour);
    for (dword row = Clamp(y1, maxY); row <= last; ++row)
        *PtrOf(column, row) = c;
    return true;
}

bool TVBuffer::PutHLine(sdword x1, sdword x2, sdword y, dword colour) {
    if (!pixels) return false;
    if (x1 == x2) return PutPixel(x1, y, colour);
    dword from = Clamp(x1, maxX), to = Clamp(x2, maxX);
    if (from > to) std::swap(from, to);
    MemSet(PtrOf(from, Clamp(y, maxY)), static_cast<unsigned char>(colour), to - from + 1);
    return true;
}

bool TVBuffer::PutRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (!pixels) return false;
    if (x1 == x2) return PutVLine(y1, y2, x1, colour);
    if (y1 == y2) return PutHLine(x1, x2, y1, colour);
    const bool left = PutVLine(y1, y2, x1, colour);
    const bool right = PutVLine(y1, y2, x2, colour);
    const bool top = PutHLine(x1, x2, y1, colour);
    const bool bottom = PutHLine(x1, x2, y2, colour);
    return left && right && top && bottom;
}

bool TVBuffer::PutFilledRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (!pixels) return false;
    if (x1 == x2) return PutVLine(y1, y2, x1, colour);
    if (y1 == y2) return PutHLine(x1, x2, y1, colour);
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    const dword from = Clamp(x1, maxX), to = Clamp(x2, maxX);
    const dword last = Clamp(y2, maxY);
    const auto c = static_cast<unsigned char>(colour);
    for (dword row = Clamp(y1, maxY); row <= last; ++row)
        MemSet(PtrOf(from, row), c, to - from + 1);
    return true;
}

TVBuffer* TVBuffer::GetBuffer(sdword, sdword, sdword, sdword) {
    return nullptr;
}

bool TVBuffer::GetBuffer(sdword, sdword, sdword, sdword, TVBuffer*) {
    return false;
}

bool TVBuffer::PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src) {
    if (!pixels) return false;
    if (!src) {
        TraceOut(kivTRACE_WARNING,
                 "WARNING: Attempting to call TVBuffer::PutBuffer when the buffer is NULL~");
        return false;
    }
    if (!src->pixels) return false; // nothing to place
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    // 64 bits: the corners may lie anywhere in the 32-bit range.
    const std::int64_t srcColumn = x1 < 0 ? -std::int64_t{x1} : 0;
    const std::int64_t srcRow = y1 < 0 ? -std::int64_t{y1} : 0;
    const std::int64_t cut = srcColumn + (x2 > std::int64_t{maxX} ? x2 - std::int64_t{maxX} : 0);
    std::int64_t n = std::int64_t{x2} - x1 + 1 - cut;
    // Neither buffer is left: the row stops at the source's right edge, and so do the rows at
    // its bottom edge.
    if (n > std::int64_t{src->width} - srcColumn) n = std::int64_t{src->width} - srcColumn;
    const std::int64_t firstRow = y1 < 0 ? 0 : y1;
    std::int64_t lastRow = y2 > std::int64_t{maxY} ? std::int64_t{maxY} : y2;
    if (lastRow - firstRow > std::int64_t{src->height} - 1 - srcRow)
        lastRow = firstRow + src->height - 1 - srcRow;
    if (n <= 0 || lastRow < firstRow) return true;
    const dword count = static_cast<dword>(n);
    unsigned char* from = src->pixels + static_cast<std::size_t>(srcRow) * src->width +
                          static_cast<std::size_t>(srcColumn);
    unsigned char* to = PtrOf(x1 < 0 ? 0 : static_cast<dword>(x1), static_cast<dword>(firstRow));
    for (std::int64_t row = firstRow; row <= lastRow; ++row) {
        MemCopy(to, from, count);
        from += src->width;
        to += width;
    }
    return true;
}

dword TVBuffer::PutText(sdword, sdword, dword, dword, const char* format, ...) {
    char text[kivTEXT_AREA_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return 0;
}
