// The fake sensor application itself: if it misframes requests or loses
// clients, every test built on it would blame the bridge.
#include "fixtures/fakesensor.h"
#include "fixtures/rawclient.h"

#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

namespace {

const QString kIp = "127.0.0.21";

// Returns at least minBytes, or whatever came within about 5 s, so a short result shows up as a
// failed comparison in the caller. It can also return more than asked, since readAll takes
// everything that has arrived. The 200 ms waits only slice the time, and a wait that ends empty is
// tried again.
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
    void streamRunsUntilStoppedAndKeepsTheConnection();
    void abortResetsEveryConnection_data();
    void abortResetsEveryConnection();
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
    // The first 20 bytes are `<LIMA DIR="Request" `, so the cut falls just before CMD and the
    // first write holds no complete request.
    s.write(load.left(20));
    QVERIFY(s.waitForBytesWritten(5000));
    // Waiting for the accept keeps the halves apart: sent back to back, both could already be
    // queued when the fake first reads, and would look like one write.
    QTRY_COMPARE_WITH_TIMEOUT(fake.commandConnections(), 1, 5000);
    s.write(load.mid(20));
    QByteArray reply = readSome(s, 1);
    QVERIFY2(reply.contains("DIR=\"ReplyOk\"") && reply.contains("CMD=\"Project_Load\""), reply.constData());

    s.write(off + off);
    // The bound must be out of reach for a single reply, or the count of 2 would be checked too
    // early. A first reply of 45 bytes, for example, asks for at least 84.
    const QByteArray replies = readSome(s, 2 * reply.size() - 6);
    QCOMPARE(replies.count("CMD=\"Device_Acquisition\""), 2);
    // The split request must be recorded once and whole, and the joined pair as two entries, in
    // the order sent.
    QCOMPARE(fake.requests(), (QList<QByteArray> {load, off, off}));
}

void TestFakeSensor::scriptDecidesTheAnswer()
{
    FakeSensor fake(kIp);
    QList<int> indexes;
    // The script's index numbers the requests from 0, and the test picks a different answer for
    // each one. Both captured names are locals, so they must outlive the last request.
    fake.setScript([&](const QByteArray&, int index) {
        indexes << index;
        if (index == 0)
            return FakeResponse::refuse();
        // The length 7 is given because a QByteArray built from the bare literal would stop at the
        // NUL after "abc".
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
    // A client counts as connected once the kernel has finished the handshake, which may be before
    // the fake accepts it. Sending before both are counted could leave one without the block.
    QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 2, 5000);
    const QByteArray block(2000, 'x');
    fake.sendData(block);
    QCOMPARE(readSome(a, block.size()), block);
    QCOMPARE(readSome(b, block.size()), block);

    b.close();
    QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 1, 5000);
    fake.closeDataConnections();
    QTRY_COMPARE_WITH_TIMEOUT(a.state(), QAbstractSocket::UnconnectedState, 5000);
    // dataConnections still gives 2 with both clients gone, whereas dataClients followed the
    // departures from 2 to 1.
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
    // The error tells a refused connection from one that merely timed out, which would end in the
    // same unconnected state.
    QCOMPARE(s.error(), QAbstractSocket::ConnectionRefusedError);

    QVERIFY(fake.startListening());
    s.connectToHost(kIp, FakeSensor::kDataPort);
    QVERIFY(s.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 1, 5000);
}

void TestFakeSensor::streamRunsUntilStoppedAndKeepsTheConnection()
{
    FakeSensor fake(kIp);
    QTcpSocket s;
    s.connectToHost(kIp, FakeSensor::kDataPort);
    QVERIFY(s.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 1, 5000);

    fake.startStream(5, [](quint64 tick) { return QByteArray::number(tick) + ';'; });
    QTRY_VERIFY_WITH_TIMEOUT(fake.streamTicks() >= 10, 5000);

    // Stopped: the connection stays, and what came before a marker sent
    // after the stop is every tick from 0, in order, none left out.
    fake.stopStream();
    // Read after the stop, so it is the final number of ticks and can be compared with what
    // arrived.
    const quint64 sent = fake.streamTicks();
    fake.sendData("end;");
    QByteArray got;
    // The macro evaluates its expression repeatedly, so each try appends what has arrived since
    // the last. An evaluation after success does no harm, because nothing follows the marker.
    QTRY_VERIFY_WITH_TIMEOUT((got += s.readAll()).endsWith("end;"), 5000);
    // Five bytes go: the marker's four and the last tick's semicolon, which would otherwise give
    // an empty last element. "0;1;2;end;" becomes "0;1;2" and splits into three ticks.
    const QList<QByteArray> ticks = got.left(got.size() - 5).split(';');
    QCOMPARE(quint64(ticks.size()), sent);
    for (int i = 0; i < ticks.size(); ++i)
        QCOMPARE(ticks[i], QByteArray::number(i));
    QCOMPARE(fake.streamTicks(), sent);
    QCOMPARE(s.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(fake.dataClients(), 1);

    // A new stream starts at tick 0 again.
    fake.startStream(5, [](quint64 tick) { return "n" + QByteArray::number(tick) + ';'; });
    // The "n" prefix keeps ticks of the new stream from being mistaken for leftovers of the first
    // one.
    QVERIFY(readSome(s, 3).startsWith("n0;"));
}

void TestFakeSensor::abortResetsEveryConnection_data()
{
    QTest::addColumn<bool>("abortive");
    QTest::newRow("abortConnections resets") << true;
    QTest::newRow("close calls end with a FIN") << false;
}

void TestFakeSensor::abortResetsEveryConnection()
{
    QFETCH(bool, abortive);
    FakeSensor fake(kIp);
    // Plain descriptors are used here because the test needs the exact way the receiving side sees
    // the connection end: ECONNRESET after a reset, 0 after an orderly close.
    const int command = rawclient::connectTo(kIp, FakeSensor::kCommandPort);
    const int data = rawclient::connectTo(kIp, FakeSensor::kDataPort);
    QVERIFY(command >= 0 && data >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(fake.commandClients() + fake.dataClients(), 2, 5000);

    if (abortive) {
        fake.abortConnections();
    } else {
        fake.closeCommandConnections();
        fake.closeDataConnections();
    }
    // Checked without a retry, so the clients must be gone from the counts by the time the closing
    // calls return.
    QCOMPARE(fake.commandClients() + fake.dataClients(), 0);
    QCOMPARE(rawclient::endOf(command, 5000), abortive ? ECONNRESET : 0);
    QCOMPARE(rawclient::endOf(data, 5000), abortive ? ECONNRESET : 0);
    ::close(command);
    ::close(data);

    // The listeners stay: the application is back for the next client.
    QVERIFY(fake.listening());
    const int again = rawclient::connectTo(kIp, FakeSensor::kCommandPort);
    QVERIFY(again >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(fake.commandClients(), 1, 5000);
    ::close(again);
}

QTEST_MAIN(TestFakeSensor)
#include "tst_fakesensor.moc"
