/*
 * Starts child programs from the benchmark, waits for their end and reads what they cost from
 * /proc. BridgeProcess and Helper follow one path: fork, register the id, wait for the child,
 * unregister it. The table of registered ids is shared with the stop-signal handler, which must
 * work at any moment, so it holds atomics and takes no lock. NotifySocket runs beside them with a
 * receiving thread that fills a list under a mutex. The /proc readers build on readFile and
 * threadsOf, and measureIdleCost takes the difference of two samples.
 */
#include "processes.h"

#include "report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {

namespace {

// Read by the signal handler.
std::array<std::atomic<pid_t>, 16> g_children {};

extern "C" void onStopSignal(int sig)
{
    // Runs inside a signal handler, so it keeps to atomic loads and async-signal-safe calls. A
    // negative id makes kill() reach a whole process group. The default action is then restored
    // and the signal raised again, so that whoever started the benchmark sees it end by that
    // signal.
    for (auto& slot : g_children)
        if (const pid_t id = slot.load(); id != 0)
            ::kill(id, SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// argv for exec, pointing into args.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    // The pointers stay good only while args is neither changed nor destroyed, which exec's
    // callers ensure by keeping it in the same scope.
    std::vector<char*> raw;
    for (std::string& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    return raw;
}

} // namespace

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void flushBeforeFork()
{
    std::cout.flush();
    std::fflush(nullptr);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string; measureIdleCost takes that as the sign
    // that the process is gone.
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void registerChild(pid_t id)
{
    for (auto& slot : g_children) {
        // A failed exchange overwrites this variable with the slot's content, so it must be set to
        // 0 afresh for each slot.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, id))
            return;
    }
}

// A reaped child's id may be given to another process, so it must leave the table, or a later stop
// signal would kill a stranger.
void unregisterChild(pid_t id)
{
    for (auto& slot : g_children) {
        pid_t expected = id;
        slot.compare_exchange_strong(expected, 0);
    }
}

void killChildrenOnStopSignals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, onStopSignal);
}

// ---------------------------------------------------------------- TempDir

TempDir::TempDir(const std::string& prefix)
{
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place. When it fails, m_path stays empty, and that is what
    // valid() tests and the destructor skips.
    if (::mkdtemp(name.data()))
        m_path = name;
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        // With an error code remove_all reports a failed removal instead of throwing out of a
        // destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
}

// ---------------------------------------------------------------- NotifySocket

bool NotifySocket::Message::holds(const std::string& line) const
{
    // Only whole lines count: in "READY=1\nSTATUS=up" the line "READY=1" is found, "READY" is not.
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

std::string NotifySocket::Message::field(const std::string& name) const
{
    std::istringstream in(text);
    std::string l;
    // rfind at position 0 tests the start of the line only. For "STATUS" and the line "STATUS=up"
    // the prefix is 7 characters long, and "up" is returned. The first matching line wins.
    while (std::getline(in, l))
        if (l.rfind(name + "=", 0) == 0)
            return l.substr(name.size() + 1);
    return {};
}

NotifySocket::NotifySocket()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string name = path();
    // The path must fit into sun_path together with its closing null, hence >= and not >. On any
    // failure here or below no thread is started and m_fd stays -1.
    if (!m_dir.valid() || name.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A bounded wait, so that the receiving thread sees the end in time.
    const timeval tv {0, 200000};
    if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0
        || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return;
    }
    // Started last, since the thread uses the bound socket at once.
    m_thread = std::thread(&NotifySocket::receive, this);
}

NotifySocket::~NotifySocket()
{
    // The order matters: the thread reads from m_fd until it is joined, so the socket may be
    // closed only after that. The receive time-out of 200 ms bounds the join.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void NotifySocket::receive()
{
    char buffer[4096];
    while (!m_stop) {
        // One recv takes one datagram, so each entry is one message; text beyond 4096 bytes is cut
        // off.
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            continue; // the time-out, or a signal
        // Taken before the lock, so that a reader holding the mutex does not shift the arrival
        // time.
        const Clock::time_point at = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({at, std::string(buffer, size_t(n))});
    }
}

std::vector<NotifySocket::Message> NotifySocket::messages() const
{
    // Returns a copy, so callers can search it without holding up the receiving thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

bool NotifySocket::waitFor(const std::string& line, int timeoutMs) const
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The list is searched before the clock is read, so messages that came earlier count too,
        // and a time-out of 0 still searches once.
        for (const Message& m : messages())
            if (m.holds(line))
                return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---------------------------------------------------------------- BridgeProcess

BridgeProcess::~BridgeProcess()
{
    // The process must be gone before its folder is removed, or it could still write there.
    kill();
    if (!m_dir.empty())
        fs::remove_all(m_dir);
}

bool BridgeProcess::start(const std::string& exe, const std::string& scannerIp, const std::string& extraConfig,
                          const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    char tmpl[] = "/tmp/bridge-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return false;
    m_dir = tmpl;
    const fs::path copy = fs::path(m_dir) / fs::path(exe).filename();
    std::error_code ec;
    fs::copy_file(exe, copy, ec);
    if (ec)
        return false;
    {
        // The inner block closes the file, so the settings are written out before the child can
        // read them.
        std::ofstream cfg(fs::path(m_dir) / "config.txt");
        cfg << "[General]\nScannerIP=" << scannerIp << "\nProjectID=1\nDebugLog=0\n" << extraConfig;
    }
    std::vector<std::string> argv {copy.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    flushBeforeFork();
    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        const std::string out = m_dir + "/bridge.out";
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        if (f)
            ::dup2(::fileno(stdout), 2);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        for (const std::string& e : env)
            ::putenv(const_cast<char*>(e.c_str())); // the copy in this child lives until exec
        // The child leaves by _exit, not exit, so the exit handlers and stream buffers copied from
        // the benchmark are not run or written a second time.
        if (::chdir(m_dir.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> raw = argvOf(argv);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    registerChild(m_pid);
    return true;
}

// Needs a started process that has not been waited for yet: with m_pid at -1, kill() would address
// every process the user may signal.
bool BridgeProcess::terminate(double& seconds, int& status, int limitMs)
{
    const Clock::time_point t0 = Clock::now();
    ::kill(m_pid, SIGTERM);
    const bool ended = waitEnd(limitMs);
    // Read before finish(), so that a forced kill and the reaping are not part of the time.
    seconds = secondsSince(t0);
    finish(ended, status);
    return ended;
}

bool BridgeProcess::wait(int limitMs, int& status)
{
    const bool ended = waitEnd(limitMs);
    finish(ended, status);
    return ended;
}

void BridgeProcess::kill()
{
    // After terminate() or wait() m_pid is already -1, so the destructor's call does nothing then.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        unregisterChild(m_pid);
        m_pid = -1;
    }
}

// The pidfd turns readable the moment the process has ended.
bool BridgeProcess::waitEnd(int limitMs)
{
    // Polling the pidfd does not reap the process, so finish() can still collect its status. If no
    // pidfd can be had, the process counts as not ended and finish() kills it.
    const int pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    pollfd p {pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && ::poll(&p, 1, limitMs) > 0;
    if (pidfd >= 0)
        ::close(pidfd);
    return ended;
}

void BridgeProcess::finish(bool ended, int& status)
{
    // After this kill the status the caller gets normally shows SIGKILL as the cause of the end.
    if (!ended)
        ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    unregisterChild(m_pid);
    m_pid = -1;
}

// ---------------------------------------------------------------- Helper

bool Helper::start(const std::vector<std::string>& args, const std::string& logPath)
{
    flushBeforeFork();
    // Taken before the fork, so that the child has the true parent to compare with.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // the benchmark died: so does its helper
        // The death signal covers only a parent that dies after prctl. If it died earlier, the
        // child already has another parent and must end here.
        if (::getppid() != parent)
            ::_exit(126);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        std::vector<std::string> copy = args;
        std::vector<char*> raw = argvOf(copy);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    ::setpgid(m_pid, m_pid);
    // Negative, so that the signal handler kills the group. Parent and child both call setpgid, so
    // the group exists by now whichever of them ran first.
    registerChild(-m_pid);
    return true;
}

bool Helper::running()
{
    if (m_pid <= 0)
        return false;
    // This also collects the status as waitpid gives it, not the bare exit code: a helper that
    // exits with 1 leaves 256 in m_status on Linux.
    if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
        reap();
        return false;
    }
    return true;
}

int Helper::stop(int sig, int graceMs)
{
    if (m_pid <= 0)
        return m_status;
    ::kill(-m_pid, sig);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    // running() reaps a helper that has ended and sets m_pid to -1, so a positive m_pid after the
    // loop means the grace time ran out.
    while (running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_status = -1;
        reap();
    }
    return m_status;
}

// Call it only once the leader has been waited for, as both callers do; the group keeps its id
// while other members live.
void Helper::reap()
{
    ::kill(-m_pid, SIGKILL); // anything of the group still left: none survives SIGKILL
    unregisterChild(-m_pid);
    m_pid = -1;
}

// ---------------------------------------------------------------- /proc

long statField(const std::string& stat, int n)
{
    // comm may hold blanks, so fields are counted from the ')' that ends it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return 0;
    // What follows ") " starts with field 3, hence the count from 3. For "42 (a b) S 1" field 4 is
    // 1; a field that is absent gives 0.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; in >> field; ++i)
        if (i == n)
            return std::atol(field.c_str());
    return 0;
}

long statTicks(const std::string& stat)
{
    return statField(stat, 14) + statField(stat, 15);
}

long statusValue(const std::string& status, const std::string& key)
{
    // The first match counts. "voluntary_ctxt_switches:" also occurs within
    // "nonvoluntary_ctxt_switches:", but the kernel writes the voluntary line first, so each key
    // finds its own number.
    const size_t pos = status.find(key + ":");
    return pos == std::string::npos ? 0 : std::atol(status.c_str() + pos + key.size() + 1);
}

std::vector<int> threadsOf(pid_t pid)
{
    std::vector<int> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(base.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(std::atoi(e->d_name));
        ::closedir(d);
    }
    // readdir promises no order; sorting keeps the thread lists in a steady one.
    std::sort(out.begin(), out.end());
    return out;
}

std::string threadName(pid_t pid, int tid)
{
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

namespace {

struct ThreadSample {
    std::string comm;
    double runNs = 0;  // schedstat: time on a CPU
    long switches = 0; // voluntary + involuntary: one per sleep, roughly
};

std::map<int, ThreadSample> sampleThreads(pid_t pid)
{
    std::map<int, ThreadSample> out;
    for (const int tid : threadsOf(pid)) {
        const std::string t = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
        ThreadSample s;
        s.comm = threadName(pid, tid);
        // The first number in schedstat is the run time in nanoseconds, and atof stops at the
        // blank after it.
        s.runNs = std::atof(readFile(t + "/schedstat").c_str());
        const std::string status = readFile(t + "/status");
        s.switches = statusValue(status, "voluntary_ctxt_switches") + statusValue(status, "nonvoluntary_ctxt_switches");
        out[tid] = s;
    }
    return out;
}

} // namespace

bool measureIdleCost(pid_t pid, int seconds, IdleCost& out)
{
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::string procStat = "/proc/" + std::to_string(pid) + "/stat";
    const long ticks0 = statTicks(readFile(procStat));
    const auto threads0 = sampleThreads(pid);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The measured time, not the requested one, is the divisor below, since a sleep may last
    // longer than asked.
    out.seconds = secondsSince(t0);
    const std::string stat1 = readFile(procStat);
    if (stat1.empty())
        return false;
    const auto threads1 = sampleThreads(pid);

    // With 100 ticks per second, 5 ticks over 10 s are 0.05 s of CPU time, or 0.5 %. These ticks
    // cover the whole process, including threads left out of the sums below.
    out.cpuPercent = double(statTicks(stat1) - ticks0) / double(hz) * 100.0 / out.seconds;
    double runNs = 0;
    long switches = 0;
    out.perThread.clear();
    for (const auto& [tid, s1] : threads1) {
        const auto it = threads0.find(tid);
        if (it == threads0.end())
            continue; // began during the measurement: not an idle thread
        const double ms = (s1.runNs - it->second.runNs) / 1e6;
        const double wakes = double(s1.switches - it->second.switches) / out.seconds;
        runNs += s1.runNs - it->second.runNs;
        switches += s1.switches - it->second.switches;
        out.perThread += (out.perThread.empty() ? "" : "; ") + std::to_string(tid) + (tid == pid ? " (GUI) " : " ")
            + s1.comm + " " + fmt(wakes, 1) + "/s, " + fmt(ms, 1) + " ms";
    }
    out.wakeupsPerSecond = double(switches) / out.seconds;
    // 20 ms of run time over 10 s gives 0.2 %.
    out.schedPercent = runNs / 1e9 * 100.0 / out.seconds;
    return true;
}

// Threads started later inherit the mask of the thread that starts them.
void placeProcess(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < cpus; ++c)
        if (cpu < 0 || c == cpu)
            CPU_SET(c, &set);
    // sched_setaffinity acts on a single thread, so each one present has to be set.
    for (const int tid : threadsOf(pid))
        ::sched_setaffinity(tid, sizeof set, &set);
}

int bridgeRobotPriority(pid_t pid)
{
    int priority = 0;
    for (const int tid : threadsOf(pid)) {
        if (threadName(pid, tid) != "robot link")
            continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
        // Field 41 is the scheduling policy and field 40 the real-time priority. An unreadable
        // stat gives 0, which is not SCHED_FIFO, so the result stays 0.
        if (statField(stat, 41) == SCHED_FIFO)
            priority = int(statField(stat, 40));
    }
    return priority;
}

} // namespace bench
