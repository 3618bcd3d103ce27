// Programs started from the bridge's process (the desktop's PDF viewer for
// the manual) must inherit none of its links: a viewer left open would keep
// port 5020 listening on the bridge's behalf, so the robot server could not
// listen again once the robot reconnects.
#include "fixtures/bridgeprobe.h"
#include "fixtures/fakesensor.h"
#include "fixtures/robotclient.h"
#include "fixtures/testenv.h"

#include <QtTest>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kSensorIp = "127.0.0.80";

int port(const sockaddr_in& a)
{
    return a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
}

// The bridge's own sockets in this process: the robot server's (local port
// 5020) and the two sensor links (peer port 32001 or 32002), each with
// whether it is closed on exec. The fixtures' sockets are left out.
QList<QPair<QString, bool>> bridgeSockets()
{
    QList<QPair<QString, bool>> found;
    const QStringList fds = QDir("/proc/self/fd").entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : fds) {
        const int fd = name.toInt();
        sockaddr_in local {}, peer {};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
            continue; // not a socket
        const bool hasPeer = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
        const int peerPort = hasPeer ? port(peer) : -1;
        if (port(local) != 5020 && peerPort != 32001 && peerPort != 32002)
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        found.append({QString("fd %1 local %2 peer %3").arg(fd).arg(port(local)).arg(peerPort),
                      flags >= 0 && (flags & FD_CLOEXEC)});
    }
    return found;
}

// Connects and asks for the status until a reply comes. Each try is a new
// connection, so it is a loop of its own rather than a QTRY expression.
bool servedWithin(RobotClient& robot, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (robot.connectTo() && robot.request(RobotClient::hex("01 01 06 00"), 4, 1000).size() == 4)
            return true;
        QTest::qWait(50);
    }
    return false;
}

} // namespace

class TestChildProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        std::signal(SIGPIPE, SIG_IGN);
        testenv::initResources();
    }

    void linksAreNotInherited()
    {
        FakeSensor sensor(kSensorIp);
        QVERIFY(sensor.listening());
        testenv::writeConfig(kSensorIp);
        auto window = std::make_unique<MainWindow>();
        BridgeProbe probe(*window);
        probe.timer().stop();

        // All four links up: both sensor channels, the listener, a robot.
        QTRY_VERIFY_WITH_TIMEOUT(probe.ombrixOk() && sensor.dataClients() == 1, 10000);
        RobotClient robot;
        QVERIFY(robot.connectTo());
        QTRY_VERIFY_WITH_TIMEOUT(probe.robotServerConnected(), 5000);

        const QList<QPair<QString, bool>> sockets = bridgeSockets();
        QCOMPARE(sockets.size(), 4);
        for (const auto& socket : sockets)
            QVERIFY2(socket.second, qPrintable(socket.first + " would be inherited"));

        // A program started from here outlives the robot's connections.
        robot.close();
        QTRY_VERIFY_WITH_TIMEOUT(!probe.robotServerConnected(), 5000);
        QProcess child;
        child.start("sleep", {"60"});
        QVERIFY(child.waitForStarted());

        // The robot is served, goes, and is served again: every end of a
        // connection needs a fresh listening socket on port 5020.
        for (int round = 0; round < 2; ++round) {
            QVERIFY2(servedWithin(robot, 10000), qPrintable(QString("round %1").arg(round)));
            robot.close();
            QTRY_VERIFY_WITH_TIMEOUT(!probe.robotServerConnected(), 5000);
        }

        child.kill();
        QVERIFY(child.waitForFinished(5000));
        window.reset();
    }
};

QTEST_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
