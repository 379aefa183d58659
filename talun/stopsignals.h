// The signals that ask a program to end (SIGINT, SIGTERM, SIGHUP), turned into a Qt signal, so
// that the window can finish the file in hand and clean up before it ends.
#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

namespace talun {

// While one exists, the stopping signals only note that they came; `stopRequested` follows from
// the event loop, in every notifier there is. The handlers that were there before come back when
// the last one goes.
class StopSignalNotifier : public QObject {
    Q_OBJECT
public:
    explicit StopSignalNotifier(QObject* parent = nullptr);
    ~StopSignalNotifier() override;
    StopSignalNotifier(const StopSignalNotifier&) = delete;
    StopSignalNotifier& operator=(const StopSignalNotifier&) = delete;

    static const char* name(int signal);

signals:
    void stopRequested(int signal);

private:
    void readSignal();

    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace talun
