// The plant feed of the real program against a real mosquitto broker on
// loopback: what a plant's dashboard sees of a cell, through broker
// restarts, refusals, a broker that speaks only MQTT 3.1.1, and the bridge's
// own end. Every payload any subscriber received is checked against the
// published schemas.
#include "fixtures/bridgeprocess.h"
#include "fixtures/fakesensor.h"
#include "fixtures/mosquittobroker.h"
#include "fixtures/mqttschema.h"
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

// Retained health and values expire 30 s after their last renewal.
constexpr int kExpiryWait = 45000;

const QByteArray kStatus = RobotClient::hex("01 01 06 00");
const QByteArray kReady = RobotClient::hex("82 00 08 40");
const QByteArray kLaserOn = RobotClient::hex("02 01 13 01");
const QByteArray kLaserOff = RobotClient::hex("02 01 06 00");
const QByteArray kAck = RobotClient::hex("82");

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

QString values(const MqttWatcher& w, const QString& key = "state")
{
    return w.last(kPrefix + "/values").value(key).toVariant().toString();
}

// The topics (last level) whose retained message a subscriber that comes
// now is handed.
QStringList retainedNow(const MosquittoBroker& broker)
{
    MqttWatcher late(broker, kPrefix + "/#");
    if (!late.settle(kWait))
        return {"(no answer)"};
    QStringList topics;
    for (const MqttWatcher::Message& m : late.messages()) {
        if (m.retained)
            topics << m.topic.section('/', -1);
    }
    topics.sort();
    return topics;
}

// Asks retainedNow() about once a second until it is what is expected, for
// at most timeoutMs; the last answer otherwise.
QStringList retainedBecomes(const MosquittoBroker& broker, const QStringList& expected, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QStringList now = retainedNow(broker);
    while (now != expected && !deadline.hasExpired()) {
        QTest::qWait(int(qMin<qint64>(1000, deadline.remainingTime())));
        now = retainedNow(broker);
    }
    return now;
}

// The lines of the program's output that begin with its name.
QStringList operatorLines(BridgeProcess& bridge, const QString& containing)
{
    QStringList found;
    for (const QString& line : bridge.output().split('\n')) {
        if (line.startsWith("ombrixYaskawaInterface: ") && line.contains(containing))
            found << line;
    }
    return found;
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
    void init() { MqttWatcher::takeReceived(); }

    // Whatever a plant's subscriber was handed, it is what the schemas say.
    void cleanup()
    {
        QList<mqttschema::Payload> payloads;
        for (const MqttWatcher::Message& m : MqttWatcher::takeReceived()) {
            if (m.topic.startsWith(kPrefix + "/"))
                payloads << mqttschema::Payload {m.topic.mid(kPrefix.size() + 1), m.payload};
        }
        const QString problems = mqttschema::problems(payloads);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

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

        // Values as the stream has them, unscaled, at most once a second,
        // while acquisition is on.
        fake.startStream(20, [](quint64 tick) {
            return QByteArray::fromStdString(valuerecords::formatRecord(0, 1.25 + double(tick % 7), 20.5, 3.0, 0.5, 7.0));
        });
        QTRY_COMPARE_WITH_TIMEOUT(values(late), QString("laser off"), kWait);
        QCOMPARE(values(late, "recognised"), QString("false"));
        QCOMPARE(robot.request(kLaserOn, 1), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(values(late), QString("fresh"), kWait);
        QCOMPARE(health(late, "laser"), QString("true"));
        late.clear();
        QTRY_VERIFY_WITH_TIMEOUT(late.messages(kPrefix + "/values").size() >= 3, kWait);
        const QList<MqttWatcher::Message> fresh = late.messages(kPrefix + "/values");
        const QJsonObject v = fresh.last().json();
        QCOMPARE(v.value("recognised").toBool(), true);
        QCOMPARE(v.value("z").toDouble(), 20.5);
        QCOMPARE(v.value("area").toDouble(), 7.0);
        for (int i = 1; i < fresh.size(); ++i) {
            const qint64 apart = QDateTime::fromString(fresh[i - 1].json().value("time").toString(), Qt::ISODateWithMs)
                                     .msecsTo(QDateTime::fromString(fresh[i].json().value("time").toString(), Qt::ISODateWithMs));
            QVERIFY2(apart >= 990, qPrintable(QString("values %1 ms apart").arg(apart)));
        }

        // The stream falls silent past DataTimeoutMs: no longer recognised,
        // without waiting for the next periodic publication.
        fake.stopStream();
        QTRY_COMPARE_WITH_TIMEOUT(values(late), QString("stale"), kWait);
        QCOMPARE(values(late, "recognised"), QString("false"));
        QVERIFY(late.last(kPrefix + "/values").value("x").isNull());
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "data"), QString("stale"), kWait);
        QCOMPARE(robot.request(kLaserOff, 1), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(values(late), QString("laser off"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "data"), QString("connected"), kWait);

        // The sensor application goes away: the plant sees the links down.
        fake.stopListening();
        fake.closeCommandConnections();
        fake.closeDataConnections();
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "command"), QString("connecting"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "data"), QString("down"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(values(late), QString("sensor down"), kWait);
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

        // It comes back with the laser off: the data link reads as at the
        // first start, not stale, though no value arrives.
        QVERIFY(fake.startListening());
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "command"), QString("ready"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(health(late, "data"), QString("connected"), kWait);
        QCOMPARE(values(late), QString("laser off"));
        QVERIFY(!QTest::qWaitFor([&] { return health(late, "data") != "connected"; }, 2500));
        if (QTest::currentTestFailed())
            bridge.printDiagnostics();
    }

    // How the bridge ends decides what the plant is left with: killed, the
    // Last Will, and the retained state expires; stopped, its own word, with
    // every link down.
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
        RobotClient robot;
        QVERIFY(ready(robot));
        QCOMPARE(retainedBecomes(broker, {"health", "status", "values"}, kWait), QStringList({"health", "status", "values"}));
        const QString connectedAt = watcher.last(kPrefix + "/status").value("time").toString();

        const BridgeProcess::Ending ending = bridge.stop(signalNumber);
        QVERIFY(ending.finished);
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("offline"), kWait);
        QCOMPARE(state(watcher, "reason"), reason);
        // Nothing follows: a clean end leaves no Last Will behind.
        QVERIFY(!QTest::qWaitFor([&] { return watcher.messages().size() > 2; }, 1500));
        MqttWatcher later(broker, kPrefix + "/#");
        QVERIFY(later.settle(kWait));
        QCOMPARE(state(later, "reason"), reason);
        if (signalNumber == SIGKILL) {
            // The Will was written as the connection was being made (before
            // the broker's answer, which the online status follows), and says so.
            const QDateTime online = QDateTime::fromString(connectedAt, Qt::ISODateWithMs);
            const QDateTime since = QDateTime::fromString(state(later, "since"), Qt::ISODateWithMs);
            QVERIFY2(since.isValid() && since <= online && since.msecsTo(online) <= 10000,
                     qPrintable(state(later, "since") + " " + connectedAt));
            QCOMPARE(state(later, "time"), state(later, "since"));
            QVERIFY(state(later, "note").contains("since"));
            // What the dead bridge last said of its links goes by itself.
            QCOMPARE(retainedBecomes(broker, {"status"}, kExpiryWait), QStringList({"status"}));
            QCOMPARE(state(later, "state"), QString("offline"));
        } else {
            QCOMPARE(health(later, "robot"), QString("closed"));
            QCOMPARE(health(later, "command"), QString("down"));
            QCOMPARE(health(later, "data"), QString("down"));
            QCOMPARE(values(later), QString("stopped"));
            QCOMPARE(values(later, "recognised"), QString("false"));
        }
        if (QTest::currentTestFailed())
            bridge.printDiagnostics();
    }

    // Every history line from the start to the stop reaches the plant, in
    // order: the stop line, then the links down, then the shutdown status.
    void eventsFromStartToStop()
    {
        MosquittoBroker broker({});
        QVERIFY(broker.start());
        MqttWatcher watcher(broker, kPrefix + "/#");
        QTRY_VERIFY_WITH_TIMEOUT(watcher.connected(), kWait);
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QVERIFY(bridge.start(kSensorIp, "1", true, feedLines(broker.url())));
        RobotClient robot;
        QVERIFY(ready(robot));
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("online"), kWait);
        QVERIFY(bridge.stop(SIGTERM).finished);
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher, "reason"), QString("shutdown"), kWait);

        QStringList events;
        int stopLine = -1, linksDown = -1, valuesStopped = -1, shutdown = -1;
        const QList<MqttWatcher::Message> all = watcher.messages();
        for (int i = 0; i < all.size(); ++i) {
            const QJsonObject o = all[i].json();
            const QString topic = all[i].topic.section('/', -1);
            if (topic == "events") {
                events << o.value("time").toString() + " " + o.value("link").toString() + " " + o.value("text").toString();
                if (o.value("text").toString().startsWith("stopped:"))
                    stopLine = i;
            } else if (topic == "health" && o.value("command").toString() == "down" && o.value("robot").toString() == "closed") {
                linksDown = i;
            } else if (topic == "values" && o.value("state").toString() == "stopped") {
                valuesStopped = i;
            } else if (topic == "status" && o.value("reason").toString() == "shutdown") {
                shutdown = i;
            }
        }
        QStringList history = bridge.history().split('\n');
        history.removeAll(QString());
        QCOMPARE(events, history);
        QVERIFY(events.first().contains(" bridge started: "));
        QVERIFY2(stopLine >= 0 && stopLine < linksDown && linksDown < valuesStopped && valuesStopped < shutdown,
                 qPrintable(QString("stop line %1, links down %2, values stopped %3, shutdown status %4")
                                .arg(stopLine).arg(linksDown).arg(valuesStopped).arg(shutdown)));
        if (QTest::currentTestFailed())
            bridge.printDiagnostics();
    }

    // A broker that knows only MQTT 3.1.1: the bridge says so once and
    // publishes all the same.
    void brokerWithoutMqtt5()
    {
        MosquittoBroker broker({});
        QVERIFY(broker.start());
        BrokerFront front(BrokerFront::Mode::Mqtt311Only, 18832, broker.port());
        QVERIFY(front.listen());
        MqttWatcher watcher(broker, kPrefix + "/#");
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QVERIFY(bridge.start(kSensorIp, "1", true, feedLines(front.url())));
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("online"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.messages(kPrefix + "/health").isEmpty(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.messages(kPrefix + "/values").isEmpty(), kWait);
        QCOMPARE(front.refusedMqtt5(), 1);
        const QString history = bridge.history();
        QCOMPARE(history.count("does not speak MQTT 5"), 1);
        QVERIFY(history.contains("broker connected to 127.0.0.1:18832 with MQTT 3.1.1"));
        QVERIFY(!history.contains("cannot connect"));
        // The operator's line comes from the window's thread, after the history's.
        QTRY_COMPARE_WITH_TIMEOUT(operatorLines(bridge, "does not speak MQTT 5").size(), 1, kWait);
        // Events and the bridge's own end go the same way.
        QVERIFY(bridge.stop(SIGTERM).finished);
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher, "reason"), QString("shutdown"), kWait);
        QVERIFY(!watcher.messages(kPrefix + "/events").isEmpty());
        if (QTest::currentTestFailed()) {
            bridge.printDiagnostics();
            for (const MqttWatcher::Message& m : watcher.messages(kPrefix + "/status"))
                qDebug() << m.payload;
            qDebug().noquote() << broker.output();
        }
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
        QTRY_VERIFY_WITH_TIMEOUT(bridge.history().contains("broker cannot connect to 127.0.0.1:18830: the connection was "
                                                           "refused: nothing listens on that port"),
                                 kWait);
        QTRY_VERIFY_WITH_TIMEOUT(bridge.log().count("MQTT: cannot connect") >= 2, kBackoffWait);
        QVERIFY(broker.start());
        MqttWatcher watcher(broker, kPrefix + "/status");
        QTRY_COMPARE_WITH_TIMEOUT(state(watcher), QString("online"), kBackoffWait);
        QCOMPARE(robot.request(kStatus, 4, 1000), kReady);
        // A service's journal has it too: once for the spell, and its end.
        QTRY_COMPARE_WITH_TIMEOUT(operatorLines(bridge, "plant broker: cannot connect to 127.0.0.1:18830").size(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(operatorLines(bridge, "plant broker: connected to 127.0.0.1:18830").size(), 1, kWait);
    }

    // A broker that will not have the bridge, or does not answer: it keeps
    // trying, says what it tried and what happened once, in the history and
    // on stderr, and never gets in.
    void brokerRefuses_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("attempts");
        QTest::newRow("wrong password") << "password"
                                        << "cannot connect to 127.0.0.1:18830: the broker refused the bridge: " << 3;
        QTest::newRow("TLS broker, certificate of another CA")
            << "tls" << "cannot connect to 127.0.0.1:18831: the TLS handshake failed (certificate verify failed)" << 3;
        QTest::newRow("no answer (a firewall that drops)")
            << "silent" << "cannot connect to 127.0.0.1:18833: no answer within 10 s" << 2;
    }
    void brokerRefuses()
    {
        QFETCH(QString, kind);
        QFETCH(QString, refusal);
        QFETCH(int, attempts);
        MosquittoBroker::Options options;
        options.port = kind == "tls" ? 18831 : 18830;
        options.tls = kind == "tls";
        options.user = "cell7";
        options.password = "right";
        MosquittoBroker broker(options);
        QVERIFY(broker.start());
        BrokerFront silent(BrokerFront::Mode::Silent, 18833);
        QVERIFY(silent.listen());
        FakeSensor fake(kSensorIp);
        BridgeProcess bridge(BRIDGE_EXECUTABLE);
        QStringList lines = feedLines(kind == "silent" ? silent.url() : broker.url(), {"MqttUser=cell7"});
        if (kind == "tls") {
            lines << "MqttCaFile=" + broker.otherCaFile()
                  << "MqttPasswordFile=" + passwordFile(broker.dir(), "right", QFile::ReadOwner | QFile::WriteOwner);
        } else {
            lines << "MqttPasswordFile=" + passwordFile(broker.dir(), "wrong", QFile::ReadOwner | QFile::WriteOwner);
        }
        QVERIFY(bridge.start(kSensorIp, "1", true, lines));
        RobotClient robot;
        QVERIFY(ready(robot));
        // Retried: attempts in the debug log, one history line.
        QTRY_VERIFY_WITH_TIMEOUT(bridge.log().count("MQTT: cannot connect") >= attempts, kBackoffWait);
        QVERIFY(bridge.running());
        const QString history = bridge.history();
        QCOMPARE(history.count("broker cannot connect"), 1);
        QVERIFY2(history.contains(refusal), qPrintable(history));
        QVERIFY(!history.contains("broker connected"));
        QTRY_COMPARE_WITH_TIMEOUT(operatorLines(bridge, "plant broker: cannot connect").size(), 1, kWait);
        QVERIFY2(operatorLines(bridge, "plant broker: " + refusal).size() == 1, qPrintable(bridge.output()));
        QVERIFY(!history.contains("nknown error") && !bridge.output().contains("nknown error"));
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
        // The box's text also reaches stderr, which a service's journal keeps.
        QTRY_COMPARE_WITH_TIMEOUT(operatorLines(bridge, line).size(), 1, kWait);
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
