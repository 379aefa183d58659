#include "support/scanout_double.h"

#include <pthread.h>

namespace {
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pc::scanout::Picture shown;
bool powered = false;
} // namespace

namespace kivtest {

void show_picture(const pc::scanout::Picture& picture) {
    pthread_mutex_lock(&lock);
    shown = picture;
    powered = true;
    pthread_mutex_unlock(&lock);
}

} // namespace kivtest

bool pc::scanout::current(Picture& out) {
    pthread_mutex_lock(&lock);
    bool on = powered;
    if (on) out = shown;
    pthread_mutex_unlock(&lock);
    return on;
}
