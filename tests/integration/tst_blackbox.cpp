// The black box of the real program: a fault leaves a recording that holds
// what was said before it and reads in tshark with the bridge's dissector;
// a recording on demand from a terminal, for the bridge's own user only; a
// recording that cannot be written disturbs nothing else.
#include "fixtures/bridgesuite.h"
#include "fixtures/linkscenario.h"

#include "protocol/pcapng.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace {

const QString kSensorIp = "127.0.0.150";
constexpr int kWait = 10000;
// A fault's file comes 5 s after it.
constexpr int kRecordingWait = 15000;

QStringList recordings(const QString& folder, const QString& reason)
{
    return QDir(folder + "/Recordings").entryList({"*-" + reason + ".pcapng"}, QDir::Files, QDir::Name);
}

pcapng::ParseResult readRecording(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return pcapng::parseCapture(std::string(bytes.constData(), size_t(bytes.size())));
}

// What one link carried one way, in order.
std::string carried(const pcapng::Capture& c, const std::string& link, pcapng::Side from)
{
    std::string out;
    for (const pcapng::Item& item : c.items) {
        if (item.kind == pcapng::Kind::Data && c.connections[item.connection].link == link && item.from == from)
            out += item.bytes;
    }
    return out;
}

QString dissector()
{
    return QStringLiteral(BRIDGE_SOURCE_DIR "/tools/wireshark/ombrix-bridge.lua");
}

} // namespace

class TestBlackBox : public BridgeSuite
{
    Q_OBJECT

    // Short on its own: QTRY_* repeats it until its own deadline.
    QByteArray ask(const QByteArray& frame, int replyLen) { return ::ask(*robot, frame, replyLen, 2000); }

    void startBridge(const QStringList& extra = {})
    {
        QVERIFY(bridge->start(kSensorIp, "1", false, QStringList {"DataTimeoutMs=500"} + extra));
        QVERIFY(QTest::qWaitFor([&] { return ask(kStatus, 4) == kReadyOff; }, kWait));
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
    }

    // The cell at work: laser on, values coming, the robot asking.
    void work()
    {
        fake->startStream(20, [](quint64 tick) { return QByteArray("0,") + QByteArray::number(tick) + ",2,3,0.5,4;"; });
        QCOMPARE(ask(kLaserOn, 1), kAck);
        QVERIFY(QTest::qWaitFor([&] { return ask(kStatus, 4) == kReadyOn; }, kWait));
        for (int i = 0; i < 5; ++i)
            QCOMPARE(ask(kJointData, 14).size(), 14);
    }

public:
    TestBlackBox() : BridgeSuite(BRIDGE_EXECUTABLE, {kSensorIp}) {}

private slots:
    // Each row: what a peer does, what the robot is told once the bridge is
    // back (the link restored, the laser as the robot left it), and the
    // recording it leaves, with the link whose bytes it must hold.
    void faultLeavesRecording_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QByteArray>("statusBack");

        QTest::newRow("application closes the command link") << "command-lost" << "command" << kReadyOn;
        QTest::newRow("application refuses acquisition off") << "refused" << "command" << QByteArray();
        QTest::newRow("value stream falls silent") << "stale" << "data" << kReadyOn;
        QTest::newRow("robot resets its connection") << "robot-dropped" << "robot" << kReadyOn;
    }
    void faultLeavesRecording()
    {
        QFETCH(QString, reason);
        QFETCH(QString, link);
        QFETCH(QByteArray, statusBack);
        startBridge();
        work();
        if (QTest::currentTestFailed())
            return;

        if (reason == "command-lost") {
            fake->closeCommandConnections();
        } else if (reason == "refused") {
            fake->setScript([](const QByteArray&, int) { return FakeResponse::refuse(); });
            QCOMPARE(ask(kLaserOff, 1), kAck);
        } else if (reason == "stale") {
            fake->stopStream();
        } else {
            robot->closeAbortive();
        }
        if (!statusBack.isEmpty())
            QVERIFY(QTest::qWaitFor([&] { return ask(kStatus, 4) == statusBack; }, kWait));
        else
            QCOMPARE(ask(kStatus, 4).size(), 4);

        QTRY_COMPARE_WITH_TIMEOUT(recordings(bridge->dir(), reason).size(), 1, kRecordingWait);
        const QString name = recordings(bridge->dir(), reason).first();
        QTRY_VERIFY_WITH_TIMEOUT(bridge->history().contains("recording saved: Recordings/" + name + " (" + reason), kWait);
        const pcapng::ParseResult read = readRecording(bridge->dir() + "/Recordings/" + name);
        QVERIFY2(read.ok, read.error.c_str());
        QVERIFY(read.capture.application.find("V2.0.1") != std::string::npos);
        QVERIFY(read.capture.settings.find("ScannerIP=" + kSensorIp.toStdString()) != std::string::npos);
        QVERIFY(!carried(read.capture, link.toStdString(), pcapng::Side::Client).empty()
                || !carried(read.capture, link.toStdString(), pcapng::Side::Server).empty());
        // What the robot asked before the fault is in it, with the replies.
        const std::string requests = carried(read.capture, "robot", pcapng::Side::Client);
        QVERIFY(requests.find(kJointData.toStdString()) != std::string::npos);
        QVERIFY(carried(read.capture, "robot", pcapng::Side::Server).find(kReadyOn.toStdString()) != std::string::npos);
        QVERIFY(!read.capture.comments.empty());
        QVERIFY(bridge->running());
    }

    // The file reads in tshark with the dissector, every robot frame, LIMA
    // message and value record decoded, nothing malformed.
    void readsInTshark()
    {
        const QString tshark = QStandardPaths::findExecutable("tshark");
        if (tshark.isEmpty())
            QSKIP("tshark is not installed");
        startBridge();
        work();
        fake->closeCommandConnections();
        QTRY_COMPARE_WITH_TIMEOUT(recordings(bridge->dir(), "command-lost").size(), 1, kRecordingWait);
        const QString file = bridge->dir() + "/Recordings/" + recordings(bridge->dir(), "command-lost").first();
        auto run = [&](const QStringList& args) {
            QProcess p;
            p.start(tshark, QStringList {"-X", "lua_script:" + dissector(), "-r", file} + args);
            p.waitForFinished(60000);
            return QString::fromUtf8(p.readAllStandardOutput());
        };
        QCOMPARE(run({"-Y", "_ws.malformed || _ws.expert.severity >= error"}).trimmed(), QString());
        QVERIFY(run({"-Y", "ombrix_robot.request == \"joint data\""}).count('\n') >= 5);
        QVERIFY(run({"-Y", "lima.cmd"}).count('\n') >= 2);
        QVERIFY(run({"-Y", "ombrix_values.x"}).count('\n') >= 1);
        QVERIFY(run({"-T", "fields", "-e", "frame.comment"}).contains("command: lost"));
    }

    // From a terminal: the path on stdout and status 0; the same file again
    // within 10 s; a user other than the bridge's is refused, once in the
    // history; with no bridge, status 1 and a clear word.
    void onDemand()
    {
        startBridge();
        work();
        auto saveRecording = [&](const QStringList& wrapper) {
            QProcess p;
            const QStringList command = wrapper + QStringList {BRIDGE_EXECUTABLE, "--save-recording"};
            p.start(command.first(), command.mid(1));
            p.waitForFinished(40000);
            return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
        };
        const auto [code, out] = saveRecording({});
        QCOMPARE(code, 0);
        QVERIFY2(QRegularExpression("/Recordings/\\d{8}-\\d{6}-on-demand\\.pcapng\\n$").match(out).hasMatch(),
                 qPrintable(out));
        QVERIFY(QFile::exists(out.trimmed()));
        QVERIFY(readRecording(out.trimmed()).ok);
        const auto again = saveRecording({});
        QCOMPARE(again.second, out);

        if (::geteuid() == 0 && !QStandardPaths::findExecutable("setpriv").isEmpty()) {
            const QStringList nobody {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            for (int i = 0; i < 2; ++i) {
                const auto refused = saveRecording(nobody);
                QCOMPARE(refused.first, 1);
                QVERIFY2(refused.second.contains("refused"), qPrintable(refused.second));
            }
            QTRY_COMPARE_WITH_TIMEOUT(bridge->history().count("recording refused: asked by user 65534"), 1, kWait);
        }
        QCOMPARE(recordings(bridge->dir(), "on-demand").size(), 1);

        QCOMPARE(bridge->stop(SIGTERM).code, 0);
        const auto none = saveRecording({});
        QCOMPARE(none.first, 1);
        QVERIFY(none.second.contains("no bridge is running"));
    }

    // A file the kernel will not let grow (a full disk, a quota): the
    // recording fails and says so once; the robot is still served.
    void failedRecordingDisturbsNothing()
    {
        bridge->setWrapper({"prlimit", "--fsize=20000", "--"});
        startBridge();
        work();
        // Enough on the wire that a recording needs more than the limit;
        // the history stays far below it.
        for (int i = 0; i < 300; ++i)
            QCOMPARE(ask(kJointData, 14).size(), 14);
        QProcess cli;
        for (int i = 0; i < 2; ++i) {
            cli.start(BRIDGE_EXECUTABLE, {"--save-recording"});
            QVERIFY(cli.waitForFinished(40000));
            QCOMPARE(cli.exitCode(), 1);
            QVERIFY(QString::fromUtf8(cli.readAllStandardError()).contains("recording failed"));
        }
        QVERIFY(bridge->running());
        QCOMPARE(ask(kStatus, 4), kReadyOn);
        QCOMPARE(ask(kJointData, 14).size(), 14);
        QTRY_COMPARE_WITH_TIMEOUT(bridge->history().count("recording failed"), 1, kWait);
        QVERIFY(recordings(bridge->dir(), "on-demand").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestBlackBox)
#include "tst_blackbox.moc"
