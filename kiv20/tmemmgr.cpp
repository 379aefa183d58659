// The memory manager's heaps: the arena, the blocks, first fit through the free-block index,
// release, resizing and the counters.
#include "tmemmgr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tmemasan.h"
#include "tmemblk.h"
#include "tmemobj.h"

dword TMemoryManager_Min_Total_RAM = 8192;
dword TMemoryManager_Min_Static_RAM = 2048;
bool TMemoryManager_Error_Checking_Enabled = true;
dword TMemoryManager_Error_Checking_Mask = 0x5AA5C33C;
dword TMemoryManager_Error_Checking_Depth = 2;
void (*TMemoryManager_Key_Wait)() = nullptr;
bool TMemoryManager_Sanitizer_Marks = true;

__attribute__((init_priority(200))) TMemoryManager MemMgr;

bool kivmem::managerLive = false;

using kivmem::addressOf;
using kivmem::bytesOf;
using kivmem::headAt;
using kivmem::isFree;
using kivmem::loadWord;
using kivmem::storeWord;

namespace {

constexpr unsigned char kivMEM_UNUSED_BITS = 0xC0; // bits 6 and 7 are kept as they are
constexpr dword kivHEAD_SIZE = kivmem::kHeadSize;
// Allocations between two tries to rebuild an index that ran out of memory.
constexpr dword kivINDEX_RETRY = 4096;

// The probe's table holds 32-bit addresses: the DOS heap lies below 4 GB.
constexpr dword kivPROBE_SLOTS = 16384;
constexpr dword kivPROBE_STEP = 65536;
constexpr dword kivPROBE_PIECES[] = {1048576, 524288, 262144, 131072, 65536};
// The arena's size is kept in 32 bits; the largest whole number of probe steps that fits.
constexpr std::uint64_t kivMAX_ARENA = 0xFFFF0000u;

// One past the highest address a 32-bit field can hold.
constexpr std::uint64_t kivADDRESS_LIMIT = std::uint64_t{1} << 32;

// The block overhead the current settings give, before a manager has its debugAreaSize.
std::uint64_t settingsOverhead() {
    const std::uint64_t guard = TMemoryManager_Error_Checking_Enabled
                                    ? std::uint64_t{TMemoryManager_Error_Checking_Depth} * 4
                                    : 0;
    return 2 * guard + 9;
}

void* pointerAt(dword address) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

void setFlags(MemBlkHead* b, unsigned char flags) {
    b->flags = static_cast<unsigned char>((b->flags & kivMEM_UNUSED_BITS) | flags);
}

} // namespace
// ---- Construction and the arena ----

TMemoryManager::TMemoryManager() {
    const std::uint64_t staticBytes = std::uint64_t{TMemoryManager_Min_Static_RAM} * 1024;
    if (staticBytes < settingsOverhead() ||
        TMemoryManager_Min_Static_RAM >= TMemoryManager_Min_Total_RAM) {
        std::printf("TMemoryManager::TMemoryManager(): TMemoryManager_Min_Static_RAM (%u KB) must "
                    "hold one block and be less than TMemoryManager_Min_Total_RAM (%u KB)\n",
                    TMemoryManager_Min_Static_RAM, TMemoryManager_Min_Total_RAM);
        std::exit(1);
    }
    allocateAllAvailableMemory();
    buildHeaps();
    if (this == &MemMgr) kivmem::managerLive = true;
}

TMemoryManager::TMemoryManager(unsigned char* arena, dword size) {
    // Every address the heaps keep is 32 bits wide.
    if (std::uint64_t{reinterpret_cast<std::uintptr_t>(arena)} + size >= kivADDRESS_LIMIT) {
        std::printf("TMemoryManager::TMemoryManager(): an arena of %u bytes at %p does not end "
                    "below 4 GB\n",
                    size, static_cast<void*>(arena));
        std::exit(1);
    }
    const std::uint64_t staticBytes = std::uint64_t{TMemoryManager_Min_Static_RAM} * 1024;
    if (staticBytes < settingsOverhead() || staticBytes + settingsOverhead() > size) {
        std::printf("TMemoryManager::TMemoryManager(): TMemoryManager_Min_Static_RAM (%u KB) must "
                    "hold one block and leave one for the cached heap in an arena of %u bytes\n",
                    TMemoryManager_Min_Static_RAM, size);
        std::exit(1);
    }
    mem = arena;
    memAddr = addressOf(arena);
    memAvail = size;
    memUsed = 0;
    memFree = size;
    buildHeaps();
}

TMemoryManager::~TMemoryManager() {
    if (this == &MemMgr) kivmem::managerLive = false;
    if (this == &MemMgr && mem) TObjectBlocks::DrainReleased("at exit");
    if (TMemoryManager_Heap_Check && mem) checkAtExit();
    deAllocateAllUsedMemory();
}

void TMemoryManager::buildHeaps() {
    debugAreaSize =
        TMemoryManager_Error_Checking_Enabled ? TMemoryManager_Error_Checking_Depth * 4 : 0;
    guardMask = TMemoryManager_Error_Checking_Mask;
    createStaticHeap();
    createCachedHeap();
}

void TMemoryManager::allocateAllAvailableMemory() {
    auto* table = static_cast<dword*>(dos::malloc(kivPROBE_SLOTS * sizeof(dword)));
    if (!table) {
        std::printf("TMemoryManager::TMemoryManager()\n\t\t\t\t before checking memory size, could "
                    "not allocate 16384 void pointers");
        std::exit(1);
    }
    std::uint64_t total = kivPROBE_SLOTS * sizeof(dword);
    dword taken = 0;
    for (dword piece : kivPROBE_PIECES) {
        // A full table or a total past 32 bits ends the probe: the arena is big enough then.
        while (taken < kivPROBE_SLOTS && total + piece <= kivMAX_ARENA) {
            void* p = dos::malloc(piece);
            if (!p) break;
            table[taken++] = addressOf(p);
            total += piece;
        }
    }
    while (taken)
        dos::free(pointerAt(table[--taken]));
    dos::free(table);

    const std::uint64_t minimum = std::uint64_t{TMemoryManager_Min_Total_RAM} * 1024;
    void* arena = dos::malloc(total);
    while (!arena && total > minimum) {
        total -= kivPROBE_STEP;
        if (total > minimum) arena = dos::malloc(total);
    }
    if (total <= minimum) {
        dos::free(arena);
        std::printf("TMemoryManager::AllocateAllAvailableMemory()\n\t\t\t\tThis program requires "
                    "at least %d bytes (%d megabytes) of RAM\n",
                    static_cast<int>(TMemoryManager_Min_Total_RAM * 1024),
                    static_cast<int>(TMemoryManager_Min_Total_RAM / 1024));
        std::exit(1);
    }
    mem = static_cast<unsigned char*>(arena);
    memAddr = addressOf(arena);
    memAvail = static_cast<dword>(total);
    memUsed = 0;
    memFree = memAvail;
    ownsArena = true;
}

void TMemoryManager::deAllocateAllUsedMemory() {
    // memAddr and memAvail stay: a late operator delete still recognises an arena pointer.
    if (mem && ownsArena) dos::free(mem);
    mem = nullptr;
}

bool TMemoryManager::Owns(const void* p) const {
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    return memAvail && at >= memAddr && at - memAddr < memAvail;
}

// ---- Heap creation ----

void TMemoryManager::createStaticHeap() {
    staticMem = mem;
    staticMemAddr = memAddr;
    staticAvail = TMemoryManager_Min_Static_RAM * 1024;
    staticUsed = 0;
    staticFree = staticAvail - overhead();
    createHeap(staticHeap());
}

void TMemoryManager::createCachedHeap() {
    cacheMem = mem + staticAvail;
    cacheMemAddr = memAddr + staticAvail;
    cacheAvail = memAvail - staticAvail;
    cacheUsed = 0;
    cacheFree = cacheAvail - overhead();
    createHeap(cachedHeap());
}

void TMemoryManager::createHeap(const Heap& heap) {
    writeBlock(headAt(heap.start), kivMEM_FREE | heap.kind, heap.avail - overhead());
    markForbidden(payloadOf(headAt(heap.start)), heap.avail - overhead(), true);
    rebuildIndex(heap);
}

// Writes flags (bits 6 and 7 stay as they are), size, footer and both guard areas of a block.
void TMemoryManager::writeBlock(MemBlkHead* b, unsigned char flags, dword size) {
    setFlags(b, flags);
    b->size = size;
    unsigned char* lower = bytesOf(b) + kivHEAD_SIZE;
    unsigned char* upper = lower + debugAreaSize + size;
    storeWord(upper + debugAreaSize, size);
    fillGuards(lower, upper);
    markForbidden(lower, debugAreaSize, true);
    markForbidden(upper, debugAreaSize, true);
}

void TMemoryManager::markForbidden(const void* p, std::uint64_t size, bool forbidden) const {
    if (this != &MemMgr) return;
    if (forbidden && TMemoryManager_Sanitizer_Marks)
        kivasan::poison(p, size);
    else
        kivasan::unpoison(p, size);
}

// ---- Guard areas ----

void TMemoryManager::setDebugArea(MemBlkHead* b) {
    if (!b) return;
    unsigned char* lower = bytesOf(b) + kivHEAD_SIZE;
    fillGuards(lower, lower + debugAreaSize + b->size);
}

void TMemoryManager::fillGuards(unsigned char* lower, unsigned char* upper) {
    // The usual two words a side are one store each: every split and merge writes them.
    if (debugAreaSize == 8) {
        const std::uint64_t twice = std::uint64_t{guardMask} << 32 | guardMask;
        std::memcpy(lower, &twice, sizeof twice);
        std::memcpy(upper, &twice, sizeof twice);
        return;
    }
    for (dword i = 0; i < debugAreaSize; i += 4) {
        storeWord(lower + i, guardMask);
        storeWord(upper + i, guardMask);
    }
}

dword TMemoryManager::validateBlock(MemBlkHead* b) {
    if (!b) return 0;
    Heap heap;
    // Not inside either heap: nothing of it can be read safely, let alone trusted.
    if (!heapHolding(b, heap)) return 3;
    dword verdict = headerIntact(heap, b) ? 0 : 1;
    const unsigned char* lower = bytesOf(b) + kivHEAD_SIZE;
    for (dword i = 0; i < debugAreaSize; i += 4)
        if (loadWord(lower + i) != guardMask) verdict |= 1;
    // A size that runs past the heap or disagrees with its footer hides where the upper area is.
    if (!chainIntact(heap, b)) return verdict | 2;
    const unsigned char* upper = lower + debugAreaSize + b->size;
    for (dword i = 0; i < debugAreaSize; i += 4)
        if (loadWord(upper + i) != guardMask) verdict |= 2;
    return verdict;
}

// ---- Walking a heap ----

// The heap whose bounds hold at least a block overhead from b on.
bool TMemoryManager::heapHolding(MemBlkHead* b, Heap& heap) const {
    const Heap heaps[] = {staticHeap(), cachedHeap()};
    for (const Heap& candidate : heaps) {
        if (!candidate.start || bytesOf(b) < candidate.start) continue;
        if (std::uint64_t(bytesOf(b) - candidate.start) + overhead() > candidate.avail) continue;
        heap = candidate;
        return true;
    }
    return false;
}

// Exactly one of USED and FREE, the heap's own kind, and PREV set unless b starts the heap.
bool TMemoryManager::headerIntact(const Heap& heap, MemBlkHead* b) const {
    const unsigned char state = b->flags & (kivMEM_USED | kivMEM_FREE);
    const unsigned char kind = b->flags & (kivMEM_STATIC | kivMEM_CACHED);
    const bool first = bytesOf(b) == heap.start;
    return (state == kivMEM_USED || state == kivMEM_FREE) && kind == heap.kind &&
           first != bool(b->flags & kivMEM_PREV);
}

// The block ends inside the heap, its footer repeats its size, and NEXT is set exactly when a
// whole block fits after it: only then can the chain be followed from here.
bool TMemoryManager::chainIntact(const Heap& heap, MemBlkHead* b) const {
    const std::uint64_t offset = std::uint64_t(bytesOf(b) - heap.start);
    const std::uint64_t end = offset + b->size + overhead();
    if (offset + overhead() > heap.avail || end > heap.avail) return false;
    if (loadWord(bytesOf(b) + kivHEAD_SIZE + 2 * debugAreaSize + b->size) != b->size) return false;
    return (b->flags & kivMEM_NEXT) ? heap.avail - end >= overhead() : end == heap.avail;
}

MemBlkHead* TMemoryManager::nextBlock(const Heap& heap, MemBlkHead* block) const {
    if (!block || !(block->flags & kivMEM_NEXT)) return nullptr;
    // A broken chain is not followed: a damaged size would lead anywhere.
    if (!chainIntact(heap, block)) return nullptr;
    return headAt(bytesOf(block) + block->size + overhead());
}

MemBlkHead* TMemoryManager::prevBlock(const Heap& heap, MemBlkHead* block) const {
    if (!block || !(block->flags & kivMEM_PREV)) return nullptr;
    const std::uint64_t offset = std::uint64_t(bytesOf(block) - heap.start);
    if (offset < overhead() || offset > heap.avail) return nullptr;
    const dword footer = loadWord(bytesOf(block) - 4);
    const std::uint64_t back = std::uint64_t{footer} + overhead();
    if (back > offset) return nullptr;
    MemBlkHead* prev = headAt(bytesOf(block) - back);
    // The footer and the header it leads to must agree, or the footer was overwritten.
    return prev->size == footer ? prev : nullptr;
}

MemBlkHead* TMemoryManager::nextStaticBlock(MemBlkHead* block) {
    return nextBlock(staticHeap(), block);
}
MemBlkHead* TMemoryManager::prevStaticBlock(MemBlkHead* block) {
    return prevBlock(staticHeap(), block);
}
MemBlkHead* TMemoryManager::nextCachedBlock(MemBlkHead* block) {
    return nextBlock(cachedHeap(), block);
}
MemBlkHead* TMemoryManager::prevCachedBlock(MemBlkHead* block) {
    return prevBlock(cachedHeap(), block);
}

// ---- The free-block index ----

dword TMemoryManager::offsetOf(const Heap& heap, MemBlkHead* b) {
    return static_cast<dword>(bytesOf(b) - heap.start);
}

// Enters every free block of the chain; false when the index could not hold them (first fit
// then walks the chain, and another rebuild is tried after a while).
bool TMemoryManager::rebuildIndex(const Heap& heap) {
    TFreeIndex& index = *heap.index;
    if (!index.Reset(heap.avail, overhead())) return false;
    for (MemBlkHead* b = headAt(heap.start); b && index.Usable(); b = nextBlock(heap, b))
        if (isFree(b)) index.Add(offsetOf(heap, b), b->size);
    return index.Usable();
}

// ---- Block operations, one implementation for both heaps ----

// The search the index stands in for.
MemBlkHead* TMemoryManager::walkForFirstFit(const Heap& heap, std::uint64_t needed) {
    for (MemBlkHead* b = headAt(heap.start); b; b = nextBlock(heap, b))
        if (isFree(b) && b->size >= needed) return b;
    return nullptr;
}

MemBlkHead* TMemoryManager::firstFreeBlockGreaterThan(const Heap& heap, dword size) {
    // Allocation always splits, so a free block must hold the request and a whole overhead.
    const std::uint64_t needed = std::uint64_t{size} + overhead();
    TFreeIndex& index = *heap.index;
    if (index.RetryDue(kivINDEX_RETRY)) rebuildIndex(heap);
    if (!index.Usable()) return walkForFirstFit(heap, needed);
    const dword offset = index.FirstFit(needed);
    return offset == TFreeIndex::kNone ? nullptr : headAt(heap.start + offset);
}

// The block operations below write blocks only; the index is kept by the operations that use
// them, which know which blocks were free and listed before.
void TMemoryManager::splitBlock(const Heap& heap, MemBlkHead* block, dword size) {
    const unsigned char hadNext = block->flags & kivMEM_NEXT;
    const dword old = block->size;
    const unsigned char prev = block->flags & kivMEM_PREV;
    const bool wasUsed = block->flags & kivMEM_USED;
    writeBlock(block, kivMEM_USED | heap.kind | kivMEM_NEXT | prev, size);
    MemBlkHead* rest = headAt(bytesOf(block) + size + overhead());
    writeBlock(rest, kivMEM_FREE | heap.kind | kivMEM_PREV | hadNext, old - size - overhead());
    markForbidden(payloadOf(block), size, false);
    // A free block's payload is marked already; the tail cut from a block in use is marked here.
    if (wasUsed) markForbidden(payloadOf(rest), rest->size, true);
}

void TMemoryManager::mergeBlocks(const Heap& heap, MemBlkHead* first, MemBlkHead* second) {
    if (!first || !second) return;
    const unsigned char keep = (first->flags & kivMEM_PREV) | (second->flags & kivMEM_NEXT);
    const dword size = first->size + second->size + overhead();
    writeBlock(first, kivMEM_FREE | heap.kind | keep, size);
}

// The block right after `block` (which has a next one).
MemBlkHead* TMemoryManager::blockAfter(MemBlkHead* block) const {
    return headAt(bytesOf(block) + block->size + overhead());
}

MemBlkHead* TMemoryManager::allocateBlock(const Heap& heap, dword size) {
    MemBlkHead* b = firstFreeBlockGreaterThan(heap, size);
    if (!b) return nullptr;
    const dword was = b->size;
    splitBlock(heap, b, size);
    MemBlkHead* rest = blockAfter(b);
    heap.index->Resize(offsetOf(heap, b), was, offsetOf(heap, rest), rest->size);
    return b;
}

MemBlkHead* TMemoryManager::deallocateBlock(const Heap& heap, MemBlkHead* block) {
    if (!block || isFree(block)) return nullptr;
    // The neighbours are looked up before anything is stored, so that their loads need not wait
    // for the store to the block's flags: with many blocks live, each of them is likely a miss.
    MemBlkHead* prev = prevBlock(heap, block);
    MemBlkHead* next = nextBlock(heap, block);
    setFlags(block, static_cast<unsigned char>((block->flags & ~kivMEM_USED) | kivMEM_FREE));
    markForbidden(payloadOf(block), block->size, true);
    const bool joinPrev = prev && isFree(prev);
    const bool joinNext = next && isFree(next);
    TFreeIndex& index = *heap.index;
    const dword at = offsetOf(heap, block);
    const dword prevAt = joinPrev ? offsetOf(heap, prev) : 0;
    const dword prevSize = joinPrev ? prev->size : 0;
    const dword nextAt = joinNext ? offsetOf(heap, next) : 0;
    const dword nextSize = joinNext ? next->size : 0;
    if (joinPrev) {
        mergeBlocks(heap, prev, block);
        block = prev;
    }
    if (joinNext) mergeBlocks(heap, block, next);
    // Joined with the block after, the free block keeps that one's end and its index entry.
    if (joinNext) {
        index.Resize(nextAt, nextSize, offsetOf(heap, block), block->size);
        if (joinPrev) index.Remove(prevAt, prevSize);
    } else if (joinPrev) {
        index.Resize(prevAt, prevSize, prevAt, block->size);
    } else {
        index.Add(at, block->size);
    }
    return block;
}

MemBlkHead* TMemoryManager::reallocateBlock(const Heap& heap, MemBlkHead* block, dword size) {
    if (size == block->size) return block;
    return size < block->size ? shrinkBlock(heap, block, size) : growBlock(heap, block, size);
}

MemBlkHead* TMemoryManager::shrinkBlock(const Heap& heap, MemBlkHead* block, dword size) {
    if (block->size - size >= overhead()) {
        splitBlock(heap, block, size);
        MemBlkHead* rest = blockAfter(block);
        heap.index->Add(offsetOf(heap, rest), rest->size);
        return block;
    }
    // Too small a tail for a block of its own: find a neighbour to give it to.
    MemBlkHead* next = nextBlock(heap, block);
    if (next && isFree(next)) return takeNext(heap, block, next, size);
    MemBlkHead* prev = prevBlock(heap, block);
    if (prev && isFree(prev)) return moveDown(heap, prev, block, size, size);
    return moveElsewhere(heap, block, size, size);
}

MemBlkHead* TMemoryManager::growBlock(const Heap& heap, MemBlkHead* block, dword size) {
    const dword old = block->size;
    MemBlkHead* next = nextBlock(heap, block);
    if (next && isFree(next) && std::uint64_t{next->size} + old > size)
        return takeNext(heap, block, next, size);
    MemBlkHead* prev = prevBlock(heap, block);
    if (prev && isFree(prev) && std::uint64_t{prev->size} + old > size)
        return moveDown(heap, prev, block, size, old);
    return moveElsewhere(heap, block, size, old);
}

// Resizes `block` in place with the free block after it; what is left of that one keeps its end.
MemBlkHead* TMemoryManager::takeNext(const Heap& heap, MemBlkHead* block, MemBlkHead* next,
                                     dword size) {
    const dword nextAt = offsetOf(heap, next);
    const dword nextSize = next->size;
    mergeBlocks(heap, block, next);
    splitBlock(heap, block, size);
    MemBlkHead* rest = blockAfter(block);
    heap.index->Resize(nextAt, nextSize, offsetOf(heap, rest), rest->size);
    return block;
}

// Takes the free block before `block` into it and moves `keep` payload bytes down to the start.
MemBlkHead* TMemoryManager::moveDown(const Heap& heap, MemBlkHead* prev, MemBlkHead* block,
                                     dword size, dword keep) {
    const dword prevAt = offsetOf(heap, prev);
    const dword prevSize = prev->size;
    mergeBlocks(heap, prev, block);
    markForbidden(payloadOf(prev), static_cast<dword>(payloadOf(block) - payloadOf(prev)), false);
    // Towards lower addresses over an overlapping source: MemCopy's ascending order is safe.
    MemCopy(payloadOf(prev), payloadOf(block), keep);
    splitBlock(heap, prev, size);
    MemBlkHead* rest = blockAfter(prev);
    heap.index->Resize(prevAt, prevSize, offsetOf(heap, rest), rest->size);
    return prev;
}

MemBlkHead* TMemoryManager::moveElsewhere(const Heap& heap, MemBlkHead* block, dword size,
                                          dword keep) {
    MemBlkHead* fresh = allocateBlock(heap, size);
    if (!fresh) return block;
    MemCopy(payloadOf(fresh), payloadOf(block), keep);
    deallocateBlock(heap, block);
    return fresh;
}

// ---- The twin operations by heap ----

MemBlkHead* TMemoryManager::allocateStaticBlock(dword size) {
    return allocateBlock(staticHeap(), size);
}
MemBlkHead* TMemoryManager::allocateCachedBlock(dword size) {
    return allocateBlock(cachedHeap(), size);
}
MemBlkHead* TMemoryManager::deallocateStaticBlock(MemBlkHead* block) {
    return deallocateBlock(staticHeap(), block);
}
MemBlkHead* TMemoryManager::deallocateCachedBlock(MemBlkHead* block) {
    return deallocateBlock(cachedHeap(), block);
}
MemBlkHead* TMemoryManager::reallocateStaticBlock(MemBlkHead* block, dword size) {
    return reallocateBlock(staticHeap(), block, size);
}
MemBlkHead* TMemoryManager::reallocateCachedBlock(MemBlkHead* block, dword size) {
    return reallocateBlock(cachedHeap(), block, size);
}

// ---- Public operations and the counters ----

// The block whose payload is p, or null for null and for pointers outside both heaps.
MemBlkHead* TMemoryManager::blockOf(unsigned char* p) const {
    if (!p || !Owns(p) || addressOf(p) - memAddr < kivHEAD_SIZE + debugAreaSize) return nullptr;
    return headAt(p - debugAreaSize - kivHEAD_SIZE);
}

unsigned char* TMemoryManager::payloadOf(MemBlkHead* b) const {
    return bytesOf(b) + kivHEAD_SIZE + debugAreaSize;
}

// Moves `bytes` (modulo 2^32, so a negative change works too) from free to used.
void TMemoryManager::charge(bool isStatic, dword bytes) {
    (isStatic ? staticUsed : cacheUsed) += bytes;
    (isStatic ? staticFree : cacheFree) -= bytes;
}

unsigned char* TMemoryManager::Allocate(dword size, dword heap) {
    const bool isStatic = heap == kivMEM_STATIC;
    MemBlkHead* b = isStatic ? allocateStaticBlock(size) : allocateCachedBlock(size);
    if (!b) return nullptr;
    charge(isStatic, size + overhead());
    return payloadOf(b);
}

unsigned char* TMemoryManager::DeAllocate(unsigned char* p) {
    return release(p, false);
}

unsigned char* TMemoryManager::release(unsigned char* p, bool checked) {
    MemBlkHead* b = blockOf(p);
    if (!b) return nullptr;
    if (TMemoryManager_Heap_Check && !checked) checkBlock(b, "DeAllocate");
    const dword size = b->size;
    const bool isStatic = b->flags & kivMEM_STATIC;
    if (!(isStatic ? deallocateStaticBlock(b) : deallocateCachedBlock(b))) return nullptr;
    charge(isStatic, 0 - (size + overhead()));
    return p;
}

unsigned char* TMemoryManager::ReAllocate(unsigned char* p, dword size) {
    MemBlkHead* b = blockOf(p);
    // A released block is not resized: that would count it as used again and could hand the
    // same space out twice.
    if (!b || isFree(b)) return p;
    if (TMemoryManager_Heap_Check) checkBlock(b, "ReAllocate");
    const dword old = b->size;
    const bool isStatic = b->flags & kivMEM_STATIC;
    MemBlkHead* now = isStatic ? reallocateStaticBlock(b, size) : reallocateCachedBlock(b, size);
    charge(isStatic, now->size - old);
    return payloadOf(now);
}

dword TMemoryManager::BlockSize(unsigned char* p) {
    MemBlkHead* b = blockOf(p);
    return b ? b->size : 0;
}
