// Small adapters that give Qt widgets the behaviour the forms rely on: clickable labels, the
// application's message boxes and error reports, and the buttons' glyphs.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QStyle>

class QWidget;

namespace talun {

// A label that reports a click, as the forms' labels do.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString& text, QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// An information message with one OK button; a carriage return in `text` starts a new line.
void showInformation(QWidget* parent, const QString& text);

// The application's plain message box with a caption and an OK button.
void showMessageBox(QWidget* parent, const QString& text, const QString& caption);

// How a failed operation is reported to the user: an error box naming what failed.
void reportError(QWidget* parent, const QString& text, const QString& detail = QString());

// The style's standard icon, or a look-alike where the style has none (Fusion has no Retry icon).
QIcon standardGlyph(const QStyle* style, QStyle::StandardPixmap icon,
                    QStyle::StandardPixmap lookAlike);

// Two arrows pointing at each other's place, drawn for the normal and the disabled button.
QIcon swapGlyph();

} // namespace talun
