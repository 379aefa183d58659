// What the memory manager's tests may see of its internals: the free-block index of each heap
// against the chain, and a way to make first fit walk the chain as it did before the index.
#pragma once

#include "kiv20/tmemmgr.h"

class TMemoryManagerTestPeer {
public:
    // True when the index of the heap named by `heap` (4 static, otherwise cached) holds exactly
    // the heap's free blocks, walked along the chain, with their sizes.
    static bool FreeIndexMatchesChain(TMemoryManager& m, dword heap) {
        const TMemoryManager::Heap h = heap == kivMEM_STATIC ? m.staticHeap() : m.cachedHeap();
        Cursor cursor{&m, &h, reinterpret_cast<MemBlkHead*>(h.start)};
        if (!h.index->Walk(Matches, &cursor)) return false;
        cursor.SkipUsed();
        return !cursor.block; // nothing free may be left over in the chain
    }

    // Until the next rebuild is due (thousands of allocations on), both heaps find their blocks
    // by walking the chain, as an index that ran out of memory does. Call it before each step.
    static void WalkForFit(TMemoryManager& m) {
        for (TFreeIndex* index : {&m.staticIndex, &m.cachedIndex}) {
            index->usable = false;
            index->sinceFailure = 0;
        }
    }

private:
    struct Cursor {
        TMemoryManager* m;
        const TMemoryManager::Heap* heap;
        MemBlkHead* block; // the chain's next free block not yet matched
        void SkipUsed() {
            while (block && !(block->flags & kivMEM_FREE))
                block = m->nextBlock(*heap, block);
        }
    };
    static bool Matches(void* context, dword offset, dword size) {
        auto& c = *static_cast<Cursor*>(context);
        c.SkipUsed();
        if (!c.block || reinterpret_cast<unsigned char*>(c.block) - c.heap->start != offset ||
            c.block->size != size)
            return false;
        c.block = c.m->nextBlock(*c.heap, c.block);
        return true;
    }
};
