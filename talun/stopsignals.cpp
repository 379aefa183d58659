#include "stopsignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace talun {

namespace {

// The write end of the pipe the handler writes the signal's number to; -1 when none is set.
volatile std::sig_atomic_t signalPipe = -1;

extern "C" void writeSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal that the loop has still to see.
    if (signalPipe >= 0 && ::write(signalPipe, &byte, 1) < 0) errno = saved;
    errno = saved;
}

} // namespace

StopSignalNotifier::StopSignalNotifier(QObject* parent) : QObject(parent) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalPipe = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignalNotifier::readSignal);
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &action, &old_[i]);
}

StopSignalNotifier::~StopSignalNotifier() {
    if (pipe_[0] < 0) return;
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &old_[i], nullptr);
    signalPipe = -1;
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
