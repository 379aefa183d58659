#include "pc/firmware/dosheap.h"

#include <cstdint>

#include "pc/dos.h"

namespace pc::dosheap {
namespace {

// The pieces are described beside the heap, not in it: taking a piece then touches none of its
// memory, so the memory manager's probe, which takes a piece of every megabyte in turn, does
// not make the host hand over a page for each. Pieces are linked by address, and free pieces
// again among themselves, so that a request looks at free pieces only.
struct Piece {
    std::size_t start;                  // offset from the heap's base; a multiple of 16
    std::size_t size;                   // bytes, a multiple of 16
    std::uint32_t prev, next;           // neighbours by address
    std::uint32_t prev_free, next_free; // free pieces only: the free neighbours by address
    bool used;
};

constexpr std::uint32_t kNil = UINT32_MAX;
constexpr std::size_t kGranule = 16;
constexpr std::uint32_t kMaxPieces = 32768; // twice what the probe can take
constexpr unsigned kMostSlotBits = 16;      // 65536 slots: twice the pieces
constexpr unsigned kFewestSlotBits = 8;

unsigned char* heapBase = nullptr;
std::size_t heapBytes = 0;
Piece pieces[kMaxPieces];
std::uint32_t piecesMade = 0;
std::uint32_t spare = kNil; // records given back, linked through next
std::uint32_t firstFree = kNil;
// A used piece by its start: open addressing, record + 1 in each slot, 0 for none. The table
// uses only its first slotCount entries, doubled whenever it is half full, so that a start-up
// that takes a few pieces touches a page of it rather than every page.
std::uint32_t slots[std::uint32_t{1} << kMostSlotBits];
unsigned slotBits = kFewestSlotBits;
std::uint32_t slotCount = std::uint32_t{1} << kFewestSlotBits;
std::uint32_t piecesUsed = 0;

std::uint32_t slotOf(std::size_t start) {
    return static_cast<std::uint32_t>(((start / kGranule) * 0x9E3779B97F4A7C15u) >>
                                      (64 - slotBits));
}

void place(std::uint32_t p) {
    std::uint32_t s = slotOf(pieces[p].start);
    while (slots[s])
        s = (s + 1) % slotCount;
    slots[s] = p + 1;
}

// Spreads the used pieces over twice as many slots.
void growTable() {
    for (std::uint32_t s = 0; s < slotCount; ++s)
        slots[s] = 0;
    ++slotBits;
    slotCount *= 2;
    for (std::uint32_t p = 0; p < piecesMade; ++p)
        if (pieces[p].used) place(p);
}

// The caller has marked p used.
void remember(std::uint32_t p) {
    if (++piecesUsed * 2 > slotCount && slotBits < kMostSlotBits) {
        growTable(); // places p too
        return;
    }
    place(p);
}

// The used piece that starts at `start`, or kNil.
std::uint32_t find(std::size_t start) {
    for (std::uint32_t s = slotOf(start); slots[s]; s = (s + 1) % slotCount)
        if (pieces[slots[s] - 1].start == start) return slots[s] - 1;
    return kNil;
}

// Takes the piece out of the table, moving later entries of its run back so that every lookup
// still finds its entry before an empty slot.
void forget(std::uint32_t p) {
    std::uint32_t s = slotOf(pieces[p].start);
    while (slots[s] != p + 1)
        s = (s + 1) % slotCount;
    slots[s] = 0;
    --piecesUsed;
    for (std::uint32_t n = (s + 1) % slotCount; slots[n]; n = (n + 1) % slotCount) {
        const std::uint32_t home = slotOf(pieces[slots[n] - 1].start);
        // The entry at n may move to the hole at s when its home is not in (s, n].
        const bool between = s < n ? (home > s && home <= n) : (home > s || home <= n);
        if (!between) {
            slots[s] = slots[n];
            slots[n] = 0;
            s = n;
        }
    }
}

std::uint32_t newRecord() {
    if (spare != kNil) {
        const std::uint32_t p = spare;
        spare = pieces[p].next;
        return p;
    }
    return piecesMade < kMaxPieces ? piecesMade++ : kNil;
}

void dropRecord(std::uint32_t p) {
    pieces[p].next = spare;
    spare = p;
}

// Puts `p` into the free list after `before` (kNil: at the head).
void linkAfter(std::uint32_t before, std::uint32_t p) {
    const std::uint32_t after = before != kNil ? pieces[before].next_free : firstFree;
    pieces[p].prev_free = before;
    pieces[p].next_free = after;
    (before != kNil ? pieces[before].next_free : firstFree) = p;
    if (after != kNil) pieces[after].prev_free = p;
}

void unlink(std::uint32_t p) {
    const Piece& piece = pieces[p];
    (piece.prev_free != kNil ? pieces[piece.prev_free].next_free : firstFree) = piece.next_free;
    if (piece.next_free != kNil) pieces[piece.next_free].prev_free = piece.prev_free;
}

// The nearest free piece before p by address, or kNil.
std::uint32_t freeBefore(std::uint32_t p) {
    for (std::uint32_t q = pieces[p].prev; q != kNil; q = pieces[q].prev)
        if (!pieces[q].used) return q;
    return kNil;
}

// Joins the piece after p into p; the caller has taken it out of the free list, if it was in.
void joinNext(std::uint32_t p) {
    const std::uint32_t n = pieces[p].next;
    pieces[p].size += pieces[n].size;
    pieces[p].next = pieces[n].next;
    if (pieces[n].next != kNil) pieces[pieces[n].next].prev = p;
    dropRecord(n);
}

} // namespace

void init(unsigned char* base, std::size_t size) {
    // Only the slots of pieces still in use can be set.
    for (std::uint32_t p = 0; p < piecesMade; ++p)
        if (pieces[p].used) forget(p);
    slotBits = kFewestSlotBits;
    slotCount = std::uint32_t{1} << kFewestSlotBits;
    piecesUsed = 0;
    heapBase = base;
    heapBytes = (size / kGranule) * kGranule;
    piecesMade = 0;
    spare = kNil;
    firstFree = kNil;
    if (!heapBytes) return;
    const std::uint32_t first = newRecord();
    pieces[first] = Piece{0, heapBytes, kNil, kNil, kNil, kNil, false};
    firstFree = first;
}

void* allocate(std::size_t size) {
    if (!heapBase || size > heapBytes) return nullptr;
    const std::size_t need = size ? (size + kGranule - 1) / kGranule * kGranule : kGranule;
    for (std::uint32_t p = firstFree; p != kNil; p = pieces[p].next_free) {
        if (pieces[p].size < need) continue;
        if (pieces[p].size > need) {
            const std::uint32_t tail = newRecord();
            if (tail == kNil) return nullptr; // no record left to describe the rest
            Piece& piece = pieces[p];
            pieces[tail] =
                Piece{piece.start + need, piece.size - need, p, piece.next, kNil, kNil, false};
            if (piece.next != kNil) pieces[piece.next].prev = tail;
            piece.next = tail;
            piece.size = need;
            linkAfter(p, tail);
        }
        unlink(p);
        pieces[p].used = true;
        remember(p);
        return heapBase + pieces[p].start;
    }
    return nullptr;
}

void release(void* block) {
    auto* payload = static_cast<unsigned char*>(block);
    if (!payload || !heapBase || payload < heapBase || payload >= heapBase + heapBytes) return;
    std::uint32_t p = find(static_cast<std::size_t>(payload - heapBase));
    if (p == kNil) return; // not a piece's start, or not in use
    forget(p);
    pieces[p].used = false;
    const std::uint32_t before = pieces[p].prev;
    if (before != kNil && !pieces[before].used) {
        joinNext(before); // the free piece before keeps its place in the list
        p = before;
    } else {
        const std::uint32_t n = pieces[p].next;
        // A free piece right after takes p's place in the list; else p goes in by address.
        linkAfter(n != kNil && !pieces[n].used ? pieces[n].prev_free : freeBefore(p), p);
    }
    const std::uint32_t n = pieces[p].next;
    if (n != kNil && !pieces[n].used) {
        unlink(n);
        joinNext(p);
    }
}

std::size_t largest_free() {
    std::size_t best = 0;
    for (std::uint32_t p = firstFree; p != kNil; p = pieces[p].next_free)
        if (pieces[p].size > best) best = pieces[p].size;
    return best;
}

std::size_t total_free() {
    std::size_t sum = 0;
    for (std::uint32_t p = firstFree; p != kNil; p = pieces[p].next_free)
        sum += pieces[p].size;
    return sum;
}

} // namespace pc::dosheap
