// Answers the message boxes the windows show, as a user pressing OK would, and keeps what they
// said.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>

// Watches for a box being shown instead of polling for one: a polling timer would be a stream of
// messages of its own, and a test of what the window does without any input could not be written.
class ModalWatcher : public QObject {
public:
    struct Box {
        QString caption, text, detail;
        QString details; // behind the box's Show Details button
    };

    ModalWatcher();
    ~ModalWatcher() override;
    const QList<Box>& boxes() const { return boxes_; }
    // Whether a box that asks is answered Yes (else No).
    void answerYes(bool yes) { yes_ = yes; }
    // Called with each box while it is still open, before it is answered.
    void onBox(std::function<void(const Box&)> look) { look_ = std::move(look); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void answer();

    QList<Box> boxes_;
    std::function<void(const Box&)> look_;
    bool yes_ = false;
};
