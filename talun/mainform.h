// TALUN's working window: choose files, type a search and a replacement string, press Replace.
#pragma once

#include "fileio.h"
#include "idle.h"
#include "textcore.h"

#include <QMap>
#include <QSet>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace talun {
class ClickLabel;
class FileError;
class DirectoryListBox;
class DriveComboBox;
class FileListBox;
class FilterComboBox;
class Memo;
class RunJobFile;
class StopSignalNotifier;
} // namespace talun

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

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
    // Whether a run stopped before its end, so that Replace with the same job goes on with it.
    bool runStopped() const { return Run && !running(); }
    // The stopping signal that ended the program, or 0.
    int stoppedBySignal() const { return StoppedBySignal; }
    // Asks whether to recover an earlier run that was interrupted, if there is one, and then
    // whether to go on with a run left unfinished; the program calls it once the window shows.
    void offerRecovery();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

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
    // Why a run stopped before its end.
    enum class StopReason { StopButton, LeftWindow, Signal };

    // One run: its job, fixed when it starts, and what it has done so far. It outlives a stop
    // and an end with files not processed, so that Replace with the same job goes on with it
    // and never replaces a file twice.
    struct RunRecord {
        talun::ReplaceSpec spec;
        QByteArray folder;
        QSet<QByteArray> done;             // files processed, by path
        QMap<QByteArray, QString> refused; // files not processed: path, why
        int selected = 0;
        int written = 0; // files that hold a replacement, less the exchanges taken back
    };

    void createControls();
    void layOutControls();
    void setTabOrder();
    void connectHandlers();
    void startRun();
    void stopRun(StopReason reason);
    void finishRun();
    void leaveRunning();
    void lockJob(bool locked);
    void showRunStatus(const QString& text);
    void endRun();
    void reportUnprocessed();
    int handledFiles() const;
    talun::ReplaceSpec currentSpec() const;
    void refreshLists();
    void listRefreshed();
    void writeMemo();
    void flushMemo();
    void stopForSignal(int signal);
    void keepJob();
    void jobLost(const QString& why);
    void dropJob();
    void offerToGoOn();
    void showLater(const QByteArray& path, const QByteArray& bytes, const QString& label);
    void showNow();
    void previewRun();
    void undoRun();
    QList<QByteArray> selectedPaths() const;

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
    QPushButton* StopButton;
    QPushButton* PreviewButton;
    QPushButton* UndoButton;
    QLabel* RunStatus;
    // Typing is written to the file a moment after the last key, and at once when the memo or
    // the window is left.
    QTimer* MemoWriteTimer;
    talun::StopSignalNotifier* StopSignals;
    QTimer* ShowTimer; // a run's last file is shown when it runs out

    QString SearchString;
    QString ReplaceString;
    // Count of entries, not a 16-bit number: a folder may hold more than 32767 files.
    int FileIndex = 0;
    QString FileName;
    bool IgnoreCase = true;
    bool Replaced = false;
    std::optional<RunRecord> Run;
    // The unfinished run's job on disk, so that a later start can go on with it.
    std::unique_ptr<talun::RunJobFile> JobFile;
    QStringList RunNotices;     // what the file layer told during the run
    QStringList CarriedNotices; // what the next run is to tell of the run it goes on with
    // What the memo and the File label are to show of the run's last file: given to them once
    // the run's steps let the window paint, not at every file.
    struct {
        bool due = false;
        QByteArray path, bytes;
        QString label;
    } Shown;
    int StoppedBySignal = 0;

    // Whether FormActivate has run since the window was last deactivated: the click that makes
    // the window active may arrive before the platform says so.
    bool Activated = false;
    talun::IdleHandler Idle;
    // The window the file layer's notices go to.
    static inline TMainForm* NoticeOwner = nullptr;
};
