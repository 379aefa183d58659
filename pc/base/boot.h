// The machine comes up on first use: every entry point of the run-time surface calls boot()
// first. It is defined by the machine's boot, which sits on top of every part.
#pragma once

namespace pc {

void boot();

} // namespace pc
