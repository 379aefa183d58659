// A rectangle of 8-bit pixels in ordinary memory: rows one after another, top row first, one
// palette index per byte. The engine's off-screen drawing surface and the unit of every
// PutBuffer and GetBuffer.
#pragma once

#include <cstdint>

#include "tobject.h"

using sdword = std::int32_t; // the engine's signed 32-bit value: coordinates

// A rectangle of 8-bit pixels in ordinary memory, one palette index per byte: the engine's
// off-screen drawing surface.
class TVBuffer : public TObject {
public:
    TVBuffer(); // an empty buffer
    // width x height pixels from the static heap, not initialised. When the block cannot be had,
    // or a side is 0, the buffer is empty.
    TVBuffer(const char* name, dword width, dword height);
    ~TVBuffer() override;

    // The pixel at (x, y), each limited to the last column or row; null (0) for an empty buffer.
    unsigned char* PtrOf(dword x, dword y);
    dword AddrOf(dword x, dword y);

    dword Width() const { return width; }
    dword Height() const { return height; }
    dword MaxX() const { return maxX; }
    dword MaxY() const { return maxY; }

    // A new size for the block, keeping its leading bytes; when the memory manager cannot give
    // it (or a side is 0) the buffer becomes empty and the result is false.
    bool ReSize(dword width, dword height);

    // Drawing clamps every point onto the buffer; an empty buffer refuses with false (or 0).
    bool Clear(dword colour);
    dword GetPixel(sdword x, sdword y);
    bool PutPixel(sdword x, sdword y, dword colour);
    bool PutLine(sdword x1, sdword y1, sdword x2, sdword y2, dword colour);
    bool PutVLine(sdword y1, sdword y2, sdword x, dword colour); // rows first, column last
    bool PutHLine(sdword x1, sdword x2, sdword y, dword colour); // columns first, row last
    bool PutRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour);
    bool PutFilledRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour);

    // Copying a rectangle out of a buffer is not part of this engine version: null and false.
    TVBuffer* GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2);
    bool GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* dest);
    // Places src with its top-left pixel at (x1, y1), cut off at every side of this buffer and
    // of src. A placement of which nothing is visible copies nothing and answers true.
    bool PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src);

    // Formats the text and draws nothing; 0.
    dword PutText(sdword x, sdword y, dword foreground, dword background, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

private:
    void MakeEmpty();
    bool Take(unsigned char* block, dword newWidth, dword newHeight);
    // Below 0 becomes 0, beyond the last column or row becomes that column or row.
    static dword Clamp(sdword v, dword max) {
        const dword u = v < 0 ? 0 : static_cast<dword>(v);
        return u > max ? max : u;
    }

    dword width = 0;
    dword height = 0;
    dword maxX = 0;
    dword maxY = 0;
    dword size = 0;
    unsigned char* pixels = nullptr;
};
