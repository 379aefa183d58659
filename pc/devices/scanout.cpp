// The card's side of the cable. In a file of its own, so that a program that tests the monitor
// alone can put a picture of its own in its place.
#include "pc/devices/scanout.h"

#include "pc/devices/svga.h"

bool pc::scanout::current(Picture& out) {
    return svga::picture(out);
}
