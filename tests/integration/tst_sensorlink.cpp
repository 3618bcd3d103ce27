// The bridge end to end: a real MainWindow between a fake sensor application
// and a robot client on loopback.
#include "fixtures/bridgeprobe.h"
#include "fixtures/fakesensor.h"
#include "fixtures/robotclient.h"
#include "fixtures/testenv.h"

#include <QtTest>

#include <csignal>
#include <memory>

namespace {

const QString kIp = "127.0.0.40";
const QByteArray kLoad1 = R"(<LIMA DIR="Request" CMD="Project_Load" FILE="1.u_p"/>)";
const QByteArray kOn = R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="on" />)";
const QByteArray kOff = R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="off" />)";

QByteArray load(const char* numberText)
{
    return QByteArray(R"(<LIMA DIR="Request" CMD="Project_Load" FILE=")") + numberText + R"(.u_p"/>)";
}

constexpr int kWait = 10000; // generous deadline for conditions

} // namespace

class TestSensorLink : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeSensor> sensor;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<BridgeProbe> probe;

    // The bridge with its sensor link up and the handshake done.
    void startBridge(const QString& projectId = "1", bool waitReady = true)
    {
        testenv::writeConfig(kIp, projectId, "1");
        window = std::make_unique<MainWindow>();
        probe = std::make_unique<BridgeProbe>(*window);
        // No refresh: its error boxes are modal and would hold the test.
        probe->timer().stop();
        if (waitReady)
            QTRY_VERIFY_WITH_TIMEOUT(probe->ombrixOk(), kWait);
    }

    QString log()
    {
        probe->flushDebugLog();
        return testenv::readDebugLog();
    }

private slots:
    void initTestCase()
    {
        std::signal(SIGPIPE, SIG_IGN);
        testenv::initResources();
    }

    void init()
    {
        sensor = std::make_unique<FakeSensor>(kIp);
        QVERIFY(sensor->listening());
    }

    void cleanup()
    {
        probe.reset();
        window.reset();
        sensor.reset();
    }

    void handshakeComesBeforeAnyEvent()
    {
        startBridge("1", false);
        // A request made while the link is still coming up waits its turn.
        probe->requestLaser(true);
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requestCount(), 3, kWait);
        QCOMPARE(sensor->requests(), (QList<QByteArray> {kLoad1, kOff, kOn}));
        QCOMPARE(kLoad1.size(), 53);
        QTRY_VERIFY_WITH_TIMEOUT(probe->laserOn(), kWait);
        QVERIFY(probe->ombrixOk());
        QVERIFY(!probe->error());
        QCOMPARE(probe->ombrixProgram().load(), 1);
        QVERIFY(probe->readingData());
        QVERIFY(probe->valuesThread());
        QTRY_COMPARE_WITH_TIMEOUT(sensor->dataClients(), 1, kWait);
        // In this loop's order; another loop's line (a late-starting robot
        // thread's priority line) may fall between them.
        const QString text = log();
        const int connected = text.indexOf("Connected to Ombrix\n");
        QVERIFY(connected >= 0);
        const int load = text.indexOf(QString(kLoad1) + "\n", connected);
        QVERIFY(load > connected);
        QVERIFY(text.indexOf("Ombrix project is ready\n", load) > load);
    }

    void refusedDefaultProject()
    {
        sensor->setScript([](const QByteArray&, int index) {
            return index == 0 ? FakeResponse::refuse() : FakeResponse::ack();
        });
        startBridge("000002", false);
        QTRY_VERIFY_WITH_TIMEOUT(probe->error() && probe->clientConnected(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Loading default project NOT OK\n"), kWait);
        QCOMPARE(sensor->requests(), QList<QByteArray> {load("000002")});
        QVERIFY(!probe->ombrixOk());
        QVERIFY(probe->showErrorOnce());
        QVERIFY(!probe->readingData());
        QVERIFY(!probe->valuesThread());

        // The open channel still serves laser and program requests.
        probe->requestLaser(true);
        QTRY_VERIFY_WITH_TIMEOUT(probe->laserOn(), kWait);
        QVERIFY(!probe->error());
        probe->robotProgram() = 5;
        probe->requestProgramSwitch();
        QTRY_COMPARE_WITH_TIMEOUT(probe->ombrixProgram().load(), 5, kWait);
        QCOMPARE(sensor->requests(), (QList<QByteArray> {load("000002"), kOn, load("5")}));
        QVERIFY(!probe->ombrixOk());
        QVERIFY(!probe->readingData());
    }

    void refusedAcquisitionOff()
    {
        sensor->setScript([](const QByteArray& request, int) {
            return request.contains("STATE=\"off\"") ? FakeResponse::refuse() : FakeResponse::ack();
        });
        startBridge("1", false);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Switching project off NOT OK\n"), kWait);
        QVERIFY(probe->error());
        QVERIFY(probe->showErrorOnce());
        QVERIFY(!probe->ombrixOk());
        QVERIFY(!probe->readingData());
        QCOMPARE(probe->ombrixProgram().load(), 1);
    }

    void reconnectLoadsDefaultProjectAgain()
    {
        startBridge();
        probe->requestLaser(true);
        QTRY_VERIFY_WITH_TIMEOUT(probe->laserOn(), kWait);
        std::thread* dataThread = probe->valuesThread();
        QVERIFY(dataThread);

        sensor->clearRequests();
        sensor->closeCommandConnections();
        // The idle loop sees the close itself; no request is needed.
        QTRY_COMPARE_WITH_TIMEOUT(sensor->commandConnections(), 2, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(sensor->requestCount() >= 2, kWait);
        QCOMPARE(sensor->requests().mid(0, 2), (QList<QByteArray> {kLoad1, kOff}));
        QTRY_VERIFY_WITH_TIMEOUT(probe->ombrixOk(), kWait);
        QVERIFY(!probe->laserOn());
        QCOMPARE(probe->valuesThread(), dataThread);
        QVERIFY(probe->clientConnected());
        QVERIFY(log().contains("Ombrix client: connection lost. Reconnecting\n"));
    }

    void robotDrivesTheSensor()
    {
        startBridge();
        RobotClient robot;
        QVERIFY(robot.connectTo());

        QCOMPARE(robot.request(RobotClient::hex("02 01 13 01"), 1), RobotClient::hex("82"));
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requests().value(2), kOn, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!probe->error(), kWait);
        QCOMPARE(robot.request(RobotClient::hex("01 01 06 00"), 4), RobotClient::hex("82 00 18 00"));

        QCOMPARE(robot.request(RobotClient::hex("02 01 10 07"), 1), RobotClient::hex("82"));
        QTRY_COMPARE_WITH_TIMEOUT(probe->ombrixProgram().load(), 7, kWait);
        QCOMPARE(sensor->requests().value(3), load("7"));
        QCOMPARE(robot.request(RobotClient::hex("01 01 10 00"), 4), RobotClient::hex("82 00 00 07"));

        // Values streamed by the sensor reach the robot scaled by 100.
        sensor->sendData("0,1.25,-3.5,4,0.5,12;");
        QTRY_COMPARE_WITH_TIMEOUT(probe->values().z, -3.5, kWait);
        QCOMPARE(robot.request(RobotClient::hex("01 06 00 00"), 14),
                 RobotClient::hex("82 00 00 00 00 7D FE A2 01 90 00 32 04 B0"));

        QCOMPARE(robot.request(RobotClient::hex("02 01 06 00"), 1), RobotClient::hex("82"));
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requests().value(4), kOff, kWait);
        QCOMPARE(robot.request(RobotClient::hex("01 01 06 00"), 4), RobotClient::hex("82 00 08 40"));
    }

    void refusedProgramSwitchChangesNothing()
    {
        sensor->setScript([](const QByteArray& request, int) {
            return request.contains("FILE=\"9.u_p\"") ? FakeResponse::refuse() : FakeResponse::ack();
        });
        startBridge();
        probe->robotProgram() = 9;
        probe->requestProgramSwitch();
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Bad project name\n"), kWait);
        QCOMPARE(probe->ombrixProgram().load(), 1);
        QVERIFY(probe->ombrixOk());
        QVERIFY(!probe->error());
        QVERIFY(!probe->showErrorOnce());
        QCOMPARE(sensor->commandConnections(), 1);
    }

    // The channel closes while a request waits for its reply (a restarting
    // sensor application): the request is not lost but made again after the
    // handshake of the next connection, and no error is shown.
    void channelClosesDuringARequest_data()
    {
        QTest::addColumn<bool>("programSwitch");
        QTest::newRow("acquisition on") << false;
        QTest::newRow("program switch") << true;
    }
    void channelClosesDuringARequest()
    {
        QFETCH(bool, programSwitch);
        // The third request is answered by closing the channel: 0 bytes read.
        sensor->setScript([](const QByteArray&, int index) {
            return index == 2 ? FakeResponse::close() : FakeResponse::ack();
        });
        startBridge();
        QTRY_VERIFY_WITH_TIMEOUT(probe->ombrixOk(), kWait);
        if (programSwitch) {
            probe->robotProgram() = 4;
            probe->requestProgramSwitch();
        } else {
            probe->requestLaser(true);
        }
        const QByteArray request = programSwitch ? load("4") : kOn;
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requestCount(), 6, kWait);
        QCOMPARE(sensor->requests(), (QList<QByteArray> {kLoad1, kOff, request, kLoad1, kOff, request}));
        QCOMPARE(sensor->commandConnections(), 2);
        QVERIFY(log().contains("Ombrix client: connection lost. Reconnecting\n"));
        QTRY_VERIFY_WITH_TIMEOUT(programSwitch ? probe->ombrixProgram() == 4 : bool(probe->laserOn()), kWait);
        QVERIFY(probe->ombrixOk());
        QVERIFY(!probe->error());
        QVERIFY(!probe->showErrorOnce());
    }

    // Both laser requests wait while the reply to a program switch comes
    // late; the next pass makes them in the order they came, so the last
    // one decides.
    void laserRequestsInOnePassLastDecides_data()
    {
        QTest::addColumn<bool>("lastOn");
        QTest::newRow("on, then off: ends off") << false;
        QTest::newRow("off, then on: ends on") << true;
    }
    void laserRequestsInOnePassLastDecides()
    {
        QFETCH(bool, lastOn);
        sensor->setScript([](const QByteArray& request, int) {
            if (request.contains("FILE=\"3.u_p\"")) {
                FakeResponse r = FakeResponse::reply(R"(<LIMA DIR="ReplyOk" CMD="Project_Load" />)", 0);
                r.splitDelayMs = 1000;
                return r;
            }
            return FakeResponse::ack();
        });
        startBridge();
        probe->robotProgram() = 3;
        probe->requestProgramSwitch();
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requestCount(), 3, kWait);
        probe->requestLaser(!lastOn);
        probe->requestLaser(lastOn);
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requestCount(), 5, kWait);
        QCOMPARE(sensor->requests().mid(3), (lastOn ? QList<QByteArray> {kOff, kOn} : QList<QByteArray> {kOn, kOff}));
        QTRY_COMPARE_WITH_TIMEOUT(probe->laserOn().load(), lastOn, kWait);
    }

    void silentPeerDoesNotHoldDisconnectOrShutdown()
    {
        sensor->setScript([](const QByteArray&, int index) {
            return index == 0 ? FakeResponse::silent() : FakeResponse::ack();
        });
        startBridge("1", false);
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requestCount(), 1, kWait);
        probe->connectToOmbrix(); // Disconnect while a reply is awaited
        QCOMPARE(probe->ui()->pushButtonConnect->text(), QString("Connect"));
        QTRY_VERIFY_WITH_TIMEOUT(!probe->clientRunning(), kWait);
        QVERIFY(probe->error());
        QVERIFY(!probe->clientConnected());
        QVERIFY(!probe->ombrixOk());

        // Connect again and close the window while the reply is awaited.
        sensor->setScript([](const QByteArray&, int) { return FakeResponse::silent(); });
        probe->connectToOmbrix();
        QTRY_COMPARE_WITH_TIMEOUT(sensor->requestCount(), 2, kWait);
        probe.reset();
        window.reset(); // returns: the wait for the reply honours the exit flag
        QVERIFY(testenv::readDebugLog().contains("Disconnecting from Ombrix\n"));
    }

    void connectCyclesKeepOneLoopAndOneDataThread()
    {
        startBridge();
        for (int cycle = 0; cycle < 4; ++cycle) {
            probe->connectToOmbrix(); // Disconnect
            // A second click: another Disconnect while the loop is still
            // stopping, or a Connect when its exit was already complete
            // (the loop ends at once); then one more click stops that loop.
            probe->connectToOmbrix();
            if (probe->ui()->pushButtonConnect->text() == "Disconnect")
                probe->connectToOmbrix();
            QCOMPARE(probe->ui()->pushButtonConnect->text(), QString("Connect"));
            QTRY_VERIFY_WITH_TIMEOUT(!probe->clientRunning(), kWait);
            QVERIFY(!probe->readingData());
            QVERIFY(!probe->valuesThread());
            QTRY_COMPARE_WITH_TIMEOUT(sensor->commandClients() + sensor->dataClients(), 0, kWait);

            probe->connectToOmbrix(); // Connect
            probe->connectToOmbrix(); // a quick second click is a Disconnect, never a second loop
            // A third click is a Connect only once that loop has ended, which
            // may already be so (its connect attempt ends at once on exit);
            // then one more click stops the new loop.
            probe->connectToOmbrix();
            if (probe->ui()->pushButtonConnect->text() == "Disconnect")
                probe->connectToOmbrix();
            QCOMPARE(probe->ui()->pushButtonConnect->text(), QString("Connect"));
            QTRY_VERIFY_WITH_TIMEOUT(!probe->clientRunning(), kWait);
            probe->connectToOmbrix();
            QCOMPARE(probe->ui()->pushButtonConnect->text(), QString("Disconnect"));
            QTRY_VERIFY_WITH_TIMEOUT(probe->ombrixOk() && sensor->dataClients() == 1, kWait);
            QVERIFY(sensor->commandClients() <= 1);
        }
        QCOMPARE(sensor->dataClients(), 1);
        QCOMPARE(sensor->commandClients(), 1);
    }

    void connectFailuresAreLogged_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("line");
        QTest::newRow("refused") << "127.0.0.43"
                                 << "Failed to build a connection to Ombrix. Retry " + QString::number(ECONNREFUSED) + " 0 ";
        // Never the broadcast address that inet_addr would make of it.
        QTest::newRow("not an address") << "not-an-ip"
                                        << "Failed to build a connection to Ombrix. Retry " + QString::number(EINVAL) + " 0 ";
    }
    void connectFailuresAreLogged()
    {
        QFETCH(QString, address);
        QFETCH(QString, line);
        testenv::writeConfig(address, "1", "1");
        {
            MainWindow w;
            BridgeProbe p(w);
            p.timer().stop();
            QTRY_VERIFY_WITH_TIMEOUT(testenv::readDebugLog().count(line) >= 2 || (p.flushDebugLog(), false), kWait);
            QVERIFY(p.clientRunning());
            QVERIFY(!p.clientConnected());
            QVERIFY(!p.error());
            p.connectToOmbrix();
            QTRY_VERIFY_WITH_TIMEOUT(!p.clientRunning(), kWait);
            // The end leaves the link in error whether or not it ever connected.
            QVERIFY(p.error());
            QVERIFY(!p.clientConnected());
            QVERIFY(!p.ombrixOk());
        }
        QCOMPARE(sensor->commandConnections(), 0);
    }
};

QTEST_MAIN(TestSensorLink)
#include "tst_sensorlink.moc"
