// The global allocation operators: every object of the engine and of the program lives in
// MemMgr's heaps, at the C++ run time's alignment; before MemMgr is built and after it is gone,
// the host heap serves the run time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tmemblk.h"
#include "tmemmgr.h"
#include "tmemobj.h"

// Where the program called the operator, for the heap check's reports: its return address. The
// browser build has none to give (WebAssembly keeps return addresses out of memory).
#if defined(__EMSCRIPTEN__)
#define kivCALLER nullptr
#else
#define kivCALLER __builtin_return_address(0)
#endif

namespace {

// From MemMgr while it lives, else from the host heap. Null on failure, never throws.
// `site`: the return address of the operator the program called, for the heap check's reports.
void* rawAllocate(std::size_t size, dword heap, const void* site) {
    if (!kivmem::managerLive) return std::malloc(size ? size : 1);
    return TObjectBlocks::Allocate(size, heap, site);
}

void rawRelease(void* p, const void* site) {
    if (!p) return;
    // An arena pointer released after MemMgr is gone went back to the DOS heap with the arena.
    if (MemMgr.Owns(p)) {
        if (kivmem::managerLive) TObjectBlocks::Release(p, site);
        return;
    }
    std::free(p);
}

// heapName: null for the plain forms, else the heap the caller asked for.
void reportFailure([[maybe_unused]] std::size_t size, [[maybe_unused]] const char* heapName) {
#ifndef KIV20_CONSOLE
    // TraceOut allocates too (the log file object); a failure inside the report stays silent.
    static bool reportingFailure = false;
    if (reportingFailure) return;
    reportingFailure = true;
    if (heapName)
        TraceOut(kivTRACE_LOG, "In-->  overloaded NEW operator (%lu,%s) failed~",
                 static_cast<unsigned long>(size), heapName);
    else
        TraceOut(kivTRACE_LOG, "In-->  overloaded NEW operator (%lu) failed~",
                 static_cast<unsigned long>(size));
    reportingFailure = false;
#endif
}

void* allocateObject(std::size_t size, const void* site, dword heap = kivMEM_STATIC,
                     const char* heapName = nullptr) {
    void* p = rawAllocate(size, heap, site);
    if (!p && kivmem::managerLive) reportFailure(size, heapName);
    return p;
}

// Over-allocates, and keeps the real payload pointer in the bytes just below the aligned address.
void* allocateAligned(std::size_t size, std::align_val_t alignment, const void* site) {
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t extra = align - 1 + sizeof(void*);
    void* raw = size <= SIZE_MAX - extra ? rawAllocate(size + extra, kivMEM_STATIC, site) : nullptr;
    if (!raw) {
        if (kivmem::managerLive) reportFailure(size, nullptr);
        return nullptr;
    }
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(raw) + extra) & ~(align - 1);
    std::memcpy(reinterpret_cast<void*>(at - sizeof(void*)), &raw, sizeof raw);
    return reinterpret_cast<void*>(at);
}

void releaseAligned(void* p, const void* site) {
    if (!p) return;
    void* raw;
    std::memcpy(&raw, static_cast<unsigned char*>(p) - sizeof raw, sizeof raw);
    rawRelease(raw, site);
}

} // namespace

void* operator new(std::size_t size) {
    return allocateObject(size, kivCALLER);
}
void* operator new[](std::size_t size) {
    return allocateObject(size, kivCALLER);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateObject(size, kivCALLER);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateObject(size, kivCALLER);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment, kivCALLER);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment, kivCALLER);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment, kivCALLER);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment, kivCALLER);
}

void operator delete(void* p) noexcept {
    rawRelease(p, kivCALLER);
}
void operator delete[](void* p) noexcept {
    rawRelease(p, kivCALLER);
}
void operator delete(void* p, std::size_t) noexcept {
    rawRelease(p, kivCALLER);
}
void operator delete[](void* p, std::size_t) noexcept {
    rawRelease(p, kivCALLER);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    rawRelease(p, kivCALLER);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    rawRelease(p, kivCALLER);
}
void operator delete(void* p, std::align_val_t) noexcept {
    releaseAligned(p, kivCALLER);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    releaseAligned(p, kivCALLER);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    releaseAligned(p, kivCALLER);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    releaseAligned(p, kivCALLER);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    releaseAligned(p, kivCALLER);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    releaseAligned(p, kivCALLER);
}

#ifndef KIV20_CONSOLE
namespace {
void* allocateInHeap(std::size_t size, dword heap, const void* site) {
    const bool cached = heap == kivMEM_CACHED;
    return allocateObject(size, site, cached ? kivMEM_CACHED : kivMEM_STATIC,
                          cached ? "CACHED" : "STATIC");
}
} // namespace

void* operator new(std::size_t size, dword heap) {
    return allocateInHeap(size, heap, kivCALLER);
}
void* operator new[](std::size_t size, dword heap) {
    return allocateInHeap(size, heap, kivCALLER);
}
#endif
