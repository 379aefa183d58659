// DOS's get and set interrupt vector services (_dos_getvect, _dos_setvect).
#pragma once

#include "pc/dos.h"

namespace pc::vectors {

InterruptHandler get(unsigned vector);
void set(unsigned vector, InterruptHandler handler);

} // namespace pc::vectors
