// KIV 2.0: the engine's general module. Debug messages, delays, random numbers, timing, colours.
//
// The library is built twice from these sources: the graphics build, and with KIV20_CONSOLE
// defined the console build (KIV20_EVENT additionally selects the event program's copy of it).
#pragma once

#include <cstdint>

#include "pc/dos.h"

using dword = std::uint32_t; // the engine's unsigned 32-bit value

// ---- to be completed by the kiv20 module ----
void TraceOut(dword type, const char* format, ...) __attribute__((format(printf, 2, 3)));
