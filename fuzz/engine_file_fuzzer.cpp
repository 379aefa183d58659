// The engine's binary file under any contents and any sequence of seeks, reads, writes and
// size queries, against a model that is only bytes and a position. (A seek comes between a read
// and a write, as the C library's streams ask of every program.)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/disk_file.h"
#include "kiv20/tfile.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "engine_file: %s\n", what);
        std::abort();
    }
}

struct Model {
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;
};

std::string folder() {
    const std::string& path = kivfuzz::TempFolder("kiv-fuzz-file");
    Check(!path.empty(), "no temporary folder");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t contentSize = data[0] % 64 < size - 1 ? data[0] % 64 : size - 1;
    Model m;
    m.bytes.assign(data + 1, data + 1 + contentSize);
    const std::string path = folder() + "/DATA.BIN";
    Check(kivfuzz::WriteBytes(path, m.bytes), "cannot write the file");
    TFile* file = new TFile(folder().c_str(), "DATA.BIN");
    Check(file && file->IsOpen(), "the file did not open");
    const std::uint8_t* op = data + 1 + contentSize;
    const std::uint8_t* end = data + size;
    bool lastWasRead = false, lastWasWrite = false;
    unsigned char buffer[256];
    for (; op + 1 < end; op += 2) {
        const unsigned what = op[0] % 8, arg = op[1];
        switch (what) {
        case 0: // Seek
            Check(file->Seek(arg), "Seek failed");
            m.pos = arg;
            lastWasRead = lastWasWrite = false;
            break;
        case 1: // SeekTOF
            Check(file->SeekTOF(), "SeekTOF failed");
            m.pos = 0;
            lastWasRead = lastWasWrite = false;
            break;
        case 2: // SeekEOF
            Check(file->SeekEOF(), "SeekEOF failed");
            m.pos = m.bytes.size();
            lastWasRead = lastWasWrite = false;
            break;
        case 3: { // Read
            if (lastWasWrite) break;
            const std::size_t count = arg % 32;
            std::memset(buffer, 0xEE, sizeof buffer);
            const bool got = file->Read(buffer, static_cast<dword>(count));
            const bool whole = count > 0 && m.pos + count <= m.bytes.size();
            Check(got == whole, "Read's result differs from the model");
            if (whole)
                Check(std::memcmp(buffer, m.bytes.data() + m.pos, count) == 0, "Read wrong bytes");
            // A short read takes what there was.
            if (count > 0) m.pos = whole ? m.pos + count : std::max(m.pos, m.bytes.size());
            lastWasRead = true;
            break;
        }
        case 4: { // Write
            if (lastWasRead) break;
            const std::size_t count = arg % 32;
            for (std::size_t i = 0; i < count; ++i)
                buffer[i] = static_cast<unsigned char>(arg + i);
            Check(file->Write(buffer, static_cast<dword>(count)) == (count > 0),
                  "Write's result differs from the model");
            if (count == 0) break; // nothing written, nothing grows
            // A write past the end fills the gap with zeros.
            if (m.pos + count > m.bytes.size()) m.bytes.resize(m.pos + count, 0);
            std::memcpy(m.bytes.data() + m.pos, buffer, count);
            m.pos += count;
            lastWasWrite = count > 0;
            break;
        }
        case 5:
            Check(file->FilePos() == m.pos, "FilePos differs from the model");
            break;
        case 6:
            Check(file->FileSize() == m.bytes.size(), "FileSize differs from the model");
            Check(file->FilePos() == m.pos, "FileSize moved the position");
            lastWasRead = lastWasWrite = false;
            break;
        case 7:
            Check(file->AtTOF() == (m.pos != 0), "AtTOF differs from the model");
            Check(file->AtEOF() == (m.pos != m.bytes.size()), "AtEOF differs from the model");
            Check(file->FilePos() == m.pos, "AtTOF or AtEOF moved the position");
            lastWasRead = lastWasWrite = false;
            break;
        }
    }
    Check(file->Close(), "Close failed");
    delete file;
    std::vector<unsigned char> disk;
    Check(kivfuzz::ReadBytes(path, m.bytes.size() + 1, &disk), "the file is gone");
    Check(disk == m.bytes, "the bytes on disk differ from the model");
    return 0;
}
