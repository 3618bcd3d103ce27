// Connect/Disconnect and the LIMA command loop on port 32001. The loop owns
// the measurement data thread for the whole of its run.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "protocol/lima.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t kCommandPort = 32001;
constexpr useconds_t kConnectRetryPauseUs = 100000;
constexpr std::uint64_t kEventWaitMs = 10;
constexpr int kReceiveSize = 512;
// A sensor application that accepts a request and never answers must not
// hold the loop for ever: after this long the request counts as a failed read.
constexpr int kReplyTimeoutMs = 15000;

// Bytes that no request asked for (the rest of a reply that came in pieces,
// an overlong reply) would otherwise be read as the reply to the next
// request, and every later reply would then belong to the request before.
// Bounded, so a flooding peer cannot hold the loop here.
void discardUnread(SOCKET socket)
{
    char scrap[kReceiveSize];
    for (int i = 0; i < 256 && ::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
    }
}

} // namespace

void MainWindow::OmbrixThread(MainWindow* w)
{
    w->OmbrixClient();
}

bool MainWindow::CheckLimaReply(const std::string& strLima, const std::string& strCmd) const
{
    return lima::checkReply(strLima, strCmd);
}

void MainWindow::ConnectToOmbrix()
{
    if (!m_bOmbrixClientRunning) {
        // A loop that has already ended is joined before its successor starts.
        if (pScannerThread) {
            pScannerThread->join();
            delete pScannerThread;
            pScannerThread = nullptr;
        }
        m_sIP = ui->lineEditIP->text().toStdString();
        m_sID = ui->lineEditProjectID->text().toStdString();
        m_bExitScannerThread = false;
        // Counted as running from here, so a quick second click never
        // starts a second loop.
        m_bOmbrixClientRunning = true;
        pScannerThread = new std::thread(OmbrixThread, this);
        ui->pushButtonConnect->setText("Disconnect");
    } else {
        ui->pushButtonConnect->setText("Connect");
        m_bExitScannerThread = true;
        m_bExitValuesThread = true;
    }
}

void MainWindow::OmbrixClient()
{
    m_bOmbrixClientRunning = true;
    m_bOmbrixClientConnected = false;
    m_bOmbrixOk = false;
    m_bError = false;
    m_bShowErrorOnce = false;
    SOCKET OmbrixSocket = INVALID_SOCKET;

    while (!m_bExitScannerThread) {
        m_bOmbrixOk = false;
        if (!connectOmbrix(OmbrixSocket)) {
            usleep(kConnectRetryPauseUs);
            continue;
        }
        m_bOmbrixClientConnected = true;
        debugLog("Connected to Ombrix\n");

        // Either step ends with the socket closed when the link failed; the
        // next attempt then starts at once.
        if (loadDefaultProject(OmbrixSocket))
            serveEvents(OmbrixSocket);
    }

    if (m_bReadingData) {
        m_bExitValuesThread = true;
        if (pValuesThread) {
            pValuesThread->join();
            delete pValuesThread;
            pValuesThread = nullptr;
        }
        m_bReadingData = false;
    }
    net::closeSocket(OmbrixSocket);
    m_bOmbrixClientConnected = false;
    m_bOmbrixOk = false;
    m_bError = true;
    debugLog("Disconnecting from Ombrix\n");
    m_bOmbrixClientRunning = false;
}

bool MainWindow::connectOmbrix(SOCKET& socket)
{
    static const ConnectTexts texts {
        "Ombrix client: failed to create socket\n",
        "Failed to connect to Ombrix. Retry\n",
        "Failed to connect to Ombrix (select). Retry\n",
        "Failed to build a connection to Ombrix. Retry ",
    };
    const net::ConnectOutcome outcome = net::connectWithin(m_sIP, kCommandPort);
    if (outcome.step != net::ConnectStep::Connected) {
        logConnectFailure(outcome, texts);
        return false;
    }
    socket = outcome.socket;
    return true;
}

MainWindow::LimaResult MainWindow::limaExchange(SOCKET socket, const std::string& strSend, const std::string& strCMD,
                                                bool emptyIsFailure)
{
    debugLog(strSend, "\n");
    discardUnread(socket);
    if (::send(socket, strSend.data(), strSend.size(), 0) == SOCKET_ERROR)
        return LimaResult::SendFailed;

    char cRecScannerBuffer[kReceiveSize];
    const int length = net::recvBounded(socket, cRecScannerBuffer, kReceiveSize, kReplyTimeoutMs, m_bExitScannerThread);
    if (length == SOCKET_ERROR || (length == 0 && emptyIsFailure))
        return LimaResult::ReadFailed;

    const std::string strRetLima(cRecScannerBuffer, size_t(length > 0 ? length : 0));
    // Logged as a C string: a NUL byte in the reply ends the logged text.
    debugLog(strRetLima.c_str(), "\n");
    return CheckLimaReply(strRetLima, strCMD) ? LimaResult::Acknowledged : LimaResult::Refused;
}

// Closes the channel after a failed send or read and says so; returns true
// when the result was no such failure.
bool MainWindow::linkFailed(SOCKET& socket, LimaResult result, bool reconnecting)
{
    if (result == LimaResult::SendFailed)
        debugLog(reconnecting ? "Ombrix client: failed to send. Reconnecting\n" : "Ombrix client: failed to send\n");
    else if (result == LimaResult::ReadFailed)
        debugLog(reconnecting ? "Ombrix client: failed to recv. Reconnecting\n" : "Ombrix client: failed to recv\n");
    else
        return false;
    net::closeSocket(socket);
    return true;
}

void MainWindow::setCommandError()
{
    m_bError = true;
    m_bShowErrorOnce = true;
}

void MainWindow::setLaserOn(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex2);
    m_bLaserOn = on;
}

// The default project, then acquisition off. Returns false when the channel
// failed (socket closed), true when the event service is to follow.
bool MainWindow::loadDefaultProject(SOCKET& socket)
{
    LimaResult result = limaExchange(socket, lima::projectLoadRequest(m_sID), lima::kProjectLoad, false);
    if (linkFailed(socket, result, false))
        return false;
    if (result == LimaResult::Refused) {
        debugLog("Loading default project NOT OK\n");
        setCommandError();
        return true;
    }
    m_iOmbrixProgram = lima::projectNumber(m_sID);
    m_bError = false;

    result = limaExchange(socket, lima::acquisitionRequest(false), lima::kDeviceAcquisition, false);
    if (linkFailed(socket, result, true))
        return false;
    if (result == LimaResult::Refused) {
        debugLog("Switching project off NOT OK\n");
        setCommandError();
        return true;
    }
    setLaserOn(false);
    m_bError = false;
    m_bOmbrixOk = true;
    debugLog("Ombrix project is ready\n");

    // Once per run of the loop: the data link survives reconnects of this one.
    if (!m_bReadingData) {
        m_bReadingData = true;
        m_bExitValuesThread = false;
        pValuesThread = new std::thread(ReadDataThread, this);
    }
    return true;
}

// Passes of about 30 ms: acquisition on, acquisition off, program switch.
// Returns false when the channel failed, true when the loop is to end.
bool MainWindow::serveEvents(SOCKET& socket)
{
    while (!m_bExitScannerThread) {
        flushDebugLog();

        for (const bool on : {true, false}) {
            if (syncevent::WaitForEvent(on ? m_EventActivateLaser : m_EventDeactivateLaser, kEventWaitMs) != 0)
                continue;
            const LimaResult result = limaExchange(socket, lima::acquisitionRequest(on), lima::kDeviceAcquisition, false);
            if (linkFailed(socket, result, true))
                return false;
            if (result == LimaResult::Refused) {
                debugLog(on ? "Setting Project on NOT OK\n" : "Setting Project off NOT OK\n");
                setCommandError();
            } else {
                m_bError = false;
                setLaserOn(on);
            }
        }

        if (syncevent::WaitForEvent(m_EventSwitchProgram, kEventWaitMs) == 0) {
            const int program = m_iRobotProgram;
            const LimaResult result = limaExchange(socket, lima::projectLoadRequest(program), lima::kProjectLoad, true);
            if (linkFailed(socket, result, true))
                return false;
            if (result == LimaResult::Acknowledged)
                m_iOmbrixProgram = program;
            else
                debugLog("Bad project name\n");
        }
    }
    return true;
}
