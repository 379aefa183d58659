// A simulated clock drives the whole machine, brought up before the clock takes over.
#include "pc/boot/boot.h"
#include "support/simulated_clock.h"

namespace kivtest {

void start_machine_for_clock() {
    pc::boot();
}

} // namespace kivtest
