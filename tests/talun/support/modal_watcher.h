// Answers the message boxes the windows show, as a user pressing OK would, and keeps what they
// said.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class ModalWatcher : public QObject {
public:
    struct Box {
        QString caption, text, detail;
    };

    ModalWatcher();
    const QList<Box>& boxes() const { return boxes_; }
    // The watcher's own timer is a message too: a test of what happens without any stops it.
    void setWatching(bool watching);

private:
    void answer();

    QTimer poll_;
    QList<Box> boxes_;
};
