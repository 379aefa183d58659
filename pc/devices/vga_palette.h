// The VGA's default DAC palette, loaded at power-on and by every mode set.
#pragma once

#include <cstdint>

namespace pc::vga_palette {

extern const std::uint8_t kDefault[256][3]; // red, green, blue; 0-63

} // namespace pc::vga_palette
