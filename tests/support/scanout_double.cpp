#include "support/scanout_double.h"

#include <pthread.h>

#include "pc/monitor.h"

namespace {
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pc::scanout::Picture shown;
bool powered = false;

bool current(pc::scanout::Picture& out) {
    pthread_mutex_lock(&lock);
    bool on = powered;
    if (on) out = shown;
    pthread_mutex_unlock(&lock);
    return on;
}
} // namespace

namespace kivtest {

void install_scanout_double() {
    pc::monitor::set_picture_source(current);
}

void show_picture(const pc::scanout::Picture& picture) {
    pthread_mutex_lock(&lock);
    shown = picture;
    powered = true;
    pthread_mutex_unlock(&lock);
}

} // namespace kivtest
