#include "pc/dosheap.h"

#include <cstdint>

#include "pc/dos.h"
#include "pc/machine.h"

namespace pc::dosheap {
namespace {

// Every piece starts with this header; its size includes the header and is a multiple of 16,
// so payloads are 16-byte aligned. prev_size lets a release find the piece before it. Free
// pieces are also linked in address order, so that a request looks at free pieces only: the
// memory manager's probe takes thousands of pieces and would otherwise walk them all each time.
struct Piece {
    std::size_t size;
    std::size_t prev_size; // 0 for the first piece
    std::size_t used;      // 1 when allocated
    std::size_t magic;
    Piece* next_free; // free pieces only: the next and the previous free piece by address
    Piece* prev_free;
};
static_assert(sizeof(Piece) == 48);

constexpr std::size_t kMagic = 0x4B49564450434850u; // marks a piece header as ours
constexpr std::size_t kGranule = 16;

unsigned char* heapBase = nullptr;
unsigned char* heapEnd = nullptr;
Piece* firstFree = nullptr;

Piece* pieceAt(unsigned char* p) {
    return reinterpret_cast<Piece*>(p);
}
unsigned char* bytes(Piece* p) {
    return reinterpret_cast<unsigned char*>(p);
}
Piece* next(Piece* p) {
    unsigned char* n = bytes(p) + p->size;
    return n < heapEnd ? pieceAt(n) : nullptr;
}
Piece* prev(Piece* p) {
    return p->prev_size ? pieceAt(bytes(p) - p->prev_size) : nullptr;
}

void setSize(Piece* p, std::size_t size) {
    p->size = size;
    if (Piece* n = next(p)) n->prev_size = size;
}

// Puts `p` into the free list between `before` (null: at the head) and before's successor.
void linkAfter(Piece* before, Piece* p) {
    Piece* after = before ? before->next_free : firstFree;
    p->prev_free = before;
    p->next_free = after;
    (before ? before->next_free : firstFree) = p;
    if (after) after->prev_free = p;
}

void unlink(Piece* p) {
    (p->prev_free ? p->prev_free->next_free : firstFree) = p->next_free;
    if (p->next_free) p->next_free->prev_free = p->prev_free;
}

// The free piece before p by address: the nearest one found walking back, or null.
Piece* freeBefore(Piece* p) {
    for (Piece* q = prev(p); q; q = prev(q))
        if (!q->used) return q;
    return nullptr;
}

} // namespace

void init(unsigned char* base, std::size_t size) {
    heapBase = base;
    heapEnd = base + (size / kGranule) * kGranule;
    Piece* first = pieceAt(base);
    *first = Piece{static_cast<std::size_t>(heapEnd - heapBase), 0, 0, kMagic, nullptr, nullptr};
    firstFree = first;
}

void* allocate(std::size_t size) {
    if (!heapBase || size > static_cast<std::size_t>(heapEnd - heapBase)) return nullptr;
    std::size_t need = (size + sizeof(Piece) + kGranule - 1) / kGranule * kGranule;
    for (Piece* p = firstFree; p; p = p->next_free) {
        if (p->size < need) continue;
        if (p->size - need >= sizeof(Piece) + kGranule) {
            std::size_t rest = p->size - need;
            p->size = need;
            Piece* tail = next(p);
            *tail = Piece{0, need, 0, kMagic, nullptr, nullptr};
            setSize(tail, rest);
            linkAfter(p, tail);
        }
        unlink(p);
        p->used = 1;
        return bytes(p) + sizeof(Piece);
    }
    return nullptr;
}

void release(void* block) {
    auto* payload = static_cast<unsigned char*>(block);
    if (!payload || payload < heapBase + sizeof(Piece) || payload >= heapEnd) return;
    Piece* p = pieceAt(payload - sizeof(Piece));
    if (p->magic != kMagic || !p->used) return;
    p->used = 0;
    Piece* before = prev(p);
    if (before && !before->used) {
        // Joins the free piece before it, which keeps its place in the list.
        setSize(before, before->size + p->size);
        p->magic = 0;
        p = before;
    } else {
        Piece* n = next(p);
        // A free piece right after takes p's place in the list; else p goes in by address.
        linkAfter(n && !n->used ? n->prev_free : freeBefore(p), p);
    }
    if (Piece* n = next(p); n && !n->used) {
        unlink(n);
        n->magic = 0;
        setSize(p, p->size + n->size);
    }
}

std::size_t largest_free() {
    std::size_t best = 0;
    for (Piece* p = firstFree; p; p = p->next_free)
        if (p->size - sizeof(Piece) > best) best = p->size - sizeof(Piece);
    return best;
}

std::size_t total_free() {
    std::size_t sum = 0;
    for (Piece* p = firstFree; p; p = p->next_free)
        sum += p->size - sizeof(Piece);
    return sum;
}

} // namespace pc::dosheap

namespace dos {

void* malloc(std::size_t size) {
    pc::boot();
    return pc::dosheap::allocate(size);
}

void free(void* block) {
    pc::boot();
    pc::dosheap::release(block);
}

} // namespace dos
