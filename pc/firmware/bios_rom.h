// The system BIOS ROM at F000:0000-F000:FFFF: read-only, as ROM is, so that a stray write ends
// the program with a line saying where it went instead of landing unnoticed.
#pragma once

namespace pc::bios_rom {

// Lays out the ROM's identification (the model byte, the date) and makes it read-only
// (conventional memory must be mapped).
void init();

} // namespace pc::bios_rom
