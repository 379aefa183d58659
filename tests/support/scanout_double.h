// Stands in for the card in programs that test the monitor alone: the picture it shows is the one
// last given here.
#pragma once

#include "pc/scanout.h"

namespace kivtest {

void show_picture(const pc::scanout::Picture& picture);

} // namespace kivtest
