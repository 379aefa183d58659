// The engine's text file under any contents and any sequence of character, text and line reads
// and writes, seeks, closes and reopens, against a model that is only bytes, a position and
// whether the file is open. Every buffer a read fills has guard bytes behind it. (A seek comes
// between a read and a write, as the C library's streams ask of every program.)
//
// Input: the first byte is the size of the file's contents, which follow; then two bytes an
// operation, the first choosing it and the second its argument; a write takes its text from the
// bytes that follow (up to its first zero, as a C string ends).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/disk_file.h"
#include "kiv20/ttxtfile.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "text_file: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t kLineArea = 2048;
#ifdef KIV20_CONSOLE
constexpr std::size_t kLineLimit = kLineArea; // written by length: no zero stored
#else
constexpr std::size_t kLineLimit = kLineArea - 1; // room for the zero
#endif
constexpr std::size_t kGuard = 16;
constexpr unsigned char kUnwritten = 0xEE;

struct Model {
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;
    bool open = true;
    bool lastWasRead = false, lastWasWrite = false;

    bool Write(const std::string& text) {
        if (!open || text.empty()) return false;
        if (pos + text.size() > bytes.size()) bytes.resize(pos + text.size(), 0);
        std::memcpy(bytes.data() + pos, text.data(), text.size());
        pos += text.size();
        return true;
    }
    // What a read of `count` bytes gets (none when it is false); a short read takes what there
    // was.
    bool Read(std::size_t count, std::string* got) {
        if (!open || count == 0) return false;
        const bool whole = pos + count <= bytes.size();
        if (whole)
            got->assign(bytes.begin() + static_cast<long>(pos),
                        bytes.begin() + static_cast<long>(pos + count));
        pos = whole ? pos + count : std::max(pos, bytes.size());
        return whole;
    }
    bool WriteLn(const std::string& line) {
#ifdef KIV20_CONSOLE
        return Write(line) && Write("\r") && Write("\n");
#else
        return Write(line + "\r\n"); // a character at a time, all of them on an open file
#endif
    }
    bool FinishLine(const std::string& line) {
#ifdef KIV20_CONSOLE
        bool result = Write(line);
        const bool wantCR = open && pos == bytes.size();
        if (wantCR && !Write("\r")) result = false;
        if (!Write("\n")) result = false;
        return result;
#else
        return WriteLn(line);
#endif
    }
    bool WriteFormatted(const std::string& text) {
        std::string line;
        bool result = true;
        for (char c : text) {
            if (c != '~') {
                if (line.size() < kLineLimit) line += c;
                continue;
            }
            if (!FinishLine(line)) result = false;
            line.clear();
        }
        return result;
    }
};

std::string folder() {
    const std::string& path = kivfuzz::TempFolder("kiv-fuzz-text");
    Check(!path.empty(), "no temporary folder");
    return path;
}

// A buffer for `count` bytes with guards behind it that nothing may touch.
struct Guarded {
    explicit Guarded(std::size_t count) : bytes(count + kGuard, kUnwritten), count(count) {}
    char* data() { return reinterpret_cast<char*>(bytes.data()); }
    void CheckGuards() const {
        for (std::size_t i = count; i < bytes.size(); ++i)
            Check(bytes[i] == kUnwritten, "a read wrote past the buffer");
    }
    std::vector<unsigned char> bytes;
    std::size_t count;
};

// The text of a write: the argument says how long and how often it is repeated; a piece
// repeated is closed by a '~', so that lines longer than the work area come up too.
std::string TextFrom(const std::uint8_t** at, const std::uint8_t* end, unsigned arg) {
    const std::size_t length = std::min<std::size_t>(arg % 32, static_cast<std::size_t>(end - *at));
    std::string piece(reinterpret_cast<const char*>(*at), length);
    *at += length;
    piece.resize(std::strlen(piece.c_str()));
    std::string text;
    const unsigned times = 1 + (arg >> 5) * 100;
    for (unsigned i = 0; i < times; ++i)
        text += piece;
    if (times > 1) text += '~';
    return text;
}

void ExpectRead(bool got, bool expected, const std::string& model, const char* data,
                const char* what) {
    Check(got == expected, what);
    if (expected) Check(std::memcmp(data, model.data(), model.size()) == 0, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t contentSize = std::min<std::size_t>(data[0], size - 1);
    Model m;
    m.bytes.assign(data + 1, data + 1 + contentSize);
    const std::string path = folder() + "/TEXT.TXT";
    Check(kivfuzz::WriteBytes(path, m.bytes), "cannot write the file");
    TTextFile* file = new TTextFile(folder().c_str(), "TEXT.TXT");
    Check(file && file->IsOpen(), "the file did not open");
    const std::uint8_t* op = data + 1 + contentSize;
    const std::uint8_t* end = data + size;
    while (op + 1 < end) {
        const unsigned what = op[0] % 14, arg = op[1];
        op += 2;
        const bool reading = what <= 2, writing = what >= 3 && what <= 7;
        // The streams' rule: a seek between a read and a write.
        if ((reading && m.lastWasWrite) || (writing && m.lastWasRead)) continue;
        switch (what) {
        case 0: { // ReadChar
            Guarded buffer(1);
            std::string model;
            const bool expected = m.Read(1, &model);
            ExpectRead(file->ReadChar(buffer.data()), expected, model, buffer.data(),
                       "ReadChar differs from the model");
            buffer.CheckGuards();
            break;
        }
        case 1: { // ReadText
            const std::size_t count = arg % 64;
            Guarded buffer(count);
            std::string model;
            const bool expected = m.Read(count, &model);
            ExpectRead(file->ReadText(buffer.data(), static_cast<dword>(count)), expected, model,
                       buffer.data(), "ReadText differs from the model");
            buffer.CheckGuards();
            break;
        }
        case 2: { // ReadLn: a block, copied up to its first zero and ended with one
            const std::size_t count = arg * 9; // up to beyond the work area
            Guarded buffer(count + 1);
            std::string model;
            const bool expected = count <= kLineArea && m.Read(count, &model);
            const bool got = file->ReadLn(buffer.data(), static_cast<dword>(count));
            Check(got == expected, "ReadLn's result differs from the model");
            if (expected) {
                model.resize(std::strlen(model.c_str()));
                Check(std::memcmp(buffer.data(), model.c_str(), model.size() + 1) == 0,
                      "ReadLn's text differs from the block");
            }
            buffer.CheckGuards();
            break;
        }
        case 3: // WriteChar
            Check(file->WriteChar(static_cast<char>(arg)) ==
                      m.Write(std::string(1, static_cast<char>(arg))),
                  "WriteChar differs from the model");
            break;
        case 4: // WriteEoln
            Check(file->WriteEoln() == (m.Write("\r") && m.Write("\n")),
                  "WriteEoln differs from the model");
            break;
        case 5: { // WriteText
            const std::string text = TextFrom(&op, end, arg);
            Check(file->WriteText(text.c_str()) == m.Write(text),
                  "WriteText differs from the model");
            break;
        }
        case 6: { // WriteLn
            const std::string text = TextFrom(&op, end, arg);
            Check(file->WriteLn(text.c_str()) == m.WriteLn(text), "WriteLn differs from the model");
            break;
        }
        case 7: { // WriteFormatted
            const std::string text = TextFrom(&op, end, arg);
            Check(file->WriteFormatted(text.c_str()) == m.WriteFormatted(text),
                  "WriteFormatted differs from the model");
            break;
        }
        case 8: // Seek
            if (!m.open) break;
            Check(file->Seek(arg), "Seek failed");
            m.pos = arg;
            break;
        case 9: // SeekTOF
            if (!m.open) break;
            Check(file->SeekTOF(), "SeekTOF failed");
            m.pos = 0;
            break;
        case 10: // SeekEOF
            if (!m.open) break;
            Check(file->SeekEOF(), "SeekEOF failed");
            m.pos = m.bytes.size();
            break;
        case 11: // where it is
            Check(file->FilePos() == (m.open ? m.pos : 0), "FilePos differs from the model");
            Check(file->FileSize() == (m.open ? m.bytes.size() : 0),
                  "FileSize differs from the model");
            Check(file->FilePos() == (m.open ? m.pos : 0), "FileSize moved the position");
            break;
        case 12: // Close
            Check(file->Close() == m.open, "Close differs from the model");
            m.open = false;
            break;
        case 13: // Open, or Append
            if (arg & 1) {
                Check(file->Append(), "Append failed");
                if (!m.open) m.open = true;
                m.pos = m.bytes.size();
            } else {
                Check(file->Open(), "Open failed");
                if (!m.open) m.pos = 0;
                m.open = true;
            }
            break;
        }
        m.lastWasRead = reading && m.open;
        m.lastWasWrite = writing && m.open;
    }
    if (file->IsOpen()) Check(file->Close(), "Close failed");
    delete file;
    std::vector<unsigned char> disk;
    Check(kivfuzz::ReadBytes(path, m.bytes.size() + 1, &disk), "the file is gone");
    Check(disk == m.bytes, "the bytes on disk differ from the model");
    return 0;
}
