#include "idle.h"

#include <QElapsedTimer>
#include <QtTest>

using talun::IdleHandler;

class IdleTest : public QObject {
    Q_OBJECT

private slots:
    void goesOnByItselfWhileNotDone();
    void waitsForAMessageWhenDone();
    void letsWaitingWorkInBetween();
};

namespace {

// Lets the application run, with no input at all, until `done`.
bool waitFor(const std::function<bool()>& done, int timeout_ms = 5000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace

void IdleTest::goesOnByItselfWhileNotDone() {
    IdleHandler idle;
    int calls = 0;
    idle.install([&](bool& done) {
        if (++calls == 500) idle.remove();
        done = false;
    });
    QVERIFY(waitFor([&] { return !idle.installed(); }));
    QCOMPARE(calls, 500);
}

void IdleTest::waitsForAMessageWhenDone() {
    IdleHandler idle;
    int calls = 0;
    idle.install([&](bool&) { ++calls; });
    QVERIFY(waitFor([&] { return calls == 1; }));
    // Each round handles whatever waits, the idle timer's event among them had it been started
    // again: no time passes that the test would have to guess.
    for (int round = 0; round < 20; ++round)
        QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    QObject receiver;
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QVERIFY(waitFor([&] { return calls == 2; }));
    idle.remove();
}

// Calls that take 5 ms each: other work waiting meanwhile gets its turn after a few of them.
void IdleTest::letsWaitingWorkInBetween() {
    IdleHandler idle;
    int calls = 0;
    idle.install([&](bool& done) {
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < 5) {
        }
        if (++calls == 40) idle.remove();
        done = false;
    });
    QList<int> turns;
    QTimer other;
    other.setInterval(0);
    other.callOnTimeout([&] { turns << calls; });
    other.start();
    QVERIFY(waitFor([&] { return !idle.installed(); }));
    other.stop();
    QVERIFY(turns.size() >= 10);
    for (qsizetype i = 1; i < turns.size(); ++i)
        QVERIFY2(turns[i] - turns[i - 1] <= 4,
                 qPrintable(QStringLiteral("%1 then %2").arg(turns[i - 1]).arg(turns[i])));
}

QTEST_MAIN(IdleTest)
#include "idle_test.moc"
