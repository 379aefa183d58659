#include "pc/firmware/bios_rom.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "pc/base/ending.h"
#include "pc/base/fault.h"

namespace pc::bios_rom {
namespace {

constexpr std::uintptr_t kRomBase = 0xF0000;
constexpr std::size_t kRomBytes = 64 * 1024;
constexpr std::uintptr_t kDateAt = 0xFFF5;  // "MM/DD/YY", where programs look for it
constexpr std::uintptr_t kModelAt = 0xFFFE; // the model byte: FCh, an AT-class machine
constexpr unsigned char kModelAtClass = 0xFC;

bool describe(fault::Line& line, std::uintptr_t address, bool) {
    if (address < kRomBase || address >= kRomBase + kRomBytes) return false;
    line.add(" in the system BIOS ROM, which is read-only");
    return true;
}

} // namespace

void init() {
    auto* rom = reinterpret_cast<unsigned char*>(kRomBase);
    std::memcpy(rom + kDateAt, "12/20/26", 8);
    rom[kModelAt] = kModelAtClass;
    if (mprotect(rom, kRomBytes, PROT_READ) != 0)
        fail(1, "cannot make the system BIOS ROM read-only");
    fault::add_describer(describe);
}

} // namespace pc::bios_rom
