// The processes a benchmark starts (the bridge, helper programs such as
// tcpdump and stress-ng) and what it reads about them from /proc. None of
// them outlives the benchmark, however it ends.
#pragma once

#include "sensorpeer.h" // Clock

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace bench {

double secondsSince(Clock::time_point t0);
std::string readFile(const std::string& path);
// Before fork(): a child must not write our buffered output again.
void flushBeforeFork();

// Children that must not outlive the benchmark: a CPU neighbour left running
// would slow every other job on the machine. A negative id is a process
// group. On SIGINT, SIGTERM and SIGHUP every registered child is killed.
void registerChild(pid_t id);
void unregisterChild(pid_t id);
void killChildrenOnStopSignals();

// A folder of its own under /tmp, removed with everything in it.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix); // e.g. "bridge-bench-broker"
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool valid() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A service manager's notification socket: AF_UNIX datagrams at a path in a
// folder of its own, given to the bridge as NOTIFY_SOCKET. A thread of its
// own notes every message with the time it arrived.
class NotifySocket
{
public:
    struct Message {
        Clock::time_point at;
        std::string text; // "READY=1\nSTATUS=…", "WATCHDOG=1"
        bool holds(const std::string& line) const;
        // The text after "name=" on a line of its own; empty when none.
        std::string field(const std::string& name) const;
    };

    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool valid() const { return m_fd >= 0; }
    std::string path() const { return m_dir.path() + "/notify"; }
    std::vector<Message> messages() const;
    // Waits at most timeoutMs for a message holding this line.
    bool waitFor(const std::string& line, int timeoutMs) const;

private:
    void receive();

    TempDir m_dir {"bridge-bench-notify"};
    int m_fd = -1;
    std::atomic<bool> m_stop {false};
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::thread m_thread;
};

// A program started from a copy in a folder of its own, with a loopback
// ScannerIP in its config.txt before it starts: the bridge, or the
// in-process Disconnect harness, which keeps its settings beside itself the
// same way.
class BridgeProcess
{
public:
    BridgeProcess() = default;
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;
    ~BridgeProcess();

    // env: more "NAME=value" entries for the program's environment.
    bool start(const std::string& exe, const std::string& scannerIp, const std::string& extraConfig = "",
               const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});

    pid_t pid() const { return m_pid; }
    const std::string& dir() const { return m_dir; }
    std::string output() const { return readFile(m_dir + "/bridge.out"); }

    // Sends SIGTERM and waits for the end of the process, at most limitMs.
    // Returns false when it had to be killed.
    bool terminate(double& seconds, int& status, int limitMs);
    // Waits for the process to end by itself, at most limitMs.
    bool wait(int limitMs, int& status);
    void kill();

private:
    bool waitEnd(int limitMs);
    void finish(bool ended, int& status);

    std::string m_dir;
    pid_t m_pid = -1;
};

// A helper program (tcpdump, stress-ng) in a process group of its own, so
// that ending it ends every process it started; ended on every path.
class Helper
{
public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { stop(SIGKILL, 0); }

    bool start(const std::vector<std::string>& args, const std::string& logPath);
    bool running();
    pid_t pid() const { return m_pid; }
    // Sends sig to the group, waits up to graceMs for the end, then kills
    // the group. The exit status, or -1 when it had to be killed.
    int stop(int sig, int graceMs);

private:
    void reap();

    pid_t m_pid = -1;
    int m_status = -1;
};

// Field n (counted from 1 as in proc(5)) of a stat line.
long statField(const std::string& stat, int n);
// utime + stime of a stat line.
long statTicks(const std::string& stat);
// The number after "key:" in a status file, 0 when absent.
long statusValue(const std::string& status, const std::string& key);
// The thread ids of a process, from /proc/PID/task.
std::vector<int> threadsOf(pid_t pid);
// A thread's name without its line end.
std::string threadName(pid_t pid, int tid);
// What a process costs while nothing happens, over a stretch of time: the
// context switches of all its threads (one per sleep, roughly), its
// utime+stime in ticks and the scheduler's own clock (schedstat), which is
// finer than the ticks.
struct IdleCost {
    double seconds = 0;
    double wakeupsPerSecond = 0;
    double cpuPercent = 0;   // utime+stime, % of one core
    double schedPercent = 0; // schedstat of all threads, % of one core
    std::string perThread;   // "tid (GUI) name N/s, M ms; …"
};
// Samples before and after sleeping the given seconds; false when the
// process is gone by then.
bool measureIdleCost(pid_t pid, int seconds, IdleCost& out);

// Every thread of a process onto the given CPU (-1: all of them).
void placeProcess(pid_t pid, int cpu);
// The SCHED_FIFO priority of the bridge's robot thread (named "robot link"),
// 0 when it runs at normal priority or cannot be read.
int bridgeRobotPriority(pid_t pid);

} // namespace bench
