#include "aboutform.h"

#include "controls.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

namespace {

constexpr int ClientWidth = 392;
constexpr int ClientHeight = 311;
constexpr int TimerInterval_ms = 10;
constexpr qint32 TicksShown = 50;

} // namespace

TAboutForm::TAboutForm(QWidget* parent, const QString& bitmapPath)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), Timer1(new QTimer(this)) {
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("AboutForm"));
    QFont system = font();
    system.setPixelSize(13);
    setFont(system);
    setFixedSize(ClientWidth, ClientHeight);
    move(screen()->availableGeometry().center() - rect().center());

    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(TimerInterval_ms);
    connect(Timer1, &QTimer::timeout, this, &TAboutForm::Timer1Timer);

    FormCreate(bitmapPath);
    show();
    // Without a window manager nothing else would make the box active, and it counts only then.
    raise();
    activateWindow();
}

QString TAboutForm::defaultBitmapPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("TALUN.BMP"));
}

void TAboutForm::FormCreate(const QString& bitmapPath) {
    if (!QFileInfo(bitmapPath).isFile()) {
        talun::reportError(this, QStringLiteral("Cannot open file \"%1\"").arg(bitmapPath));
        return;
    }
    QImageReader reader(bitmapPath, "bmp");
    const QImage image = reader.read();
    if (image.isNull()) {
        talun::reportError(this, QStringLiteral("Bitmap image is not valid"),
                           QStringLiteral("%1: %2").arg(bitmapPath, reader.errorString()));
        return;
    }
    Bitmap = QPixmap::fromImage(image);
}

bool TAboutForm::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) FormActivate();
    if (event->type() == QEvent::WindowDeactivate) FormDeactivate();
    return QWidget::event(event);
}

void TAboutForm::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, Bitmap);
}

void TAboutForm::FormActivate() {
    Ticks = 0;
    Timer1->start();
}

void TAboutForm::FormDeactivate() {
    Timer1->stop();
}

void TAboutForm::Timer1Timer() {
    ++Ticks;
    if (Ticks > TicksShown) close();
}

void TAboutForm::closeEvent(QCloseEvent* event) {
    // As an owned window does, the box hands the activation back to its owner: without that no
    // window would be active until the user's first click, and the main window would take its
    // activation only after that click was handled. The owner is activated once the box is hidden.
    QWidget* owner = parentWidget();
    if (owner && QApplication::activeWindow() == this)
        QMetaObject::invokeMethod(
            owner,
            [owner] {
                if (owner->isVisible()) owner->activateWindow();
            },
            Qt::QueuedConnection);
    QWidget::closeEvent(event);
}
