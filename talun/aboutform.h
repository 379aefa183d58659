// TALUN's About box: shows TALUN.BMP and closes itself after a short while as the active window.
#pragma once

#include <QPixmap>
#include <QTimer>
#include <QWidget>

class TAboutForm : public QWidget {
    Q_OBJECT
public:
    // Shows itself at once; the picture is read from `bitmapPath`.
    explicit TAboutForm(QWidget* parent = nullptr, const QString& bitmapPath = defaultBitmapPath());

    // TALUN.BMP next to the executable.
    static QString defaultBitmapPath();

    int ticks() const { return Ticks; }
    const QPixmap& bitmap() const { return Bitmap; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    void FormActivate();
    void FormDeactivate();
    void Timer1Timer();

private:
    void FormCreate(const QString& bitmapPath);

    QTimer* Timer1;
    QPixmap Bitmap;
    qint32 Ticks = 0;
};
