// Files of any size made in an instant: a few bytes at the start and a hole up to the size
// asked for, which the filesystem does not store; and bytes read back at any offset.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kivtest {

// The largest file DOS keeps (4 GiB - 1) and the first size past it.
inline constexpr std::uint64_t kDosFileLimit = 0xFFFFFFFFull;
inline constexpr std::uint64_t kFourGiB = 0x100000000ull;

// False when the filesystem refuses a file of that size.
inline bool make_sparse_file(const std::string& name, const std::string& head, std::uint64_t size) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool made = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                ftruncate(fd, static_cast<off_t>(size)) == 0;
    return close(fd) == 0 && made;
}

inline std::uint64_t file_size(const std::string& name) {
    struct stat info {};
    return stat(name.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Up to `count` bytes from `offset` (fewer at the end of the file).
inline std::string read_at(const std::string& name, std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    int fd = open(name.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    if (fd >= 0) close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

} // namespace kivtest
