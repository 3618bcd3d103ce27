// Robot server on port 5020 and the robot frame handler.
#include "mainwindow.h"
#include "net/interrupter.h"
#include "realtime.h"

#include "protocol/robotframes.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t kRobotPort = 5020;
// Every wait includes the exit wake, so none needs a time limit: an idle
// robot link costs no wake-ups.
constexpr int kWaitMs = -1;
constexpr int kRetryPauseMs = 10;
// Allowed connections that wait, unread, while another robot is served.
constexpr int kMostParked = 4;
// A robot reads each reply before it asks again, so at most one reply
// waits for it; a thousand waiting replies mean it stopped reading.
constexpr int kRobotSendBuffer = 16384;

template <std::size_t N>
void putReply(char* buffer, int* len, const std::array<std::uint8_t, N>& reply)
{
    std::memcpy(buffer, reply.data(), N);
    *len = int(N);
}

// A connection and the peer it came from.
struct RobotConnection {
    SOCKET socket = INVALID_SOCKET;
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    static RobotConnection from(const net::Accepted& a) { return {a.socket, a.address, a.port}; }
    std::string peer() const { return net::peerText(address, port); }
};

} // namespace

void MainWindow::RobotThread(MainWindow* w)
{
    net::Liveness::Running running(w->m_loops.alive(LoopControl::Robot));
    w->prepareWorkerThread("robot link", realtime::RobotPriority);
    w->RobotServer();
}

bool MainWindow::refuseStranger(net::Accepted& peer)
{
    if (m_robotAccess.allows(peer.address))
        return false;
    // Before anything is read or sent: a stranger's frame never counts.
    net::closeAbortive(peer.socket);
    const std::string who = net::peerText(peer.address, peer.port);
    debugLog("Robot server: refused ", who, ", ", m_robotAccess.refusalReason(), "\n");
    // No frame of this peer will flush the log: a refusal is there at once.
    if (m_bdebugLog)
        flushDebugLog();
    if (const std::optional<std::string> line = m_robotAccess.refusalLine(peer.address, who, StreamFreshness::nowMs()))
        linkEvent("robot", *line);
    m_counters.count(PlantCounters::RefusedStrangers);
    return true;
}

void MainWindow::RobotServer()
{
    m_bRobotServerOnline = false;
    m_bRobotServerConnected = false;

    // An unreadable listen address opens no port and is not retried (the
    // operator was told at start): only the end is waited for.
    if (!m_robotAccess.listenValid()) {
        while (!m_bExitRobotThread)
            net::waitReadable(INVALID_SOCKET, kWaitMs, m_loops.waits(LoopControl::Robot));
        debugLog("Closing Robot connection\n");
        return;
    }

    // A port held by another program is retried for as long as it takes:
    // the pause answers the supervisor, and ends at once for the exit.
    auto retryPause = [this] {
        net::pause(kRetryPauseMs, m_loops.exitWake(LoopControl::Robot), &m_loops.alive(LoopControl::Robot));
    };
    // Made here, on the thread it interrupts.
    net::Interrupter others;
    SOCKET ListenSocket = INVALID_SOCKET;
    RobotConnection robot;
    auto recordOpen = [this](const RobotConnection& r) {
        m_recorder.opened(Recorder::Robot, r.address, r.port, net::ends(r.socket).localAddress, kRobotPort);
    };
    std::vector<RobotConnection> parked;
    bool exiting = false;
    bool bindFailing = false;
    bool bindFailureLogged = false;

    while (!m_bExitRobotThread) {
        m_bRobotServerConnected = false;

        // One listening socket for as long as it works: a robot that
        // connects again the moment its connection ended finds the port
        // open, never a gap between an old socket and a new one.
        if (ListenSocket == INVALID_SOCKET) {
            // Close-on-exec, here and for the connection: a program that the
            // bridge starts (the PDF viewer of the manual) must not keep port 5020
            // or the robot's connection open, or the next bind fails.
            // Non-blocking, so that taking a connection that has gone meanwhile
            // never holds up the robot being served.
            ListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (ListenSocket == INVALID_SOCKET) {
                debugLog("Robot server: failed to create socket\n");
                retryPause();
                continue;
            }
            // The previous connection may still be winding down on this port.
            int optVal = 1;
            setsockopt(ListenSocket, SOL_SOCKET, SO_REUSEADDR, &optVal, sizeof optVal);

            sockaddr_in server {};
            server.sin_family = AF_INET;
            server.sin_addr.s_addr = htonl(m_robotAccess.listenAddress());
            server.sin_port = htons(kRobotPort);
            if (bind(ListenSocket, reinterpret_cast<sockaddr*>(&server), sizeof server) == SOCKET_ERROR) {
                const int bindErrno = errno;
                // Another program holds the port: retried every 10 ms until it is
                // free, but the operator is told once, not at every try.
                // (The debug log may be switched on only after the first try.)
                if (!bindFailureLogged && m_bdebugLog) {
                    bindFailureLogged = true;
                    debugLog("Robot server: failed to bind the socket\n");
                    debugLog("errno=", bindErrno, "\n");
                }
                if (!bindFailing) {
                    bindFailing = true;
                    linkEvent("robot", "port " + std::to_string(kRobotPort) + " cannot be opened ("
                                           + net::reasonText(bindErrno) + "): retrying until it is free");
                    m_errors.portBlocked();
                }
                net::closeSocket(ListenSocket);
                retryPause();
                continue;
            }
            bindFailureLogged = false;
            if (bindFailing) {
                bindFailing = false;
                linkEvent("robot", "port " + std::to_string(kRobotPort) + " open again");
            }
            if (listen(ListenSocket, 128) == SOCKET_ERROR) {
                debugLog("Robot server: failed to listen\n");
                net::closeSocket(ListenSocket);
                retryPause();
                continue;
            }
        }

        // Wait for a robot, or for the exit wake. Strangers
        // are closed as they come, on the same listening socket.
        bool acceptFailed = false;
        for (;;) {
            m_bRobotServerOnline = true;
            if (net::waitReadable(ListenSocket, kWaitMs, m_loops.waits(LoopControl::Robot)) == net::Wait::Ready) {
                net::Accepted peer = net::acceptPeer(ListenSocket);
                if (peer.step == net::AcceptStep::Failed) {
                    acceptFailed = true;
                    debugLog("Robot server: failed to accept\n");
                    linkEvent("robot", "accept failed (errno " + std::to_string(peer.errnoValue)
                                           + "): the robot port stays closed until the next start");
                    break;
                }
                if (peer.step == net::AcceptStep::Accepted && !refuseStranger(peer)) {
                    robot = RobotConnection::from(peer);
                    break;
                }
            }
            if (m_bExitRobotThread) {
                debugLog("Exiting the robot server\n");
                exiting = true;
                break;
            }
        }
        if (acceptFailed || exiting) {
            // A failed accept is not retried: the robot link stays down until the next start.
            net::closeSocket(ListenSocket);
            break;
        }

        debugLog("connected to the robot\n");
        linkEvent("robot", "connected " + robot.peer());
        recordOpen(robot);
        m_counters.count(PlantCounters::RobotConnects);
        m_counters.setRobotPeer(robot.address, robot.port);
        m_bRobotServerConnected = true;
        // A robot that vanishes without closing shows up after about 6 s.
        net::setKeepAlive(robot.socket);
        net::limitSendBuffer(robot.socket, kRobotSendBuffer);

        // One receive is one request, and the robot thread waits for it in
        // recv() alone, as a bare server would. What else it must notice
        // while it serves is watched by `others`, which interrupts the
        // receive; it is then looked at between two requests: newcomers on
        // the listening socket (strangers are closed, the robot's own
        // address replaces the connection, other robots wait unread), waiting
        // robots that leave, the exit and the supervisor's question.
        bool watchListen = true;
        bool listenFailed = false;
        std::string ended; // why the connection ended
        auto watchOthers = [&] {
            net::Watch watches[1 + kMostParked];
            int count = 0;
            if (watchListen)
                watches[count++] = {ListenSocket, false, false};
            for (const RobotConnection& waiting : parked)
                watches[count++] = {waiting.socket, true, false};
            others.watch(watches, count, m_loops.waits(LoopControl::Robot));
        };
        watchOthers();
        for (;;) {
            if (m_bExitRobotThread) {
                exiting = true;
                ended = "shut-down";
                break;
            }
            if (others.asked()) {
                net::Watch watches[1 + kMostParked];
                int count = 0;
                const int listenAt = watchListen ? count++ : -1;
                if (listenAt >= 0)
                    watches[listenAt] = {ListenSocket, false, false};
                const int parkedAt = count;
                for (const RobotConnection& waiting : parked)
                    watches[count++] = {waiting.socket, true, false};

                // No wait: only what is ready now. The supervisor's question
                // is answered here.
                const net::Wait wait = net::waitAny(watches, count, 0, m_loops.waits(LoopControl::Robot));
                if (wait == net::Wait::Failed) {
                    debugLog("Error in connection, trying to reconnect\n");
                    ended = "connection error";
                    listenFailed = true;
                    break;
                }

                // A waiting robot that went away frees its place.
                for (int i = count - 1; wait == net::Wait::Ready && i >= parkedAt; --i) {
                    if (!watches[i].ready)
                        continue;
                    RobotConnection& gone = parked[std::size_t(i - parkedAt)];
                    net::closeSocket(gone.socket);
                    linkEvent("robot", "disconnected " + gone.peer() + ": peer closed while waiting");
                    parked.erase(parked.begin() + (i - parkedAt));
                }

                if (wait == net::Wait::Ready && listenAt >= 0 && watches[listenAt].ready) {
                    net::Accepted peer = net::acceptPeer(ListenSocket);
                    if (peer.step == net::AcceptStep::Failed) {
                        // Not watched again while this robot is served: a
                        // connection that cannot be taken would end every wait.
                        watchListen = false;
                        debugLog("Robot server: failed to accept\n");
                        linkEvent("robot", "accept failed (errno " + std::to_string(peer.errnoValue)
                                               + ") while a robot is served");
                    } else if (peer.step == net::AcceptStep::Accepted && !refuseStranger(peer)) {
                        RobotConnection newcomer = RobotConnection::from(peer);
                        if (newcomer.address == robot.address) {
                            // Only a controller that restarted connects again while
                            // its old connection seems alive: that one is dead.
                            debugLog("Robot server: new connection from the robot's address, the old one is closed\n");
                            linkEvent("robot", "disconnected " + robot.peer()
                                                   + ": replaced by a new connection from the same address");
                            net::closeAbortive(robot.socket);
                            m_recorder.closed(Recorder::Robot, false, true);
                            robotGone();
                            robot = newcomer;
                            debugLog("connected to the robot\n");
                            linkEvent("robot", "connected " + robot.peer());
                            recordOpen(robot);
                            m_counters.count(PlantCounters::RobotConnects);
                            m_counters.setRobotPeer(robot.address, robot.port);
                            net::setKeepAlive(robot.socket);
                            net::limitSendBuffer(robot.socket, kRobotSendBuffer);
                        } else if (int(parked.size()) < kMostParked) {
                            linkEvent("robot", "waiting " + newcomer.peer() + ": another robot is served");
                            parked.push_back(newcomer);
                        } else {
                            net::closeAbortive(newcomer.socket);
                            linkEvent("robot", "dropped " + newcomer.peer() + ": another robot is served");
                        }
                    }
                }
                watchOthers();
                continue;
            }

            const int recLen = int(recv(robot.socket, m_cRecRobotBuffer, MAXRECV, 0));
            if (recLen < 0 && errno == EINTR)
                continue; // interrupted: something else to look at
            if (recLen <= 0) {
                const int recvErrno = errno;
                // The robot's FIN or RST; a keep-alive that failed is reset
                // by this side's kernel.
                m_recorder.closed(Recorder::Robot, recLen == 0 || recvErrno != ETIMEDOUT, recLen < 0);
                debugLog("Robot is disconnected, reconnect\n");
                ended = recLen == 0 ? "peer closed"
                    : recvErrno == ETIMEDOUT ? "no answer to keep-alive"
                                             : "receive failed";
                break;
            }
            m_recorder.bytes(Recorder::Robot, true, m_cRecRobotBuffer, std::size_t(recLen));
            // A short receive is judged on its own bytes, never on what
            // an earlier receive left behind.
            for (int i = recLen; i < 4; ++i)
                m_cRecRobotBuffer[i] = 0;
            if (m_bdebugLog) {
                debugLog(robotframes::hexDump(m_cRecRobotBuffer, recLen), "\n");
                flushDebugLog();
            }
            // An unrecognised frame leaves len at 0: no reply, and no
            // stale reply sent again.
            int len = 0;
            ProcessRobotRequest(&len);
            // A reply that cannot be queued at once means the robot stopped
            // reading and its buffers are full: waiting for it would hold
            // the robot link for good, so the connection goes.
            if (len > 0) {
                const net::Sent sent = net::sendNow(robot.socket, m_cSendRobotBuffer, len);
                if (sent != net::Sent::All) {
                    debugLog("Robot server: failed to send\n");
                    if (sent == net::Sent::WouldBlock) {
                        ended = "robot stopped reading its replies";
                        net::closeAbortive(robot.socket);
                        m_recorder.closed(Recorder::Robot, false, true);
                    } else {
                        ended = "send failed";
                    }
                    break;
                }
                m_recorder.bytes(Recorder::Robot, false, m_cSendRobotBuffer, std::size_t(len));
                m_counters.count(PlantCounters::RobotRequests);
            }
        }
        // Before any socket it watched is closed.
        others.stop();
        linkEvent("robot", "disconnected " + robot.peer() + ": " + ended);
        m_counters.setRobotPeer(0, 0);
        if (!exiting)
            robotGone();
        // Robots that waited are reset and connect again, as they would
        // find a new listening socket.
        for (RobotConnection& waiting : parked) {
            net::closeAbortive(waiting.socket);
            linkEvent("robot", "dropped " + waiting.peer() + ": the served connection ended");
        }
        parked.clear();
        m_recorder.closed(Recorder::Robot, false, false);
        net::closeSocket(robot.socket);
        // A listening socket that failed is made anew; a good one stays.
        if (!watchListen || listenFailed)
            net::closeSocket(ListenSocket);
        if (exiting)
            break;
    }
    net::closeSocket(ListenSocket);

    debugLog("Closing Robot connection\n");
}

void MainWindow::ProcessRobotRequest(int* len)
{
    using namespace robotframes;

    Head head;
    std::memcpy(head.data(), m_cRecRobotBuffer, head.size());
    const Request kind = recognise(head);

    switch (kind) {
    case Request::Unknown:
        return;

    case Request::Status: {
        debugLog("Robot requests status\n");
        LinkState state;
        state.ombrixOk = m_bOmbrixOk.load();
        state.error = m_bError.load();
        state.laserOn = m_bLaserOn.load();
        putReply(m_cSendRobotBuffer, len, statusReply(state));
        debugLog("m_bOmbrixOk=", state.ombrixOk, " m_bLaserOn=", state.laserOn, "\n");
        return;
    }

    case Request::JointId: {
        const int program = m_iOmbrixProgram.load();
        debugLog("Robot requests joint ID=", program, "\n");
        LinkState state;
        state.ombrixOk = m_bOmbrixOk.load();
        state.error = m_bError.load();
        putReply(m_cSendRobotBuffer, len, jointIdReply(state, program));
        return;
    }

    case Request::JointData: {
        debugLog("Robot request joint data\n");
        // Clearing the flag lets the next request tell whether new
        // measurements arrived in between.
        const MeasurementCopy copy = takeMeasurement();
        const Values& values = copy.values;
        const bool bScannerOk = copy.scannerOk;
        const bool bRecognitionOK = copy.recognitionOk;
        const bool ombrixOk = m_bOmbrixOk.load();
        if (ombrixOk && !bRecognitionOK)
            debugLog("bRecognitionOK ", bRecognitionOK, " bScannerOk ", bScannerOk, "\n");
        // Values that a lost or silent data channel left behind are not
        // passed off as a measurement: the sensor link counts as not ready.
        const bool linkReady = ombrixOk && measurementFresh();
        putReply(m_cSendRobotBuffer, len, jointDataReply(linkReady, bRecognitionOK, values));
        debugLog("m_dX=", values.x, " m_dZ=", values.z, " m_dZDiff=", values.zDiff,
                 " m_dWidth=", values.width, " m_dArea=", values.area, "\n");
        return;
    }

    // Each command sets its event before m_bLaserOn changes, with no lock
    // held while the event is set.
    case Request::LaserOn:
        debugLog("Robot set laser on\n");
        requestLaser(true);
        setLaserOn(true);
        putReply(m_cSendRobotBuffer, len, acknowledge());
        return;

    case Request::LaserOff:
        debugLog("Robot set laser off\n");
        requestLaser(false);
        setLaserOn(false);
        putReply(m_cSendRobotBuffer, len, acknowledge());
        return;

    case Request::LaserOnStartMeasure:
        debugLog("Robot set laser on and start measure\n");
        if (!m_bLaserOn) {
            requestLaser(true);
            setLaserOn(true);
        }
        putReply(m_cSendRobotBuffer, len, acknowledge());
        return;

    case Request::SetJointId: {
        debugLog("Robot set joint ID\n");
        const int program = programFromByte(head[3]);
        // Written before the event: the command loop reads it once woken.
        m_iRobotProgram = program;
        if (program != m_iOmbrixProgram.load())
            requestProgramSwitch();
        putReply(m_cSendRobotBuffer, len, acknowledge());
        return;
    }
    }
}
