// The connect helper and bounded reads both client links are built on.
#include "net/socketlink.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const kIp = "127.0.0.22";

// A bound port nobody listens on.
quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress(kIp), 0);
    return s.serverPort();
}

struct Connected {
    QTcpServer server;
    SOCKET s = INVALID_SOCKET;
    QTcpSocket* peer = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress(kIp), 0))
            return false;
        const net::ConnectOutcome c = net::connectWithin(kIp, server.serverPort(), 5000);
        s = c.socket;
        if (c.step != net::ConnectStep::Connected || !server.waitForNewConnection(5000))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
    ~Connected() { net::closeSocket(s); }
};

// A non-blocking listening socket on kIp, as the robot server makes it.
SOCKET listening(quint16* port)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kIp, &a.sin_addr);
    socklen_t size = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        net::closeSocket(s);
    *port = ntohs(a.sin_port);
    return s;
}

// A blocking client bound to `from`, connected to kIp:port.
SOCKET clientFrom(const char* from, quint16 port, quint16* localPort)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, kIp, &remote.sin_addr);
    socklen_t size = sizeof local;
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        net::closeSocket(s);
    *localPort = ntohs(local.sin_port);
    return s;
}

} // namespace

class TestSocketLink : public QObject
{
    Q_OBJECT

private slots:
    void connectsAndReturnsToBlocking();
    void refusedConnectionReportsTheError();
    void addressThatIsNotIpv4FailsWithoutConnecting_data();
    void addressThatIsNotIpv4FailsWithoutConnecting();
    void noAnswerWithinTheLimitIsAWaitFailure();
    void recvBounded();
    void recvBoundedEndsOnExitFlag();
    void acceptPeerNamesThePeerAndNeverWaits();
    void hangUpWatchIgnoresWaitingData();
    void livenessIsAnsweredInsideTheWait_data();
    void livenessIsAnsweredInsideTheWait();
};

void TestSocketLink::connectsAndReturnsToBlocking()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(kIp), 0));
    net::ConnectOutcome c = net::connectWithin(kIp, server.serverPort(), 5000);
    QCOMPARE(int(c.step), int(net::ConnectStep::Connected));
    QVERIFY(c.socket != INVALID_SOCKET);
    QCOMPARE(fcntl(c.socket, F_GETFL) & O_NONBLOCK, 0);
    QVERIFY(server.waitForNewConnection(5000));
    net::closeSocket(c.socket);
    QCOMPARE(c.socket, INVALID_SOCKET);
    net::closeSocket(c.socket); // closing twice is harmless
}

void TestSocketLink::refusedConnectionReportsTheError()
{
    const net::ConnectOutcome c = net::connectWithin(kIp, closedPort(), 5000);
    QCOMPARE(c.socket, INVALID_SOCKET);
    // Loopback may refuse at once or through the pending error.
    if (c.step == net::ConnectStep::ConnectFailed) {
        QCOMPARE(c.errnoValue, ECONNREFUSED);
    } else {
        QCOMPARE(int(c.step), int(net::ConnectStep::PendingError));
        QCOMPARE(c.pendingError, (unsigned long long)ECONNREFUSED);
        QCOMPARE(c.queryResult, 0);
    }
}

void TestSocketLink::addressThatIsNotIpv4FailsWithoutConnecting_data()
{
    QTest::addColumn<QString>("ip");
    QTest::newRow("name") << "not-an-ip";
    QTest::newRow("empty") << "";
    QTest::newRow("five parts") << "127.0.0.1.1";
    QTest::newRow("part too large") << "127.0.0.256";
}

void TestSocketLink::addressThatIsNotIpv4FailsWithoutConnecting()
{
    QFETCH(QString, ip);
    const net::ConnectOutcome c = net::connectWithin(ip.toStdString(), 32002, 5000);
    QCOMPARE(int(c.step), int(net::ConnectStep::PendingError));
    QCOMPARE(c.pendingError, (unsigned long long)EINVAL);
    QCOMPARE(c.socket, INVALID_SOCKET);
}

// A listener whose accept queue is full drops new connection requests, so
// the connect never completes within the limit.
void TestSocketLink::noAnswerWithinTheLimitIsAWaitFailure()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    inet_aton(kIp, &addr.sin_addr);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    QCOMPARE(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const quint16 port = ntohs(addr.sin_port);

    QList<SOCKET> queued;
    net::ConnectOutcome c;
    for (int i = 0; i < 4; ++i) {
        c = net::connectWithin(kIp, port, 300);
        if (c.step != net::ConnectStep::Connected)
            break;
        queued << c.socket;
    }
    QCOMPARE(int(c.step), int(net::ConnectStep::WaitFailed));
    QCOMPARE(c.socket, INVALID_SOCKET);
    for (SOCKET s : queued)
        net::closeSocket(s);
    ::close(listener);
}

void TestSocketLink::recvBounded()
{
    Connected link;
    QVERIFY(link.open());
    std::atomic<bool> exitFlag {false};
    char buf[512];

    QCOMPARE(net::waitReadable(link.s, 0), net::Wait::Timeout);
    QCOMPARE(net::recvBounded(link.s, buf, sizeof buf, 300, exitFlag), -1); // time ran out

    link.peer->write("hello");
    QVERIFY(link.peer->waitForBytesWritten(5000));
    QCOMPARE(net::waitReadable(link.s, 5000), net::Wait::Ready);
    QCOMPARE(net::recvBounded(link.s, buf, sizeof buf, 5000, exitFlag), 5);
    QCOMPARE(QByteArray(buf, 5), QByteArray("hello"));

    link.peer->close();
    QCOMPARE(net::recvBounded(link.s, buf, sizeof buf, -1, exitFlag), 0); // peer closed
}

void TestSocketLink::recvBoundedEndsOnExitFlag()
{
    Connected link;
    QVERIFY(link.open());
    std::atomic<bool> exitFlag {true};
    char buf[16];
    // No overall limit: only the exit flag can end this wait.
    QCOMPARE(net::recvBounded(link.s, buf, sizeof buf, -1, exitFlag), -1);
}


void TestSocketLink::acceptPeerNamesThePeerAndNeverWaits()
{
    quint16 port = 0;
    SOCKET listener = listening(&port);
    QVERIFY(listener != INVALID_SOCKET);

    // No connection waiting: nothing, at once, and the socket stays good.
    net::Accepted none = net::acceptPeer(listener);
    QCOMPARE(int(none.step), int(net::AcceptStep::Nothing));
    QCOMPARE(none.socket, INVALID_SOCKET);

    quint16 clientPort = 0;
    SOCKET client = clientFrom("127.0.0.23", port, &clientPort);
    QVERIFY(client != INVALID_SOCKET);
    QCOMPARE(net::waitReadable(listener, 5000), net::Wait::Ready);
    net::Accepted peer = net::acceptPeer(listener);
    QCOMPARE(int(peer.step), int(net::AcceptStep::Accepted));
    QCOMPARE(peer.address, 0x7F000017u);
    QCOMPARE(peer.port, clientPort);
    QCOMPARE(QString::fromStdString(net::peerText(peer.address, peer.port)),
             QString("127.0.0.23:%1").arg(clientPort));
    // The connection itself blocks, like every robot connection, and is not inherited.
    QCOMPARE(fcntl(peer.socket, F_GETFL) & O_NONBLOCK, 0);
    QVERIFY(fcntl(peer.socket, F_GETFD) & FD_CLOEXEC);

    // An abortive close is a reset at the peer, not an orderly end.
    net::closeAbortive(peer.socket);
    QCOMPARE(peer.socket, INVALID_SOCKET);
    char byte;
    QCOMPARE(net::waitReadable(client, 5000), net::Wait::Ready);
    QCOMPARE(int(::recv(client, &byte, 1, 0)), -1);
    QCOMPARE(errno, ECONNRESET);
    net::closeSocket(client);
    net::closeSocket(listener);
}

// Waiting data must not end a wait on a socket watched for hang-up only, or
// a parked connection with a request in it would wake the loop without end.
void TestSocketLink::hangUpWatchIgnoresWaitingData()
{
    quint16 port = 0;
    SOCKET listener = listening(&port);
    quint16 clientPort = 0;
    SOCKET client = clientFrom("127.0.0.23", port, &clientPort);
    QVERIFY(client != INVALID_SOCKET);
    QCOMPARE(net::waitReadable(listener, 5000), net::Wait::Ready);
    net::Accepted parked = net::acceptPeer(listener);
    QCOMPARE(int(parked.step), int(net::AcceptStep::Accepted));

    QCOMPARE(int(::send(client, "\x01\x01\x06\x00", 4, 0)), 4);
    net::Watch watch[2] = {{parked.socket, true, false}, {listener, false, false}};
    QCOMPARE(net::waitAny(watch, 2, 200), net::Wait::Timeout);
    QVERIFY(!watch[0].ready);
    // Readable itself, the data is still there.
    QCOMPARE(net::waitReadable(parked.socket, 0), net::Wait::Ready);

    net::closeSocket(client);
    QCOMPARE(net::waitAny(watch, 2, 5000), net::Wait::Ready);
    QVERIFY(watch[0].ready);
    QVERIFY(!watch[1].ready);

    // The exit wake ends the wait before anything else.
    net::Wake wake;
    wake.signal();
    QCOMPARE(net::waitAny(watch, 2, 5000, &wake), net::Wait::Woken);
    net::closeSocket(parked.socket);
    net::closeSocket(listener);
}

QTEST_MAIN(TestSocketLink)
#include "tst_socketlink.moc"

// A question of the supervisor is answered by every wait, which then goes on:
// it neither ends early (a connect attempt would fail, a pause be cut short)
// nor hides the exit wake or data.
void TestSocketLink::livenessIsAnsweredInsideTheWait_data()
{
    QTest::addColumn<QString>("wait");
    QTest::addColumn<QString>("then"); // "" nothing, "exit", "data"
    QTest::addColumn<QString>("result");
    for (const char* wait : {"waitReadable", "waitAny", "waitIdle", "pause"}) {
        QTest::addRow("%s, nothing else", wait) << wait << "" << "timeout";
        QTest::addRow("%s, then exit", wait) << wait << "exit" << "woken";
    }
    QTest::newRow("waitReadable, then data") << "waitReadable" << "data" << "ready";
    QTest::newRow("waitIdle, then the peer closes") << "waitIdle" << "close" << "gone";
}
void TestSocketLink::livenessIsAnsweredInsideTheWait()
{
    QFETCH(QString, wait);
    QFETCH(QString, then);
    QFETCH(QString, result);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(kIp), 0));
    const net::ConnectOutcome c = net::connectWithin(kIp, server.serverPort());
    QCOMPARE(c.step, net::ConnectStep::Connected);
    SOCKET s = c.socket;
    QVERIFY(server.waitForNewConnection(2000));
    QTcpSocket* peer = server.nextPendingConnection();

    net::Wake exit, request;
    net::Liveness alive;
    net::Liveness::Running running(alive);
    alive.ask();
    QVERIFY(!alive.answered());
    if (then == "exit")
        exit.signal();
    if (then == "data") {
        peer->write("x");
        QVERIFY(peer->waitForBytesWritten(1000));
    }
    if (then == "close")
        peer->abort();

    constexpr int kLimitMs = 300;
    QElapsedTimer timer;
    timer.start();
    QString got;
    if (wait == "waitReadable" || wait == "waitAny") {
        net::Wait w;
        if (wait == "waitReadable") {
            w = net::waitReadable(s, kLimitMs, {&exit, &alive});
        } else {
            net::Watch watch {s, false, false};
            w = net::waitAny(&watch, 1, kLimitMs, {&exit, &alive});
        }
        got = w == net::Wait::Timeout ? "timeout" : w == net::Wait::Woken ? "woken" : w == net::Wait::Ready ? "ready" : "failed";
    } else if (wait == "waitIdle") {
        const net::Idle i = net::waitIdle(s, request, exit, kLimitMs, &alive);
        got = i == net::Idle::Timeout ? "timeout" : i == net::Idle::Woken ? "woken" : "gone";
    } else {
        got = net::pause(kLimitMs, exit, &alive) ? "woken" : "timeout";
    }
    QCOMPARE(got, result);
    QVERIFY(alive.answered());
    QVERIFY(!alive.wake().signalled());
    // Answered, not ended: a wait with nothing else runs its whole time.
    if (result == "timeout")
        QVERIFY2(timer.elapsed() >= kLimitMs - 5, qPrintable(QString::number(timer.elapsed())));
    net::closeSocket(s);
}
