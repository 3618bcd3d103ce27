// The link history of the real program: what an integrator reads the morning
// after. Each scenario is a few things the peers do and the lines the history
// must then hold, in this order (other lines may stand between them).
#include "fixtures/bridgeprocess.h"
#include "fixtures/fakesensor.h"
#include "fixtures/robotclient.h"

#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

namespace {

const QString kSensorIp = "127.0.0.110";
constexpr int kWait = 10000;

// ready() compares the whole four-byte reply, so a connected bridge that reports any other state
// does not count as ready.
const QByteArray kStatus = RobotClient::hex("01 01 06 00");
const QByteArray kReady = RobotClient::hex("82 00 08 40");

// Holds references only: the objects belong to scenario(), which outlives the action it calls.
struct Cell {
    FakeSensor& fake;
    BridgeProcess& bridge;
    RobotClient& robot;
};
using Action = std::function<void(Cell&)>;

// Polls until the bridge accepts a connection and answers with kReady, or kWait runs out. On
// success the robot stays connected, so the caller can go on using the same connection.
bool ready(RobotClient& robot)
{
    return QTest::qWaitFor(
        [&] {
            if (!robot.isConnected() && !robot.connectTo("127.0.0.1", 5020, 1000))
                return false;
            if (robot.request(kStatus, 4, 2000) == kReady)
                return true;
            // The next try starts on a new connection, so a late or partial reply cannot be taken
            // for the next answer. Each such try may add its own connect and disconnect lines to
            // the history.
            robot.close();
            return false;
        },
        kWait);
}

// Each line: time stamp, link, text. The entries are matched in order.
QStringList entriesOf(const QString& history)
{
    static const QRegularExpression line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (bridge|robot|command|data|broker) (.+)$)");
    QStringList entries;
    for (const QString& text : history.split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = line.match(text);
        // The time stamp is dropped, leaving for example "command project 1 ready". A line that
        // does not fit stays in the list under a MALFORMED prefix, so scenario() can fail on it
        // and show it.
        entries << (m.hasMatch() ? m.captured(1) + " " + m.captured(2) : "MALFORMED " + text);
    }
    return entries;
}

// Where the next expected entry stands, from `from` on; -1 when missing.
int findFrom(const QStringList& entries, const QString& prefix, int from)
{
    for (int i = from; i < entries.size(); ++i) {
        if (entries[i].startsWith(prefix))
            return i;
    }
    return -1;
}

} // namespace

// Lets QTest store the std::function in a data column and QFETCH take it out again.
Q_DECLARE_METATYPE(Action)

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    // Without this, writing to a socket whose peer has gone could end the test process instead of
    // returning an error.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }

    void scenario_data()
    {
        QTest::addColumn<Action>("action");
        QTest::addColumn<QStringList>("expected");

        const QString settings = "bridge settings: ScannerIP=" + kSensorIp + " ProjectID=1 DebugLog=1";
        QTest::newRow("start and stop")
            << Action([](Cell&) {})
            << QStringList {"bridge started: ombrix Yaskawa Interface V2.0.1", "bridge settings: RobotAllowedAddresses=",
                            settings, "command connected to " + kSensorIp + ":32001", "command project 1 ready",
                            "data connected to " + kSensorIp + ":32002", "bridge stopped: signal SIGTERM"};
        QTest::newRow("robot connects and leaves")
            << Action([](Cell& c) {
                   c.robot.close();
                   QVERIFY(ready(c.robot));
                   c.robot.close();
                   // At least two, not exactly two: failed tries inside ready() can add
                   // disconnects.
                   QTRY_VERIFY_WITH_TIMEOUT(c.bridge.history().count("robot disconnected") >= 2, kWait);
               })
            << QStringList {"robot connected 127.0.0.1:", "robot disconnected 127.0.0.1:",
                            "robot connected 127.0.0.1:", "robot disconnected 127.0.0.1:", "bridge stopped"};
        QTest::newRow("sensor application restarts")
            << Action([](Cell& c) {
                   c.fake.closeCommandConnections();
                   c.fake.closeDataConnections();
                   // The count includes the connection just closed, so 2 means that the bridge has
                   // come back once on its own.
                   QTRY_COMPARE_WITH_TIMEOUT(c.fake.commandConnections(), 2, kWait);
                   QTRY_COMPARE_WITH_TIMEOUT(c.fake.dataConnections(), 2, kWait);
                   QVERIFY(ready(c.robot));
               })
            << QStringList {"command project 1 ready", "command lost: peer closed", "command connected",
                            "command project 1 ready", "bridge stopped"};
        QTest::newRow("project refused")
            << Action([](Cell& c) {
                   // Installed after project 1 has loaded, so only the later request for project 9
                   // is refused.
                   c.fake.setScript([](const QByteArray& request, int) {
                       return request.contains("9.u_p") ? FakeResponse::refuse() : FakeResponse::ack();
                   });
                   QCOMPARE(c.robot.request(RobotClient::hex("02 01 10 09"), 1), RobotClient::hex("82"));
                   // The robot's one-byte reply does not show the refusal, so the history is
                   // polled for it.
                   QTRY_VERIFY_WITH_TIMEOUT(c.bridge.history().contains("command refused: project 9"), kWait);
               })
            << QStringList {"command project 1 ready", "command refused: project 9", "bridge stopped"};
    }
    void scenario()
    {
        QFETCH(Action, action);
        QFETCH(QStringList, expected);

        FakeSensor fake(kSensorIp);
        QVERIFY(fake.listening());
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        RobotClient robot;
        QVERIFY(bridge.start(kSensorIp));
        QVERIFY(ready(robot));
        // The data link comes up separately from the robot's status reply; an action that closes
        // data connections needs one to be there.
        QTRY_COMPARE_WITH_TIMEOUT(fake.dataClients(), 1, kWait);

        Cell cell {fake, bridge, robot};
        action(cell);
        // A failed check inside the action returns only from the lambda, so the failure has to be
        // picked up here.
        if (QTest::currentTestFailed())
            return;
        robot.close();
        QVERIFY(bridge.stop(SIGTERM).finished);

        const QStringList entries = entriesOf(bridge.history());
        int at = 0;
        for (const QString& prefix : expected) {
            const int found = findFrom(entries, prefix, at);
            QVERIFY2(found >= 0, qPrintable("missing in order: " + prefix + "\nhistory:\n" + entries.join('\n')));
            // One entry cannot satisfy two expectations: if "command project 1 ready" is found at
            // 4, the next search starts at 5, and a second one must be a later line.
            at = found + 1;
        }
        QVERIFY2(!entries.join('\n').contains("MALFORMED"), qPrintable(entries.join('\n')));
    }

    // A restart appends: the night's story is still there in the morning.
    void keptAcrossARestart()
    {
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        for (int run = 0; run < 2; ++run) {
            QVERIFY(bridge.start(kSensorIp));
            // Both runs use the same BridgeProcess. The second run waits for a count of 2, which
            // is reached only if the first run's line is still there.
            QTRY_VERIFY_WITH_TIMEOUT(bridge.history().count("command project 1 ready") == run + 1, kWait);
            QVERIFY(bridge.stop(SIGINT).finished);
        }
        const QStringList entries = entriesOf(bridge.history());
        QCOMPARE(entries.filter(QRegularExpression("^bridge started")).size(), 2);
        QCOMPARE(entries.filter(QRegularExpression("^bridge stopped: signal SIGINT")).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
