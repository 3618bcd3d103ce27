// Connect/Disconnect and the LIMA command loop on port 32001. The loop owns
// the measurement data thread for the whole of its run.
#include "mainwindow.h"
#include "realtime.h"
#include "ui_mainwindow.h"

#include "protocol/lima.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace {

constexpr std::uint16_t kCommandPort = 32001;
constexpr int kConnectRetryPauseMs = 100;
constexpr int kReceiveSize = 512;
// A sensor application that accepts a request and never answers must not
// hold the loop for ever: after this long the request counts as a failed read.
constexpr int kReplyTimeoutMs = 15000;
// While debug logging is on, what other threads wrote reaches the disk at
// least this often even when the loop has nothing to do.
constexpr int kFlushIntervalMs = 1000;
// Sent data left unacknowledged this long fails the link, as the keep-alive
// (3 s idle, 3 probes 1 s apart) does for an idle one.
constexpr int kUserTimeoutMs = 6000;

// Bytes that no request asked for (the rest of a reply that came in pieces,
// an overlong reply) would otherwise be read as the reply to the next
// request, and every later reply would then belong to the request before.
// Bounded, so a flooding peer cannot hold the loop here.
// What is discarded is still what the application sent: the black box keeps it.
void discardUnread(SOCKET socket, Recorder& recorder)
{
    char scrap[kReceiveSize];
    ssize_t n = 0;
    for (int i = 0; i < 256 && (n = ::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT)) > 0; ++i)
        recorder.bytes(Recorder::Command, false, scrap, std::size_t(n));
}

} // namespace

void MainWindow::OmbrixThread(MainWindow* w)
{
    net::Liveness::Running running(w->m_loops.alive(LoopControl::Command));
    w->prepareWorkerThread("sensor command", realtime::CommandPriority);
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
        m_loops.exitWake(LoopControl::Command).clear();
        // Counted as running from here, so a quick second click never
        // starts a second loop.
        m_bOmbrixClientRunning = true;
        pScannerThread = new std::thread(OmbrixThread, this);
        ui->pushButtonConnect->setText("Disconnect");
    } else {
        ui->pushButtonConnect->setText("Connect");
        requestExit(m_bExitScannerThread, m_loops.exitWake(LoopControl::Command));
        requestExit(m_bExitValuesThread, m_loops.exitWake(LoopControl::Data));
    }
}

void MainWindow::robotGone()
{
    // Nothing to do when the latest request already switched it off.
    if (!m_settings.laserOffOnRobotLoss || !m_inbox.laserOnLatest())
        return;
    // An ordinary request: one made after it still decides.
    requestLaser(false);
    linkEvent("robot", "gone: acquisition switched off (LaserOffOnRobotLoss)");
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
        setAcquisitionOn(false);
        if (!connectOmbrix(OmbrixSocket)) {
            net::pause(kConnectRetryPauseMs, m_loops.exitWake(LoopControl::Command), &m_loops.alive(LoopControl::Command));
            continue;
        }
        m_bOmbrixClientConnected = true;
        debugLog("Connected to Ombrix\n");
        linkEvent("command", "connected to " + m_sIP + ":" + std::to_string(kCommandPort));
        m_counters.count(PlantCounters::CommandConnects);

        // Either step ends with the socket closed when the link failed. The
        // next attempt starts at once after a link that was ready; one that
        // fails already in the handshake (a peer that accepts and closes)
        // is retried after the usual pause, so it cannot make a busy loop.
        // The robot hears "ready" only once what it asked for before is back.
        Step step = loadDefaultProject(OmbrixSocket);
        if (step == Step::Done)
            step = restoreRequests(OmbrixSocket);
        const bool ready = step == Step::Done;
        if (ready)
            projectReady();
        if (OmbrixSocket != INVALID_SOCKET && serveEvents(OmbrixSocket))
            break;
        m_bOmbrixClientConnected = false;
        if (!ready)
            net::pause(kConnectRetryPauseMs, m_loops.exitWake(LoopControl::Command), &m_loops.alive(LoopControl::Command));
    }

    if (m_bReadingData) {
        requestExit(m_bExitValuesThread, m_loops.exitWake(LoopControl::Data));
        if (pValuesThread) {
            pValuesThread->join();
            delete pValuesThread;
            pValuesThread = nullptr;
        }
        m_bReadingData = false;
    }
    if (OmbrixSocket != INVALID_SOCKET)
        m_recorder.closed(Recorder::Command, true, false);
    net::closeSocket(OmbrixSocket);
    m_bOmbrixClientConnected = false;
    m_bOmbrixOk = false;
    setAcquisitionOn(false);
    m_bError = true;
    debugLog("Disconnecting from Ombrix\n");
    linkEvent("command", "disconnected");
    m_bOmbrixClientRunning = false;
}

bool MainWindow::connectOmbrix(SOCKET& socket)
{
    static const net::ConnectTexts texts {
        "Ombrix client: failed to create socket\n",
        "Failed to connect to Ombrix. Retry\n",
        "Failed to connect to Ombrix (select). Retry\n",
        "Failed to build a connection to Ombrix. Retry ",
    };
    const net::ConnectOutcome outcome = net::connectWithin(m_sIP, kCommandPort, 1000, m_loops.waits(LoopControl::Command));
    if (outcome.step != net::ConnectStep::Connected) {
        debugLog(net::connectFailureText(outcome, texts));
        return false;
    }
    socket = outcome.socket;
    const net::Ends ends = net::ends(socket);
    m_recorder.opened(Recorder::Command, ends.localAddress, ends.localPort, ends.peerAddress, ends.peerPort);
    // A sensor PC that loses power or its cable sends nothing more; without
    // these the link would look up for ever.
    net::setKeepAlive(socket, 3, 3, 1, kUserTimeoutMs);
    return true;
}

MainWindow::LimaOutcome MainWindow::limaExchange(SOCKET socket, const std::string& strSend, const std::string& strCMD)
{
    debugLog(strSend, "\n");
    discardUnread(socket, m_recorder);
    // An application that stops reading cannot hold the loop: the send is
    // bounded like the reply, and exit ends it at once.
    if (!net::sendWithin(socket, strSend.data(), int(strSend.size()), kReplyTimeoutMs,
                         m_loops.waits(LoopControl::Command)))
        return {LimaResult::SendFailed, errno};
    m_recorder.bytes(Recorder::Command, true, strSend.data(), strSend.size());

    char cRecScannerBuffer[kReceiveSize];
    // A wait that runs out leaves errno alone; a failed read sets it.
    errno = 0;
    const int length = net::recvBounded(socket, cRecScannerBuffer, kReceiveSize, kReplyTimeoutMs, m_bExitScannerThread,
                                        m_loops.waits(LoopControl::Command));
    if (length == SOCKET_ERROR)
        return {LimaResult::ReadFailed, errno};
    // An end of stream is the channel closing (a restarting sensor
    // application), not an answer: the request is made again on the next
    // connection.
    if (length == 0) {
        m_recorder.closed(Recorder::Command, false, false);
        return {LimaResult::Closed};
    }
    m_recorder.bytes(Recorder::Command, false, cRecScannerBuffer, std::size_t(length));

    const std::string strRetLima(cRecScannerBuffer, size_t(length));
    // Logged as a C string: a NUL byte in the reply ends the logged text.
    debugLog(strRetLima.c_str(), "\n");
    return {CheckLimaReply(strRetLima, strCMD) ? LimaResult::Acknowledged : LimaResult::Refused};
}

// Closes the channel after a failed send or read and says so; returns true
// when the result was no such failure.
bool MainWindow::linkFailed(SOCKET& socket, const LimaOutcome& outcome, bool reconnecting)
{
    switch (outcome.result) {
    case LimaResult::SendFailed:
        debugLog(reconnecting ? "Ombrix client: failed to send. Reconnecting\n" : "Ombrix client: failed to send\n");
        commandLinkLost(socket, "send failed: " + net::reasonText(outcome.error));
        return true;
    case LimaResult::ReadFailed:
        debugLog(reconnecting ? "Ombrix client: failed to recv. Reconnecting\n" : "Ombrix client: failed to recv\n");
        commandLinkLost(socket, outcome.error != 0 ? net::reasonText(outcome.error)
                                                  : "no reply within " + std::to_string(kReplyTimeoutMs / 1000) + " s");
        return true;
    case LimaResult::Closed:
        debugLog("Ombrix client: connection lost. Reconnecting\n");
        commandLinkLost(socket, "peer closed during a request");
        return true;
    case LimaResult::Refused:
    case LimaResult::Acknowledged:
        break;
    }
    return false;
}

// The robot is told at once: no ready bit, the error byte set.
void MainWindow::commandLinkLost(SOCKET& socket, const std::string& why)
{
    // The application's FIN or RST, as far as the reason tells; then ours.
    if (why.find("reset") != std::string::npos)
        m_recorder.closed(Recorder::Command, false, true);
    else if (why.rfind("peer closed", 0) == 0)
        m_recorder.closed(Recorder::Command, false, false);
    m_recorder.closed(Recorder::Command, true, false);
    m_bOmbrixOk = false;
    setAcquisitionOn(false);
    net::closeSocket(socket);
    if (!m_bExitScannerThread)
        linkEvent("command", "lost: " + why);
}

void MainWindow::setCommandError()
{
    m_bError = true;
    m_bShowErrorOnce = true;
    m_counters.count(PlantCounters::RefusedSensorRequests);
}

void MainWindow::setLaserOn(bool on)
{
    std::lock_guard<PiMutex> lock(m_mutex2);
    m_bLaserOn = on;
}

// The silence limit of the value stream runs from the moment the sensor
// acknowledged acquisition on.
void MainWindow::setAcquisitionOn(bool on)
{
    m_freshness.setAcquisitionOn(on, StreamFreshness::nowMs());
}

// The default project, then acquisition off.
MainWindow::Step MainWindow::loadDefaultProject(SOCKET& socket)
{
    LimaOutcome reply = limaExchange(socket, lima::projectLoadRequest(m_sID), lima::kProjectLoad);
    if (linkFailed(socket, reply, false))
        return Step::LinkFailed;
    if (reply.result == LimaResult::Refused) {
        debugLog("Loading default project NOT OK\n");
        linkEvent("command", "refused: default project " + m_sID);
        setCommandError();
        return Step::Refused;
    }
    m_iOmbrixProgram = lima::projectNumber(m_sID);
    m_bError = false;

    reply = limaExchange(socket, lima::acquisitionRequest(false), lima::kDeviceAcquisition);
    if (linkFailed(socket, reply, true))
        return Step::LinkFailed;
    if (reply.result == LimaResult::Refused) {
        debugLog("Switching project off NOT OK\n");
        linkEvent("command", "refused: acquisition off");
        setCommandError();
        return Step::Refused;
    }
    setLaserOn(false);
    setAcquisitionOn(false);
    m_bError = false;
    return Step::Done;
}

// A restarted sensor application comes back on its default project with
// acquisition off. What the robot last asked for is made again, program
// first, then the laser: the robot's latest program, and acquisition on if
// the latest laser request was on and a robot is still there to use it. A
// request still pending from while the link was down is the newest and is
// carried out here, once. Refusals are reported as always and not retried
// (Done); only a failed channel ends the step early.
MainWindow::Step MainWindow::restoreRequests(SOCKET& socket)
{
    // A pending switch is to the robot's latest program, which is read
    // here. The event is taken first: a program written after the read
    // sets it again and is served with the other requests.
    CommandInbox::Pending& pending = m_inbox.pending();
    m_inbox.takeProgramEvent();
    const int program = m_iRobotProgram;
    pending.programSwitch = program >= 0 && program != m_iOmbrixProgram;

    m_inbox.takeLaserEvents();
    // The handshake has just switched acquisition off: that is done.
    pending.laserOff = false;
    pending.laserOn = m_inbox.laserOnLatest() && (pending.laserOn || m_bRobotServerConnected);

    if (pending.programSwitch || pending.laserOn)
        linkEvent("command", "restoring the robot's last requests:"
                      + (pending.programSwitch ? " project " + std::to_string(program) : std::string())
                      + (pending.laserOn ? " acquisition on" : ""));
    if (!serveProgramSwitch(socket) || !serveLaserRequests(socket))
        return Step::LinkFailed;
    return Step::Done;
}

// The robot may now be told the sensor is ready.
void MainWindow::projectReady()
{
    m_bOmbrixOk = true;
    debugLog("Ombrix project is ready\n");
    linkEvent("command", "project " + std::to_string(m_iOmbrixProgram.load()) + " ready");

    // Once per run of the loop: the data link survives reconnects of this one.
    if (!m_bReadingData) {
        m_bReadingData = true;
        m_bExitValuesThread = false;
        m_loops.exitWake(LoopControl::Data).clear();
        pValuesThread = new std::thread(ReadDataThread, this);
    }
}

// One pass per wake-up: the pending laser requests in the order they were
// made, then the program switch. Between passes the loop sleeps until a
// request comes, the channel ends or exit is asked. Returns false when the
// channel failed (socket closed), true when the loop is to end.
bool MainWindow::serveEvents(SOCKET& socket)
{
    const int idleWaitMs = m_bdebugLog ? kFlushIntervalMs : -1;
    while (!m_bExitScannerThread) {
        // Cleared before the requests are looked at: one made from here on
        // wakes the wait below at once.
        m_inbox.clearWake();
        if (!serveLaserRequests(socket) || !serveProgramSwitch(socket))
            return false;
        if (m_bdebugLog)
            flushDebugLog();

        switch (net::waitIdle(socket, m_inbox.wake(), m_loops.exitWake(LoopControl::Command), idleWaitMs,
                              &m_loops.alive(LoopControl::Command))) {
        case net::Idle::PeerGone: {
            const std::string why = net::endReason(socket);
            debugLog("Ombrix client: connection lost. Reconnecting\n");
            commandLinkLost(socket, why);
            return false;
        }
        case net::Idle::Woken:
        case net::Idle::Timeout:
            break;
        }
    }
    return true;
}

// Each kind at most once per pass, in the order of its latest request, so the
// last request decides: on then off ends off, off then on ends on. A request
// whose exchange failed on the channel stays pending for the next connection.
bool MainWindow::serveLaserRequests(SOCKET& socket)
{
    m_inbox.takeLaserEvents();
    const CommandInbox::LaserOrder order = m_inbox.order();
    // Requests made the same way at the same time keep the old order: on first.
    const bool offFirst = order.off < order.on;
    for (const bool on : {!offFirst, offFirst}) {
        bool& pending = on ? m_inbox.pending().laserOn : m_inbox.pending().laserOff;
        if (!pending)
            continue;
        const LimaOutcome reply = limaExchange(socket, lima::acquisitionRequest(on), lima::kDeviceAcquisition);
        if (linkFailed(socket, reply, true))
            return false;
        pending = false;
        if (reply.result == LimaResult::Refused) {
            debugLog(on ? "Setting Project on NOT OK\n" : "Setting Project off NOT OK\n");
            linkEvent("command", on ? "refused: acquisition on" : "refused: acquisition off");
            setCommandError();
        } else {
            m_bError = false;
            setLaserOn(on);
            setAcquisitionOn(on);
        }
    }
    return true;
}

bool MainWindow::serveProgramSwitch(SOCKET& socket)
{
    bool& pending = m_inbox.pending().programSwitch;
    if (m_inbox.takeProgramEvent())
        pending = true;
    if (!pending)
        return true;
    const int program = m_iRobotProgram;
    const LimaOutcome reply = limaExchange(socket, lima::projectLoadRequest(program), lima::kProjectLoad);
    if (linkFailed(socket, reply, true))
        return false;
    pending = false;
    if (reply.result == LimaResult::Acknowledged) {
        m_iOmbrixProgram = program;
    } else {
        debugLog("Bad project name\n");
        linkEvent("command", "refused: project " + std::to_string(program));
        m_counters.count(PlantCounters::RefusedSensorRequests);
    }
    // A program the robot chose while this one was on its way was compared
    // with the project active then, and may have asked for no switch: the
    // last one the robot chose decides, so it is served next.
    const int latest = m_iRobotProgram;
    if (latest >= 0 && latest != program && latest != m_iOmbrixProgram) {
        pending = true;
        m_inbox.wakeAgain();
    }
    return true;
}
