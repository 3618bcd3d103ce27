// The fake sensor application itself: if it misframes requests or loses
// clients, every test built on it would blame the bridge.
#include "fixtures/fakesensor.h"

#include <QTcpSocket>
#include <QtTest>

namespace {

const QString kIp = "127.0.0.21";

QByteArray readSome(QTcpSocket& s, int minBytes)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < minBytes && t.elapsed() < 5000) {
        if (s.bytesAvailable() || s.waitForReadyRead(200))
            got += s.readAll();
    }
    return got;
}

} // namespace

class TestFakeSensor : public QObject
{
    Q_OBJECT

private slots:
    void requestsAreFramedAndAnswered();
    void scriptDecidesTheAnswer();
    void dataReachesClientsAndTheyAreCounted();
    void stopAndStartListening();
};

void TestFakeSensor::requestsAreFramedAndAnswered()
{
    FakeSensor fake(kIp);
    QVERIFY(fake.listening());
    QTcpSocket s;
    s.connectToHost(kIp, FakeSensor::kCommandPort);
    QVERIFY(s.waitForConnected(5000));

    // One request in two writes, then two requests in one write.
    const QByteArray load = "<LIMA DIR=\"Request\" CMD=\"Project_Load\" FILE=\"1.u_p\"/>";
    const QByteArray off = "<LIMA DIR=\"Request\" CMD=\"Device_Acquisition\" STATE=\"off\" />";
    s.write(load.left(20));
    QVERIFY(s.waitForBytesWritten(5000));
    QTRY_COMPARE_WITH_TIMEOUT(fake.commandConnections(), 1, 5000);
    s.write(load.mid(20));
    QByteArray reply = readSome(s, 1);
    QVERIFY2(reply.contains("DIR=\"ReplyOk\"") && reply.contains("CMD=\"Project_Load\""), reply.constData());

    s.write(off + off);
    const QByteArray replies = readSome(s, 2 * reply.size() - 6);
    QCOMPARE(replies.count("CMD=\"Device_Acquisition\""), 2);
    QCOMPARE(fake.requests(), (QList<QByteArray> {load, off, off}));
}

void TestFakeSensor::scriptDecidesTheAnswer()
{
    FakeSensor fake(kIp);
    QList<int> indexes;
    fake.setScript([&](const QByteArray&, int index) {
        indexes << index;
        if (index == 0)
            return FakeResponse::refuse();
        if (index == 1)
            return FakeResponse::reply(QByteArray("abc\0def", 7), 3);
        return FakeResponse::close();
    });
    QTcpSocket s;
    s.connectToHost(kIp, FakeSensor::kCommandPort);
    QVERIFY(s.waitForConnected(5000));
    s.write("<A/>");
    QVERIFY(readSome(s, 1).contains("DIR=\"ReplyError\""));
    s.write("<B/>");
    QCOMPARE(readSome(s, 7), QByteArray("abc\0def", 7));
    s.write("<C/>");
    QTRY_COMPARE_WITH_TIMEOUT(s.state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(fake.commandClients(), 0, 5000);
    QCOMPARE(indexes, (QList<int> {0, 1, 2}));
}

void TestFakeSensor::dataReachesClientsAndTheyAreCounted()
{
    FakeSensor fake(kIp);
    QTcpSocket a, b;
    a.connectToHost(kIp, FakeSensor::kDataPort);
    b.connectToHost(kIp, FakeSensor::kDataPort);
    QVERIFY(a.waitForConnected(5000) && b.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 2, 5000);
    const QByteArray block(2000, 'x');
    fake.sendData(block);
    QCOMPARE(readSome(a, block.size()), block);
    QCOMPARE(readSome(b, block.size()), block);

    b.close();
    QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 1, 5000);
    fake.closeDataConnections();
    QTRY_COMPARE_WITH_TIMEOUT(a.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(fake.dataConnections(), 2);
}

void TestFakeSensor::stopAndStartListening()
{
    FakeSensor fake(kIp);
    fake.stopListening();
    QVERIFY(!fake.listening());
    QTcpSocket s;
    s.connectToHost(kIp, FakeSensor::kDataPort);
    QTRY_COMPARE_WITH_TIMEOUT(s.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(s.error(), QAbstractSocket::ConnectionRefusedError);

    QVERIFY(fake.startListening());
    s.connectToHost(kIp, FakeSensor::kDataPort);
    QVERIFY(s.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 1, 5000);
}

QTEST_MAIN(TestFakeSensor)
#include "tst_fakesensor.moc"
