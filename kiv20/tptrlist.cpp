#include "tptrlist.h"

#include <cstdint>
#include <cstring>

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

// The slot block's payload lies at any byte offset in its heap block, so slots are read and
// written as bytes rather than through a pointer to pointers.
unsigned char* TPtrList::Slot(dword index) const {
    unsigned char* item;
    std::memcpy(&item, thePtrs + std::size_t{index} * kivSLOT_BYTES, sizeof item);
    return item;
}

void TPtrList::SetSlot(dword index, unsigned char* item) {
    std::memcpy(thePtrs + std::size_t{index} * kivSLOT_BYTES, &item, sizeof item);
}

TPtrList::TPtrList(const char* name, dword size) : TObject(name) {
    dword bytes = 0;
    if (!BlockBytes(size * kivSLOT_BYTES, &bytes)) return;
    thePtrs = MemMgr.Allocate(bytes, kivSTATIC_HEAP);
    if (!thePtrs) return;
    theSize = size;
    for (dword i = 0; i < theSize; ++i)
        SetSlot(i, nullptr);
}

TPtrList::~TPtrList() {
    if (thePtrs) MemMgr.DeAllocate(thePtrs);
}

bool TPtrList::AddPtr(unsigned char* item) {
    for (dword i = 0; i < theSize; ++i) {
        if (Slot(i)) continue;
        if (i >= theUsed) ++theUsed;
        SetSlot(i, item);
        return true;
    }
    if (!Grow()) return false;
    SetSlot(theUsed++, item);
    return true;
}

// Doubles the slot block. The list is full here, so the first new slot is at theUsed.
bool TPtrList::Grow() {
    if (!thePtrs) return false;
    unsigned char* block = thePtrs;
    dword old = MemMgr.BlockSize(block);
    dword bytes = 0;
    if (!BlockBytes(old + theSize * kivSLOT_BYTES, &bytes)) return false;
    block = MemMgr.ReAllocate(block, bytes);
    if (!block) return false;
    thePtrs = block;
    if (MemMgr.BlockSize(block) <= old) return false;
    theSize *= 2;
    // The grown part of a reallocated block holds whatever the heap held there.
    for (dword i = theUsed; i < theSize; ++i)
        SetSlot(i, nullptr);
    return true;
}

bool TPtrList::DelPtr(unsigned char* item) {
    for (dword i = 0; i < theUsed; ++i) {
        if (Slot(i) != item) continue;
        // Closing the gap keeps every listed pointer below theUsed, where the walkers look.
        std::memmove(thePtrs + std::size_t{i} * kivSLOT_BYTES,
                     thePtrs + (std::size_t{i} + 1) * kivSLOT_BYTES,
                     std::size_t{theUsed - i - 1} * kivSLOT_BYTES);
        SetSlot(--theUsed, nullptr);
        return true;
    }
    return false;
}

dword TPtrList::NumPtrs() const {
    dword count = 0;
    for (dword i = 0; i < theUsed; ++i)
        if (Slot(i)) ++count;
    return count;
}

unsigned char* TPtrList::ElemPtr(dword index) const {
    return index < theUsed ? Slot(index) : nullptr;
}
