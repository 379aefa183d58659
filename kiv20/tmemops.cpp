// The global allocation operators: every object of the engine and of the program lives in
// MemMgr's heaps, at the C++ run time's alignment; before MemMgr is built and after it is gone,
// the host heap serves the run time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tmemblk.h"
#include "tmemmgr.h"

// Block payloads lie at any byte offset, but C++ objects need the run time's default alignment
// (the C++ library even keeps tags in the low bits of pointers it got from new). An object
// therefore starts at the first aligned address after its block's payload start, and the byte
// just below it tells how far that is. The block is kivNEW_ALIGNMENT bytes larger than the
// object: what is left after the object is filled with the guard pattern, so that the heap check
// sees an overrun of the object even before it reaches the block's upper guard area. How much is
// left follows from the object's offset alone.
struct TObjectBlocks {
    static void* Allocate(std::size_t size, dword heap) {
        if (size > UINT32_MAX - kivNEW_ALIGNMENT) return nullptr;
        unsigned char* payload = MemMgr.Allocate(static_cast<dword>(size + kivNEW_ALIGNMENT), heap);
        if (!payload) return nullptr;
        auto at = (reinterpret_cast<std::uintptr_t>(payload) + kivNEW_ALIGNMENT) &
                  ~(kivNEW_ALIGNMENT - 1);
        auto* object = reinterpret_cast<unsigned char*>(at);
        // The object's bytes are not yet its own: the pattern may cover them, and the offset below.
        unsigned char* end = payload + size + kivNEW_ALIGNMENT;
        for (dword i = 0; i < kivNEW_ALIGNMENT; i += 4)
            kivmem::storeWord(end - kivNEW_ALIGNMENT + i, MemMgr.guardMask);
        object[-1] = static_cast<unsigned char>(object - payload);
        return object;
    }

    static void Release(void* p) {
        unsigned char* payload = BlockOfObject(p);
        const dword damage = TMemoryManager_Heap_Check && !tailIntact(p, payload) ? 2 : 0;
        MemMgr.release(payload, damage);
    }

private:
    static bool tailIntact(void* p, unsigned char* payload) {
        const dword offset = static_cast<unsigned char*>(p)[-1];
        const unsigned char* end = payload + MemMgr.BlockSize(payload);
        unsigned char pattern[kivNEW_ALIGNMENT];
        for (dword i = 0; i < kivNEW_ALIGNMENT; i += 4)
            kivmem::storeWord(pattern + i, MemMgr.guardMask);
        const dword left = kivNEW_ALIGNMENT - offset;
        return std::memcmp(end - left, pattern + offset, left) == 0;
    }
};

namespace {

// From MemMgr while it lives, else from the host heap. Null on failure, never throws.
void* rawAllocate(std::size_t size, dword heap) {
    if (!kivmem::managerLive) return std::malloc(size ? size : 1);
    return TObjectBlocks::Allocate(size, heap);
}

void rawRelease(void* p) {
    if (!p) return;
    // An arena pointer released after MemMgr is gone went back to the DOS heap with the arena.
    if (MemMgr.Owns(p)) {
        if (kivmem::managerLive) TObjectBlocks::Release(p);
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

void* allocateObject(std::size_t size, dword heap = kivMEM_STATIC, const char* heapName = nullptr) {
    void* p = rawAllocate(size, heap);
    if (!p && kivmem::managerLive) reportFailure(size, heapName);
    return p;
}

// Over-allocates, and keeps the real payload pointer in the bytes just below the aligned address.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t extra = align - 1 + sizeof(void*);
    void* raw = size <= SIZE_MAX - extra ? rawAllocate(size + extra, kivMEM_STATIC) : nullptr;
    if (!raw) {
        if (kivmem::managerLive) reportFailure(size, nullptr);
        return nullptr;
    }
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(raw) + extra) & ~(align - 1);
    std::memcpy(reinterpret_cast<void*>(at - sizeof(void*)), &raw, sizeof raw);
    return reinterpret_cast<void*>(at);
}

void releaseAligned(void* p) {
    if (!p) return;
    void* raw;
    std::memcpy(&raw, static_cast<unsigned char*>(p) - sizeof raw, sizeof raw);
    rawRelease(raw);
}

} // namespace

unsigned char* BlockOfObject(void* object) {
    auto* at = static_cast<unsigned char*>(object);
    return at - at[-1];
}

void* operator new(std::size_t size) {
    return allocateObject(size);
}
void* operator new[](std::size_t size) {
    return allocateObject(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateObject(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateObject(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}

void operator delete(void* p) noexcept {
    rawRelease(p);
}
void operator delete[](void* p) noexcept {
    rawRelease(p);
}
void operator delete(void* p, std::size_t) noexcept {
    rawRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    rawRelease(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    rawRelease(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    rawRelease(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    releaseAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    releaseAligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    releaseAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    releaseAligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    releaseAligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    releaseAligned(p);
}

#ifndef KIV20_CONSOLE
namespace {
void* allocateInHeap(std::size_t size, dword heap) {
    const bool cached = heap == kivMEM_CACHED;
    return allocateObject(size, cached ? kivMEM_CACHED : kivMEM_STATIC,
                          cached ? "CACHED" : "STATIC");
}
} // namespace

void* operator new(std::size_t size, dword heap) {
    return allocateInHeap(size, heap);
}
void* operator new[](std::size_t size, dword heap) {
    return allocateInHeap(size, heap);
}
#endif
