/*
 * Plays the sensor for the benchmarks with two threads, one per port, each serving one connection
 * at a time. The command thread acknowledges requests and queues the arrivals that nextArrival
 * hands out under m_mutex; the data thread sends value records on a schedule set by the current
 * rate. Counters, close times and send stamps are atomics, so the benchmark thread reads them
 * while both loops run. The loops check m_stop between waits, and stop() joins them before it
 * closes the listening sockets.
 */
#include "sensorpeer.h"

#include "protocol/lima.h"
#include "protocol/valuerecords.h"
#include "toolnet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <set>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {
constexpr int kCommandPort = 32001;
constexpr int kDataPort = 32002;
constexpr int kPollMs = 100; // every wait here is short so stop() is quick
constexpr int kMaxBatch = 32;  // stamped records in one segment at most
} // namespace

int connectTo(const std::string& address, int port, int timeoutMs)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    // Takes a numeric IPv4 address; a host name is not looked up and fails here.
    if (::inet_aton(address.c_str(), &a.sin_addr) == 0)
        return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Bounded retries: the server may still be starting.
    while (Clock::now() < deadline) {
        // Each attempt gets a new socket, since the state of one whose connect failed is not
        // reliable for another try.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

bool waitReadable(int fd, int timeoutMs)
{
    // A hangup or socket error also makes poll return a positive count, so true means that recv
    // will not block, not that there is data. A timeout of 0 just checks and returns.
    pollfd p {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

bool onlyLoopback()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::set<std::string> names;
    while (std::getline(dev, line)) {
        const size_t colon = line.find(':');
        // The heading lines of /proc/net/dev have no colon, while interface lines read "  lo:
        // ...", padded on the left, hence the trimming below.
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        names.insert(name);
    }
    // If the file cannot be read the set stays empty and the answer is false.
    return names == std::set<std::string> {"lo"};
}

SensorPeer::SensorPeer(const std::string& address)
    : m_address(address)
{
}

SensorPeer::~SensorPeer()
{
    stop();
}

bool SensorPeer::start()
{
    std::string error;
    m_commandListen = toolnet::listenOn(m_address, kCommandPort, &error);
    m_dataListen = toolnet::listenOn(m_address, kDataPort, &error);
    if (m_commandListen < 0 || m_dataListen < 0)
        return false;
    // Cleared before the threads start, so that a peer that was stopped can be started again.
    m_stop = false;
    m_commandThread = std::thread(&SensorPeer::commandLoop, this);
    m_dataThread = std::thread(&SensorPeer::dataLoop, this);
    return true;
}

void SensorPeer::stop()
{
    m_stop = true;
    if (m_commandThread.joinable())
        m_commandThread.join();
    if (m_dataThread.joinable())
        m_dataThread.join();
    // Closed after the joins, because the loops still poll and accept on these descriptors. This
    // also covers a start() that opened just one port, and a second stop() finds nothing left to
    // do.
    for (int* fd : {&m_commandListen, &m_dataListen}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool SensorPeer::sentAt(long sequence, Clock::time_point& at) const
{
    const Stamp& s = m_stamps[size_t(sequence % kStampSlots)];
    // The acquire load pairs with the release store in serveData, which makes the time written
    // before it visible. Slots are reused: record 1048576 lands in slot 0 and replaces record 0,
    // whose lookup then returns false.
    if (sequence < 0 || s.sequence.load(std::memory_order_acquire) != sequence)
        return false;
    at = Clock::time_point(Clock::duration(s.at.load(std::memory_order_relaxed)));
    return true;
}

void SensorPeer::clearArrivals()
{
    // Called before a frame is sent, so that a request left over from an earlier step is not taken
    // for its result.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrivals.clear();
}

bool SensorPeer::nextArrival(Arrival& out, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before waiting, so an arrival already queued is returned at once,
    // even after the deadline, and a spurious wake-up goes back to waiting.
    if (!m_arrived.wait_until(lock, deadline, [this] { return !m_arrivals.empty(); }))
        return false;
    out = m_arrivals.front();
    m_arrivals.pop_front();
    return true;
}

void SensorPeer::commandLoop()
{
    while (!m_stop) {
        if (!waitReadable(m_commandListen, kPollMs))
            continue;
        const int fd = ::accept(m_commandListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++m_commandConnections;
        serveCommands(fd);
        ::close(fd);
    }
}

void SensorPeer::serveCommands(int fd)
{
    char buf[512];
    while (!m_stop) {
        if (!waitReadable(fd, kPollMs))
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Taken right after recv, so that parsing and waiting for the lock do not count as
        // latency.
        const Clock::time_point at = Clock::now();
        if (n <= 0) {
            // The time is stored before the counter goes up, so a reader that sees the new count
            // also finds a close time at least that recent.
            m_commandClosedAt = at.time_since_epoch().count();
            ++m_commandCloses;
            return;
        }
        const std::string request(buf, size_t(n));
        const std::string cmd = lima::attribute(request, "CMD");
        if (cmd == lima::kDeviceAcquisition || cmd == lima::kProjectLoad) {
            // The lock ends with this block, before the reply is sent, so a slow send does not
            // hold up nextArrival.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrivals.push_back({at, cmd, lima::attribute(request, "STATE") == "on"});
            m_arrived.notify_all();
        }
        const std::string reply = lima::replyOk(cmd);
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
            return;
    }
}

void SensorPeer::dataLoop()
{
    while (!m_stop) {
        if (!waitReadable(m_dataListen, kPollMs))
            continue;
        const int fd = ::accept(m_dataListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++m_dataConnections;
        m_dataConnected = true;
        serveData(fd);
        m_dataConnected = false;
        ::close(fd);
    }
}

bool SensorPeer::closedByBridge(int fd)
{
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    // Data from the bridge is read and dropped a byte at a time, and "nothing there" or an
    // interrupted call is no close either. What remains is the end of the stream (0) or a real
    // error such as a reset.
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
        return false;
    m_dataClosedAt = Clock::now().time_since_epoch().count();
    ++m_dataCloses;
    return true;
}

void SensorPeer::serveData(int fd)
{
    // Every record goes out as it is measured, one segment each (stamped
    // records due together share one).
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    long i = 0;
    Clock::time_point next = Clock::now();
    while (!m_stop) {
        // Read once per pass, so a change from another thread takes effect at the next pass and
        // the divisions below see one nonzero value.
        const int rate = m_rate;
        if (rate <= 0) {
            // Idle: only notice the bridge closing the link.
            if (waitReadable(fd, kPollMs) && closedByBridge(fd))
                return;
            // Keeps the schedule at the present while idle; otherwise the idle time would count as
            // a backlog once a rate is set.
            next = Clock::now();
            continue;
        }
        // Advancing from the previous due time, not from now, keeps small delays from adding up.
        // At 50 000 records/s the step is 20 000 ns.
        next += std::chrono::nanoseconds(1000000000L / rate);
        const Clock::time_point now = Clock::now();
        if (next < now - std::chrono::milliseconds(100))
            next = now; // fell far behind (machine busy): start the schedule again
        std::this_thread::sleep_until(next);
        if (waitReadable(fd, 0) && closedByBridge(fd))
            return;
        // Stamped records that are due together (the peer woke late) go out
        // in one segment, as a sensor's stack would send them, so that the
        // rate holds beyond what one send per record allows.
        const bool stamped = m_stamped;
        int due = 1;
        // Waking 100 µs late at 50 000 records/s gives about five more due records, so six go out
        // together. Anything beyond kMaxBatch stays due, because next has moved on only for the
        // records taken.
        if (stamped)
            while (due < kMaxBatch && next + std::chrono::nanoseconds(1000000000L / rate) <= Clock::now()) {
                next += std::chrono::nanoseconds(1000000000L / rate);
                ++due;
            }
        std::string batch;
        const Clock::time_point sentAt = Clock::now();
        for (int n = 0; n < due; ++n, ++i) {
            const double k = double(i % 100);
            // A stamp of n is written n.5 / 100 so that the reply's truncation
            // of value * 100 gives n back.
            const long sequence = m_recordsSent + n;
            // Sequence 70000 splits into 4464 (low 16 bits) and 1 (high), written as 44.645 and
            // 0.015; stampOf(4464, 1) puts 70000 together again.
            batch += stamped
                ? valuerecords::formatRecord(0, (double(sequence & 0xFFFF) + 0.5) / 100.0, -3.5,
                                             (double((sequence >> 16) & 0xFFFF) + 0.5) / 100.0, 0.5, 12.0)
                : valuerecords::formatRecord(0, 1.25 + k * 0.01, -3.5 + k * 0.02, 4.0 + k * 0.001, 0.5, 12.0 + k);
            if (stamped) {
                Stamp& s = m_stamps[size_t(sequence % kStampSlots)];
                // The slot is marked invalid while its time changes, and the new sequence is
                // published last. This happens before the send, so a reply built from the record
                // can already find its stamp.
                s.sequence.store(-1, std::memory_order_relaxed);
                s.at.store(sentAt.time_since_epoch().count(), std::memory_order_relaxed);
                s.sequence.store(sequence, std::memory_order_release);
            }
        }
        if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) < 0) {
            m_dataClosedAt = Clock::now().time_since_epoch().count();
            ++m_dataCloses;
            return;
        }
        // Counted after a successful send; if the send fails, the next connection uses the same
        // sequence numbers again.
        m_recordsSent += due;
    }
}

} // namespace bench
