// The measurement data reader against a fake sensor application: values in
// the shared state, reconnects, 512-byte blocks, stopping and restarting.
#include "fixtures/bridgeprobe.h"
#include "fixtures/fakesensor.h"
#include "fixtures/testenv.h"

#include "protocol/valuerecords.h"

#include <QtTest>

#include <memory>

namespace {
const char* const kIp = "127.0.0.20";

// The data link's own lines of a log that other threads write to as well.
QStringList dataLines(const QString& log)
{
    QStringList lines;
    for (const QString& line : log.split('\n'))
        if (line.contains("TCP device"))
            lines << line;
    return lines;
}
} // namespace

class TestMeasurementLink : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<BridgeProbe> m_probe;
    std::unique_ptr<FakeSensor> m_fake;

    BridgeProbe& probe() { return *m_probe; }

    // Starts the data thread the way the command loop does.
    void startDataThread(const std::string& ip = kIp)
    {
        probe().ip() = ip;
        probe().readingData() = true;
        probe().startValuesThread();
    }
    void stopDataThread()
    {
        probe().stopValuesThread();
        probe().readingData() = false;
    }
    // Everything logged so far, with the threads still running.
    QString log()
    {
        probe().flushDebugLog();
        return testenv::readDebugLog();
    }
    // Ends the window and returns the whole log it wrote.
    QString closeWindow()
    {
        stopDataThread();
        m_probe.reset();
        m_window.reset();
        return testenv::readDebugLog();
    }
    void expectValues(double x, double z, double width, double zDiff, double area, bool recognition)
    {
        const BridgeProbe::Values v = probe().values();
        QCOMPARE(v.x, x);
        QCOMPARE(v.z, z);
        QCOMPARE(v.width, width);
        QCOMPARE(v.zDiff, zDiff);
        QCOMPARE(v.area, area);
        QCOMPARE(v.recognitionOk, recognition);
    }

private slots:
    void initTestCase() { testenv::initResources(); }

    void init()
    {
        testenv::writeConfig(kIp, "1", "1");
        m_window.reset(new MainWindow);
        m_probe.reset(new BridgeProbe(*m_window));
        // The window starts the command link; it is ended before the fake
        // exists, so the data thread here is the test's own.
        if (probe().clientRunning())
            probe().connectToOmbrix();
        QTRY_VERIFY_WITH_TIMEOUT(!probe().clientRunning(), 10000);
        if (std::thread*& t = probe().scannerThread()) {
            t->join();
            delete t;
            t = nullptr;
        }
        QVERIFY(!probe().valuesThread());
        m_fake.reset(new FakeSensor(kIp));
        QVERIFY(m_fake->listening());
    }

    void cleanup()
    {
        if (m_window)
            closeWindow();
        m_fake.reset();
    }

    void valuesReachTheSharedState()
    {
        startDataThread();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 1, 5000);
        m_fake->sendData("0,1.25,-3.5,4,0.5,12;");
        QTRY_COMPARE_WITH_TIMEOUT(probe().values().area, 12.0, 5000);
        expectValues(1.25, -3.5, 4, 0.5, 12, true);
        QVERIFY(probe().values().scannerOk);

        probe().setScannerOk(false);
        m_fake->sendData("1,2,3;");
        QTRY_COMPARE_WITH_TIMEOUT(probe().values().x, 2.0, 5000);
        expectValues(2, 3, 4, 0.5, 12, false);
        QVERIFY(probe().values().scannerOk);

        // An empty record still counts as a record and clears recognition.
        m_fake->sendData("0,5,6;");
        QTRY_VERIFY_WITH_TIMEOUT(probe().values().recognitionOk, 5000);
        probe().setScannerOk(false);
        m_fake->sendData(";");
        QTRY_VERIFY_WITH_TIMEOUT(probe().values().scannerOk, 5000);
        expectValues(5, 6, 4, 0.5, 12, false);
    }

    void peerClosesAndTheReaderReconnectsKeepingValues()
    {
        startDataThread();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 1, 5000);
        m_fake->sendData("0,1,2,3,4,5;");
        QTRY_VERIFY_WITH_TIMEOUT(probe().values().recognitionOk, 5000);

        m_fake->closeDataConnections();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataConnections(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 1, 5000);
        expectValues(1, 2, 3, 4, 5, true);

        // Straight from the receive error to the next connection: no failed
        // attempt and so no pause lies between them.
        QCOMPARE(dataLines(closeWindow()),
            (QStringList {"Connected to TCP device", "Error (recv) in TCP device. Reconnecting",
                "Connected to TCP device", "Disconnecting from TCP device"}));
    }

    // 2,000 bytes of records in one write are read in 512-byte blocks that
    // cut records in two; each record is applied whole, once its ';' came.
    // An unfinished record does not outlive its connection.
    void recordsAreAppliedWhole()
    {
        QByteArray bytes;
        int last = 0;
        while (bytes.size() < 2000) {
            ++last;
            bytes += QByteArray::fromStdString(valuerecords::formatRecord(0, last, last + 0.5, last + 1, last + 2, last + 3));
        }
        startDataThread();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 1, 5000);
        m_fake->sendData(bytes);
        QTRY_COMPARE_WITH_TIMEOUT(probe().values().x, double(last), 5000);
        expectValues(last, last + 0.5, last + 1, last + 2, last + 3, true);

        m_fake->sendData("0,70,80");
        m_fake->closeDataConnections();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataConnections(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 1, 5000);
        m_fake->sendData("1,5;");
        QTRY_COMPARE_WITH_TIMEOUT(probe().values().x, 5.0, 5000);
        expectValues(5, last + 0.5, last + 1, last + 2, last + 3, false);
    }

    void exitWhileConnected()
    {
        startDataThread();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Connected to TCP device\n"), 5000);
        stopDataThread();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 0, 5000); // its socket is closed
        QCOMPARE(dataLines(closeWindow()), (QStringList {"Connected to TCP device", "Disconnecting from TCP device"}));
    }

    void exitWhileNothingListens()
    {
        m_fake->stopListening();
        startDataThread();
        QTRY_VERIFY_WITH_TIMEOUT(dataLines(log()).size() >= 2, 10000);
        stopDataThread();
        QStringList lines = dataLines(closeWindow());
        QCOMPARE(lines.takeLast(), QString("Disconnecting from TCP device"));
        // Every attempt is refused, however loopback reports it, and retried.
        const QString refused = QString("Failed to build a connection to TCP device. Retry %1 0 ").arg(ECONNREFUSED);
        for (const QString& line : lines)
            QVERIFY2(line == "Failed to connect to TCP device. Retry"
                    || line == "Failed to connect to TCP device (select). Retry" || line.startsWith(refused),
                qPrintable(line));
        QCOMPARE(m_fake->dataConnections(), 0);
    }

    void stopAndRestartResetTheValues()
    {
        startDataThread();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataClients(), 1, 5000);
        m_fake->sendData("0,1,2,3,4,5;");
        QTRY_VERIFY_WITH_TIMEOUT(probe().values().recognitionOk, 5000);
        stopDataThread();
        expectValues(1, 2, 3, 4, 5, true); // stopping alone keeps them

        startDataThread();
        QTRY_VERIFY_WITH_TIMEOUT(!probe().values().recognitionOk, 5000);
        expectValues(0, 0, 0, 0, 0, false);
        QVERIFY(!probe().values().scannerOk);

        QTRY_COMPARE_WITH_TIMEOUT(m_fake->dataConnections(), 2, 5000);
        m_fake->sendData("0,6,7;");
        QTRY_VERIFY_WITH_TIMEOUT(probe().values().recognitionOk, 5000);
        expectValues(6, 7, 0, 0, 0, true);
    }

    void addressThatIsNotIpv4RetriesWithoutConnecting()
    {
        startDataThread("not-an-ip");
        QTRY_VERIFY_WITH_TIMEOUT(dataLines(log()).size() >= 2, 10000);
        stopDataThread();
        QStringList lines = dataLines(closeWindow());
        QCOMPARE(lines.takeLast(), QString("Disconnecting from TCP device"));
        const QString failed = QString("Failed to build a connection to TCP device. Retry %1 0 %1").arg(EINVAL);
        QVERIFY2(lines.size() >= 2 && lines.count(failed) == lines.size(), qPrintable(lines.join('\n')));
        QCOMPARE(m_fake->dataConnections(), 0);
    }
};

QTEST_MAIN(TestMeasurementLink)
#include "tst_measurementlink.moc"
