// The memory manager's index of one heap's free blocks, ordered by address, so that first fit
// takes a few steps down a tree instead of a walk along the chain. The chain stays the truth:
// the index is built from it, kept in step by allocation, release and resizing, and rebuilt
// from it when it could not be kept.
#pragma once

#include <cstdint>

#include "kiv20.h"

// A tree of 16-way nodes over where free blocks end, in steps of the largest power of two that
// no block is smaller than (8 bytes without guard areas, 16 with the usual ones), so that no two
// blocks end in the same step. Ordered by their ends, blocks are ordered by address, and a split,
// which takes the front of a free block and leaves its end, or a release that joins the free
// block after it, changes one entry in place. A leaf holds the entries of 16 steps: a free
// block's offset and size + 1 (0 marks an empty entry, so free blocks of size 0 are entered
// too). Above the leaves the tree is implicit: each level is one array with an entry per node
// of the level below, the largest of that node's entries, so that a node is found by shifting
// its key, with no pointer to follow on the way down and none to keep, and a table gives each
// run of 16 steps its leaf, so that a release finds its entry without a descent. First fit
// starts at the lowest level whose first node covers every block entered. Leaves are made only
// where free blocks end, in DPMI memory blocks, and so are the arrays: outside both heaps, so
// that the heap reports never see them and the index never allocates from the heaps it
// describes. Not derived from TObject for the same reason as the memory manager.
//
// The heap's last block is always free (every allocation leaves a remainder after it) and lies
// above all others, so it is kept beside the tree: first fit looks there only when nothing in
// the tree fits, and taking from it, as filling a heap does, changes no node.
class TFreeIndex {
public:
    static constexpr dword kNone = 0xFFFFFFFF;
    static constexpr dword kLargestHeap = 0x80000000; // Reset refuses heaps of this size on

    TFreeIndex() = default;
    ~TFreeIndex();
    TFreeIndex(const TFreeIndex&) = delete;
    TFreeIndex& operator=(const TFreeIndex&) = delete;

    // Starts empty for a heap of `bytes` bytes (below kLargestHeap) whose blocks cost `overhead`
    // bytes beyond their size, keeping the memory it has; false when its arrays could not be had.
    bool Reset(dword bytes, dword overhead);
    // False once an entry could not be made for want of memory: the index is then incomplete
    // and first fit must walk the chain until Reset and a rebuild succeed.
    bool Usable() const { return usable; }
    // While not usable: true once every `every` calls, when a rebuild is worth another try.
    bool RetryDue(dword every) { return !usable && ++sinceFailure % every == 0; }

    // Enters the free block at `offset` of `size` bytes.
    void Add(dword offset, dword size);
    // Forgets the free block at `offset` of `size` bytes; nothing when there is none.
    void Remove(dword offset, dword size);
    // The free block at `offset` of `size` bytes is now the one at `now` of `nowSize`.
    void Resize(dword offset, dword size, dword now, dword nowSize);
    // The offset of the lowest free block whose size is at least `size`, or kNone.
    dword FirstFit(std::uint64_t size);

    // Calls visit(context, offset, size) for every entry in address order and checks the inner
    // entries against their children; false at the first one that disagrees or when visit
    // answers false.
    bool Walk(bool (*visit)(void* context, dword offset, dword size), void* context) const;

private:
    friend class TMemoryManagerTestPeer; // tests switch an index off to compare with the walk

    static constexpr int kFanShift = 4; // 16 entries a node
    static constexpr int kFan = 1 << kFanShift;
    static constexpr int kMaxLevels = 8; // levels above the leaves: 16^8 steps cover 32 bits
    static constexpr int kChunks = 14;   // chunk c holds 512 << c leaves (the last 512 MB)
    static constexpr dword kChunkShift = 9;

    // A leaf is named by its linear address, which DPMI memory blocks keep below 4 GB as every
    // address in the engine; 0 names no leaf.
    struct Leaf {
        dword best[kFan]; // 0: empty; else size + 1 of the free block ending in this step
        dword link[kFan]; // the block's offset (its start)
    };

    static Leaf* at(dword id) { return reinterpret_cast<Leaf*>(static_cast<std::uintptr_t>(id)); }

    dword newLeaf();
    void freeLeaf(dword id);
    bool makeLevels(dword bytes);
    void reach(dword leaf);
    void clearLevels();
    void changed(dword leaf, const dword* entries, dword oldValue, dword newValue);
    void setEntry(dword key, dword offset, dword value);
    // Where a block ends: below 2^32, as heaps are below 2^31 bytes.
    dword endOf(dword offset, dword size) const { return offset + size + blockOverhead; }
    void enter(dword offset, dword size, dword end);
    void forget(dword offset, dword end);
    void releaseMemory();

    Leaf* chunks[kChunks] = {};
    dword handles[kChunks] = {}; // the DPMI handle of each chunk
    int chunkCount = 0;
    int chunkInUse = 0;   // leaves are taken from this chunk on
    dword chunkTaken = 0; // leaves taken from it
    dword freeList = 0;   // released leaves, linked through link[0]

    // The arrays, in one DPMI memory block: leafOf[j], the leaf of steps 16j to 16j + 15 (0:
    // none, and then level[0][j] is 0 too); level[l][j], the largest entry of node j on the
    // level below (the leaves for l = 0), each padded to whole nodes.
    dword* arrays = nullptr;
    dword arraysHandle = 0;
    dword arraysBytes = 0;
    dword* leafOf = nullptr;
    dword* level[kMaxLevels] = {};
    int levelCount = 0; // levels above the leaves
    int top = 0;        // first fit starts at node 0 of level[top]
    dword highestLeaf = 0;

    // The entry the last first fit found, which the split that follows changes in place.
    dword foundOffset = kNone;
    dword foundLeaf = 0;
    dword foundId = 0;
    int foundDigit = 0;

    bool usable = false;
    dword heapBytes = 0;
    dword blockOverhead = 0;
    int stepShift = 3;        // steps of the largest power of two no block is smaller than
    dword tailOffset = kNone; // the heap's last block, kept out of the tree
    dword tailSize = 0;
    dword sinceFailure = 0;
};
