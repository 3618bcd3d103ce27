// Who gets onto the robot port: the allow list and the listen address of the
// real program, robot controllers with addresses of their own on loopback,
// strangers that connect first or keep connecting, a controller that comes
// back after a power loss, and settings that keep everybody out.
#include "fixtures/bridgeprobe.h"
#include "fixtures/bridgesuite.h"
#include "fixtures/netfault.h"
#include "fixtures/testenv.h"

#include <QtTest>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>

#include <atomic>
#include <thread>

namespace {

const QString kSensorIp = "127.0.0.98";
const QString kNoSensorIp = "127.0.0.99"; // nothing listens there
const char* const kAnyLocal = "127.0.0.1";
const char* const kRobot = "127.0.0.90";
const char* const kOtherRobot = "127.0.0.91";
const char* const kThirdRobot = "127.0.0.92";
const char* const kStranger = "127.0.0.94";
const char* const kListen = "127.0.0.95";
const char* const kOtherLocal = "127.0.0.96";
constexpr int kWait = 10000;

QByteArray hex(const char* text)
{
    return RobotClient::hex(text);
}

const QByteArray kStatus = hex("01 01 06 00");
const QByteArray kLaserOn = hex("02 01 13 01");
const QByteArray kReady = hex("82 00 08 40"); // sensor link up, laser off
const QByteArray kLaserOnRequest = R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="on" />)";

// A status request on a connection from `from`, made first when there is
// none. The server listens afresh after every connection ends; a connection
// that lands on a listening socket about to close is made again.
QByteArray status(RobotClient& robot, const char* from, const char* to = kAnyLocal)
{
    QByteArray reply;
    [[maybe_unused]] const bool answered = QTest::qWaitFor(
        [&] {
            if (!robot.isConnected() && !robot.connectTo(to, 5020, 1000, from))
                return false;
            reply = robot.request(kStatus, 4, 2000);
            if (reply.size() == 4)
                return true;
            robot.close();
            return false;
        },
        kWait);
    return reply;
}

// The bridge closes the connection without a byte: nothing is read, nothing
// is answered.
bool closedWithoutReply(RobotClient& robot)
{
    return robot.readExactly(1, kWait).isEmpty() && robot.waitClosedByPeer(1000);
}

// A key of config.txt as the operator reads it: "<none>" when it is not
// there; a value with commas, which Qt reads as a list, joined again.
QString configText(const QString& path, const QString& key)
{
    QSettings settings(path, QSettings::IniFormat);
    if (!settings.contains(key))
        return "<none>";
    const QVariant value = settings.value(key);
    return value.userType() == QMetaType::QStringList ? value.toStringList().join(", ") : value.toString();
}

// key=value lines as written into config.txt, read back as key and text.
QString keyOf(const QString& line)
{
    return line.section('=', 0, 0);
}
QString textOf(const QString& line)
{
    QString text = line.section('=', 1);
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
        text = text.mid(1, text.size() - 2);
    return text;
}

// Only the moment of the connect is the test's to choose: the bridge may
// close a stranger before the connect has even reported success.
bool connectStranger(RobotClient& stranger, const BridgeProcess& bridge, const char* from, const char* to = kAnyLocal)
{
    const QString refused = "Robot server: refused " + QString(from) + ":";
    return QTest::qWaitFor([&] { return stranger.connectTo(to, 5020, 1000, from) || bridge.log().contains(refused); },
                           kWait);
}

enum class Outcome { Served, Refused, NoPort };

} // namespace

Q_DECLARE_METATYPE(Outcome)

class TestRobotAccess : public BridgeSuite
{
    Q_OBJECT

    bool startBridge(const QStringList& extraLines)
    {
        return bridge->start(kSensorIp, "1", true, extraLines)
            && QTest::qWaitFor([&] { return fake->dataClients() == 1; }, kWait);
    }

    // Nothing of the stranger's laser frame reached the sensor link.
    void verifyFrameCarriedOutNowhere()
    {
        const QString log = bridge->log();
        QVERIFY2(!log.contains("2 1 13 1 \n"), "the stranger's frame was read");
        QVERIFY(!log.contains("Robot set laser on"));
        QVERIFY(!fake->requests().contains(kLaserOnRequest));
    }

public:
    // The robots are made per test, each with an address of its own.
    TestRobotAccess() : BridgeSuite(BRIDGE_EXECUTABLE, {kSensorIp, /*robot*/ false, /*stopCleanly*/ true}) {}

private slots:
    void initTestCase()
    {
        // The error boxes of a bridge in this process show the window icon.
        testenv::initResources();
        BridgeSuite::initTestCase();
    }

    // ---- the real program: who is served, who is closed unread ----

    void access_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<Outcome>("outcome");

        const QString listed = "RobotAllowedAddresses=" + QString(kRobot);
        const QString listen = "RobotListenAddress=" + QString(kListen);
        QTest::newRow("no keys: any address served") << QStringList() << kStranger << kAnyLocal << Outcome::Served;
        QTest::newRow("listed robot served") << QStringList {listed} << kRobot << kAnyLocal << Outcome::Served;
        // Unquoted commas: Qt reads the value as a list of texts.
        QTest::newRow("one of several, commas and blanks")
            << QStringList {"RobotAllowedAddresses=127.0.0.92, 127.0.0.90 127.0.0.91"} << kOtherRobot << kAnyLocal
            << Outcome::Served;
        QTest::newRow("quoted list") << QStringList {"RobotAllowedAddresses=\"127.0.0.92,127.0.0.91\""} << kThirdRobot
                                     << kAnyLocal << Outcome::Served;
        QTest::newRow("not listed: closed unread") << QStringList {listed} << kStranger << kAnyLocal
                                                   << Outcome::Refused;
        QTest::newRow("listen address: served there") << QStringList {listen} << kRobot << kListen << Outcome::Served;
        QTest::newRow("listen address: another local address has no port")
            << QStringList {listen} << kRobot << kOtherLocal << Outcome::NoPort;
        QTest::newRow("listen address and list: stranger closed")
            << QStringList {listen, listed} << kStranger << kListen << Outcome::Refused;
        QTest::newRow("unreadable list: even a listed robot closed")
            << QStringList {"RobotAllowedAddresses=\"127.0.0.90 robot\""} << kRobot << kAnyLocal << Outcome::Refused;
        QTest::newRow("unreadable listen address: no port anywhere")
            << QStringList {"RobotListenAddress=127.0.0.256"} << kRobot << kAnyLocal << Outcome::NoPort;
    }
    void access()
    {
        QFETCH(QStringList, keys);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(Outcome, outcome);
        const QByteArray fromIp = from.toLatin1();
        const QByteArray toIp = to.toLatin1();

        QVERIFY(startBridge(keys));
        RobotClient robot;
        switch (outcome) {
        case Outcome::Served:
            QTRY_COMPARE_WITH_TIMEOUT(status(robot, fromIp, toIp), kReady, kWait);
            QCOMPARE(bridge->logCount("connected to the robot"), 1);
            QVERIFY(!bridge->log().contains("refused"));
            break;
        case Outcome::Refused:
            QVERIFY(connectStranger(robot, *bridge, fromIp, toIp));
            robot.send(kLaserOn); // may already fail: the bridge closes at once
            QVERIFY(closedWithoutReply(robot));
            QTRY_VERIFY_WITH_TIMEOUT(bridge->log().contains("Robot server: refused " + from + ":"), kWait);
            QVERIFY(!bridge->log().contains("connected to the robot"));
            verifyFrameCarriedOutNowhere();
            break;
        case Outcome::NoPort:
            if (keys.first().endsWith(kListen)) {
                // The port is open where it is meant to be, and only there.
                QCOMPARE(status(robot, fromIp, kListen).size(), 4);
                robot.close();
            }
            QVERIFY(!robot.connectTo(toIp, 5020, 1000, fromIp));
            QVERIFY(!bridge->log().contains("Robot server: failed"));
            break;
        }

        // Both keys stand in config.txt, as the operator wrote them or as
        // their defaults.
        const QString config = bridge->dir() + "/config.txt";
        for (const auto& [key, fallback] : {std::pair<QString, QString> {"RobotAllowedAddresses", ""},
                                            std::pair<QString, QString> {"RobotListenAddress", "0.0.0.0"}}) {
            const QStringList given = keys.filter(QRegularExpression("^" + key + "="));
            QCOMPARE(configText(config, key), given.isEmpty() ? fallback : textOf(given.first()));
        }
    }

    // A stranger that got there first no longer holds the robot's place.
    void strangerFirstDoesNotBlockTheRobot()
    {
        QVERIFY(startBridge({"RobotAllowedAddresses=" + QString(kRobot)}));
        RobotClient stranger;
        QVERIFY(connectStranger(stranger, *bridge, kStranger));
        stranger.send(kLaserOn);
        QTRY_VERIFY_WITH_TIMEOUT(bridge->log().contains("Robot server: refused 127.0.0.94:"), kWait);

        RobotClient robot;
        // Ready, laser off: the stranger's frame did nothing.
        QTRY_COMPARE_WITH_TIMEOUT(status(robot, kRobot), kReady, kWait);
        QVERIFY(closedWithoutReply(stranger));
        verifyFrameCarriedOutNowhere();
    }

    // Refusing strangers leaves the listening socket alone: a robot that
    // connects meanwhile, again and again, is served every time.
    void robotServedWhileStrangersKeepConnecting()
    {
        QVERIFY(startBridge({"RobotAllowedAddresses=" + QString(kRobot)}));
        const QStringList baseline = bridge->descriptors();

        std::atomic<bool> stop {false};
        std::atomic<int> strangers {0};
        std::thread flood([&] {
            QElapsedTimer running;
            running.start();
            for (int i = 0; i < 200000 && !stop && running.elapsed() < 60000; ++i) {
                RobotClient stranger;
                // Counted whether or not connect() saw the connection
                // complete: the bridge often resets it before that.
                if (stranger.connectTo(kAnyLocal, 5020, 1000, kStranger))
                    stranger.send(kLaserOn);
                ++strangers;
            }
        });
        // Joined on every way out, a failed check included.
        struct Joiner {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~Joiner()
            {
                stop = true;
                if (thread.joinable())
                    thread.join();
            }
        } joiner {stop, flood};

        QVERIFY(QTest::qWaitFor([&] { return strangers >= 20; }, kWait));
        // At least 20 robot connections, and on until strangers came in
        // between (a slow machine may give the flood no time at first).
        const int strangersBefore = strangers;
        int served = 0;
        int tried = 0;
        QElapsedTimer serving;
        serving.start();
        while ((tried < 20 || strangers == strangersBefore) && tried < 2000 && serving.elapsed() < kWait) {
            RobotClient robot;
            ++tried;
            if (status(robot, kRobot).size() == 4)
                ++served;
        }
        const int strangersMeanwhile = strangers - strangersBefore;
        stop = true;
        flood.join();
        qDebug("robot connections: %d, strangers meanwhile: %d", tried, strangersMeanwhile);
        QCOMPARE(served, tried);
        QVERIFY(strangersMeanwhile > 0);
        QVERIFY(bridge->log().contains("Robot server: refused 127.0.0.94:"));
        verifyFrameCarriedOutNowhere();
        // Nothing of them is left in the bridge.
        QTRY_COMPARE_WITH_TIMEOUT(bridge->descriptors(), baseline, kWait);
    }

    // A controller that lost power comes back from its own address while its
    // old connection still looks alive to the bridge.
    void restartedRobotServedAtOnce()
    {
        if (!NetFault::unavailable().isEmpty())
            QSKIP(qPrintable(NetFault::unavailable()));

        QVERIFY(startBridge({}));
        RobotClient before;
        QTRY_COMPARE_WITH_TIMEOUT(status(before, kRobot), kReady, kWait);
        {
            // Power loss: nothing of the old connection reaches the bridge,
            // not even the reset of its end.
            NetFault cut(kRobot, before.localPort());
            QVERIFY2(cut.drop(), qPrintable(cut.error()));
            before.closeAbortive();

            // The first connection after the restart is served.
            RobotClient after;
            QVERIFY(after.connectTo(kAnyLocal, 5020, kWait, kRobot));
            QCOMPARE(after.request(kStatus, 4, kWait), kReady);
            QCOMPARE(bridge->logCount("Robot server: new connection from the robot's address, the old one is closed"), 1);
            QCOMPARE(bridge->logCount("Robot is disconnected, reconnect"), 0);

            // Another robot still waits while this one is served, and is
            // dropped when it goes.
            RobotClient other;
            QVERIFY(other.connectTo(kAnyLocal, 5020, kWait, kOtherRobot));
            QVERIFY(other.send(kStatus));
            QVERIFY(other.nothingArrives(500));
            QCOMPARE(after.request(kStatus, 4, kWait), kReady);
            after.close();
            QVERIFY(other.waitClosedByPeer(kWait));
            QCOMPARE(bridge->logCount("connected to the robot"), 2);
        }
        RobotClient other;
        QCOMPARE(status(other, kOtherRobot), kReady);
    }

    // ---- bad settings, in a bridge of this process: the error box ----

    void badSettingsFailClosed_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("listening");

        const QString badList = "RobotAllowedAddresses \"127.0.0.90 robot\" is not a list of IPv4 addresses: "
                                "no robot is let in";
        const QString badListen = "RobotListenAddress \"localhost\" is not an IPv4 address: the robot port stays closed";
        QTest::newRow("unreadable list") << QStringList {"RobotAllowedAddresses=\"127.0.0.90 robot\""}
                                         << QStringList {badList} << true;
        QTest::newRow("unreadable listen address") << QStringList {"RobotListenAddress=localhost"}
                                                   << QStringList {badListen} << false;
        QTest::newRow("both") << QStringList {"RobotAllowedAddresses=\"127.0.0.90 robot\"", "RobotListenAddress=localhost"}
                              << QStringList {badList, badListen} << false;
    }
    void badSettingsFailClosed()
    {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, boxes);
        QFETCH(bool, listening);

        bridge.reset(); // this test's bridge runs in this process
        testenv::writeConfigLines(QStringList {"ScannerIP=" + kNoSensorIp, "ProjectID=1", "DebugLog=1"} + keys);
        MainWindow w;
        BridgeProbe probe(w);
        QSignalSpy refreshes(&probe.timer(), &QTimer::timeout);

        // Each box is noted and closed from inside its own modal loop.
        struct Seen {
            QString title, text;
            QMessageBox::Icon icon;
            QWidget* parent;
        };
        QList<Seen> seen;
        int mostOpen = 0;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            const QList<QMessageBox*> open = testenv::openMessageBoxes();
            mostOpen = std::max(mostOpen, int(open.size()));
            for (QMessageBox* box : open) {
                seen << Seen {box->windowTitle(), box->text(), box->icon(), box->parentWidget()};
                box->done(0);
            }
        });
        poll.start(5);
        probe.timer().start(20);

        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), boxes.size(), kWait);
        const int ticks = refreshes.count();
        QTRY_VERIFY_WITH_TIMEOUT(refreshes.count() >= ticks + 10, kWait);
        QStringList texts;
        for (const Seen& box : seen) {
            texts << box.text;
            QCOMPARE(box.title, QString("Error"));
            QCOMPARE(box.icon, QMessageBox::Critical);
            QCOMPARE(box.parent, static_cast<QWidget*>(&w));
        }
        QCOMPARE(texts, boxes); // once each, not again
        QCOMPARE(mostOpen, 1);

        // The values stay as the operator wrote them.
        for (const QString& line : keys)
            QCOMPARE(configText(testenv::configPath(), keyOf(line)), textOf(line));

        RobotClient robot;
        if (listening) {
            QTRY_VERIFY_WITH_TIMEOUT(probe.robotServerOnline(), kWait);
            // The bridge may reset the connection before connect() has
            // reported it; the refusal in the log counts as well.
            const QString refused = "Robot server: refused 127.0.0.90:";
            QTRY_VERIFY_WITH_TIMEOUT(robot.connectTo(kAnyLocal, 5020, 1000, kRobot)
                                         || testenv::readDebugLog().contains(refused),
                                     kWait);
            robot.send(kStatus); // may already fail: the bridge closes at once
            QVERIFY(closedWithoutReply(robot));
            QTRY_VERIFY_WITH_TIMEOUT(testenv::readDebugLog().contains(refused), kWait);
            QVERIFY(!probe.robotServerConnected());
        } else {
            QVERIFY(!robot.connectTo(kAnyLocal, 5020, 1000, kRobot));
            QVERIFY(!robot.connectTo(kRobot, 5020, 1000, kRobot));
            QVERIFY(!probe.robotServerOnline());
        }
        QVERIFY(!probe.robotServerConnected());
        probe.flushDebugLog();
        const QString log = testenv::readDebugLog();
        QVERIFY(!log.contains("connected to the robot"));
        QVERIFY(!log.contains("Robot server: failed"));
    }
};

QTEST_MAIN(TestRobotAccess)
#include "tst_robotaccess.moc"
