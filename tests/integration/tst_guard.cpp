// One bridge per cell, never held by a peer, and a debug log that cannot
// fill the disk. The real program runs as a child process between a robot
// client and a fake sensor application on loopback.
#include "fixtures/bridgesuite.h"
#include "fixtures/linkscenario.h"
#include "fixtures/portholder.h"

#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Addresses of this file's fakes only.
const QString kSensorIp = "127.0.0.140";
const char* const kOtherRobotIp = "127.0.0.141";
const char* const kStrangerIp = "127.0.0.142";

constexpr int kWait = 10000;

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ino_t inode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

int linesContaining(const QString& text, const QString& part)
{
    return int(text.split('\n').filter(part).size());
}

// A robot controller that sends joint-data requests and never reads the
// replies, with a small receive buffer so that its side fills quickly. The
// requests go out as one stream as fast as the bridge takes them: every
// four bytes are a request, and each receive of the bridge (512 bytes at
// most) is answered once, however fast or slow the bridge runs. Returns
// once the bridge has dropped it (a send fails) or the time is up.
bool floodWithoutReading(const char* fromIp, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromIp, &local.sin_addr);
    sockaddr_in bridge {};
    bridge.sin_family = AF_INET;
    bridge.sin_port = htons(5020);
    ::inet_pton(AF_INET, "127.0.0.1", &bridge.sin_addr);
    // The bridge listens again a moment after the last robot left.
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0 && t.elapsed() < timeoutMs; ++i) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || ::connect(fd, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge) != 0) {
            ::close(fd);
            fd = -1;
            QTest::qWait(10);
        }
    }
    QByteArray requests;
    for (int i = 0; i < 4096; ++i)
        requests += kJointData;
    bool dropped = false;
    qint64 sent = 0;
    for (int i = 0; fd >= 0 && i < 1000000 && t.elapsed() < timeoutMs; ++i) {
        // Continue the stream where it stopped: whole requests on the wire.
        const int from = int(sent % kJointData.size());
        const ssize_t n = ::send(fd, requests.constData() + from, size_t(requests.size() - from),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p {fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
        } else {
            dropped = true;
            break;
        }
    }
    if (fd >= 0)
        ::close(fd);
    return dropped;
}

} // namespace

class TestGuard : public BridgeSuite
{
    Q_OBJECT

    QByteArray ask(const QByteArray& frame, int replyLen) { return ::ask(*robot, frame, replyLen, kWait); }

    void startBridge(const QStringList& extraLines = {})
    {
        QVERIFY(bridge->start(kSensorIp, "1", true, extraLines));
        QTRY_COMPARE_WITH_TIMEOUT(ask(kStatus, 4), kReadyOff, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
    }

public:
    TestGuard() : BridgeSuite(BRIDGE_EXECUTABLE, {kSensorIp}) {}

private slots:
    void init()
    {
        BridgeSuite::init();
        if (QTest::currentTestFailed())
            return;
        fake->startStream(20, [](quint64) { return QByteArray("0,1,2,3,0.5,4;"); });
    }

    // ---- a second start: what it says, and what it leaves alone ----

    void secondStart_data()
    {
        QTest::addColumn<bool>("sameFolder");
        QTest::newRow("from the same folder") << true;
        QTest::newRow("from another folder") << false;
    }
    void secondStart()
    {
        QFETCH(bool, sameFolder);
        startBridge();
        if (QTest::currentTestFailed())
            return;
        // The cell at work: laser on, program 3.
        QCOMPARE(ask(kLaserOn, 1), kAck);
        QCOMPARE(ask(setJointId(3), 1), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(ask(kStatus, 4), kReadyOn, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(ask(kJointId, 4).right(1), QByteArray(1, 3), kWait);

        BridgeProcess second = sameFolder ? BridgeProcess(BRIDGE_EXECUTABLE, bridge->dir())
                                          : BridgeProcess(BRIDGE_EXECUTABLE);
        if (!sameFolder) {
            QFile config(second.dir() + "/config.txt");
            QVERIFY(config.open(QIODevice::WriteOnly));
            config.write("ScannerIP=" + kSensorIp.toLatin1() + "\nDebugLog=1\n");
        }
        const QString firstLog = bridge->dir() + "/DebugLog.txt";
        const ino_t logInode = inode(firstLog);
        const QByteArray logStart = fileBytes(firstLog).left(200);
        const QByteArray configBefore = fileBytes(second.dir() + "/config.txt");
        const int requests = fake->requestCount();
        const int commandConnections = fake->commandConnections();
        const int dataConnections = fake->dataConnections();

        QVERIFY(second.startAsIs());
        const BridgeProcess::Ending end = second.waitForEnd(kWait);
        qDebug("second start ended after %lld ms with status %d", end.ms, end.code);
        QVERIFY(end.finished);
        QCOMPARE(end.status, QProcess::NormalExit);
        QVERIFY(end.code != 0);
        const QString who = QString("already running (pid %1)").arg(bridge->pid());
        QVERIFY2(second.output().contains(who), qPrintable(second.output()));
        QTRY_COMPARE_WITH_TIMEOUT(linesContaining(second.history(), "second start refused: " + who), 1, kWait);

        // Nothing reached the sensor application from the second start.
        QVERIFY(!QTest::qWaitFor([&] { return fake->commandConnections() != commandConnections; }, 300));
        QCOMPARE(fake->dataConnections(), dataConnections);
        QCOMPARE(fake->requestCount(), requests);
        // The files are left alone.
        QCOMPARE(inode(firstLog), logInode);
        QCOMPARE(fileBytes(firstLog).left(200), logStart);
        QCOMPARE(fileBytes(second.dir() + "/config.txt"), configBefore);
        if (!sameFolder)
            QVERIFY(!QFile::exists(second.dir() + "/DebugLog.txt"));
        // And the first bridge still tells the robot the truth.
        QVERIFY(bridge->running());
        QCOMPARE(ask(kStatus, 4), kReadyOn);
        QCOMPARE(ask(kJointId, 4).right(1), QByteArray(1, 3));
    }

    // A claim is never stale: the kernel drops it with the process.
    void startsAgainAfterSigkill()
    {
        startBridge();
        if (QTest::currentTestFailed())
            return;
        const BridgeProcess::Ending killed = bridge->stop(SIGKILL);
        QVERIFY(killed.finished);
        robot->close();
        QVERIFY(bridge->startAsIs());
        QTRY_COMPARE_WITH_TIMEOUT(ask(kStatus, 4), kReadyOff, kWait);
        QVERIFY(bridge->running());
    }

    // Another program holds port 5020: the bridge keeps trying, says so once.
    void portHeldByAnotherProgram()
    {
        PortHolder holder;
        QVERIFY(holder.take(5020));
        QVERIFY(bridge->start(kSensorIp));
        const QString busy = "port 5020 cannot be opened";
        QTRY_COMPARE_WITH_TIMEOUT(linesContaining(bridge->history(), busy), 1, kWait);
        // The sensor side comes up meanwhile, while the bind is retried.
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);

        holder.release();
        QTRY_COMPARE_WITH_TIMEOUT(ask(kStatus, 4), kReadyOff, kWait);
        QCOMPARE(linesContaining(bridge->history(), busy), 1);
        QCOMPARE(linesContaining(bridge->history(), "port 5020 open again"), 1);
        QCOMPARE(bridge->logCount("Robot server: failed to bind the socket"), 1);
    }

    // ---- a robot that stops reading its replies ----

    void robotStopsReading_data()
    {
        QTest::addColumn<QString>("nextFrom");
        QTest::newRow("its replacement from the same address") << "127.0.0.1";
        QTest::newRow("a robot from another address") << QString(kOtherRobotIp);
    }
    void robotStopsReading()
    {
        QFETCH(QString, nextFrom);
        startBridge();
        if (QTest::currentTestFailed())
            return;
        robot->close();
        QVERIFY2(floodWithoutReading("127.0.0.1", kWait), "the bridge kept a robot that does not read");
        QTRY_COMPARE_WITH_TIMEOUT(linesContaining(bridge->history(), "robot stopped reading its replies"), 1, kWait);

        RobotClient next;
        // The bridge listens again a moment after the dropped robot left.
        QVERIFY(QTest::qWaitFor([&] { return next.connectTo("127.0.0.1", 5020, 1000, nextFrom.toLatin1().constData()); },
                                kWait));
        QCOMPARE(next.request(kStatus, 4, 2000), kReadyOff);
    }

    // A controller that connects again the moment it closed finds the port
    // open: never reset or refused while a new listening socket is made.
    void robotReconnectsAtOnce()
    {
        startBridge();
        if (QTest::currentTestFailed())
            return;
        QStringList failed;
        for (int i = 0; i < 300; ++i) {
            robot->close();
            if (!robot->connectTo("127.0.0.1", 5020, 2000))
                failed << QString("%1: connect").arg(i);
            else if (robot->request(kStatus, 4, 2000) != kReadyOff)
                failed << QString("%1: no reply").arg(i);
        }
        QVERIFY2(failed.isEmpty(), qPrintable(QString("%1 of 300 reconnects failed: ").arg(failed.size())
                                              + failed.mid(0, 10).join(", ")));
    }

    // A stranger flooding the port leaves one history line per address and
    // interval, counting the rest: the history keeps the cell's own events.
    void strangerFloodKeepsTheHistory()
    {
        startBridge({"RobotAllowedAddresses=127.0.0.1"});
        if (QTest::currentTestFailed())
            return;
        // (A connect may already see the reset; the debug log counts them.)
        for (int i = 0; i < 500; ++i) {
            RobotClient stranger;
            if (stranger.connectTo("127.0.0.1", 5020, 1000, kStrangerIp))
                stranger.waitClosedByPeer(1000);
        }
        // The robot is served throughout.
        QCOMPARE(ask(kStatus, 4), kReadyOff);
        QVERIFY(bridge->stop(SIGTERM).finished);
        const QString history = bridge->history();
        QCOMPARE(linesContaining(history, QString("refused ") + kStrangerIp), 1);
        QVERIFY(history.contains("bridge stopped"));
        QVERIFY(bridge->log().count(QString("Robot server: refused ") + kStrangerIp) >= 400);
    }

    // ---- the debug log at a small bound ----

    void debugLogRotates()
    {
        // 0.05 MiB: 52,428 bytes.
        constexpr qint64 bound = 52428;
        startBridge({"DebugLogMaxMiB=0.05"});
        if (QTest::currentTestFailed())
            return;
        const QString dir = bridge->dir();
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (int i = 0; i < 50; ++i)
                    ask(kJointData, 14);
                return QFile(dir + "/DebugLog.1.txt").size() > bound / 2 && QFile(dir + "/DebugLog.txt").size() > 1000;
            },
            30000));
        QVERIFY(bridge->stop(SIGTERM).finished);

        const QByteArray older = fileBytes(dir + "/DebugLog.1.txt");
        const QByteArray newer = fileBytes(dir + "/DebugLog.txt");
        // Each file within the bound plus one message; the longest message
        // here is well under 200 bytes.
        QVERIFY2(older.size() <= bound + 200, qPrintable(QString::number(older.size())));
        QVERIFY2(newer.size() <= bound + 200, qPrintable(QString::number(newer.size())));
        // Whole messages only: the older file ends where a message ends.
        QVERIFY(older.endsWith('\n'));
        // The newest lines are in DebugLog.txt: the shut-down's last words.
        QVERIFY(newer.contains("Closing Robot connection\n"));
        QVERIFY(!older.contains("Closing Robot connection\n"));

        // Both are gone at the next start.
        QVERIFY(bridge->startAsIs());
        QTRY_COMPARE_WITH_TIMEOUT(ask(kStatus, 4), kReadyOff, kWait);
        QVERIFY(!QFile::exists(dir + "/DebugLog.1.txt"));
    }
};

QTEST_MAIN(TestGuard)
#include "tst_guard.moc"
