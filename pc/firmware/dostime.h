// DOS's delay, on the machine's clock, and its time of day, from the BIOS's tick count.
#pragma once

#include <cstdint>

#include "pc/dos.h"

namespace pc::dostime {

void delay_ms(unsigned milliseconds);
void get_time(dostime_t* time);

} // namespace pc::dostime
