// The blocks of objects made with new: their layout, finding an object's block again however
// the bytes around it were overwritten, and with the heap check on, the checks at release and
// the released objects held back, filled with a pattern, until their space is needed.
#include "tmemobj.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tmemblk.h"

// Reaches into the manager for its block checks.
struct TObjectAccess {
    static dword mask() { return MemMgr.guardMask; }
    static bool soundBlockAt(unsigned char* payload, MemBlkHead** block);
    static dword guardVerdict(MemBlkHead* b) { return MemMgr.validateBlock(b); }
    static void giveBack(unsigned char* payload) { MemMgr.releaseChecked(payload); }
    static void forbid(const void* p, dword size) { MemMgr.markForbidden(p, size, true); }
    static void allow(const void* p, dword size) { MemMgr.markForbidden(p, size, false); }
};

// A block of MemMgr with this payload, sound enough to be followed: within a heap, its header
// consistent, its footer repeating its size.
bool TObjectAccess::soundBlockAt(unsigned char* payload, MemBlkHead** block) {
    TMemoryManager& m = MemMgr;
    const dword below = m.debugAreaSize + kivmem::kHeadSize;
    if (!m.Owns(payload) || kivmem::addressOf(payload) - m.memAddr < below) return false;
    MemBlkHead* b = kivmem::headAt(payload - below);
    TMemoryManager::Heap heap;
    if (!m.heapHolding(b, heap) || !m.headerIntact(heap, b) || !m.chainIntact(heap, b))
        return false;
    *block = b;
    return true;
}

namespace {

constexpr dword kAlign = kivNEW_ALIGNMENT;
// The heap check's lower pad: the allocation site, the release site, then guard pattern.
constexpr dword kSiteBytes = sizeof(void*);
constexpr dword kCheckedLower = 48;
constexpr dword kPatternFrom = 2 * kSiteBytes; // where the pad's pattern starts
static_assert(kCheckedLower - kPatternFrom >= 32, "32 bytes below an object must be pattern");
// Offsets of an object from its payload: 1 to kAlign without the pad, past the pad with it.
constexpr dword kPlainMax = kAlign;
constexpr dword kCheckedMin = kCheckedLower + 1;
constexpr dword kCheckedMax = kCheckedLower + kAlign;

// What released objects are filled with while they are held back.
constexpr unsigned char kReleasedByte = 0xDF;
// Released objects held back at most, by count and by bytes.
constexpr dword kHeldMax = 256;
constexpr dword kHeldBytesMax = 1u << 20;

struct Held {
    unsigned char* object;
    unsigned char* payload;
    dword requested;
};
Held held[kHeldMax];
dword heldFirst = 0, heldCount = 0, heldBytes = 0;

dword lowerPad(dword offset) {
    return offset > kPlainMax ? kCheckedLower : 0;
}

const void* loadSite(const unsigned char* at) {
    const void* site;
    std::memcpy(&site, at, sizeof site);
    return site;
}
void storeSite(unsigned char* at, const void* site) {
    std::memcpy(at, &site, sizeof site);
}

bool allBytes(const unsigned char* p, dword count, unsigned char value) {
    for (dword i = 0; i < count; ++i)
        if (p[i] != value) return false;
    return true;
}

bool isPattern(const unsigned char* p, dword count, dword phase) {
    const dword mask = TObjectAccess::mask();
    for (dword i = 0; i < count; ++i)
        if (p[i] != static_cast<unsigned char>(mask >> (8 * ((phase + i) % 4)))) return false;
    return true;
}
// The pattern from `p` on, in the phase a word-by-word fill gives byte `phase` of a block.
void fillPattern(unsigned char* p, dword count, dword phase) {
    const dword mask = TObjectAccess::mask();
    for (dword i = 0; i < count; ++i)
        p[i] = static_cast<unsigned char>(mask >> (8 * ((phase + i) % 4)));
}

} // namespace

// An object's block as the heap check sees it.
struct TObjectView {
    unsigned char* object = nullptr;
    unsigned char* payload = nullptr; // null: no block of the heaps holds the object
    MemBlkHead* block = nullptr;
    dword offset = 0;
    dword requested = 0;
    bool offsetIntact = true; // the byte below the object named its block
    bool checked = false;     // laid out with the heap check's pad

    const void* allocationSite() const { return checked ? loadSite(payload) : nullptr; }
    const void* releaseSite() const { return checked ? loadSite(payload + kSiteBytes) : nullptr; }
    bool released() const { return kivmem::isFree(block) || releaseSite() != nullptr; }
};

namespace {

// The block of the program's manager whose payload starts `offset` bytes below the object, if
// that is a sound block of the size an object there would have.
bool tryOffset(unsigned char* object, dword offset, TObjectView& view) {
    const bool plain = offset >= 1 && offset <= kPlainMax;
    const bool checked = offset >= kCheckedMin && offset <= kCheckedMax;
    if (!plain && !checked) return false;
    unsigned char* payload = object - offset;
    MemBlkHead* block;
    if (!TObjectAccess::soundBlockAt(payload, &block)) return false;
    const dword lower = lowerPad(offset);
    if (block->size < lower + kAlign) return false;
    view.payload = payload;
    view.block = block;
    view.offset = offset;
    view.requested = block->size - lower - kAlign;
    view.checked = checked;
    return true;
}

// Finds the object's block: through the byte below it, or when that was overwritten, through
// every offset an object can have. Nothing outside the heaps is read.
TObjectView locate(void* p) {
    TObjectView view;
    view.object = static_cast<unsigned char*>(p);
    // The offset byte itself must lie in the arena before it can be read.
    if (!MemMgr.Owns(view.object - 1)) return view;
    if (tryOffset(view.object, view.object[-1], view)) return view;
    view.offsetIntact = false;
    for (dword offset = 1; offset <= kCheckedMax; ++offset) {
        if (offset > kPlainMax && offset < kCheckedMin) continue;
        if (tryOffset(view.object, offset, view)) return view;
    }
    view.payload = nullptr;
    return view;
}

// "object 0041A2D0 of 100 bytes, allocated at main (game.cpp:12)"
void nameObject(const TObjectView& v, char* out, std::size_t size) {
    int n = std::snprintf(out, size, "object %08X of %u bytes", kivmem::addressOf(v.object),
                          v.requested);
    if (n < 0 || static_cast<std::size_t>(n) >= size) return;
    if (const void* site = v.allocationSite()) {
        char where[kivmem::kSiteText];
        kivmem::describeSite(site, where, sizeof where);
        std::snprintf(out + n, size - n, ", allocated at %s", where);
    }
}

void reportObject(const char* when, const TObjectView& v, const char* what) {
    char name[2 * kivmem::kSiteText];
    nameObject(v, name, sizeof name);
    char line[4 * kivmem::kSiteText];
    std::snprintf(line, sizeof line, "TMemoryManager %s: %s: %s", when, name, what);
    kivmem::reportProblem(line);
}

// What the program wrote outside its object, as a verdict of guard-area bits: 1 below, 2 past.
dword outsideDamage(const TObjectView& v) {
    dword damage = TObjectAccess::guardVerdict(v.block);
    if (!v.offsetIntact) damage |= 1;
    if (v.checked &&
        !isPattern(v.payload + kPatternFrom, v.offset - 1 - kPatternFrom, kPatternFrom % 4))
        damage |= 1;
    const dword end = v.offset + v.requested;
    if (!isPattern(v.payload + end, v.block->size - end, end % 4)) damage |= 2;
    return damage;
}

const char* damageText(dword damage) {
    static const char* const texts[] = {"", "written below its start", "written past its end",
                                        "written below its start and past its end"};
    return texts[damage & 3];
}

void reportDamage(const char* when, const TObjectView& v, dword damage) {
    if (damage) reportObject(when, v, damageText(damage));
}

// Checks a released object held back and gives its block back.
void giveBackHeld(const Held& h, const char* when) {
    TObjectView v;
    v.object = h.object;
    if (!tryOffset(h.object, static_cast<dword>(h.object - h.payload), v)) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "TMemoryManager %s: the block of the object %08X, released, was overwritten",
                      when, kivmem::addressOf(h.object));
        kivmem::reportProblem(line);
        return; // its block cannot be trusted: it stays out of use
    }
    TObjectAccess::allow(v.payload, v.block->size);
    if (!allBytes(h.object, h.requested, kReleasedByte)) {
        char what[2 * kivmem::kSiteText];
        char where[kivmem::kSiteText];
        kivmem::describeSite(v.releaseSite(), where, sizeof where);
        std::snprintf(what, sizeof what, "written after its release at %s", where);
        reportObject(when, v, what);
    } else {
        reportDamage(when, v, outsideDamage(v));
    }
    TObjectAccess::giveBack(v.payload);
}

void giveBackOldest(const char* when) {
    Held h = held[heldFirst];
    heldFirst = (heldFirst + 1) % kHeldMax;
    --heldCount;
    heldBytes -= h.requested;
    giveBackHeld(h, when);
}

// Held back filled with a pattern, so that a write after the release is seen when it goes.
void holdBack(const TObjectView& v, const void* site) {
    if (v.requested > kHeldBytesMax) {
        TObjectAccess::giveBack(v.payload);
        return;
    }
    while (heldCount == kHeldMax || heldBytes + v.requested > kHeldBytesMax)
        giveBackOldest("delete");
    storeSite(v.payload + kSiteBytes, site ? site : reinterpret_cast<const void*>(1));
    std::memset(v.object, kReleasedByte, v.requested);
    TObjectAccess::forbid(v.payload, v.block->size); // the object, its pad and what follows it
    held[(heldFirst + heldCount) % kHeldMax] = Held{v.object, v.payload, v.requested};
    ++heldCount;
    heldBytes += v.requested;
}

void reportSecondRelease(const TObjectView& v, const void* site) {
    char again[kivmem::kSiteText], before[kivmem::kSiteText];
    kivmem::describeSite(site, again, sizeof again);
    char what[3 * kivmem::kSiteText];
    if (const void* first = v.releaseSite()) {
        kivmem::describeSite(first, before, sizeof before);
        std::snprintf(what, sizeof what, "released twice, at %s and before at %s", again, before);
    } else {
        std::snprintf(what, sizeof what, "released twice, at %s", again);
    }
    reportObject("delete", v, what);
}

} // namespace

void* TObjectBlocks::Allocate(std::size_t size, dword heap, const void* site) {
    const bool checking = TMemoryManager_Heap_Check;
    const dword lower = checking ? kCheckedLower : 0;
    if (size > UINT32_MAX - kAlign - lower) return nullptr;
    const dword bytes = static_cast<dword>(size) + lower + kAlign;
    unsigned char* payload = MemMgr.Allocate(bytes, heap);
    // Released objects held back give their space up before an allocation fails.
    while (!payload && heldCount) {
        while (heldCount)
            giveBackOldest("delete");
        payload = MemMgr.Allocate(bytes, heap);
    }
    if (!payload) return nullptr;
    auto at =
        (reinterpret_cast<std::uintptr_t>(payload) + lower + kAlign) & ~std::uintptr_t{kAlign - 1};
    auto* object = reinterpret_cast<unsigned char*>(at);
    const dword offset = static_cast<dword>(object - payload);
    // The object's bytes are not yet its own: the pattern may cover them, and the offset below.
    fillPattern(payload + bytes - kAlign, kAlign, (bytes - kAlign) % 4);
    if (checking) {
        storeSite(payload, site ? site : reinterpret_cast<const void*>(1));
        storeSite(payload + kSiteBytes, nullptr);
        fillPattern(payload + kPatternFrom, offset - 1 - kPatternFrom, kPatternFrom % 4);
    }
    object[-1] = static_cast<unsigned char>(offset);
    TObjectAccess::forbid(payload, offset);
    TObjectAccess::forbid(object + size, bytes - offset - static_cast<dword>(size));
    return object;
}

void TObjectBlocks::Release(void* p, const void* site) {
    TObjectView v = locate(p);
    if (!v.payload) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "TMemoryManager delete: %08X is no object in use: the byte below it was "
                      "overwritten and no block holds it",
                      kivmem::addressOf(p));
        kivmem::reportProblem(line);
        return;
    }
    if (v.released()) {
        // Without the check a second release is ignored, as DeAllocate ignores one.
        if (TMemoryManager_Heap_Check || v.checked) reportSecondRelease(v, site);
        return;
    }
    TObjectAccess::allow(v.payload, v.block->size);
    const dword damage = TMemoryManager_Heap_Check ? outsideDamage(v) : (v.offsetIntact ? 0 : 1);
    reportDamage("delete", v, damage);
    // A damaged block is named once: it is not held back to be checked again.
    if (TMemoryManager_Heap_Check && v.checked && !damage) {
        holdBack(v, site);
        return;
    }
    TObjectAccess::giveBack(v.payload);
}

void TObjectBlocks::DrainReleased(const char* when) {
    while (heldCount)
        giveBackOldest(when);
}

bool TObjectBlocks::DescribeBlock(unsigned char* payload, dword size, const void** site,
                                  dword* requested) {
    if (size < kCheckedLower + kAlign) return false;
    auto at = (reinterpret_cast<std::uintptr_t>(payload) + kCheckedLower + kAlign) &
              ~std::uintptr_t{kAlign - 1};
    const dword offset = static_cast<dword>(at - reinterpret_cast<std::uintptr_t>(payload));
    if (payload[offset - 1] != offset ||
        !isPattern(payload + kPatternFrom, offset - 1 - kPatternFrom, kPatternFrom % 4))
        return false;
    *site = loadSite(payload);
    *requested = size - kCheckedLower - kAlign;
    return true;
}

// Here, not beside the operators: the byte below an object is marked for AddressSanitizer.
unsigned char* BlockOfObject(void* object) {
    auto* at = static_cast<unsigned char*>(object);
    return at - at[-1];
}
