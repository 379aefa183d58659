// The free-block index: nodes in DPMI memory blocks, first fit down the tree.
#include "tmemidx.h"

#include <cstring>

#include "pc/dos.h"

namespace {
// Built before the level below is asked for, so that it runs on any processor.
bool processorHasTheIndexLevel() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("sse4.1");
#else
    return true; // elsewhere (WebAssembly) the index is built from portable vector code
#endif
}
} // namespace

// The index compares and takes maxima of whole nodes at a time, which the x86-64-v2 level (SSE4.1)
// does in one instruction per four entries; the baseline level needs a dozen. Reset checks that
// the processor has it; without it the heaps walk their chains, with the same placements.
#if defined(__x86_64__)
#pragma GCC target("arch=x86-64-v2")
#endif

namespace {

constexpr unsigned kivDPMI_INTERRUPT = 0x31;
constexpr unsigned short kivDPMI_ALLOCATE_BLOCK = 0x0501;
constexpr unsigned short kivDPMI_FREE_BLOCK = 0x0502;

// DPMI 0501h: a linear memory block of `bytes`; null when the host has none.
void* allocateLinear(dword bytes, dword* handle) {
    REGS r{};
    r.w.ax = kivDPMI_ALLOCATE_BLOCK;
    r.w.bx = static_cast<unsigned short>(bytes >> 16);
    r.w.cx = static_cast<unsigned short>(bytes);
    int386(kivDPMI_INTERRUPT, &r, &r);
    if (r.x.cflag) return nullptr;
    *handle = dword{r.w.si} << 16 | r.w.di;
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(dword{r.w.bx} << 16 | r.w.cx));
}

// DPMI 0502h.
void freeLinear(dword handle) {
    REGS r{};
    r.w.ax = kivDPMI_FREE_BLOCK;
    r.w.si = static_cast<unsigned short>(handle >> 16);
    r.w.di = static_cast<unsigned short>(handle);
    int386(kivDPMI_INTERRUPT, &r, &r);
}

using Quad = dword __attribute__((vector_size(16)));

Quad quadAt(const dword* p) {
    Quad q;
    __builtin_memcpy(&q, p, sizeof q);
    return q;
}
Quad larger(Quad a, Quad b) {
    return a > b ? a : b; // one instruction at the x86-64-v2 level (pmaxud)
}

// The largest of a node's 16 entries.
__attribute__((always_inline)) inline dword largest(const dword* best) {
    Quad a =
        larger(larger(quadAt(best), quadAt(best + 4)), larger(quadAt(best + 8), quadAt(best + 12)));
    a = larger(a, __builtin_shufflevector(a, a, 2, 3, 0, 1));
    a = larger(a, __builtin_shufflevector(a, a, 1, 0, 3, 2));
    return a[0];
}

// The first of a node's 16 entries that is at least v, or 16: four compares of four entries,
// packed into one mask of 16 bits. Entries and v are below 2^31 (see Reset), so the compares
// are signed ones, which take the entries straight from memory (nodes lie on 64-byte bounds).
__attribute__((always_inline)) inline int firstAtLeast(const dword* best, dword v) {
    if (best[0] >= v) return 0; // the lowest blocks take most requests: no compare of the rest
#if !defined(__x86_64__)
    for (int i = 1; i < 16; ++i)
        if (best[i] >= v) return i;
    return 16;
#else
    using Lanes = int __attribute__((vector_size(16)));
    using Halves = short __attribute__((vector_size(16)));
    using Bytes = char __attribute__((vector_size(16)));
    const int below = static_cast<int>(v - 1);
    const Lanes wanted = {below, below, below, below};
    const Lanes* quads = static_cast<const Lanes*>(__builtin_assume_aligned(best, 16));
    const Lanes a = quads[0] > wanted, b = quads[1] > wanted;
    const Lanes c = quads[2] > wanted, d = quads[3] > wanted;
    const Halves ab = __builtin_ia32_packssdw128(a, b), cd = __builtin_ia32_packssdw128(c, d);
    const Bytes all = __builtin_ia32_packsswb128(ab, cd);
    const unsigned mask = static_cast<unsigned>(__builtin_ia32_pmovmskb128(all));
    return mask ? __builtin_ctz(mask) : 16;
#endif
}

} // namespace

TFreeIndex::~TFreeIndex() {
    releaseMemory();
}

void TFreeIndex::releaseMemory() {
    for (int c = 0; c < chunkCount; ++c)
        freeLinear(handles[c]);
    chunkCount = 0;
    chunkInUse = 0;
    chunkTaken = 0;
    freeList = 0;
    if (arrays) freeLinear(arraysHandle);
    arrays = nullptr;
    arraysBytes = 0;
    usable = false;
}

// Lays out leafOf and the levels for a heap of `bytes` bytes in one memory block, kept when it
// is large enough; false when there is none to be had.
bool TFreeIndex::makeLevels(dword bytes) {
    dword counts[kMaxLevels + 1];
    const dword leaves = ((bytes >> stepShift) >> kFanShift) + 1;
    std::uint64_t entries = 0;
    dword n = leaves;
    levelCount = 0;
    counts[0] = leaves; // leafOf
    for (;;) {
        counts[levelCount + 1] = n;
        entries += (n + kFan - 1) / kFan * kFan;
        ++levelCount;
        if (n <= kFan) break;
        n = (n + kFan - 1) / kFan;
    }
    entries += (counts[0] + kFan - 1) / kFan * kFan;
    const std::uint64_t need = entries * sizeof(dword);
    if (need > 0xFFFFF000u) return false;
    if (arrays && arraysBytes < need) {
        freeLinear(arraysHandle);
        arrays = nullptr;
    }
    if (!arrays) {
        void* memory = allocateLinear(static_cast<dword>(need), &arraysHandle);
        if (!memory) return false;
        arrays = static_cast<dword*>(memory); // fresh pages: all zero
        arraysBytes = static_cast<dword>(need);
    }
    dword* p = arrays;
    leafOf = p;
    p += (counts[0] + kFan - 1) / kFan * kFan;
    for (int l = 0; l < levelCount; ++l) {
        level[l] = p;
        p += (counts[l + 1] + kFan - 1) / kFan * kFan;
    }
    return true;
}

// Zeroes every entry written since the last Reset: those of the leaves up to the highest one
// made, and of the nodes above them up to the top.
void TFreeIndex::clearLevels() {
    if (!arrays) return;
    std::memset(leafOf, 0, (highestLeaf + 1) * sizeof(dword));
    for (int l = 0; l <= top; ++l)
        std::memset(level[l], 0, ((highestLeaf >> (kFanShift * l)) + 1) * sizeof(dword));
}

bool TFreeIndex::Reset(dword bytes, dword overhead) {
    // Every heap the engine makes is smaller than 2 GB, and so is every entry of its index.
    if (!processorHasTheIndexLevel() || bytes >= kLargestHeap) return false;
    clearLevels();
    heapBytes = bytes;
    blockOverhead = overhead;
    stepShift = 31 - __builtin_clz(overhead);
    tailOffset = kNone;
    tailSize = 0;
    // Every leaf is free again: no memory is needed for them to start over.
    chunkInUse = 0;
    chunkTaken = 0;
    freeList = 0;
    top = 0;
    highestLeaf = 0;
    foundOffset = kNone;
    usable = makeLevels(bytes);
    return usable;
}

dword TFreeIndex::newLeaf() {
    dword id = freeList;
    if (id) {
        freeList = at(id)->link[0];
    } else {
        if (chunkInUse < chunkCount && chunkTaken == dword{1} << (chunkInUse + kChunkShift)) {
            ++chunkInUse;
            chunkTaken = 0;
        }
        if (chunkInUse == chunkCount) {
            if (chunkCount == kChunks) return 0;
            const dword bytes = (dword{1} << (chunkCount + kChunkShift)) * sizeof(Leaf);
            void* memory = allocateLinear(bytes, &handles[chunkCount]);
            if (!memory) return 0;
            chunks[chunkCount++] = static_cast<Leaf*>(memory);
            chunkTaken = 0;
        }
        id =
            static_cast<dword>(reinterpret_cast<std::uintptr_t>(chunks[chunkInUse] + chunkTaken++));
    }
    std::memset(at(id)->best, 0, sizeof(Leaf::best));
    return id;
}

void TFreeIndex::freeLeaf(dword id) {
    at(id)->link[0] = freeList;
    freeList = id;
}

// Lets first fit start high enough to see leaf `leaf`: each level it starts from anew takes the
// largest entry of the first node below, which holds all there is below it.
void TFreeIndex::reach(dword leaf) {
    if (leaf <= highestLeaf) return;
    highestLeaf = leaf;
    while (top + 1 < levelCount && (leaf >> (kFanShift * top)) >= kFan) {
        ++top;
        level[top][0] = largest(level[top - 1]);
    }
}

// After an entry of node `node` on the level below level[0] (a leaf's, whose entries are
// `entries`) went from oldValue to newValue: a larger value is taken by each level up that holds
// less; a smaller one matters only where the old one was the largest, and then each level up
// takes the largest entry of the node below, as long as that changes. A leaf left empty is
// released.
__attribute__((always_inline)) inline void TFreeIndex::changed(dword node, const dword* entries,
                                                               dword oldValue, dword newValue) {
    dword* entry = &level[0][node];
    if (newValue > *entry) {
        for (int l = 0;;) {
            *entry = newValue;
            if (++l > top) return;
            node >>= kFanShift;
            entry = &level[l][node];
            if (*entry >= newValue) return;
        }
    }
    if (oldValue < *entry || newValue == *entry) return;
    for (int l = 0;;) {
        const dword largestNow = largest(entries);
        if (largestNow == *entry) return;
        oldValue = *entry;
        *entry = largestNow;
        if (l == 0 && !largestNow) {
            freeLeaf(leafOf[node]);
            leafOf[node] = 0;
        }
        if (++l > top) return;
        entries = level[l - 1] + (node & ~dword{kFan - 1});
        node >>= kFanShift;
        entry = &level[l][node];
        if (oldValue < *entry) return; // the level below had a larger entry still
    }
}

// Sets the entry of step `key` (0 to empty it).
__attribute__((always_inline)) inline void TFreeIndex::setEntry(dword key, dword offset,
                                                                dword value) {
    const dword j = key >> kFanShift;
    dword id = leafOf[j];
    if (!id) {
        if (!value) return;
        id = newLeaf();
        if (!id) {
            usable = false;
            return;
        }
        leafOf[j] = id;
        reach(j);
    }
    Leaf* leaf = at(id);
    const dword d = key & (kFan - 1);
    const dword old = leaf->best[d];
    leaf->best[d] = value;
    leaf->link[d] = offset;
    changed(j, leaf->best, old, value);
}

// Enters the free block at `offset` of `size` bytes, which ends at `end`.
__attribute__((always_inline)) inline void TFreeIndex::enter(dword offset, dword size, dword end) {
    if (end == heapBytes) {
        tailOffset = offset;
        tailSize = size;
        return;
    }
    setEntry(end >> stepShift, offset, size + 1);
}

// Forgets the free block at `offset` that ends at `end`, if it is entered.
__attribute__((always_inline)) inline void TFreeIndex::forget(dword offset, dword end) {
    if (end == heapBytes) {
        if (offset == tailOffset) tailOffset = kNone;
        return;
    }
    const dword key = end >> stepShift;
    const dword id = leafOf[key >> kFanShift];
    if (!id) return;
    const Leaf* leaf = at(id);
    const dword d = key & (kFan - 1);
    if (!leaf->best[d] || leaf->link[d] != offset) return;
    setEntry(key, offset, 0);
}

void TFreeIndex::Add(dword offset, dword size) {
    if (usable) enter(offset, size, endOf(offset, size));
}

void TFreeIndex::Remove(dword offset, dword size) {
    if (usable) forget(offset, endOf(offset, size));
}

void TFreeIndex::Resize(dword offset, dword size, dword now, dword nowSize) {
    if (!usable) return;
    const dword end = endOf(offset, size), nowEnd = endOf(now, nowSize);
    const bool sameStep = (end >> stepShift) == (nowEnd >> stepShift);
    // A split right after first fit: the entry first fit found keeps its end.
    if (offset == foundOffset && sameStep && leafOf[foundLeaf] == foundId) {
        Leaf* leaf = at(foundId);
        const dword old = leaf->best[foundDigit];
        if (old == size + 1 && leaf->link[foundDigit] == offset) {
            foundOffset = kNone;
            leaf->best[foundDigit] = nowSize + 1;
            leaf->link[foundDigit] = now;
            changed(foundLeaf, leaf->best, old, nowSize + 1);
            return;
        }
    }
    // In the same step the entry changes in place; else the new one goes in first, so that a
    // leaf the two share is not given up and taken again.
    enter(now, nowSize, nowEnd);
    if (!sameStep) forget(offset, end);
}

dword TFreeIndex::FirstFit(std::uint64_t size) {
    if (!usable) return kNone;
    if (size >= kLargestHeap) return tailOffset != kNone && tailSize >= size ? tailOffset : kNone;
    const dword v = static_cast<dword>(size) + 1;
    dword node = 0;
    for (int l = top; l >= 0; --l) {
        const int i = firstAtLeast(level[l] + node * kFan, v);
        // Nothing on top: each entry is its node's largest. The last block is above all.
        if (i == kFan) return tailOffset != kNone && tailSize >= size ? tailOffset : kNone;
        node = node * kFan + static_cast<dword>(i);
    }
    const Leaf* leaf = at(leafOf[node]);
    const int d = firstAtLeast(leaf->best, v);
    foundLeaf = node;
    foundId = leafOf[node];
    foundDigit = d;
    foundOffset = leaf->link[d];
    return foundOffset;
}

bool TFreeIndex::Walk(bool (*visit)(void* context, dword offset, dword size), void* context) const {
    if (!usable) return false;
    for (dword j = 0; j <= highestLeaf; ++j) {
        const dword id = leafOf[j];
        if (!id) {
            if (level[0][j]) return false; // an entry for a leaf that is not there
            continue;
        }
        const Leaf* leaf = at(id);
        if (largest(leaf->best) != level[0][j]) return false;
        for (dword d = 0; d < kFan; ++d) {
            if (!leaf->best[d]) continue;
            const dword key = j << kFanShift | d;
            if (endOf(leaf->link[d], leaf->best[d] - 1) >> stepShift != key)
                return false; // under the wrong key
            if (!visit(context, leaf->link[d], leaf->best[d] - 1)) return false;
        }
    }
    // Every level up to the top holds the largest entry of each node below it.
    for (int l = 1; l <= top; ++l)
        for (dword j = 0; j <= highestLeaf >> (kFanShift * l); ++j)
            if (level[l][j] != largest(level[l - 1] + j * kFan)) return false;
    return tailOffset == kNone || visit(context, tailOffset, tailSize);
}
