// The real window on an X server: what the server shows is what each control draws.
#include "aboutform.h"
#include "filecontrols.h"
#include "mainform.h"
#include "support/temp_folder.h"

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QtTest>
#include <cstdio>

namespace {

// CTest counts a test that ends with this status as skipped.
constexpr int SkipStatus = 77;

QImage screenShot() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
}

// The share of pixels of `expected` that the screen shows at `topLeft`, each colour channel
// within a small tolerance for the server's colour depth.
double shownShare(const QImage& screen, const QImage& expected, QPoint topLeft) {
    const QImage want = expected.convertToFormat(QImage::Format_RGB32);
    qint64 same = 0;
    for (int y = 0; y < want.height(); ++y) {
        for (int x = 0; x < want.width(); ++x) {
            const QPoint at = topLeft + QPoint(x, y);
            if (!screen.rect().contains(at)) continue;
            const QRgb a = screen.pixel(at), b = want.pixel(x, y);
            same += qAbs(qRed(a) - qRed(b)) <= 8 && qAbs(qGreen(a) - qGreen(b)) <= 8 &&
                    qAbs(qBlue(a) - qBlue(b)) <= 8;
        }
    }
    return double(same) / double(want.width() * want.height());
}

// The share of a widget's own picture that the server shows where the widget is.
double shownShare(const QImage& screen, QWidget* widget) {
    return shownShare(screen, widget->grab().toImage(), widget->mapToGlobal(QPoint()));
}

// The widgets of which the screen shows no more than `least` of their picture, each with the
// share shown; empty when the screen shows them all.
QString notShown(const QImage& screen, const QList<QWidget*>& widgets, double least) {
    QString missing;
    for (QWidget* widget : widgets)
        if (const double shown = shownShare(screen, widget); shown <= least)
            missing += QStringLiteral(" %1: %2").arg(widget->objectName()).arg(shown);
    return missing;
}

} // namespace

namespace kivtest {
class XServer;
}

// Presses Alt and `letter` on the server's keyboard and lets go of both (defined after X11's
// headers, below).
void pressAltWith(kivtest::XServer* server, char letter);

class ScreenshotTest : public QObject {
    Q_OBJECT
public:
    explicit ScreenshotTest(kivtest::XServer* server) : server_(server) {}

private slots:
    void windowsShowOnTheServer();
    void aSharedLetterOnTheServerMovesTheFocus();

private:
    kivtest::XServer* server_;
};

void ScreenshotTest::windowsShowOnTheServer() {
    QCOMPARE(QGuiApplication::platformName(), "xcb");
    TempFolder folder;
    folder.write("HELLO.PAS", "program Hello;\nbegin\n  WriteLn('Hello');\nend.\n");
    folder.write("UNIT1.PAS", "unit Unit1;\n");
    folder.write("readme.txt", "not Pascal\n");
    const QString start = QDir::currentPath();
    QDir::setCurrent(folder.path());

    TMainForm form;
    form.show();
    TAboutForm about(&form, TALUN_BMP);
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // The server shows the picture once the box has been painted.
    QImage screen;
    double picture = 0;
    const auto showsPicture = [&] {
        screen = screenShot();
        picture = shownShare(screen, about.bitmap().toImage(), about.mapToGlobal(QPoint()));
        return picture > 0.99;
    };
    QTRY_VERIFY2(showsPicture(), qPrintable(QString::number(picture)));
    QVERIFY(screen.save(SCREENSHOT_DIR "/talun-about.png"));

    QTRY_VERIFY_WITH_TIMEOUT(!about.isVisible(), 10000);
    // The About box hands the activation to the main window on the server too.
    QTRY_COMPARE(QApplication::activeWindow(), &form);
    auto* files = form.findChild<talun::FileListBox*>("FileListBox1");
    files->selectionModel()->select(files->model()->index(0, 0), QItemSelectionModel::Select);
    form.findChild<QLineEdit*>("Edit2")->setText("Hello");
    form.findChild<QLineEdit*>("Edit3")->setText("World");
    QList<QWidget*> controls;
    for (const char* name : {"Panel1",       "Panel2",         "Panel3",
                             "Panel4",       "DriveComboBox1", "DirectoryListBox1",
                             "FileListBox1", "Edit1",          "FilterComboBox1",
                             "Label3",       "Edit2",          "Label4",
                             "Edit3",        "GroupBox1",      "CheckBox1",
                             "BitBtn1",      "BitBtn2",        "BitBtn3",
                             "Label2",       "FileNameLabel",  "Memo1"}) {
        controls << form.findChild<QWidget*>(name);
        QVERIFY2(controls.last(), name);
    }
    // Each control as it draws itself, once the server has been given the new texts.
    QString missing;
    const auto showsControls = [&] {
        screen = screenShot();
        missing = notShown(screen, controls, 0.95);
        return missing.isEmpty();
    };
    QTRY_VERIFY2(showsControls(), qPrintable(missing));
    QVERIFY(screen.save(SCREENSHOT_DIR "/talun-window.png"));

    // A run over many files shows its progress beside the buttons while it goes on.
    for (int i = 0; i < 3000; ++i)
        folder.write(QStringLiteral("U%1.PAS").arg(i, 4, 10, QChar('0')), "unit U;\n");
    files->refresh();
    files->selectAll();
    auto* progress = form.findChild<QProgressBar*>("ProgressBar1");
    QVERIFY(progress && progress->isHidden());
    form.findChild<QAbstractButton*>("BitBtn1")->click();
    // The run goes on only while events are handled: each pass hands it one stretch of files, so
    // it stops at a tenth of its files, however slowly the machine goes.
    while (form.running() && form.fileIndex() < 300)
        QCoreApplication::processEvents();
    QVERIFY(form.running());
    // With no event handled from here on, the run stays where it is: the bar is drawn, handed
    // to the server and taken from its screen at the same value.
    progress->repaint();
    screen = screenShot();
    QVERIFY(form.running());
    QVERIFY(screen.save(SCREENSHOT_DIR "/talun-run.png"));
    const double shown = shownShare(screen, progress);
    QVERIFY2(shown > 0.99, qPrintable(QString::number(shown)));
    // Every entry so far was selected: the bar counts each one.
    QCOMPARE(progress->value(), form.fileIndex());
    QDir::setCurrent(start);
}

// Alt+S as the server types it: "&Search String:" and "&Swap" share the letter, so each press
// moves the focus between the search box and the button, and none exchanges the strings.
void ScreenshotTest::aSharedLetterOnTheServerMovesTheFocus() {
    TempFolder folder;
    TMainForm form;
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto* search = form.findChild<QLineEdit*>("Edit2");
    auto* replacement = form.findChild<QLineEdit*>("Edit3");
    search->setText("one");
    replacement->setText("two");
    form.findChild<QWidget*>("Memo1")->setFocus();
    // A click begins with the button going down at once, and ends a moment later.
    QSignalSpy pressed(form.findChild<QAbstractButton*>("BitBtn3"), &QAbstractButton::pressed);
    QSet<QString> reached;
    for (int press = 0; press < 3; ++press) {
        QWidget* before = QApplication::focusWidget();
        pressAltWith(server_, 's');
        QTRY_VERIFY(QApplication::focusWidget() != before);
        reached.insert(QApplication::focusWidget()->objectName());
        QCOMPARE(pressed.size(), 0);
        QCOMPARE(search->text(), "one");
        QCOMPARE(replacement->text(), "two");
    }
    QCOMPARE(reached, QSet<QString>({"Edit2", "BitBtn3"}));
}

#include "screenshot_test.moc"

// Last, as X11's macros (None, KeyPress, ...) would clash with the names of Qt's headers.
#include "support/xserver.h"

#include <X11/keysym.h>

void pressAltWith(kivtest::XServer* server, char letter) {
    server->key(XK_Alt_L, true);
    server->key(static_cast<unsigned long>(letter), true);
    server->key(static_cast<unsigned long>(letter), false);
    server->key(XK_Alt_L, false);
}

int main(int argc, char** argv) {
    // An X server of the test's own, so that what it shows is only this test's windows.
    kivtest::XServer server(1024, 768);
    if (!server.ok()) {
        std::printf("SKIP: no X server could be started for the screenshots (is Xvfb "
                    "installed?)\n");
        return SkipStatus;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(server.name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    ScreenshotTest test(&server);
    return QTest::qExec(&test, argc, argv);
}
