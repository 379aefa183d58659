// MemCopy, MemSet and MemCmp: short runs done here, long ones by the C library.
#include <cstdint>
#include <cstring>

#include "tmemmgr.h"

namespace {

// Runs of up to 64 bytes are done here: the call into the C library costs more than the work.
// Both ends are loaded before anything is stored, so a copy down over its own source (the
// memory manager's moves into the block before) stays right.
constexpr std::size_t kivSHORT_RUN = 64;
using Lane = unsigned char __attribute__((vector_size(16)));

template <typename Unit> Unit loadUnit(const unsigned char* p) {
    Unit v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <typename Unit> void storeUnit(unsigned char* p, Unit v) {
    __builtin_memcpy(p, &v, sizeof v);
}
bool noBits(Lane v) {
    std::uint64_t halves[2];
    __builtin_memcpy(halves, &v, sizeof v);
    return (halves[0] | halves[1]) == 0;
}

// A unit from each end of the run; for count in [sizeof(Unit), 2 * sizeof(Unit)] they cover it.
template <typename Unit> void copyEnds(unsigned char* d, const unsigned char* s, std::size_t n) {
    const Unit head = loadUnit<Unit>(s);
    const Unit tail = loadUnit<Unit>(s + n - sizeof(Unit));
    storeUnit(d, head);
    storeUnit(d + n - sizeof(Unit), tail);
}
void copyShort(unsigned char* d, const unsigned char* s, std::size_t n) {
    if (n >= 32) {
        const Lane a = loadUnit<Lane>(s), b = loadUnit<Lane>(s + 16);
        const Lane c = loadUnit<Lane>(s + n - 32), e = loadUnit<Lane>(s + n - 16);
        storeUnit(d, a);
        storeUnit(d + 16, b);
        storeUnit(d + n - 32, c);
        storeUnit(d + n - 16, e);
    } else if (n >= 16) {
        copyEnds<Lane>(d, s, n);
    } else if (n >= 8) {
        copyEnds<std::uint64_t>(d, s, n);
    } else if (n >= 4) {
        copyEnds<dword>(d, s, n);
    } else if (n >= 2) {
        copyEnds<std::uint16_t>(d, s, n);
    } else if (n) {
        d[0] = s[0];
    }
}

template <typename Unit>
bool sameEnds(const unsigned char* a, const unsigned char* b, std::size_t n) {
    return ((loadUnit<Unit>(a) ^ loadUnit<Unit>(b)) |
            (loadUnit<Unit>(a + n - sizeof(Unit)) ^ loadUnit<Unit>(b + n - sizeof(Unit)))) == 0;
}
bool equalShort(const unsigned char* a, const unsigned char* b, std::size_t n) {
    if (n >= 32) {
        const Lane diff = (loadUnit<Lane>(a) ^ loadUnit<Lane>(b)) |
                          (loadUnit<Lane>(a + 16) ^ loadUnit<Lane>(b + 16)) |
                          (loadUnit<Lane>(a + n - 32) ^ loadUnit<Lane>(b + n - 32)) |
                          (loadUnit<Lane>(a + n - 16) ^ loadUnit<Lane>(b + n - 16));
        return noBits(diff);
    }
    if (n >= 16)
        return noBits((loadUnit<Lane>(a) ^ loadUnit<Lane>(b)) |
                      (loadUnit<Lane>(a + n - 16) ^ loadUnit<Lane>(b + n - 16)));
    if (n >= 8) return sameEnds<std::uint64_t>(a, b, n);
    if (n >= 4) return sameEnds<dword>(a, b, n);
    if (n >= 2) return sameEnds<std::uint16_t>(a, b, n);
    return !n || a[0] == b[0];
}

// Stores one byte value into a short run, both ends first as in copyShort.
void fillShort(unsigned char* d, unsigned char value, std::size_t n) {
    if (n >= 16) {
        Lane v;
        for (std::size_t i = 0; i < sizeof v; ++i)
            v[i] = value;
        storeUnit(d, v);
        storeUnit(d + n - 16, v);
        if (n > 32) {
            storeUnit(d + 16, v);
            storeUnit(d + n - 32, v);
        }
    } else if (n >= 8) {
        const std::uint64_t w = value * 0x0101010101010101u;
        storeUnit(d, w);
        storeUnit(d + n - 8, w);
    } else if (n >= 4) {
        const dword w = value * 0x01010101u;
        storeUnit(d, w);
        storeUnit(d + n - 4, w);
    } else if (n >= 2) {
        const auto w = static_cast<std::uint16_t>(value * 0x0101u);
        storeUnit(d, w);
        storeUnit(d + n - 2, w);
    } else if (n) {
        d[0] = value;
    }
}

void fillBytes(unsigned char* d, unsigned char value, std::size_t count) {
    if (count > kivSHORT_RUN)
        std::memset(d, value, count);
    else
        fillShort(d, value, count);
}

#ifdef KIV20_CONSOLE
// For the console build's 16- and 32-bit fills: stores `count` bytes of the repeating four-byte
// pattern, the first bytes word by word, then the filled part copied after itself until the run
// is full.
void fillPattern(unsigned char* d, dword pattern, std::size_t count) {
    if ((pattern & 0xFF) * 0x01010101u == pattern) {
        fillBytes(d, static_cast<unsigned char>(pattern), count);
        return;
    }
    constexpr std::size_t seed = 64;
    std::size_t i = 0;
    for (; i + 4 <= count && i < seed; i += 4)
        storeUnit(d + i, pattern);
    if (i < seed) {
        // The whole run was shorter than the seed: the last one to three bytes.
        if (count & 2) {
            storeUnit(d + i, static_cast<std::uint16_t>(pattern));
            i += 2;
        }
        if (count & 1) d[i] = static_cast<unsigned char>(pattern);
        return;
    }
    // i is a whole number of patterns, so every copy continues the pattern where it stands.
    while (i < count) {
        const std::size_t step = count - i < i ? count - i : i;
        std::memcpy(d + i, d, step);
        i += step;
    }
}
#endif

// The engine's routine copies 32-bit words lowest address first, then a 16-bit unit, then a byte.
// Up over its own source that order shows in the result, and programs written against it may
// rely on what it gives, so such a copy gives exactly those bytes. Fewer than four bytes apart a
// word is read before all of it was stored, so the steps are taken as they stand.
void copyWordByWord(unsigned char* d, const unsigned char* s, std::size_t count) {
    std::size_t i = 0;
    for (; count - i >= 4; i += 4)
        storeUnit(d + i, loadUnit<dword>(s + i));
    if (count & 2) {
        storeUnit(d + i, loadUnit<std::uint16_t>(s + i));
        i += 2;
    }
    if (count & 1) d[i] = s[i];
}

// From four bytes apart on, every unit is read after all of it was stored, so the result is
// the first `distance` bytes of the source repeated: copied in ever longer pieces that never
// overlap, each a whole number of repetitions, so each continues the pattern.
// Kept out of line: the usual copies need none of its registers saved on the way in.
__attribute__((noinline)) void copyUpOverSource(unsigned char* d, const unsigned char* s,
                                                std::size_t distance, std::size_t count) {
    if (distance < 4) {
        copyWordByWord(d, s, count);
        return;
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = distance + done < count - done ? distance + done : count - done;
        std::memcpy(d + done, s, piece);
        done += piece;
    }
}

// Long runs go to the C library, whose routines are tuned to this processor; memmove because a
// copy down over an overlapping source must come out as if done lowest address first.
void copyBytes(unsigned char* d, const unsigned char* s, std::size_t count) {
    const std::size_t distance =
        reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(s);
    if (distance != 0 && distance < count)
        copyUpOverSource(d, s, distance, count);
    else if (count <= kivSHORT_RUN)
        copyShort(d, s, count);
    else
        std::memmove(d, s, count);
}

bool equalBytes(const unsigned char* a, const unsigned char* b, std::size_t count) {
    return count <= kivSHORT_RUN ? equalShort(a, b, count) : std::memcmp(a, b, count) == 0;
}

} // namespace

#ifndef KIV20_CONSOLE
void MemCopy(void* dest, void* src, dword count) {
    copyBytes(static_cast<unsigned char*>(dest), static_cast<const unsigned char*>(src), count);
}
void MemSet(void* dest, unsigned char value, dword count) {
    fillBytes(static_cast<unsigned char*>(dest), value, count);
}
bool MemCmp(void* a, void* b, dword count) {
    return equalBytes(static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b),
                      count);
}
#else
void MemCopy(unsigned char* dest, unsigned char* src, dword count) {
    copyBytes(dest, src, count);
}
void MemSet(unsigned char* dest, unsigned char value, dword count) {
    fillBytes(dest, value, count);
}
void MemSet(unsigned char* dest, unsigned short value, dword count) {
    fillPattern(dest, value * 0x00010001u, std::size_t{count} * 2);
}
void MemSet(unsigned char* dest, dword value, dword count) {
    fillPattern(dest, value, std::size_t{count} * 4);
}
void MemSet(unsigned char* dest, unsigned long value, dword count) {
    MemSet(dest, static_cast<dword>(value), count);
}
bool MemCmp(unsigned char* a, unsigned char* b, dword count) {
    return equalBytes(a, b, count);
}
#endif
