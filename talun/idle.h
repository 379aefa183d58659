// The application's idle handler, as the window's replace run needs it.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

namespace talun {

// Calls the installed handler when the application has no messages left to handle. The handler
// gets a done flag that starts true; left true, the next call comes only after the application
// has handled at least one more message (an event of any of its objects). Left false, the handler
// is called again at once, for at most a few milliseconds, before the messages that came
// meanwhile are handled and the window is painted; then the calls go on. A handler that does one
// small piece of work per call thus never keeps the window from responding.
class IdleHandler : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(bool& done)>;

    explicit IdleHandler(QObject* parent = nullptr);

    void install(Handler handler);
    void remove();
    bool installed() const { return bool(handler_); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void runIdle();

    Handler handler_;
    // A zero single-shot timer fires once the messages queued before it have been handled.
    QTimer idle_;
};

} // namespace talun
