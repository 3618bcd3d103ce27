// Faults injected into the real bridge program: it runs as a child process
// between a fake sensor application and a robot client on loopback. After
// every fault the bridge must answer the robot correctly, its loops must come
// back, no descriptor or thread may be left over, and a SIGTERM or SIGINT must
// still end it cleanly: exit code 0, settings kept, shut-down logged.
#include "fixtures/bridgesuite.h"
#include "fixtures/portholder.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// GUI, robot, command and data threads, the robot link's watcher, the link
// history's writer and the black box's recorder; ThreadSanitizer runs one
// more of its own inside the program.
#if defined(__SANITIZE_THREAD__)
constexpr int kBridgeThreads = 8;
#else
constexpr int kBridgeThreads = 7;
#endif

const QString kSensorIp = "127.0.0.60";
const QString kNoSensorIp = "127.0.0.61"; // nothing listens there
constexpr int kWait = 10000;             // generous deadline for conditions
// The bridge gives up on an unanswered request after 15 s.
constexpr int kReplyTimeoutWait = 25000;

QByteArray hex(const char* text)
{
    return RobotClient::hex(text);
}

const QByteArray kStatus = hex("01 01 06 00");
const QByteArray kJointId = hex("01 01 10 00");
const QByteArray kJointData = hex("01 06 00 00");
const QByteArray kLaserOn = hex("02 01 13 01");
const QByteArray kLaserOff = hex("02 01 06 00");
const QByteArray kAck = hex("82");
const QByteArray kReady = hex("82 00 08 40");

QByteArray setJointId(int program)
{
    return hex("02 01 10") + char(program);
}

QByteArray ackOf(const char* cmd)
{
    return QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"") + cmd + "\" />";
}

// The robot server's dump of a received frame: each byte as a signed value
// in hex, followed by a space.
QString hexDumpLine(const QByteArray& frame)
{
    QString line;
    for (char c : frame)
        line += QString::number(uint(int(qint8(c))), 16) + ' ';
    return line;
}

// A request on a robot connection that is made first when there is none. The
// server listens afresh after every connection ends; a connection that lands
// on a listening socket about to close gets no answer and is made again.
QByteArray ask(RobotClient& robot, const QByteArray& frame, int replyLen)
{
    QByteArray reply;
    [[maybe_unused]] const bool answered = QTest::qWaitFor(
        [&] {
            if (!robot.isConnected() && !robot.connectTo("127.0.0.1", 5020, 1000))
                return false;
            reply = robot.request(frame, replyLen, 2000);
            if (reply.size() == replyLen)
                return true;
            robot.close();
            return false;
        },
        kWait);
    return reply;
}

QByteArray status(RobotClient& robot)
{
    return ask(robot, kStatus, 4);
}

int jointId(RobotClient& robot)
{
    const QByteArray reply = ask(robot, kJointId, 4);
    return reply.size() == 4 ? quint8(reply[3]) : -1;
}

// The sensor application drops its command channel; the robot's next program
// switch finds the channel closed and the bridge connects again. Program
// switches answered from bytes that were still waiting may be needed first.
int reconnectSensor(FakeSensor& fake, RobotClient& robot)
{
    fake.closeCommandConnections();
    for (int kick = 1; kick <= 5; ++kick) {
        const int program = jointId(robot);
        if (ask(robot, setJointId(program == 7 ? 8 : 7), 1) != kAck)
            return -1;
        if (QTest::qWaitFor([&] { return status(robot) == kReady; }, 3000))
            return kick;
    }
    return -1;
}

// Resource use that must come back after every fault.
struct Usage {
    QStringList descriptors;
    int threads = 0;
};

Usage usage(const BridgeProcess& bridge)
{
    return {bridge.descriptors(), bridge.threadCount()};
}

// A robot that sends a request and resets its connection at once, before
// the reply can be sent.
bool sendAndReset(const QByteArray& frame)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(5020);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size();
    linger hard {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    return ok;
}

// Bytes that arrived on the bridge's command channel and were not read yet,
// from the kernel's table of TCP sockets in this network namespace.
int unreadCommandBytes()
{
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    // Remote end kSensorIp:32001, as the table writes it.
    const QByteArray remote = "3C00007F:7D01";
    int unread = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields[2] == remote)
            unread += fields[4].split(':').value(1).toInt(nullptr, 16);
    }
    return unread;
}

// Runs a checking helper and leaves the test once it has failed.
#define CHECKED(call)                                                                                                  \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

enum class Step { ProjectLoad, AcquisitionOff, EventService };
// How the bridge gets back to work after a fault at the sensor application:
// by itself, with the robot's next acquisition request, or only over a new
// command connection.
enum class Recovery { Alone, NextRequest, NewConnection };

} // namespace

Q_DECLARE_METATYPE(FakeResponse)
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Recovery)

class TestFaults : public BridgeSuite
{
    Q_OBJECT

    QList<qint64> shutdownMs;

    // The bridge started with debug logging, its sensor link up and a robot
    // connected: the state every fault starts from and returns to.
    void startSteady(const QString& ip = kSensorIp)
    {
        QVERIFY(bridge->start(ip));
        QTRY_COMPARE_WITH_TIMEOUT(status(*robot), kReady, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
        QCOMPARE(fake->commandClients(), 1);
    }

    // Back in the steady state with the same descriptors and threads, and the
    // command channel in step: a program switch is acknowledged and reported.
    void verifyRecovered(const Usage& baseline)
    {
        QTRY_COMPARE_WITH_TIMEOUT(status(*robot), kReady, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fake->commandClients(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(bridge->descriptors(), baseline.descriptors, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(bridge->threadCount(), baseline.threads, kWait);
        // None of them would outlive the bridge in a program it starts.
        QCOMPARE(bridge->inheritable(), QStringList());

        const int program = jointId(*robot) == 7 ? 8 : 7;
        QCOMPARE(ask(*robot, setJointId(program), 1), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(jointId(*robot), program, kWait);
        QCOMPARE(status(*robot), kReady);
    }

    // Stops the bridge with a signal and checks that the normal shut-down ran.
    void verifyShutdown(bool dataThread, int signalNumber = SIGTERM, const QString& ip = kSensorIp)
    {
        const BridgeProcess::Ending end = bridge->stop(signalNumber);
        qDebug("shut-down took %lld ms", end.ms);
        if (end.finished)
            shutdownMs << end.ms;
        QVERIFY2(end.finished, "the bridge did not end within 10 s");
        QCOMPARE(end.status, QProcess::NormalExit);
        QCOMPARE(end.code, 0);
        QCOMPARE(bridge->configValue("ScannerIP"), ip);

        // Each loop logs its end once; the robot server and the command loop
        // end last, in either order.
        const QString log = bridge->log();
        QVERIFY2(log.endsWith('\n'), "log not flushed to its end");
        const QStringList lines = log.left(log.size() - 1).split('\n');
        QStringList ends {"Closing Robot connection", "Disconnecting from Ombrix"};
        if (dataThread)
            ends << "Disconnecting from TCP device";
        const QStringList tail = lines.mid(std::max(0, int(lines.size()) - 8));
        for (const QString& line : ends) {
            QCOMPARE(lines.count(line), 1);
            QVERIFY2(tail.contains(line), qPrintable("missing at the end of the log: " + line));
        }
        QVERIFY2(lines.last() == ends[0] || lines.last() == ends[1], qPrintable("log ends with " + lines.last()));
    }

public:
    TestFaults() : BridgeSuite(BRIDGE_EXECUTABLE, {kSensorIp}) {}

private slots:
    void cleanupTestCase()
    {
        if (shutdownMs.isEmpty())
            return;
        std::sort(shutdownMs.begin(), shutdownMs.end());
        QStringList all;
        for (qint64 ms : shutdownMs)
            all << QString::number(ms);
        qDebug().noquote() << "shut-down durations (ms), sorted:" << all.join(' ');
    }

    // ---- shut-down in every state a loop can be held in ----

    void shutdownInEveryState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("steady, robot connected, SIGTERM") << "steady" << SIGTERM;
        QTest::newRow("steady, robot connected, SIGINT") << "steady" << SIGINT;
        QTest::newRow("steady, no robot") << "no robot" << SIGTERM;
        QTest::newRow("no sensor application") << "no sensor" << SIGTERM;
        QTest::newRow("sensor silent, reply awaited") << "silent" << SIGTERM;
    }
    void shutdownInEveryState()
    {
        QFETCH(QString, state);
        QFETCH(int, signalNumber);

        QString ip = kSensorIp;
        bool dataThread = true;
        if (state == "steady" || state == "no robot") {
            CHECKED(startSteady());
            if (state == "no robot") {
                robot->close();
                QTRY_COMPARE_WITH_TIMEOUT(bridge->logCount("Robot is disconnected, reconnect"), 1, kWait);
            }
        } else if (state == "no sensor") {
            ip = kNoSensorIp;
            dataThread = false;
            QVERIFY(bridge->start(ip));
            // The robot's requests flush the log while the loop only connects.
            QTRY_VERIFY_WITH_TIMEOUT(status(*robot) == hex("82 01 00 40") && bridge->log().count("Ombrix. Retry") >= 2,
                                     kWait);
        } else {
            fake->setScript([](const QByteArray&, int) { return FakeResponse::silent(); });
            dataThread = false;
            QVERIFY(bridge->start(ip));
            QTRY_COMPARE_WITH_TIMEOUT(fake->requestCount(), 1, kWait);
            QCOMPARE(status(*robot), hex("82 01 00 40"));
        }
        verifyShutdown(dataThread, signalNumber, ip);
    }

    // ---- the sensor application misbehaves at each step of the handshake ----

    void sensorFault_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<FakeResponse>("fault");
        QTest::addColumn<QByteArray>("statusAfter");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<Recovery>("recovery");

        const QByteArray binary = QByteArray("\x00\xff\xfe\x00\x01", 5) + QByteArray(200, '\xff');
        const QByteArray garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
        struct StepRows {
            const char* name;
            Step step;
            const char* cmd;
            QByteArray refusedStatus;
            const char* refusedLine;
            const char* timeoutLine;
        };
        const StepRows steps[] = {
            {"project load", Step::ProjectLoad, "Project_Load", hex("82 01 00 40"), "Loading default project NOT OK",
             "Ombrix client: failed to recv"},
            {"acquisition off", Step::AcquisitionOff, "Device_Acquisition", hex("82 01 00 40"),
             "Switching project off NOT OK", "Ombrix client: failed to recv. Reconnecting"},
            // The robot switched the laser on; the bridge's request fails.
            {"event service", Step::EventService, "Device_Acquisition", hex("82 01 18 00"),
             "Setting Project on NOT OK", "Ombrix client: failed to recv. Reconnecting"},
        };
        for (const StepRows& s : steps) {
            const bool service = s.step == Step::EventService;
            // A refusal in the handshake is left only over a new connection;
            // in the service the next acknowledged request clears the error.
            const Recovery afterRefusal = service ? Recovery::NextRequest : Recovery::NewConnection;
            auto row = [&](const char* fault) -> QTestData& { return QTest::newRow(qPrintable(QString("%1: %2").arg(s.name, fault))); };

            // The channel closes instead of answering: the bridge connects
            // again by itself and makes the request once more, so a laser-on
            // cut off in the service is carried out after the handshake.
            row("closes") << s.step << FakeResponse::close() << (service ? hex("82 00 18 00") : kReady)
                          << "Ombrix client: connection lost. Reconnecting"
                          << (service ? Recovery::NextRequest : Recovery::Alone);
            row("garbage text") << s.step << FakeResponse::reply(garbage) << s.refusedStatus << s.refusedLine
                                << afterRefusal;
            row("binary bytes") << s.step << FakeResponse::reply(binary) << s.refusedStatus << s.refusedLine
                                << afterRefusal;
            // The reply is judged on all its bytes, not as a C string.
            row("NUL before the acknowledgement")
                << s.step << FakeResponse::reply(QByteArray(1, '\0') + ackOf(s.cmd))
                << (service ? hex("82 00 18 00") : kReady) << (service ? "" : "Ombrix project is ready")
                << (service ? Recovery::NextRequest : Recovery::Alone);
            FakeResponse split = FakeResponse::reply(ackOf(s.cmd), 6);
            split.splitDelayMs = 300;
            row("acknowledgement in two segments") << s.step << split << s.refusedStatus << s.refusedLine
                                                   << afterRefusal;
            row("100 KB reply") << s.step << FakeResponse::reply(QByteArray(100000, 'x')) << s.refusedStatus
                                << s.refusedLine << afterRefusal;
            // Waiting for the reply: the robot sees what was known before. A
            // laser-on left unanswered is made again on the next connection.
            row("silent") << s.step << FakeResponse::silent()
                          << (service ? hex("82 00 18 00") : hex("82 01 00 40")) << s.timeoutLine
                          << (service ? Recovery::NextRequest : Recovery::Alone);
        }
    }
    void sensorFault()
    {
        QFETCH(Step, step);
        QFETCH(FakeResponse, fault);
        QFETCH(QByteArray, statusAfter);
        QFETCH(QString, logLine);
        QFETCH(Recovery, recovery);

        auto faultAt = std::make_shared<std::atomic<int>>(-1);
        fake->setScript([faultAt, fault](const QByteArray&, int index) {
            return index == faultAt->load() ? fault : FakeResponse::ack();
        });
        CHECKED(startSteady());
        const Usage baseline = usage(*bridge);

        if (step == Step::EventService) {
            *faultAt = fake->requestCount();
            QCOMPARE(ask(*robot, kLaserOn, 1), kAck);
        } else {
            // A new command connection runs the handshake again; the bridge
            // sees the close by itself.
            *faultAt = fake->requestCount() + (step == Step::AcquisitionOff ? 1 : 0);
            fake->closeCommandConnections();
        }
        QTRY_VERIFY_WITH_TIMEOUT(fake->requestCount() > *faultAt, kWait);
        // The connection the fault came on: the first, or in the handshake
        // the one after the close.
        const int connections = step == Step::EventService ? 1 : 2;
        QTRY_COMPARE_WITH_TIMEOUT(status(*robot), statusAfter, kWait);
        const bool linkLost = fault.kind == FakeResponse::Silent || fault.kind == FakeResponse::Close;
        if (linkLost) {
            // The bridge gives up on the reply, or sees the close, and
            // connects again by itself.
            QTRY_VERIFY_WITH_TIMEOUT(fake->commandConnections() > connections, kReplyTimeoutWait);
        }
        if (!logLine.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(bridge->logCount(logLine) >= 1, kWait);
        if (fault.kind == FakeResponse::Reply && (fault.splitAt >= 0 || fault.bytes.size() > 512)) {
            // The rest of the reply waits unread on the channel.
            QTRY_VERIFY_WITH_TIMEOUT(unreadCommandBytes() > 0, kWait);
        }

        *faultAt = -1;
        switch (recovery) {
        case Recovery::Alone:
            break;
        case Recovery::NextRequest:
            QCOMPARE(ask(*robot, kLaserOff, 1), kAck);
            QTRY_COMPARE_WITH_TIMEOUT(status(*robot), kReady, kWait);
            // A refusal leaves the channel as it was.
            if (!linkLost)
                QCOMPARE(fake->commandConnections(), connections);
            break;
        case Recovery::NewConnection: {
            const int kicks = reconnectSensor(*fake, *robot);
            qDebug("program switches needed to reconnect: %d", kicks);
            QCOMPARE(kicks, 1);
            break;
        }
        }
        CHECKED(verifyRecovered(baseline));
        verifyShutdown(true);
    }

    // The application closes its command channel while no request is
    // outstanding: the bridge sees it at once and connects again by itself.
    void sensorClosesWhileIdle()
    {
        CHECKED(startSteady());
        const Usage baseline = usage(*bridge);
        fake->closeCommandConnections();
        QTRY_COMPARE_WITH_TIMEOUT(fake->commandConnections(), 2, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(status(*robot), kReady, kWait);
        QCOMPARE(bridge->logCount("Ombrix client: connection lost. Reconnecting"), 1);
        CHECKED(verifyRecovered(baseline));
        verifyShutdown(true);
    }

    // ---- junk and drops on the measurement data channel ----

    void dataChannelFault_data()
    {
        QTest::addColumn<QByteArray>("junk");
        QTest::addColumn<bool>("drop");

        QByteArray random(1 << 20, '\0');
        QRandomGenerator generator(5020);
        for (char& c : random)
            c = char(generator.bounded(256));
        QByteArray huge;
        while (huge.size() < (1 << 20))
            huge += ";0,1e999,-1e999,nan,inf,99999999999999";
        QTest::newRow("megabyte of random bytes") << random << false;
        QTest::newRow("megabyte of NUL bytes") << QByteArray(1 << 20, '\0') << false;
        QTest::newRow("megabyte of huge numbers") << huge << false;
        QTest::newRow("connection dropped") << QByteArray() << true;
    }
    void dataChannelFault()
    {
        QFETCH(QByteArray, junk);
        QFETCH(bool, drop);

        CHECKED(startSteady());
        const Usage baseline = usage(*bridge);
        if (!junk.isEmpty())
            fake->sendData(junk);
        if (drop) {
            fake->closeDataConnections();
            QTRY_COMPARE_WITH_TIMEOUT(fake->dataConnections(), 2, kWait);
        }

        // One separator ends whatever record the junk left open; then a
        // record in the application's own form, sent until the bridge has
        // worked through the junk: the robot then gets exactly its values.
        // (A leading separator would add an empty record, which clears the
        // recognition flag for a moment and races the robot's request.)
        // qWaitFor, not QTRY: sending and asking must not run again once
        // the values came through.
        const QByteArray record = "0,1.5,2.5,3.5,4.5,5.5;";
        const QByteArray values = hex("82 00 00 00 00 96 00 FA 01 5E 01 C2 02 26");
        if (!drop)
            fake->sendData(";");
        QByteArray reply;
        [[maybe_unused]] const bool through = QTest::qWaitFor(
            [&] {
                fake->sendData(record);
                reply = ask(*robot, kJointData, 14);
                return reply == values;
            },
            kWait);
        QCOMPARE(reply.toHex(' '), values.toHex(' '));
        QCOMPARE(fake->dataConnections(), drop ? 2 : 1);
        QCOMPARE(fake->commandConnections(), 1);
        CHECKED(verifyRecovered(baseline));
        verifyShutdown(true);
    }

    // ---- the robot sends odd frames or goes away mid-exchange ----

    void robotFrames_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("closeAfter");

        QByteArray statuses;
        while (statuses.size() < 512)
            statuses += kStatus;
        QTest::newRow("0 bytes: connect and close") << QByteArray() << QByteArray() << true;
        QTest::newRow("1 byte 01") << hex("01") << QByteArray() << false;
        QTest::newRow("1 byte 02") << hex("02") << QByteArray() << false;
        QTest::newRow("1 byte FF") << hex("FF") << QByteArray() << false;
        QTest::newRow("512 NUL bytes") << QByteArray(512, '\0') << QByteArray() << false;
        QTest::newRow("512 bytes FF") << QByteArray(512, '\xff') << QByteArray() << false;
        // One receive is one request: only the first is answered.
        QTest::newRow("512 bytes of status requests") << statuses << kReady << false;
        QTest::newRow("half a request, then gone") << hex("01 01") << QByteArray() << true;
        QTest::newRow("request, gone before the reply") << kJointData << QByteArray() << true;
    }
    void robotFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QByteArray, reply);
        QFETCH(bool, closeAfter);

        CHECKED(startSteady());
        const Usage baseline = usage(*bridge);
        const int disconnects = bridge->logCount("Robot is disconnected, reconnect");

        if (!frame.isEmpty()) {
            QVERIFY(robot->send(frame));
            // Handled once its dump is in the log.
            QTRY_COMPARE_WITH_TIMEOUT(bridge->logCount(hexDumpLine(frame)), 1, kWait);
        }
        if (closeAfter) {
            robot->close();
            QTRY_COMPARE_WITH_TIMEOUT(bridge->logCount("Robot is disconnected, reconnect"), disconnects + 1, kWait);
        } else {
            QCOMPARE(robot->readExactly(reply.size()), reply);
            // Nothing else was sent: the next reply lines up.
            QCOMPARE(robot->request(kJointId, 4), hex("82 00 00 01"));
        }
        CHECKED(verifyRecovered(baseline));
        verifyShutdown(true);
    }

    void robotResetsBeforeReply()
    {
        CHECKED(startSteady());
        const Usage baseline = usage(*bridge);
        robot->close();
        QTRY_COMPARE_WITH_TIMEOUT(bridge->logCount("Robot is disconnected, reconnect"), 1, kWait);
        // Whether the reset is seen by the receive or by the send, the
        // bridge lives on and serves the next robot.
        auto ended = [&] {
            return bridge->logCount("Robot is disconnected, reconnect") + bridge->logCount("Robot server: failed to send");
        };
        for (int i = 0; i < 20; ++i) {
            const int before = ended();
            QVERIFY(QTest::qWaitFor(
                [&] { return sendAndReset(kJointData) && QTest::qWaitFor([&] { return ended() > before; }, 2000); },
                kWait));
        }
        qDebug("resets seen by the receive: %d, by the send: %d",
               bridge->logCount("Robot is disconnected, reconnect") - 1, bridge->logCount("Robot server: failed to send"));
        CHECKED(verifyRecovered(baseline));
        verifyShutdown(true);
    }

    void robotConnectsThousandTimes_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("connect, close") << QByteArray();
        QTest::newRow("connect, request, close unread") << kStatus;
    }
    void robotConnectsThousandTimes()
    {
        QFETCH(QByteArray, frame);

        CHECKED(startSteady());
        const Usage baseline = usage(*bridge);
        for (int i = 0; i < 1000; ++i) {
            QVERIFY2(QTest::qWaitFor([&] { return robot->connectTo("127.0.0.1", 5020, 1000); }, kWait),
                     qPrintable(QString("connection %1 failed").arg(i)));
            if (!frame.isEmpty())
                robot->send(frame);
            robot->close();
        }
        CHECKED(verifyRecovered(baseline));
        verifyShutdown(true);
    }

    // ---- another program holds port 5020 ----

    void robotPortTaken_data()
    {
        QTest::addColumn<bool>("freed");
        QTest::newRow("freed later") << true;
        QTest::newRow("still taken at shut-down") << false;
    }
    void robotPortTaken()
    {
        QFETCH(bool, freed);

        PortHolder holder;
        QVERIFY(holder.take(5020));
        QVERIFY(bridge->start(kSensorIp));
        QTRY_COMPARE_WITH_TIMEOUT(bridge->logCount("Robot server: failed to bind the socket"), 1, kWait);
        QCOMPARE(bridge->logCount("errno=98"), 1);

        // The sensor side comes up regardless; the retries leave nothing
        // open but the two sensor channels and the claim on the robot port,
        // and are told once, not each time.
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(bridge->socketCount(), 3, kWait);
        QCOMPARE(bridge->logCount("Robot server: failed to bind the socket"), 1);
        QCOMPARE(bridge->threadCount(), kBridgeThreads);

        if (freed) {
            holder.release();
            QTRY_COMPARE_WITH_TIMEOUT(status(*robot), kReady, kWait);
            QTRY_COMPARE_WITH_TIMEOUT(bridge->socketCount(), 5, kWait);
            QCOMPARE(bridge->threadCount(), kBridgeThreads);
        }
        verifyShutdown(true);
    }
};

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
