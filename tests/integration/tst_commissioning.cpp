// The commissioning tools beside a real bridge: ombrix-sim plays the sensor
// application, robot-cli the robot controller, all on loopback.
#include "fixtures/bridgeprobe.h"
#include "fixtures/testenv.h"

#include <QtTest>
#include <QProcess>

#include <csignal>
#include <memory>

namespace {

const QString kIp = "127.0.0.46";
constexpr int kWait = 10000;

struct Run {
    int exitCode;
    QString out;
};

// Runs the tool to its end and returns its merged output. waitForFinished() blocks this thread
// without running its event loop, so the bridge, which lives in this process, has to answer from
// other threads meanwhile. A timeout or a crash gives exit code -1, which the comparisons with 0
// reject.
Run robotCli(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ROBOT_CLI, args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return {-1, "robot-cli did not finish"};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

} // namespace

class TestCommissioning : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A write to a connection that the peer has closed then fails with an error instead of
        // ending the test process.
        std::signal(SIGPIPE, SIG_IGN);
        testenv::initResources();
    }

    void bridgeBetweenSimulatorAndRobotClient()
    {
        QProcess sim;
        sim.setProcessChannelMode(QProcess::MergedChannels);
        sim.start(OMBRIX_SIM, {"--address", kIp, "--rate", "200"});
        QVERIFY(sim.waitForStarted());

        testenv::writeConfig(kIp, "1", "1");
        auto window = std::make_unique<MainWindow>();
        BridgeProbe probe(*window);
        probe.timer().stop();

        // The lamps' flags: link up, project ready, no error, data thread on.
        QTRY_VERIFY_WITH_TIMEOUT(probe.ombrixOk() && probe.readingData(), kWait);
        QVERIFY(!probe.error());
        QCOMPARE(probe.ombrixProgram().load(), 1);

        Run status = robotCli({"status"});
        QCOMPARE(status.exitCode, 0);
        QVERIFY2(status.out.contains("reply    82 00 08 40"), qPrintable(status.out));

        Run on = robotCli({"laser-on"});
        QCOMPARE(on.exitCode, 0);
        QVERIFY2(on.out.contains("acknowledged"), qPrintable(on.out));
        // The acknowledgement can come before the first measured value, hence the wait for a z
        // other than 0.
        QTRY_VERIFY_WITH_TIMEOUT(probe.laserOn() && probe.values().z != 0.0, kWait);
        QVERIFY2(robotCli({"status"}).out.contains("reply    82 00 18 00"), "laser on in the status reply");

        // Values arrive through joint data, ten polls with round trips.
        Run watch = robotCli({"watch", "--rate", "20", "--seconds", "0.5"});
        QCOMPARE(watch.exitCode, 0);
        // 20 polls a second for 0.5 seconds give the 10 counted here.
        QVERIFY2(watch.out.contains("round trip: count 10"), qPrintable(watch.out));
        QVERIFY2(watch.out.contains("status 0 ok"), qPrintable(watch.out));

        Run off = robotCli({"laser-off"});
        QCOMPARE(off.exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!probe.laserOn(), kWait);
        QVERIFY(robotCli({"status"}).out.contains("reply    82 00 08 40"));

        // The bridge goes first, while the simulator is still there to take its last commands.
        // Exit code 0 then needs a simulator that handles the terminate signal and ends by itself.
        window.reset();
        sim.terminate();
        QVERIFY(sim.waitForFinished(kWait));
        QCOMPARE(sim.exitCode(), 0);
        const QString simLog = QString::fromUtf8(sim.readAll());
        QVERIFY2(simLog.contains(R"(STATE="on")") && simLog.contains(R"(STATE="off")"), qPrintable(simLog));
    }
};

QTEST_MAIN(TestCommissioning)
#include "tst_commissioning.moc"
