// A minimal sensor application for the benchmarks: acknowledges every LIMA
// request on port 32001, notes when each acquisition or project request
// arrives and when the bridge closes either link, and keeps the value stream
// on port 32002 open, sending records at a set rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

class SensorPeer
{
public:
    struct Arrival {
        Clock::time_point at;
        std::string cmd; // Device_Acquisition or Project_Load
        bool on = false; // acquisition state asked for
    };

    explicit SensorPeer(const std::string& address);
    ~SensorPeer();
    SensorPeer(const SensorPeer&) = delete;
    SensorPeer& operator=(const SensorPeer&) = delete;

    // False when either port cannot be opened.
    bool start();
    void stop();

    // Records per second on the value stream; 0 sends nothing.
    void setStreamRate(int recordsPerSecond) { m_rate = recordsPerSecond; }
    long recordsSent() const { return m_recordsSent; }
    // Stamped records: each record's X and width carry its sequence number
    // (low and high 16 bits, as the joint data reply scales them), so that a
    // reply tells which record its values came from; sentAt() tells when
    // that record went out. Off: the usual varying values.
    void setStamped(bool on) { m_stamped = on; }
    // The sequence number a stamped joint data reply's X and width carry.
    static long stampOf(std::uint16_t x, std::uint16_t width) { return long(x) | long(width) << 16; }
    // When the record with that sequence number (of the last few seconds)
    // was sent; false when it is older than the peer keeps or not sent yet.
    bool sentAt(long sequence, Clock::time_point& at) const;
    bool dataConnected() const { return m_dataConnected; }
    int dataConnections() const { return m_dataConnections; }
    int commandConnections() const { return m_commandConnections; }

    // How many times the bridge has closed each link, and when it last did
    // (seen as the end of the stream on the peer's socket).
    int commandCloses() const { return m_commandCloses; }
    int dataCloses() const { return m_dataCloses; }
    Clock::time_point lastCommandClose() const { return Clock::time_point(Clock::duration(m_commandClosedAt.load())); }
    Clock::time_point lastDataClose() const { return Clock::time_point(Clock::duration(m_dataClosedAt.load())); }

    void clearArrivals();
    // The next acquisition or project request, waiting at most until the deadline.
    bool nextArrival(Arrival& out, Clock::time_point deadline);

private:
    void commandLoop();
    void dataLoop();
    void serveCommands(int fd);
    void serveData(int fd);
    // Called when fd is readable: true (and noted) when the bridge closed it.
    bool closedByBridge(int fd);

    std::string m_address;
    int m_commandListen = -1;
    int m_dataListen = -1;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_rate {0};
    std::atomic<long> m_recordsSent {0};
    std::atomic<bool> m_stamped {false};
    // Send times of the stamped records, by sequence number modulo its size
    // (20 s at 50 000 records/s); the slot's sequence beside it.
    static constexpr long kStampSlots = 1L << 20;
    struct Stamp {
        std::atomic<long> sequence {-1};
        std::atomic<Clock::rep> at {0};
    };
    std::unique_ptr<Stamp[]> m_stamps {new Stamp[kStampSlots]};
    std::atomic<bool> m_dataConnected {false};
    std::atomic<int> m_dataConnections {0};
    std::atomic<int> m_commandConnections {0};
    std::atomic<int> m_commandCloses {0};
    std::atomic<int> m_dataCloses {0};
    std::atomic<Clock::rep> m_commandClosedAt {0};
    std::atomic<Clock::rep> m_dataClosedAt {0};
    std::thread m_commandThread;
    std::thread m_dataThread;

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Arrival> m_arrivals;
};

// Loopback socket helpers shared by the benchmark programs.
int connectTo(const std::string& address, int port, int timeoutMs);
// Waits until fd is readable; false on time-out or error.
bool waitReadable(int fd, int timeoutMs);
// True inside a network namespace whose only interface is lo.
bool onlyLoopback();

} // namespace bench
