// Snapshots without libpng (the browser has none): a valid PNG whose image data is a zlib
// stream of stored deflate blocks. The file is larger, the pixels and the palette are the same.
#include <array>
#include <cstdint>
#include <cstring>

#include "pc/monitor/png_encode.h"

namespace pc::png_snapshot {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kMaxStoredBlock = 65535; // a stored block's length field is 16 bits
constexpr std::uint8_t kColourTypePalette = 3;
constexpr std::uint8_t kFilterNone = 0;

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

// Buffered output of one chunk at a time, its CRC kept as its bytes go by. The image data's
// Adler-32 is kept beside it while a stored block's bytes are written.
class ChunkWriter {
public:
    explicit ChunkWriter(Output& out) : out_(out) {}

    bool raw(const void* data, std::size_t size) { return put(data, size, false); }

    bool begin(const char type[4], std::uint32_t length) {
        unsigned char header[8];
        be32(header, length);
        std::memcpy(header + 4, type, 4);
        if (!put(header, 4, false)) return false;
        crc_ = 0xFFFFFFFFu;
        return put(header + 4, 4, true);
    }
    bool data(const void* bytes, std::size_t size) { return put(bytes, size, true); }
    bool be32Data(std::uint32_t value) {
        unsigned char bytes[4];
        be32(bytes, value);
        return data(bytes, 4);
    }
    bool end() {
        unsigned char bytes[4];
        be32(bytes, crc_ ^ 0xFFFFFFFFu);
        return put(bytes, 4, false) && flush();
    }

    // Pixel bytes of the image data: counted into the Adler-32 as well.
    bool pixels(const void* bytes, std::size_t size) {
        auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < size; ++i) {
            adlerA_ = (adlerA_ + p[i]) % 65521u;
            adlerB_ = (adlerB_ + adlerA_) % 65521u;
        }
        return data(bytes, size);
    }
    std::uint32_t adler() const { return (adlerB_ << 16) | adlerA_; }

private:
    static void be32(unsigned char* out, std::uint32_t value) {
        out[0] = static_cast<unsigned char>(value >> 24);
        out[1] = static_cast<unsigned char>(value >> 16);
        out[2] = static_cast<unsigned char>(value >> 8);
        out[3] = static_cast<unsigned char>(value);
    }

    bool put(const void* data, std::size_t size, bool counted) {
        auto* p = static_cast<const unsigned char*>(data);
        if (counted) {
            for (std::size_t i = 0; i < size; ++i)
                crc_ = kCrcTable[(crc_ ^ p[i]) & 0xFF] ^ (crc_ >> 8);
        }
        while (size > 0) {
            std::size_t room = sizeof buffer_ - used_;
            std::size_t n = size < room ? size : room;
            std::memcpy(buffer_ + used_, p, n);
            used_ += n;
            p += n;
            size -= n;
            if (used_ == sizeof buffer_ && !flush()) return false;
        }
        return true;
    }
    bool flush() {
        bool ok = write_all(out_, buffer_, used_);
        used_ = 0;
        return ok;
    }

    Output& out_;
    unsigned char buffer_[16384];
    std::size_t used_ = 0;
    std::uint32_t crc_ = 0;
    std::uint32_t adlerA_ = 1, adlerB_ = 0;
};

// The image data: each row behind its filter byte, cut into stored blocks.
bool writeImageData(ChunkWriter& w, Output& out, const Indexed& image) {
    const std::size_t rowBytes = std::size_t{image.width} + 1;
    const std::size_t rawBytes = rowBytes * image.height;
    const std::size_t blocks = (rawBytes + kMaxStoredBlock - 1) / kMaxStoredBlock;
    const std::size_t zlibBytes = 2 + rawBytes + 5 * blocks + 4;
    if (zlibBytes > 0x7FFFFFFFu) {
        say(out.why, out.why_size, "the picture is too large");
        return false;
    }
    const unsigned char zlibHeader[2] = {0x78, 0x01};
    if (!w.begin("IDAT", static_cast<std::uint32_t>(zlibBytes)) || !w.data(zlibHeader, 2))
        return false;
    std::size_t left = rawBytes, row = 0, column = 0; // column 0 is the row's filter byte
    while (left > 0) {
        const std::size_t block = left < kMaxStoredBlock ? left : kMaxStoredBlock;
        left -= block;
        const unsigned char header[5] = {
            static_cast<unsigned char>(left == 0 ? 1 : 0), static_cast<unsigned char>(block),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(~block),
            static_cast<unsigned char>(~block >> 8)};
        if (!w.data(header, sizeof header)) return false;
        for (std::size_t done = 0; done < block;) {
            if (column == 0) {
                if (!w.pixels(&kFilterNone, 1)) return false;
                ++done;
                column = 1;
                continue;
            }
            std::size_t n = rowBytes - column;
            if (n > block - done) n = block - done;
            if (!w.pixels(image.pixels + row * image.width + (column - 1), n)) return false;
            done += n;
            column += n;
            if (column == rowBytes) {
                column = 0;
                ++row;
            }
        }
    }
    return w.be32Data(w.adler()) && w.end();
}

} // namespace

bool encode(Output* out, const Indexed& image) {
    ChunkWriter w(*out);
    unsigned char header[13] = {};
    const std::uint32_t size[2] = {image.width, image.height};
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 4; ++b)
            header[4 * i + b] = static_cast<unsigned char>(size[i] >> (24 - 8 * b));
    header[8] = 8; // bits a pixel
    header[9] = kColourTypePalette;
    if (!w.raw(kSignature, sizeof kSignature) || !w.begin("IHDR", sizeof header) ||
        !w.data(header, sizeof header) || !w.end())
        return false;
    if (!w.begin("PLTE", 256 * 3) || !w.data(image.palette, 256 * 3) || !w.end()) return false;
    if (!writeImageData(w, *out, image)) return false;
    return w.begin("IEND", 0) && w.end();
}

} // namespace pc::png_snapshot
