// Stands in for the card in programs that test the monitor alone: once installed (before the
// machine boots), the monitor shows the picture last given here.
#pragma once

#include "pc/scanout.h"

namespace kivtest {

void install_scanout_double();
void show_picture(const pc::scanout::Picture& picture);

} // namespace kivtest
