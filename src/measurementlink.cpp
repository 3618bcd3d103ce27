// Measurement data loop on port 32002 and the value decoder.
#include "mainwindow.h"

#include "protocol/valuerecords.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr std::uint16_t kDataPort = 32002;
constexpr int kConnectWaitMs = 1000;
constexpr int kReceiveWaitMs = 1000;
constexpr useconds_t kIdlePauseUs = 10000;
constexpr useconds_t kRetryPauseUs = 100000;
constexpr int kRecvSize = 512;
} // namespace

void MainWindow::ReadDataThread(MainWindow* w)
{
    w->ReadMeasuredData();
}

void MainWindow::ReadMeasuredData()
{
    static const ConnectTexts texts {
        "TCP device thread: failed to create socket\n",
        "Failed to connect to TCP device. Retry\n",
        "Failed to connect to TCP device (select). Retry\n",
        "Failed to build a connection to TCP device. Retry ",
    };
    SOCKET ScannerSocket = INVALID_SOCKET;
    char recBuf[kRecvSize];

    {
        std::lock_guard<std::mutex> lock(m_mutex1);
        m_bScannnerOk = false;
        m_bRecognitionOK = false;
        m_dX = 0.0;
        m_dZ = 0.0;
        m_dZDiff = 0.0;
        m_dWidth = 0.0;
        m_dArea = 0.0;
    }

    while (!m_bExitValuesThread) {
        const net::ConnectOutcome c = net::connectWithin(m_sIP, kDataPort, kConnectWaitMs);
        if (c.step != net::ConnectStep::Connected) {
            logConnectFailure(c, texts);
            usleep(kRetryPauseUs);
            ScannerSocket = INVALID_SOCKET;
            continue;
        }

        ScannerSocket = c.socket;
        debugLog("Connected to TCP device\n");
        for (;;) {
            const net::Wait w = net::waitReadable(ScannerSocket, kReceiveWaitMs);
            if (w == net::Wait::Failed) {
                debugLog("Error (select) in TCP device. Reconnecting\n");
                net::closeSocket(ScannerSocket);
                break;
            }
            if (w == net::Wait::Timeout) {
                usleep(kIdlePauseUs);
                if (m_bExitValuesThread)
                    break;
                continue;
            }
            const ssize_t n = ::recv(ScannerSocket, recBuf, sizeof recBuf, 0);
            if (n <= 0) {
                debugLog("Error (recv) in TCP device. Reconnecting\n");
                net::closeSocket(ScannerSocket);
                break;
            }
            DecodeValuesBuffer(recBuf, int(n));
            if (m_bExitValuesThread)
                break;
        }
    }

    debugLog("Disconnecting from TCP device\n");
    net::closeSocket(ScannerSocket);
}

void MainWindow::DecodeValuesBuffer(char* buff, int len)
{
    valuerecords::forEachRecord(buff, len, [this](const valuerecords::Record& r) {
        std::lock_guard<std::mutex> lock(m_mutex1);
        m_bScannnerOk = true;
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
    });
}

MainWindow::MeasurementCopy MainWindow::copyMeasurement(bool clearScannerOk)
{
    std::lock_guard<std::mutex> lock(m_mutex1);
    MeasurementCopy copy;
    copy.values.x = m_dX;
    copy.values.z = m_dZ;
    copy.values.width = m_dWidth;
    copy.values.zDiff = m_dZDiff;
    copy.values.area = m_dArea;
    copy.recognitionOk = m_bRecognitionOK;
    copy.scannerOk = m_bScannnerOk;
    if (clearScannerOk)
        m_bScannnerOk = false;
    return copy;
}
