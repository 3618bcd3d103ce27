// The bridge tells the robot the truth about its sensor links. The real
// program runs as a child process between a robot client and a fake sensor
// application on loopback; the application restarts, its host loses power or
// its cable, a channel drops or its stream falls silent. For each fault: what
// the robot is told while the peer is away, when the bridge is back after the
// peer returned, and that no robot request made meanwhile was lost. Vanished
// hosts are made by the kernel: iptables drops every packet of the fake's
// address, so neither a FIN nor a reset reaches the bridge.
#include "fixtures/bridgesuite.h"
#include "fixtures/linkscenario.h"
#include "fixtures/netfault.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Addresses of this file's fakes only; nothing else in the suite uses them.
const QString kSensorIp = "127.0.0.100";
const QString kPairsIp = "127.0.0.101";
const QString kCutIp = "127.0.0.102";
const QString kLineEndIp = "127.0.0.103";

constexpr int kWait = 10000;     // generous deadline for conditions
constexpr int kCleanClose = 3000; // told within, when the peer closed its side
constexpr int kVanished = 15000;  // told within, when the peer's host vanished
constexpr int kBack = 10000;      // back within, after the peer returned

// Joint-data measurement status.
constexpr int kRecognised = 0;
constexpr int kLinkNotReady = 1;
constexpr int kNotRecognised = 12;

// The measurement status and the five values of a joint-data reply, as the
// robot reads them (each value times 100).
struct JointData {
    int status = -1;
    int value[5] = {0, 0, 0, 0, 0}; // X, Z, width, Z difference, area
};

JointData jointData(RobotClient& robot)
{
    const QByteArray reply = ask(robot, kJointData, 14);
    JointData j;
    if (reply.size() != 14)
        return j;
    j.status = quint8(reply[1]);
    for (int i = 0; i < 5; ++i)
        j.value[i] = qint16(quint16(quint8(reply[4 + 2 * i]) << 8 | quint8(reply[5 + 2 * i])));
    return j;
}

// The application's stream in the peer scenarios: one recognised record every
// 20 ms whose X tells which life of the application sent it.
FakeStream generationStream(std::shared_ptr<std::atomic<int>> generation)
{
    return [generation](quint64) { return "0," + QByteArray::number(generation->load()) + ",3,4,0.5,2;"; };
}

// The stimulus gap between two robot frames, not a wait for a condition.
void spinMicroseconds(qint64 us)
{
    QElapsedTimer t;
    t.start();
    while (t.nsecsElapsed() < us * 1000) {
    }
}

// ---- the peer scenarios ----

enum class Fault {
    Restart,      // the application closes both channels and is back at once
    PowerLoss,    // the host vanishes; its sockets die without a word
    CablePull,    // the host is cut off; the application lives on and keeps sending
    DataClosed,   // only the data channel closed, no listener on it for a while
    DataCut,      // only the data channel's packets vanish
    StreamSilent, // the stream stops; both connections stay
};

enum class Phase {
    Idle,        // acquisition off
    Request,     // a laser-on is on its way to the application when it goes
    Acquisition, // acquisition on, records flowing
};

struct Scenario {
    Fault fault;
    Phase phase;
    QByteArray toldStatus; // status reply while the peer is away; empty: not asked
    int toldMeasure;       // joint-data status meanwhile; -1: not asked
    int toldWithinMs;
    QList<QByteArray> outageFrames;  // robot requests made while the peer is away
    QStringList expectedRequests;    // what the application receives after its handshake
    QByteArray backStatus;           // status once the bridge is back
    int backWithinMs;
};

struct Figures {
    QString scenario;
    qint64 toldMs = -1; // -1: not within the deadline
    qint64 backMs = -1;
    int lost = -1;
};

} // namespace

Q_DECLARE_METATYPE(Scenario)

class TestLinkFaults : public BridgeSuite
{
    Q_OBJECT

    QList<Figures> figures;

    void startBridge(const QString& ip)
    {
        QVERIFY(bridge->start(ip));
        QTRY_COMPARE_WITH_TIMEOUT(ask(*robot, kStatus, 4), kReadyOff, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fake->dataClients(), 1, kWait);
    }

public:
    // Each test makes its own sensor application, on an address of its own.
    TestLinkFaults() : BridgeSuite(BRIDGE_EXECUTABLE, {}) {}

private slots:
    void cleanupTestCase()
    {
        if (figures.isEmpty())
            return;
        auto ms = [](qint64 v) { return v < 0 ? QString("never") : QString::number(v); };
        int width = 8;
        for (const Figures& f : figures)
            width = std::max(width, int(f.scenario.size()));
        auto line = [width](const QString& a, const QString& b, const QString& c, const QString& d) {
            return QString("%1 | %2 | %3 | %4").arg(a, -width).arg(b, 9).arg(c, 9).arg(d, 13);
        };
        qDebug().noquote() << "link faults: time until the robot was told, until back after the peer returned";
        qDebug().noquote() << line("scenario", "told (ms)", "back (ms)", "requests lost");
        for (const Figures& f : figures)
            qDebug().noquote() << line(f.scenario, ms(f.toldMs), ms(f.backMs),
                                       f.lost < 0 ? QString("?") : QString::number(f.lost));
    }

    // ---- the peer goes away and comes back ----

    void peerFault_data()
    {
        QTest::addColumn<Scenario>("s");
        using L = QList<QByteArray>;

        // fault, phase,
        //   told: status, joint-data status, within;
        //   robot requests meanwhile, what the application then receives;
        //   back: status, within
        QTest::newRow("application restart while idle")
            << Scenario {Fault::Restart, Phase::Idle, kDownOff, -1, kCleanClose, L {}, {}, kReadyOff, kBack};
        // The application goes while the bridge waits for its answer.
        QTest::newRow("application restart during a request")
            << Scenario {Fault::Restart, Phase::Request, kDownOn,  -1, kCleanClose,
                         L {}, {"acquisition on"}, kReadyOn, kBack};
        // The robot's laser-on is made again on the new connection.
        QTest::newRow("application restart during acquisition")
            << Scenario {Fault::Restart, Phase::Acquisition, kDownOn, -1, kCleanClose,
                         L {}, {"acquisition on"}, kReadyOn, kBack};
        QTest::newRow("host power loss while idle, laser and program asked meanwhile")
            << Scenario {Fault::PowerLoss, Phase::Idle, kDownOff, kLinkNotReady, kVanished,
                         L {kLaserOn, setJointId(7)}, {"load 7.u_p", "acquisition on"}, kReadyOn, kBack};
        QTest::newRow("host power loss during acquisition")
            << Scenario {Fault::PowerLoss, Phase::Acquisition, kDownOn, kLinkNotReady, kVanished,
                         L {}, {"acquisition on"}, kReadyOn, kBack};
        // The handshake's acquisition off already is the robot's latest laser request.
        QTest::newRow("cable pull during acquisition, laser off and program asked meanwhile")
            << Scenario {Fault::CablePull, Phase::Acquisition, kDownOn, kLinkNotReady, kVanished,
                         L {kLaserOff, setJointId(9)}, {"load 9.u_p"}, kReadyOff, kBack};
        // The command link stays up: requests go straight to the application.
        QTest::newRow("data channel closed, command channel up")
            << Scenario {Fault::DataClosed, Phase::Idle, kReadyOff, kLinkNotReady, kCleanClose,
                         L {setJointId(7)}, {"load 7.u_p"}, kReadyOff, kBack};
        QTest::newRow("data channel cut, command channel up")
            << Scenario {Fault::DataCut, Phase::Idle, kReadyOff, kLinkNotReady, kVanished,
                         L {setJointId(7)}, {"load 7.u_p"}, kReadyOff, kBack};
        // DataTimeoutMs 1000, the default.
        QTest::newRow("stream falls silent during acquisition")
            << Scenario {Fault::StreamSilent, Phase::Acquisition, kReadyOn, kLinkNotReady, kCleanClose,
                         L {kLaserOn}, {"acquisition on"}, kReadyOn, kBack};
    }
    void peerFault()
    {
        QFETCH(Scenario, s);
        const bool kernelFault = s.fault == Fault::PowerLoss || s.fault == Fault::CablePull || s.fault == Fault::DataCut;
        if (kernelFault && !NetFault::unavailable().isEmpty())
            QSKIP(qPrintable("no vanished host here: " + NetFault::unavailable()));
        const bool newApplication = s.fault == Fault::Restart || s.fault == Fault::PowerLoss;
        const bool commandLinkStays =
            s.fault == Fault::DataClosed || s.fault == Fault::DataCut || s.fault == Fault::StreamSilent;

        Figures result;
        result.scenario = QTest::currentDataTag();
        auto generation = std::make_shared<std::atomic<int>>(1);
        auto newFake = [&] {
            fake = std::make_unique<FakeSensor>(kSensorIp);
            fake->startStream(20, generationStream(generation));
            return fake->listening();
        };
        QVERIFY(newFake());
        if (s.phase == Phase::Request) {
            // The application goes instead of answering the laser-on.
            fake->setScript([](const QByteArray& request, int) {
                return describe(request) == "acquisition on" ? FakeResponse::close() : FakeResponse::ack();
            });
        }
        startBridge(kSensorIp);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(jointData(*robot).value[0], 100, kWait);
        if (s.phase == Phase::Acquisition) {
            QCOMPARE(ask(*robot, kLaserOn, 1), kAck);
            QTRY_COMPARE_WITH_TIMEOUT(lastAcquisition(*fake), QString("acquisition on"), kWait);
            QTRY_COMPARE_WITH_TIMEOUT(ask(*robot, kStatus, 4), kReadyOn, kWait);
        }
        QCOMPARE(jointData(*robot).status, kRecognised);
        const int commandConnections = fake->commandConnections();
        int mark = fake->requestCount();

        // ---- the fault ----
        NetFault cut(kSensorIp, s.fault == Fault::DataCut ? FakeSensor::kDataPort : 0);
        QElapsedTimer sinceFault;
        sinceFault.start();
        bool returned = false;
        switch (s.fault) {
        case Fault::Restart:
            if (s.phase == Phase::Request) {
                QCOMPARE(ask(*robot, kLaserOn, 1), kAck);
                QTRY_VERIFY_WITH_TIMEOUT(fake->requestCount() > mark, kWait);
            }
            generation->store(2);
            fake.reset();
            QVERIFY(newFake());
            mark = 0;
            returned = true;
            break;
        case Fault::PowerLoss:
            QVERIFY2(cut.drop(), qPrintable(cut.error()));
            fake->abortConnections();
            fake.reset();
            break;
        case Fault::CablePull:
        case Fault::DataCut:
            QVERIFY2(cut.drop(), qPrintable(cut.error()));
            break;
        case Fault::DataClosed:
            fake->stopListening();
            fake->closeDataConnections();
            break;
        case Fault::StreamSilent:
            fake->stopStream();
            break;
        }
        QElapsedTimer sinceReturn;
        sinceReturn.start();

        // ---- what the robot is told meanwhile ----
        // A new application has had its handshake before anything else.
        auto backNow = [&] {
            if (newApplication && described(fake->requests()).mid(0, 2) != kHandshake)
                return false;
            const QByteArray status = ask(*robot, kStatus, 4);
            const JointData j = jointData(*robot);
            return status == s.backStatus && j.status == kRecognised && j.value[0] == 100 * generation->load();
        };
        auto toldNow = [&] {
            bool told = s.toldStatus.isEmpty() || ask(*robot, kStatus, 4) == s.toldStatus;
            told = told && (s.toldMeasure < 0 || jointData(*robot).status == s.toldMeasure);
            // An application back at once may be served before the robot
            // asks: then being back is what the robot must be told. Back
            // means the new application has had its handshake.
            return told || (returned && backNow());
        };
        if (QTest::qWaitFor(toldNow, s.toldWithinMs))
            result.toldMs = sinceFault.elapsed();
        for (const QByteArray& frame : s.outageFrames)
            QCOMPARE(ask(*robot, frame, 1), kAck);

        // ---- the peer returns ----
        if (!returned) {
            generation->store(2);
            switch (s.fault) {
            case Fault::PowerLoss:
                QVERIFY2(cut.lift(), qPrintable(cut.error()));
                QVERIFY(newFake());
                mark = 0;
                break;
            case Fault::CablePull:
            case Fault::DataCut:
                QVERIFY2(cut.lift(), qPrintable(cut.error()));
                break;
            case Fault::DataClosed:
                QVERIFY(fake->startListening());
                break;
            case Fault::StreamSilent:
                fake->startStream(20, generationStream(generation));
                break;
            case Fault::Restart:
                break;
            }
            sinceReturn.restart();
        }
        if (QTest::qWaitFor(backNow, s.backWithinMs))
            result.backMs = sinceReturn.elapsed();

        // ---- no request lost ----
        QStringList received;
        [[maybe_unused]] const bool delivered = QTest::qWaitFor(
            [&] {
                received = afterLastHandshake(described(fake->requests(), mark));
                return received == s.expectedRequests;
            },
            kWait);
        QStringList missing = s.expectedRequests;
        for (const QString& r : received)
            missing.removeOne(r);
        result.lost = int(missing.size());
        figures << result;
        qDebug("told after %lld ms, back after %lld ms, requests lost: %d", result.toldMs, result.backMs,
               result.lost);

        const QByteArray toldText =
            (s.toldStatus.isEmpty() ? QByteArray() : "status " + s.toldStatus.toHex(' ') + " ")
            + (s.toldMeasure < 0 ? QByteArray() : "joint-data status " + QByteArray::number(s.toldMeasure));
        QVERIFY2(result.toldMs >= 0, qPrintable(QString("the robot was not told %1 within %2 ms; last status %3, "
                                                        "joint-data status %4")
                                                    .arg(QString(toldText))
                                                    .arg(s.toldWithinMs)
                                                    .arg(QString(ask(*robot, kStatus, 4).toHex(' ')))
                                                    .arg(jointData(*robot).status)));
        QVERIFY2(result.backMs >= 0,
                 qPrintable(QString("not back within %1 ms: status %2 (want %3), joint data %4 with X %5 (want 0, %6); "
                                    "the application received %7")
                                .arg(s.backWithinMs)
                                .arg(QString(ask(*robot, kStatus, 4).toHex(' ')))
                                .arg(QString(s.backStatus.toHex(' ')))
                                .arg(jointData(*robot).status)
                                .arg(jointData(*robot).value[0])
                                .arg(100 * generation->load())
                                .arg(described(fake->requests(), mark).join(", "))));
        QCOMPARE(received, s.expectedRequests);
        if (commandLinkStays)
            QCOMPARE(fake->commandConnections(), commandConnections);
    }

    // ---- laser on and off a few milliseconds apart: the last one decides ----

    void laserPairs_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("last");
        QTest::newRow("on then off ends off") << kLaserOn << kLaserOff;
        QTest::newRow("off then on ends on") << kLaserOff << kLaserOn;
    }
    void laserPairs()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, last);
        const QString from = first == kLaserOn ? "acquisition on" : "acquisition off";
        const QString want = last == kLaserOn ? "acquisition on" : "acquisition off";
        const QByteArray wantStatus = last == kLaserOn ? kReadyOn : kReadyOff;

        fake = std::make_unique<FakeSensor>(kPairsIp);
        QVERIFY(fake->listening());
        startBridge(kPairsIp);
        if (QTest::currentTestFailed())
            return;
        // Each pair starts from the state its first request asks for.
        QCOMPARE(ask(*robot, first, 1), kAck);
        QTRY_COMPARE_WITH_TIMEOUT(lastAcquisition(*fake), from, kWait);

        constexpr int kPairs = 40;
        QStringList wrong;
        for (int pair = 0; pair < kPairs; ++pair) {
            // Gaps of 1 to 9 ms, so the second request lands at every point
            // of the command loop's pass.
            const qint64 gapUs = 1000 + (pair % 9) * 1000;
            QElapsedTimer sent;
            sent.start();
            QCOMPARE(ask(*robot, first, 1), kAck);
            spinMicroseconds(gapUs - sent.nsecsElapsed() / 1000);
            QCOMPARE(ask(*robot, last, 1), kAck);

            // Settled: the application's requests have not changed for 300 ms.
            int count = -1;
            QElapsedTimer quiet;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    const int now = fake->requestCount();
                    if (now != count) {
                        count = now;
                        quiet.start();
                    }
                    return quiet.elapsed() >= 300;
                },
                5000));
            const QString state = lastAcquisition(*fake);
            const QByteArray status = ask(*robot, kStatus, 4);
            if (state != want || status != wantStatus)
                wrong << QString("pair %1 (gap %2 ms): application %3, robot told %4")
                             .arg(pair)
                             .arg(gapUs / 1000)
                             .arg(state, QString(status.toHex(' ')));
        }
        qDebug("pairs ending in the wrong state: %d of %d", int(wrong.size()), kPairs);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("\n")));
    }

    // ---- records cut by reads: no reply mixes two records ----

    void recordsCutByReads()
    {
        // Record n: every field follows from m = n % 200 + 1, and each
        // record differs from the one before in every field. The text goes
        // out in writes of 1.4 to 1.5 KB that end anywhere, mostly inside a
        // record: reads of 512 bytes cut records, and so does the end of
        // each write, where the bridge rests until the next one.
        struct Text {
            QByteArray pending;
            quint64 n = 0;
        };
        auto text = std::make_shared<Text>();
        auto burst = [text](quint64 tick) {
            const int size = 1400 + int(tick * 37 % 97);
            while (text->pending.size() < size) {
                const int m = int(text->n++ % 200) + 1;
                text->pending += "0," + QByteArray::number(m) + "," + QByteArray::number(m) + ".5,"
                    + QByteArray::number(m + 100) + ",-" + QByteArray::number(m) + ","
                    + QByteArray::number(m * 0.5) + ";";
            }
            const QByteArray bytes = text->pending.left(size);
            text->pending.remove(0, size);
            return bytes;
        };
        // Read back from a reply: X, Z, width, Z difference, area times 100.
        auto consistent = [](const JointData& j) {
            const int m = j.value[0] / 100;
            return m >= 1 && m <= 200 && j.value[0] == 100 * m && j.value[1] == 100 * m + 50
                && j.value[2] == 100 * m + 10000 && j.value[3] == -100 * m && j.value[4] == 50 * m;
        };

        fake = std::make_unique<FakeSensor>(kCutIp);
        QVERIFY(fake->listening());
        fake->startStream(2, burst);
        startBridge(kCutIp);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(fake->streamTicks() > 100, kWait);

        int recognised = 0;
        QStringList mixed;
        for (int i = 0; i < 3000; ++i) {
            const JointData j = jointData(*robot);
            if (j.status != kRecognised)
                continue;
            ++recognised;
            if (!consistent(j) && mixed.size() < 10)
                mixed << QString("%1 %2 %3 %4 %5").arg(j.value[0]).arg(j.value[1]).arg(j.value[2]).arg(j.value[3]).arg(
                    j.value[4]);
            else if (!consistent(j))
                mixed << QString();
        }
        qDebug("replies with status 0: %d, of them mixing records: %d", recognised, int(mixed.size()));
        QVERIFY2(recognised >= 300, "too few recognised measurements to judge");
        QVERIFY2(mixed.isEmpty(), qPrintable("values no record held (X Z width Zdiff area, times 100): "
                                             + mixed.mid(0, 10).join("; ")));
    }

    // ---- white space around records is not a record ----

    void lineEndsAfterRecords_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("CR LF after each record") << QByteArray("1,1.5,2.5,3.5,4.5,5.5;\r\n");
        QTest::newRow("LF after each record") << QByteArray("1,1.5,2.5,3.5,4.5,5.5;\n");
        QTest::newRow("blank and tab after each record") << QByteArray("1,1.5,2.5,3.5,4.5,5.5; \t");
        QTest::newRow("CR LF before each record") << QByteArray("\r\n1,1.5,2.5,3.5,4.5,5.5;");
    }
    void lineEndsAfterRecords()
    {
        QFETCH(QByteArray, record);

        fake = std::make_unique<FakeSensor>(kLineEndIp);
        QVERIFY(fake->listening());
        // One record a write: each read ends right after the white space.
        fake->startStream(2, [record](quint64) { return record; });
        startBridge(kLineEndIp);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(jointData(*robot).value[0], 150, kWait);

        int notRecognised = 0;
        int recognised = 0;
        for (int i = 0; i < 1000; ++i) {
            const int status = jointData(*robot).status;
            notRecognised += status == kNotRecognised;
            recognised += status == kRecognised;
        }
        qDebug("not recognised: %d, reported as recognised: %d", notRecognised, recognised);
        QCOMPARE(recognised, 0);
        QVERIFY(notRecognised >= 900);
    }
};

QTEST_MAIN(TestLinkFaults)
#include "tst_linkfaults.moc"
