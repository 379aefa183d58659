#include "aboutform.h"
#include "filecontrols.h"
#include "fileio.h"
#include "mainform.h"
#include "memo.h"
#include "support/modal_watcher.h"
#include "support/own_journal.h"
#include "support/temp_folder.h"
#include "writestep.h"

#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talun;

namespace {

// The two ends of a run, compared in full. The tests expect the first once at least one file was
// written with a replacement, even if a later file failed, and the second otherwise.
const QString Finished = "finished replacing strings in selected files.";
const QString NothingFound = "did not find any strings to replace in selected files.";
const QString MissingValues = "You cannot automatically replace until you have\n"
                              "entered the SearchString, entered the ReplaceString and \n"
                              "selected at least one file.";

// Large enough that a run is still under way when a test looks at it. The names are numbered with
// four digits, and deactivationStopsTheRun names the last one, d2999.pas, outright, so a change
// here must be carried over there.
constexpr int ManyFiles = 3000;

// Files named by bytes that are not valid text, which QFile cannot name.
bool writeNative(const QByteArray& path, const QByteArray& bytes) {
    // With O_EXCL the call fails if the name exists already, so a test cannot go on with a file it
    // did not create.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // A short write counts as a failure too, and a failed open skips the write altogether.
    const bool written =
        fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    if (fd >= 0) ::close(fd);
    return written;
}

// Puts a file's modification time far in the past, where no write can leave it.
bool backdate(const QString& path) {
    // The first entry is the access time, the second the modification time, in seconds since 1970.
    // The change time cannot be set this way and becomes the present, so writeMarks must be taken
    // after this call, not before.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// What any write to a file changes: its inode when it is replaced, its times when it is written
// in place.
QList<qint64> writeMarks(const QString& path) {
    // A file that cannot be examined gives an empty list. Two such lists would compare equal, so a
    // test must also check the file's contents.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
    // The change time is included because a program can set the modification time back but not
    // this one.
    return {qint64(st.st_ino), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

// Reads at most 64 bytes in one call, enough for the few short lines the tests put in such files.
// A file that cannot be opened gives an empty array, which no expected text here equals.
QByteArray readNative(const QByteArray& path) {
    QByteArray bytes(64, '\0');
    const int fd = ::open(path.constData(), O_RDONLY);
    // The read fills the 64 bytes first and resize then cuts them to the number read. A result of
    // -1 is raised to 0, as a negative size would make no sense to resize.
    bytes.resize(fd < 0 ? 0 : qMax<ssize_t>(0, ::read(fd, bytes.data(), size_t(bytes.size()))));
    if (fd >= 0) ::close(fd);
    return bytes;
}

} // namespace

class MainFormTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controlsSitWhereTheyBelong();
    void fileListMatchesTheMaskIgnoringCase();
    void fileListShowsRegularFilesAndLinksToThem();
    void selectingManyLoadsOnlyTheLastSelected();
    void fileNamesAreTakenAsTheFolderHoldsThem();
    void directoryListShowsThePathAndItsSubfolders();
    void foldersAreTakenAsTheFileSystemHoldsThem();
    void runOverThreeFilesWithTheMatchInTheSecond();
    void runWithoutAMatch();
    void emptyReplacementShowsTheThreeLineMessage();
    void deselectingAllKeepsTheFileName();
    void runGoesOnByItself();
    void runShowsItsProgress();
    void replacePressedDuringARunKeepsWhatItReplaced();
    void deactivationStopsTheRun();
    void firstUseGoesByWhatTheWindowShows_data();
    void firstUseGoesByWhatTheWindowShows();
    void restartAfterSwitchingAwayTakesEachFileOnce();
    void ignoreCaseFollowsTheBoxAfterActivation();
    void swapExchangesTheStrings();
    void labelClickSelectsTheEditBox();
    void editingTheMemoWritesItsFile();
    void editingTheMemoKeepsWhatAnotherProgramWrote();
    void memoRefusesTextGreaterThan32K();
    void memoTypingStopsAt32000Characters();
    void runShowsTheLineWhereTheTextOverflowed();
    void runGoesOnPastRefusedFiles();
    void runSaysSuccessOnlyForWhatWasWritten_data();
    void runSaysSuccessOnlyForWhatWasWritten();
    void quitEndsTheProgramWhileTheAboutBoxIsOpen();
    void aReplacementTakenBackIsToldAndNotCountedAsDone();
    void theJobIsFixedWhenTheRunStarts();
    void aStoppedRunSaysHowFarAndGoesOn_data();
    void aStoppedRunSaysHowFarAndGoesOn();
    void aStopSignalEndsTheWindowLeavingNothingBehind_data();
    void aStopSignalEndsTheWindowLeavingNothingBehind();
    void aStoppedRunGoesOnAfterARestart_data();
    void aStoppedRunGoesOnAfterARestart();
    void aJobLeftIsOfferedOnlyOnceAndNeverTakenFromALiveRun();
    void aFileInHandWhenARunWasKilledIsNeverReplacedAgain();
    void enterAppliesTheMaskAndPressesReplace();
    void theListFollowsItsFolder();
    void aRunIsNotThrownByFilesComingAndGoing();
    void aFolderThatCannotBeListedSaysWhy_data();
    void aFolderThatCannotBeListedSaysWhy();
    void aSharedLetterMovesTheFocusAndPressesNothing();
    void tabGoesInTheOrderOfReadingAndUse();
    void panelsKeepTheirFaceUnderADarkDesktop();
    void theWindowGrowsWithItsListAndMemo();
    void aCharacterTheFileCannotHoldIsRefusedOnce();
    void memoWritesWaitForAPauseAndAreNeverLost_data();
    void memoWritesWaitForAPauseAndAreNeverLost();
    void anInterruptedRunIsRecoveredOnlyWhenAsked();
    void undoRunPutsBackTheLastRunOnly();
    void previewShowsEachLineAndWritesNothing();

private:
    template <typename T = QWidget> T* control(const char* name) const {
        T* widget = form->findChild<T*>(QLatin1StringView(name));
        if (!widget) qFatal("no control %s", name);
        return widget;
    }
    void activate(QWidget* window);
    static bool holdsFoo(int i);
    void selectManyFiles();
    QStringList listed() const;
    bool waitFor(const std::function<bool()>& done, int timeout_ms = 20000);
    void select(const QStringList& names);
    void type(const char* edit, const QString& text);
    void setValues(const QString& search, const QString& replacement);
    void leaveMemo();
    ModalWatcher::Box finishRun();
    void startManyFilesRun(const QString& search, const QString& replacement);
    QStringList hiddenCopies() const;
    QStringList jobFiles() const;
    void restart();

    // Every test keeps its run journal and its jobs to itself.
    std::unique_ptr<talun_test::OwnJournal> state;
    std::unique_ptr<TempFolder> folder;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<ModalWatcher> watcher;
    // The current folder of the test program before init() changed it, put back by cleanup().
    QString startFolder;
};

void MainFormTest::init() {
    state = std::make_unique<talun_test::OwnJournal>();
    folder = std::make_unique<TempFolder>();
    folder->write("a.pas", "first line\nno match here\n");
    folder->write("B.PAS", "x := foo;\r\nfoo foo\r\n");
    folder->write("c.Pas", "last line\n");
    folder->write("notes.txt", "foo\n");
    folder->write(".hidden.pas", "foo\n");
    QDir(folder->path()).mkdir("sub");
    folder->write("sub/inner.pas", "foo\n");
    startFolder = QDir::currentPath();
    QDir::setCurrent(folder->path());
    watcher = std::make_unique<ModalWatcher>();
    form = std::make_unique<TMainForm>();
    form->show();
    activate(form.get());
}

void MainFormTest::cleanup() {
    form.reset();
    watcher.reset();
    QDir::setCurrent(startFolder);
    folder.reset();
    state.reset();
}

// activateWindow() only asks the window system, which may answer later, hence the two waits. A
// check that fails in a helper such as this one marks the test as failed but returns only from the
// helper, so the test itself goes on.
void MainFormTest::activate(QWidget* window) {
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTRY_COMPARE(QApplication::activeWindow(), window);
}

// Lets the application run, with no input at all, until `done`.
bool MainFormTest::waitFor(const std::function<bool()>& done, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    // The condition is tested before events are handled, so one that already holds returns at once
    // and leaves the waiting events alone.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        // Handles what is waiting for up to 5 ms and does not block when there is nothing, so the
        // deadline is looked at again soon.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void MainFormTest::select(const QStringList& names) {
    auto* files = control<FileListBox>("FileListBox1");
    // Lists the files a test has written since the window last read the folder; find() would miss
    // them otherwise.
    files->refresh();
    for (const QString& name : names) {
        const int row = files->find(name);
        QVERIFY2(row >= 0, qPrintable(name));
        // visualRect() is relative to the visible part of the list, so a row further down must be
        // scrolled into view before its centre can be clicked.
        files->scrollTo(files->model()->index(row, 0));
        QTest::mouseClick(files->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          files->visualRect(files->model()->index(row, 0)).center());
    }
}

// Empties the box by key presses and then types, so the window gets the same events as from a
// user. With an empty text nothing is typed and the box stays empty, which the test of the empty
// replacement uses.
void MainFormTest::type(const char* edit, const QString& text) {
    auto* box = control<QLineEdit>(edit);
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, text);
}

void MainFormTest::setValues(const QString& search, const QString& replacement) {
    type("Edit2", search);
    type("Edit3", replacement);
}

// Typing in the memo is written once the memo is left.
void MainFormTest::leaveMemo() {
    if (QApplication::activeWindow() != form.get()) activate(form.get());
    control("Memo1")->setFocus();
    control("Edit2")->setFocus();
    QVERIFY(!control<QTimer>("MemoWriteTimer")->isActive());
    control("Memo1")->setFocus();
}

ModalWatcher::Box MainFormTest::finishRun() {
    // Counted before the click, so that a box left from an earlier run in the same test is not
    // taken for the end of this one.
    const qsizetype before = watcher->boxes().size();
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    if (!waitFor([&] { return watcher->boxes().size() > before; })) return {};
    return watcher->boxes().last();
}

void MainFormTest::controlsSitWhereTheyBelong() {
    QCOMPARE(form->windowTitle(), "TALUN v1.0 - Global Search and Replace ");
    QCOMPARE(form->size(), QSize(632, 451));
    QCOMPARE(form->minimumSize(), QSize(632, 451));
    QCOMPARE(form->font().pixelSize(), 13);
    QVERIFY(form->font().bold());
    QCOMPARE(form->palette().color(QPalette::WindowText), QColor(Qt::black));

    struct Place {
        const char* name;
        const char* parent;
        QRect rect;
    };
    const Place places[] = {
        {"Panel1", "MainForm", {8, 272, 201, 177}},
        {"DriveComboBox1", "Panel1", {8, 144, 185, 22}},
        {"DirectoryListBox1", "Panel1", {8, 8, 185, 129}},
        {"Panel2", "MainForm", {8, 8, 201, 257}},
        {"FileListBox1", "Panel2", {8, 72, 185, 177}},
        {"Edit1", "Panel2", {8, 8, 185, 24}},
        {"FilterComboBox1", "Panel2", {8, 40, 185, 24}},
        {"Panel3", "MainForm", {216, 8, 409, 161}},
        {"Label3", "Panel3", {8, 12, 91, 16}},
        {"Edit2", "Panel3", {8, 32, 265, 24}},
        {"Label4", "Panel3", {8, 64, 99, 16}},
        {"Edit3", "Panel3", {8, 88, 265, 24}},
        {"GroupBox1", "Panel3", {280, 16, 121, 97}},
        {"CheckBox1", "GroupBox1", {8, 24, 97, 17}},
        {"BitBtn1", "Panel3", {8, 120, 89, 33}},
        {"BitBtn2", "Panel3", {104, 120, 89, 33}},
        {"BitBtn3", "Panel3", {184, 60, 73, 24}},
        {"Panel4", "MainForm", {216, 176, 409, 273}},
        {"Label2", "Panel4", {8, 8, 28, 16}},
        {"FileNameLabel", "Panel4", {48, 8, 337, 16}},
        {"Memo1", "Panel4", {8, 32, 393, 233}},
    };
    for (const Place& p : places) {
        QWidget* widget = control(p.name);
        QCOMPARE(widget->parentWidget()->objectName(), p.parent);
        QCOMPARE(widget->geometry(), p.rect);
        QVERIFY2(widget->isVisible(), p.name);
    }

    // Each caption fits its fixed box.
    for (const char* name : {"Label3", "Label4", "Label2", "CheckBox1"}) {
        QWidget* widget = control(name);
        QVERIFY2(widget->sizeHint().width() <= widget->width(), name);
    }
    QCOMPARE(control<QLabel>("Label3")->text(), "&Search String:");
    QCOMPARE(control<QLabel>("Label4")->text(), "&Replace String:");
    QCOMPARE(control<QLabel>("Label2")->text(), "&File:");
    QCOMPARE(control<QGroupBox>("GroupBox1")->title(), " &Options ");
    QCOMPARE(control<QCheckBox>("CheckBox1")->text(), "Ignore Case");
    QVERIFY(control<QCheckBox>("CheckBox1")->isChecked());
    const char* buttons[][2] = {
        {"BitBtn1", "Re&place"}, {"BitBtn2", "&Quit"}, {"BitBtn3", "&Swap"}};
    for (const auto& [name, caption] : buttons) {
        auto* button = control<QPushButton>(name);
        QCOMPARE(button->text(), caption);
        QVERIFY(!button->icon().isNull());
    }
    const QIcon swap = control<QPushButton>("BitBtn3")->icon();
    QVERIFY(swap.pixmap(16, QIcon::Normal).toImage() != swap.pixmap(16, QIcon::Disabled).toImage());

    QCOMPARE(control<QLineEdit>("Edit1")->text(), "*.PAS");
    auto* filter = control<QComboBox>("FilterComboBox1");
    const QStringList descriptions{
        "Pascal Source (*.PAS)", "Pascal Forms (*.DFM)",      "C++ Source (*.CPP)",
        "C++ Headers (*.HPP)",   "C++ Source+Header (*.?PP)", "All files (*.*)",
        "User Defined"};
    const QStringList masks{"*.PAS", "*.DFM", "*.CPP", "*.HPP", "*.?PP", "*.*", "*.*"};
    QCOMPARE(filter->count(), descriptions.size());
    for (int i = 0; i < filter->count(); ++i) {
        QCOMPARE(filter->itemText(i), descriptions[i]);
        QCOMPARE(filter->itemData(i).toString(), masks[i]);
    }
    auto* files = control<FileListBox>("FileListBox1");
    QCOMPARE(files->selectionMode(), QAbstractItemView::ExtendedSelection);
    const QModelIndex first = files->model()->index(0, 0);
    QCOMPARE(files->visualRect(first).height(), 16);
    QVERIFY(!first.data(Qt::DecorationRole).value<QIcon>().isNull());
    auto* memo = control<Memo>("Memo1");
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(!memo->tabChangesFocus());
    QCOMPARE(memo->document()->blockCount(), 1);
    QCOMPARE(memo->toPlainText(), "");
    QCOMPARE(memo->maxLength(), 32000);
}

QStringList MainFormTest::listed() const {
    auto* files = control<FileListBox>("FileListBox1");
    QStringList names;
    for (int i = 0; i < files->count(); ++i)
        names << files->name(i);
    return names;
}

// The order ignores case too: compared by character codes, B.PAS would come before a.pas.
void MainFormTest::fileListMatchesTheMaskIgnoringCase() {
    QCOMPARE(listed(), QStringList({"a.pas", "B.PAS", "c.Pas"}));
    // Entry 5 is *.*, which adds notes.txt but neither the hidden file nor the subfolder.
    control<QComboBox>("FilterComboBox1")->setCurrentIndex(5);
    QCOMPARE(listed(), QStringList({"a.pas", "B.PAS", "c.Pas", "notes.txt"}));
    QCOMPARE(control<QLineEdit>("Edit1")->text(), "*.*");
    // Selecting a single file puts its name in place of the mask in Edit1, while the list itself
    // stays as it was.
    select({"notes.txt"});
    QCOMPARE(control<QLineEdit>("Edit1")->text(), "notes.txt");
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "notes.txt");
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), "foo\n");

    folder->write("x.hpp", "");
    folder->write("y.CPP", "");
    folder->write("z.pp", "");
    // Entry 4 is *.?PP, where the question mark stands for exactly one character: x.hpp and y.CPP
    // fit, z.pp has none before its "pp". Changing the filter must also read the folder again,
    // since the three files were written just before.
    control<QComboBox>("FilterComboBox1")->setCurrentIndex(4);
    QCOMPARE(listed(), QStringList({"x.hpp", "y.CPP"}));
}

// Only what can be opened as a file is listed: no folder, no device, no pipe, no broken link.
void MainFormTest::fileListShowsRegularFilesAndLinksToThem() {
    const QString dir = folder->path();
    // Three links whose names all fit the mask: one to a file, one to a folder and one to nothing.
    // Only the first may be listed.
    QVERIFY(QFile::link(folder->path("a.pas"), folder->path("link.pas")));
    QVERIFY(QFile::link(folder->path("sub"), folder->path("dirlink.pas")));
    QVERIFY(QFile::link(folder->path("gone"), folder->path("broken.pas")));
    QVERIFY(::mkfifo(QFile::encodeName(folder->path("fifo.pas")).constData(), 0600) == 0);
    QDir(dir).mkdir("folder.pas");
    auto* files = control<FileListBox>("FileListBox1");
    files->refresh();
    QCOMPARE(listed(), QStringList({"a.pas", "B.PAS", "c.Pas", "link.pas"}));
    const QIcon file = files->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>();
    // link.pas is the last of the four names, so it is row 3. Its icon must differ from that of a
    // plain file.
    const QIcon link = files->model()->index(3, 0).data(Qt::DecorationRole).value<QIcon>();
    QVERIFY(file.pixmap(14).toImage() != link.pixmap(14).toImage());
    // The run relies on the end of the list being reported.
    for (int past : {-1, 4, 100}) {
        // The rows are 0 to 3, so these are the one before the first, the first past the end and
        // one far beyond.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, files->isSelected(past));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, files->name(past));
    }
}

// Selecting many files loads only the one the memo shows, the last of them in the list: the
// others' failures to load are no concern of a selection.
void MainFormTest::selectingManyLoadsOnlyTheLastSelected() {
    // 40000 bytes are more than the memo takes, so loading either file would bring up a box. That
    // the watcher has none at the end shows that they were not loaded.
    for (const char* name : {"big1.pas", "big2.pas"})
        folder->write(name, QByteArray(40000, 'x'));
    // Sorts after the others (a, B, big1, big2, c, small), so it is the last selected file and the
    // one to be shown.
    folder->write("small.pas", "small\n");
    auto* files = control<FileListBox>("FileListBox1");
    files->refresh();
    files->selectAll();
    QCOMPARE(form->fileName(), "small.pas");
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "small.pas");
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), "small\n");
    // With several files selected the mask stays in Edit1, unlike after the selection of a single
    // one.
    QCOMPARE(control<QLineEdit>("Edit1")->text(), "*.PAS");
    QVERIFY(watcher->boxes().isEmpty());
}

// A name that is not valid text is opened as the folder holds it, never as the file whose name
// it resembles: by a run, and by an edit in the memo.
void MainFormTest::fileNamesAreTakenAsTheFolderHoldsThem() {
    const QByteArray latin1 = QFile::encodeName(folder->path()) + "/lat\xe9.pas";
    const auto readLatin1 = [&] { return readNative(latin1); };
    QVERIFY(writeNative(latin1, "foo\n"));
    folder->write("lat\u00e9.pas", "foo\n");
    auto* files = control<FileListBox>("FileListBox1");
    files->refresh();
    QCOMPARE(files->count(), 5);
    int row = -1;
    for (int i = 0; i < files->count(); ++i)
        if (files->nativePath(i) == latin1) row = i;
    QVERIFY(row >= 0);
    files->selectionModel()->select(files->model()->index(row, 0), QItemSelectionModel::Select);
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), "foo\n");
    setValues("foo", "bar");
    QCOMPARE(finishRun().text, Finished);
    QCOMPARE(watcher->boxes().size(), 1);
    QCOMPARE(readLatin1(), "bar\n");
    QCOMPARE(folder->read("lat\u00e9.pas"), "foo\n");

    files->clearSelection();
    files->selectionModel()->select(files->model()->index(row, 0), QItemSelectionModel::Select);
    auto* memo = control<Memo>("Memo1");
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "!");
    leaveMemo();
    QCOMPARE(readLatin1(), "bar\n!");
    QCOMPARE(folder->read("lat\u00e9.pas"), "foo\n");
}

void MainFormTest::directoryListShowsThePathAndItsSubfolders() {
    auto* dirs = control<QListWidget>("DirectoryListBox1");
    const QStringList parts = QDir(folder->path()).canonicalPath().split('/', Qt::SkipEmptyParts);
    QCOMPARE(dirs->count(), parts.size() + 2);
    QCOMPARE(dirs->item(0)->text(), "/");
    for (int i = 0; i < parts.size(); ++i)
        QCOMPARE(dirs->item(i + 1)->text(), parts[i]);
    QCOMPARE(dirs->currentRow(), parts.size());
    QListWidgetItem* sub = dirs->item(parts.size() + 1);
    QCOMPARE(sub->text(), "sub");

    const QPoint at = dirs->visualItemRect(sub).center();
    QTest::mouseClick(dirs->viewport(), Qt::LeftButton, {}, at);
    QVERIFY(control<FileListBox>("FileListBox1")->count() == 3);
    select({"B.PAS"});
    QTest::mouseDClick(dirs->viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(listed(), QStringList({"inner.pas"}));
    // Nothing names a file of the folder left.
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "");
    QCOMPARE(form->fileName(), "");
    QCOMPARE(control<DirectoryListBox>("DirectoryListBox1")->directory(),
             QDir(folder->path("sub")).canonicalPath());

    auto* drives = control<QComboBox>("DriveComboBox1");
    const int root = drives->findData("/");
    QVERIFY(root >= 0);
    QVERIFY(drives->currentIndex() >= 0);
    drives->setCurrentIndex(root);
    emit drives->activated(root); // as the user's pick from the list does
    QCOMPARE(control<DirectoryListBox>("DirectoryListBox1")->directory(), "/");
    QCOMPARE(dirs->count(), 1 + QDir("/").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A folder whose name is not valid text shows its files, whether it is chosen in the directory
// list or is where the program starts, and never those of the folder whose name is shown alike.
void MainFormTest::foldersAreTakenAsTheFileSystemHoldsThem() {
    const QByteArray top = QFile::encodeName(QDir(folder->path()).canonicalPath());
    const QByteArray latin1 = top + "/dir\xe9";
    QVERIFY(::mkdir(latin1.constData(), 0755) == 0);
    QVERIFY(writeNative(latin1 + "/x.pas", "foo\n"));
    // The decoded name can no longer hold the byte E9 as it was. A second folder made with that
    // decoded text is therefore shown just like the first, though its name on disk has other
    // bytes.
    const QString shown = QFile::decodeName("dir\xe9");
    QVERIFY(QDir(folder->path()).mkdir(shown));
    folder->write(shown + "/y.pas", "foo\n");
    // A new window reads the folder again, as the one from init() was built before these folders
    // existed. The new window is built before the assignment destroys the old one.
    const auto restart = [&] {
        form = std::make_unique<TMainForm>();
        form->show();
        activate(form.get());
    };
    restart();

    auto* dirs = control<DirectoryListBox>("DirectoryListBox1");
    // Which of the two equal lines comes first is not fixed, so the results are kept by the native
    // path that was opened.
    QMap<QByteArray, QStringList> listedIn;
    for (int line = 0; line < 2; ++line) {
        // Looked up again on each pass, because opening a folder changes the list and items found
        // earlier may be gone.
        const QList<QListWidgetItem*> lines = dirs->findItems(shown, Qt::MatchExactly);
        QCOMPARE(lines.size(), 2);
        emit dirs->itemActivated(lines[line]); // as a double click does
        listedIn[dirs->nativeDirectory()] = listed();
        dirs->setDirectory(top);
    }
    QCOMPARE(listedIn.value(latin1), QStringList{"x.pas"});
    QCOMPARE(listedIn.value(QFile::encodeName(QDir(folder->path(shown)).canonicalPath())),
             QStringList{"y.pas"});

    // From here on the folder is set by its bytes; directory() gives the text to show and
    // nativeDirectory() the bytes.
    dirs->setDirectory(latin1);
    QCOMPARE(control<DirectoryListBox>("DirectoryListBox1")->directory(),
             QFile::decodeName(latin1));
    select({"x.pas"});
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), "foo\n");
    setValues("foo", "bar");
    QCOMPARE(finishRun().text, Finished);
    QCOMPARE(readNative(latin1 + "/x.pas"), "bar\n");
    QCOMPARE(folder->read(shown + "/y.pas"), "foo\n");

    // The system call takes the bytes as they are, whereas QDir::setCurrent() takes text, which
    // cannot carry this name. cleanup() leads back to the starting folder.
    QVERIFY(::chdir(latin1.constData()) == 0);
    restart();
    QCOMPARE(control<DirectoryListBox>("DirectoryListBox1")->nativeDirectory(), latin1);
    QCOMPARE(listed(), QStringList{"x.pas"});
}

void MainFormTest::runOverThreeFilesWithTheMatchInTheSecond() {
    QMap<QString, QList<qint64>> marks;
    for (const char* name : {"a.pas", "c.Pas"}) {
        // Backdated first and marked afterwards, since setting the times changes the change time,
        // which is one of the marks.
        QVERIFY(backdate(folder->path(name)));
        marks[name] = writeMarks(folder->path(name));
    }
    select({"a.pas", "B.PAS", "c.Pas"});
    QCOMPARE(form->fileName(), "c.Pas");
    // Written in capitals, so the match in B.PAS also depends on the Ignore Case box, which is
    // checked at the start.
    setValues("FOO", "bar");
    const ModalWatcher::Box end = finishRun();
    QCOMPARE(end.caption, "Replace");
    QCOMPARE(end.text, Finished);
    // The files without a match are not written at all: not even the same bytes.
    QCOMPARE(folder->read("a.pas"), "first line\nno match here\n");
    QCOMPARE(folder->read("B.PAS"), "x := bar;\r\nbar foo\r\n");
    QCOMPARE(folder->read("c.Pas"), "last line\n");
    for (const char* name : {"a.pas", "c.Pas"})
        QCOMPARE(writeMarks(folder->path(name)), marks[name]);
    QCOMPARE(folder->read("notes.txt"), "foo\n");
    // After a run the index is back at 0, ready for the next one.
    QCOMPARE(form->fileIndex(), 0);
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "c.Pas");
}

void MainFormTest::runWithoutAMatch() {
    // Files are selected and both strings given, so the run does start; it just finds "foo" in
    // neither file.
    select({"a.pas", "c.Pas"});
    setValues("foo", "bar");
    QCOMPARE(finishRun().text, NothingFound);
    QVERIFY(!form->replaced());
}

void MainFormTest::emptyReplacementShowsTheThreeLineMessage() {
    select({"B.PAS"});
    setValues("foo", "");
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QTRY_COMPARE(watcher->boxes().size(), 1);
    QCOMPARE(watcher->boxes()[0].caption, "Information");
    QCOMPARE(watcher->boxes()[0].text, MissingValues);
    QVERIFY(!form->running());
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\n");
}

// The name of the last file stays after the selection is cleared. A run can therefore still be
// started, goes over a list without a selected entry and ends with the message that nothing was
// found, not with the one about missing values.
void MainFormTest::deselectingAllKeepsTheFileName() {
    select({"B.PAS"});
    control<FileListBox>("FileListBox1")->clearSelection();
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), "");
    QCOMPARE(form->fileName(), "B.PAS");
    setValues("foo", "bar");
    QCOMPARE(finishRun().text, NothingFound);
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\n");
    // The memo shows no file now, so typing in it writes none.
    QTest::keyClicks(control("Memo1"), "typed");
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\n");
}

void MainFormTest::runGoesOnByItself() {
    // Unselected entries between the selected ones change nothing on the screen, so no message
    // of the window's own would carry the run over them either.
    for (int i = 0; i < 30; ++i)
        folder->write(QStringLiteral("d%1.pas").arg(i, 2, 10, QChar('0')), "foo\n");
    select({"d05.pas", "d20.pas", "d29.pas"});
    setValues("foo", "bar");
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    // The click only starts the run. The files are handled in later steps, as the application
    // processes events.
    QVERIFY(form->running());
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes()[0].text, Finished);
    for (const char* name : {"d05.pas", "d20.pas", "d29.pas"})
        QCOMPARE(folder->read(name), "bar\n");
    // A neighbour that was not selected keeps its text although it holds a match.
    QCOMPARE(folder->read("d06.pas"), "foo\n");
    QVERIFY(!form->running());
}

void MainFormTest::runShowsItsProgress() {
    selectManyFiles();
    setValues("foo", "bar");
    auto* progress = control<QProgressBar>("ProgressBar1");
    QVERIFY(progress->isHidden());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    // The window gets its turn while the run goes on, and shows how far it has come.
    QVERIFY(waitFor([&] { return form->fileIndex() > 0; }));
    QVERIFY(form->running());
    QVERIFY(progress->isVisible());
    // No events are handled between the two reads, so the run cannot move on in between and the
    // values must agree exactly.
    QCOMPARE(progress->value(), form->fileIndex());
    // The bar counts the entries of the whole list, not just the selected ones, because the index
    // runs over all of them.
    QCOMPARE(progress->maximum(), control<FileListBox>("FileListBox1")->count());
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes()[0].text, Finished);
    QVERIFY(progress->isHidden());
}

// Files d0000.pas to d2999.pas, every tenth (d0009, d0019, ...) holding "foo", all selected with
// the three of init(): a run over them takes long enough for the window to handle what comes
// meanwhile, and writes few files.
bool MainFormTest::holdsFoo(int i) {
    // This makes 300 of the 3000 files. The last, number 2999, is among them, so a test can tell
    // by it whether a run got to the end.
    return i % 10 == 9;
}

void MainFormTest::selectManyFiles() {
    // The names sort after a.pas, B.PAS and c.Pas, and the leading zeros keep them in number
    // order, so file i is entry 3 + i of the list.
    for (int i = 0; i < ManyFiles; ++i)
        folder->write(QStringLiteral("d%1.pas").arg(i, 4, 10, QChar('0')),
                      holdsFoo(i) ? "foo\n" : "nothing\n");
    auto* files = control<FileListBox>("FileListBox1");
    files->refresh();
    files->selectAll();
}

// The only match is in B.PAS, near the top, and the 2000 files after it have none. If the second
// press forgot what was already replaced, the end message would say that nothing was found.
void MainFormTest::replacePressedDuringARunKeepsWhatItReplaced() {
    for (int i = 0; i < 2000; ++i)
        folder->write(QStringLiteral("n%1.pas").arg(i, 4, 10, QChar('0')), "nothing\n");
    auto* files = control<FileListBox>("FileListBox1");
    files->refresh();
    files->selectAll();
    setValues("foo", "bar");
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    // Past entry 10 the run has dealt with B.PAS, which is entry 1, and still has nearly 2000
    // files to go.
    QVERIFY(waitFor([&] { return form->fileIndex() > 10; }));
    QVERIFY(form->replaced());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(form->running());
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes()[0].text, Finished);
    // One "foo" is left in the second line. Had the second press started the run over, that one
    // would have been replaced too.
    QCOMPARE(folder->read("B.PAS"), "x := bar;\r\nbar foo\r\n");
}

void MainFormTest::deactivationStopsTheRun() {
    selectManyFiles();
    setValues("foo", "bar");
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(form->running());

    QWidget other;
    other.show();
    activate(&other);
    QVERIFY(!form->running());
    const int stoppedAt = form->fileIndex();
    // The list has ManyFiles + 3 entries, so this shows that the run was cut short and had not
    // simply finished.
    QVERIFY(stoppedAt < ManyFiles + 3);
    for (int i = 0; i < 50; ++i) {
        // The two points alternate, so that each event is a real movement of the mouse.
        QTest::mouseMove(form.get(), QPoint(100 + i % 2, 100));
        // Handles the move and whatever else waits, an idle step included if one were due.
        QCoreApplication::processEvents();
    }
    QCOMPARE(form->fileIndex(), stoppedAt);
    QVERIFY(watcher->boxes().isEmpty());
    QCOMPARE(folder->read("d2999.pas"), "foo\n");

    // Back in the window, the values are what the boxes and the list show, and Replace starts
    // a run from the first entry.
    activate(form.get());
    QCOMPARE(form->fileIndex(), 0);
    QCOMPARE(form->searchString(), "foo");
    QCOMPARE(form->replaceString(), "bar");
    // All files are still selected, and the last of them gives the name again.
    QCOMPARE(form->fileName(), "d2999.pas");
    QCOMPARE(finishRun().text, Finished);
    QCOMPARE(folder->read("d2999.pas"), "bar\n");
}

void MainFormTest::firstUseGoesByWhatTheWindowShows_data() {
    QTest::addColumn<bool>("afterAboutBox");
    QTest::newRow("after the About box closes") << true;
    QTest::newRow("back from another window") << false;
}

// A new user's first steps: click a file, type both strings, press Replace. The platform may
// report the window's activation only after the click.
void MainFormTest::firstUseGoesByWhatTheWindowShows() {
    QFETCH(bool, afterAboutBox);
    QWidget other;
    std::unique_ptr<TAboutForm> about;
    if (afterAboutBox) {
        // This box closes by itself, so the test only waits for it to disappear, for up to ten
        // seconds.
        about = std::make_unique<TAboutForm>(form.get(), TALUN_BMP);
        QTRY_VERIFY_WITH_TIMEOUT(!about->isVisible(), 10000);
    } else {
        other.show();
        activate(&other);
    }
    // The click goes to a window that may not be active yet; the selection must survive the
    // activation that follows.
    select({"B.PAS"});
    if (QApplication::activeWindow() != form.get()) activate(form.get());
    setValues("foo", "bar");
    QCOMPARE(finishRun().text, Finished);
    // A single box means that no message about missing values came before the end message.
    QCOMPARE(watcher->boxes().size(), 1);
    QCOMPARE(folder->read("B.PAS"), "x := bar;\r\nbar foo\r\n");
}

// A run stopped by switching away goes on where it stopped when Replace is pressed again, even in
// a window that is not active yet: no file gets the replacement twice.
void MainFormTest::restartAfterSwitchingAwayTakesEachFileOnce() {
    selectManyFiles();
    setValues("foo", "foox");
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(waitFor([&] { return form->fileIndex() >= 50; }));
    QWidget other;
    other.show();
    activate(&other);
    const int stoppedAt = form->fileIndex();
    QVERIFY(!form->running());

    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(form->running());
    QVERIFY(waitFor([&] { return !form->running() || form->fileIndex() >= stoppedAt + 20; }));
    activate(form.get());
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes().last().text, Finished);
    QVERIFY(stoppedAt > 0);
    for (int i = 0; i < ManyFiles; ++i) {
        const QByteArray text = folder->read(QStringLiteral("d%1.pas").arg(i, 4, 10, QChar('0')));
        QCOMPARE(text.count('x'), holdsFoo(i) ? 1 : 0);
    }
}

void MainFormTest::ignoreCaseFollowsTheBoxAfterActivation() {
    control<QCheckBox>("CheckBox1")->setChecked(false);
    QVERIFY(!form->ignoreCase());
    QWidget other;
    other.show();
    activate(&other);
    activate(form.get());
    // The box was unchecked before the window was left, and coming back must not return the option
    // to its checked start value.
    QVERIFY(!form->ignoreCase());
    select({"B.PAS"});
    setValues("FOO", "bar");
    QCOMPARE(finishRun().text, NothingFound);
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\n");
}

void MainFormTest::swapExchangesTheStrings() {
    // Tells the two directions apart: with the strings swapped "bar baz" becomes "baz baz",
    // without the swap it would become "bar bar".
    folder->write("swap.pas", "bar baz\n");
    control<QComboBox>("FilterComboBox1")->setCurrentIndex(5);
    select({"swap.pas"});
    setValues("baz", "bar");
    QTest::mouseClick(control("BitBtn3"), Qt::LeftButton);
    QCOMPARE(control<QLineEdit>("Edit2")->text(), "bar");
    QCOMPARE(control<QLineEdit>("Edit3")->text(), "baz");
    QCOMPARE(form->searchString(), "bar");
    QCOMPARE(form->replaceString(), "baz");
    QCOMPARE(finishRun().text, Finished);
    QCOMPARE(folder->read("swap.pas"), "baz baz\n");
}

void MainFormTest::labelClickSelectsTheEditBox() {
    type("Edit2", "search me");
    type("Edit3", "replace me");
    for (const auto& [label, edit] : {std::pair{"Label3", "Edit2"}, std::pair{"Label4", "Edit3"}}) {
        // Takes the focus away first, so that the box can only have it through the click on its
        // label.
        control("Memo1")->setFocus();
        QTest::mouseClick(control(label), Qt::LeftButton);
        auto* box = control<QLineEdit>(edit);
        QVERIFY(box->hasFocus());
        // The whole text is selected, so that typing would replace it.
        QCOMPARE(box->selectedText(), box->text());
    }
}

void MainFormTest::editingTheMemoWritesItsFile() {
    folder->write("keep.pas", "\xE4 latin\nline2");
    select({"keep.pas"});
    auto* memo = control<Memo>("Memo1");
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "!");
    leaveMemo();
    QCOMPARE(folder->read("keep.pas"), "\xE4 latin\nline2!");
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClick(memo, Qt::Key_Tab);
    leaveMemo();
    QCOMPARE(folder->read("keep.pas"), "\xE4 latin\nline2!\n\t");
    memo->moveCursor(QTextCursor::Start);
    QTest::keyClick(memo, Qt::Key_Delete);
    leaveMemo();
    QCOMPARE(folder->read("keep.pas"), " latin\nline2!\n\t");
}

// The memo writes over its file only while the file holds what the memo last loaded or wrote:
// a line another program appended meanwhile is kept, the user is told, and the memo then shows
// the file as it is.
void MainFormTest::editingTheMemoKeepsWhatAnotherProgramWrote() {
    select({"B.PAS"});
    setValues("foo", "bar");
    QCOMPARE(finishRun().text, Finished);
    auto* memo = control<Memo>("Memo1");
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "!");
    leaveMemo();
    QCOMPARE(folder->read("B.PAS"), "x := bar;\r\nbar foo\r\n!");
    QCOMPARE(watcher->boxes().size(), 1);

    const QByteArray appended = "x := bar;\r\nbar foo\r\n!appended\r\n";
    folder->write("B.PAS", appended);
    QTest::keyClicks(memo, "?");
    leaveMemo();
    QCOMPARE(folder->read("B.PAS"), appended);
    QCOMPARE(watcher->boxes().size(), 2);
    QVERIFY2(watcher->boxes()[1].text.startsWith("changed by another program"),
             qPrintable(watcher->boxes()[1].text));
    QCOMPARE(watcher->boxes()[1].detail, folder->path("B.PAS"));
    QCOMPARE(memo->toPlainText(), "x := bar;\nbar foo\n!appended\n");
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "B.PAS");

    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "?");
    leaveMemo();
    QCOMPARE(folder->read("B.PAS"), appended + "?");
    QCOMPARE(watcher->boxes().size(), 2);
}

void MainFormTest::memoRefusesTextGreaterThan32K() {
    // 40000 characters and the line end make the 40001 bytes the message names.
    const QByteArray big = QByteArray(40000, 'x') + "\n";
    folder->write("big.pas", big);
    select({"big.pas"});
    QTRY_COMPARE(watcher->boxes().size(), 1);
    QVERIFY(watcher->boxes()[0].text.startsWith("Text greater than 32K: 40001 or more bytes"));
    QCOMPARE(watcher->boxes()[0].detail, folder->path("big.pas"));
    auto* memo = control<Memo>("Memo1");
    QCOMPARE(memo->toPlainText(), "");
    // The empty memo does not stand for the file's contents. Typing in it must not replace the
    // large file with a few characters.
    QTest::keyClicks(memo, "typed over");
    QCOMPARE(folder->read("big.pas"), big);
}

void MainFormTest::memoTypingStopsAt32000Characters() {
    folder->write("long.pas", QByteArray(15000, 'a') + "\r\n" + QByteArray(16997, 'b'));
    select({"long.pas"});
    auto* memo = control<Memo>("Memo1");
    QCOMPARE(memo->length(), 31999);
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "cde");
    QCOMPARE(memo->length(), 32000);
    QTest::keyClick(memo, Qt::Key_Return);
    QCOMPARE(memo->length(), 32000);
    leaveMemo();
    QCOMPARE(folder->read("long.pas"),
             QByteArray(15000, 'a') + "\r\n" + QByteArray(16997, 'b') + "c");
    QTest::keyClick(memo, Qt::Key_Backspace);
    QCOMPARE(memo->length(), 31999);
}

void MainFormTest::runShowsTheLineWhereTheTextOverflowed() {
    // 400 lines of 78 characters and CR LF are exactly 32000 bytes, so the text fills the memo
    // before anything is replaced.
    QByteArray text;
    for (int i = 0; i < 400; ++i)
        text += QByteArray(78, 'a') + "\r\n";
    folder->write("full.pas", text);
    select({"full.pas"});
    // Only the first "a" of a line is replaced, by 100 characters, so each replaced line grows by
    // 99.
    setValues("a", QString(100, u'b'));
    QCOMPARE(finishRun().text, Finished);
    // The label gives the line number in place of the file name. The size below agrees with it:
    // seven lines grew, 32000 + 7 * 99 = 32693 bytes, and the last line is as it was.
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "7");
    const QByteArray written = folder->read("full.pas");
    QCOMPARE(written.size(), 32000 + 7 * 99);
    QVERIFY(written.startsWith(QByteArray(100, 'b') + QByteArray(77, 'a') + "\r\n"));
    QVERIFY(written.endsWith("\r\n" + QByteArray(78, 'a') + "\r\n"));
}

// Files the run cannot process are named at its end, each with its reason, and the run goes on
// past them; the end box counts what was replaced and never claims success. Replace with the same
// strings then tries only those files again.
void MainFormTest::runGoesOnPastRefusedFiles() {
    QStringList binaries;
    for (int i = 0; i < 11; ++i)
        binaries << folder->write(QStringLiteral("bin%1.pas").arg(i, 2, 10, QChar('0')),
                                  QByteArray("line\0x\n", 7));
    const QString big = folder->write("big.pas", "line\n" + QByteArray(40000, 'x'));
    // c.Pas, the last in the list, first: the memo shows it while the others are selected.
    QStringList selected{"c.Pas", "a.pas", "B.PAS", "big.pas"};
    for (const QString& path : binaries)
        selected << QFileInfo(path).fileName();
    select(selected);
    setValues("line", "lines");
    QVERIFY(QFile::remove(folder->path("B.PAS")));
    // Nothing of a run waits beside the files while its end box is open.
    QStringList leftOver;
    watcher->onBox([&](const ModalWatcher::Box&) {
        leftOver += QDir(folder->path()).entryList({".talun*"}, QDir::Files | QDir::Hidden);
    });
    const ModalWatcher::Box end = finishRun();
    QCOMPARE(watcher->boxes().size(), 1);
    QCOMPARE(end.caption, "Replace");
    QCOMPARE(end.text, "Strings were replaced in 2 of the 15 selected files.\n"
                       "13 files were not processed:");
    QVERIFY2(leftOver.isEmpty(), qPrintable(leftOver.join(' ')));
    QCOMPARE(folder->read("a.pas"), "first lines\nno match here\n");
    QCOMPARE(folder->read("c.Pas"), "last lines\n");
    // Every file not processed is named with its reason: the first ten in the box, all of them
    // behind its details.
    const QStringList details = end.details.split('\n');
    QCOMPARE(details.size(), 13);
    QVERIFY(
        details.contains(folder->path("B.PAS") + ": Cannot open file: No such file or directory") ||
        details.filter(folder->path("B.PAS") + ": Cannot open").size() == 1);
    QCOMPARE(details
                 .filter(QRegularExpression("^" + QRegularExpression::escape(big) +
                                            ": Text greater than 32K"))
                 .size(),
             1);
    for (const QString& path : binaries)
        QCOMPARE(details.filter(QRegularExpression("^" + QRegularExpression::escape(path) + ": ."))
                     .size(),
                 1);
    QCOMPARE(end.detail.split('\n').filter(folder->path()).size(), 10);
    QVERIFY2(end.detail.contains("and 3 more"), qPrintable(end.detail));

    // The missing file comes back (a new file, which the list shows unselected): the same job
    // goes on with the files it could not process.
    folder->write("B.PAS", "one line\n");
    select({"B.PAS"});
    QCOMPARE(finishRun().text, "Strings were replaced in 3 of the 15 selected files.\n"
                               "12 files were not processed:");
    QCOMPARE(folder->read("B.PAS"), "one lines\n");
    QCOMPARE(folder->read("a.pas"), "first lines\nno match here\n");
    QCOMPARE(folder->read("c.Pas"), "last lines\n");
    for (const ModalWatcher::Box& box : watcher->boxes())
        QVERIFY2(box.text != Finished && box.text != NothingFound, qPrintable(box.text));
}

void MainFormTest::runSaysSuccessOnlyForWhatWasWritten_data() {
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("end");
    QTest::newRow("only the failed file")
        << QStringList{"c.Pas", "latin.pas"}
        << "No strings were replaced in the 2 selected files.\n1 file was not processed:";
    QTest::newRow("one written before it")
        << QStringList{"B.PAS", "latin.pas"}
        << "Strings were replaced in 1 of the 2 selected files.\n1 file was not processed:";
}

// A Latin-1 file has no place for a euro sign, so its replacement cannot be written.
void MainFormTest::runSaysSuccessOnlyForWhatWasWritten() {
    QFETCH(QStringList, selected);
    QFETCH(QString, end);
    folder->write("latin.pas", "\xe4 foo\n");
    select(selected);
    type("Edit2", "foo");
    control<QLineEdit>("Edit3")->setText("\u20ac"); // no key of the test's keyboard types it
    QCOMPARE(finishRun().text, end);
    QCOMPARE(watcher->boxes().size(), 1);
    QVERIFY(watcher->boxes()[0].detail.startsWith(folder->path("latin.pas") + ": "));
    QCOMPARE(folder->read("latin.pas"), "\xe4 foo\n");
}

// Another program that found the old file before the exchange writes to it at the exchange: the
// file layer takes the replacement back so that the write is kept. The window says so before its
// end message, which then does not claim a replacement the file does not hold.
void MainFormTest::aReplacementTakenBackIsToldAndNotCountedAsDone() {
    const QString file = folder->path("B.PAS");
    int found = -1;
    pid_t writer = -1;
    // The hook refers to local variables of this test, so it must be removed before the test
    // returns. That is why no check that could leave this function stands between here and its
    // removal.
    setWriteStepHook([&](WriteStep step) {
        if (step == WriteStep::BeforeExchange) {
            // O_PATH holds on to the file itself and not to its name, so after the exchange this
            // descriptor still leads to the old file.
            found = ::open(QFile::encodeName(file).constData(), O_PATH);
        } else if (step == WriteStep::AfterExchange && (writer = ::fork()) == 0) {
            // Opened again through what was found before the exchange, not through the name.
            const QByteArray again = "/proc/self/fd/" + QByteArray::number(found);
            // Runs in the child process, which has inherited the descriptor. It reports through
            // its exit status whether all six bytes were written, and leaves by _exit so that it
            // does not run the rest of the test or its cleanup.
            const int fd = ::open(again.constData(), O_WRONLY | O_APPEND);
            ::_exit(fd >= 0 && ::write(fd, "more\r\n", 6) == 6 ? 0 : 1);
        }
    });
    select({"B.PAS"});
    setValues("foo", "bar");
    const ModalWatcher::Box end = finishRun();
    setWriteStepHook({});
    // Starts as a value that is not a normal exit. If the hook never started a child, waitpid(-1)
    // would return -1, just what writer still holds, and only the check of the status would fail.
    int status = -1;
    QCOMPARE(::waitpid(writer, &status, 0), writer);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(found);
    // B.PAS was the only file selected and its replacement was taken back, so nothing counts as
    // replaced.
    QCOMPARE(end.text, NothingFound);
    QCOMPARE(watcher->boxes().size(), 2);
    QVERIFY2(watcher->boxes()[0].text.startsWith(file), qPrintable(watcher->boxes()[0].text));
    // The old text with the other program's line at its end: neither the replacement nor a loss of
    // the new line.
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\nmore\r\n");
}

void MainFormTest::quitEndsTheProgramWhileTheAboutBoxIsOpen() {
    // A local object with the main window as its parent: it is destroyed when the test returns,
    // before cleanup() destroys the window, which would otherwise delete it as its child.
    TAboutForm about(form.get(), TALUN_BMP);
    // While the main window is active the About box stays open: it counts only when active.
    activate(form.get());
    QVERIFY(about.isVisible());
    // The program's own event loop ends when its main window closes.
    QTimer quit, giveUp;
    quit.callOnTimeout([&] { QTest::mouseClick(control("BitBtn2"), Qt::LeftButton); });
    // Ends the event loop with code 1 after five seconds, so that a Quit that does not work fails
    // the comparison with 0 instead of hanging the test.
    giveUp.callOnTimeout([] { QCoreApplication::exit(1); });
    // Fires once, as soon as exec() handles events, so the click comes from inside the running
    // event loop.
    quit.setSingleShot(true);
    quit.start(0);
    giveUp.start(5000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!form->isVisible());
}

// Starts a run over the files of selectManyFiles() and lets it get some way.
void MainFormTest::startManyFilesRun(const QString& search, const QString& replacement) {
    selectManyFiles();
    setValues(search, replacement);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(form->running());
    QVERIFY(waitFor([&] { return form->fileIndex() >= 50; }));
}

// What a write leaves beside the files while it can still be taken back, or after a kill.
QStringList MainFormTest::hiddenCopies() const {
    return QDir(folder->path()).entryList({".talun*"}, QDir::Files | QDir::Hidden | QDir::System);
}

// Typing into the boxes during a run changes nothing of it: the run goes by the strings and the
// Ignore Case box as they were when it started, and the boxes say they belong to it.
void MainFormTest::theJobIsFixedWhenTheRunStarts() {
    startManyFilesRun("foo", "bar");
    auto* search = control<QLineEdit>("Edit2");
    auto* replacement = control<QLineEdit>("Edit3");
    auto* ignoreCase = control<QCheckBox>("CheckBox1");
    for (QLineEdit* box : {search, replacement}) {
        QVERIFY(box->isReadOnly());
        QVERIFY(!box->toolTip().isEmpty());
        QCOMPARE(box->palette().color(QPalette::Base), form->palette().color(QPalette::Window));
    }
    QVERIFY(!ignoreCase->isEnabled());
    QVERIFY(!control("BitBtn3")->isEnabled());
    QTest::keyClick(search, Qt::Key_Backspace);
    QCOMPARE(search->text(), "foo");
    // Even a change the keyboard cannot make reaches no file of this run.
    search->setText("fo");
    replacement->setText("gizmo");
    ignoreCase->setChecked(false);
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes()[0].text, Finished);
    for (int i = 0; i < ManyFiles; ++i)
        QCOMPARE(folder->read(QStringLiteral("d%1.pas").arg(i, 4, 10, QChar('0'))),
                 holdsFoo(i) ? "bar\n" : "nothing\n");
    QVERIFY(!search->isReadOnly());
    QVERIFY(ignoreCase->isEnabled());
    QVERIFY(control("BitBtn3")->isEnabled());
}

void MainFormTest::aStoppedRunSaysHowFarAndGoesOn_data() {
    QTest::addColumn<bool>("byLeaving");
    QTest::addColumn<QString>("said");
    QTest::newRow("Stop") << false << "Stopped after";
    QTest::newRow("leaving the window") << true << "Stopped on leaving the window after";
}

// Stopped, a run says how far it got and leaves nothing beside the files; Replace with the same
// strings goes on with it, and no file is replaced twice.
void MainFormTest::aStoppedRunSaysHowFarAndGoesOn() {
    QFETCH(bool, byLeaving);
    QFETCH(QString, said);
    QVERIFY(!control("StopButton")->isEnabled());
    startManyFilesRun("foo", "foox");
    QVERIFY(control("StopButton")->isEnabled());
    QWidget other;
    if (byLeaving) {
        other.show();
        activate(&other);
    } else {
        QTest::mouseClick(control("StopButton"), Qt::LeftButton);
    }
    QVERIFY(!form->running());
    QVERIFY(form->runStopped());
    QCOMPARE(hiddenCopies(), QStringList());
    auto* status = control<QLabel>("RunStatus");
    QVERIFY(status->isVisible() || byLeaving);
    const QString expected =
        QStringLiteral("%1 %2 of %3 files").arg(said).arg(form->fileIndex()).arg(ManyFiles + 3);
    QVERIFY2(status->text().startsWith(expected), qPrintable(status->text()));
    QVERIFY(watcher->boxes().isEmpty());
    if (byLeaving) activate(form.get());

    QCOMPARE(finishRun().text, Finished);
    QVERIFY(status->isHidden());
    QVERIFY(!form->runStopped());
    for (int i = 0; i < ManyFiles; ++i)
        QCOMPARE(folder->read(QStringLiteral("d%1.pas").arg(i, 4, 10, QChar('0'))),
                 holdsFoo(i) ? "foox\n" : "nothing\n");
    // The run is over: Replace now is a new run.
    QCOMPARE(finishRun().text, Finished);
    QCOMPARE(folder->read("d0009.pas"), "fooxx\n");
}

void MainFormTest::aStopSignalEndsTheWindowLeavingNothingBehind_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("anotherWindowWent");
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGTERM after another window went") << SIGTERM << true;
}

// As the batch mode does, the window finishes the file in hand, leaves nothing beside the files
// and ends; every file holds its old text or its new one.
void MainFormTest::aStopSignalEndsTheWindowLeavingNothingBehind() {
    QFETCH(int, signal);
    QFETCH(bool, anotherWindowWent);
    if (anotherWindowWent) std::make_unique<TMainForm>().reset();
    startManyFilesRun("foo", "foox");
    QVERIFY(::raise(signal) == 0);
    QTRY_VERIFY(!form->isVisible());
    QCOMPARE(form->stoppedBySignal(), signal);
    QVERIFY(!form->running());
    QCOMPARE(hiddenCopies(), QStringList());
    int replaced = 0;
    for (int i = 0; i < ManyFiles; ++i) {
        const QByteArray text = folder->read(QStringLiteral("d%1.pas").arg(i, 4, 10, QChar('0')));
        QVERIFY2(text == (holdsFoo(i) ? "foo\n" : "nothing\n") || (holdsFoo(i) && text == "foox\n"),
                 text.constData());
        replaced += text == "foox\n";
    }
    QVERIFY(replaced > 0);
    QVERIFY(replaced < ManyFiles / 10);
}

QStringList MainFormTest::jobFiles() const {
    return QDir(state->folder()).entryList({"*job*"}, QDir::Files | QDir::Hidden);
}

// The program ends (its window closed, as by Quit) and starts again in another folder.
void MainFormTest::restart() {
    if (form->isVisible()) form->close();
    form.reset();
    QDir::setCurrent(startFolder);
    form = std::make_unique<TMainForm>();
    form->show();
    activate(form.get());
}

void MainFormTest::aStoppedRunGoesOnAfterARestart_data() {
    QTest::addColumn<int>("signal"); // 0: the Stop button, then Quit
    QTest::newRow("Stop, Quit") << 0;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// A run stopped or ended by a signal goes on at the next start, once the user agrees: the next
// start says what the run did, takes its job back, and replaces only the files it had not done.
void MainFormTest::aStoppedRunGoesOnAfterARestart() {
    QFETCH(int, signal);
    startManyFilesRun("foo", "foox");
    if (signal)
        QVERIFY(::raise(signal) == 0);
    else
        QTest::mouseClick(control("StopButton"), Qt::LeftButton);
    QTRY_VERIFY(!form->running());
    const int done = form->fileIndex();
    QCOMPARE(jobFiles().size(), 1);
    int replaced = 0;
    for (int i = 0; i < ManyFiles; ++i)
        replaced += folder->read(QStringLiteral("d%1.pas").arg(i, 4, 10, QChar('0'))) == "foox\n";
    QVERIFY(replaced > 0);
    replaced += folder->read("B.PAS") != "x := foo;\r\nfoo foo\r\n";
    restart();
    QVERIFY(form->searchString().isEmpty());

    watcher->answerYes(true);
    form->offerRecovery();
    QCOMPARE(watcher->boxes().size(), 1);
    const QString said = watcher->boxes()[0].text;
    QVERIFY2(said.contains(QStringLiteral("%1 of the %2 selected files were done (strings replaced "
                                          "in %3), %4 left")
                               .arg(done)
                               .arg(ManyFiles + 3)
                               .arg(replaced)
                               .arg(ManyFiles + 3 - done)),
             qPrintable(said));
    QVERIFY2(said.contains(folder->path()), qPrintable(said));
    QCOMPARE(control<QLineEdit>("Edit2")->text(), "foo");
    QCOMPARE(control<QLineEdit>("Edit3")->text(), "foox");
    QCOMPARE(control<FileListBox>("FileListBox1")->selectedAfter(-1), ManyFiles + 3);
    auto* status = control<QLabel>("RunStatus");
    QVERIFY2(
        status->text().startsWith(
            QStringLiteral("An interrupted run: %1 of %2 files done").arg(done).arg(ManyFiles + 3)),
        qPrintable(status->text()));

    QCOMPARE(finishRun().text, Finished);
    for (int i = 0; i < ManyFiles; ++i)
        QCOMPARE(folder->read(QStringLiteral("d%1.pas").arg(i, 4, 10, QChar('0'))),
                 holdsFoo(i) ? "foox\n" : "nothing\n");
    QCOMPARE(folder->read("B.PAS"), "x := foox;\r\nfoox foo\r\n");
    // The run came to its end: nothing is left to go on with.
    QCOMPARE(jobFiles(), QStringList());
}

// A job declined is gone; one whose run is still alive (another window) is never taken; a job
// file cut short or not one of ours is passed over and removed.
void MainFormTest::aJobLeftIsOfferedOnlyOnceAndNeverTakenFromALiveRun() {
    startManyFilesRun("foo", "foox");
    QTest::mouseClick(control("StopButton"), Qt::LeftButton);
    QCOMPARE(jobFiles().size(), 1);
    // The window that stopped is alive: another start leaves its job alone.
    auto other = std::make_unique<TMainForm>();
    other->offerRecovery();
    QVERIFY(watcher->boxes().isEmpty());
    other.reset();
    QCOMPARE(jobFiles().size(), 1);

    QFile broken(state->folder() + "/job-broken.twj");
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("talun-window-job 1\nsearch foo\n");
    broken.close();
    restart();
    form->offerRecovery(); // answered No
    QCOMPARE(watcher->boxes().size(), 1);
    QCOMPARE(jobFiles(), QStringList());
    form->offerRecovery();
    QCOMPARE(watcher->boxes().size(), 1);
    QVERIFY(form->searchString().isEmpty());
}

// A run killed outright (no signal it can handle) may have replaced the file it had in hand
// without saying so: going on, the window leaves that file alone and names it.
void MainFormTest::aFileInHandWhenARunWasKilledIsNeverReplacedAgain() {
    const QByteArray at = QFile::encodeName(folder->path());
    QFile job(state->folder() + "/job-killed.twj");
    QVERIFY(QDir().mkpath(state->folder()));
    QVERIFY(job.open(QIODevice::WriteOnly));
    job.write("talun-window-job 1\nsearch foo\nreplace bar\nignore-case 1\nfolder " + at +
              "\nmask *.PAS\nwritten 0\nselected " + at + "/a.pas\nselected " + at +
              "/B.PAS\nselected " + at + "/c.Pas\nheader-end\ndoing " + at + "/a.pas\ndone " + at +
              "/a.pas\ndoing " + at + "/B.PAS\n");
    job.close();
    watcher->answerYes(true);
    form->offerRecovery();
    QCOMPARE(watcher->boxes().size(), 1);
    QVERIFY2(watcher->boxes()[0].text.contains("1 of the 3 selected files were done"),
             qPrintable(watcher->boxes()[0].text));
    QVERIFY2(watcher->boxes()[0].text.contains("1 file in hand"),
             qPrintable(watcher->boxes()[0].text));
    QCOMPARE(control<FileListBox>("FileListBox1")->selectedAfter(-1), 3);
    finishRun();
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\n");
    QCOMPARE(watcher->boxes().size(), 3);
    QVERIFY2(watcher->boxes()[1].text.contains(folder->path() + "/B.PAS: was in hand"),
             qPrintable(watcher->boxes()[1].text));
    QCOMPARE(jobFiles(), QStringList());
}

void MainFormTest::enterAppliesTheMaskAndPressesReplace() {
    auto* mask = control<QLineEdit>("Edit1");
    mask->setFocus();
    mask->selectAll();
    QTest::keyClicks(mask, "*.txt");
    QTest::keyClick(mask, Qt::Key_Return);
    QCOMPARE(listed(), QStringList{"notes.txt"});
    QVERIFY(watcher->boxes().isEmpty());
    QVERIFY(!form->running());
    // In the strings' boxes Enter presses Replace.
    select({"notes.txt"});
    setValues("foo", "bar");
    QTest::keyClick(control("Edit3"), Qt::Key_Return);
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes()[0].text, Finished);
    QCOMPARE(folder->read("notes.txt"), "bar\n");
    type("Edit2", "bar");
    type("Edit3", "baz");
    QTest::keyClick(control("Edit2"), Qt::Key_Enter);
    QVERIFY(waitFor([&] { return watcher->boxes().size() == 2; }));
    QCOMPARE(folder->read("notes.txt"), "baz\n");
}

// Files made or removed by other programs come and go in the list, which keeps its selection; F5
// lists the folder again.
void MainFormTest::theListFollowsItsFolder() {
    auto* files = control<FileListBox>("FileListBox1");
    select({"B.PAS"});
    QSignalSpy refreshed(files, &FileListBox::refreshed);
    folder->write("new.pas", "made outside\n");
    QVERIFY(refreshed.wait());
    QTRY_COMPARE(listed(), QStringList({"a.pas", "B.PAS", "c.Pas", "new.pas"}));
    QVERIFY(files->isSelected(files->find("B.PAS")));
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "B.PAS");
    QVERIFY(QFile::remove(folder->path("a.pas")));
    QTRY_COMPARE(listed(), QStringList({"B.PAS", "c.Pas", "new.pas"}));
    QVERIFY(files->isSelected(files->find("B.PAS")));

    const int before = int(refreshed.size());
    form->setFocus();
    QTest::keyClick(form.get(), Qt::Key_F5);
    QCOMPARE(refreshed.size(), before + 1);
}

// The list changes under a run only once the run is over: a run walks the entries by their place,
// and files removed meanwhile would make it pass over others.
void MainFormTest::aRunIsNotThrownByFilesComingAndGoing() {
    constexpr int Count = 2000;
    const auto name = [](int i) { return QStringLiteral("e%1.pas").arg(i, 4, 10, QChar('0')); };
    for (int i = 0; i < Count; ++i)
        folder->write(name(i), "foo\n");
    auto* files = control<FileListBox>("FileListBox1");
    files->refresh();
    files->selectAll();
    setValues("foo", "bar");
    QSignalSpy refreshed(files, &FileListBox::refreshed);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(waitFor([&] { return form->fileIndex() >= 500; }));
    for (int i = 0; i < 100; ++i)
        QVERIFY(QFile::remove(folder->path(name(i))));
    folder->write("new.pas", "foo\n");
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes()[0].text, Finished);
    for (int i = 100; i < Count; ++i)
        QCOMPARE(folder->read(name(i)), "bar\n");
    QCOMPARE(folder->read("new.pas"), "foo\n");
    QTRY_VERIFY(files->find("new.pas") >= 0);
    QCOMPARE(files->find(name(0)), -1);
}

void MainFormTest::aFolderThatCannotBeListedSaysWhy_data() {
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no right to read it") << false << QString::fromLocal8Bit(std::strerror(EACCES));
    QTest::newRow("removed, then F5") << true << QString::fromLocal8Bit(std::strerror(ENOENT));
}

// The list says in one line why it shows no files, and the File label names no file of the
// folder left.
void MainFormTest::aFolderThatCannotBeListedSaysWhy() {
    QFETCH(bool, removed);
    QFETCH(QString, reason);
    if (!removed && ::geteuid() == 0) QSKIP("root reads every folder");
    QDir(folder->path()).mkdir("closed");
    folder->write("closed/inside.pas", "x\n");
    auto* dirs = control<DirectoryListBox>("DirectoryListBox1");
    auto* files = control<FileListBox>("FileListBox1");
    const QByteArray closed = QFile::encodeName(folder->path("closed"));
    // A file of the folder shown is in the memo when the folder can no longer be listed.
    if (removed) dirs->setDirectory(closed);
    select({removed ? "inside.pas" : "B.PAS"});
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), removed ? "inside.pas" : "B.PAS");
    if (removed) {
        QVERIFY(QDir(folder->path("closed")).removeRecursively());
        form->setFocus();
        QTest::keyClick(form.get(), Qt::Key_F5);
    } else {
        QVERIFY(::chmod(closed.constData(), 0) == 0);
        dirs->setDirectory(closed);
    }
    QCOMPARE(files->count(), 0);
    QCOMPARE(files->listError(), "Cannot list this folder: " + reason);
    QVERIFY(!files->listError().contains('\n'));
    QCOMPARE(control<QLabel>("FileNameLabel")->text(), "");
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), "");
    QVERIFY(watcher->boxes().isEmpty());
    // The line is drawn where the files would be.
    const QImage shown = files->viewport()->grab().toImage();
    const QColor background = shown.pixelColor(shown.width() - 2, shown.height() - 2);
    bool drawn = false;
    for (int y = 0; y < 20 && !drawn; ++y)
        for (int x = 0; x < shown.width() / 2 && !drawn; ++x)
            drawn = shown.pixelColor(x, y) != background;
    QVERIFY(drawn);
    if (!removed) QVERIFY(::chmod(closed.constData(), 0755) == 0);
}

// "&Search String:" and "&Swap" share their letter: Alt+S goes from one to the other and never
// exchanges the strings.
void MainFormTest::aSharedLetterMovesTheFocusAndPressesNothing() {
    setValues("one", "two");
    control("Memo1")->setFocus();
    QSet<QString> reached;
    for (int press = 0; press < 4; ++press) {
        QTest::keyClick(form->windowHandle(), Qt::Key_S, Qt::AltModifier);
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        reached.insert(focus->objectName());
        QCOMPARE(control<QLineEdit>("Edit2")->text(), "one");
        QCOMPARE(control<QLineEdit>("Edit3")->text(), "two");
    }
    QCOMPARE(reached, QSet<QString>({"Edit2", "BitBtn3"}));
    // A letter of one control only still presses its button.
    QTest::keyClick(form->windowHandle(), Qt::Key_P, Qt::AltModifier);
    QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
    QCOMPARE(watcher->boxes()[0].text, MissingValues);
}

void MainFormTest::tabGoesInTheOrderOfReadingAndUse() {
    control("Edit2")->setFocus();
    const QStringList expected{
        "Edit2",           "Edit3",        "BitBtn3",           "CheckBox1",      "PreviewButton",
        "UndoButton",      "BitBtn1",      "StopButton",        "BitBtn2",        "Edit1",
        "FilterComboBox1", "FileListBox1", "DirectoryListBox1", "DriveComboBox1", "Memo1"};
    QStringList order{QApplication::focusWidget()->objectName()};
    // The Stop button takes the focus only while a run goes on.
    for (int i = 0; i < 13; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QStringList withoutStop = expected;
    withoutStop.removeAll("StopButton");
    QCOMPARE(order, withoutStop);
}

namespace {

double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

} // namespace

// On a dark desktop the panels keep their light face and black text: every text of every control
// reads at a contrast of at least 4.5:1, disabled ones included.
void MainFormTest::panelsKeepTheirFaceUnderADarkDesktop() {
    const QPalette desktop = QApplication::palette();
    QPalette dark(QColor(0xE0, 0xE0, 0xE0), QColor(0x22, 0x20, 0x20));
    dark.setColor(QPalette::Base, QColor(0x10, 0x10, 0x10));
    dark.setColor(QPalette::Text, QColor(0xE0, 0xE0, 0xE0));
    dark.setColor(QPalette::Button, QColor(0x33, 0x30, 0x30));
    dark.setColor(QPalette::ButtonText, QColor(0xE0, 0xE0, 0xE0));
    QApplication::setPalette(dark);
    form = std::make_unique<TMainForm>();
    form->show();
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
        {QPalette::WindowText, QPalette::Window},
        {QPalette::Text, QPalette::Base},
        {QPalette::ButtonText, QPalette::Button},
        {QPalette::HighlightedText, QPalette::Highlight},
        {QPalette::PlaceholderText, QPalette::Base},
        {QPalette::ToolTipText, QPalette::ToolTipBase},
    };
    QList<QWidget*> widgets = form->findChildren<QWidget*>();
    widgets << form.get();
    QString low;
    for (QWidget* widget : widgets) {
        const QPalette p = widget->palette();
        for (const QPalette::ColorGroup group :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            for (const auto& [text, back] : pairs)
                if (const double c = contrast(p.color(group, text), p.color(group, back)); c < 4.5)
                    low += QStringLiteral(" %1/%2/%3: %4")
                               .arg(widget->objectName())
                               .arg(group)
                               .arg(text)
                               .arg(c);
    }
    QApplication::setPalette(desktop);
    QVERIFY2(low.isEmpty(), qPrintable(low));
    // The face is light: black text is what reads on it.
    QVERIFY(luminance(form->palette().color(QPalette::Window)) > 0.4);
}

// The window may be resized and maximised: the file list and the memo take the room, and every
// other control keeps its size and the font.
void MainFormTest::theWindowGrowsWithItsListAndMemo() {
    QVERIFY(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    QMap<QWidget*, QSize> sizes;
    const QList<QWidget*> widgets = form->findChildren<QWidget*>();
    for (QWidget* widget : widgets)
        sizes[widget] = widget->size();
    form->resize(1000, 800);
    QCOMPARE(form->size(), QSize(1000, 800));
    const auto grown = [&](const char* name) {
        return control(name)->size() - sizes[control(name)];
    };
    QCOMPARE(grown("FileListBox1").height(), 800 - 451);
    QVERIFY(grown("FileListBox1").width() > 0);
    QCOMPARE(grown("Memo1").height(), 800 - 451);
    QCOMPARE(grown("Memo1").width() + grown("FileListBox1").width(), 1000 - 632);
    // Nothing is left outside the window, and the panels do not overlap.
    for (const char* name : {"Panel1", "Panel2", "Panel3", "Panel4"})
        QVERIFY2(form->rect().contains(control(name)->geometry()), name);
    QVERIFY(!control("Panel1")->geometry().intersects(control("Panel2")->geometry()));
    QVERIFY(!control("Panel3")->geometry().intersects(control("Panel4")->geometry()));
    QVERIFY(!control("Panel2")->geometry().intersects(control("Panel3")->geometry()));
    for (const char* name : {"Edit2", "Edit3", "BitBtn1", "BitBtn2", "BitBtn3", "GroupBox1",
                             "CheckBox1", "Label3", "Label4", "DirectoryListBox1"})
        QCOMPARE(control(name)->height(), sizes[control(name)].height());
    QCOMPARE(form->font().pixelSize(), 13);
    form->resize(632, 451);
    for (QWidget* widget : widgets)
        QCOMPARE(widget->size(), sizes[widget]);
    form->showMaximized();
    QTRY_VERIFY(form->width() > 632 || form->height() > 451);
    QCOMPARE(control("Memo1")->height(), 233 + form->height() - 451);
}

// A euro sign typed into a Latin-1 file has no place in it: one message, and the memo goes on
// showing what the file holds; what is typed next is written as usual.
void MainFormTest::aCharacterTheFileCannotHoldIsRefusedOnce() {
    folder->write("latin.pas", "\xe4 latin\n");
    select({"latin.pas"});
    auto* memo = control<Memo>("Memo1");
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QKeyEvent euro(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("\u20ac"));
    QApplication::sendEvent(memo, &euro);
    QCOMPARE(watcher->boxes().size(), 1);
    QVERIFY2(watcher->boxes()[0].text.contains("Latin-1"), qPrintable(watcher->boxes()[0].text));
    QCOMPARE(memo->toPlainText(), QString::fromLatin1("\xe4 latin\n"));
    QTest::keyClicks(memo, "ok");
    leaveMemo();
    QCOMPARE(watcher->boxes().size(), 1);
    QCOMPARE(folder->read("latin.pas"), "\xe4 latin\nok");
    QCOMPARE(memo->toPlainText(), QString::fromLatin1("\xe4 latin\nok"));
}

void MainFormTest::memoWritesWaitForAPauseAndAreNeverLost_data() {
    QTest::addColumn<QString>("then");
    QTest::newRow("a pause") << "pause";
    QTest::newRow("another file selected") << "select";
    QTest::newRow("another window") << "leave";
    QTest::newRow("the window closed") << "close";
    QTest::newRow("a run started") << "run";
}

// Typing is written once, a moment after the last key, or at once when the memo shows another
// file, the window is left or closed, or a run starts.
void MainFormTest::memoWritesWaitForAPauseAndAreNeverLost() {
    QFETCH(QString, then);
    folder->write("typed.pas", "text\n");
    select({"typed.pas"});
    auto* memo = control<Memo>("Memo1");
    auto* delay = control<QTimer>("MemoWriteTimer");
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    const QList<qint64> marks = writeMarks(folder->path("typed.pas"));
    QTest::keyClicks(memo, "abc");
    QVERIFY(delay->isActive());
    QCOMPARE(writeMarks(folder->path("typed.pas")), marks);
    QCOMPARE(folder->read("typed.pas"), "text\n");
    QWidget other;
    if (then == "pause") {
        QSignalSpy written(delay, &QTimer::timeout);
        QVERIFY(written.wait());
    } else if (then == "select") {
        control<FileListBox>("FileListBox1")->clearSelection();
        select({"B.PAS"});
    } else if (then == "leave") {
        other.show();
        activate(&other);
    } else if (then == "close") {
        QVERIFY(form->close());
    } else {
        setValues("abc", "xyz");
        QTest::keyClick(form->windowHandle(), Qt::Key_P, Qt::AltModifier);
        QVERIFY(waitFor([&] { return !watcher->boxes().isEmpty(); }));
        QCOMPARE(watcher->boxes()[0].text, Finished);
        QCOMPARE(folder->read("typed.pas"), "text\nxyz");
        return;
    }
    QVERIFY(!delay->isActive());
    QCOMPARE(folder->read("typed.pas"), "text\nabc");
    QVERIFY(watcher->boxes().isEmpty());
}

// A run killed while writing a file in place (the file now holds the start of the new text, then
// the rest of the old) is recovered only when the user agrees: selecting the file writes nothing.
void MainFormTest::anInterruptedRunIsRecoveredOnlyWhenAsked() {
    talun_test::OwnJournal journal;
    const QByteArray old = "foo in a longer old text\nof two lines\n";
    const QString file = folder->write("mixed.pas", old);
    // A second name, so that the file is written in place.
    QVERIFY(::link(QFile::encodeName(file).constData(),
                   QFile::encodeName(folder->path("other.txt")).constData()) == 0);
    const pid_t child = ::fork();
    if (child == 0) {
        setWriteStepHook([](WriteStep at) {
            if (at == WriteStep::AfterInPlaceWrite) ::raise(SIGKILL);
        });
        try {
            writeFileBytes(QFile::encodeName(file), "new\n");
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const QByteArray mixed = folder->read("mixed.pas");
    QCOMPARE(mixed, "new\n" + old.mid(4));
    const QList<qint64> marks = writeMarks(file);

    select({"mixed.pas"});
    QCOMPARE(writeMarks(file), marks);
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), QString::fromLatin1(mixed));
    form->offerRecovery();
    QCOMPARE(watcher->boxes().size(), 1);
    QVERIFY2(watcher->boxes()[0].text.contains("stopped with files in hand"),
             qPrintable(watcher->boxes()[0].text));
    QCOMPARE(writeMarks(file), marks);

    watcher->answerYes(true);
    form->offerRecovery();
    QCOMPARE(watcher->boxes().size(), 3);
    QVERIFY2(watcher->boxes()[2].detail.startsWith(file + ": "),
             qPrintable(watcher->boxes()[2].detail));
    QCOMPARE(folder->read("mixed.pas"), old);
    QCOMPARE(control<Memo>("Memo1")->toPlainText(), QString::fromLatin1(old));
    // Recovered once, the run is not offered again.
    form->offerRecovery();
    QCOMPARE(watcher->boxes().size(), 3);
}

// Undo Run gives the files of the last replace run their old text back; what was typed in the
// memo since is no replace run, and stays.
void MainFormTest::undoRunPutsBackTheLastRunOnly() {
    talun_test::OwnJournal journal;
    select({"B.PAS"});
    setValues("foo", "bar");
    QCOMPARE(finishRun().text, Finished);
    QCOMPARE(folder->read("B.PAS"), "x := bar;\r\nbar foo\r\n");
    control<FileListBox>("FileListBox1")->clearSelection();
    select({"c.Pas"});
    auto* memo = control<Memo>("Memo1");
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "typed");
    leaveMemo();
    QCOMPARE(folder->read("c.Pas"), "last line\ntyped");

    watcher->answerYes(true);
    QTest::mouseClick(control("UndoButton"), Qt::LeftButton);
    QCOMPARE(watcher->boxes().size(), 3);
    QCOMPARE(watcher->boxes()[2].caption, "Undo");
    QCOMPARE(watcher->boxes()[2].text, "1 of 1 file put back as they were before the run.");
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\n");
    QCOMPARE(folder->read("c.Pas"), "last line\ntyped");
    QCOMPARE(memo->toPlainText(), "last line\ntyped");
    // Undone once, the run is passed over: there is nothing left to undo.
    QTest::mouseClick(control("UndoButton"), Qt::LeftButton);
    QCOMPARE(watcher->boxes().last().text, "There is no run to undo.");
    QCOMPARE(folder->read("B.PAS"), "x := foo;\r\nfoo foo\r\n");
}

// Preview lists each line that would change, before and after, with its file and line, and
// writes nothing.
void MainFormTest::previewShowsEachLineAndWritesNothing() {
    folder->write("bin.pas", QByteArray("foo\0x\n", 6));
    select({"c.Pas", "a.pas", "B.PAS", "bin.pas"});
    setValues("FOO", "bar");
    QMap<QString, QList<qint64>> marks;
    for (const char* name : {"a.pas", "B.PAS", "c.Pas", "bin.pas"})
        marks[name] = writeMarks(folder->path(name));
    QString summary, lines;
    QTimer::singleShot(0, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || dialog->objectName() != "PreviewDialog") return;
        summary = dialog->findChild<QLabel*>("PreviewSummary")->text();
        lines = dialog->findChild<QPlainTextEdit*>("PreviewLines")->toPlainText();
        dialog->close();
    });
    QTest::mouseClick(control("PreviewButton"), Qt::LeftButton);
    QCOMPARE(summary, "1 file of the 4 selected would change, 2 lines in all. 1 file could not "
                      "be read. Nothing was written.");
    const QString b = folder->path("B.PAS");
    QVERIFY2(lines.startsWith(folder->path("bin.pas") + ": not processed: ") ||
                 lines.contains("\n" + folder->path("bin.pas") + ": not processed: "),
             qPrintable(lines));
    QVERIFY2(lines.contains(b + ": 2 lines\n  1 - x := foo;\n  1 + x := bar;\n  2 - foo foo\n"
                                "  2 + bar foo"),
             qPrintable(lines));
    for (auto it = marks.cbegin(); it != marks.cend(); ++it)
        QCOMPARE(writeMarks(folder->path(it.key())), it.value());
    QVERIFY(watcher->boxes().isEmpty());
}

// Creates the application object and runs the tests. The moc file is included below because the
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
