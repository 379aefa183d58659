// The video cards the machine can have: each profile is a row of data, the card and its VESA
// BIOS answer from it. KIVPC_CARD names one; the first is the default.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::card_profiles {

// A window as the BIOS reports it (4F01h's attributes and segment). Attribute bit 0 says the
// window exists, bit 1 readable, bit 2 writable. A window the BIOS does not flag but gives a
// segment is still there in the hardware, readable and writable: the report is what is wrong.
struct Window {
    std::uint8_t attributes = 0;
    std::uint16_t segment = 0;
};

enum Attributes : std::uint8_t {
    kExists = 0b001,
    kReadable = 0b010,
    kWritable = 0b100,
    kReadWrite = kExists | kReadable | kWritable,
};

enum class ModeList {
    terminated,        // in ROM, ended by FFFFh
    unterminated,      // in ROM, no end marker before the memory that follows it
    in_transfer_block, // in the caller's 512-byte 4F00h block (a VBE 2.0 habit)
    with_others,       // in ROM, ended by FFFFh, with 62 modes of other kinds before these
};

// Entries a long mode list holds before the profile's own modes.
constexpr std::size_t kLongListOthers = 62;

constexpr std::size_t kMaxModes = 8;

struct Profile {
    const char* name;
    const char* summary;
    std::uint16_t vbe_version;    // 0: no VESA BIOS at all
    std::uint32_t memory_kb;      // what the card has
    std::uint16_t total_memory;   // what 4F00h says, in 64 KB blocks
    std::uint16_t granularity_kb; // what 4F01h says; the hardware takes 0 as 64
    Window a, b;
    ModeList mode_list;
    bool scan_line_settable;                // 4F06h may set the logical scan line
    std::uint16_t modes[kMaxModes];         // the VESA modes it offers, ended by 0
    std::uint16_t fixed_scan_line_mode = 0; // a mode whose scan line 4F06h cannot change
};

// All the profiles, the default first.
const Profile* all(std::size_t* count);
// The profile of that name, or null.
const Profile* find(const char* name);

} // namespace pc::card_profiles
