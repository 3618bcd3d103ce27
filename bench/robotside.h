// The robot's side of the benchmarks: a client that asks as the controller
// does, and the minimal servers that answer it as fast as this machine
// allows, the limit every bridge figure stands beside.
#pragma once

#include "protocol/robotframes.h"

#include <string>
#include <sys/types.h>

namespace bench {

// The bridge's robot port, then those of the minimal servers: the one
// beside a running bridge and the load phase's.
enum Port : int { kRobotPort = 5020, kLimitPort = 5021, kLimitLoadPort = 5023 };
// The minimal server's SCHED_FIFO priority in Fifo mode.
constexpr int kLimitPriority = 40;

using Frame = robotframes::Head;
extern const Frame kStatus;
extern const Frame kJointData;
extern const Frame kLaserOn;
extern const Frame kLaserOff;

// One connection, as the controller has it; owns its socket.
class RobotClient
{
public:
    ~RobotClient() { close(); }
    // TCP_NODELAY and a 2 s receive time-out, as a controller would.
    bool open(const std::string& address, int port, int timeoutMs);
    void close();
    // Sends the frame and reads exactly `want` bytes of reply.
    bool request(const Frame& frame, unsigned char* reply, size_t want);

    RobotClient() = default;
    RobotClient(const RobotClient&) = delete;
    RobotClient& operator=(const RobotClient&) = delete;

private:
    int m_fd = -1;
};

// How a minimal server waits: in recv; or in recv with its thread at
// SCHED_FIFO.
enum class LimitMode { Recv, Fifo };

// A minimal server in a process of its own (this program again, see
// limitServerMain) and the client connected to it.
class LimitServer
{
public:
    LimitServer() = default;
    LimitServer(const LimitServer&) = delete;
    LimitServer& operator=(const LimitServer&) = delete;
    ~LimitServer(); // kills a server still open

    // fifoPriority > 0: the server runs at that SCHED_FIFO priority whatever
    // its mode, so that it is scheduled like the bridge thread it stands
    // beside. False when it does not answer the connection.
    bool open(const std::string& address, int port, LimitMode mode, int fifoPriority = 0);
    // Closes the connection; the server then ends by itself.
    void close();

    pid_t pid() const { return m_pid; }
    RobotClient& client() { return m_client; }

private:
    pid_t m_pid = -1;
    RobotClient m_client;
};

// The minimal server's process: "limit-server ADDRESS PORT MODE PRIORITY".
// Returns the process's exit status.
int limitServerMain(int argc, char** argv);

} // namespace bench
