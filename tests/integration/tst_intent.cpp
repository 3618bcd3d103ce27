// What the robot asked for outlives the sensor application, and with
// LaserOffOnRobotLoss the laser follows the robot. The real program runs
// between robot clients and a fake sensor application on loopback.
#include "fixtures/bridgesuite.h"
#include "fixtures/linkscenario.h"
#include "fixtures/netfault.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Addresses of this file's fakes only; nothing else in the suite uses them.
const QString kSensorIp = "127.0.0.120";
const char* const kRobotIp = "127.0.0.121"; // a controller with an address of its own

constexpr int kWait = 10000;
constexpr int kKeepAliveExpiry = 15000; // about 6 s of keep-alive, with room
constexpr int kQuietMs = 2000;          // nothing more is sent for this long

// Lines of the link history that match pattern.
int historyCount(const BridgeProcess& bridge, const QString& pattern)
{
    return int(bridge.history().count(QRegularExpression(pattern, QRegularExpression::MultilineOption)));
}

// The project that the bridge said was ready on its latest command
// connection; -1 while it has not said so.
int readyProgram(const BridgeProcess& bridge)
{
    const QString history = bridge.history();
    const int connected = history.lastIndexOf(" command connected to ");
    const QRegularExpressionMatch ready =
        QRegularExpression(" command project (\\d+) ready\n").match(history, std::max(connected, 0));
    return connected >= 0 && ready.hasMatch() ? ready.captured(1).toInt() : -1;
}

// True once the application has received no request for quietMs.
bool settled(const FakeSensor& fake, int quietMs)
{
    int count = -1;
    QElapsedTimer quiet;
    return QTest::qWaitFor(
        [&] {
            const int now = fake.requestCount();
            if (now != count) {
                count = now;
                quiet.start();
            }
            return quiet.elapsed() >= quietMs;
        },
        kWait + quietMs);
}

struct Restart {
    QList<QByteArray> before; // robot requests, carried out before the application restarts
    bool robotLeaves;         // the robot closes its connection before the restart
    QList<QByteArray> outage; // robot requests while the application is away
    QString refused;          // the new application refuses this request
    QStringList expected;     // what it receives after the default project and acquisition off
    QByteArray status;        // status reply afterwards
    QByteArray jointId;       // joint-ID reply afterwards
};

enum class Loss {
    Close,     // the robot closes its connection
    PowerLoss, // its host vanishes: found by the keep-alive
    Replaced,  // it connects again from the same address while the old connection seems alive
};

struct RobotLoss {
    bool keyOn;            // LaserOffOnRobotLoss=1
    Loss loss;
    QStringList expected;  // what the application receives when the robot is gone
};

} // namespace

Q_DECLARE_METATYPE(Restart)
Q_DECLARE_METATYPE(RobotLoss)

class TestIntent : public BridgeSuite
{
    Q_OBJECT

    // robotIp: where the robot connects from; 127.0.0.1 when not given.
    void startBridge(bool laserOffOnRobotLoss, const char* robotIp = nullptr)
    {
        QVERIFY(bridge->start(kSensorIp, "1", true,
                              {QString("LaserOffOnRobotLoss=%1").arg(laserOffOnRobotLoss ? 1 : 0)}));
        QTRY_COMPARE_WITH_TIMEOUT(ask(*robot, kStatus, 4, kWait, robotIp), kReadyOff, kWait);
    }

public:
    // Each test makes its own sensor application: some restart it.
    TestIntent() : BridgeSuite(BRIDGE_EXECUTABLE, {}) {}

private slots:
    // ---- the application restarts: the robot's requests are made again ----

    void sensorRestart_data()
    {
        QTest::addColumn<Restart>("r");
        using L = QList<QByteArray>;
        const QStringList program3On {"load 3.u_p", "acquisition on"};

        QTest::newRow("laser on, program 3")
            << Restart {L {kLaserOn, setJointId(3)}, false, L {}, "", program3On, kReadyOn, jointIdReply(true, 3)};
        QTest::newRow("laser on with measuring, program 3")
            << Restart {L {setJointId(3), kLaserOnMeasure}, false, L {}, "", program3On, kReadyOn,
                        jointIdReply(true, 3)};
        // The default project needs no second load.
        QTest::newRow("laser on, program 1")
            << Restart {L {kLaserOn, setJointId(1)}, false, L {}, "", {"acquisition on"}, kReadyOn,
                        jointIdReply(true, 1)};
        QTest::newRow("laser off asked last")
            << Restart {L {kLaserOn, setJointId(3), kLaserOff}, false, L {}, "", {"load 3.u_p"}, kReadyOff,
                        jointIdReply(true, 3)};
        // No laser for a robot that has gone; the robot asking afterwards is a new one.
        QTest::newRow("robot gone before the restart")
            << Restart {L {kLaserOn, setJointId(3)}, true, L {}, "", {"load 3.u_p"}, kReadyOff,
                        jointIdReply(true, 3)};
        QTest::newRow("laser off and program 5 asked during the outage")
            << Restart {L {kLaserOn, setJointId(3)}, false, L {kLaserOff, setJointId(5)}, "", {"load 5.u_p"},
                        kReadyOff, jointIdReply(true, 5)};
        QTest::newRow("laser on asked during the outage")
            << Restart {L {setJointId(3)}, false, L {kLaserOn}, "", program3On, kReadyOn, jointIdReply(true, 3)};
        // Refusals are reported as ever and not tried again.
        QTest::newRow("program refused")
            << Restart {L {kLaserOn, setJointId(3)}, false, L {}, "load 3.u_p", program3On, kReadyOn,
                        jointIdReply(true, 1)};
        QTest::newRow("acquisition on refused")
            << Restart {L {kLaserOn, setJointId(3)}, false, L {}, "acquisition on", program3On, hex("82 01 08 40"),
                        jointIdReply(false, 3)};
    }
    void sensorRestart()
    {
        QFETCH(Restart, r);
        fake = std::make_unique<FakeSensor>(kSensorIp);
        QVERIFY(fake->listening());
        startBridge(false);
        if (QTest::currentTestFailed())
            return;
        for (const QByteArray& frame : r.before)
            QCOMPARE(ask(*robot, frame, 1), kAck);
        QVERIFY(settled(*fake, 300));
        if (r.robotLeaves) {
            const int closed = historyCount(*bridge, "robot disconnected .*: peer closed");
            robot->close();
            QTRY_VERIFY_WITH_TIMEOUT(historyCount(*bridge, "robot disconnected .*: peer closed") > closed, kWait);
        }

        // ---- the application restarts ----
        fake.reset();
        QTRY_VERIFY_WITH_TIMEOUT(historyCount(*bridge, "command lost: ") >= 1, kWait);
        for (const QByteArray& frame : r.outage)
            QCOMPARE(ask(*robot, frame, 1), kAck);
        fake = std::make_unique<FakeSensor>(kSensorIp);
        const QString refused = r.refused;
        fake->setScript([refused](const QByteArray& request, int) {
            return describe(request) == refused ? FakeResponse::refuse() : FakeResponse::ack();
        });
        QVERIFY(fake->listening());

        // Ready only once the requests are made again, with the project they
        // left loaded; then nothing more is sent.
        QTRY_VERIFY_WITH_TIMEOUT(fake->requestCount() >= 2 && readyProgram(*bridge) >= 0, kWait);
        QCOMPARE(readyProgram(*bridge), int(r.jointId[3]));
        QCOMPARE(described(fake->requests()), kHandshake + r.expected);
        if (!r.refused.isEmpty()) {
            // "load 3.u_p" is reported as "project 3".
            const QString what = QString(r.refused).replace(QRegularExpression("^load (\\d+)\\.u_p$"), "project \\1");
            QCOMPARE(historyCount(*bridge, "command refused: " + what + "$"), 1);
        }
        QVERIFY(settled(*fake, kQuietMs));
        QCOMPARE(described(fake->requests()), kHandshake + r.expected);

        QCOMPARE(ask(*robot, kStatus, 4), r.status);
        QCOMPARE(ask(*robot, kJointId, 4), r.jointId);
    }

    // ---- the robot goes: with LaserOffOnRobotLoss the laser goes off ----

    void robotLoss_data()
    {
        QTest::addColumn<RobotLoss>("l");
        const QStringList off {"acquisition off"};
        QTest::newRow("key 1, robot closes") << RobotLoss {true, Loss::Close, off};
        QTest::newRow("key 1, robot's host loses power") << RobotLoss {true, Loss::PowerLoss, off};
        QTest::newRow("key 1, robot replaced by a new connection") << RobotLoss {true, Loss::Replaced, off};
        QTest::newRow("key 0, robot closes") << RobotLoss {false, Loss::Close, {}};
        QTest::newRow("key 0, robot's host loses power") << RobotLoss {false, Loss::PowerLoss, {}};
    }
    void robotLoss()
    {
        QFETCH(RobotLoss, l);
        if (l.loss == Loss::PowerLoss && !NetFault::unavailable().isEmpty())
            QSKIP(qPrintable("no vanished host here: " + NetFault::unavailable()));
        fake = std::make_unique<FakeSensor>(kSensorIp);
        QVERIFY(fake->listening());
        startBridge(l.keyOn, kRobotIp);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ask(*robot, kLaserOn, 1, kWait, kRobotIp), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(lastAcquisition(*fake), QString("acquisition on"), kWait);
        QVERIFY(settled(*fake, 300));
        const int mark = fake->requestCount();

        // ---- the robot goes ----
        NetFault cut(kRobotIp);
        RobotClient successor;
        int within = kWait;
        switch (l.loss) {
        case Loss::Close:
            robot->close();
            break;
        case Loss::PowerLoss:
            QVERIFY2(cut.drop(), qPrintable(cut.error()));
            robot->closeAbortive();
            within = kKeepAliveExpiry;
            break;
        case Loss::Replaced:
            QVERIFY(successor.connectTo("127.0.0.1", 5020, 3000, kRobotIp));
            break;
        }
        QTRY_COMPARE_WITH_TIMEOUT(historyCount(*bridge, QString("robot disconnected %1:").arg(kRobotIp)), 1, within);
        QVERIFY(settled(*fake, l.expected.isEmpty() ? kQuietMs : 300));
        QCOMPARE(described(fake->requests(), mark), l.expected);
        QCOMPARE(historyCount(*bridge, "robot gone: acquisition switched off \\(LaserOffOnRobotLoss\\)"),
                 l.expected.isEmpty() ? 0 : 1);

        // A later robot switches the laser on as usual.
        QVERIFY2(cut.lift(), qPrintable(cut.error()));
        RobotClient& next = l.loss == Loss::Replaced ? successor : *robot;
        QCOMPARE(ask(next, kLaserOn, 1, kWait, kRobotIp), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(described(fake->requests(), mark), l.expected + QStringList {"acquisition on"},
                                  kWait);
        QTRY_COMPARE_WITH_TIMEOUT(ask(next, kStatus, 4, kWait, kRobotIp), kReadyOn, kWait);
    }
    // The robot chooses a program while another one is still loading, one
    // equal to the project active before: the last choice decides.
    void programChosenWhileAnotherLoads()
    {
        fake = std::make_unique<FakeSensor>(kSensorIp);
        QVERIFY(fake->listening());
        // The sensor application takes half a second over project 4.
        fake->setScript([](const QByteArray& request, int) {
            if (describe(request) != "load 4.u_p")
                return FakeResponse::ack();
            FakeResponse slow = FakeResponse::reply(QByteArray::fromStdString(lima::replyOk(lima::kProjectLoad)), 0);
            slow.splitDelayMs = 500;
            return slow;
        });
        startBridge(false);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ask(*robot, setJointId(4), 1), kAck);
        QTRY_VERIFY_WITH_TIMEOUT(described(fake->requests()).contains("load 4.u_p"), kWait);
        // Project 1 is still the active one here.
        QCOMPARE(ask(*robot, setJointId(1), 1), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(described(fake->requests()).last(), QString("load 1.u_p"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(ask(*robot, kJointId, 4), jointIdReply(true, 1), kWait);
    }
};

QTEST_MAIN(TestIntent)
#include "tst_intent.moc"
