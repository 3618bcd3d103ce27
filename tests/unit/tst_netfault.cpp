// The vanished host of the link fault tests: while the rules are up a reset
// from the application must not reach its client, which learns of the loss
// only through its own keep-alive; once lifted, all goes through again.
#include "fixtures/fakesensor.h"
#include "fixtures/netfault.h"
#include "fixtures/rawclient.h"

#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kIp = "127.0.0.22";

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
        const int command = rawclient::connectTo(kIp, FakeSensor::kCommandPort, 1);
        const int data = rawclient::connectTo(kIp, FakeSensor::kDataPort, 1);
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
            QCOMPARE(rawclient::endOf(data, 10000), ETIMEDOUT);
            if (port == 0) {
                QCOMPARE(rawclient::endOf(command, 10000), ETIMEDOUT);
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

        const int again = rawclient::connectTo(kIp, FakeSensor::kDataPort, 1);
        QVERIFY(again >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(fake.dataClients() >= 1, 5000);
        for (int fd : {command, data, again})
            ::close(fd);
    }
};

QTEST_MAIN(TestNetFault)
#include "tst_netfault.moc"
