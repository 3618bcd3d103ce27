// A minimal sensor application for the benchmarks: acknowledges every LIMA
// request on port 32001, notes when each acquisition request arrives, and
// keeps the value stream on port 32002 open, sending records at a set rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
        bool on = false;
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
    bool dataConnected() const { return m_dataConnected; }
    int dataConnections() const { return m_dataConnections; }

    void clearArrivals();
    // The next acquisition request, waiting at most until the deadline.
    bool nextArrival(Arrival& out, Clock::time_point deadline);

private:
    void commandLoop();
    void dataLoop();
    void serveCommands(int fd);
    void serveData(int fd);

    std::string m_address;
    int m_commandListen = -1;
    int m_dataListen = -1;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_rate {0};
    std::atomic<long> m_recordsSent {0};
    std::atomic<bool> m_dataConnected {false};
    std::atomic<int> m_dataConnections {0};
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

} // namespace bench
