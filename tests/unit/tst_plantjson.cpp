// What the plant's broker is told: the broker address, the default names,
// the reconnect back-off and the JSON texts, read back with Qt's parser.
#include "protocol/plantjson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

using namespace plantjson;

namespace {

QJsonObject parsed(const std::string& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qWarning("not a JSON object: %s", text.c_str());
    return doc.object();
}

} // namespace

class TestPlantJson : public QObject
{
    Q_OBJECT

private slots:
    void brokerUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        QTest::newRow("empty: off") << "" << true << false << "" << 0;
        QTest::newRow("plain, default port") << "mqtt://broker.example" << true << false << "broker.example" << 1883;
        QTest::newRow("plain with port") << "mqtt://127.0.0.1:18830" << true << false << "127.0.0.1" << 18830;
        QTest::newRow("TLS, default port") << "mqtts://broker.example" << true << true << "broker.example" << 8883;
        QTest::newRow("TLS with port") << "mqtts://broker.example:1" << true << true << "broker.example" << 1;
        QTest::newRow("highest port") << "mqtt://h:65535" << true << false << "h" << 65535;
        QTest::newRow("port 0") << "mqtt://h:0" << false << false << "" << 0;
        QTest::newRow("port too high") << "mqtt://h:65536" << false << false << "" << 0;
        QTest::newRow("port not a number") << "mqtt://h:x1" << false << false << "" << 0;
        QTest::newRow("empty port") << "mqtt://h:" << false << false << "" << 0;
        QTest::newRow("leading zero port") << "mqtt://h:01883" << false << false << "" << 0;
        QTest::newRow("no host") << "mqtt://:1883" << false << false << "" << 0;
        QTest::newRow("scheme only") << "mqtts://" << false << false << "" << 0;
        QTest::newRow("other scheme") << "tcp://h:1883" << false << false << "" << 0;
        QTest::newRow("upper-case scheme") << "MQTT://h" << false << false << "" << 0;
        QTest::newRow("no scheme") << "broker.example:1883" << false << false << "" << 0;
        QTest::newRow("websocket") << "ws://h:9001" << false << false << "" << 0;
        QTest::newRow("user part") << "mqtt://user:pw@h" << false << false << "" << 0;
        QTest::newRow("path") << "mqtt://h:1883/x" << false << false << "" << 0;
        QTest::newRow("trailing blank") << "mqtt://h " << false << false << "" << 0;
        QTest::newRow("IPv6") << "mqtt://[::1]:1883" << false << false << "" << 0;
    }
    void brokerUrl()
    {
        QFETCH(QString, text);
        const BrokerUrl u = parseBrokerUrl(text.toStdString());
        QTEST(u.valid, "valid");
        QCOMPARE(u.error.empty(), u.valid);
        if (!u.valid)
            return;
        QTEST(u.tls, "tls");
        QTEST(QString::fromStdString(u.host), "host");
        QTEST(u.port, "port");
    }

    void names_data()
    {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("prefix");

        QTest::newRow("plain host") << "cell-07" << "ombrixYaskawaInterface/cell-07";
        QTest::newRow("wildcards and slash") << "a+b#c/d" << "ombrixYaskawaInterface/a_b_c_d";
        QTest::newRow("no host name") << "" << "ombrixYaskawaInterface/unknown";
    }
    void names()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, prefix);
        const std::string host = hostName.toStdString();
        QCOMPARE(QString::fromStdString(defaultTopicPrefix(host)), prefix);
        QVERIFY(validTopicPrefix(defaultTopicPrefix(host)));
        const std::string id = defaultClientId(host, prefix.toStdString());
        QVERIFY(QString::fromStdString(id).startsWith("oyi-"));
        QCOMPARE(defaultClientId(host, prefix.toStdString()), id); // stable
        QVERIFY(defaultClientId(host, prefix.toStdString() + "/second") != id);
        QVERIFY(id.find_first_of("+#/") == std::string::npos);
    }

    void topicPrefix_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("valid");
        QTest::newRow("two levels") << "plant/cell7" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("plus") << "plant/+" << false;
        QTest::newRow("hash") << "plant/#" << false;
        QTest::newRow("leading slash") << "/plant" << false;
        QTest::newRow("trailing slash") << "plant/" << false;
    }
    void topicPrefix()
    {
        QFETCH(QString, prefix);
        QTEST(validTopicPrefix(prefix.toStdString()), "valid");
    }

    void backoff_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<double>("random");
        QTest::addColumn<int>("ms");
        QTest::newRow("first, low") << 0 << 0.0 << 1000;
        QTest::newRow("first, high") << 0 << 0.999 << 1999;
        QTest::newRow("second, low") << 1 << 0.0 << 2000;
        QTest::newRow("fourth, high") << 3 << 1.0 << 16000;
        QTest::newRow("ceiling, low") << 4 << 0.0 << 15000;
        QTest::newRow("ceiling, high") << 4 << 1.0 << 30000;
        QTest::newRow("long after, high") << 60 << 1.0 << 30000;
        QTest::newRow("negative attempt") << -3 << 0.0 << 1000;
        QTest::newRow("random out of range") << 2 << 7.0 << 8000;
    }
    void backoff()
    {
        QFETCH(int, attempt);
        QFETCH(double, random);
        QTEST(backoffMs(attempt, random), "ms");
    }

    void payloads()
    {
        const QJsonObject online = parsed(onlineStatus({"2.0.1", "cell \"7\"", 4242, "2026-12-17T01:00:00.000+01:00"}));
        QCOMPARE(online.value("state").toString(), QString("online"));
        QCOMPARE(online.value("host").toString(), QString("cell \"7\""));
        QCOMPARE(online.value("pid").toInt(), 4242);
        QCOMPARE(parsed(offlineStatus("connection lost")).value("reason").toString(), QString("connection lost"));

        Health h;
        h.robot = RobotState::Connected;
        h.robotPeer = "127.0.0.1:40000";
        h.command = CommandState::Ready;
        h.data = DataState::Stale;
        h.laser = true;
        h.project = -3;
        h.error = false;
        Counters c;
        c.robotRequests = 1ull << 40;
        c.dataReconnects = 2;
        const QJsonObject health = parsed(healthJson("t", h, c));
        QCOMPARE(health.value("robot").toString(), QString("connected"));
        QCOMPARE(health.value("robot_peer").toString(), QString("127.0.0.1:40000"));
        QCOMPARE(health.value("command").toString(), QString("ready"));
        QCOMPARE(health.value("data").toString(), QString("stale"));
        QCOMPARE(health.value("laser").toBool(), true);
        QCOMPARE(health.value("project").toInt(), -3);
        QCOMPARE(health.value("error").toBool(), false);
        const QJsonObject counters = health.value("counters").toObject();
        QCOMPARE(counters.value("robot_requests").toDouble(), double(1ull << 40));
        QCOMPARE(counters.value("reconnects").toObject().value("data").toInt(), 2);
        h.robotPeer.clear();
        QVERIFY(parsed(healthJson("t", h, c)).value("robot_peer").isNull());

        // Unscaled, as the stream had them; a value that is no number is null.
        Values v;
        v.recognised = true;
        v.x = 0.1;
        v.z = -12.345;
        v.width = 1e-7;
        v.area = std::numeric_limits<double>::quiet_NaN();
        const std::string text = valuesJson("t", v, 250);
        QVERIFY2(text.find("\"x\":0.1,") != std::string::npos, text.c_str());
        const QJsonObject values = parsed(text);
        QCOMPARE(values.value("z").toDouble(), -12.345);
        QCOMPARE(values.value("width").toDouble(), 1e-7);
        QVERIFY(values.value("area").isNull());
        QCOMPARE(values.value("age_ms").toInt(), 250);
        QVERIFY(parsed(valuesJson("t", v, std::nullopt)).value("age_ms").isNull());

        // History texts come from peers and files: every byte must stay JSON.
        const std::string odd = std::string("tab\there \"q\" back\\slash bell\x07 ") + "\xc3\xa4";
        const QJsonObject event = parsed(eventJson("t", "command", odd));
        QCOMPARE(event.value("text").toString().toStdString(), odd);
    }
};

QTEST_APPLESS_MAIN(TestPlantJson)
#include "tst_plantjson.moc"
