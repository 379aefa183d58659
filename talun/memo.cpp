#include "memo.h"

#include "fileio.h"

#include "textfile.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <limits>

namespace talun {

namespace {

// The widget breaks lines at these itself, so they are shown as a replacement character and
// kept as they are in the memo's own text.
bool widgetBreaksAt(QChar c) {
    const char16_t u = c.unicode();
    return u == QChar::ParagraphSeparator || u == 0xFDD0 || u == 0xFDD1;
}

// One line break is one character in the flat text and in the widget: positions match.
QString shownText(QString flat) {
    for (QChar& c : flat)
        c = c == u'\n'          ? QChar(QChar::ParagraphSeparator)
            : widgetBreaksAt(c) ? QChar(QChar::ReplacementCharacter)
                                : c;
    return flat;
}

} // namespace

Memo::Memo(QWidget* parent) : QPlainTextEdit(parent) {
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (!updating_) takeUserChange();
    });
}

void Memo::clear() {
    text_ = FileText{};
    shownFile_.clear();
    fileBytes_.clear();
    display();
}

void Memo::loadFromFile(const QByteArray& path) {
    clear();
    showFile(path, loadTextBytes(path));
}

void Memo::showFile(const QByteArray& path, const QByteArray& bytes) {
    text_ = decodeText(bytes);
    shownFile_ = path;
    fileBytes_ = bytes;
    display();
}

void Memo::save() {
    fileBytes_ = saveTextFile(shownFile_, text_, fileBytes_);
    // The exchange stands only once no other program turned out to hold the old file; the next
    // keystroke saves again, and must not find this one still pending.
    settleReplacements();
}

int Memo::length() const {
    const QTextDocument* doc = document();
    return doc->characterCount() - 1 + doc->blockCount() - 1;
}

void Memo::display() {
    updating_ = true;
    setPlainText(shownText(flatText(text_)));
    updating_ = false;
}

void Memo::takeUserChange() {
    const QString now = document()->toRawText();
    const QString flat = flatText(text_);
    const QString before = shownText(flat);
    // One edit changes one stretch: what agrees at both ends is kept from the memo's own text.
    const qsizetype common = qMin(now.size(), before.size());
    qsizetype head = 0;
    while (head < common && now[head] == before[head])
        ++head;
    qsizetype tail = 0;
    while (tail < common - head && now[now.size() - 1 - tail] == before[before.size() - 1 - tail])
        ++tail;
    if (head == before.size() && head == now.size()) return;
    QString typed = now.sliced(head, now.size() - head - tail);
    typed.replace(QChar(QChar::ParagraphSeparator), u'\n');
    FileText edited = text_;
    editFlat(edited, head, flat.size() - tail, typed);
    if (!shownFile_.isEmpty() && !encodeText(edited)) {
        // Shown but never written, the edit would make the memo claim a text the file cannot
        // hold: it is taken back at once, and said once.
        const int cursor = int(head);
        display();
        QTextCursor at = textCursor();
        at.setPosition(qMin(cursor, document()->characterCount() - 1));
        setTextCursor(at);
        emit editRefused(
            QStringLiteral("This file's text is %1, which has no place for \u201c%2\u201d; it was "
                           "not typed in.")
                .arg(text_.encoding == Encoding::Latin1 ? QStringLiteral("Latin-1")
                                                        : QStringLiteral("UTF-8"),
                     typed.left(20)));
        return;
    }
    text_ = std::move(edited);
    emit userChanged();
}

int Memo::roomFor() const {
    if (maxLength_ <= 0) return std::numeric_limits<int>::max();
    const QString selected = textCursor().selectedText();
    const int selectedLength = int(selected.size() + selected.count(QChar::ParagraphSeparator));
    return maxLength_ - (length() - selectedLength);
}

void Memo::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    const bool isBreak = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool inserts = isBreak || (!typed.isEmpty() && (typed[0].isPrint() || typed == u"\t") &&
                                     !(event->modifiers() & Qt::ControlModifier));
    if (inserts && roomFor() < (isBreak ? 2 : typed.size())) {
        QApplication::beep();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void Memo::insertFromMimeData(const QMimeData* source) {
    if (!source->hasText()) return;
    QString text = source->text();
    text.replace(QLatin1StringView("\r\n"), QLatin1StringView("\n")).replace(u'\r', u'\n');
    // Pasting keeps what fits, as the editors of the tool's home platform did.
    qsizetype keep = 0;
    for (int room = roomFor(); keep < text.size(); ++keep) {
        room -= text[keep] == u'\n' ? 2 : 1;
        if (room < 0) break;
    }
    if (keep < text.size()) QApplication::beep();
    if (keep > 0) textCursor().insertText(text.first(keep));
}

} // namespace talun
