// What the plant's broker is told: the broker address, the default names,
// the reconnect back-off, the states by the robot's freshness rule, the
// operator's words for broker failures, and the JSON texts, read back with
// Qt's parser and checked against the published schemas.
#include "fixtures/mqttschema.h"
#include "protocol/freshness.h"
#include "protocol/plantjson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cerrno>
#include <limits>

using namespace plantjson;

namespace {

// Gives back an empty object when the text does not parse or is not an object. The warning alone
// fails no test: the caller's comparisons do, because a missing key reads as Undefined, which is
// not equal to the expected word and for which isNull() is false.
QJsonObject parsed(const std::string& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qWarning("not a JSON object: %s", text.c_str());
    return doc.object();
}

} // namespace

// Qt Test calls the slots by name: each "_data" slot fills a table, and the slot of the same name
// without the suffix then runs once per row. There are no data members, so every run builds its
// own inputs and the order of the slots does not matter.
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

        // An empty text is a valid setting with no host and port 0, so callers must not take valid
        // to mean that there is a broker to connect to.
        QTest::newRow("empty: off") << "" << true << false << "" << 0;
        QTest::newRow("plain, default port") << "mqtt://broker.example" << true << false << "broker.example" << 1883;
        QTest::newRow("plain with port") << "mqtt://127.0.0.1:18830" << true << false << "127.0.0.1" << 18830;
        QTest::newRow("TLS, default port") << "mqtts://broker.example" << true << true << "broker.example" << 8883;
        QTest::newRow("TLS with port") << "mqtts://broker.example:1" << true << true << "broker.example" << 1;
        // The port range is tested at both ends: 1 and 65535 are taken, 0 and 65536 are refused.
        // In the refused rows the last three columns are only fillers, since brokerUrl() stops
        // before it compares them.
        QTest::newRow("highest port") << "mqtt://h:65535" << true << false << "h" << 65535;
        QTest::newRow("port 0") << "mqtt://h:0" << false << false << "" << 0;
        QTest::newRow("port too high") << "mqtt://h:65536" << false << false << "" << 0;
        QTest::newRow("port not a number") << "mqtt://h:x1" << false << false << "" << 0;
        QTest::newRow("empty port") << "mqtt://h:" << false << false << "" << 0;
        // 01883 would be in range as a number. It is refused for its form, so a port has only one
        // accepted spelling.
        QTest::newRow("leading zero port") << "mqtt://h:01883" << false << false << "" << 0;
        QTest::newRow("no host") << "mqtt://:1883" << false << false << "" << 0;
        QTest::newRow("scheme only") << "mqtts://" << false << false << "" << 0;
        QTest::newRow("other scheme") << "tcp://h:1883" << false << false << "" << 0;
        // The scheme is compared with its case, although URL schemes in general ignore case.
        QTest::newRow("upper-case scheme") << "MQTT://h" << false << false << "" << 0;
        QTest::newRow("no scheme") << "broker.example:1883" << false << false << "" << 0;
        QTest::newRow("websocket") << "ws://h:9001" << false << false << "" << 0;
        QTest::newRow("user part") << "mqtt://user:pw@h" << false << false << "" << 0;
        QTest::newRow("path") << "mqtt://h:1883/x" << false << false << "" << 0;
        // The text is not trimmed: one blank after the host is enough to refuse it.
        QTest::newRow("trailing blank") << "mqtt://h " << false << false << "" << 0;
        // A bracketed IPv6 address is refused as a whole, even with a good port behind it.
        QTest::newRow("IPv6") << "mqtt://[::1]:1883" << false << false << "" << 0;
    }
    void brokerUrl()
    {
        QFETCH(QString, text);
        const BrokerUrl u = parseBrokerUrl(text.toStdString());
        // QTEST compares with the column of that name in the current row, so the strings here must
        // match those given to addColumn.
        QTEST(u.valid, "valid");
        // The two fields must agree in both directions: a refused text always has an error to
        // show, and an accepted one has none.
        QCOMPARE(u.error.empty(), u.valid);
        if (!u.valid)
            return;
        QTEST(u.tls, "tls");
        QTEST(QString::fromStdString(u.host), "host");
        QTEST(u.port, "port");
    }

    // One line that says what is wrong, without saying the forms twice.
    void brokerUrlProblem_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("why");
        // Host and port are good here, so the message must blame the scheme and quote it as it was
        // typed.
        QTest::newRow("other scheme") << "tcp://127.0.0.1:18830" << "its scheme tcp:// is neither mqtt:// nor mqtts://";
        QTest::newRow("no scheme") << "broker.example:1883" << "there is no scheme";
        // 70000 has only digits but lies above 65535; the same words serve for both kinds of bad
        // port.
        QTest::newRow("bad port") << "mqtt://h:70000" << "the port is not a number from 1 to 65535";
        QTest::newRow("path") << "mqtt://h/x" << "only a host and a port may follow the scheme";
    }
    void brokerUrlProblem()
    {
        QFETCH(QString, text);
        QFETCH(QString, why);
        const BrokerUrl u = parseBrokerUrl(text.toStdString());
        QVERIFY(!u.valid);
        // Takes the original text beside the parse result, because the line quotes what was typed.
        // Both must come from the same text.
        const QString line = QString::fromStdString(plantjson::brokerUrlProblem(text.toStdString(), u));
        // The accepted forms are named once, in the fixed part of the line. The reason after the
        // colon must therefore not repeat them.
        QCOMPARE(line, "MqttBroker \"" + text + "\" is not mqtt://host[:port] or mqtts://host[:port]: " + why);
    }

    void names_data()
    {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("prefix");

        QTest::newRow("plain host") << "cell-07" << "ombrixYaskawaInterface/cell-07";
        // Plus, hash and slash have a meaning in MQTT topics, so each becomes an underscore:
        // a+b#c/d turns into a_b_c_d and stays a single topic level.
        QTest::newRow("wildcards and slash") << "a+b#c/d" << "ombrixYaskawaInterface/a_b_c_d";
        // Without a host name the last level is the word "unknown", since an empty one would leave
        // a trailing slash, which validTopicPrefix refuses.
        QTest::newRow("no host name") << "" << "ombrixYaskawaInterface/unknown";
    }
    void names()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, prefix);
        const std::string host = hostName.toStdString();
        QCOMPARE(QString::fromStdString(defaultTopicPrefix(host)), prefix);
        // The default has to pass the same check as a configured prefix, whatever characters the
        // host name has.
        QVERIFY(validTopicPrefix(defaultTopicPrefix(host)));
        const std::string id = defaultClientId(host, prefix.toStdString());
        QVERIFY(QString::fromStdString(id).startsWith("oyi-"));
        QCOMPARE(defaultClientId(host, prefix.toStdString()), id); // stable
        // Two bridges on one host with different prefixes need different ids, because a broker
        // ends the older connection when a second client comes with the same id.
        QVERIFY(defaultClientId(host, prefix.toStdString() + "/second") != id);
        // This matters for the row a+b#c/d, where the raw host name would bring all three
        // characters into the id.
        QVERIFY(id.find_first_of("+#/") == std::string::npos);
    }

    void topicPrefix_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("valid");
        // A slash between levels is allowed. The rows below refuse it at either end, where it
        // would make an empty level, and refuse the wildcards, which MQTT does not allow in a
        // topic that is published to.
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
        // Attempts count from 0. The wait starts at 1000 ms times 2 to the power of the attempt,
        // at most 15000, and random adds up to the same amount again. Attempt 0 with 0.999 gives
        // 1000 + 999 = 1999, and attempt 3 with 1.0 gives 8000 + 8000 = 16000.
        QTest::newRow("first, low") << 0 << 0.0 << 1000;
        QTest::newRow("first, high") << 0 << 0.999 << 1999;
        QTest::newRow("second, low") << 1 << 0.0 << 2000;
        QTest::newRow("fourth, high") << 3 << 1.0 << 16000;
        // Doubling would give 16000 here, but the lower end stops at 15000, so from this attempt
        // on the wait lies between 15000 and 30000 ms.
        QTest::newRow("ceiling, low") << 4 << 0.0 << 15000;
        QTest::newRow("ceiling, high") << 4 << 1.0 << 30000;
        // 1000 times 2 to the power of 60 does not fit in 64 bits, so the ceiling must hold
        // without an overflow on the way.
        QTest::newRow("long after, high") << 60 << 1.0 << 30000;
        // A negative attempt counts as the first one.
        QTest::newRow("negative attempt") << -3 << 0.0 << 1000;
        // A random value above 1 counts as 1: 4000 + 4000 = 8000, not 4000 + 28000.
        QTest::newRow("random out of range") << 2 << 7.0 << 8000;
    }
    void backoff()
    {
        QFETCH(int, attempt);
        QFETCH(double, random);
        QTEST(backoffMs(attempt, random), "ms");
    }

    // The data link and the values by the robot's freshness rule, its
    // inputs as the links set them: at the first start the data loop counts
    // the link up on connect, after a failure only with its first record.
    void streamStates_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("linkUp");
        QTest::addColumn<bool>("acquisitionOn");
        QTest::addColumn<int>("sinceRecordMs");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("values");

        // Without a connection the other inputs do not count: this row and the next differ only in
        // acquisition and expect the same words.
        QTest::newRow("not connected") << false << false << false << 0 << 1000 << "down" << "sensor down";
        QTest::newRow("not connected, acquisition on") << false << false << true << 0 << 1000 << "down" << "sensor down";
        // 30 s of silence is far past the 1000 ms limit, yet nothing is stale, because no records
        // are expected while acquisition is off.
        QTest::newRow("first start, laser off") << true << true << false << 30000 << 1000 << "connected" << "laser off";
        QTest::newRow("after a restart, laser off, no record yet") << true << false << false << 30000 << 1000 << "connected"
                                                                     << "laser off";
        QTest::newRow("acquisition on, records flowing") << true << true << true << 20 << 1000 << "connected" << "fresh";
        // One millisecond past the limit is enough to be stale.
        QTest::newRow("acquisition on, silent past DataTimeoutMs") << true << true << true << 1001 << 1000 << "stale"
                                                                    << "stale";
        // The last record is only 5 ms old, but linkUp is false, and that alone makes the stream
        // stale. Age is not the only test.
        QTest::newRow("acquisition on, back, no record yet") << true << false << true << 5 << 1000 << "stale" << "stale";
        // A timeout of 0 switches the silence check off, so even a minute without records stays
        // fresh.
        QTest::newRow("silence check off") << true << true << true << 60000 << 0 << "connected" << "fresh";
    }
    void streamStates()
    {
        QFETCH(bool, connected);
        QFETCH(bool, linkUp);
        QFETCH(bool, acquisitionOn);
        QFETCH(int, sinceRecordMs);
        QFETCH(int, timeoutMs);
        freshness::Stream robot;
        robot.linkUp = linkUp;
        robot.acquisitionOn = acquisitionOn;
        // Acquisition begins at 0 and the last record comes at 100000, so the record is the later
        // of the two. The clock passed to fresh() is 100000 plus the row's silence, which makes
        // that silence the record's exact age.
        robot.acquisitionOnMs = 0;
        robot.lastRecordMs = 100000;
        Stream s;
        // The connection goes into Stream directly and not through the freshness rule, so
        // dataState and valuesState can tell "down" from "stale".
        s.connected = connected;
        s.acquisitionOn = acquisitionOn;
        s.fresh = freshness::fresh(robot, 100000 + sinceRecordMs, timeoutMs);
        Health h;
        h.data = dataState(s);
        // The state is read back out of the JSON instead of comparing the enum, so the published
        // words are tested together with the rule.
        QTEST(parsed(healthJson("t", h, {})).value("data").toString(), "data");
        Values v;
        v.state = valuesState(s);
        QTEST(parsed(valuesJson("t", v, std::nullopt)).value("state").toString(), "values");
    }

    // Values that are not current carry no reading, and so do not change.
    void valuesOnlyWhileCurrent()
    {
        Values held;
        held.state = ValuesState::LaserOff;
        held.recognised = true;
        held.x = 1.5;
        const QJsonObject off = parsed(valuesJson("t", held, 40000));
        QCOMPARE(off.value("recognised").toBool(), false);
        // The keys must be present and null. A key left out would read as Undefined and fail here.
        for (const char* key : {"x", "z", "width", "zdiff", "area"})
            QVERIFY2(off.value(key).isNull(), key);
        // The age is published even when the readings are withheld.
        QCOMPARE(off.value("age_ms").toInt(), 40000);
        // Both differ in x and recognised but are in LaserOff, so they compare equal: what would
        // not be published does not count as a change. A different state does count, and once both
        // are Fresh the readings count too.
        Values other = held;
        other.x = 2.5;
        other.recognised = false;
        QVERIFY(other == held);
        other.state = ValuesState::Stale;
        QVERIFY(other != held);
        held.state = other.state = ValuesState::Fresh;
        QVERIFY(other != held);
        QCOMPARE(parsed(valuesJson("t", held, 1)).value("x").toDouble(), 1.5);
    }

    // What the operator reads of a broker failure: plain words, never the
    // client library's "Unknown error.".
    void failureTexts_data()
    {
        using Kind = BrokerFailure::Kind;
        // The kind travels as an int, because a column type must be known to Qt's meta-type
        // system; failureTexts() casts it back.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("mqtt311");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("text");

        QTest::newRow("unknown host") << int(Kind::Lookup) << 0 << false << ""
                                      << "the host name \"broker.example\" is not known (check MqttBroker and this PC's name service)";
        // For Socket failures the code is an errno value. For Refused and Ended it is an MQTT
        // code, and the other rows leave it 0.
        QTest::newRow("nothing listens") << int(Kind::Socket) << ECONNREFUSED << false << ""
                                         << "the connection was refused: nothing listens on that port, or a firewall rejects it";
        QTest::newRow("no route") << int(Kind::Socket) << EHOSTUNREACH << false << ""
                                  << "the host cannot be reached (no route to it)";
        // Code 0 on a Socket failure means there was no error from the system, only the end of the
        // connection, so it gets words of its own.
        QTest::newRow("closed after connect") << int(Kind::Socket) << 0 << false << "" << "the broker closed the connection";
        // The expected text is the C library's "Permission denied" with a small first letter, so
        // that it reads on inside a sentence.
        QTest::newRow("other errno") << int(Kind::Socket) << EACCES << false << "" << "permission denied";
        QTest::newRow("closed before CONNACK") << int(Kind::ClosedUnanswered) << 0 << false << ""
                                               << "the broker closed the connection before it answered (mqtt:// to a TLS port, or a broker that does not take this client)";
        QTest::newRow("no answer") << int(Kind::NoAnswer) << 0 << false << ""
                                   << "no answer within 10 s (host off, port closed by a firewall, or not a broker)";
        // The detail goes in brackets and the host name at the end, since a certificate must both
        // come from a known CA and name this host.
        QTest::newRow("TLS, untrusted certificate")
            << int(Kind::Tls) << 0 << false << "certificate verify failed"
            << "the TLS handshake failed (certificate verify failed): the broker's certificate must come from the CA in MqttCaFile (or the system's) and name broker.example";
        QTest::newRow("MQTT 5 refusal") << int(Kind::Refused) << 135 << false << ""
                                        << "the broker refused the bridge: not authorised (MqttUser, MqttPasswordFile, the broker's access list)";
        // The flag mqtt311 selects the meaning of the code: 4 is a bad user name or password in
        // MQTT 3.1.1, whereas MQTT 5 numbers its refusals from 128 up.
        QTest::newRow("MQTT 3.1.1 refusal") << int(Kind::Refused) << 4 << true << ""
                                            << "the broker refused the bridge: the user name or password is wrong (MqttUser, MqttPasswordFile)";
        // A code without words is shown as its number, so that the operator can still look it up.
        QTest::newRow("MQTT 5 reason without words") << int(Kind::Refused) << 250 << false << ""
                                                     << "the broker refused the bridge: reason code 250";
        QTest::newRow("another bridge with this id")
            << int(Kind::Ended) << 142 << false << ""
            << "the broker ended the connection: another client connected with the same client id (MqttClientId must differ from bridge to bridge)";
        QTest::newRow("keep-alive") << int(Kind::KeepAlive) << 0 << false << ""
                                    << "no answer from the broker within the keep-alive (15 s)";
        QTest::newRow("library gives no reason") << int(Kind::Other) << 0 << false << ""
                                                 << "the connection ended without a reason given";
    }
    void failureTexts()
    {
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(bool, mqtt311);
        QFETCH(QString, detail);
        BrokerFailure f;
        f.kind = BrokerFailure::Kind(kind);
        f.code = code;
        f.mqtt311 = mqtt311;
        // The texts quote this wait: the KeepAlive row expects 15 s and the NoAnswer row 10 s.
        // Different numbers show that the text uses the field and not a constant.
        f.waitS = f.kind == BrokerFailure::Kind::KeepAlive ? 15 : 10;
        f.detail = detail.toStdString();
        QTEST(QString::fromStdString(brokerFailureText(f, "broker.example")), "text");
    }

    void tlsReasons_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("reason");
        // The reason is what follows the last colon. OpenSSL 3 leaves the function field empty
        // (the double colon) and 1.1 fills it, so counting fields from the left would not suit
        // both. The result is the kind of text that failureTexts() passes as detail.
        QTest::newRow("OpenSSL 3") << "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
                                   << "certificate verify failed";
        QTest::newRow("OpenSSL 1.1") << "OpenSSL Error[0]: error:1416F086:SSL routines:tls_process_server_certificate:certificate verify failed"
                                     << "certificate verify failed";
        // Without a colon the whole line is the reason, so nothing the library said is lost.
        QTest::newRow("no colon") << "handshake failed" << "handshake failed";
        QTest::newRow("empty") << "" << "";
    }
    void tlsReasons()
    {
        QFETCH(QString, line);
        QTEST(QString::fromStdString(tlsReason(line.toStdString())), "reason");
    }

    // Every kind of payload the feed writes against its topic's schema, and
    // payloads the schemas must turn away, so that they are known to bite.
    void payloadsFollowTheirSchemas()
    {
        const std::string t = "2026-12-17T01:00:00.000+01:00";
        QList<mqttschema::Payload> valid;
        auto add = [](QList<mqttschema::Payload>& list, const char* topic, const std::string& json) {
            list << mqttschema::Payload {topic, QByteArray::fromStdString(json)};
        };
        add(valid, "status", onlineStatus(t, {"2.0.1", "cell-07", 4242, t}));
        add(valid, "status", shutdownStatus(t));
        add(valid, "status", lastWill(t));
        // Health and counters first go in with their defaults, as before any link has reported,
        // then filled with edge values: a negative project number and a count of 2 to the power of
        // 40, which needs more than 32 bits.
        Health h;
        Counters c;
        add(valid, "health", healthJson(t, h, c));
        h.robot = RobotState::Connected;
        h.robotPeer = "127.0.0.1:40000";
        h.command = CommandState::Ready;
        h.data = DataState::Stale;
        h.laser = true;
        h.project = -3;
        c.robotRequests = 1ull << 40;
        add(valid, "health", healthJson(t, h, c));
        Values v;
        // The readings are set once and stay set for all five states. In the four that are not
        // Fresh the writer must drop them itself, or the schema would refuse the payload, as it
        // does the hand-written ones further down.
        v.recognised = true;
        v.x = 0.1;
        v.area = 7;
        for (ValuesState state : {ValuesState::Fresh, ValuesState::Stale, ValuesState::LaserOff, ValuesState::SensorDown,
                                  ValuesState::Stopped}) {
            v.state = state;
            add(valid, "values", valuesJson(t, v, 250));
            add(valid, "values", valuesJson(t, v, std::nullopt));
        }
        for (const char* link : {"bridge", "robot", "command", "data", "broker"})
            add(valid, "events", eventJson(t, link, "connected to 127.0.0.1:32002"));
        const QString problems = mqttschema::problems(valid);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));

        QList<mqttschema::Payload> invalid;
        // Complete except for the time.
        add(invalid, "status", "{\"state\":\"online\",\"version\":\"2.0.1\",\"host\":\"h\",\"pid\":1,\"since\":\"" + t + "\"}");
        // A lost connection must also say since when, as lastWill() does; time alone is not
        // enough.
        add(invalid, "status", "{\"state\":\"offline\",\"reason\":\"connection lost\",\"time\":\"" + t + "\"}");
        // The same health and counters were accepted above, so only the time "yesterday" can be
        // what is refused.
        add(invalid, "health", healthJson("yesterday", h, c));
        // Breaks one rule only: recognised is true while the laser is off. The next payload
        // likewise has one fault, a reading of 1.5 in a stale state.
        add(invalid, "values", "{\"time\":\"" + t
                                   + "\",\"state\":\"laser off\",\"recognised\":true,\"x\":null,\"z\":null,\"width\":null,"
                                     "\"zdiff\":null,\"area\":null,\"age_ms\":null}");
        add(invalid, "values", "{\"time\":\"" + t
                                   + "\",\"state\":\"stale\",\"recognised\":false,\"x\":1.5,\"z\":null,\"width\":null,"
                                     "\"zdiff\":null,\"area\":null,\"age_ms\":null}");
        // "plc" is not one of the five link names used above.
        add(invalid, "events", eventJson(t, "plc", "x"));
        const mqttschema::Verdict verdict = mqttschema::check(invalid);
        // An invalid payload must not show up as a failure; that would mean the check itself did
        // not work, and then the errors below would prove nothing.
        QVERIFY2(verdict.failure.isEmpty(), qPrintable(verdict.failure));
        // The errors stand in the order of the payloads, and each needs its own. If a schema
        // accepts one, that payload's JSON is printed.
        for (int i = 0; i < invalid.size(); ++i)
            QVERIFY2(!verdict.errors[i].isEmpty(), invalid[i].json.constData());
    }

    void payloads()
    {
        const QJsonObject online = parsed(onlineStatus("2026-12-17T01:00:05.000+01:00",
                                                       {"2.0.1", "cell \"7\"", 4242, "2026-12-17T01:00:00.000+01:00"}));
        QCOMPARE(online.value("state").toString(), QString("online"));
        QCOMPARE(online.value("time").toString(), QString("2026-12-17T01:00:05.000+01:00"));
        QCOMPARE(online.value("host").toString(), QString("cell \"7\""));
        QCOMPARE(online.value("pid").toInt(), 4242);
        // MQTT hands the will to the broker on connecting and publishes it only after the
        // connection is lost. Its time can therefore only be that of the connection, which is why
        // since is equal to it and a note explains it.
        const QJsonObject will = parsed(lastWill("2026-12-17T01:00:05.000+01:00"));
        QCOMPARE(will.value("reason").toString(), QString("connection lost"));
        QCOMPARE(will.value("since").toString(), QString("2026-12-17T01:00:05.000+01:00"));
        QCOMPARE(will.value("time").toString(), will.value("since").toString());
        QVERIFY(will.value("note").toString().contains("since"));
        QCOMPARE(parsed(shutdownStatus("t")).value("reason").toString(), QString("shutdown"));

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
        // Compared as a double because toInt() cannot hold 2 to the power of 40; a double holds it
        // exactly.
        QCOMPARE(counters.value("robot_requests").toDouble(), double(1ull << 40));
        QCOMPARE(counters.value("reconnects").toObject().value("data").toInt(), 2);
        h.robotPeer.clear();
        // No peer is published as null, not as an empty string.
        QVERIFY(parsed(healthJson("t", h, c)).value("robot_peer").isNull());

        // Unscaled, as the stream had them; a value that is no number is null.
        Values v;
        v.state = ValuesState::Fresh;
        v.recognised = true;
        v.x = 0.1;
        v.z = -12.345;
        // Fixed notation with six decimals would turn this into 0.
        v.width = 1e-7;
        // JSON has no NaN, so it has to become null; written as "nan" it would make the whole text
        // unreadable.
        v.area = std::numeric_limits<double>::quiet_NaN();
        const std::string text = valuesJson("t", v, 250);
        // Checked in the raw text, because 0.10000000000000001 would parse to the same double and
        // pass a comparison of values.
        QVERIFY2(text.find("\"x\":0.1,") != std::string::npos, text.c_str());
        const QJsonObject values = parsed(text);
        QCOMPARE(values.value("z").toDouble(), -12.345);
        QCOMPARE(values.value("width").toDouble(), 1e-7);
        QVERIFY(values.value("area").isNull());
        QCOMPARE(values.value("age_ms").toInt(), 250);
        QVERIFY(parsed(valuesJson("t", v, std::nullopt)).value("age_ms").isNull());

        // History texts come from peers and files: every byte must stay JSON.
        const std::string odd = std::string("tab\there \"q\" back\\slash bell\x07 ") + "\xc3\xa4";
        // Quote, backslash, tab and the bell must be escaped in a JSON string, while the last two
        // bytes are one UTF-8 letter and must stay together. Comparing the bytes afterwards shows
        // that nothing was dropped or replaced.
        const QJsonObject event = parsed(eventJson("t", "command", odd));
        QCOMPARE(event.value("text").toString().toStdString(), odd);
    }
};

// Makes a main() without a QCoreApplication, so these slots cannot count on an application object
// or its event loop.
QTEST_APPLESS_MAIN(TestPlantJson)
#include "tst_plantjson.moc"
