// The robot link of a real bridge: the frame handler on the shared state, and
// the server on port 5020 with a robot client on loopback.
#include "fixtures/bridgeprobe.h"
#include "fixtures/portholder.h"
#include "fixtures/robotclient.h"
#include "fixtures/testenv.h"

#include <QMessageBox>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using syncevent::WaitForEvent;

namespace {

const char* const kSensorIp = "127.0.0.10";

// The temporary Latin-1 array lives until the end of the full expression, so the pointer stays
// valid for the whole call. Taking a QString lets fetched table columns and plain literals share
// one helper.
QByteArray hex(const QString& text)
{
    return RobotClient::hex(text.toLatin1().constData());
}

// A wait with timeout 0 returns at once, and it also takes the event: laserCommands finds activate
// set in one step and clear in a later one with no reset in between. Ask once per expected event;
// a second call would report false.
bool eventSet(syncevent::syncevent_t ev)
{
    return WaitForEvent(ev, 0) == 0;
}

// The sensor command loop is stopped so that nothing but the test writes the
// sensor-side state or takes the events.
std::unique_ptr<MainWindow> startBridge(bool debugLog)
{
    // Written before the window is built, so that the bridge starts with this sensor address and
    // log setting.
    testenv::writeConfig(kSensorIp, "1", debugLog ? "1" : "0");
    auto w = std::make_unique<MainWindow>();
    BridgeProbe probe(*w);
    // On a running client this call is what stops it, hence the check first. The loop may still be
    // winding up when the function returns, so callers wait with sensorLinkStopped() before they
    // touch the shared state.
    if (probe.clientRunning())
        probe.connectToOmbrix();
    return w;
}

// False when the loop still runs after 5 seconds. sharedBridge() and freshBridge() turn that into
// a null pointer, which the tests check before they use the bridge.
bool sensorLinkStopped(MainWindow& w)
{
    BridgeProbe probe(w);
    return QTest::qWaitFor([&] { return !probe.clientRunning(); }, 5000);
}

// Puts back the state that the literal replies in the tests are built on: error set, laser off and
// program 0 give 82 01 00 40 for a status request. Call it only once the sensor loop has stopped,
// or the loop could overwrite these values. The data link flag is not among them;
// jointDataRecognition, which raises it, lowers it before its last check.
void resetState(MainWindow& w)
{
    BridgeProbe probe(w);
    probe.ombrixOk() = false;
    probe.error() = true;
    probe.laserOn() = false;
    probe.ombrixProgram() = 0;
    probe.robotProgram() = -1;
    probe.setValues(0, 0, 0, 0, 0, false);
    probe.setScannerOk(false);
    // The results are dropped on purpose: these calls take events left set by an earlier test,
    // which would otherwise count against the next one.
    eventSet(probe.activateEvent());
    eventSet(probe.deactivateEvent());
    eventSet(probe.switchEvent());
}

// An offset into the log for logSince(). Flushing first puts lines still held back before the
// offset, so that they are not taken for output of the step under test.
int logSize(MainWindow& w)
{
    BridgeProbe(w).flushDebugLog();
    return testenv::readDebugLog().size();
}

// What the robot handler logged since `from`: a loop's start line (its
// priority) is left out, as a loop that starts late writes it at any time.
QString logSince(MainWindow& w, int from)
{
    BridgeProbe(w).flushDebugLog();
    // Splitting and joining keeps the final newline: "a\n" becomes "a" and an empty text, and
    // joins to "a\n" again. A line that is filtered out takes its own newline with it, so the
    // expected texts can be compared exactly.
    QStringList lines = testenv::readDebugLog().mid(from).split('\n');
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString& line) {
                                   return line.startsWith("robot link: ") || line.startsWith("sensor command: ")
                                       || line.startsWith("sensor data: ");
                               }),
                lines.end());
    return lines.join('\n');
}

// Connects once the server listens afresh: a robot that connected before the
// previous connection was wound up would land on the old listening socket.
bool connectRobot(MainWindow& w, RobotClient& client)
{
    // The waits run in this order, each only if the one before succeeded. The last is needed
    // because a successful connect only means that the kernel finished the handshake; the bridge
    // may not have accepted yet, and a test that looks at its state at once would race with it.
    BridgeProbe probe(w);
    return QTest::qWaitFor([&] { return !probe.robotServerConnected(); }, 5000)
        && QTest::qWaitFor([&] { return client.connectTo("127.0.0.1", 5020, 1000); }, 5000)
        && QTest::qWaitFor([&] { return probe.robotServerConnected().load(); }, 5000);
}

} // namespace

// Checks the robot protocol at two levels. Handler tests set the shared state through BridgeProbe,
// call processRobotRequest() directly and compare reply, flags, events and log. Server tests send
// the same kind of frames through a RobotClient, which adds what only the socket shows: receive
// boundaries, reconnects, waiting robots, shut-down and a port in use. Bridge and robot clients
// live in one process, so a test can read the bridge's state right after a reply.
class TestRobotLink : public QObject
{
    Q_OBJECT

    // One bridge with debug logging serves the tests that need no fresh start.
    std::unique_ptr<MainWindow> m_shared;

    // Builds the bridge on first use and resets its state on each successful call. Tests must
    // therefore set their own flags after this call, not before. Null means that the sensor loop
    // did not stop in time.
    MainWindow* sharedBridge()
    {
        if (!m_shared) {
            m_shared = startBridge(true);
            if (!sensorLinkStopped(*m_shared))
                return nullptr;
        }
        resetState(*m_shared);
        return m_shared.get();
    }

    // For tests that need a log of their own or that destroy the bridge. The caller owns the
    // result; the next sharedBridge() call builds a new shared one.
    std::unique_ptr<MainWindow> freshBridge(bool debugLog)
    {
        m_shared.reset(); // frees port 5020
        auto w = startBridge(debugLog);
        if (!sensorLinkStopped(*w))
            return nullptr;
        resetState(*w);
        return w;
    }

private slots:
    void initTestCase()
    {
        // Robot and bridge share this process, and either may write to a connection the other has
        // closed. By default the signal raised by such a write would end the whole test run;
        // ignored, the write just fails.
        std::signal(SIGPIPE, SIG_IGN);
        testenv::initResources();
    }
    void cleanupTestCase() { m_shared.reset(); }

    // ---- the frame handler, called as the server calls it ----

    void handlerQueries_data()
    {
        QTest::addColumn<bool>("ombrixOk");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("laserOn");
        QTest::addColumn<int>("program");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("log");

        // Byte 1 of the reply is 01 while the error flag is set. In byte 2, 10 stands for laser on
        // and 08 for the sensor link up; byte 3 is 40 while the laser is off. The next row thus
        // gets 10 + 08 = 18 and 00.
        QTest::newRow("status at start-up") << false << true << false << 0 << "01 01 06 00" << "82 01 00 40"
                                            << "Robot requests status\nm_bOmbrixOk=0 m_bLaserOn=0\n";
        QTest::newRow("status, link up, laser on") << true << false << true << 0 << "01 01 06 FF" << "82 00 18 00"
                                                   << "Robot requests status\nm_bOmbrixOk=1 m_bLaserOn=1\n";
        // Only the low byte of the program number fits into the reply: 300 is 0x12C, so 2C is
        // sent, while the log shows the full number.
        QTest::newRow("joint ID 300") << true << false << false << 300 << "01 01 10 00" << "82 00 00 2C"
                                      << "Robot requests joint ID=300\n";
        QTest::newRow("joint ID in error") << true << true << false << 4 << "01 01 10 00" << "82 01 00 04"
                                           << "Robot requests joint ID=4\n";
        QTest::newRow("joint data at start-up") << false << true << false << 0 << "01 06 00 00"
                                                << "82 01 00 00 00 00 00 00 00 00 00 00 00 00"
                                                << "Robot request joint data\n"
                                                   "m_dX=0 m_dZ=0 m_dZDiff=0 m_dWidth=0 m_dArea=0\n";
        QTest::newRow("unrecognised: no reply, no log") << true << false << false << 0 << "02 01 06 02" << ""
                                                        << "";
    }
    void handlerQueries()
    {
        QFETCH(bool, ombrixOk);
        QFETCH(bool, error);
        QFETCH(bool, laserOn);
        QFETCH(int, program);
        QFETCH(QString, frame);
        QFETCH(QString, reply);
        QFETCH(QString, log);

        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);
        probe.ombrixOk() = ombrixOk;
        probe.error() = error;
        probe.laserOn() = laserOn;
        probe.ombrixProgram() = program;

        const int logStart = logSize(*w);
        // Frames and replies contain zero bytes, so both go through std::string with their length;
        // a conversion from a C string would stop at the first 00.
        QCOMPARE(QByteArray::fromStdString(probe.processRobotRequest(hex(frame).toStdString())), hex(reply));
        QCOMPARE(logSince(*w, logStart), log);
        // Queries change nothing.
        QCOMPARE(probe.laserOn().load(), laserOn);
        QCOMPARE(probe.robotProgram().load(), -1);
        QVERIFY(!eventSet(probe.activateEvent()));
        QVERIFY(!eventSet(probe.deactivateEvent()));
        QVERIFY(!eventSet(probe.switchEvent()));
    }

    void laserCommands()
    {
        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);

        struct Step {
            const char* frame;
            bool activate, deactivate, laserOnAfter;
            const char* log;
        };
        // The steps build on each other, as the laser state carries over. Command 13 01 raises the
        // activate event even when the laser is on, while 06 01 does so only when it is off: the
        // third step finds it on and raises nothing, the last finds it off and raises the event.
        const Step steps[] = {
            {"02 01 13 01", true, false, true, "Robot set laser on\n"},
            {"02 01 13 01", true, false, true, "Robot set laser on\n"}, // already on: set again
            {"02 01 06 01", false, false, true, "Robot set laser on and start measure\n"}, // on: nothing
            {"02 01 06 00", false, true, false, "Robot set laser off\n"},
            {"02 01 06 00", false, true, false, "Robot set laser off\n"},
            {"02 01 06 01", true, false, true, "Robot set laser on and start measure\n"},
        };
        for (const Step& step : steps) {
            const int logStart = logSize(*w);
            QCOMPARE(QByteArray::fromStdString(probe.processRobotRequest(hex(step.frame).toStdString())), hex("82"));
            QCOMPARE(eventSet(probe.activateEvent()), step.activate);
            QCOMPARE(eventSet(probe.deactivateEvent()), step.deactivate);
            QVERIFY(!eventSet(probe.switchEvent()));
            QCOMPARE(probe.laserOn().load(), step.laserOnAfter);
            QCOMPARE(logSince(*w, logStart), QString(step.log));
        }
    }

    void setJointId_data()
    {
        QTest::addColumn<int>("active");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<int>("requested");
        QTest::addColumn<bool>("switches");

        QTest::newRow("7 while 1 is active") << 1 << "02 01 10 07" << 7 << true;
        // The requested number equals the value left by resetState(), so here it is the switch
        // event that proves the frame was carried out.
        QTest::newRow("0xFF is -1") << 0 << "02 01 10 FF" << -1 << true;
        // Program 128 is active to tell the two readings apart: taken as unsigned, 0x80 would
        // equal the active program and raise no switch event.
        QTest::newRow("0x80 is -128, not 128") << 128 << "02 01 10 80" << -128 << true;
        QTest::newRow("the active program") << 5 << "02 01 10 05" << 5 << false;
    }
    void setJointId()
    {
        QFETCH(int, active);
        QFETCH(QString, frame);
        QFETCH(int, requested);
        QFETCH(bool, switches);

        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);
        probe.ombrixProgram() = active;

        const int logStart = logSize(*w);
        QCOMPARE(QByteArray::fromStdString(probe.processRobotRequest(hex(frame).toStdString())), hex("82"));
        QCOMPARE(probe.robotProgram().load(), requested);
        // The requested number is stored in either case; the event is raised only when it differs
        // from the active program.
        QCOMPARE(eventSet(probe.switchEvent()), switches);
        QVERIFY(!eventSet(probe.activateEvent()));
        QCOMPARE(logSince(*w, logStart), QString("Robot set joint ID\n"));
    }

    void jointDataRecognition()
    {
        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);
        probe.ombrixOk() = true;
        probe.error() = true; // plays no part in joint data
        probe.setValues(1.5, -2.0, 0.5, 3.25, 100.0, false);
        probe.setScannerOk(true);
        probe.dataLinkUp() = true;

        const std::string request = hex("01 06 00 00").toStdString();
        const QString valuesLine = "m_dX=1.5 m_dZ=-2 m_dZDiff=0.5 m_dWidth=3.25 m_dArea=100\n";
        int logStart = logSize(*w);
        // The values follow as signed 16-bit hundredths, high byte first, with width ahead of the
        // Z difference: 1.5 is 150 or 00 96, -2 is -200 or FF 38, 3.25 is 325 or 01 45, 0.5 is 50
        // or 00 32, and 100 is 10000 or 27 10. Byte 1 is 0C because the measurement was not
        // recognised.
        QCOMPARE(QByteArray::fromStdString(probe.processRobotRequest(request)),
                 hex("82 0C 00 00 00 96 FF 38 01 45 00 32 27 10"));
        // Answering a joint data request clears this flag, which is why the repeated request below
        // logs bScannerOk 0.
        QVERIFY(!probe.values().scannerOk);
        QCOMPARE(logSince(*w, logStart),
                 "Robot request joint data\nbRecognitionOK 0 bScannerOk 1\n" + valuesLine);


        // No record in between: the next line says so.
        logStart = logSize(*w);
        QCOMPARE(QByteArray::fromStdString(probe.processRobotRequest(request)).mid(0, 2), hex("82 0C"));
        QCOMPARE(logSince(*w, logStart),
                 "Robot request joint data\nbRecognitionOK 0 bScannerOk 0\n" + valuesLine);

        probe.setValues(1.5, -2.0, 0.5, 3.25, 100.0, true);
        logStart = logSize(*w);
        QCOMPARE(QByteArray::fromStdString(probe.processRobotRequest(request)),
                 hex("82 00 00 00 00 96 FF 38 01 45 00 32 27 10"));
        QCOMPARE(logSince(*w, logStart), "Robot request joint data\n" + valuesLine);

        // A lost data channel: the same values, but the sensor link is not
        // ready, also for a recognised measurement.
        probe.dataLinkUp() = false;
        QCOMPARE(QByteArray::fromStdString(probe.processRobotRequest(request)),
                 hex("82 01 00 00 00 96 FF 38 01 45 00 32 27 10"));
    }

    // ---- the server, with a robot on loopback ----

    void laserOnOverTcp()
    {
        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);
        RobotClient robot;
        QVERIFY(connectRobot(*w, robot));
        QVERIFY(probe.robotServerOnline());

        QCOMPARE(robot.request(hex("02 01 13 01"), 1), hex("82"));
        // The handler produces the reply, so once the reply has arrived the flag and the event are
        // already set and need no wait.
        QVERIFY(probe.laserOn());
        QVERIFY(eventSet(probe.activateEvent()));
        QCOMPARE(robot.request(hex("01 01 06 00"), 4), hex("82 01 10 00"));
    }

    void oneReplyPerReceive()
    {
        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);
        RobotClient robot;
        QVERIFY(connectRobot(*w, robot));

        // Two frames go out in one send. The bridge answers the status at the front and drops the
        // laser command behind it, so a robot has to wait for each reply before it sends again.
        QCOMPARE(robot.request(hex("01 01 06 00 02 01 13 01"), 4), hex("82 01 00 40"));
        QVERIFY(robot.nothingArrives(300));
        QVERIFY(!probe.laserOn());
        QVERIFY(!eventSet(probe.activateEvent()));
    }

    void framesWithoutReply_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("beforeLen");
        QTest::addColumn<QString>("frame");

        QTest::newRow("unrecognised after a status") << "01 01 06 00" << 4 << "02 01 06 02";
        // Short receives: the bytes left over from before would complete them.
        QTest::newRow("01 01 after a status") << "01 01 06 00" << 4 << "01 01";
        QTest::newRow("02 01 after laser on") << "02 01 13 01" << 1 << "02 01";
        QTest::newRow("01 after joint ID") << "01 01 10 00" << 4 << "01";
    }
    void framesWithoutReply()
    {
        QFETCH(QString, before);
        QFETCH(int, beforeLen);
        QFETCH(QString, frame);

        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);
        RobotClient robot;
        QVERIFY(connectRobot(*w, robot));

        QCOMPARE(robot.request(hex(before), beforeLen).size(), beforeLen);
        // Takes the event that the laser-on row raised with its first frame, so that the check
        // below speaks only for the short one.
        eventSet(probe.activateEvent());
        QVERIFY(robot.send(hex(frame)));
        QVERIFY(robot.nothingArrives(300));
        QVERIFY(!eventSet(probe.activateEvent()));
        // The next reply comes alone: nothing stale went out before or after.
        QCOMPARE(robot.request(hex("01 01 10 00"), 4), hex("82 01 00 00"));
        QVERIFY(robot.nothingArrives(100));
    }

    void shortJointDataRequest()
    {
        MainWindow* w = sharedBridge();
        QVERIFY(w);
        RobotClient robot;
        QVERIFY(connectRobot(*w, robot));
        // Bytes 2 and 3 are not compared, so two bytes make a joint data request.
        QCOMPARE(robot.request(hex("01 06"), 14), hex("82 01 00 00 00 00 00 00 00 00 00 00 00 00"));
    }

    void reconnectAtOnce()
    {
        MainWindow* w = sharedBridge();
        QVERIFY(w);
        BridgeProbe probe(*w);
        RobotClient first;
        QVERIFY(connectRobot(*w, first));
        QCOMPARE(first.request(hex("01 01 06 00"), 4).size(), 4);

        const int logStart = logSize(*w);
        first.close();
        // The log is read as soon as the flag drops, so the bridge has to write the disconnect
        // line before it clears the flag.
        QTRY_VERIFY(!probe.robotServerConnected());
        QVERIFY(logSince(*w, logStart).startsWith("Robot is disconnected, reconnect\n"));

        RobotClient second;
        QVERIFY(connectRobot(*w, second));
        QVERIFY(probe.robotServerConnected());
        QCOMPARE(second.request(hex("01 01 06 00"), 4), hex("82 01 00 40"));
    }

    void secondRobotWaits()
    {
        MainWindow* w = sharedBridge();
        QVERIFY(w);
        RobotClient first;
        QVERIFY(connectRobot(*w, first));
        QCOMPARE(first.request(hex("01 01 06 00"), 4).size(), 4);

        // The kernel completes the handshake, but the bridge does not serve
        // it. (From another address: one from the served robot's own address
        // would replace its connection.)
        RobotClient second;
        QVERIFY(second.connectTo("127.0.0.1", 5020, 3000, "127.0.0.11"));
        QVERIFY(second.send(hex("01 01 06 00")));
        QVERIFY(second.nothingArrives(500));
        // The served robot still gets its answers while another connection is pending.
        QCOMPARE(first.request(hex("01 01 10 00"), 4).size(), 4);

        // The waiting attempt is dropped with the listening socket; it has to
        // connect again.
        first.close();
        QVERIFY(second.waitClosedByPeer(5000));
        RobotClient third;
        QVERIFY(connectRobot(*w, third));
        QCOMPARE(third.request(hex("01 01 06 00"), 4), hex("82 01 00 40"));
    }

    // ---- fresh bridges: the whole debug log, shut-down, a taken port ----

    void debugLogOfFrames()
    {
        auto w = freshBridge(true);
        QVERIFY(w);
        RobotClient robot;
        QVERIFY(connectRobot(*w, robot));

        QCOMPARE(robot.request(hex("01 01 06 00"), 4), hex("82 01 00 40"));
        // The next dump flushes the lines written for the status request.
        QVERIFY(robot.send(hex("82 00 FF 7F")));
        // Bytes are dumped as signed values widened to 32 bits: 82 shows as ffffff82 and FF as
        // ffffffff, while 7F stays 7f. The frame gets no reply, so the log is the only sign that
        // it arrived, and it has to be polled.
        QTRY_VERIFY(testenv::readDebugLog().contains("connected to the robot\n"
                                                     "1 1 6 0 \n"
                                                     "Robot requests status\n"
                                                     "m_bOmbrixOk=0 m_bLaserOn=0\n"
                                                     "ffffff82 0 ffffffff 7f \n"));
    }

    void shutDown_data()
    {
        QTest::addColumn<bool>("serving");
        QTest::addColumn<QString>("logEnd");
        QTest::newRow("while waiting") << false << "Exiting the robot server\nClosing Robot connection\n";
        QTest::newRow("while serving") << true << "Closing Robot connection\n";
    }
    void shutDown()
    {
        QFETCH(bool, serving);
        QFETCH(QString, logEnd);

        auto w = freshBridge(true);
        QVERIFY(w);
        BridgeProbe probe(*w);
        // Without this wait the bridge could be destroyed before its server listens, and the row
        // would not test a server that waits for a robot.
        QTRY_VERIFY(probe.robotServerOnline());
        RobotClient robot;
        if (serving) {
            QVERIFY(connectRobot(*w, robot));
            QCOMPARE(robot.request(hex("01 01 06 00"), 4).size(), 4);
        }

        QElapsedTimer timer;
        timer.start();
        // Destroying the window is the shut-down under test. The log is read only afterwards, when
        // its last lines are written; the time taken is printed, not checked.
        w.reset();
        qDebug() << "bridge shut down in" << timer.elapsed() << "ms";

        const QString log = testenv::readDebugLog();
        QVERIFY2(log.endsWith(logEnd), qPrintable(log));
        // Relies on the log starting afresh with each bridge, as the row before has written this
        // very line.
        QCOMPARE(log.contains("Exiting the robot server"), !serving);
        if (serving)
            QVERIFY(robot.waitClosedByPeer(3000));
    }

    void portTaken()
    {
        // The shared bridge may hold port 5020 itself; it has to go before the blocker can take
        // the port, and the blocker has to hold it before the new bridge starts.
        m_shared.reset();
        PortHolder blocker;
        QVERIFY(blocker.take(5020));

        auto w = freshBridge(true);
        QVERIFY(w);
        BridgeProbe probe(*w);
        // Retried every 10 ms, told once: one box, one pair of log lines.
        // The box is modal: a timer running inside its loop reads and closes it.
        QStringList boxes;
        // Declared after the list it fills, so it is destroyed first and its handler cannot run on
        // a list that is gone.
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&boxes] {
            for (QMessageBox* box : testenv::openMessageBoxes()) {
                boxes << box->text();
                box->done(0);
            }
        });
        closer.start(20);
        const QString failure = QString("Robot server: failed to bind the socket\nerrno=%1\n").arg(EADDRINUSE);
        QTRY_COMPARE(boxes.size(), 1);
        QVERIFY(boxes.first().contains("Port 5020 is in use by another program"));
        QVERIFY(!probe.robotServerOnline());
        QVERIFY(!probe.robotServerConnected());
        // The first refresh comes half a second after the start: dozens of
        // tries have gone by when the box opens.
        probe.flushDebugLog();
        QCOMPARE(testenv::readDebugLog().count(failure), 1);
        QCOMPARE(boxes.size(), 1);

        blocker.release();
        // The same bridge gets the port by its own retries, without a restart, and then serves a
        // robot as usual.
        QTRY_VERIFY(probe.robotServerOnline());
        RobotClient robot;
        QVERIFY(connectRobot(*w, robot));
        QCOMPARE(robot.request(hex("01 01 06 00"), 4), hex("82 01 00 40"));
    }
};

QTEST_MAIN(TestRobotLink)
#include "tst_robotlink.moc"
