// The real program under a fake service manager: what it tells, when, and
// that a loop that is really stuck stops the watchdog pings while a lost peer
// does not. A thread is stuck for real: stopped with ptrace.
#include "fixtures/bridgesuite.h"
#include "fixtures/fakeservicemanager.h"
#include "fixtures/portholder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

Q_DECLARE_METATYPE(FakeServiceManager::Kind)

namespace {

const QString kSensorIp = "127.0.0.120";
constexpr int kWait = 10000;
constexpr int kWatchdogMs = 2000; // pinged every second

// The thread of the program with this name; the GUI thread is the process.
qint64 threadId(qint64 pid, const QString& name)
{
    if (name == "GUI")
        return pid;
    const QString taskDir = QString("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(taskDir + "/" + tid + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8())
            return tid.toLongLong();
    }
    return 0;
}

QStringList threadNames(qint64 pid)
{
    QStringList names;
    const QString taskDir = QString("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(taskDir + "/" + tid + "/comm");
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll().trimmed());
    }
    return names;
}

// One thread held in a ptrace stop; the rest of the program runs on.
class StoppedThread
{
public:
    bool stop(pid_t tid)
    {
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
            return false;
        m_tid = tid;
        int status = 0;
        return ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && ::waitpid(tid, &status, __WALL) == tid
            && WIFSTOPPED(status);
    }
    void resume()
    {
        if (m_tid > 0)
            ::ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
        m_tid = 0;
    }
    ~StoppedThread() { resume(); }

private:
    pid_t m_tid = 0;
};

qint64 largestGap(const QList<qint64>& times)
{
    qint64 gap = 0;
    for (int i = 1; i < times.size(); ++i)
        gap = qMax(gap, times[i] - times[i - 1]);
    return gap;
}

} // namespace

class TestSupervision : public BridgeSuite
{
    Q_OBJECT

    bool startSupervised(FakeServiceManager& manager, const QStringList& more = {})
    {
        bridge->setEnvironment(QStringList {"NOTIFY_SOCKET=" + manager.notifySocket(),
                                            "WATCHDOG_USEC=" + QString::number(kWatchdogMs * 1000)}
                               + more);
        return bridge->start(kSensorIp);
    }

public:
    // The robots are made per test, where one is needed.
    TestSupervision() : BridgeSuite(BRIDGE_EXECUTABLE, {kSensorIp, /*robot*/ false}) {}

private slots:
    // Variables that ask for nothing, or a watchdog for another process.
    void environments_data()
    {
        QTest::addColumn<QStringList>("variables"); // "@" stands for the manager's socket
        QTest::addColumn<bool>("told");              // READY=1 and STATUS= arrive

        QTest::newRow("none") << QStringList() << false;
        QTest::newRow("watchdog without a socket") << QStringList {"WATCHDOG_USEC=2000000"} << false;
        QTest::newRow("watchdog for another process")
            << QStringList {"NOTIFY_SOCKET=@", "WATCHDOG_USEC=2000000", "WATCHDOG_PID=1"} << true;
    }
    void environments()
    {
        QFETCH(QStringList, variables);
        QFETCH(bool, told);
        FakeServiceManager manager(FakeServiceManager::Kind::Abstract);
        QVERIFY(manager.valid());
        variables.replaceInStrings(QRegularExpression("=@$"), "=" + manager.notifySocket());
        bridge->setEnvironment(variables);
        QVERIFY(bridge->start(kSensorIp));

        // Runs as always: the sensor link up, the robot served.
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
        RobotClient robot;
        const QDeadlineTimer deadline(kWait);
        bool connected = false;
        while (!(connected = robot.connectTo()) && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY(connected);
        if (told)
            QTRY_VERIFY_WITH_TIMEOUT(!manager.times("READY=1").isEmpty(), kWait);
        // No pings and no thread for them.
        QVERIFY2(!threadNames(bridge->pid()).contains("supervision"), qPrintable(threadNames(bridge->pid()).join(", ")));
        const BridgeProcess::Ending end = bridge->stop(SIGTERM);
        QVERIFY(end.finished);
        QCOMPARE(end.code, 0);
        QVERIFY(manager.times("WATCHDOG=1").isEmpty());
        QCOMPARE(manager.messages().isEmpty(), !told);
        QVERIFY(!bridge->history().contains("supervised"));
    }

    // The life of a supervised bridge, for both kinds of socket name.
    void lifecycle_data()
    {
        QTest::addColumn<FakeServiceManager::Kind>("kind");
        QTest::newRow("path") << FakeServiceManager::Kind::Path;
        QTest::newRow("abstract") << FakeServiceManager::Kind::Abstract;
    }
    void lifecycle()
    {
        QFETCH(FakeServiceManager::Kind, kind);
        FakeServiceManager manager(kind);
        QVERIFY(manager.valid());

        // Not ready while another program holds the robot port.
        PortHolder holder;
        QVERIFY(holder.take(5020));
        QVERIFY(startSupervised(manager));
        QTRY_VERIFY_WITH_TIMEOUT(bridge->history().contains("port 5020 cannot be opened"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(manager.times("WATCHDOG=1").size() >= 2, kWait);
        QVERIFY(manager.times("READY=1").isEmpty());
        holder.release();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.times("READY=1").isEmpty(), kWait);
        // Ready means the port accepts: at once, not eventually.
        RobotClient robot;
        QVERIFY(robot.connectTo());
        QTRY_VERIFY_WITH_TIMEOUT(manager.lastStatus().startsWith("robot connected 127.0.0.1; sensor ready, project 1"),
                                 kWait);

        // A lost peer is not a hang: the line says so and the pings go on.
        const qint64 lostAt = FakeServiceManager::nowMs();
        fake->stopListening();
        fake->closeCommandConnections();
        fake->closeDataConnections();
        QTRY_VERIFY_WITH_TIMEOUT(manager.lastStatus().contains("sensor down; data down"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(FakeServiceManager::nowMs() - lostAt > 4000
                                     && manager.times("WATCHDOG=1").last() > lostAt + 3000,
                                 kWait);

        // Idle, pings about every second, never as late as the limit.
        QList<qint64> pings = manager.times("WATCHDOG=1");
        QVERIFY2(largestGap(pings) < kWatchdogMs, qPrintable(QString::number(largestGap(pings))));
        const qint64 span = pings.last() - pings.first();
        QVERIFY2(pings.size() - 1 >= span / 1000 - 1, qPrintable(QString("%1 pings in %2 ms").arg(pings.size()).arg(span)));

        const BridgeProcess::Ending end = bridge->stop(SIGTERM);
        QVERIFY(end.finished);
        QCOMPARE(end.code, 0);
        const QList<FakeServiceManager::Message> all = manager.messages();
        QCOMPARE(all.last().text, QByteArray("STOPPING=1"));
        QCOMPARE(manager.times("STOPPING=1").size(), 1);
        QCOMPARE(manager.times("READY=1").size(), 1);
    }

    // One thread stopped: the pings stop and the history names it; they
    // come back once it runs again. A robot thread that serves a robot waits
    // in its receive, where another thread brings it the question: that one
    // must not answer for it.
    void stuckLoop_data()
    {
        QTest::addColumn<QString>("thread");
        QTest::addColumn<bool>("serving"); // a robot connected meanwhile
        QTest::newRow("robot link") << "robot link" << false;
        QTest::newRow("robot link serving a robot") << "robot link" << true;
        QTest::newRow("GUI") << "GUI" << false;
        QTest::newRow("sensor data") << "sensor data" << false;
    }
    void stuckLoop()
    {
        QFETCH(QString, thread);
        QFETCH(bool, serving);
        FakeServiceManager manager(FakeServiceManager::Kind::Abstract);
        QVERIFY(startSupervised(manager));
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
        RobotClient robot;
        if (serving) {
            const QDeadlineTimer deadline(kWait);
            bool connected = false;
            while (!(connected = robot.connectTo()) && !deadline.hasExpired())
                QTest::qWait(50);
            QVERIFY(connected);
            QTRY_VERIFY_WITH_TIMEOUT(manager.lastStatus().startsWith("robot connected"), kWait);
        }
        QTRY_VERIFY_WITH_TIMEOUT(manager.times("WATCHDOG=1").size() >= 2, kWait);
        const qint64 tid = threadId(bridge->pid(), thread);
        QVERIFY(tid > 0);

        StoppedThread stopped;
        QVERIFY2(stopped.stop(pid_t(tid)), strerror(errno));
        const qint64 stoppedAt = FakeServiceManager::nowMs();
        const QString withheld = "watchdog ping withheld: no answer from " + thread + " within";
        QTRY_VERIFY_WITH_TIMEOUT(bridge->history().contains(withheld), kWait);
        // Held for two more periods: a question answered just before the stop
        // may still earn one ping, nothing after it.
        QTest::qWait(2 * kWatchdogMs / 2 + 500);
        const qint64 resumedAt = FakeServiceManager::nowMs();
        stopped.resume();
        for (qint64 ping : manager.times("WATCHDOG=1"))
            QVERIFY2(ping <= stoppedAt + kWatchdogMs / 2 + 200 || ping >= resumedAt,
                     qPrintable(QString("ping %1 ms after the stop").arg(ping - stoppedAt)));

        QTRY_VERIFY_WITH_TIMEOUT(!manager.times("WATCHDOG=1").isEmpty() && manager.times("WATCHDOG=1").last() > resumedAt,
                                 kWait);
        QTRY_VERIFY_WITH_TIMEOUT(bridge->history().contains("watchdog pings again"), kWait);
        // The robot served all along is answered again.
        if (serving)
            QCOMPARE(robot.request(RobotClient::hex("01 01 06 00"), 4).size(), 4);
        const BridgeProcess::Ending end = bridge->stop(SIGTERM);
        QVERIFY(end.finished);
        QCOMPARE(end.code, 0);
    }

    // What a program started by the bridge inherits: the bridge is made to
    // start one (a shell, through system()) from inside, by the debugger.
    void childEnvironment()
    {
        const QString gdb = QStandardPaths::findExecutable("gdb");
        if (gdb.isEmpty())
            QSKIP("gdb missing");
        FakeServiceManager manager(FakeServiceManager::Kind::Path);
        // The debugger's call allocates its string inside the bridge and
        // never frees it: a leak checker (sanitizer builds) must not make
        // that the bridge's exit status.
        const QString lsan = qEnvironmentVariable("LSAN_OPTIONS");
        QVERIFY(startSupervised(manager, {"LSAN_OPTIONS=" + lsan + (lsan.isEmpty() ? "" : ":") + "exitcode=0"}));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.times("READY=1").isEmpty(), kWait);

        const QString out = QDir(bridge->dir()).filePath("child-environment.txt");
        QProcess debugger;
        debugger.start(gdb, {"-nx", "-batch", "-p", QString::number(bridge->pid()), "-ex",
                             QString("call (int)system(\"env > '%1'\")").arg(out)});
        QVERIFY(debugger.waitForFinished(60000));
        QFile file(out);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(debugger.readAll()));
        const QByteArray environment = file.readAll();
        QVERIFY2(environment.contains("QT_QPA_PLATFORM=offscreen"), environment.constData()); // a real environment
        for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="})
            QVERIFY2(!environment.contains(name), name);

        // The bridge ran on meanwhile and still ends well.
        const BridgeProcess::Ending end = bridge->stop(SIGTERM);
        QVERIFY(end.finished);
        QCOMPARE(end.code, 0);
    }
};

QTEST_MAIN(TestSupervision)
#include "tst_supervision.moc"
