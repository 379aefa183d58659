/*
 * Turns a left-button release inside a label into a click, shows modal message boxes, and picks or
 * paints button icons. The three message functions differ in icon, caption and detail, and all go
 * through runBox, which returns once the user has closed the box.
 */
#include "controls.h"

#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace talun {

ClickLabel::ClickLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // A drag off the label still delivers its release here, with a position outside the rectangle,
    // and so counts as no click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

namespace {

void runBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
            const QString& detail = QString()) {
    QMessageBox box(icon, caption, QString(text).replace(u'\r', u'\n'), QMessageBox::Ok, parent);
    box.setInformativeText(detail);
    box.exec();
}

QPixmap arrowsPixmap(const QColor& colour) {
    constexpr int Size = 16;
    QPixmap pixmap(Size, Size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // Up on the left, down on the right: the two strings trade places.
    QPainterPath up;
    up.addPolygon(QPolygonF({{4, 1}, {8, 6}, {5.5, 6}, {5.5, 15}, {2.5, 15}, {2.5, 6}, {0, 6}}));
    QPainterPath down;
    // The up arrow turned half round about the centre (8, 8): each point (x, y) becomes (16 - x,
    // 16 - y), so the tip at (4, 1) lands at (12, 15).
    down.addPolygon(
        QPolygonF({{12, 15}, {16, 10}, {13.5, 10}, {13.5, 1}, {10.5, 1}, {10.5, 10}, {8, 10}}));
    p.drawPath(up);
    p.drawPath(down);
    return pixmap;
}

} // namespace

void showInformation(QWidget* parent, const QString& text) {
    runBox(parent, QMessageBox::Information, QStringLiteral("Information"), text);
}

void showMessageBox(QWidget* parent, const QString& text, const QString& caption) {
    runBox(parent, QMessageBox::NoIcon, caption, text);
}

void reportError(QWidget* parent, const QString& text, const QString& detail) {
    runBox(parent, QMessageBox::Critical, QStringLiteral("TALUN"), text, detail);
}

QIcon standardGlyph(const QStyle* style, QStyle::StandardPixmap icon,
                    QStyle::StandardPixmap lookAlike) {
    const QIcon standard = style->standardIcon(icon);
    return standard.isNull() ? style->standardIcon(lookAlike) : standard;
}

QIcon swapGlyph() {
    QIcon icon;
    icon.addPixmap(arrowsPixmap(QColor(0, 0, 128)), QIcon::Normal);
    // Without a pixmap of its own, the disabled state would get one that Qt derives from the
    // normal one.
    icon.addPixmap(arrowsPixmap(QColor(128, 128, 128)), QIcon::Disabled);
    return icon;
}

} // namespace talun
