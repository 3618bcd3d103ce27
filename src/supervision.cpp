/*
 * Turns the service manager's variables into an Environment, words the link states as one line,
 * and sends notifications and watchdog pings through one Notifier. The calls follow an order:
 * watch() for each loop, start(), ready() once, then status() as things change, and stopping() at
 * the end. The watchdog thread runs apart from these calls and reads the watched list, the period
 * and the record function without a lock, so these stay unchanged once it runs.
 */
#include "supervision.h"

#include "net/socketlink.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace supervision {

namespace {

// The first character must be a digit because strtoull itself skips blanks and takes a sign: "-1"
// would otherwise wrap to a huge number.
bool parseUnsigned(const char* text, unsigned long long& value)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    // Overflow sets errno, and a tail such as the "s" of "30s" leaves end short of the terminator;
    // both are refused.
    return errno == 0 && *end == '\0';
}

// The highest byte comes first: 0x7F000001 gives 127.0.0.1.
std::string dotted(std::uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF)
        + "." + std::to_string(a & 0xFF);
}

} // namespace

Environment fromVariables(const char* notifySocket, const char* watchdogUsec, const char* watchdogPid, pid_t self)
{
    Environment out;
    if (!notifySocket || !net::parseNotifySocket(notifySocket))
        return out;
    // Stored before the watchdog is looked at: a missing or bad watchdog value returns with the
    // socket set and watchdogUs 0, so status is still reported without pings.
    out.notifySocket = notifySocket;
    unsigned long long us = 0;
    if (!parseUnsigned(watchdogUsec, us) || us == 0)
        return out;
    // Without WATCHDOG_PID the watchdog is accepted for this process.
    if (watchdogPid) {
        unsigned long long pid = 0;
        if (!parseUnsigned(watchdogPid, pid) || pid != static_cast<unsigned long long>(self))
            return out;
    }
    // Half of it must still be a whole millisecond; a day is more than any unit asks.
    if (us >= 2000 && us <= 86400ULL * 1000000ULL)
        out.watchdogUs = std::int64_t(us);
    return out;
}

Environment takeEnvironment()
{
    // The result holds its own copy of the socket text, which is needed because the pointers from
    // getenv may not outlive the unsetenv calls.
    const Environment out = fromVariables(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                          std::getenv("WATCHDOG_PID"), ::getpid());
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    return out;
}

std::string statusLine(const LinkStates& s)
{
    std::string line;
    switch (s.robot) {
    case LinkStates::Robot::Closed:
        line = "robot port closed (RobotListenAddress)";
        break;
    case LinkStates::Robot::NotListening:
        line = "robot port not open";
        break;
    case LinkStates::Robot::Listening:
        line = "robot listening";
        break;
    case LinkStates::Robot::Connected:
        line = "robot connected " + dotted(s.robotAddress);
        break;
    }
    switch (s.sensor) {
    case LinkStates::Sensor::Off:
        line += "; sensor disconnected";
        break;
    case LinkStates::Sensor::Connecting:
        line += "; sensor down";
        break;
    case LinkStates::Sensor::Handshake:
        line += "; sensor connected, loading project";
        break;
    case LinkStates::Sensor::ProjectRefused:
        line += "; sensor refused the project";
        break;
    case LinkStates::Sensor::Ready:
        line += "; sensor ready, project " + std::to_string(s.project);
        if (s.commandRefused)
            line += ", command refused";
        break;
    }
    // Indexed by the enum's value, so the texts must stand in the order Off, Down, Fresh, Stale.
    static const char* const data[] = {"; data off", "; data down", "; data fresh", "; data stale"};
    line += data[int(s.data)];
    line += s.laserOn ? "; laser on" : "; laser off";
    return line;
}

Supervisor::~Supervisor()
{
    // Nothing is left to join after stopping() or when no watchdog ran. Destroying a thread that
    // is still joinable would end the program.
    if (m_thread.joinable()) {
        m_exit.signal();
        m_thread.join();
    }
}

void Supervisor::watch(const char* name, net::Liveness& liveness)
{
    // Only the pointers are kept, so the name and the liveness object must outlast the watchdog
    // thread.
    m_watched.push_back({name, &liveness});
}

void Supervisor::start(const Environment& environment, std::function<void(const std::string&)> record)
{
    const std::optional<net::NotifyAddress> address = net::parseNotifySocket(environment.notifySocket);
    if (!address)
        return;
    m_notifier = std::make_unique<net::Notifier>(*address);
    m_record = std::move(record);
    // Without a watchdog the notifier stays in place, and ready(), status() and stopping() still
    // send.
    if (!m_notifier->active() || environment.watchdogUs <= 0)
        return;
    // Microseconds to half the interval in milliseconds: 30000000 gives 15000, and the smallest
    // accepted value, 2000, gives 1. A full day gives 43200000, which fits an int.
    m_periodMs = int(environment.watchdogUs / 2000);
    if (m_record)
        m_record("supervised: watchdog " + std::to_string(environment.watchdogUs / 1000) + " ms, pinged every "
                 + std::to_string(m_periodMs) + " ms while every loop answers");
    // Started last, since run() uses the notifier, the record function and the period set above.
    m_thread = std::thread([this] { run(); });
}

void Supervisor::ready(const std::string& status)
{
    if (!active() || m_readySent)
        return;
    m_readySent = true;
    // Remembered so that a status() call with the same line straight afterwards sends nothing.
    m_lastStatus = status;
    m_notifier->send("READY=1\nSTATUS=" + status);
}

void Supervisor::status(const std::string& line)
{
    // A line that comes before ready() is dropped, not kept for later.
    if (!active() || !m_readySent || line == m_lastStatus)
        return;
    m_lastStatus = line;
    m_notifier->send("STATUS=" + line);
}

void Supervisor::stopping()
{
    if (active() && !m_stoppingSent) {
        m_stoppingSent = true;
        m_notifier->send("STOPPING=1");
    }
    // Outside the check above, so the thread is ended even when nothing could be sent. The join
    // returns only after run() has left its loop, so no ping follows.
    if (m_thread.joinable()) {
        m_exit.signal();
        m_thread.join();
    }
}

// Each period: a ping only when every running loop answered the last
// question; then every loop is asked again. A silent loop is named once in
// the link history when the pings stop, and the pings' return once.
void Supervisor::run()
{
    pthread_setname_np(pthread_self(), "supervision");
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(m_periodMs);
    auto next = Clock::now();
    bool withheld = false;
    for (;;) {
        std::string silent;
        for (const Watched& w : m_watched) {
            if (!w.liveness->answered())
                silent += silent.empty() ? w.name : std::string(", ") + w.name;
        }
        if (silent.empty()) {
            m_notifier->send("WATCHDOG=1");
            if (withheld && m_record)
                m_record("watchdog pings again: every loop answers");
            withheld = false;
        } else if (!withheld) {
            withheld = true;
            if (m_record)
                m_record("watchdog ping withheld: no answer from " + silent + " within " + std::to_string(m_periodMs)
                         + " ms");
        }
        // Asked after the check, which gives each loop a whole period to answer. Silent loops are
        // asked too, so that their recovery shows in a later round.
        for (const Watched& w : m_watched)
            w.liveness->ask();

        // Counted from the planned time, not from now, so the work of a round does not add up:
        // with a period of 500 ms and 3 ms of work the pause is about 497 ms.
        next += period;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        if (left < 0)
            next = Clock::now(); // a stopped or starved supervisor does not ping in a burst
        if (net::pause(left > 0 ? int(left) : 0, m_exit))
            return;
    }
}

} // namespace supervision
