// The robot controller of the soak: one thread cycling every 4 ms through
// status and joint-data requests, now and then the joint ID, a laser command
// or a program selection. Every request becomes an observation (what was
// sent, when, the reply and when it came) that the driver judges against
// what it knows of the faults; the robot itself judges nothing.
#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

enum class Frame { Status, JointId, JointData, LaserOn, LaserOff, SetProgram };
const char* frameName(Frame f);

struct Observation {
    Frame frame = Frame::Status;
    int program = 0;       // SetProgram: the number asked for
    std::int64_t sentMs = 0;
    std::int64_t repliedMs = -1; // -1: no reply within the robot's patience
    QByteArray reply;
    bool connectFailed = false;  // no connection at all (sentMs: when tried)
    int endErrno = 0;            // the connection ended while waiting: errno, or -1 closed by the bridge
};

class ChaosRobot
{
public:
    enum class Mode {
        Normal,
        PoweredOff, // sends nothing; its old connection was dropped without a word
        Stuck,      // writes requests and never reads a reply
    };

    ChaosRobot(unsigned seed, const char* address, std::int64_t (*clock)());
    ~ChaosRobot();

    void start();
    void stop();

    void setMode(Mode m) { m_mode = m; }
    void reconnect() { m_reconnect = true; }
    // After a new bridge process: a controller program asks for its laser
    // and program again when it finds the bridge restarted.
    void askAgain() { m_askAgain = true; }
    // The local port of the current connection, 0 without one.
    std::uint16_t localPort() const { return m_localPort; }
    // Connections made and requests sent so far.
    int connections() const { return m_connections; }
    long requests() const { return m_requests; }

    // What the robot asked for last (the state it wants at the sensor).
    bool wantLaser() const { return m_wantLaser; }
    int wantProgram() const { return m_wantProgram; }
    bool connected() const { return m_connected; }

    std::deque<Observation> take();

    static constexpr int kPatienceMs = 3000; // a reply later than this counts as lost
    static constexpr int kCycleMs = 4;
    static constexpr int kLeftoverMs = 5000; // a stuck connection outlives the fault this long

private:
    void run();
    bool ensureConnected(int& fd);
    void closeFd(int& fd, bool abortive);
    void stuck(int& fd);
    void closeLeftover();
    void push(const Observation& o);

    const char* m_address;
    std::int64_t (*m_clock)();
    std::mt19937 m_rng;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<Mode> m_mode {Mode::Normal};
    std::atomic<bool> m_reconnect {false};
    std::atomic<bool> m_askAgain {false};
    std::atomic<std::uint16_t> m_localPort {0};
    std::atomic<int> m_connections {0};
    std::atomic<long> m_requests {0};
    std::atomic<bool> m_wantLaser {false};
    std::atomic<int> m_wantProgram {1};
    std::atomic<bool> m_connected {false};
    int m_leftover = -1; // the stuck connection, still open
    std::int64_t m_leftoverUntil = 0;
    std::mutex m_mutex;
    std::deque<Observation> m_observations;
};
