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
dword largest(const dword* best) {
    Quad a =
        larger(larger(quadAt(best), quadAt(best + 4)), larger(quadAt(best + 8), quadAt(best + 12)));
    a = larger(a, __builtin_shufflevector(a, a, 2, 3, 0, 1));
    a = larger(a, __builtin_shufflevector(a, a, 1, 0, 3, 2));
    return a[0];
}

// The first of a node's 16 entries that is at least v, or 16: four compares of four entries,
// packed into one mask of 16 bits.
int firstAtLeast(const dword* best, dword v) {
#if !defined(__x86_64__)
    for (int i = 0; i < 16; ++i)
        if (best[i] >= v) return i;
    return 16;
#else
    using Lanes = int __attribute__((vector_size(16)));
    using Halves = short __attribute__((vector_size(16)));
    using Bytes = char __attribute__((vector_size(16)));
    const Quad wanted = {v, v, v, v};
    const Lanes a = quadAt(best) >= wanted, b = quadAt(best + 4) >= wanted;
    const Lanes c = quadAt(best + 8) >= wanted, d = quadAt(best + 12) >= wanted;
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
    root = 0;
    usable = false;
    pathLow = kMaxLevels;
}

bool TFreeIndex::Reset(dword bytes, dword overhead) {
    if (!processorHasTheIndexLevel()) return false;
    heapBytes = bytes;
    blockOverhead = overhead;
    stepShift = 31 - __builtin_clz(overhead);
    tailOffset = kNone;
    tailSize = 0;
    // Every node is free again: no memory is needed to start over.
    chunkInUse = 0;
    chunkTaken = 0;
    freeList = 0;
    pathLow = kMaxLevels;
    levels = 1;
    root = newNode();
    usable = root != 0;
    return usable;
}

dword TFreeIndex::newNode() {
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
            const dword bytes = (dword{1} << (chunkCount + kChunkShift)) * sizeof(Node);
            void* memory = allocateLinear(bytes, &handles[chunkCount]);
            if (!memory) return 0;
            chunks[chunkCount++] = static_cast<Node*>(memory);
            chunkTaken = 0;
        }
        id =
            static_cast<dword>(reinterpret_cast<std::uintptr_t>(chunks[chunkInUse] + chunkTaken++));
    }
    std::memset(at(id)->best, 0, sizeof(Node::best));
    return id;
}

void TFreeIndex::freeNode(dword id) {
    at(id)->link[0] = freeList;
    freeList = id;
}

// Adds levels on top until the tree covers `key`; false when there is no memory for one.
bool TFreeIndex::cover(dword key) {
    while (levels < kMaxLevels && key >> (kFanShift * levels)) {
        const dword top = newNode();
        if (!top) return false;
        const dword below = largest(at(root)->best);
        if (below) {
            at(top)->best[0] = below;
            at(top)->link[0] = root;
        } else {
            freeNode(root);
        }
        root = top;
        ++levels;
        pathLow = kMaxLevels;
    }
    return true;
}

// The leaf whose entries cover `key`, starting from where the last path parts from this one;
// with `create`, missing nodes are made on the way (0 when there is no memory for one).
dword TFreeIndex::descend(dword key, bool create) {
    // A split right after first fit changes the entry first fit found.
    if (pathLow == 0 && key == pathKey) return path[0];
    if (key >> (kFanShift * levels)) {
        if (!create) return 0;
        if (!cover(key)) {
            pathLow = kMaxLevels;
            return 0;
        }
    }
    int level = levels - 1;
    dword node = root;
    if (pathLow < levels) {
        const dword differ = key ^ pathKey;
        int top = differ ? (31 - __builtin_clz(differ)) / kFanShift : 0;
        if (top < pathLow) top = pathLow;
        level = top;
        node = path[top];
    }
    path[level] = node;
    for (; level > 0; --level) {
        Node* n = at(node);
        const int d = digit(key, level);
        if (!n->best[d]) {
            if (!create) {
                pathKey = key;
                pathLow = level;
                return 0;
            }
            const dword child = newNode();
            if (!child) {
                pathLow = kMaxLevels;
                return 0;
            }
            n->link[d] = child;
        }
        node = n->link[d];
        path[level - 1] = node;
    }
    pathKey = key;
    pathLow = 0;
    return node;
}

// After the leaf entry of `key` (on the current path) went from oldValue to newValue: each
// level up takes the largest entry of the node below, as long as that changes. Only when the
// largest entry shrank must a node be looked at whole. A node left empty is released.
void TFreeIndex::update(dword key, dword oldValue, dword newValue) {
    for (int level = 0; level + 1 < levels; ++level) {
        dword& entry = at(path[level + 1])->best[digit(key, level + 1)];
        dword largestNow;
        if (newValue >= entry) {
            if (newValue == entry) return;
            largestNow = newValue;
        } else if (oldValue < entry) {
            return; // the largest entry below is neither the old nor the new value
        } else {
            largestNow = largest(at(path[level])->best);
            if (largestNow == entry) return;
        }
        oldValue = entry;
        newValue = largestNow;
        entry = largestNow;
        if (!largestNow) {
            freeNode(path[level]);
            pathLow = level + 1;
        }
    }
}

void TFreeIndex::treeAdd(dword offset, dword size) {
    const dword key = keyOf(offset, size);
    const dword leaf = descend(key, true);
    if (!leaf) {
        usable = false;
        return;
    }
    Node* n = at(leaf);
    const int d = digit(key, 0);
    const dword old = n->best[d];
    n->best[d] = size + 1;
    n->link[d] = offset;
    update(key, old, size + 1);
}

void TFreeIndex::treeRemove(dword offset, dword size) {
    const dword key = keyOf(offset, size);
    const dword leaf = descend(key, false);
    if (!leaf) return;
    Node* n = at(leaf);
    const int d = digit(key, 0);
    const dword old = n->best[d];
    if (!old || n->link[d] != offset) return;
    n->best[d] = 0;
    update(key, old, 0);
}

void TFreeIndex::Add(dword offset, dword size) {
    if (!usable) return;
    if (isTail(offset, size)) {
        tailOffset = offset;
        tailSize = size;
        return;
    }
    treeAdd(offset, size);
}

void TFreeIndex::Remove(dword offset, dword size) {
    if (!usable) return;
    if (isTail(offset, size)) {
        if (offset == tailOffset) tailOffset = kNone;
        return;
    }
    treeRemove(offset, size);
}

void TFreeIndex::Resize(dword offset, dword size, dword now, dword nowSize) {
    if (!usable) return;
    // With the same end the entry changes in place; else the new one goes in first, so that the
    // nodes the two share are not given up and taken again.
    const bool sameEnd = keyOf(offset, size) == keyOf(now, nowSize);
    Add(now, nowSize);
    if (!sameEnd) Remove(offset, size);
}

dword TFreeIndex::FirstFit(std::uint64_t size) {
    if (!usable || size >= 0xFFFFFFFFu) return kNone;
    const dword v = static_cast<dword>(size) + 1;
    dword node = root;
    for (int level = levels - 1;; --level) {
        const Node* n = at(node);
        const int i = firstAtLeast(n->best, v);
        // Nothing at the root: each entry is its child's largest. The last block is above all.
        if (i == kFan) {
            pathLow = kMaxLevels;
            return tailOffset != kNone && tailSize >= size ? tailOffset : kNone;
        }
        path[level] = node; // the split that follows changes this very entry
        if (level == 0) {
            pathKey = keyOf(n->link[i], n->best[i] - 1);
            pathLow = 0;
            return n->link[i];
        }
        node = n->link[i];
    }
}

bool TFreeIndex::Walk(bool (*visit)(void* context, dword offset, dword size), void* context) const {
    return usable && walkNode(root, levels - 1, 0, visit, context) &&
           (tailOffset == kNone || visit(context, tailOffset, tailSize));
}

bool TFreeIndex::walkNode(dword id, int level, dword prefix,
                          bool (*visit)(void* context, dword offset, dword size),
                          void* context) const {
    const Node* n = at(id);
    for (int i = 0; i < kFan; ++i) {
        if (!n->best[i]) continue;
        const dword key = prefix << kFanShift | static_cast<dword>(i);
        if (level == 0) {
            if (keyOf(n->link[i], n->best[i] - 1) != key) return false; // under the wrong key
            if (!visit(context, n->link[i], n->best[i] - 1)) return false;
            continue;
        }
        if (largest(at(n->link[i])->best) != n->best[i]) return false;
        if (!walkNode(n->link[i], level - 1, key, visit, context)) return false;
    }
    return true;
}
