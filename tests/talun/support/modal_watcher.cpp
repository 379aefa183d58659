#include "support/modal_watcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>

ModalWatcher::ModalWatcher() {
    QCoreApplication::instance()->installEventFilter(this);
}

ModalWatcher::~ModalWatcher() {
    QCoreApplication::instance()->removeEventFilter(this);
}

bool ModalWatcher::eventFilter(QObject* watched, QEvent* event) {
    // The box is shown before its own event loop starts; the answer waits for that loop.
    if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched))
        QMetaObject::invokeMethod(this, &ModalWatcher::answer, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void ModalWatcher::answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    boxes_.append({box->windowTitle(), box->text(), box->informativeText(), box->detailedText()});
    if (look_) look_(boxes_.last());
    if (QAbstractButton* yes = box->button(yes_ ? QMessageBox::Yes : QMessageBox::No))
        yes->click();
    else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}
