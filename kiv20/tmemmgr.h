// The memory manager: one arena from the DOS heap, split into a static and a cached heap of
// blocks with guard areas; the global allocation operators; MemCopy, MemSet and MemCmp. The one
// header of the memory module: the heaps (tmemmgr.cpp), their reports (tmemrep.cpp) and check
// (tmemchk.cpp), the memory utilities (tmemutil.cpp) and the operators (tmemops.cpp) all stand
// behind it.
#pragma once

#include <cstddef>

#include "kiv20.h"
#include "tmemidx.h"

// Settings, read once when a memory manager is built.
extern dword TMemoryManager_Min_Total_RAM;         // smallest acceptable arena, KB
extern dword TMemoryManager_Min_Static_RAM;        // size of the static heap, KB
extern bool TMemoryManager_Error_Checking_Enabled; // guard areas present or not
extern dword TMemoryManager_Error_Checking_Mask;   // the pattern written into guard areas
extern dword TMemoryManager_Error_Checking_Depth;  // guard area length, 32-bit words
// A debugging aid, off by default: a block's guard areas are checked at DeAllocate and
// ReAllocate, and every block's when the manager goes (for MemMgr, at the program's end); a
// damaged block is named in one line on standard output and in DEBUG.LOG, and at the end the
// blocks still in use are listed in DEBUG.LOG. Read at every release and resize.
extern bool TMemoryManager_Heap_Check;
// Non-zero: the program's exit status when the heap check named any damage while it ran or found
// blocks still in use at its end (so that a test of the program fails by itself).
extern int TMemoryManager_Heap_Check_Exit_Status;
// In a program built with AddressSanitizer: guard areas, the bytes beside objects and released
// blocks of MemMgr are marked for it, so that it reports a touch with its own stacks. Read at
// every block operation; off, the marks already made are lifted as blocks are rewritten.
extern bool TMemoryManager_Sanitizer_Marks;

// While a keyboard driver owns the keyboard no keys reach the BIOS buffer that getch reads; the
// driver points this at its own wait so that the block reports can still wait for a key.
extern void (*TMemoryManager_Key_Wait)();

// Block flag bits.
constexpr unsigned char kivMEM_USED = 0x01;
constexpr unsigned char kivMEM_FREE = 0x02;
constexpr unsigned char kivMEM_STATIC = 0x04;
constexpr unsigned char kivMEM_CACHED = 0x08;
constexpr unsigned char kivMEM_NEXT = 0x10;
constexpr unsigned char kivMEM_PREV = 0x20;

// The five-byte block header; the guard areas, payload and footer follow it.
struct __attribute__((packed)) MemBlkHead {
    unsigned char flags;
    dword size;
};
static_assert(sizeof(MemBlkHead) == 5);

// The memory manager: an arena split into a static and a cached heap of guarded blocks; the
// program has one, MemMgr.
class TMemoryManager {
public:
    TMemoryManager();
    // Heaps over an arena the caller owns and keeps (no probe; the arena is not given back).
    TMemoryManager(unsigned char* arena, dword size);
    ~TMemoryManager();
    TMemoryManager(const TMemoryManager&) = delete;
    TMemoryManager& operator=(const TMemoryManager&) = delete;

    unsigned char* Allocate(dword size, dword heap);
    unsigned char* DeAllocate(unsigned char* p);
    unsigned char* ReAllocate(unsigned char* p, dword size);
    dword BlockSize(unsigned char* p);

    void setDebugArea(MemBlkHead* b);
    dword validateBlock(MemBlkHead* b);

    void dumpStats();
    void dumpMemStats();
    void dumpStaticStats();
    void dumpCachedStats();
    void dumpBlock(MemBlkHead* block, dword index);
    void dumpBlock(unsigned char* p);
    void dumpStaticBlocks();
    void dumpCachedBlocks();

    // True when p lies in this manager's arena (the allocation operators route by it).
    bool Owns(const void* p) const;

    // Fields, in the order and with the names the reports print.
    dword debugAreaSize = 0;
    unsigned char* mem = nullptr;
    dword memAddr = 0;
    dword memAvail = 0;
    dword memUsed = 0;
    dword memFree = 0;
    unsigned char* staticMem = nullptr;
    dword staticMemAddr = 0;
    dword staticAvail = 0;
    dword staticUsed = 0;
    dword staticFree = 0;
    unsigned char* cacheMem = nullptr;
    dword cacheMemAddr = 0;
    dword cacheAvail = 0;
    dword cacheUsed = 0;
    dword cacheFree = 0;

    // Heap walking, exposed for the reports and for tests of the heap invariants.
    MemBlkHead* nextStaticBlock(MemBlkHead* block);
    MemBlkHead* prevStaticBlock(MemBlkHead* block);
    MemBlkHead* nextCachedBlock(MemBlkHead* block);
    MemBlkHead* prevCachedBlock(MemBlkHead* block);

private:
    // Tests look at the heaps' indexes and make first fit walk the chain through this.
    friend class TMemoryManagerTestPeer;
    // The allocation operators' view of the blocks that hold objects (tmemops.cpp).
    friend struct TObjectBlocks;
    friend struct TObjectAccess;

    // One heap as the block operations see it. Both heaps share one implementation of every
    // operation; the static/cached members below only name the heap they work on.
    struct Heap {
        unsigned char* start = nullptr;
        dword avail = 0;
        unsigned char kind = 0;      // kivMEM_STATIC or kivMEM_CACHED
        TFreeIndex* index = nullptr; // its free blocks by address
    };
    Heap staticHeap() const { return {staticMem, staticAvail, kivMEM_STATIC, &staticIndex}; }
    Heap cachedHeap() const { return {cacheMem, cacheAvail, kivMEM_CACHED, &cachedIndex}; }

    dword overhead() const { return 2 * debugAreaSize + 9; }
    MemBlkHead* blockOf(unsigned char* p) const;
    unsigned char* payloadOf(MemBlkHead* b) const;
    void charge(bool isStatic, dword bytes);

    void allocateAllAvailableMemory();
    void deAllocateAllUsedMemory();
    void buildHeaps();

    void createStaticHeap();
    void createCachedHeap();
    MemBlkHead* allocateStaticBlock(dword size);
    MemBlkHead* allocateCachedBlock(dword size);
    MemBlkHead* deallocateStaticBlock(MemBlkHead* block);
    MemBlkHead* deallocateCachedBlock(MemBlkHead* block);
    MemBlkHead* reallocateStaticBlock(MemBlkHead* block, dword size);
    MemBlkHead* reallocateCachedBlock(MemBlkHead* block, dword size);

    void createHeap(const Heap& heap);
    void writeBlock(MemBlkHead* b, unsigned char flags, dword size);
    void fillGuards(unsigned char* lower, unsigned char* upper);
    void splitBlock(const Heap& heap, MemBlkHead* block, dword size);
    void mergeBlocks(const Heap& heap, MemBlkHead* first, MemBlkHead* second);
    bool heapHolding(MemBlkHead* b, Heap& heap) const;
    bool headerIntact(const Heap& heap, MemBlkHead* b) const;
    bool chainIntact(const Heap& heap, MemBlkHead* b) const;
    MemBlkHead* nextBlock(const Heap& heap, MemBlkHead* block) const;
    MemBlkHead* prevBlock(const Heap& heap, MemBlkHead* block) const;
    MemBlkHead* firstFreeBlockGreaterThan(const Heap& heap, dword size);
    MemBlkHead* allocateBlock(const Heap& heap, dword size);
    MemBlkHead* deallocateBlock(const Heap& heap, MemBlkHead* block);
    MemBlkHead* reallocateBlock(const Heap& heap, MemBlkHead* block, dword size);
    MemBlkHead* shrinkBlock(const Heap& heap, MemBlkHead* block, dword size);
    MemBlkHead* growBlock(const Heap& heap, MemBlkHead* block, dword size);
    MemBlkHead* moveDown(const Heap& heap, MemBlkHead* prev, MemBlkHead* block, dword size,
                         dword keep);
    MemBlkHead* moveElsewhere(const Heap& heap, MemBlkHead* block, dword size, dword keep);
    MemBlkHead* takeNext(const Heap& heap, MemBlkHead* block, MemBlkHead* next, dword size);
    MemBlkHead* blockAfter(MemBlkHead* block) const;
    void dumpHeap(const Heap& heap, const char* name);
    // Gives the block of payload p back; `checked`: the caller has checked it already.
    unsigned char* release(unsigned char* p, bool checked);
    unsigned char* releaseChecked(unsigned char* p) { return release(p, true); }
    void checkBlock(MemBlkHead* b, const char* when);
    // Marks for AddressSanitizer (MemMgr only): bytes the program must not touch, or may.
    void markForbidden(const void* p, std::uint64_t size, bool forbidden) const;
    void checkAtExit();

    // Index upkeep; offsets are from the heap's start.
    static dword offsetOf(const Heap& heap, MemBlkHead* b);
    bool rebuildIndex(const Heap& heap);
    MemBlkHead* walkForFirstFit(const Heap& heap, std::uint64_t needed);

    mutable TFreeIndex staticIndex; // mutable: the heap views of const members carry it
    mutable TFreeIndex cachedIndex;
    dword guardMask = 0;    // the guard pattern this manager was built with
    bool ownsArena = false; // the arena came from the probe and goes back to the DOS heap
};

extern TMemoryManager MemMgr; // the program's memory manager, built before every other global

// Objects made with new start at the C++ run time's alignment within their block: the block
// is this many bytes larger than the object.
constexpr dword kivNEW_ALIGNMENT = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// The payload of the MemMgr block that holds an object made with new (for BlockSize and the
// block reports).
unsigned char* BlockOfObject(void* object);

#ifndef KIV20_CONSOLE
void MemCopy(void* dest, void* src, dword count);
void MemSet(void* dest, unsigned char value, dword count);
bool MemCmp(void* a, void* b, dword count);
void* operator new(std::size_t size, dword heap);
void* operator new[](std::size_t size, dword heap);
#else
void MemCopy(unsigned char* dest, unsigned char* src, dword count);
void MemSet(unsigned char* dest, unsigned char value, dword count);
void MemSet(unsigned char* dest, unsigned short value, dword count);
void MemSet(unsigned char* dest, dword value, dword count);
// The 32-bit form as a caller writes it for the engine's 32-bit unsigned long: on a 64-bit host
// that is a type of its own, which would otherwise make the call ambiguous.
void MemSet(unsigned char* dest, unsigned long value, dword count);
bool MemCmp(unsigned char* a, unsigned char* b, dword count);
#endif
