#include "stopsignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace talun {

namespace {

constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int MaxNotifiers = 8;

// The write ends of the notifiers' pipes, -1 where none is; the handler writes the signal's
// number to each.
volatile std::sig_atomic_t signalPipes[MaxNotifiers] = {-1, -1, -1, -1, -1, -1, -1, -1};
// The handlers that were there before the first notifier, given back when the last one goes.
struct sigaction oldActions[std::size(Signals)];
int notifiers = 0;

extern "C" void writeSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    for (const std::sig_atomic_t fd : signalPipes)
        // A full pipe already holds a signal that the loop has still to see.
        if (fd >= 0 && ::write(fd, &byte, 1) < 0) errno = saved;
    errno = saved;
}

} // namespace

StopSignalNotifier::StopSignalNotifier(QObject* parent) : QObject(parent) {
    int slot = 0;
    while (slot < MaxNotifiers && signalPipes[slot] >= 0)
        ++slot;
    if (slot == MaxNotifiers || ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalPipes[slot] = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignalNotifier::readSignal);
    if (notifiers++ > 0) return;
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &action, &oldActions[i]);
}

StopSignalNotifier::~StopSignalNotifier() {
    if (pipe_[0] < 0) return;
    if (--notifiers == 0)
        for (std::size_t i = 0; i < std::size(Signals); ++i)
            ::sigaction(Signals[i], &oldActions[i], nullptr);
    for (volatile std::sig_atomic_t& fd : signalPipes)
        if (fd == pipe_[1]) fd = -1;
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

const char* StopSignalNotifier::name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

void StopSignalNotifier::readSignal() {
    unsigned char byte = 0;
    while (::read(pipe_[0], &byte, 1) == 1)
        emit stopRequested(byte);
}

} // namespace talun
