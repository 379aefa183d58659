#include "mainform.h"

#include "controls.h"
#include "filecontrols.h"
#include "fileio.h"
#include "journalcommands.h"
#include "memo.h"
#include "runjob.h"
#include "stopsignals.h"
#include "textcore.h"
#include "textfile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

using namespace talun;

namespace {

constexpr int ClientWidth = 632;
constexpr int ClientHeight = 451;
constexpr int MemoTypingLimit = 32000;
// Long enough to take a burst of typing as one write, short enough that a pause saves it.
constexpr int MemoWriteDelay_ms = 400;
// How often a run shows the file it has come to.
constexpr int ShowInterval_ms = 100;
// Files named in the end box itself; the rest are behind its details.
constexpr int ListedInBox = 10;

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

// The face colour of the panels and their black text, whatever the desktop's colours: every
// caption was drawn for black on light grey. Disabled text stays dark enough to read.
QPalette facePalette() {
    const QColor face(0xC0, 0xC0, 0xC0), black(Qt::black), white(Qt::white);
    QPalette p(black, face, white, QColor(0x80, 0x80, 0x80), QColor(0xA0, 0xA0, 0xA0), black, white,
               white, face);
    p.setColor(QPalette::Midlight, QColor(0xDF, 0xDF, 0xDF));
    p.setColor(QPalette::Shadow, black);
    p.setColor(QPalette::AlternateBase, QColor(0xE8, 0xE8, 0xE8));
    p.setColor(QPalette::Highlight, QColor(0x00, 0x00, 0x80));
    p.setColor(QPalette::HighlightedText, white);
    p.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xE1));
    p.setColor(QPalette::ToolTipText, black);
    p.setColor(QPalette::PlaceholderText, QColor(0x60, 0x60, 0x60));
    p.setColor(QPalette::Link, QColor(0x00, 0x00, 0xC0));
    p.setColor(QPalette::LinkVisited, QColor(0x60, 0x00, 0x80));
    const QColor disabledText(0x48, 0x48, 0x48);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Base, face);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x60, 0x60, 0x60));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, white);
    return p;
}

bool sameJob(const ReplaceSpec& a, const ReplaceSpec& b) {
    return a.search == b.search && a.replacement == b.replacement && a.ignoreCase == b.ignoreCase;
}

QString files(int n) {
    return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
}

} // namespace

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                          Qt::WindowCloseButtonHint),
      Idle(this) {
    // What the file layer says besides errors: an old text put back, writers it could not rule
    // out, an exchange taken back because another program had opened the old file (that file
    // then holds no replacement, and the run says so if it was the only one).
    // They go to the window made last, as long as it lives.
    NoticeOwner = this;
    setNoticeSink([](Notice notice, const QByteArray& path, const QString& text) {
        TMainForm* form = NoticeOwner;
        if (!form) return;
        if (notice == Notice::ReplacementUndone && form->Run && --form->Run->written <= 0)
            form->Replaced = false;
        form->RunNotices.append(QString::fromLocal8Bit(path) + QStringLiteral(": ") + text);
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
    setPalette(facePalette());
    setAutoFillBackground(true);
    // The window may grow, the file list and the memo taking the room; never below its own size.
    setMinimumSize(ClientWidth, ClientHeight);
    resize(ClientWidth, ClientHeight);
    move(screen()->availableGeometry().center() - rect().center());

    createControls();
    setTabOrder();
    connectHandlers();
    QCoreApplication::instance()->installEventFilter(this);
}

TMainForm::~TMainForm() {
    QCoreApplication::instance()->removeEventFilter(this);
    if (NoticeOwner == this) NoticeOwner = nullptr;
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
    // What the run journal gives the window: a look at what Replace would change, and the last
    // run taken back.
    PreviewButton =
        bitButton(GroupBox1, "PreviewButton", QStringLiteral("Pre&view"), QIcon(), 8, 46, 105, 22);
    UndoButton =
        bitButton(GroupBox1, "UndoButton", QStringLiteral("&Undo Run"), QIcon(), 8, 70, 105, 22);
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
    // Beside Replace and Quit: a run's Stop, its progress while it goes on, and afterwards what
    // stopped it.
    StopButton = bitButton(Panel3, "StopButton", QStringLiteral("S&top"),
                           style->standardIcon(QStyle::SP_MediaStop), 200, 120, 65, 33);
    StopButton->setEnabled(false);
    ProgressBar1 = place(new QProgressBar(Panel3), "ProgressBar1", 272, 126, 129, 22);
    // A percentage, so that the bar repaints itself (at once, as it does) a hundred times a run
    // and not at every file.
    ProgressBar1->hide();
    RunStatus = place(new QLabel(Panel3), "RunStatus", 272, 118, 133, 40);
    RunStatus->setWordWrap(true);
    QFont small = font();
    small.setPixelSize(11);
    small.setBold(false);
    RunStatus->setFont(small);
    RunStatus->hide();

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
    MemoWriteTimer = new QTimer(this);
    MemoWriteTimer->setObjectName(QStringLiteral("MemoWriteTimer"));
    MemoWriteTimer->setSingleShot(true);
    MemoWriteTimer->setInterval(MemoWriteDelay_ms);
    StopSignals = new StopSignalNotifier(this);
    ShowTimer = new QTimer(this);
    ShowTimer->setSingleShot(true);
    ShowTimer->setInterval(ShowInterval_ms);
    connect(ShowTimer, &QTimer::timeout, this, &TMainForm::showNow);

    DirectoryListBox1->setDriveComboBox(DriveComboBox1);
    FileListBox1->setDirectory(DirectoryListBox1->nativeDirectory());
    FileListBox1->setFileEdit(Edit1);
    FilterComboBox1->setFilter(QLatin1StringView(Filter));
    FilterComboBox1->setFileList(FileListBox1);
}

void TMainForm::layOutControls() {
    // The left column takes a third of the width gained, the memo the rest; the file list and
    // the memo take all the height gained. Everything else keeps its size and its place.
    const int wide = qMax(0, width() - ClientWidth), tall = qMax(0, height() - ClientHeight);
    const int left = wide / 3, right = wide - left;
    Panel2->setGeometry(8, 8, 201 + left, 257 + tall);
    Edit1->setGeometry(8, 8, 185 + left, 24);
    FilterComboBox1->setGeometry(8, 40, 185 + left, 24);
    FileListBox1->setGeometry(8, 72, 185 + left, 177 + tall);
    Panel1->setGeometry(8, 272 + tall, 201 + left, 177);
    DriveComboBox1->setGeometry(8, 144, 185 + left, 22);
    DirectoryListBox1->setGeometry(8, 8, 185 + left, 129);
    Panel3->setGeometry(216 + left, 8, 409 + right, 161);
    Panel4->setGeometry(216 + left, 176, 409 + right, 273 + tall);
    FileNameLabel->setGeometry(48, 8, 337 + right, 16);
    Memo1->setGeometry(8, 32, 393 + right, 233 + tall);
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOutControls();
}

void TMainForm::setTabOrder() {
    // The order of reading and use: the strings, the options, the buttons, then the lists from
    // the file box down to the drive, and the memo.
    const QList<QWidget*> order{
        Edit2,           Edit3,        BitBtn3,           CheckBox1,      PreviewButton,
        UndoButton,      BitBtn1,      StopButton,        BitBtn2,        Edit1,
        FilterComboBox1, FileListBox1, DirectoryListBox1, DriveComboBox1, Memo1};
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
}

void TMainForm::connectHandlers() {
    connect(DriveComboBox1, &DriveComboBox::changed, this, &TMainForm::DriveComboBox1Change);
    connect(DirectoryListBox1, &DirectoryListBox::changed, this,
            &TMainForm::DirectoryListBox1Change);
    connect(FileListBox1, &FileListBox::changed, this, &TMainForm::FileListBox1Change);
    connect(FileListBox1, &FileListBox::refreshed, this, &TMainForm::listRefreshed);
    connect(Edit2, &QLineEdit::textChanged, this, &TMainForm::Edit2Change);
    connect(Edit3, &QLineEdit::textChanged, this, &TMainForm::Edit3Change);
    connect(CheckBox1, &QCheckBox::toggled, this, &TMainForm::CheckBox1Click);
    connect(Label3, &ClickLabel::clicked, this, &TMainForm::Label3Click);
    connect(Label4, &ClickLabel::clicked, this, &TMainForm::Label4Click);
    connect(BitBtn1, &QPushButton::clicked, this, &TMainForm::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TMainForm::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TMainForm::BitBtn3Click);
    connect(StopButton, &QPushButton::clicked, this, [this] { stopRun(StopReason::StopButton); });
    connect(PreviewButton, &QPushButton::clicked, this, &TMainForm::previewRun);
    connect(UndoButton, &QPushButton::clicked, this, &TMainForm::undoRun);
    connect(Memo1, &Memo::userChanged, this, &TMainForm::Memo1Change);
    connect(Memo1, &Memo::editRefused, this, [this](const QString& reason) {
        // What the file can hold of the typing is written now, so that the memo shows the file.
        flushMemo();
        reportError(this, reason, QFile::decodeName(Memo1->shownFile()));
    });
    connect(MemoWriteTimer, &QTimer::timeout, this, &TMainForm::writeMemo);
    // Enter in a string box presses Replace; in the mask box it lists the files that match.
    for (QLineEdit* box : {Edit2, Edit3})
        connect(box, &QLineEdit::returnPressed, BitBtn1, &QPushButton::click);
    connect(Edit1, &QLineEdit::returnPressed, this, [this] {
        if (const QString mask = Edit1->text().trimmed(); !mask.isEmpty())
            FileListBox1->setMask(mask);
    });
    auto* refresh = new QShortcut(QKeySequence::Refresh, this);
    connect(refresh, &QShortcut::activated, this, &TMainForm::refreshLists);
    connect(StopSignals, &StopSignalNotifier::stopRequested, this, &TMainForm::stopForSignal);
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
    const auto ours = [&] {
        return watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this;
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::Wheel:
        if (!Activated && ours()) FormActivate();
        break;
    case QEvent::FocusOut:
        if (watched == Memo1) flushMemo();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Nothing typed is lost, and nothing of a run is left behind.
    flushMemo();
    if (running()) stopRun(StopReason::StopButton);
    settleReplacements();
    QWidget::closeEvent(event);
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
    flushMemo();
    if (running()) stopRun(StopReason::LeftWindow);
}

void TMainForm::DriveComboBox1Change() {
    DirectoryListBox1->setDrive(DriveComboBox1->drive());
}

void TMainForm::DirectoryListBox1Change() {
    // The memo and the File label name no file of another folder.
    FileName.clear();
    FileNameLabel->clear();
    FileListBox1->setDirectory(DirectoryListBox1->nativeDirectory());
}

void TMainForm::refreshLists() {
    DirectoryListBox1->refresh();
    FileListBox1->refresh();
}

void TMainForm::listRefreshed() {
    if (FileListBox1->listError().isEmpty()) return;
    FileName.clear();
    FileNameLabel->clear();
}

void TMainForm::FileListBox1Change() {
    flushMemo();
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

ReplaceSpec TMainForm::currentSpec() const {
    return {SearchString, ReplaceString, IgnoreCase};
}

void TMainForm::BitBtn1Click() {
    const bool ready = !SearchString.isEmpty() && !ReplaceString.isEmpty() && !FileName.isEmpty();
    // Pressed again during a run, Replace lets the run go on as it was: forgetting what it has
    // replaced so far would make its end message deny the files it changed.
    if (ready && running()) return;
    if (!ready) {
        Replaced = false;
        showInformation(this, missingValuesLines().join(u'\r'));
        return;
    }
    // A run that stopped goes on where it stopped when its job is asked for again; any other
    // job is a new run.
    if (!Run || !sameJob(Run->spec, currentSpec()) || Run->folder != FileListBox1->directory()) {
        Replaced = false;
        dropJob();
        Run = RunRecord{currentSpec(), FileListBox1->directory(), {}, {}, 0, 0};
    }
    startRun();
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
    MemoWriteTimer->start();
}

void TMainForm::flushMemo() {
    if (!MemoWriteTimer->isActive()) return;
    MemoWriteTimer->stop();
    writeMemo();
}

void TMainForm::writeMemo() {
    if (Memo1->shownFile().isEmpty()) return;
    // Typing is no replace run: Undo Run passes over it. During a run the memo shows files the
    // run has done, and what is typed goes into the run's own stretch.
    const bool ownRun = !running();
    if (ownRun) beginJournalRun("edit");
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
    if (ownRun) endJournalRun();
}

int TMainForm::handledFiles() const {
    return Run ? int(Run->done.size() + Run->refused.size()) : 0;
}

void TMainForm::lockJob(bool locked) {
    // While a run goes on its strings and Ignore Case are the job's: the boxes say so, and what
    // is typed into them waits for the next run.
    const QString owned =
        locked ? QStringLiteral("Belongs to the running job; Stop to change it.") : QString();
    for (QLineEdit* box : {Edit2, Edit3}) {
        box->setReadOnly(locked);
        box->setToolTip(owned);
        QPalette look = palette();
        if (locked) look.setColor(QPalette::Base, look.color(QPalette::Window));
        box->setPalette(look);
    }
    CheckBox1->setEnabled(!locked);
    CheckBox1->setToolTip(owned);
    BitBtn3->setEnabled(!locked);
    PreviewButton->setEnabled(!locked);
    UndoButton->setEnabled(!locked);
    StopButton->setEnabled(locked);
}

void TMainForm::showRunStatus(const QString& text) {
    RunStatus->setText(text);
    RunStatus->setToolTip(text);
    RunStatus->setVisible(!text.isEmpty());
}

void TMainForm::startRun() {
    flushMemo();
    // The run walks the list by place: the list keeps its entries until the run stops.
    FileListBox1->hold(true);
    Run->selected = FileListBox1->selectedAfter(-1);
    FileIndex = 0;
    RunNotices = std::exchange(CarriedNotices, {});
    keepJob();
    showRunStatus({});
    ProgressBar1->setRange(0, Run->selected);
    ProgressBar1->setValue(handledFiles());
    ProgressBar1->show();
    lockJob(true);
    // Each stretch of a run is a run of the journal's, which Undo Run takes back.
    beginJournalRun("replace");
    Idle.install([this](bool& Done) { IdleFunc(Done); });
}

void TMainForm::leaveRunning() {
    Idle.remove();
    showNow();
    ProgressBar1->hide();
    lockJob(false);
    FileListBox1->hold(false);
    // The old texts kept a moment after each exchange go now: none outlives the run.
    endJournalRun();
}

void TMainForm::stopRun(StopReason reason) {
    if (!running()) return;
    leaveRunning();
    if (JobFile && !JobFile->flush()) jobLost(QString::fromLocal8Bit(std::strerror(errno)));
    const QString done = QStringLiteral("%1 of %2").arg(handledFiles()).arg(Run->selected);
    switch (reason) {
    case StopReason::LeftWindow:
        showRunStatus(QStringLiteral("Stopped on leaving the window after %1 files; Replace "
                                     "goes on.")
                          .arg(done));
        break;
    case StopReason::StopButton:
        showRunStatus(QStringLiteral("Stopped after %1 files; Replace goes on.").arg(done));
        break;
    case StopReason::Signal:
        showRunStatus(QStringLiteral("Stopped by a signal after %1 files.").arg(done));
        break;
    }
}

void TMainForm::stopForSignal(int signal) {
    StoppedBySignal = signal;
    flushMemo();
    const bool wasRunning = running();
    stopRun(StopReason::Signal);
    settleReplacements();
    if (Run && wasRunning) {
        const int left = Run->selected - int(Run->done.size());
        std::fprintf(stderr,
                     "talun: stopped by %s; %d of %d selected files processed (strings replaced "
                     "in %d), %d not processed\n",
                     StopSignalNotifier::name(signal), int(Run->done.size()), Run->selected,
                     Run->written, left);
    } else {
        std::fprintf(stderr, "talun: stopped by %s\n", StopSignalNotifier::name(signal));
    }
    std::fflush(stderr);
    // A box open now would keep the program waiting for an answer nobody gives.
    while (QWidget* modal = QApplication::activeModalWidget())
        if (!modal->close()) break;
    close();
}

void TMainForm::IdleFunc(bool& Done) {
    try {
        if (FileListBox1->isSelected(FileIndex)) {
            const QByteArray path = FileListBox1->nativePath(FileIndex);
            // A file this run has done is never done again.
            if (!Run->done.contains(path)) {
                if (JobFile && !JobFile->begin(path))
                    jobLost(QString::fromLocal8Bit(std::strerror(errno)));
                try {
                    const int writtenBefore = Run->written;
                    Replace(FileIndex);
                    Run->done.insert(path);
                    Run->refused.remove(path);
                    if (JobFile)
                        JobFile->finish(path, Run->written > writtenBefore
                                                  ? RunJobFile::Outcome::Wrote
                                                  : RunJobFile::Outcome::Done);
                } catch (const FileError& error) {
                    // A file refused is named at the end; the run goes on with the others.
                    Run->refused.insert(path, error.reason());
                    if (JobFile) JobFile->finish(path, RunJobFile::Outcome::Refused);
                }
                ProgressBar1->setValue(handledFiles());
            }
        }
        ++FileIndex;
        // The next entry comes as soon as the messages waiting now are handled: a run that
        // waited for a message after each entry would stop while the user sits still.
        Done = false;
    } catch (const std::out_of_range&) {
        // Past the last entry: the run is complete.
        endRun();
        Done = true;
    }
}

void TMainForm::endRun() {
    leaveRunning();
    // The run came to its end: a later start has nothing to go on with.
    dropJob();
    FileIndex = 0;
    // What the file layer said besides errors is told first.
    if (!RunNotices.isEmpty())
        showMessageBox(this, RunNotices.join(u'\r'), QStringLiteral("Replace"));
    RunNotices.clear();
    if (!Run->refused.isEmpty()) {
        // The run is kept: Replace with the same job tries the files it could not process, and
        // only those.
        reportUnprocessed();
        return;
    }
    Run.reset();
    showMessageBox(this, runEndMessage(Replaced), QStringLiteral("Replace"));
}

void TMainForm::reportUnprocessed() {
    const int refused = int(Run->refused.size());
    const QString text =
        (Run->written > 0 ? QStringLiteral("Strings were replaced in %1 of the %2 selected files.")
                                .arg(Run->written)
                                .arg(Run->selected)
                          : QStringLiteral("No strings were replaced in the %1 selected files.")
                                .arg(Run->selected)) +
        QStringLiteral("\n%1 not processed:")
            .arg(refused == 1 ? "1 file was" : files(refused) + " were");
    QStringList lines;
    for (auto it = Run->refused.cbegin(); it != Run->refused.cend(); ++it)
        lines << QFile::decodeName(it.key()) + QStringLiteral(": ") + it.value();
    QString listed = lines.mid(0, ListedInBox).join(u'\n');
    if (lines.size() > ListedInBox)
        listed +=
            QStringLiteral("\n... and %1 more (Show Details).").arg(lines.size() - ListedInBox);
    listed += QStringLiteral("\nReplace with the same strings tries these again; the files "
                             "already done are not replaced again.");
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Replace"), text, QMessageBox::Ok, this);
    box.setInformativeText(listed);
    if (lines.size() > ListedInBox) box.setDetailedText(lines.join(u'\n'));
    box.exec();
}

QList<QByteArray> TMainForm::selectedPaths() const {
    QList<QByteArray> paths;
    for (int i = 0; i < FileListBox1->count(); ++i)
        if (FileListBox1->isSelected(i)) paths << FileListBox1->nativePath(i);
    return paths;
}

void TMainForm::previewRun() {
    if (SearchString.isEmpty() || ReplaceString.isEmpty() || FileName.isEmpty()) {
        showInformation(this, missingValuesLines().join(u'\r'));
        return;
    }
    flushMemo();
    showPreview(this, selectedPaths(), currentSpec());
}

void TMainForm::undoRun() {
    if (running()) return;
    flushMemo();
    undoLastRunAsked(this);
    // A stopped run's files may hold their old text again: the same job is a new run now.
    Run.reset();
    dropJob();
    showRunStatus({});
    // The memo shows its file as the file now is.
    FileListBox1Change();
}

void TMainForm::offerRecovery() {
    // The files an interrupted run had in hand are dealt with first: only then does what its job
    // recorded as done hold.
    talun::offerRecovery(this);
    FileListBox1Change();
    if (!Run) offerToGoOn();
}

void TMainForm::keepJob() {
    RunJob job{Run->spec,    Run->folder, FileListBox1->mask(), selectedPaths(), Run->done,
               Run->written, {}};
    QString why;
    // Written anew at each stretch: the selection may have grown since the run stopped.
    std::unique_ptr<RunJobFile> fresh = RunJobFile::create(job, &why);
    dropJob();
    JobFile = std::move(fresh);
    if (!JobFile)
        RunNotices.append(
            QStringLiteral("This run cannot go on after the program ends: %1.").arg(why));
}

void TMainForm::jobLost(const QString& why) {
    // A job that no longer knows every file done would have a later start replace one twice.
    dropJob();
    RunNotices.append(QStringLiteral("This run cannot go on after the program ends: %1.").arg(why));
}

void TMainForm::dropJob() {
    CarriedNotices.clear();
    if (JobFile) JobFile->remove();
    JobFile.reset();
}

void TMainForm::offerToGoOn() {
    RunJob job;
    std::unique_ptr<RunJobFile> left = RunJobFile::takeLeft(&job);
    if (!left) return;
    const int done = int(job.done.size()), selected = int(job.selected.size());
    const int notDone = qMax(0, selected - done);
    const QString text =
        QStringLiteral("The last replace run was interrupted: %1 of the %2 selected files "
                       "were done (strings replaced in %3), %4 left.\n"
                       "Search String: %5\nReplace String: %6\nFolder: %7\n"
                       "Go on with it? The files done are not replaced again.")
            .arg(done)
            .arg(selected)
            .arg(job.written)
            .arg(notDone)
            .arg(job.spec.search, job.spec.replacement, QFile::decodeName(job.folder));
    const QString inHand =
        job.inHand.isEmpty()
            ? QString()
            : QStringLiteral("\n%1 in hand when it ended may or may not hold the replacement: "
                             "they are left as they are and named at the end.")
                  .arg(files(int(job.inHand.size())));
    if (QMessageBox::question(this, QStringLiteral("Replace"), text + inHand,
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::Yes) != QMessageBox::Yes) {
        left->remove();
        return;
    }
    Edit2->setText(job.spec.search);
    Edit3->setText(job.spec.replacement);
    CheckBox1->setChecked(job.spec.ignoreCase);
    DirectoryListBox1->setDirectory(job.folder);
    if (FileListBox1->directory() != job.folder) {
        showMessageBox(this,
                       QStringLiteral("The folder of that run cannot be opened: %1")
                           .arg(QFile::decodeName(job.folder)),
                       QStringLiteral("Replace"));
        left->remove();
        return;
    }
    if (!job.mask.isEmpty()) FileListBox1->setMask(job.mask);
    const QSet<QByteArray> chosen(job.selected.cbegin(), job.selected.cend());
    FileListBox1->clearSelection();
    for (int i = 0; i < FileListBox1->count(); ++i)
        if (chosen.contains(FileListBox1->nativePath(i)))
            FileListBox1->selectionModel()->select(FileListBox1->model()->index(i, 0),
                                                   QItemSelectionModel::Select);
    Edit2Change();
    Edit3Change();
    CheckBox1Click();
    FileName = FileListBox1->lastSelectedName();
    Run = RunRecord{job.spec, job.folder, job.done, {}, selected, job.written};
    // Never replaced again: a file in hand may hold its replacement already.
    for (const QByteArray& path : job.inHand) {
        Run->done.insert(path);
        CarriedNotices.append(
            QFile::decodeName(path) +
            QStringLiteral(": was in hand when the run was interrupted; left as it "
                           "is, check it"));
    }
    Replaced = job.written > 0;
    JobFile = std::move(left);
    showRunStatus(QStringLiteral("An interrupted run: %1 of %2 files done, %3 left; Replace "
                                 "goes on.")
                      .arg(done)
                      .arg(selected)
                      .arg(notDone));
}

void TMainForm::Replace(int Index) {
    // What was typed into the memo goes to its file before the memo shows another.
    flushMemo();
    const QString name = FileListBox1->name(Index);
    const QByteArray path = FileListBox1->nativePath(Index);
    FileOutcome outcome;
    try {
        outcome = replaceInFile(path, Run->spec);
    } catch (const FileError&) {
        showLater({}, {}, name);
        throw;
    }
    showLater(path, outcome.bytes,
              outcome.stoppedAtLine ? QString::number(*outcome.stoppedAtLine) : name);
    // A file in which nothing was replaced is left as it is, and a file counts as replaced only
    // once it holds its replacements.
    if (outcome.written) {
        Replaced = true;
        ++Run->written;
    }
}

void TMainForm::showLater(const QByteArray& path, const QByteArray& bytes, const QString& label) {
    Shown.path = path;
    Shown.bytes = bytes;
    Shown.label = label;
    if (Shown.due) return;
    Shown.due = true;
    // A few times a second is as often as anyone can read it; drawing the memo after every
    // stretch of steps would take a good part of the run.
    ShowTimer->start();
}

void TMainForm::showNow() {
    if (!Shown.due) return;
    Shown.due = false;
    ShowTimer->stop();
    flushMemo();
    // The memo is given the file's text, or emptied when the file failed.
    if (Shown.path.isEmpty())
        Memo1->clear();
    else
        Memo1->showFile(Shown.path, Shown.bytes);
    FileNameLabel->setText(Shown.label);
    Shown.path.clear();
    Shown.bytes.clear();
}
