#include "tptrlist.h"

#include <cstdint>

#include "tmemmgr.h"

namespace {

constexpr dword kivSTATIC_HEAP = 4;
constexpr std::uint64_t kivSLOT_BYTES = sizeof(unsigned char*);
constexpr std::uint64_t kivLARGEST_BLOCK = 0xFFFFFFFF;

// A block size the memory manager can be asked for; false when it does not fit 32 bits.
bool BlockBytes(std::uint64_t total, dword* bytes) {
    if (total > kivLARGEST_BLOCK) return false;
    *bytes = static_cast<dword>(total);
    return true;
}

} // namespace

TPtrList::TPtrList(const char* name, dword size) : TObject(name) {
    dword bytes = 0;
    if (!BlockBytes(size * kivSLOT_BYTES, &bytes)) return;
    thePtrs = reinterpret_cast<unsigned char**>(MemMgr.Allocate(bytes, kivSTATIC_HEAP));
    if (!thePtrs) return;
    theSize = size;
    for (dword i = 0; i < theSize; ++i)
        thePtrs[i] = nullptr;
}

TPtrList::~TPtrList() {
    if (thePtrs) MemMgr.DeAllocate(reinterpret_cast<unsigned char*>(thePtrs));
}

bool TPtrList::AddPtr(unsigned char* item) {
    for (dword i = 0; i < theSize; ++i) {
        if (thePtrs[i]) continue;
        if (i >= theUsed) ++theUsed;
        thePtrs[i] = item;
        return true;
    }
    if (!Grow()) return false;
    thePtrs[theUsed++] = item;
    return true;
}

// Doubles the slot block. The list is full here, so the first new slot is at theUsed.
bool TPtrList::Grow() {
    if (!thePtrs) return false;
    unsigned char* block = reinterpret_cast<unsigned char*>(thePtrs);
    dword old = MemMgr.BlockSize(block);
    dword bytes = 0;
    if (!BlockBytes(old + theSize * kivSLOT_BYTES, &bytes)) return false;
    block = MemMgr.ReAllocate(block, bytes);
    if (!block) return false;
    thePtrs = reinterpret_cast<unsigned char**>(block);
    if (MemMgr.BlockSize(block) <= old) return false;
    theSize *= 2;
    // The grown part of a reallocated block holds whatever the heap held there.
    for (dword i = theUsed; i < theSize; ++i)
        thePtrs[i] = nullptr;
    return true;
}

bool TPtrList::DelPtr(unsigned char* item) {
    for (dword i = 0; i < theUsed; ++i) {
        if (thePtrs[i] != item) continue;
        // Closing the gap keeps every listed pointer below theUsed, where the walkers look.
        for (dword j = i + 1; j < theUsed; ++j)
            thePtrs[j - 1] = thePtrs[j];
        thePtrs[--theUsed] = nullptr;
        return true;
    }
    return false;
}

dword TPtrList::NumPtrs() const {
    dword count = 0;
    for (dword i = 0; i < theUsed; ++i)
        if (thePtrs[i]) ++count;
    return count;
}

unsigned char* TPtrList::ElemPtr(dword index) const {
    return index < theUsed ? thePtrs[index] : nullptr;
}
