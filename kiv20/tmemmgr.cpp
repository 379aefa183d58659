// The memory manager, the global allocation operators, the memory utilities and the heap reports.
#include "tmemmgr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

dword TMemoryManager_Min_Total_RAM = 8192;
dword TMemoryManager_Min_Static_RAM = 2048;
bool TMemoryManager_Error_Checking_Enabled = true;
dword TMemoryManager_Error_Checking_Mask = 0x5AA5C33C;
dword TMemoryManager_Error_Checking_Depth = 2;
void (*TMemoryManager_Key_Wait)() = nullptr;

__attribute__((init_priority(200))) TMemoryManager MemMgr;

namespace {

constexpr unsigned char kivMEM_UNUSED_BITS = 0xC0; // bits 6 and 7 are kept as they are
constexpr dword kivHEAD_SIZE = sizeof(MemBlkHead);
constexpr dword kivDUMP_ONE_BLOCK = 0xFFFF;
// Allocations between two tries to rebuild an index that ran out of memory.
constexpr dword kivINDEX_RETRY = 4096;

// The probe's table holds 32-bit addresses: the DOS heap lies below 4 GB.
constexpr dword kivPROBE_SLOTS = 16384;
constexpr dword kivPROBE_STEP = 65536;
constexpr dword kivPROBE_PIECES[] = {1048576, 524288, 262144, 131072, 65536};
// The arena's size is kept in 32 bits; the largest whole number of probe steps that fits.
constexpr std::uint64_t kivMAX_ARENA = 0xFFFF0000u;

// True while the program's own MemMgr is built and not yet destroyed: the allocation operators
// serve the C++ run time from the host heap outside that window.
bool managerLive = false;

// One past the highest address a 32-bit field can hold.
constexpr std::uint64_t kivADDRESS_LIMIT = std::uint64_t{1} << 32;

// The block overhead the current settings give, before a manager has its debugAreaSize.
std::uint64_t settingsOverhead() {
    const std::uint64_t guard =
        TMemoryManager_Error_Checking_Enabled ? std::uint64_t{TMemoryManager_Error_Checking_Depth} * 4 : 0;
    return 2 * guard + 9;
}

dword addressOf(const void* p) {
    return static_cast<dword>(reinterpret_cast<std::uintptr_t>(p));
}
void* pointerAt(dword address) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}
unsigned char* bytesOf(MemBlkHead* b) {
    return reinterpret_cast<unsigned char*>(b);
}
MemBlkHead* headAt(unsigned char* p) {
    return reinterpret_cast<MemBlkHead*>(p);
}

// Header sizes, footers and guard words sit at any byte offset: always unaligned access.
dword loadWord(const unsigned char* p) {
    dword v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void storeWord(unsigned char* p, dword v) {
    std::memcpy(p, &v, sizeof v);
}

void setFlags(MemBlkHead* b, unsigned char flags) {
    b->flags = static_cast<unsigned char>((b->flags & kivMEM_UNUSED_BITS) | flags);
}
bool isFree(const MemBlkHead* b) {
    return b->flags & kivMEM_FREE;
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
    if (this == &MemMgr) managerLive = true;
}

TMemoryManager::TMemoryManager(unsigned char* arena, dword size) {
    // Every address the heaps keep is 32 bits wide.
    if (reinterpret_cast<std::uintptr_t>(arena) + size >= kivADDRESS_LIMIT) {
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
    if (this == &MemMgr) managerLive = false;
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
    rebuildIndex(heap);
}

// Writes flags (bits 6 and 7 stay as they are), size, footer and both guard areas of a block.
void TMemoryManager::writeBlock(MemBlkHead* b, unsigned char flags, dword size) {
    setFlags(b, flags);
    b->size = size;
    storeWord(bytesOf(b) + kivHEAD_SIZE + 2 * debugAreaSize + size, size);
    setDebugArea(b);
}

// ---- Guard areas ----

void TMemoryManager::setDebugArea(MemBlkHead* b) {
    if (!b) return;
    unsigned char* lower = bytesOf(b) + kivHEAD_SIZE;
    unsigned char* upper = lower + debugAreaSize + b->size;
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

// ---- Block operations, one implementation for both heaps ----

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

namespace {
struct ChainCursor {
    TMemoryManager* manager;
    MemBlkHead* (TMemoryManager::*next)(MemBlkHead*);
    unsigned char* start;
    MemBlkHead* block; // the chain's next free block not yet matched
};
bool matchesChain(void* context, dword offset, dword size) {
    auto& c = *static_cast<ChainCursor*>(context);
    while (c.block && !isFree(c.block))
        c.block = (c.manager->*c.next)(c.block);
    if (!c.block || reinterpret_cast<unsigned char*>(c.block) - c.start != offset ||
        c.block->size != size)
        return false;
    c.block = (c.manager->*c.next)(c.block);
    return true;
}
} // namespace

bool TMemoryManager::freeIndexMatchesChain(dword heap) {
    const bool isStatic = heap == kivMEM_STATIC;
    const Heap h = isStatic ? staticHeap() : cachedHeap();
    ChainCursor cursor{this, isStatic ? &TMemoryManager::nextStaticBlock
                                      : &TMemoryManager::nextCachedBlock,
                       h.start, headAt(h.start)};
    if (!h.index->Walk(matchesChain, &cursor)) return false;
    // Nothing free may be left over in the chain.
    while (cursor.block && !isFree(cursor.block))
        cursor.block = (this->*cursor.next)(cursor.block);
    return !cursor.block;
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
    if (walkForFit || !index.Usable()) return walkForFirstFit(heap, needed);
    const dword offset = index.FirstFit(needed);
    return offset == TFreeIndex::kNone ? nullptr : headAt(heap.start + offset);
}

// The block operations below write blocks only; the index is kept by the operations that use
// them, which know which blocks were free and listed before.
void TMemoryManager::splitBlock(const Heap& heap, MemBlkHead* block, dword size) {
    const unsigned char hadNext = block->flags & kivMEM_NEXT;
    const dword old = block->size;
    const unsigned char prev = block->flags & kivMEM_PREV;
    writeBlock(block, kivMEM_USED | heap.kind | kivMEM_NEXT | prev, size);
    writeBlock(headAt(bytesOf(block) + size + overhead()),
               kivMEM_FREE | heap.kind | kivMEM_PREV | hadNext, old - size - overhead());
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
    setFlags(block, static_cast<unsigned char>((block->flags & ~kivMEM_USED) | kivMEM_FREE));
    MemBlkHead* prev = prevBlock(heap, block);
    MemBlkHead* next = nextBlock(heap, block);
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

void TMemoryManager::splitStaticBlock(MemBlkHead* block, dword size) {
    splitBlock(staticHeap(), block, size);
}
void TMemoryManager::splitCachedBlock(MemBlkHead* block, dword size) {
    splitBlock(cachedHeap(), block, size);
}
void TMemoryManager::mergeStaticBlocks(MemBlkHead* first, MemBlkHead* second) {
    mergeBlocks(staticHeap(), first, second);
}
void TMemoryManager::mergeCachedBlocks(MemBlkHead* first, MemBlkHead* second) {
    mergeBlocks(cachedHeap(), first, second);
}
MemBlkHead* TMemoryManager::firstStaticFreeBlockGreaterThan(dword size) {
    return firstFreeBlockGreaterThan(staticHeap(), size);
}
MemBlkHead* TMemoryManager::firstCachedFreeBlockGreaterThan(dword size) {
    return firstFreeBlockGreaterThan(cachedHeap(), size);
}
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
    MemBlkHead* b = blockOf(p);
    if (!b) return nullptr;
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

// ---- Heap reports ----

void TMemoryManager::dumpStats() {
    std::printf("The TMemoryManager object was setup using the following :\n\n"
                "TMemoryManager_Min_Total_RAM            = %u Kb\n"
                "TMemoryManager_Min_Static_RAM           = %u Kb\n"
                "TMemoryManager_Error_Checking_Enabled   = %s\n"
                "TMemoryManager_Error_Checking_Mask      = %X\n\n",
                TMemoryManager_Min_Total_RAM, TMemoryManager_Min_Static_RAM,
                TMemoryManager_Error_Checking_Enabled ? "true" : "false",
                TMemoryManager_Error_Checking_Mask);
}

namespace {
// The three area reports share one layout: a heading, then five fields with names padded to 14.
void printArea(const char* heading, const char* const (&names)[5], const unsigned char* first,
               dword addr, dword avail, dword used, dword free) {
    std::printf("The TMemoryManager object has %s :\n\n"
                "%-14s= %08X\n%-14s= %X\n%-14s= %u bytes\n%-14s= %u bytes\n%-14s= %u bytes\n\n",
                heading, names[0], addressOf(first), names[1], addr, names[2], avail, names[3],
                used, names[4], free);
}
} // namespace

void TMemoryManager::dumpMemStats() {
    static const char* const names[] = {"mem", "memAddr", "memAvail", "memUsed", "memFree"};
    printArea("detected the following", names, mem, memAddr, memAvail, memUsed, memFree);
}

void TMemoryManager::dumpStaticStats() {
    static const char* const names[] = {"staticMem", "staticMemAddr", "staticAvail", "staticUsed",
                                        "staticFree"};
    printArea("used static ram as follows", names, staticMem, staticMemAddr, staticAvail,
              staticUsed, staticFree);
}

void TMemoryManager::dumpCachedStats() {
    static const char* const names[] = {"cacheMem", "cacheMemAddr", "cacheAvail", "cacheUsed",
                                        "cacheFree"};
    printArea("used cached ram as follows", names, cacheMem, cacheMemAddr, cacheAvail, cacheUsed,
              cacheFree);
}

void TMemoryManager::dumpBlock(MemBlkHead* block, dword index) {
    if (!block) {
        std::printf("--- attempting to dump NULL block # %X ---\n", index);
        return;
    }
    std::printf("--- block # %X ---\n", index);
    std::printf("                SIZE   : %lu\n", static_cast<unsigned long>(block->size));
    static const struct {
        const char* format;
        unsigned char bit;
    } flagLines[] = {
        {"                USED   : %s\n", kivMEM_USED},
        {"                FREE   : %s\n", kivMEM_FREE},
        {"                STATIC : %s\n", kivMEM_STATIC},
        {"                CACHED : %s\n", kivMEM_CACHED},
        {"                NEXT   : %s\n", kivMEM_NEXT},
        {"                PREV   : %s\n", kivMEM_PREV},
    };
    for (const auto& line : flagLines)
        std::printf(line.format, (block->flags & line.bit) ? "Yes" : "No");
    static const char* const verdicts[] = {
        "                DEBUG  : OKAY\n",
        "                DEBUG  : LOWER MEMORY ADDRESS CORRUPTED!!!\n",
        "                DEBUG  : UPPER MEMORY ADDRESS CORRUPTED!!!\n",
        "                DEBUG  : BOTH LOWER & UPPER MEMORY ADDRESSES CORRUPTED!!!\n",
    };
    std::fputs(verdicts[validateBlock(block)], stdout);
    std::printf("\n\n");
    std::fflush(stdout); // the block must be on the console before the wait
    if (TMemoryManager_Key_Wait)
        TMemoryManager_Key_Wait();
    else
        getch();
}

void TMemoryManager::dumpBlock(unsigned char* p) {
    dumpBlock(p ? headAt(p - debugAreaSize - kivHEAD_SIZE) : nullptr, kivDUMP_ONE_BLOCK);
}

void TMemoryManager::dumpHeap(const Heap& heap, const char* name) {
    std::printf("\n\n\n\n>>>>>>>> WALKING THE %s HEAP <<<<<<<<<<<<\n", name);
    if (!heap.start) return;
    dword index = 0;
    for (MemBlkHead* b = headAt(heap.start); b; ++index) {
        dumpBlock(b, index);
        b = nextBlock(heap, b);
        // A damaged block ends the walk: its size can no longer be trusted to find the next.
        if (b && validateBlock(b)) break;
    }
}

void TMemoryManager::dumpStaticBlocks() {
    dumpHeap(staticHeap(), "STATIC");
}
void TMemoryManager::dumpCachedBlocks() {
    dumpHeap(cachedHeap(), "CACHED");
}

// ---- Memory utilities ----

namespace {

// Runs of up to 64 bytes are done here: the call into the C library costs more than the work.
// Both ends are loaded before anything is stored, so a copy down over its own source (the
// memory manager's moves into the block before) stays right.
constexpr std::size_t kivSHORT_RUN = 64;
using Lane = unsigned char __attribute__((vector_size(16)));

template <typename Unit> Unit loadUnit(const unsigned char* p) {
    Unit v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <typename Unit> void storeUnit(unsigned char* p, Unit v) {
    __builtin_memcpy(p, &v, sizeof v);
}
bool noBits(Lane v) {
    std::uint64_t halves[2];
    __builtin_memcpy(halves, &v, sizeof v);
    return (halves[0] | halves[1]) == 0;
}

// A unit from each end of the run; for count in [sizeof(Unit), 2 * sizeof(Unit)] they cover it.
template <typename Unit> void copyEnds(unsigned char* d, const unsigned char* s, std::size_t n) {
    const Unit head = loadUnit<Unit>(s);
    const Unit tail = loadUnit<Unit>(s + n - sizeof(Unit));
    storeUnit(d, head);
    storeUnit(d + n - sizeof(Unit), tail);
}
void copyShort(unsigned char* d, const unsigned char* s, std::size_t n) {
    if (n >= 32) {
        const Lane a = loadUnit<Lane>(s), b = loadUnit<Lane>(s + 16);
        const Lane c = loadUnit<Lane>(s + n - 32), e = loadUnit<Lane>(s + n - 16);
        storeUnit(d, a);
        storeUnit(d + 16, b);
        storeUnit(d + n - 32, c);
        storeUnit(d + n - 16, e);
    } else if (n >= 16) {
        copyEnds<Lane>(d, s, n);
    } else if (n >= 8) {
        copyEnds<std::uint64_t>(d, s, n);
    } else if (n >= 4) {
        copyEnds<dword>(d, s, n);
    } else if (n >= 2) {
        copyEnds<std::uint16_t>(d, s, n);
    } else if (n) {
        d[0] = s[0];
    }
}

template <typename Unit> bool sameEnds(const unsigned char* a, const unsigned char* b, std::size_t n) {
    return ((loadUnit<Unit>(a) ^ loadUnit<Unit>(b)) |
            (loadUnit<Unit>(a + n - sizeof(Unit)) ^ loadUnit<Unit>(b + n - sizeof(Unit)))) == 0;
}
bool equalShort(const unsigned char* a, const unsigned char* b, std::size_t n) {
    if (n >= 32) {
        const Lane diff = (loadUnit<Lane>(a) ^ loadUnit<Lane>(b)) |
                          (loadUnit<Lane>(a + 16) ^ loadUnit<Lane>(b + 16)) |
                          (loadUnit<Lane>(a + n - 32) ^ loadUnit<Lane>(b + n - 32)) |
                          (loadUnit<Lane>(a + n - 16) ^ loadUnit<Lane>(b + n - 16));
        return noBits(diff);
    }
    if (n >= 16)
        return noBits((loadUnit<Lane>(a) ^ loadUnit<Lane>(b)) |
                      (loadUnit<Lane>(a + n - 16) ^ loadUnit<Lane>(b + n - 16)));
    if (n >= 8) return sameEnds<std::uint64_t>(a, b, n);
    if (n >= 4) return sameEnds<dword>(a, b, n);
    if (n >= 2) return sameEnds<std::uint16_t>(a, b, n);
    return !n || a[0] == b[0];
}

// Stores one byte value into a short run, both ends first as in copyShort.
void fillShort(unsigned char* d, unsigned char value, std::size_t n) {
    if (n >= 16) {
        Lane v;
        for (std::size_t i = 0; i < sizeof v; ++i)
            v[i] = value;
        storeUnit(d, v);
        storeUnit(d + n - 16, v);
        if (n > 32) {
            storeUnit(d + 16, v);
            storeUnit(d + n - 32, v);
        }
    } else if (n >= 8) {
        const std::uint64_t w = value * 0x0101010101010101u;
        storeUnit(d, w);
        storeUnit(d + n - 8, w);
    } else if (n >= 4) {
        const dword w = value * 0x01010101u;
        storeUnit(d, w);
        storeUnit(d + n - 4, w);
    } else if (n >= 2) {
        const auto w = static_cast<std::uint16_t>(value * 0x0101u);
        storeUnit(d, w);
        storeUnit(d + n - 2, w);
    } else if (n) {
        d[0] = value;
    }
}

void fillBytes(unsigned char* d, unsigned char value, std::size_t count) {
    if (count > kivSHORT_RUN)
        std::memset(d, value, count);
    else
        fillShort(d, value, count);
}

#ifdef KIV20_CONSOLE
// For the console build's 16- and 32-bit fills: stores `count` bytes of the repeating four-byte
// pattern, the first bytes word by word, then the filled part copied after itself until the run
// is full.
void fillPattern(unsigned char* d, dword pattern, std::size_t count) {
    if ((pattern & 0xFF) * 0x01010101u == pattern) {
        fillBytes(d, static_cast<unsigned char>(pattern), count);
        return;
    }
    constexpr std::size_t seed = 64;
    std::size_t i = 0;
    for (; i + 4 <= count && i < seed; i += 4)
        storeUnit(d + i, pattern);
    if (i < seed) {
        // The whole run was shorter than the seed: the last one to three bytes.
        if (count & 2) {
            storeUnit(d + i, static_cast<std::uint16_t>(pattern));
            i += 2;
        }
        if (count & 1) d[i] = static_cast<unsigned char>(pattern);
        return;
    }
    // i is a whole number of patterns, so every copy continues the pattern where it stands.
    while (i < count) {
        const std::size_t step = count - i < i ? count - i : i;
        std::memcpy(d + i, d, step);
        i += step;
    }
}
#endif

// A copy up over its own source is not supported; it keeps the order of the routine the engine
// had before, lowest address first in chunks of vectors, so that it gives the same bytes.
using Vec32 = unsigned char __attribute__((vector_size(32)));

template <typename V>
__attribute__((always_inline)) inline std::size_t
copyVectors(unsigned char* d, const unsigned char* s, std::size_t count) {
    constexpr std::size_t chunk = 4 * sizeof(V);
    std::size_t done = 0;
    for (; count - done >= chunk; done += chunk) {
        V a, b, c, e;
        __builtin_memcpy(&a, s + done, sizeof(V));
        __builtin_memcpy(&b, s + done + sizeof(V), sizeof(V));
        __builtin_memcpy(&c, s + done + 2 * sizeof(V), sizeof(V));
        __builtin_memcpy(&e, s + done + 3 * sizeof(V), sizeof(V));
        __builtin_memcpy(d + done, &a, sizeof(V));
        __builtin_memcpy(d + done + sizeof(V), &b, sizeof(V));
        __builtin_memcpy(d + done + 2 * sizeof(V), &c, sizeof(V));
        __builtin_memcpy(d + done + 3 * sizeof(V), &e, sizeof(V));
    }
    for (; count - done >= sizeof(V); done += sizeof(V)) {
        V v;
        __builtin_memcpy(&v, s + done, sizeof(V));
        __builtin_memcpy(d + done, &v, sizeof(V));
    }
    return done;
}
__attribute__((target("avx2"))) std::size_t copyAvx2(unsigned char* d, const unsigned char* s,
                                                     std::size_t count) {
    return copyVectors<Vec32>(d, s, count);
}
void copyUpwards(unsigned char* d, const unsigned char* s, std::size_t count) {
    std::size_t i = __builtin_cpu_supports("avx2") ? copyAvx2(d, s, count)
                                                   : copyVectors<Lane>(d, s, count);
    for (; count - i >= 4; i += 4)
        storeUnit(d + i, loadUnit<dword>(s + i));
    if (count & 2) {
        storeUnit(d + i, loadUnit<std::uint16_t>(s + i));
        i += 2;
    }
    if (count & 1) d[i] = s[i];
}

// Long runs go to the C library, whose routines are tuned to this processor; memmove because a
// copy down over an overlapping source must come out as if done lowest address first.
void copyBytes(unsigned char* d, const unsigned char* s, std::size_t count) {
    if (count <= kivSHORT_RUN)
        copyShort(d, s, count);
    else if (d > s && d < s + count)
        copyUpwards(d, s, count);
    else
        std::memmove(d, s, count);
}

bool equalBytes(const unsigned char* a, const unsigned char* b, std::size_t count) {
    return count <= kivSHORT_RUN ? equalShort(a, b, count) : std::memcmp(a, b, count) == 0;
}

} // namespace

#ifndef KIV20_CONSOLE
void MemCopy(void* dest, void* src, dword count) {
    copyBytes(static_cast<unsigned char*>(dest), static_cast<const unsigned char*>(src), count);
}
void MemSet(void* dest, unsigned char value, dword count) {
    fillBytes(static_cast<unsigned char*>(dest), value, count);
}
bool MemCmp(void* a, void* b, dword count) {
    return equalBytes(static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b),
                      count);
}
#else
void MemCopy(unsigned char* dest, unsigned char* src, dword count) {
    copyBytes(dest, src, count);
}
void MemSet(unsigned char* dest, unsigned char value, dword count) {
    fillBytes(dest, value, count);
}
void MemSet(unsigned char* dest, unsigned short value, dword count) {
    fillPattern(dest, value * 0x00010001u, std::size_t{count} * 2);
}
void MemSet(unsigned char* dest, dword value, dword count) {
    fillPattern(dest, value, std::size_t{count} * 4);
}
void MemSet(unsigned char* dest, unsigned long value, dword count) {
    MemSet(dest, static_cast<dword>(value), count);
}
bool MemCmp(unsigned char* a, unsigned char* b, dword count) {
    return equalBytes(a, b, count);
}
#endif

// ---- The global allocation operators ----

namespace {

// Block payloads lie at any byte offset, but C++ objects need the run time's default alignment
// (the C++ library even keeps tags in the low bits of pointers it got from new). An object
// therefore starts at the first aligned address after its block's payload start, and the byte
// just below it tells how far that is.
// From MemMgr while it lives, else from the host heap. Null on failure, never throws.
void* rawAllocate(std::size_t size, dword heap) {
    if (!managerLive) return std::malloc(size ? size : 1);
    if (size > UINT32_MAX - kivNEW_ALIGNMENT) return nullptr;
    unsigned char* payload = MemMgr.Allocate(static_cast<dword>(size + kivNEW_ALIGNMENT), heap);
    if (!payload) return nullptr;
    auto at =
        (reinterpret_cast<std::uintptr_t>(payload) + kivNEW_ALIGNMENT) & ~(kivNEW_ALIGNMENT - 1);
    auto* object = reinterpret_cast<unsigned char*>(at);
    object[-1] = static_cast<unsigned char>(object - payload);
    return object;
}

void rawRelease(void* p) {
    if (!p) return;
    // An arena pointer released after MemMgr is gone went back to the DOS heap with the arena.
    if (MemMgr.Owns(p)) {
        if (managerLive) MemMgr.DeAllocate(BlockOfObject(p));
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
    if (!p && managerLive) reportFailure(size, heapName);
    return p;
}

// Over-allocates, and keeps the real payload pointer in the bytes just below the aligned address.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t extra = align - 1 + sizeof(void*);
    void* raw = size <= SIZE_MAX - extra ? rawAllocate(size + extra, kivMEM_STATIC) : nullptr;
    if (!raw) {
        if (managerLive) reportFailure(size, nullptr);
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
