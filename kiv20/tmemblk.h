// The memory manager's own view of a block's bytes, shared by the heaps, their check and the
// reports. Not for users of the engine: they include tmemmgr.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "tmemmgr.h"

namespace kivmem {

// True while the program's own MemMgr is built and not yet destroyed: the allocation operators
// serve the C++ run time from the host heap outside that window.
extern bool managerLive;

constexpr dword kHeadSize = sizeof(MemBlkHead);

inline dword addressOf(const void* p) {
    return static_cast<dword>(reinterpret_cast<std::uintptr_t>(p));
}
inline unsigned char* bytesOf(MemBlkHead* b) {
    return reinterpret_cast<unsigned char*>(b);
}
inline MemBlkHead* headAt(unsigned char* p) {
    return reinterpret_cast<MemBlkHead*>(p);
}
inline bool isFree(const MemBlkHead* b) {
    return b->flags & kivMEM_FREE;
}

// Header sizes, footers and guard words sit at any byte offset: always unaligned access.
inline dword loadWord(const unsigned char* p) {
    dword v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeWord(unsigned char* p, dword v) {
    std::memcpy(p, &v, sizeof v);
}

// The heap check's reports. A site is a return address, named by the machine as
// "function (file:line)" where the program has debug information, else by its address.
constexpr std::size_t kSiteText = 256;
inline void describeSite(const void* site, char* out, std::size_t size) {
    dos::describe_code(site, out, size);
}
// One line on standard output and in DEBUG.LOG, counted for the exit status at the end.
void reportProblem(const char* line);

} // namespace kivmem
