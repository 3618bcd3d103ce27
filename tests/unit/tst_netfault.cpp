// The vanished host of the link fault tests: while the rules are up a reset
// from the application must not reach its client, which learns of the loss
// only through its own keep-alive; once lifted, all goes through again.
#include "fixtures/fakesensor.h"
#include "fixtures/netfault.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kIp = "127.0.0.22";

// A client with a short keep-alive: gone after about 3 s without answers.
int connectWithKeepAlive(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1, idle = 1, interval = 1, count = 2;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, kIp.toLatin1().constData(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The errno of the read that ends the connection (0 for an orderly close),
// or -1 if it did not end within 10 s.
int endOf(int fd)
{
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return -1;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return 0;
        if (n < 0)
            return errno;
    }
    return -1;
}

} // namespace

class TestNetFault : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString why = NetFault::unavailable();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void resetNeverArrives_data()
    {
        QTest::addColumn<int>("port");
        QTest::newRow("whole address") << 0;
        QTest::newRow("data port only") << int(FakeSensor::kDataPort);
    }
    void resetNeverArrives()
    {
        QFETCH(int, port);
        FakeSensor fake(kIp);
        QVERIFY(fake.listening());
        const int command = connectWithKeepAlive(FakeSensor::kCommandPort);
        const int data = connectWithKeepAlive(FakeSensor::kDataPort);
        QVERIFY(command >= 0 && data >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(fake.commandClients() + fake.dataClients(), 2, 5000);

        {
            NetFault fault(kIp, port);
            QVERIFY2(fault.drop(), qPrintable(fault.error()));
            if (port == 0)
                fake.abortConnections();
            else
                fake.closeDataConnections();
            // Neither the reset nor the FIN came through: keep-alive ended it.
            QCOMPARE(endOf(data), ETIMEDOUT);
            if (port == 0) {
                QCOMPARE(endOf(command), ETIMEDOUT);
            } else {
                // The command channel of the same address still answers.
                const QByteArray request = "<LIMA DIR=\"Request\" CMD=\"Device_Acquisition\" STATE=\"on\" />";
                QCOMPARE(::send(command, request.constData(), size_t(request.size()), MSG_NOSIGNAL),
                         ssize_t(request.size()));
                pollfd p {command, POLLIN, 0};
                QCOMPARE(::poll(&p, 1, 5000), 1);
                char buf[512];
                QVERIFY(::recv(command, buf, sizeof buf, 0) > 0);
            }
        } // lifted by the destructor

        const int again = connectWithKeepAlive(FakeSensor::kDataPort);
        QVERIFY(again >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(fake.dataClients() >= 1, 5000);
        for (int fd : {command, data, again})
            ::close(fd);
    }
};

QTEST_MAIN(TestNetFault)
#include "tst_netfault.moc"
