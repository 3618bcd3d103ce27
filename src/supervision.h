// Supervision by the service manager (a systemd user service of Type=notify):
// READY=1, STATUS= and STOPPING=1 as the bridge starts, changes and ends, and
// the watchdog ping, sent only while every loop answers its liveness wake.
// Without NOTIFY_SOCKET nothing is sent, no thread runs and no loop is asked.
#pragma once

#include "net/notify.h"
#include "net/wake.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace supervision {

// What the service manager asked for.
struct Environment {
    std::string notifySocket; // empty: not supervised
    std::int64_t watchdogUs = 0; // 0: no watchdog
};

// From the variables' texts (null when unset) and this process's id: a
// watchdog meant for another process (WATCHDOG_PID) is none of ours, and
// without NOTIFY_SOCKET there is nothing to tell.
Environment fromVariables(const char* notifySocket, const char* watchdogUsec, const char* watchdogPid, pid_t self);

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from
// the environment, so that no program the bridge starts (the manual's viewer)
// talks to the service manager in its name. Call first in main(), before any
// thread exists.
Environment takeEnvironment();

// The links as STATUS= tells them, one short line.
struct LinkStates {
    enum class Robot { Closed, NotListening, Listening, Connected };
    enum class Sensor { Off, Connecting, Handshake, ProjectRefused, Ready };
    enum class Data { Off, Down, Fresh, Stale };
    Robot robot = Robot::NotListening;
    std::uint32_t robotAddress = 0; // host byte order, when Connected
    Sensor sensor = Sensor::Off;
    int project = 0;              // when Ready
    bool commandRefused = false;  // Ready, but the last command was refused
    Data data = Data::Off;
    bool laserOn = false;
};
// "robot connected 127.0.0.1; sensor ready, project 3; data fresh; laser on"
std::string statusLine(const LinkStates& s);

class Supervisor
{
public:
    Supervisor() = default; // inactive until start()
    ~Supervisor();          // ends the watchdog thread
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // A loop whose answers the watchdog ping needs (while it runs). Before start().
    void watch(const char* name, net::Liveness& liveness);
    // Opens the notification socket; with a watchdog, starts the thread that
    // pings every half of WATCHDOG_USEC. record: a line for the link history.
    void start(const Environment& environment, std::function<void(const std::string&)> record);

    bool active() const { return m_notifier && m_notifier->active(); }
    bool watchdog() const { return m_thread.joinable(); }

    // READY=1 (once) with the status line.
    void ready(const std::string& status);
    // STATUS= when the line differs from the last one sent. GUI thread only.
    void status(const std::string& line);
    // STOPPING=1 (once) and the end of the pings.
    void stopping();

private:
    void run();

    struct Watched {
        const char* name;
        net::Liveness* liveness;
    };
    std::vector<Watched> m_watched;
    std::unique_ptr<net::Notifier> m_notifier;
    std::function<void(const std::string&)> m_record;
    int m_periodMs = 0;
    bool m_readySent = false;
    bool m_stoppingSent = false;
    std::string m_lastStatus;
    net::Wake m_exit;
    std::thread m_thread;
};

} // namespace supervision
