// The DOS run time's file calls on the host's files: a DOS name's backslashes become slashes.
#include <cerrno>
#include <cstring>

#include "pc/dos.h"

namespace dos {
namespace {

constexpr std::size_t kMaxName = 4096;

// False (with errno set) when the name does not fit the host's limit.
bool hostName(const char* name, char* host) {
    std::size_t length = std::strlen(name);
    if (length >= kMaxName) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i)
        host[i] = name[i] == '\\' ? '/' : name[i];
    return true;
}

} // namespace

std::FILE* fopen(const char* name, const char* mode) {
    char host[kMaxName];
    return hostName(name, host) ? std::fopen(host, mode) : nullptr;
}

int remove(const char* name) {
    char host[kMaxName];
    return hostName(name, host) ? std::remove(host) : -1;
}

} // namespace dos
