// SIGTERM and SIGINT end the event loop through the self-pipe, whichever
// thread the signal lands on and whether or not the loop already runs.
#include "signalquit.h"

#include <QtTest>

#include <csignal>
#include <thread>

namespace {

enum class When { BeforeExec, DuringExec, OtherThread };

// Runs the application's event loop; a stuck loop ends with 1 after a deadline.
int runEventLoop()
{
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    deadline.start(10000);
    return QCoreApplication::exec();
}

QString disposition(int signalNumber)
{
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    if (current.sa_handler == SIG_DFL)
        return "default";
    if (current.sa_handler == SIG_IGN)
        return "ignore";
    return "handler";
}

} // namespace

Q_DECLARE_METATYPE(When)

class tst_SignalQuit : public QObject
{
    Q_OBJECT

private slots:
    void signalEndsEventLoop_data();
    void signalEndsEventLoop();
    void handlersAreOneShotAndRestored_data();
    void handlersAreOneShotAndRestored();
};

void tst_SignalQuit::signalEndsEventLoop_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<When>("when");
    for (int s : {SIGTERM, SIGINT}) {
        const QByteArray name = s == SIGTERM ? "SIGTERM" : "SIGINT";
        QTest::newRow(name + " before exec") << s << When::BeforeExec;
        QTest::newRow(name + " during exec") << s << When::DuringExec;
        QTest::newRow(name + " on another thread") << s << When::OtherThread;
    }
}

void tst_SignalQuit::signalEndsEventLoop()
{
    QFETCH(int, signalNumber);
    QFETCH(When, when);

    SignalQuit quit;
    QVERIFY(quit.isValid());
    QSignalSpy received(&quit, &SignalQuit::received);

    switch (when) {
    case When::BeforeExec:
        // Arrives while the window is still being built: kept in the pipe.
        ::raise(signalNumber);
        break;
    case When::DuringExec:
        QTimer::singleShot(0, [signalNumber] { ::raise(signalNumber); });
        break;
    case When::OtherThread:
        // raise() on a thread delivers the signal to that thread.
        std::thread([signalNumber] { ::raise(signalNumber); }).join();
        break;
    }

    QCOMPARE(runEventLoop(), 0);
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).toInt(), signalNumber);
}

void tst_SignalQuit::handlersAreOneShotAndRestored_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void tst_SignalQuit::handlersAreOneShotAndRestored()
{
    QFETCH(int, signalNumber);
    const int other = signalNumber == SIGTERM ? SIGINT : SIGTERM;

    // Whatever the process had before must come back afterwards.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before[2];
    ::sigaction(SIGTERM, &ignore, &before[0]);
    ::sigaction(SIGINT, &ignore, &before[1]);

    {
        SignalQuit quit;
        QVERIFY(quit.isValid());
        QCOMPARE(disposition(signalNumber), "handler");
        QCOMPARE(disposition(other), "handler");

        {
            // The handlers belong to one instance at a time.
            SignalQuit second;
            QVERIFY(!second.isValid());
        }
        QCOMPARE(disposition(signalNumber), "handler");

        ::raise(signalNumber);
        QCOMPARE(runEventLoop(), 0);
        // A second signal during a hanging shut-down takes the default way.
        QCOMPARE(disposition(signalNumber), "default");
        QCOMPARE(disposition(other), "handler");
    }

    QCOMPARE(disposition(SIGTERM), "ignore");
    QCOMPARE(disposition(SIGINT), "ignore");
    ::sigaction(SIGTERM, &before[0], nullptr);
    ::sigaction(SIGINT, &before[1], nullptr);
}

QTEST_MAIN(tst_SignalQuit)
#include "tst_signalquit.moc"
