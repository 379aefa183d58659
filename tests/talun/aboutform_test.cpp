/*
 * Runs a TAboutForm in a live event loop and checks that it draws its bitmap, counts timer events
 * and hides itself after 51 of them. Each test starts from the active main window that init()
 * makes, then calls open(), which builds the box over it and hooks a separate counter to the box's
 * timer. The tests compare that counter with ticks() and read grabbed pixels to see what was
 * drawn.
 */
#include "aboutform.h"
#include "support/modal_watcher.h"
#include "support/temp_folder.h"

#include <QtTest>
#include <memory>

class AboutFormTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init() before and cleanup() after each test function, and again for each data
    // row, so no window, folder or count carries over.
    void init();
    void cleanup();

    void closesOnTheFiftyFirstTimerEvent();
    void pausesWhileAnotherWindowIsActive();
    void drawsThePictureAtTheTopLeftCorner();
    void startsWithoutThePicture_data();
    void startsWithoutThePicture();
    void findsThePictureNextToTheProgram();

private:
    void open(const QString& bitmapPath);
    void activate(QWidget* window);

    std::unique_ptr<QWidget> main;
    std::unique_ptr<ModalWatcher> watcher;
    std::unique_ptr<TAboutForm> about;
    std::unique_ptr<TempFolder> folder;
    int events = 0;
};

void AboutFormTest::init() {
    folder = std::make_unique<TempFolder>();
    watcher = std::make_unique<ModalWatcher>();
    main = std::make_unique<QWidget>();
    main->resize(632, 451);
    main->show();
    activate(main.get());
    events = 0;
}

void AboutFormTest::cleanup() {
    // The box goes before its owner: a Qt parent deletes its children, which would leave this
    // pointer dangling.
    about.reset();
    main.reset();
    watcher.reset();
    folder.reset();
}

void AboutFormTest::open(const QString& bitmapPath) {
    about = std::make_unique<TAboutForm>(main.get(), bitmapPath);
    auto* timer = about->findChild<QTimer*>("Timer1");
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 10);
    connect(timer, &QTimer::timeout, this, [this] { ++events; });
}

void AboutFormTest::activate(QWidget* window) {
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTRY_COMPARE(QApplication::activeWindow(), window);
}

void AboutFormTest::closesOnTheFiftyFirstTimerEvent() {
    open(TALUN_BMP);
    QCOMPARE(about->windowTitle(), "AboutForm");
    QCOMPARE(about->size(), QSize(392, 311));
    QVERIFY(about->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!about->isVisible(), 10000);
    QCOMPARE(events, 51);
    QCOMPARE(about->ticks(), 51);
    // As an owned window, it leaves its owner active.
    QTRY_COMPARE(QApplication::activeWindow(), main.get());
}

void AboutFormTest::pausesWhileAnotherWindowIsActive() {
    open(TALUN_BMP);
    QTRY_VERIFY(events >= 1);
    about->findChild<QTimer*>("Timer1")->stop();
    // Stop at exactly 30 events by letting the timer run one event at a time.
    while (events < 30) {
        // The wait above may let several events through, so this adds only the rest: from 3 it
        // emits 27. The direct call returns after the handlers have run, so the loop sees the new
        // count.
        QVERIFY(QMetaObject::invokeMethod(about->findChild<QTimer*>("Timer1"), "timeout",
                                          Qt::DirectConnection));
    }
    QCOMPARE(about->ticks(), 30);
    activate(main.get());
    // The box's timer stays stopped while the main window is active: a stopped timer sends no
    // more events, however long one waits.
    QVERIFY(!about->findChild<QTimer*>("Timer1")->isActive());
    QCoreApplication::processEvents();
    QVERIFY(about->isVisible());
    QCOMPARE(events, 30);
    QCOMPARE(about->ticks(), 30);

    activate(about.get());
    QTRY_VERIFY_WITH_TIMEOUT(!about->isVisible(), 10000);
    // The first 30 events don't count towards closing: once active again, the box takes 51 new
    // ones, 81 in all.
    QCOMPARE(events - 30, 51);
}

void AboutFormTest::drawsThePictureAtTheTopLeftCorner() {
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(QColor(200, 10, 20));
    // A line from bottom left to top right: x 0 gives row 29, x 20 row 15, x 39 row 0. A picture
    // flipped either way would not match.
    for (int x = 0; x < 40; ++x)
        picture.setPixelColor(x, 29 - x * 29 / 39, QColor(0, 90, 250));
    const QString path = folder->path("TALUN.BMP");
    QVERIFY(picture.save(path, "BMP"));
    open(path);
    const QImage shown = about->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.copy(0, 0, 40, 30), picture);
    const QColor background = about->palette().color(QPalette::Window);
    // The first pixels right of and below the 40 by 30 picture, the box's last corner and its
    // middle: a stretched or tiled picture would show here.
    for (const QPoint p : {QPoint(40, 0), QPoint(0, 30), QPoint(391, 310), QPoint(200, 150)})
        QCOMPARE(shown.pixelColor(p), background);
    QVERIFY(watcher->boxes().isEmpty());
}

void AboutFormTest::startsWithoutThePicture_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("report");
    // Empty content means that no file is written. The other row starts with a bitmap's "BM"
    // signature, so checking those two bytes alone would not reject it.
    QTest::newRow("absent") << QByteArray() << "Cannot open file";
    QTest::newRow("not a bitmap") << QByteArray("BM this is no picture")
                                  << "Bitmap image is not valid";
}

void AboutFormTest::startsWithoutThePicture() {
    QFETCH(QByteArray, content);
    QFETCH(QString, report);
    const QString path = folder->path("TALUN.BMP");
    if (!content.isEmpty()) folder->write("TALUN.BMP", content);
    open(path);
    // Checked straight after open(), so the load failure has to be reported while the box is being
    // constructed.
    QCOMPARE(watcher->boxes().size(), 1);
    QVERIFY2(watcher->boxes()[0].text.startsWith(report), qPrintable(watcher->boxes()[0].text));
    QVERIFY(watcher->boxes()[0].text.contains(path) || watcher->boxes()[0].detail.contains(path));
    QVERIFY(about->isVisible());
    QVERIFY(main->isVisible());
    QVERIFY(about->bitmap().isNull());
    const QImage shown = about->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor background = about->palette().color(QPalette::Window);
    for (const QPoint p : {QPoint(0, 0), QPoint(20, 20), QPoint(391, 310)})
        QCOMPARE(shown.pixelColor(p), background);
    QTRY_VERIFY_WITH_TIMEOUT(!about->isVisible(), 10000);
}

void AboutFormTest::findsThePictureNextToTheProgram() {
    QCOMPARE(QFileInfo(TAboutForm::defaultBitmapPath()).dir(),
             QDir(QCoreApplication::applicationDirPath()));
    open(TALUN_BMP);
    QVERIFY(watcher->boxes().isEmpty());
    QCOMPARE(about->bitmap().size(), QSize(392, 311));
}

QTEST_MAIN(AboutFormTest)
#include "aboutform_test.moc"
