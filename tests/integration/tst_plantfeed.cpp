// The plant feed of the real program against a real mosquitto broker on
// loopback: what a plant's dashboard sees of a cell, through broker
// restarts, refusals and the bridge's own end.
#include "fixtures/bridgeprocess.h"
#include "fixtures/fakesensor.h"
#include "fixtures/mosquittobroker.h"
#include "fixtures/robotclient.h"

#include "protocol/valuerecords.h"

#include <QDateTime>
#include <QFile>
#include <QtTest>

#include <csignal>

namespace {

const QString kSensorIp = "127.0.0.120";
const QString kPrefix = "plant/cell7";
constexpr int kWait = 10000;
// Long enough for a few reconnect attempts of the back-off (1 s, 2 s, 4 s...).
constexpr int kBackoffWait = 40000;

const QByteArray kStatus = RobotClient::hex("01 01 06 00");
const QByteArray kReady = RobotClient::hex("82 00 08 40");

QStringList feedLines(const QString& url, const QStringList& more = {})
{
    return QStringList {"MqttBroker=" + url, "MqttTopic=" + kPrefix} + more;
}

bool ready(RobotClient& robot, int waitMs = kWait)
{
    return QTest::qWaitFor(
        [&] {
            if (!robot.isConnected() && !robot.connectTo("127.0.0.1", 5020, 1000))
                return false;
            if (robot.request(kStatus, 4, 2000) == kReady)
                return true;
            robot.close();
            return false;
        },
        waitMs);
}

QString state(const MqttWatcher& w, const QString& key = "state")
{
    return w.last(kPrefix + "/status").value(key).toString();
}

QString health(const MqttWatcher& w, const QString& key)
{
    return w.last(kPrefix + "/health").value(key).toVariant().toString();
}

// A password file as an operator writes it, with the given mode.
QString passwordFile(const QString& dir, const QString& password, QFile::Permissions mode)
{
    const QString path = dir + "/mqtt-password";
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(password.toUtf8() + "\n");
    file.close();
    file.setPermissions(mode);
    return path;
}

} // namespace

class TestPlantFeed : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }

    // Status, health and values retained from the start; health follows the
    // robot and the sensor link; values follow the stream; events carry the
    // link history.
    void cellAsThePlantSeesIt()
    {
        MosquittoBroker broker({});
        QVERIFY(broker.start());
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QVERIFY(bridge.start(kSensorIp, "1", true, feedLines(broker.url())));
        QTRY_VERIFY_WITH_TIMEOUT(bridge.history().contains("broker connected to 127.0.0.1:18830"), kWait);
        // The client's sockets stay with the bridge, not with the manual's viewer.
        QCOMPARE(bridge.inheritable(), QStringList());

        // A dashboard that comes later still sees the cell at once.
        MqttWatcher late(broker, kPrefix + "/#");
        QTRY_COMPARE_WITH_TIMEOUT(state(late), QString("online"), kWait);
        QVERIFY(late.messages(kPrefix + "/status").first().retained);
        QCOMPARE(late.last(kPrefix + "/status").value("pid").toInt(), int(bridge.pid()));
        QTRY_VERIFY_WITH_TIMEOUT(!late.messages(kPrefix + "/health").isEmpty(), kWait);
        QVERIFY(late.messages(kPrefix + "/health").first().retained);
        QTRY_VERIFY_WITH_TIMEOUT(!late.messages(kPrefix + "/values").isEmpty(), kWait);

        RobotClient robot;
        QVERIFY(ready(robot));
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "robot"), QString("connected"), kWait);
        QCOMPARE(health(late, "robot_peer"), "127.0.0.1:" + QString::number(robot.localPort()));
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "command"), QString("ready"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "data"), QString("connected"), kWait);

        // Values as the stream has them, unscaled, at most once a second.
        late.clear();
        fake.startStream(20, [](quint64 tick) {
            return QByteArray::fromStdString(valuerecords::formatRecord(0, 1.25 + double(tick % 7), 20.5, 3.0, 0.5, 7.0));
        });
        QTRY_VERIFY_WITH_TIMEOUT(late.messages(kPrefix + "/values").size() >= 3, kWait);
        fake.stopStream();
        const QList<MqttWatcher::Message> values = late.messages(kPrefix + "/values");
        const QJsonObject v = values.last().json();
        QCOMPARE(v.value("recognised").toBool(), true);
        QCOMPARE(v.value("z").toDouble(), 20.5);
        QCOMPARE(v.value("area").toDouble(), 7.0);
        for (int i = 1; i < values.size(); ++i) {
            const qint64 apart = QDateTime::fromString(values[i - 1].json().value("time").toString(), Qt::ISODateWithMs)
                                     .msecsTo(QDateTime::fromString(values[i].json().value("time").toString(), Qt::ISODateWithMs));
            QVERIFY2(apart >= 990, qPrintable(QString("values %1 ms apart").arg(apart)));
        }

        // The sensor application goes away: the plant sees the links down.
        fake.stopListening();
        fake.closeCommandConnections();
        fake.closeDataConnections();
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "command"), QString("connecting"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "data"), QString("down"), kWait);
        QCOMPARE(health(late, "error"), QString("false"));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const MqttWatcher::Message& m : late.messages(kPrefix + "/events")) {
                    if (m.json().value("link").toString() == "command"
                        && m.json().value("text").toString().startsWith("lost:") && !m.retained)
                        return true;
                }
                return false;
            }(),
            kWait);
        const QJsonObject counters = late.last(kPrefix + "/health").value("counters").toObject();
        QVERIFY(counters.value("robot_requests").toInt() >= 1);
        if (QTest::currentTestFailed())
            bridge.printDiagnostics();
    }

    // How the bridge ends decides what the plant is left with.
    void ending_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("reason");
        QTest::newRow("killed: the broker's Last Will") << int(SIGKILL) << "connection lost";
        QTest::newRow("stopped: its own shutdown status") << int(SIGTERM) << "shutdown";
    }
    void ending()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, reason);
        MosquittoBroker broker({});
        QVERIFY(broker.start());
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QVERIFY(bridge.start(kSensorIp, "1", true, feedLines(broker.url())));
        MqttWatcher watcher(broker, kPrefix + "/status");
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("online"), kWait);

        const BridgeProcess::Ending ending = bridge.stop(signalNumber);
        QVERIFY(ending.finished);
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("offline"), kWait);
        QCOMPARE(state(watcher, "reason"), reason);
        // Nothing follows: a clean end leaves no Last Will behind.
        QVERIFY(!QTest::qWaitFor([&] { return watcher.messages().size() > 2; }, 1500));
        MqttWatcher later(broker, kPrefix + "/status");
        QTRY_COMPARE_WITH_TIMEOUT(state(later, "reason"), reason, kWait);
    }

    // The broker crashes and comes back empty: the bridge puts its retained
    // state back; the robot is served all the while.
    void brokerRestartsEmpty()
    {
        MosquittoBroker broker({});
        QVERIFY(broker.start());
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QVERIFY(bridge.start(kSensorIp, "1", true, feedLines(broker.url())));
        RobotClient robot;
        QVERIFY(ready(robot));
        QTRY_VERIFY_WITH_TIMEOUT(bridge.history().contains("broker connected"), kWait);

        broker.kill();
        QTRY_VERIFY_WITH_TIMEOUT(bridge.history().contains("broker lost:"), kWait);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(robot.request(kStatus, 4, 1000), kReady);
        QVERIFY(broker.start());

        MqttWatcher watcher(broker, kPrefix + "/#");
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("online"), kBackoffWait);
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.messages(kPrefix + "/health").isEmpty(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.messages(kPrefix + "/values").isEmpty(), kWait);
        QCOMPARE(robot.request(kStatus, 4, 1000), kReady);
        QCOMPARE(bridge.history().count("broker connected"), 2);
        if (QTest::currentTestFailed())
            bridge.printDiagnostics();
    }

    // No broker at the start: the bridge serves the robot and connects once
    // the broker is there.
    void brokerAbsentAtStart()
    {
        MosquittoBroker broker({});
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QVERIFY(bridge.start(kSensorIp, "1", true, feedLines(broker.url())));
        RobotClient robot;
        QVERIFY(ready(robot));
        QTRY_VERIFY_WITH_TIMEOUT(bridge.history().contains("broker cannot connect to 127.0.0.1:18830"), kWait);
        QVERIFY(broker.start());
        MqttWatcher watcher(broker, kPrefix + "/status");
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("online"), kBackoffWait);
        QCOMPARE(robot.request(kStatus, 4, 1000), kReady);
    }

    // A broker that will not have the bridge: it keeps trying, says so once,
    // and never gets in.
    void brokerRefuses_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("wrong password") << false << "refused: Connection Refused: not authorised.";
        QTest::newRow("TLS broker, certificate of another CA") << true << "cannot connect to 127.0.0.1:18831";
    }
    void brokerRefuses()
    {
        QFETCH(bool, tls);
        QFETCH(QString, refusal);
        MosquittoBroker::Options options;
        options.port = tls ? 18831 : 18830;
        options.tls = tls;
        options.user = "cell7";
        options.password = "right";
        MosquittoBroker broker(options);
        QVERIFY(broker.start());
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QStringList lines = feedLines(broker.url(), {"MqttUser=cell7"});
        if (tls) {
            lines << "MqttCaFile=" + broker.otherCaFile()
                  << "MqttPasswordFile=" + passwordFile(broker.dir(), "right", QFile::ReadOwner | QFile::WriteOwner);
        } else {
            lines << "MqttPasswordFile=" + passwordFile(broker.dir(), "wrong", QFile::ReadOwner | QFile::WriteOwner);
        }
        QVERIFY(bridge.start(kSensorIp, "1", true, lines));
        RobotClient robot;
        QVERIFY(ready(robot));
        // Retried: at least three attempts in the debug log, one history line.
        QTRY_VERIFY_WITH_TIMEOUT(bridge.log().count("MQTT: cannot connect") >= 3, kBackoffWait);
        QVERIFY(bridge.running());
        const QString history = bridge.history();
        QCOMPARE(history.count("broker cannot connect"), 1);
        QVERIFY2(history.contains(refusal), qPrintable(history));
        QVERIFY(!history.contains("broker connected"));
        QVERIFY(!bridge.log().contains("right") && !bridge.log().contains("wrong"));
        QCOMPARE(robot.request(kStatus, 4, 1000), kReady);
        if (QTest::currentTestFailed()) {
            bridge.printDiagnostics();
            qDebug().noquote() << broker.output();
        }
    }

    // Settings that would be unsafe or make no sense keep the feed off: one
    // line (and one box), nothing opened, the robot served as ever.
    void refusedSettings_data()
    {
        QTest::addColumn<QString>("brokerUrl");
        QTest::addColumn<bool>("openPasswordFile");
        QTest::addColumn<QString>("line");
        QTest::newRow("password file readable by others") << "mqtt://127.0.0.1:18830" << true
                                                          << "may be read or written by others";
        QTest::newRow("not an MQTT address") << "tcp://127.0.0.1:18830" << false << "MqttBroker \"tcp://127.0.0.1:18830\"";
        QTest::newRow("bad port") << "mqtt://127.0.0.1:70000" << false << "is not mqtt://host[:port]";
    }
    void refusedSettings()
    {
        QFETCH(QString, brokerUrl);
        QFETCH(bool, openPasswordFile);
        QFETCH(QString, line);
        MosquittoBroker broker({});
        QVERIFY(broker.start());
        MqttWatcher watcher(broker, "#");
        QTRY_VERIFY_WITH_TIMEOUT(watcher.connected(), kWait);
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QStringList lines = feedLines(brokerUrl);
        if (openPasswordFile) {
            lines << "MqttUser=cell7"
                  << "MqttPasswordFile="
                    + passwordFile(broker.dir(), "secret", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        }
        QVERIFY(bridge.start(kSensorIp, "1", true, lines));
        RobotClient robot;
        QVERIFY(ready(robot));
        QTRY_VERIFY_WITH_TIMEOUT(bridge.history().contains(line), kWait);
        QCOMPARE(bridge.history().count("nothing is published to the plant"), 1);
        QVERIFY(!QTest::qWaitFor([&] { return !watcher.messages().isEmpty(); }, 1500));
        QVERIFY(!bridge.history().contains("secret") && !bridge.log().contains("secret"));
    }

    // A TLS broker whose certificate comes from the CA the bridge is given.
    void tlsAccepted()
    {
        MosquittoBroker::Options options;
        options.port = 18831;
        options.tls = true;
        MosquittoBroker broker(options);
        QVERIFY(broker.start());
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QVERIFY(bridge.start(kSensorIp, "1", true, feedLines(broker.url(), {"MqttCaFile=" + broker.caFile()})));
        MqttWatcher watcher(broker, kPrefix + "/status");
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("online"), kWait);
        QVERIFY(bridge.history().contains("broker connected to 127.0.0.1:18831 (TLS)"));
        if (QTest::currentTestFailed())
            bridge.printDiagnostics();
    }
};

QTEST_GUILESS_MAIN(TestPlantFeed)
#include "tst_plantfeed.moc"
