// The machine comes up on first use: every entry point of the run-time surface calls boot()
// first. Only the boot, on top of every part, brings it up: no device or firmware sees this.
#pragma once

namespace pc {

void boot();

} // namespace pc
