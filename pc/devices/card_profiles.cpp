/*
 * Holds a constant table of card descriptions and hands out read-only pointers into it, either to
 * the whole table with its length or to one row picked by name. The rows are built from plain
 * values, so both lookups work without any setup call and keep no state between calls. Row order
 * matters, because the first row serves as the default. Most rows change one trait of that first
 * card, so a new one is easiest to write by copying it and altering what differs.
 */
#include "pc/devices/card_profiles.h"

#include <cstring>

namespace pc::card_profiles {
namespace {

// Both fields matter here: the zero segment is what separates a window that isn't there from one
// the BIOS merely fails to flag, such as the {0, 0xA000} of "unflagged-windows".
constexpr Window kAbsent{0, 0};
// The attributes come to 0b111: exists, readable and writable.
constexpr Window kA{kReadWrite, 0xA000};

// clang-format off
constexpr Profile kProfiles[] = {
    {"vbe2-2mb", "VBE 2.0, 2 MB, 64 KB granularity, window A read/write at A000h (the default)",
     0x0200, 2048, 32, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"vbe2-1mb", "VBE 2.0, 1 MB, 64 KB granularity, window A read/write at A000h",
     0x0200, 1024, 16, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"vbe2-4mb", "VBE 2.0, 4 MB, 64 KB granularity, window A read/write, also 1280 x 1024",
     0x0200, 4096, 64, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105, 0x107}},
    {"read-a-write-b", "VBE 2.0, 2 MB, window A read-only at A000h, window B write-only at B000h",
     0x0200, 2048, 32, 64, {kExists | kReadable, 0xA000}, {kExists | kWritable, 0xB000},
     ModeList::terminated, true, {0x100, 0x101, 0x103, 0x105}},
    {"two-windows", "VBE 2.0, 2 MB, windows A at A000h and B at B000h, both read/write",
     0x0200, 2048, 32, 64, kA, {kReadWrite, 0xB000}, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"unflagged-windows", "VBE 2.0, 2 MB, no window flagged usable, WinASegment A000h",
     0x0200, 2048, 32, 64, {0, 0xA000}, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"granularity-0", "VBE 2.0, 2 MB, granularity reported as 0 (the hardware's is 64 KB)",
     0x0200, 2048, 32, 0, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"granularity-4k", "VBE 2.0, 2 MB, 4 KB granularity",
     0x0200, 2048, 32, 4, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"total-memory-0", "VBE 2.0, 1 MB that the controller block reports as 0 blocks",
     0x0200, 1024, 0, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"fixed-scan-line", "VBE 2.0, 2 MB, refuses to set the logical scan line",
     0x0200, 2048, 32, 64, kA, kAbsent, ModeList::terminated, false,
     {0x100, 0x101, 0x103, 0x105}},
    {"no-list-end", "VBE 2.0, 2 MB, mode list without the FFFFh end marker",
     0x0200, 2048, 32, 64, kA, kAbsent, ModeList::unterminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"list-in-block", "VBE 2.0, 2 MB, mode list inside the caller's 512-byte block",
     0x0200, 2048, 32, 64, kA, kAbsent, ModeList::in_transfer_block, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"vbe12-1mb", "VBE 1.2, 1 MB, 64 KB granularity, window A read/write: no VBE 2.0 block",
     0x0102, 1024, 16, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"vbe2-512kb", "VBE 2.0, 512 KB: no 1024 x 768, and 800 x 600 only at an 800-byte line",
     0x0200, 512, 8, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"window-b-only", "VBE 2.0, 2 MB, only window B, read/write at A000h",
     0x0200, 2048, 32, 64, kAbsent, {kReadWrite, 0xA000}, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"long-mode-list", "VBE 2.0, 2 MB, 66 modes listed: 800 x 600 and 1024 x 768 past entry 64",
     0x0200, 2048, 32, 64, kA, kAbsent, ModeList::with_others, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"scan-line-800", "VBE 2.0, 2 MB, keeps 800 x 600 at an 800-byte line: rows cross banks",
     0x0200, 2048, 32, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}, 0x103},
    {"vbe11", "VBE 1.1, 1 MB, 64 KB granularity, window A read/write at A000h",
     0x0101, 1024, 16, 64, kA, kAbsent, ModeList::terminated, true,
     {0x100, 0x101, 0x103, 0x105}},
    {"no-vesa", "a plain VGA with 256 KB: no VESA BIOS",
     0x0000, 256, 0, 0, kAbsent, kAbsent, ModeList::terminated, false, {}},
};
// clang-format on

} // namespace

// Writes through `count` unconditionally, so it must point to a real object. The length is worked
// out from the array's size, so adding or removing a row needs no change here.
const Profile* all(std::size_t* count) {
    *count = sizeof kProfiles / sizeof kProfiles[0];
    // The rows have static storage: the pointer stays valid until the program ends and the caller
    // frees nothing.
    return kProfiles;
}

// The match is exact and case-sensitive, so "vbe2" or "VBE2-2MB" finds nothing. `name` must be a
// terminated string, not null, since it goes straight to strcmp.
const Profile* find(const char* name) {
    // Iterating by reference is essential, as the address returned must be that of the table's row
    // and not of a loop copy. Were two rows to share a name, the earlier would win.
    for (const Profile& p : kProfiles)
        if (std::strcmp(p.name, name) == 0) return &p;
    // An unknown name doesn't fall back to the default row; the caller has to handle null.
    return nullptr;
}

} // namespace pc::card_profiles
