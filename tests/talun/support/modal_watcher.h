// Answers the message boxes the windows show, as a user pressing OK would, and keeps what they
// said.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

// Watches for a box being shown instead of polling for one: a polling timer would be a stream of
// messages of its own, and a test of what the window does without any input could not be written.
class ModalWatcher : public QObject {
public:
    struct Box {
        QString caption, text, detail;
    };

    ModalWatcher();
    ~ModalWatcher() override;
    const QList<Box>& boxes() const { return boxes_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void answer();

    QList<Box> boxes_;
};
