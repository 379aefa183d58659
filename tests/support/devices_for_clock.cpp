// A simulated clock drives only the devices the test started itself: nothing boots.
#include "support/simulated_clock.h"

namespace kivtest {

void start_machine_for_clock() {}

} // namespace kivtest
