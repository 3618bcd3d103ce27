// Measurement data loop on port 32002 and the value decoder.
#include "mainwindow.h"
#include "realtime.h"

#include "protocol/freshness.h"
#include "protocol/valuerecords.h"

#include <cerrno>
#include <sys/socket.h>

namespace {
constexpr std::uint16_t kDataPort = 32002;
constexpr int kConnectWaitMs = 1000;
constexpr int kRetryPauseMs = 100;
constexpr int kRecvSize = 512;
// As on the command channel: a vanished sensor host fails the link within
// about 6 s even while the stream is quiet.
constexpr int kUserTimeoutMs = 6000;
} // namespace

void MainWindow::ReadDataThread(MainWindow* w)
{
    net::Liveness::Running running(w->m_loops.alive(LoopControl::Data));
    w->prepareWorkerThread("sensor data", realtime::DataPriority);
    w->ReadMeasuredData();
}

void MainWindow::ReadMeasuredData()
{
    static const net::ConnectTexts texts {
        "TCP device thread: failed to create socket\n",
        "Failed to connect to TCP device. Retry\n",
        "Failed to connect to TCP device (select). Retry\n",
        "Failed to build a connection to TCP device. Retry ",
    };
    SOCKET ScannerSocket = INVALID_SOCKET;
    char recBuf[kRecvSize];

    {
        std::lock_guard<PiMutex> lock(m_mutex1);
        m_bScannnerOk = false;
        m_bRecognitionOK = false;
        m_dX = 0.0;
        m_dZ = 0.0;
        m_dZDiff = 0.0;
        m_dWidth = 0.0;
        m_dArea = 0.0;
        publishMeasurement();
    }
    m_freshness.loopStarted();
    net::Wake& exitWake = m_loops.exitWake(LoopControl::Data);

    while (!m_bExitValuesThread) {
        const net::ConnectOutcome c = net::connectWithin(m_sIP, kDataPort, kConnectWaitMs, m_loops.waits(LoopControl::Data));
        if (c.step != net::ConnectStep::Connected) {
            debugLog(net::connectFailureText(c, texts));
            ScannerSocket = INVALID_SOCKET;
            net::pause(kRetryPauseMs, exitWake, &m_loops.alive(LoopControl::Data));
            continue;
        }

        ScannerSocket = c.socket;
        const net::Ends ends = net::ends(ScannerSocket);
        m_recorder.opened(Recorder::Data, ends.localAddress, ends.localPort, ends.peerAddress, ends.peerPort);
        net::setKeepAlive(ScannerSocket, 3, 3, 1, kUserTimeoutMs);
        debugLog("Connected to TCP device\n");
        linkEvent("data", "connected to " + m_sIP + ":" + std::to_string(kDataPort));
        m_counters.count(PlantCounters::DataConnects);
        m_records.reset(); // a new stream: nothing of the old one carries over
        m_freshness.connected(StreamFreshness::nowMs());
        for (;;) {
            // Sleeps until data, a failed link (keep-alive) or exit.
            const net::Wait w = net::waitReadable(ScannerSocket, -1, m_loops.waits(LoopControl::Data));
            if (w == net::Wait::Woken && m_bExitValuesThread)
                break;
            if (w == net::Wait::Woken) {
                // Left over from an exit that was called off; an exit asked
                // meanwhile sets the flag first, so it is seen here.
                exitWake.clear();
                if (m_bExitValuesThread)
                    break;
                continue;
            }
            if (w == net::Wait::Timeout)
                continue;
            const ssize_t n = w == net::Wait::Ready ? ::recv(ScannerSocket, recBuf, sizeof recBuf, 0) : -1;
            if (n <= 0) {
                const int error = n == 0 ? 0 : errno;
                const std::string why = net::reasonText(error);
                // The application's FIN or RST; anything else ends at our side.
                m_recorder.closed(Recorder::Data, error != 0 && error != ECONNRESET, error == ECONNRESET);
                debugLog(w == net::Wait::Failed ? "Error (select) in TCP device. Reconnecting\n"
                                                : "Error (recv) in TCP device. Reconnecting\n");
                m_freshness.lost();
                net::closeSocket(ScannerSocket);
                if (!m_bExitValuesThread)
                    linkEvent("data", "lost: " + why);
                break;
            }
            m_recorder.bytes(Recorder::Data, false, recBuf, std::size_t(n));
            DecodeValuesBuffer(recBuf, int(n));
            if (m_bExitValuesThread)
                break;
        }
    }

    m_freshness.loopEnded();
    debugLog("Disconnecting from TCP device\n");
    if (ScannerSocket != INVALID_SOCKET)
        m_recorder.closed(Recorder::Data, true, false);
    net::closeSocket(ScannerSocket);
}

// Applies the whole records of a read; an unfinished one waits in m_records
// for the rest of it.
void MainWindow::DecodeValuesBuffer(char* buff, int len)
{
    const valuerecords::Assembler::Fed fed = m_records.feed(buff, len, [this](const valuerecords::Record& r) {
        std::lock_guard<PiMutex> lock(m_mutex1);
        valuerecords::Measurement m;
        m.value[valuerecords::X] = m_dX;
        m.value[valuerecords::Z] = m_dZ;
        m.value[valuerecords::Width] = m_dWidth;
        m.value[valuerecords::ZDiff] = m_dZDiff;
        m.value[valuerecords::Area] = m_dArea;
        valuerecords::apply(r, m);
        m_dX = m.value[valuerecords::X];
        m_dZ = m.value[valuerecords::Z];
        m_dWidth = m.value[valuerecords::Width];
        m_dZDiff = m.value[valuerecords::ZDiff];
        m_dArea = m.value[valuerecords::Area];
        m_bRecognitionOK.store(m.recognitionOk, std::memory_order_seq_cst);
        publishMeasurement();
        // After the record is published: a robot that takes the flag finds
        // this record's values, or newer ones.
        m_bScannnerOk = true;
    });
    if (fed.records > 0)
        m_freshness.recordsArrived(StreamFreshness::nowMs());
    for (int i = 0; i < fed.dropped; ++i)
        debugLog("Value record longer than 512 bytes without ';' dropped\n");
}

MainWindow::MeasurementCopy MainWindow::copyMeasurement()
{
    std::lock_guard<PiMutex> lock(m_mutex1);
    MeasurementCopy copy;
    copy.values.x = m_dX;
    copy.values.z = m_dZ;
    copy.values.width = m_dWidth;
    copy.values.zDiff = m_dZDiff;
    copy.values.area = m_dArea;
    copy.recognitionOk = m_bRecognitionOK;
    copy.scannerOk = m_bScannnerOk;
    return copy;
}

MainWindow::MeasurementCopy MainWindow::takeMeasurement()
{
    MeasurementCopy copy;
    // Taken before the values: the record that set it is published already.
    copy.scannerOk = m_bScannnerOk.exchange(false);
    if (const std::optional<ValueCopy::Record> record = m_freshness.values().read()) {
        copy.values = record->values;
        copy.recognitionOk = record->recognitionOk;
        return copy;
    }
    const MeasurementCopy locked = copyMeasurement();
    copy.values = locked.values;
    copy.recognitionOk = locked.recognitionOk;
    return copy;
}

void MainWindow::publishMeasurement()
{
    ValueCopy::Record record;
    record.values.x = m_dX;
    record.values.z = m_dZ;
    record.values.width = m_dWidth;
    record.values.zDiff = m_dZDiff;
    record.values.area = m_dArea;
    record.recognitionOk = m_bRecognitionOK;
    m_freshness.values().publish(record);
}
