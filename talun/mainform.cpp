#include "mainform.h"

#include "controls.h"
#include "filecontrols.h"
#include "fileio.h"
#include "memo.h"
#include "textcore.h"
#include "textfile.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

using namespace talun;

namespace {

constexpr int ClientWidth = 632;
constexpr int ClientHeight = 451;
constexpr int MemoTypingLimit = 32000;

const char* const Filter = "Pascal Source (*.PAS)|*.PAS|Pascal Forms (*.DFM)|*.DFM|"
                           "C++ Source (*.CPP)|*.CPP|C++ Headers (*.HPP)|*.HPP|"
                           "C++ Source+Header (*.?PP)|*.?PP|All files (*.*)|*.*|"
                           "User Defined|*.*";

template <typename Widget>
Widget* place(Widget* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QLatin1StringView(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QFrame* panel(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* frame = place(new QFrame(parent), name, left, top, width, height);
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    return frame;
}

QPushButton* bitButton(QWidget* parent, const char* name, const QString& caption,
                       const QIcon& glyph, int left, int top, int width, int height) {
    auto* button = place(new QPushButton(glyph, caption, parent), name, left, top, width, height);
    button->setAutoDefault(false);
    return button;
}

} // namespace

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      Idle(this) {
    // What the file layer says besides errors: an old text put back, writers it could not rule
    // out, an exchange taken back because another program had opened the old file (that file
    // then holds no replacement, and the run says so if it was the only one).
    setNoticeSink([this](Notice notice, const QByteArray& path, const QString& text) {
        if (notice == Notice::ReplacementUndone && --WrittenFiles <= 0) Replaced = false;
        RunNotices.append(QString::fromLocal8Bit(path) + QStringLiteral(": ") + text);
    });
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("TALUN v1.0 - Global Search and Replace "));
    QFont system = font();
    system.setPixelSize(13);
    system.setBold(true);
    // The captions' boxes were sized for a narrow bitmap font; a bold sans of the same height
    // needs its condensed face to fit "&Replace String:" into 99 pixels.
    system.setStretch(QFont::Condensed);
    setFont(system);
    QPalette black = palette();
    black.setColor(QPalette::WindowText, Qt::black);
    setPalette(black);
    setFixedSize(ClientWidth, ClientHeight);
    move(screen()->availableGeometry().center() - rect().center());

    createControls();
    connectHandlers();
    QCoreApplication::instance()->installEventFilter(this);
}

void TMainForm::createControls() {
    QStyle* style = this->style();

    Panel1 = panel(this, "Panel1", 8, 272, 201, 177);
    DriveComboBox1 = place(new DriveComboBox(Panel1), "DriveComboBox1", 8, 144, 185, 22);
    DirectoryListBox1 = place(new DirectoryListBox(Panel1), "DirectoryListBox1", 8, 8, 185, 129);

    Panel2 = panel(this, "Panel2", 8, 8, 201, 257);
    FileListBox1 = place(new FileListBox(Panel2), "FileListBox1", 8, 72, 185, 177);
    Edit1 = place(new QLineEdit(Panel2), "Edit1", 8, 8, 185, 24);
    FilterComboBox1 = place(new FilterComboBox(Panel2), "FilterComboBox1", 8, 40, 185, 24);

    Panel3 = panel(this, "Panel3", 216, 8, 409, 161);
    Label3 =
        place(new ClickLabel(QStringLiteral("&Search String:"), Panel3), "Label3", 8, 12, 91, 16);
    Edit2 = place(new QLineEdit(Panel3), "Edit2", 8, 32, 265, 24);
    Label4 =
        place(new ClickLabel(QStringLiteral("&Replace String:"), Panel3), "Label4", 8, 64, 99, 16);
    Edit3 = place(new QLineEdit(Panel3), "Edit3", 8, 88, 265, 24);
    GroupBox1 =
        place(new QGroupBox(QStringLiteral(" &Options "), Panel3), "GroupBox1", 280, 16, 121, 97);
    CheckBox1 =
        place(new QCheckBox(QStringLiteral("Ignore Case"), GroupBox1), "CheckBox1", 8, 24, 97, 17);
    BitBtn1 =
        bitButton(Panel3, "BitBtn1", QStringLiteral("Re&place"),
                  standardGlyph(style, QStyle::SP_DialogRetryButton, QStyle::SP_BrowserReload), 8,
                  120, 89, 33);
    BitBtn2 = bitButton(Panel3, "BitBtn2", QStringLiteral("&Quit"),
                        standardGlyph(style, QStyle::SP_DialogAbortButton, QStyle::SP_BrowserStop),
                        104, 120, 89, 33);
    BitBtn3 = bitButton(Panel3, "BitBtn3", QStringLiteral("&Swap"), swapGlyph(), 184, 60, 73, 24);

    Panel4 = panel(this, "Panel4", 216, 176, 409, 273);
    Label2 = place(new QLabel(QStringLiteral("&File:"), Panel4), "Label2", 8, 8, 28, 16);
    FileNameLabel = place(new QLabel(Panel4), "FileNameLabel", 48, 8, 337, 16);
    Memo1 = place(new Memo(Panel4), "Memo1", 8, 32, 393, 233);
    // Beside Replace and Quit, seen only while a run goes on.
    ProgressBar1 = place(new QProgressBar(Panel3), "ProgressBar1", 200, 126, 201, 22);
    ProgressBar1->hide();

    Label3->setBuddy(Edit2);
    Label4->setBuddy(Edit3);
    Label2->setBuddy(Memo1);
    // A longer string would be cut to 255 characters unseen, and the run would then replace
    // something other than what the box shows.
    Edit2->setMaxLength(int(MaxStringLength));
    Edit3->setMaxLength(int(MaxStringLength));
    CheckBox1->setChecked(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(false);

    DirectoryListBox1->setDriveComboBox(DriveComboBox1);
    FileListBox1->setDirectory(DirectoryListBox1->nativeDirectory());
    FileListBox1->setFileEdit(Edit1);
    FilterComboBox1->setFilter(QLatin1StringView(Filter));
    FilterComboBox1->setFileList(FileListBox1);
}

void TMainForm::connectHandlers() {
    connect(DriveComboBox1, &DriveComboBox::changed, this, &TMainForm::DriveComboBox1Change);
    connect(DirectoryListBox1, &DirectoryListBox::changed, this,
            &TMainForm::DirectoryListBox1Change);
    connect(FileListBox1, &FileListBox::changed, this, &TMainForm::FileListBox1Change);
    connect(Edit2, &QLineEdit::textChanged, this, &TMainForm::Edit2Change);
    connect(Edit3, &QLineEdit::textChanged, this, &TMainForm::Edit3Change);
    connect(CheckBox1, &QCheckBox::toggled, this, &TMainForm::CheckBox1Click);
    connect(Label3, &ClickLabel::clicked, this, &TMainForm::Label3Click);
    connect(Label4, &ClickLabel::clicked, this, &TMainForm::Label4Click);
    connect(BitBtn1, &QPushButton::clicked, this, &TMainForm::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TMainForm::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TMainForm::BitBtn3Click);
    connect(Memo1, &Memo::userChanged, this, &TMainForm::Memo1Change);
}

bool TMainForm::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && !Activated) FormActivate();
    if (event->type() == QEvent::WindowDeactivate) FormDeactivate();
    return QWidget::event(event);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    // A platform reports the activation that a click or a key causes after that input: the input
    // would be handled by a window that has not yet taken its values, and the activation would
    // then undo what the input did.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::Wheel:
        if (!Activated && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == this)
            FormActivate();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TMainForm::FormActivate() {
    Activated = true;
    // The values are taken from what the controls show, so that the guard of Replace and a run
    // always go by what the user sees.
    Edit2Change();
    Edit3Change();
    CheckBox1Click();
    FileName = FileListBox1->lastSelectedName();
    FileIndex = 0;
    Memo1->setMaxLength(MemoTypingLimit);
}

void TMainForm::FormDeactivate() {
    Activated = false;
    stopRun();
}

void TMainForm::DriveComboBox1Change() {
    DirectoryListBox1->setDrive(DriveComboBox1->drive());
}

void TMainForm::DirectoryListBox1Change() {
    FileListBox1->setDirectory(DirectoryListBox1->nativeDirectory());
}

void TMainForm::FileListBox1Change() {
    Memo1->clear();
    try {
        // Of the selected files the memo would end up showing the last, so only that one is
        // loaded.
        if (const int shown = FileListBox1->lastSelected(); shown >= 0) {
            FileName = FileListBox1->name(shown);
            Memo1->loadFromFile(FileListBox1->nativePath(shown));
        }
        FileNameLabel->setText(FileName);
    } catch (const FileError& error) {
        reportError(this, error.reason(), error.path());
    }
}

void TMainForm::Edit2Change() {
    SearchString = Edit2->text().left(MaxStringLength);
}

void TMainForm::Edit3Change() {
    ReplaceString = Edit3->text().left(MaxStringLength);
}

void TMainForm::CheckBox1Click() {
    IgnoreCase = CheckBox1->isChecked();
}

void TMainForm::Label3Click() {
    Edit2->selectAll();
    Edit2->setFocus(Qt::OtherFocusReason);
}

void TMainForm::Label4Click() {
    Edit3->selectAll();
    Edit3->setFocus(Qt::OtherFocusReason);
}

void TMainForm::BitBtn1Click() {
    const bool ready = !SearchString.isEmpty() && !ReplaceString.isEmpty() && !FileName.isEmpty();
    // Pressed again during a run, Replace lets the run go on as it was: forgetting what it has
    // replaced so far would make its end message deny the files it changed.
    if (ready && running()) return;
    Replaced = false;
    WrittenFiles = 0;
    if (ready)
        startRun();
    else
        showInformation(this, missingValuesLines().join(u'\r'));
}

void TMainForm::BitBtn2Click() {
    close();
}

void TMainForm::BitBtn3Click() {
    const QString search = Edit2->text().left(MaxStringLength);
    const QString replacement = Edit3->text().left(MaxStringLength);
    Edit2->setText(replacement);
    Edit3->setText(search);
}

void TMainForm::Memo1Change() {
    // Only the file the memo shows is written: after a failed load or with nothing selected the
    // memo shows none, and its text belongs to no file.
    if (FileName.isEmpty() || Memo1->shownFile().isEmpty()) return;
    try {
        Memo1->save();
    } catch (const FileChangedError& changed) {
        // The edit was made to a text the file no longer holds: the memo takes the file as it
        // is now, and the user edits that.
        try {
            Memo1->loadFromFile(changed.nativePath());
        } catch (const FileError& error) {
            reportError(this, error.reason(), error.path());
        }
        reportError(this, changed.reason(), changed.path());
    } catch (const FileError& error) {
        reportError(this, error.reason(), error.path());
    }
}

void TMainForm::startRun() {
    ProgressBar1->setRange(0, FileListBox1->count());
    ProgressBar1->setValue(FileIndex);
    ProgressBar1->show();
    Idle.install([this](bool& Done) { IdleFunc(Done); });
}

void TMainForm::stopRun() {
    Idle.remove();
    ProgressBar1->hide();
    // Only once every exchange of the run stands is its end message true.
}

void TMainForm::IdleFunc(bool& Done) {
    try {
        if (FileListBox1->isSelected(FileIndex)) Replace(FileIndex);
        ++FileIndex;
        ProgressBar1->setValue(FileIndex);
        // The next entry comes as soon as the messages waiting now are handled: a run that
        // waited for a message after each entry would stop while the user sits still.
        Done = false;
    } catch (const FileError& error) {
        endRun(&error);
        Done = true;
    } catch (const std::exception&) {
        // Past the last entry: the run is complete.
        endRun(nullptr);
        Done = true;
    }
}

void TMainForm::endRun(const FileError* error) {
    stopRun();
    const int stoppedAt = FileIndex;
    FileIndex = 0;
    if (error) {
        // The end message speaks only of what was written; what stopped the run is said first.
        const int notDone = FileListBox1->selectedAfter(stoppedAt);
        reportError(this, error->reason(),
                    QStringLiteral("%1\nThe run stopped at this file; %2 selected file%3 after it "
                                   "%4 not processed.")
                        .arg(error->path())
                        .arg(notDone)
                        .arg(notDone == 1 ? "" : "s")
                        .arg(notDone == 1 ? "was" : "were"));
    }
    // Only once every exchange of the run stands is its end message true; what the file layer
    // said besides errors is told first.
    settleReplacements();
    if (!RunNotices.isEmpty())
        showMessageBox(this, RunNotices.join(u'\r'), QStringLiteral("Replace"));
    RunNotices.clear();
    showMessageBox(this, runEndMessage(Replaced), QStringLiteral("Replace"));
}

void TMainForm::Replace(int Index) {
    const QString name = FileListBox1->name(Index);
    FileNameLabel->setText(name);
    const QByteArray path = FileListBox1->nativePath(Index);
    // The memo is given the file's text once, or emptied when the file fails: one change of the
    // widget per file is what a run's speed in the window depends on.
    FileOutcome outcome;
    try {
        outcome = replaceInFile(path, {SearchString, ReplaceString, IgnoreCase});
    } catch (const FileError&) {
        Memo1->clear();
        throw;
    }
    Memo1->showFile(path, outcome.bytes);
    if (outcome.stoppedAtLine) FileNameLabel->setText(QString::number(*outcome.stoppedAtLine));
    // A file in which nothing was replaced is left as it is, and a file counts as replaced only
    // once it holds its replacements.
    if (outcome.written) {
        Replaced = true;
        ++WrittenFiles;
    }
}
