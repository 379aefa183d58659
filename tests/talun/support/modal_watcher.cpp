#include "support/modal_watcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

ModalWatcher::ModalWatcher() {
    connect(&poll_, &QTimer::timeout, this, &ModalWatcher::answer);
    poll_.start(5);
}

void ModalWatcher::setWatching(bool watching) {
    if (watching)
        poll_.start();
    else
        poll_.stop();
}

void ModalWatcher::answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    boxes_.append({box->windowTitle(), box->text(), box->informativeText()});
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}
