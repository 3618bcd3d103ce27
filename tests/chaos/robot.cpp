#include "robot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

int replyLength(Frame f)
{
    switch (f) {
    case Frame::Status:
    case Frame::JointId:
        return 4;
    case Frame::JointData:
        return 14;
    default:
        return 1;
    }
}

} // namespace

const char* frameName(Frame f)
{
    switch (f) {
    case Frame::Status: return "status";
    case Frame::JointId: return "joint ID";
    case Frame::JointData: return "joint data";
    case Frame::LaserOn: return "laser on";
    case Frame::LaserOff: return "laser off";
    case Frame::SetProgram: return "set joint ID";
    }
    return "?";
}

ChaosRobot::ChaosRobot(unsigned seed, const char* address, std::int64_t (*clock)())
    : m_address(address), m_clock(clock), m_rng(seed)
{
}

ChaosRobot::~ChaosRobot()
{
    stop();
}

void ChaosRobot::start()
{
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void ChaosRobot::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

std::deque<Observation> ChaosRobot::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Observation> out;
    out.swap(m_observations);
    return out;
}

void ChaosRobot::push(const Observation& o)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observations.push_back(o);
}

void ChaosRobot::closeFd(int& fd, bool abortive)
{
    if (fd >= 0) {
        if (abortive) {
            linger hard {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
    }
    fd = -1;
    m_localPort = 0;
    m_connected = false;
}

void ChaosRobot::closeLeftover()
{
    if (m_leftover < 0)
        return;
    linger hard {1, 0};
    ::setsockopt(m_leftover, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(m_leftover);
    m_leftover = -1;
}

bool ChaosRobot::ensureConnected(int& fd)
{
    if (fd >= 0)
        return true;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, m_address, &local.sin_addr);
    sockaddr_in bridge {};
    bridge.sin_family = AF_INET;
    bridge.sin_port = htons(5020);
    inet_pton(AF_INET, "127.0.0.1", &bridge.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        closeFd(fd, false);
        return false;
    }
    // A controller's buffers are small; replies are 14 bytes at most. (Set
    // before the connect: the window it offers is fixed by then.)
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Connects within 1 s or not at all, as a controller retries.
    timeval limit {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge) != 0) {
        closeFd(fd, false);
        return false;
    }
    sockaddr_in mine {};
    socklen_t size = sizeof mine;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size);
    m_localPort = ntohs(mine.sin_port);
    ++m_connections;
    m_connected = true;
    return true;
}

// Requests go out and nothing is read: the bridge's replies pile up in the
// robot's receive buffer, then in the bridge's send buffer.
void ChaosRobot::stuck(int& fd)
{
    if (fd < 0)
        return;
    // A whole receive buffer of the bridge per request (bytes after the
    // first four are not looked at): each send is one receive and one reply,
    // so the replies pile up within a second or two.
    QByteArray frame = hex("01 06 00 00");
    frame.append(508, '\0');
    while (!m_stop && m_mode == Mode::Stuck && fd >= 0) {
        const ssize_t n = ::send(fd, frame.constData(), size_t(frame.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break; // dropped by the bridge: nothing more to write to
        if (n < 0) {
            pollfd p {fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
        }
    }
    while (!m_stop && m_mode == Mode::Stuck)
        usleep(5000);
    // The task that hung keeps its socket open a while longer: the robot's
    // next connection, from the same address, must be served meanwhile.
    m_leftover = fd;
    m_leftoverUntil = m_clock() + kLeftoverMs;
    fd = -1;
    m_localPort = 0;
    m_connected = false;
}

void ChaosRobot::run()
{
    int fd = -1;
    std::uniform_int_distribution<int> commandGap(250, 1000); // cycles between commands (1 to 4 s)
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> program(1, 4);
    int untilCommand = commandGap(m_rng);
    long cycle = 0;
    int askSteps = 0;
    auto next = std::chrono::steady_clock::now();

    while (!m_stop) {
        next += std::chrono::milliseconds(kCycleMs);
        std::this_thread::sleep_until(next);
        if (std::chrono::steady_clock::now() - next > std::chrono::milliseconds(100))
            next = std::chrono::steady_clock::now(); // after a long wait, no catching up in a burst

        if (m_leftover >= 0 && m_clock() >= m_leftoverUntil)
            closeLeftover();
        const Mode mode = m_mode;
        if (mode == Mode::PoweredOff) {
            // The controller loses power: its socket dies without a word (the
            // driver drops its packets first).
            if (fd >= 0)
                closeFd(fd, true);
            continue;
        }
        if (mode == Mode::Stuck) {
            stuck(fd);
            continue;
        }
        if (m_reconnect.exchange(false))
            closeFd(fd, false);
        if (!ensureConnected(fd)) {
            Observation o;
            o.connectFailed = true;
            o.sentMs = m_clock();
            push(o);
            continue;
        }

        Observation o;
        ++cycle;
        if (m_askAgain.exchange(false))
            askSteps = 2;
        if (askSteps == 2) {
            // Laser first, the program in the next cycle.
            o.frame = m_wantLaser ? Frame::LaserOn : Frame::LaserOff;
            --askSteps;
        } else if (askSteps == 1) {
            o.frame = Frame::SetProgram;
            o.program = m_wantProgram;
            --askSteps;
        } else if (--untilCommand <= 0) {
            untilCommand = commandGap(m_rng);
            const int p = pick(m_rng);
            if (p < 60) {
                o.frame = p < 35 ? Frame::LaserOn : Frame::LaserOff;
            } else {
                o.frame = Frame::SetProgram;
                o.program = program(m_rng);
            }
        } else if (cycle % 25 == 0) {
            o.frame = Frame::JointId;
        } else {
            o.frame = cycle % 2 ? Frame::Status : Frame::JointData;
        }

        QByteArray frame;
        switch (o.frame) {
        case Frame::Status: frame = hex("01 01 06 00"); break;
        case Frame::JointId: frame = hex("01 01 10 00"); break;
        case Frame::JointData: frame = hex("01 06 00 00"); break;
        case Frame::LaserOn: frame = hex("02 01 13 01"); m_wantLaser = true; break;
        case Frame::LaserOff: frame = hex("02 01 06 00"); m_wantLaser = false; break;
        case Frame::SetProgram:
            frame = hex("02 01 10") + char(o.program);
            m_wantProgram = o.program;
            break;
        }
        const int want = replyLength(o.frame);
        o.sentMs = m_clock();
        ++m_requests;
        if (::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size()) {
            o.endErrno = errno;
            push(o);
            closeFd(fd, false);
            continue;
        }
        // A controller that loses power while it waits for a reply forgets
        // its connection there and then; were it to go on waiting, the reply
        // sent again after the power came back would keep the connection alive.
        bool powerLost = false;
        while (o.reply.size() < want) {
            powerLost = m_mode == Mode::PoweredOff;
            const std::int64_t left = o.sentMs + kPatienceMs - m_clock();
            if (powerLost || left <= 0)
                break;
            pollfd p {fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(std::min<std::int64_t>(left, 20)));
            if (ready == 0)
                continue;
            if (ready < 0)
                break;
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, size_t(want - o.reply.size()), 0);
            if (n <= 0) {
                o.endErrno = n == 0 ? -1 : errno;
                break;
            }
            o.reply.append(buffer, int(n));
        }
        if (o.reply.size() == want)
            o.repliedMs = m_clock();
        push(o);
        if (o.repliedMs < 0)
            closeFd(fd, powerLost);
    }
    closeFd(fd, false);
    closeLeftover();
}
