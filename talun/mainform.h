// TALUN's working window: choose files, type a search and a replacement string, press Replace.
#pragma once

#include "fileio.h"
#include "idle.h"

#include <QStringList>
#include <QWidget>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace talun {
class ClickLabel;
class FileError;
class DirectoryListBox;
class DriveComboBox;
class FileListBox;
class FilterComboBox;
class Memo;
} // namespace talun

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);

    // Process one entry of the file list: load it, replace in each line, write it back.
    void Replace(int Index);
    // One step of a run, called by the application when it is idle.
    void IdleFunc(bool& Done);

    // What the window remembers between its handlers.
    const QString& searchString() const { return SearchString; }
    const QString& replaceString() const { return ReplaceString; }
    const QString& fileName() const { return FileName; }
    int fileIndex() const { return FileIndex; }
    bool ignoreCase() const { return IgnoreCase; }
    bool replaced() const { return Replaced; }
    bool running() const { return Idle.installed(); }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void FormActivate();
    void FormDeactivate();
    void DriveComboBox1Change();
    void DirectoryListBox1Change();
    void FileListBox1Change();
    void Edit2Change();
    void Edit3Change();
    void CheckBox1Click();
    void Label3Click();
    void Label4Click();
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn3Click();
    void Memo1Change();

private:
    void createControls();
    void connectHandlers();
    void startRun();
    void stopRun();
    // Ends the run with its message; `error` is what stopped it early, if anything did.
    void endRun(const talun::FileError* error);

    QFrame* Panel1;
    talun::DriveComboBox* DriveComboBox1;
    talun::DirectoryListBox* DirectoryListBox1;
    QFrame* Panel2;
    talun::FileListBox* FileListBox1;
    QLineEdit* Edit1;
    talun::FilterComboBox* FilterComboBox1;
    QFrame* Panel3;
    talun::ClickLabel* Label3;
    QLineEdit* Edit2;
    talun::ClickLabel* Label4;
    QLineEdit* Edit3;
    QGroupBox* GroupBox1;
    QCheckBox* CheckBox1;
    QPushButton* BitBtn1;
    QPushButton* BitBtn2;
    QPushButton* BitBtn3;
    QFrame* Panel4;
    QLabel* Label2;
    QLabel* FileNameLabel;
    talun::Memo* Memo1;
    QProgressBar* ProgressBar1;

    QString SearchString;
    QString ReplaceString;
    // Count of entries, not a 16-bit number: a folder may hold more than 32767 files.
    int FileIndex = 0;
    QString FileName;
    bool IgnoreCase = true;
    bool Replaced = false;
    int WrittenFiles = 0;   // this run's, less the exchanges the file layer took back
    QStringList RunNotices; // what the file layer told during the run

    // Whether FormActivate has run since the window was last deactivated: the click that makes
    // the window active may arrive before the platform says so.
    bool Activated = false;
    talun::IdleHandler Idle;
};
