// The disk side of the file targets: a folder of the fuzzer's own, a file's bytes put there
// before a run and read back after it. Each answers false where the host fails it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kivfuzz {

// Made once per process; empty when it cannot be made.
inline const std::string& TempFolder(const char* prefix) {
    static const std::string path = [prefix] {
        std::string name = std::string("/tmp/") + prefix + ".XXXXXX";
        const char* made = mkdtemp(name.data());
        return made ? std::string(made) : std::string();
    }();
    return path;
}

inline bool WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector's data may be null, which fwrite must not be given.
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

// At most `most` bytes, so that a file longer than expected shows as such.
inline bool ReadBytes(const std::string& path, std::size_t most, std::vector<unsigned char>* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->resize(most);
    out->resize(std::fread(out->data(), 1, most, f));
    std::fclose(f);
    return true;
}

} // namespace kivfuzz
