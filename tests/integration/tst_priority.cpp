// Real-time priority of the real program's threads, as the kernel reports
// them: asked for only when RealtimePriority says so, granted where the
// system allows it, and a bridge that is refused runs on and says so.
#include "fixtures/bridgeprocess.h"
#include "fixtures/fakesensor.h"

#include <QDir>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sched.h>
#include <unistd.h>

namespace {

const QString kSensorIp = "127.0.0.115";
constexpr int kWait = 10000;

// Thread name -> "FIFO 30" or "OTHER", read from /proc (policy and
// rt_priority are fields 41 and 40 of stat, after the name in parentheses).
QMap<QString, QString> threadClasses(qint64 pid)
{
    QMap<QString, QString> classes;
    const QString taskDir = QString("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(taskDir + "/" + tid + "/comm");
        QFile stat(taskDir + "/" + tid + "/stat");
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // fields[0] is field 3 of stat.
        const int rtPriority = fields.value(40 - 3).toInt();
        const int policy = fields.value(41 - 3).toInt();
        classes.insert(QString::fromUtf8(comm.readAll().trimmed()),
                       policy == SCHED_FIFO ? QString("FIFO %1").arg(rtPriority) : QString("OTHER"));
    }
    return classes;
}

bool canGrant()
{
    sched_param p {};
    p.sched_priority = 1;
    const int old = sched_getscheduler(0);
    sched_param oldParam {};
    sched_getparam(0, &oldParam);
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0)
        return false;
    sched_setscheduler(0, old, &oldParam);
    return true;
}

} // namespace

class TestPriority : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }

    void workerThreads_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("refused"); // run without CAP_SYS_NICE and an rtprio limit of 0
        QTest::addColumn<QString>("workers"); // what the three workers get
        QTest::addColumn<QString>("historyLine");

        QTest::newRow("asked and granted") << "1" << false << "granted" << "robot link: real-time priority 30 granted";
        QTest::newRow("never asked") << "0" << false << "OTHER"
                                     << "robot link: real-time priority not asked for (RealtimePriority=0)";
        QTest::newRow("asked and refused") << "1" << true << "OTHER" << "robot link: real-time priority not granted";
    }
    void workerThreads()
    {
        QFETCH(QString, setting);
        QFETCH(bool, refused);
        QFETCH(QString, workers);
        QFETCH(QString, historyLine);

        if (!refused && workers == "granted" && !canGrant())
            QSKIP("this test runs without the right to real-time priority");
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        if (refused) {
            const QString prlimit = QStandardPaths::findExecutable("prlimit");
            const QString setpriv = QStandardPaths::findExecutable("setpriv");
            if (prlimit.isEmpty() || setpriv.isEmpty())
                QSKIP("prlimit or setpriv missing");
            bridge.setWrapper({prlimit, "--rtprio=0", setpriv, "--inh-caps=-all", "--bounding-set=-sys_nice", "--"});
        }
        QVERIFY(bridge.start(kSensorIp, "1", true, {"RealtimePriority=" + setting}));
        QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 1, kWait);

        const QMap<QString, QString> classes = threadClasses(bridge.pid());
        if (workers == "granted") {
            QCOMPARE(classes.value("robot link"), QString("FIFO 30"));
            QCOMPARE(classes.value("sensor command"), QString("FIFO 25"));
            QCOMPARE(classes.value("sensor data"), QString("FIFO 20"));
        } else {
            for (const char* name : {"robot link", "sensor command", "sensor data"})
                QCOMPARE(classes.value(name), workers);
        }
        // The window's thread and the history writer never run real-time.
        QCOMPARE(classes.value("linkhistory"), QString("OTHER"));
        QCOMPARE(classes.value(QFileInfo(BRIDGE_EXECUTABLE).fileName().left(15)), QString("OTHER"));

        QTRY_VERIFY_WITH_TIMEOUT(bridge.history().contains(historyLine), kWait);
        const BridgeProcess::Ending end = bridge.stop(SIGTERM);
        QVERIFY(end.finished);
        QCOMPARE(end.code, 0);
        // A refusal is a warning on standard error, once per thread.
        const QString output = bridge.output();
        QCOMPARE(output.count("warning: robot link: real-time priority not granted"), refused ? 1 : 0);
        QCOMPARE(output.count("warning: sensor command: real-time priority not granted"), refused ? 1 : 0);
        // The robot thread starts before DebugLog is read; the others log it.
        QString commandLine = QString(historyLine).replace("robot link", "sensor command");
        QVERIFY(bridge.log().contains(commandLine.replace("priority 30", "priority 25")));
    }
};

QTEST_GUILESS_MAIN(TestPriority)
#include "tst_priority.moc"
