#include "idle.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace talun {

namespace {

constexpr int IdleStretch_ms = 15;

} // namespace

IdleHandler::IdleHandler(QObject* parent) : QObject(parent) {
    idle_.setSingleShot(true);
    idle_.setInterval(0);
    connect(&idle_, &QTimer::timeout, this, &IdleHandler::runIdle);
}

void IdleHandler::install(Handler handler) {
    if (!handler_) QCoreApplication::instance()->installEventFilter(this);
    handler_ = std::move(handler);
    idle_.start();
}

void IdleHandler::remove() {
    if (handler_) QCoreApplication::instance()->removeEventFilter(this);
    handler_ = nullptr;
    idle_.stop();
}

bool IdleHandler::eventFilter(QObject* watched, QEvent* event) {
    // The idle timer's own event is no message of the application's.
    if (watched != &idle_ && handler_ && !idle_.isActive()) idle_.start();
    return QObject::eventFilter(watched, event);
}

void IdleHandler::runIdle() {
    // While no message waits, the application stays idle: the handler is called again at once,
    // for a stretch short enough that input waiting behind it is not noticed. Painting what the
    // calls changed also waits for the end of the stretch, instead of coming after every call.
    const QDeadlineTimer stretch(IdleStretch_ms);
    bool done = false;
    while (!done && handler_ && !stretch.hasExpired()) {
        done = true;
        // The handler may remove or replace itself while it runs.
        const Handler handler = handler_;
        handler(done);
    }
    if (!done && handler_) idle_.start();
}

} // namespace talun
