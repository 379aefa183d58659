// The blocks that hold objects made with new, as the allocation operators lay them out and the
// heap check reads them. Not for users of the engine: they include tmemmgr.h.
#pragma once

#include "tmemmgr.h"

// An object starts at the first aligned address past a lower pad of its block's payload; the
// byte just below the object tells how far that is, and what is left of the block after the
// object is filled with the guard pattern. Without the heap check the pad is empty. With it, the
// pad holds the allocation site and, once the object is released, the release site, then at
// least 32 bytes of guard pattern, so that a write below the object is seen before it reaches
// anything else.
struct TObjectBlocks {
    static void* Allocate(std::size_t size, dword heap, const void* site);
    // The object's own release; `site` is the caller's return address.
    static void Release(void* p, const void* site);
    // Checks and gives back every released object still held back; at the manager's end.
    static void DrainReleased(const char* when);
    // The allocation site and requested size of an object block the heap check laid out; false
    // for any other block.
    static bool DescribeBlock(unsigned char* payload, dword size, const void** site,
                              dword* requested);
};
