// The flat address space: conventional memory at its own addresses, extended memory below 4 GB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::memory {

constexpr std::uintptr_t kConventionalBase = 0x10000; // below: the BIOS's own, not mapped
constexpr std::uintptr_t kConventionalEnd = 0x110000; // one past the high memory area
constexpr std::size_t kMaxRamMb = 2048;
// The video card's range inside conventional memory: the card maps it, not this module.
constexpr std::uintptr_t kVideoBase = 0xA0000;
constexpr std::uintptr_t kVideoEnd = 0xC0000;

// Maps both areas or ends the program with one line saying which mapping failed and why.
void map(std::size_t ram_mb);
// Both areas as at power-up: zeroed, except the card's range, which is the card's to blank.
void reset();
// Gives back both areas and the addresses under the card's range; map() may be called again.
void shutdown();

unsigned char* extended_base();
std::size_t extended_size();

} // namespace pc::memory
