// The memo: a plain text editor that shows one file's text and gives it back byte for byte.
#pragma once

#include "textcore.h"

#include <QPlainTextEdit>

namespace talun {

// Keeps the text it shows as a FileText, so that characters an editor widget cannot hold as they
// are (a paragraph separator, say) and the file's encoding and byte-order mark survive editing:
// a change the user makes is found by comparing the widget's text with what was shown, and only
// the changed stretch is taken from the widget.
class Memo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit Memo(QWidget* parent = nullptr);

    // Changes made through these do not count as the user's.
    void clear();
    // Files are named byte for byte as their folders hold them.
    // Throws FileError; the memo is then empty and shows no file.
    void loadFromFile(const QByteArray& path);
    // Shows `bytes`, which the file `path` holds, as its text.
    void showFile(const QByteArray& path, const QByteArray& bytes);

    // Writes the text over the file it shows, provided that file still holds what the memo
    // last loaded or wrote. Throws FileChangedError when it does not, else FileError when the
    // file cannot be written.
    void save();

    const FileText& text() const { return text_; }
    // The file whose text the memo shows, or empty.
    const QByteArray& shownFile() const { return shownFile_; }

    // The most characters the user can bring the text to by typing or pasting, each line break
    // counting as two; 0 for no limit. Text loaded from a file may be longer.
    void setMaxLength(int length) { maxLength_ = length; }
    int maxLength() const { return maxLength_; }
    int length() const;

signals:
    void userChanged();
    // The user typed or pasted something the file's text cannot hold (a character its encoding
    // has no place for); the edit was taken back.
    void editRefused(const QString& reason);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void display();
    void takeUserChange();
    int roomFor() const;

    FileText text_;
    QByteArray shownFile_;
    QByteArray fileBytes_; // what shownFile_ held when it was loaded or last written
    int maxLength_ = 0;
    bool updating_ = false;
};

} // namespace talun
