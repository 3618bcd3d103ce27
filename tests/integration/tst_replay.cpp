// A recording replayed against a fresh bridge: a session of the real bridge
// between ombrix-sim and robot-cli, captured on loopback by dumpcap, is
// played back by ombrix-sim --replay (the sensor side) and robot-cli replay
// (the robot side), which finds the bridge answering as recorded, and finds
// a bridge that does not; files that are no recording are refused by both
// tools with one line and status 2.
#include "fixtures/bridgeprocess.h"
#include "protocol/pcapng.h"

#include <QtTest>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <csignal>

namespace {

const QString kSimIp = "127.0.0.84";
const QString kRobotIp = "127.0.0.85";
constexpr int kWait = 15000;
constexpr quint16 kMarkPort = 5999;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray fileContents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

struct ToolRun {
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QString out;
    QString err;
    QByteArray reply; // robot-cli: the reply bytes it printed
    QString all() const { return out + err; }
};

ToolRun runTool(const QString& program, const QStringList& args, int timeoutMs = 60000)
{
    ToolRun run;
    QProcess p;
    p.start(program, args);
    run.finished = p.waitForFinished(timeoutMs);
    if (!run.finished) {
        p.kill();
        p.waitForFinished();
    }
    run.crashed = p.exitStatus() != QProcess::NormalExit;
    run.exitCode = p.exitCode();
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    const QRegularExpressionMatch m =
        QRegularExpression("^reply    ([0-9A-F ]+)$", QRegularExpression::MultilineOption).match(run.out);
    if (m.hasMatch())
        run.reply = hex(m.captured(1).toLatin1().constData());
    return run;
}

// Waits for a line in the output of a running tool, keeping what it read.
bool waitForOutput(QProcess& p, QByteArray& seen, const QByteArray& text)
{
    return QTest::qWaitFor([&] {
        seen += p.readAll();
        return seen.contains(text) || p.state() == QProcess::NotRunning;
    }, kWait) && seen.contains(text);
}

// A small capture of the bridge's own kind: one link of each name given.
QByteArray writtenCapture(const QStringList& links)
{
    pcapng::Capture c;
    c.application = "ombrixYaskawaInterface test";
    const std::int64_t t0 = 1765929600000000000;
    for (const QString& link : links) {
        const std::size_t n = c.connections.size();
        const std::uint16_t port = link == "robot" ? 5020 : link == "command" ? 32001 : 32002;
        c.connections.push_back({{0x7F000001, std::uint16_t(40000 + n)}, {0x7F000001, port}, link.toStdString()});
        const std::string ask = link == "robot" ? std::string("\x01\x01\x06\x00", 4)
                                                : R"(<LIMA DIR="Request" CMD="Project_Load" FILE="1.u_p"/>)";
        const std::string answer = link == "robot" ? std::string("\x82\x00\x08\x40", 4)
                                                   : link == "command" ? R"(<LIMA DIR="ReplyOk" CMD="Project_Load" />)"
                                                                       : "0,1,2,3,4,5;";
        if (link != "data")
            c.items.push_back({pcapng::Kind::Data, t0 + std::int64_t(n) * 1000, n, pcapng::Side::Client, ask});
        c.items.push_back({pcapng::Kind::Data, t0 + std::int64_t(n) * 1000 + 500, n, pcapng::Side::Server, answer});
    }
    return QByteArray::fromStdString(pcapng::writeCapture(c));
}

} // namespace

class TestReplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }
    void replayOfACapturedSession();
    void unusableFiles_data();
    void unusableFiles();
};

void TestReplay::replayOfACapturedSession()
{
    const QString dumpcap = QStandardPaths::findExecutable("dumpcap");
    if (dumpcap.isEmpty())
        QSKIP("dumpcap is not installed (it comes with Wireshark)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString recording = dir.filePath("session.pcapng");

    // --- The recording: a session between the commissioning tools.
    QProcess dump;
    dump.start(dumpcap, {"-i", "lo", "-q", "-B", "8", "-w", recording, "-f",
                         QString("tcp port 5020 or tcp port 32001 or tcp port 32002 or udp port %1").arg(kMarkPort)});
    QByteArray dumpErr;
    const bool capturing = QTest::qWaitFor([&] {
        dumpErr += dump.readAllStandardError();
        return dumpErr.contains("Capturing on") || dump.state() == QProcess::NotRunning;
    }, kWait);
    if (!capturing || dump.state() == QProcess::NotRunning)
        QSKIP(qPrintable("no capture possible on lo: " + QString::fromUtf8(dumpErr)));

    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(OMBRIX_SIM, {"--address", kSimIp, "--rate", "50"});
    QVERIFY(sim.waitForStarted());
    QByteArray simOut;

    auto bridge = std::make_unique<BridgeProcess>(BRIDGE_EXECUTABLE);
    QVERIFY(bridge->start(kSimIp, "1", true));
    QTRY_VERIFY_WITH_TIMEOUT(bridge->log().contains("Ombrix project is ready\n"), kWait);

    // Each run a connection of its own, as a robot that connects again: the
    // bridge takes a new connection from the robot's address at once.
    auto cli = [&](const QStringList& args) {
        return runTool(ROBOT_CLI, QStringList {"--host", kRobotIp} + args, 20000);
    };
    QCOMPARE(cli({"status"}).reply, hex("82 00 08 40"));
    // The program before the switch is in the recording too: the switch is a
    // round trip to the sensor, and a replay under load may ask before it is
    // back, as the recorded robot might have.
    QCOMPARE(cli({"joint-id"}).reply, hex("82 00 00 01"));
    QCOMPARE(cli({"set-joint-id", "5"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(cli({"joint-id"}).reply == hex("82 00 00 05"), kWait);
    QCOMPARE(cli({"laser-on"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(cli({"status"}).reply == hex("82 00 18 00"), kWait);
    QVERIFY(waitForOutput(sim, simOut, "streaming values to 1 client"));
    QTRY_VERIFY_WITH_TIMEOUT(cli({"joint-data"}).reply.startsWith(hex("82 00 00 00")), kWait);
    QCOMPARE(cli({"watch", "--rate", "20", "--seconds", "0.5"}).exitCode, 0);

    // A frame the bridge does not know gets nothing; two frames in one
    // piece get one reply.
    {
        QTcpSocket robot;
        robot.connectToHost(kRobotIp, 5020);
        QVERIFY(robot.waitForConnected(kWait));
        robot.write(hex("02 01 13 00"));
        QTRY_VERIFY_WITH_TIMEOUT(bridge->log().contains("2 1 13 0 \n"), kWait);
        robot.write(hex("01 01 06 00 01 01 10 00"));
        QTRY_VERIFY_WITH_TIMEOUT(bridge->log().contains("1 1 6 0 1 1 10 0 \n"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(robot.bytesAvailable(), qint64(4), kWait);
        QCOMPARE(robot.readAll(), hex("82 00 18 00"));
        robot.disconnectFromHost();
    }
    QCOMPARE(cli({"laser-off"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(cli({"status"}).reply == hex("82 00 08 40"), kWait);

    // The same session as the bridge's own black box kept it.
    const ToolRun saved = runTool(BRIDGE_EXECUTABLE, {"--save-recording"}, 40000);
    QVERIFY2(saved.exitCode == 0, qPrintable(saved.all()));
    const QString blackBox = dir.filePath("blackbox.pcapng");
    QVERIFY(QFile::copy(saved.out.trimmed(), blackBox));

    QVERIFY(bridge->stop(SIGTERM).finished);
    bridge.reset();
    sim.terminate();
    QVERIFY(sim.waitForFinished(kWait));
    // A datagram sent last shows that everything before it is in the file.
    QUdpSocket mark;
    const QByteArray endOfSession = "end of the replay test's session";
    QTRY_VERIFY_WITH_TIMEOUT((mark.writeDatagram(endOfSession, QHostAddress(kSimIp), kMarkPort),
                              fileContents(recording).contains(endOfSession)), kWait);
    dump.terminate();
    QVERIFY(dump.waitForFinished(kWait));
    dumpErr += dump.readAllStandardError();
    const QRegularExpressionMatch dropped = QRegularExpression("received/dropped on interface '[^']*': \\d+/(\\d+)").match(dumpErr);
    QVERIFY2(dropped.hasMatch() && dropped.captured(1) == "0", dumpErr.constData());

    // --- The replay: the recorded sensor side, a fresh bridge, the recorded
    // robot; from the capture and from the black box alike.
    for (const QString& file : {recording, blackBox}) {
        qDebug("replaying %s", qPrintable(QFileInfo(file).fileName()));
        QProcess replaySim;
        replaySim.setProcessChannelMode(QProcess::MergedChannels);
        replaySim.start(OMBRIX_SIM, {"--replay", file, "--address", kSimIp});
        QByteArray replayOut;
        QVERIFY2(waitForOutput(replaySim, replayOut, "replaying"), replayOut.constData());
        bridge = std::make_unique<BridgeProcess>(BRIDGE_EXECUTABLE);
        QVERIFY(bridge->start(kSimIp, "1", true));
        QTRY_VERIFY_WITH_TIMEOUT(bridge->log().contains("Ombrix project is ready\n"), kWait);

        const ToolRun run = runTool(ROBOT_CLI, {"replay", file, "--host", kRobotIp});
        QVERIFY2(run.finished && !run.crashed, qPrintable(run.all()));
        if (run.exitCode != 0)
            bridge->printDiagnostics();
        QVERIFY2(run.exitCode == 0, qPrintable(run.all() + "\n" + QString::fromUtf8(replayOut + replaySim.readAll())));
        QVERIFY2(QRegularExpression("^replay: \\d+ requests, \\d+ identical, \\d+ within tolerance, 0 different$",
                                    QRegularExpression::MultilineOption)
                     .match(run.out)
                     .hasMatch(),
                 qPrintable(run.out));
        // The sensor side came from the recording: its replies and its values.
        QVERIFY(bridge->stop(SIGTERM).finished);
        replaySim.terminate();
        QVERIFY(replaySim.waitForFinished(kWait));
        replayOut += replaySim.readAll();
        QVERIFY2(replayOut.contains("(recorded reply 1 of ") && !replayOut.contains("not in the recording"),
                 replayOut.constData());
        QVERIFY2(replayOut.contains("acquisition on #1: streaming the "), replayOut.constData());
    }

    // --- A bridge that answers otherwise: its sensor refuses acquisition,
    // so it reports an error where the recording had none.
    QProcess refusing;
    refusing.setProcessChannelMode(QProcess::MergedChannels);
    refusing.start(OMBRIX_SIM, {"--address", kSimIp, "--refuse-acquisition"});
    QVERIFY(refusing.waitForStarted());
    bridge = std::make_unique<BridgeProcess>(BRIDGE_EXECUTABLE);
    QVERIFY(bridge->start(kSimIp, "1", true));
    QTRY_VERIFY_WITH_TIMEOUT(bridge->log().contains("Switching project off NOT OK\n"), kWait);
    const ToolRun caught = runTool(ROBOT_CLI, {"replay", recording, "--host", kRobotIp});
    QVERIFY2(caught.finished && !caught.crashed && caught.exitCode == 1, qPrintable(caught.all()));
    QVERIFY2(caught.out.contains("status: DIFFERENT: status 82 01 00 40 for 82 00 08 40, not recorded within 1000 ms"),
             qPrintable(caught.out));
    QVERIFY2(QRegularExpression("^replay: .*, [1-9]\\d* different$", QRegularExpression::MultilineOption)
                 .match(caught.out)
                 .hasMatch(),
             qPrintable(caught.out));
    refusing.terminate();
    QVERIFY(refusing.waitForFinished(kWait));
}

void TestReplay::unusableFiles_data()
{
    QTest::addColumn<QByteArray>("bytes"); // null: no file at all
    QTest::addColumn<bool>("sim");         // ombrix-sim --replay refuses it
    QTest::addColumn<bool>("robot");       // robot-cli replay refuses it
    QTest::addColumn<QString>("reason");   // a piece of the one line

    const QByteArray whole = writtenCapture({"robot", "command", "data"});
    QByteArray wrongMagic = whole;
    wrongMagic.replace(8, 4, QByteArray(4, '\0'));

    QTest::newRow("no such file") << QByteArray() << true << true << "cannot open the file";
    QTest::newRow("empty file") << QByteArray("") << true << true << "the file is empty";
    QTest::newRow("text file") << QByteArray("ScannerIP=127.0.0.1\n") << true << true << "not a pcapng file";
    QTest::newRow("classic pcap") << hex("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 FF FF 00 00 01 00 00 00")
                                  << true << true << "classic pcap";
    QTest::newRow("cut short") << whole.left(whole.size() - 30) << true << true << "the file ends inside a block";
    QTest::newRow("damaged section header") << wrongMagic << true << true << "byte-order magic";
    QTest::newRow("no robot link") << writtenCapture({"command", "data"}) << false << true << "no robot link";
    QTest::newRow("no sensor side") << writtenCapture({"robot"}) << true << false << "no sensor side";
}

void TestReplay::unusableFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, sim);
    QFETCH(bool, robot);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("recording.pcapng");
    if (!bytes.isNull())
        QVERIFY(writeFile(path, bytes));

    QList<ToolRun> runs;
    if (sim)
        runs << runTool(OMBRIX_SIM, {"--replay", path, "--address", kSimIp, "--duration", "5"}, 20000);
    if (robot)
        runs << runTool(ROBOT_CLI, {"replay", path, "--host", kRobotIp, "--timeout-ms", "500"}, 20000);
    for (const ToolRun& run : runs) {
        QVERIFY2(run.finished && !run.crashed, qPrintable(run.all()));
        QVERIFY2(run.exitCode == 2, qPrintable(run.all()));
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY2(run.err.contains(path + ": ") && run.err.contains(reason), qPrintable(run.err));
    }
}

QTEST_MAIN(TestReplay)
#include "tst_replay.moc"
