/*
 * Holds both ends of the robot connection: a blocking client that sends a frame and waits for a
 * reply of known length, and a minimal server that answers with fixed bytes. LimitServer::open
 * forks and runs this same program again as limitServerMain, then connects its own client to it.
 * The server serves that one connection and ends when it closes, which is why LimitServer::close
 * drops the client before it waits for the process.
 */
#include "robotside.h"

#include "sensorpeer.h"
#include "processes.h"
#include "toolnet.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {
constexpr int kReplyTimeoutMs = 2000;
} // namespace

const Frame kStatus = robotframes::requestFrame(robotframes::Request::Status);
const Frame kJointData = robotframes::requestFrame(robotframes::Request::JointData);
const Frame kLaserOn = robotframes::requestFrame(robotframes::Request::LaserOn);
const Frame kLaserOff = robotframes::requestFrame(robotframes::Request::LaserOff);

// ---------------------------------------------------------------- RobotClient

bool RobotClient::open(const std::string& address, int port, int timeoutMs)
{
    // Reopening drops an earlier connection first, so its descriptor is not lost when m_fd is
    // overwritten.
    close();
    m_fd = connectTo(address, port, timeoutMs);
    if (m_fd < 0)
        return false;
    // Not inherited by the processes started later (another minimal server,
    // tcpdump, a bridge): a copy there would keep the connection open after
    // close(), and its server would never see the end.
    ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    // Frames are a few bytes long; without TCP_NODELAY the kernel could hold one back while
    // earlier data is unacknowledged, and that wait would show up as latency.
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // 2000 ms becomes 2 s and 0 µs. When it runs out, recv returns -1 and request() returns false
    // instead of blocking for good.
    timeval tv {kReplyTimeoutMs / 1000, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

void RobotClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool RobotClient::request(const Frame& frame, unsigned char* reply, size_t want)
{
    if (::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
        return false;
    // TCP may deliver the reply in pieces, so reading goes on at reply + got until `want` bytes
    // are there. A closed connection, an error or the time-out ends it with false, and reply may
    // then be partly filled.
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::recv(m_fd, reply + got, want - got, 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// ---------------------------------------------------------------- LimitServer

LimitServer::~LimitServer()
{
    // The kill comes first so that the waitpid in close() returns promptly, even if the server
    // would not end by itself.
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
    close();
}

bool LimitServer::open(const std::string& address, int port, LimitMode mode, int fifoPriority)
{
    flushBeforeFork();
    m_pid = ::fork();
    // The child replaces itself with a fresh copy of this program; _exit is reached only if execl
    // fails.
    if (m_pid == 0) {
        const std::string portText = std::to_string(port);
        const std::string priorityText = std::to_string(fifoPriority);
        const char* modeText = mode == LimitMode::Fifo ? "fifo" : "recv";
        ::execl("/proc/self/exe", "bench_bridge", "limit-server", address.c_str(), portText.c_str(), modeText,
                priorityText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (m_pid < 0)
        return false;
    registerChild(m_pid);
    // The child may not be listening yet; connectTo retries for up to 5 s.
    return m_client.open(address, port, 5000);
}

void LimitServer::close()
{
    // The server leaves its receive loop when it sees the connection end. Waiting for the process
    // before closing the client would leave each side waiting for the other.
    m_client.close();
    if (m_pid > 0) {
        ::waitpid(m_pid, nullptr, 0);
        unregisterChild(m_pid);
        m_pid = -1;
    }
}

// The limit: accept one robot, answer each receive at once with as many
// bytes as the bridge would (status 4, joint data 14, commands 1).
int limitServerMain(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string address = argv[2];
    const int port = std::atoi(argv[3]);
    const std::string modeText = argc >= 5 ? argv[4] : "recv";
    const LimitMode mode = modeText == "fifo" ? LimitMode::Fifo : LimitMode::Recv;
    const int fifoPriority = argc >= 6 ? std::atoi(argv[5]) : 0;

    ::alarm(900); // never outlives a stuck benchmark
    if (mode == LimitMode::Fifo || fifoPriority > 0) {
        // A positive priority argument wins in either mode; Fifo mode without one falls back to
        // kLimitPriority. If the scheduler refuses, the server reports it and carries on at normal
        // priority.
        const sched_param sp {fifoPriority > 0 ? fifoPriority : kLimitPriority};
        if (::sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
            std::cerr << "limit server: SCHED_FIFO refused: " << std::strerror(errno) << "\n";
    }
    std::string error;
    const int l = toolnet::listenOn(address, port, &error);
    if (l < 0 || !waitReadable(l, 60000))
        return 1;
    const int fd = ::accept(l, nullptr, nullptr);
    if (fd < 0)
        return 1;
    unsigned char buf[512];
    // One buffer serves the three reply lengths: a command gets the first byte, status the first 4
    // and joint data all 14.
    unsigned char reply[14] = {0x82, 0x00, 0x00, 0x00, 0x00, 0x7B, 0xFE, 0xA2, 0x01, 0x90, 0x00, 0x32, 0x04, 0xB0};
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        size_t len = 0;
        if (buf[0] == 0x01 && buf[1] == 0x01)
            len = 4;
        else if (buf[0] == 0x01 && buf[1] == 0x06)
            len = 14;
        else if (buf[0] == 0x02)
            len = 1;
        // An unrecognised request leaves len at 0 and gets no reply, but the connection stays
        // open.
        if (len && ::send(fd, reply, len, MSG_NOSIGNAL) < 0)
            break;
    }
    ::close(fd);
    ::close(l);
    return 0;
}

} // namespace bench
