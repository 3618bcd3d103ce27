// Robot server on port 5020 and the robot frame handler.
#include "mainwindow.h"
#include "realtime.h"

#include "protocol/robotframes.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t kRobotPort = 5020;
constexpr int kWaitMs = 1000;
constexpr useconds_t kRetryPauseUs = 10000;

template <std::size_t N>
void putReply(char* buffer, int* len, const std::array<std::uint8_t, N>& reply)
{
    std::memcpy(buffer, reply.data(), N);
    *len = int(N);
}

} // namespace

void MainWindow::RobotThread(MainWindow* w)
{
    w->prepareWorkerThread("robot link", realtime::RobotPriority);
    w->RobotServer();
}

void MainWindow::RobotServer()
{
    m_bRobotServerOnline = false;
    m_bRobotServerConnected = false;

    SOCKET ListenSocket = INVALID_SOCKET;
    SOCKET ClientSocket = INVALID_SOCKET;

    while (!m_bExitRobotThread) {
        m_bRobotServerConnected = false;

        // Close-on-exec, here and for the connection: a program that the
        // bridge starts (the PDF viewer of the manual) must not keep port 5020
        // or the robot's connection open, or the next bind fails.
        ListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ListenSocket == INVALID_SOCKET) {
            debugLog("Robot server: failed to create socket\n");
            usleep(kRetryPauseUs);
            continue;
        }
        // The previous connection may still be winding down on this port.
        int optVal = 1;
        setsockopt(ListenSocket, SOL_SOCKET, SO_REUSEADDR, &optVal, sizeof optVal);

        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_ANY);
        server.sin_port = htons(kRobotPort);
        if (bind(ListenSocket, reinterpret_cast<sockaddr*>(&server), sizeof server) == SOCKET_ERROR) {
            const int bindErrno = errno;
            debugLog("Robot server: failed to bind the socket\n");
            debugLog("errno=", bindErrno, "\n");
            net::closeSocket(ListenSocket);
            usleep(kRetryPauseUs);
            continue;
        }
        if (listen(ListenSocket, 128) == SOCKET_ERROR) {
            debugLog("Robot server: failed to listen\n");
            net::closeSocket(ListenSocket);
            usleep(kRetryPauseUs);
            continue;
        }

        // Wait for a robot, looking at the exit flag once a second.
        bool exiting = false;
        for (;;) {
            m_bRobotServerOnline = true;
            if (net::waitReadable(ListenSocket, kWaitMs, &m_wakeRobotExit) == net::Wait::Ready)
                break;
            if (m_bExitRobotThread) {
                debugLog("Exiting the robot server\n");
                exiting = true;
                break;
            }
        }
        if (exiting) {
            net::closeSocket(ListenSocket);
            break;
        }

        ClientSocket = accept4(ListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (ClientSocket == INVALID_SOCKET) {
            // Not retried: the robot link stays down until the next start.
            debugLog("Robot server: failed to accept\n");
            net::closeSocket(ListenSocket);
            break;
        }
        debugLog("connected to the robot\n");
        m_bRobotServerConnected = true;

        // A robot that vanishes without closing shows up after about 6 s.
        int enableKeepAlive = 1;
        int maxIdle = 3;
        int count = 3;
        int interval = 1;
        setsockopt(ClientSocket, SOL_SOCKET, SO_KEEPALIVE, &enableKeepAlive, sizeof enableKeepAlive);
        setsockopt(ClientSocket, IPPROTO_TCP, TCP_KEEPIDLE, &maxIdle, sizeof maxIdle);
        setsockopt(ClientSocket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        setsockopt(ClientSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);

        // One receive is one request; the listening socket stays open but a
        // second robot is not accepted meanwhile.
        for (;;) {
            const net::Wait wait = net::waitReadable(ClientSocket, kWaitMs, &m_wakeRobotExit);
            if (wait == net::Wait::Failed) {
                debugLog("Error in connection, trying to reconnect\n");
                break;
            }
            if (wait == net::Wait::Ready) {
                const int recLen = int(recv(ClientSocket, m_cRecRobotBuffer, MAXRECV, 0));
                if (recLen <= 0) {
                    debugLog("Robot is disconnected, reconnect\n");
                    break;
                }
                // A short receive is judged on its own bytes, never on what
                // an earlier receive left behind.
                for (int i = recLen; i < 4; ++i)
                    m_cRecRobotBuffer[i] = 0;
                if (m_bdebugLog) {
                    std::lock_guard<PiMutex> lock(m_mutexDebug);
                    const std::string ss = robotframes::hexDump(m_cRecRobotBuffer, recLen);
                    *m_pStreamDebug << QString::fromStdString(ss) << "\n";
                    m_pStreamDebug->flush();
                }
                // An unrecognised frame leaves len at 0: no reply, and no
                // stale reply sent again.
                int len = 0;
                ProcessRobotRequest(&len);
                if (len > 0) {
                    const ssize_t iSent = send(ClientSocket, m_cSendRobotBuffer, size_t(len), 0);
                    if (iSent == SOCKET_ERROR) {
                        debugLog("Robot server: failed to send\n");
                        break;
                    }
                }
            }
            if (m_bExitRobotThread) {
                exiting = true;
                break;
            }
        }
        // Reconnect at once: the robot may already be trying again.
        net::closeSocket(ListenSocket);
        net::closeSocket(ClientSocket);
        if (exiting)
            break;
    }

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
        const MeasurementCopy copy = copyMeasurement(true);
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
