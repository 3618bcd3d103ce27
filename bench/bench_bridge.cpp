// End-to-end benchmarks of the running bridge program on loopback, each
// next to what this machine can do at best in the same run:
//   roundtrip  robot status and joint data requests against a minimal
//              blocking server that answers with the same number of bytes
//   latency    laser on/off frame until the acquisition request reaches the
//              sensor application
//   idle       CPU time and resident memory with every link up and no traffic
//   shutdown   SIGTERM until the process has ended
// Usage: bench_bridge run --bridge EXE [options]   (see usage())
// It refuses to run outside a private network namespace.
#include "sensorpeer.h"
#include "toolnet.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace bench;
namespace fs = std::filesystem;

namespace {

constexpr int kRobotPort = 5020;
constexpr int kLimitPort = 5021;
constexpr int kLimitPollPort = 5022;
constexpr int kReplyTimeoutMs = 2000;

using Frame = std::array<unsigned char, 4>;
const Frame kStatus {0x01, 0x01, 0x06, 0x00};
const Frame kJointData {0x01, 0x06, 0x00, 0x00};
const Frame kLaserOn {0x02, 0x01, 0x13, 0x01};
const Frame kLaserOff {0x02, 0x01, 0x06, 0x00};

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- results

struct Stats {
    double p50 = 0, p99 = 0, max = 0, mean = 0;
    size_t n = 0;
};

Stats statsOf(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    auto rank = [&](double p) { return v[size_t(std::max(0.0, std::ceil(p / 100.0 * double(v.size())) - 1))]; };
    s.p50 = rank(50);
    s.p99 = rank(99);
    s.max = v.back();
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / double(v.size());
    return s;
}

struct Row {
    std::string measure, bridge, limit, ratio, target, met;
};
std::vector<Row> g_rows;
std::vector<std::string> g_notes;

std::string fmt(double v, int decimals)
{
    std::ostringstream o;
    o << std::fixed << std::setprecision(decimals) << v;
    return o.str();
}

void addRow(const std::string& measure, const std::string& bridge, const std::string& limit, const std::string& ratio,
            const std::string& target, const std::string& met)
{
    g_rows.push_back({measure, bridge, limit, ratio, target, met});
    std::cout << "  " << measure << ": " << bridge << " (limit " << limit << ", ratio " << ratio << ", target "
              << target << ": " << met << ")\n";
}

void note(const std::string& text)
{
    g_notes.push_back(text);
    std::cout << "  note: " << text << "\n";
}

// ---------------------------------------------------------------- processes

bool onlyLoopback()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::set<std::string> names;
    while (std::getline(dev, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        names.insert(name);
    }
    return names == std::set<std::string> {"lo"};
}

// One bridge program in a folder of its own, with a loopback ScannerIP in
// its config.txt before it starts.
class BridgeProcess
{
public:
    ~BridgeProcess() { kill(); if (!m_dir.empty()) fs::remove_all(m_dir); }

    bool start(const std::string& exe, const std::string& scannerIp)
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
            std::ofstream cfg(fs::path(m_dir) / "config.txt");
            cfg << "[General]\nScannerIP=" << scannerIp << "\nProjectID=1\nDebugLog=0\n";
        }
        std::cout.flush(); // the child must not write our buffered output again
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            const std::string out = m_dir + "/bridge.out";
            FILE* f = std::freopen(out.c_str(), "w", stdout);
            if (f)
                ::dup2(::fileno(stdout), 2);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            if (::chdir(m_dir.c_str()) != 0)
                ::_exit(126);
            const std::string path = copy.string();
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return true;
    }

    pid_t pid() const { return m_pid; }
    const std::string& dir() const { return m_dir; }

    // Sends SIGTERM and waits for the end of the process, at most limitMs.
    // Returns false when it had to be killed.
    bool terminate(double& seconds, int& status, int limitMs)
    {
        const int pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
        const Clock::time_point t0 = Clock::now();
        ::kill(m_pid, SIGTERM);
        pollfd p {pidfd, POLLIN, 0};
        const bool ended = pidfd >= 0 && ::poll(&p, 1, limitMs) > 0;
        seconds = secondsSince(t0);
        if (pidfd >= 0)
            ::close(pidfd);
        if (!ended)
            ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return ended;
    }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// The robot's side: one connection, blocking request and reply, with the
// same socket options whichever server it talks to.
class RobotClient
{
public:
    ~RobotClient() { close(); }

    bool open(const std::string& address, int port, int timeoutMs)
    {
        close();
        m_fd = connectTo(address, port, timeoutMs);
        if (m_fd < 0)
            return false;
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv {kReplyTimeoutMs / 1000, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool request(const Frame& frame, unsigned char* reply, size_t want)
    {
        if (::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            return false;
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::recv(m_fd, reply + got, want - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }

private:
    int m_fd = -1;
};

bool waitReady(RobotClient& robot, SensorPeer& peer, int minDataConnections, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        unsigned char r[4] = {};
        if (!robot.request(kStatus, r, 4))
            return false;
        if (r[0] == 0x82 && r[1] == 0x00 && (r[2] & 0x08) && peer.dataConnected()
            && peer.dataConnections() >= minDataConnections)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t startLimitServer(const std::string& address, int port, bool withPoll)
{
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string portText = std::to_string(port);
        ::execl("/proc/self/exe", "bench_bridge", "limit-server", address.c_str(), portText.c_str(),
                withPoll ? "poll" : "recv", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The limit: accept one robot, answer each receive at once with as many
// bytes as the bridge would (status 4, joint data 14, commands 1). With
// withPoll it first waits up to 1 s for each request, as the bridge does.
int runLimitServer(const std::string& address, int port, bool withPoll)
{
    ::alarm(900); // never outlives a stuck benchmark
    std::string error;
    const int l = toolnet::listenOn(address, port, &error);
    if (l < 0 || !waitReadable(l, 60000))
        return 1;
    const int fd = ::accept(l, nullptr, nullptr);
    if (fd < 0)
        return 1;
    unsigned char buf[512];
    unsigned char reply[14] = {0x82, 0x00, 0x00, 0x00, 0x00, 0x7B, 0xFE, 0xA2, 0x01, 0x90, 0x00, 0x32, 0x04, 0xB0};
    for (;;) {
        if (withPoll && !waitReadable(fd, 1000))
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        size_t len = 0;
        if (buf[0] == 0x01 && buf[1] == 0x01)
            len = 4;
        else if (buf[0] == 0x01 && buf[1] == 0x06)
            len = 14;
        else if (buf[0] == 0x02)
            len = 1;
        if (len && ::send(fd, reply, len, MSG_NOSIGNAL) < 0)
            break;
    }
    ::close(fd);
    ::close(l);
    return 0;
}

// Every thread of a process onto the given CPUs (-1: all of them). Threads
// started later inherit the mask of the thread that starts them.
void placeProcess(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < cpus; ++c)
        if (cpu < 0 || c == cpu)
            CPU_SET(c, &set);
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(base.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ::sched_setaffinity(std::atoi(e->d_name), sizeof set, &set);
        ::closedir(d);
    }
}

// ---------------------------------------------------------------- options

struct Options {
    std::string bridge;
    std::string address = "127.0.0.70";
    std::string limitAddress = "127.0.0.71";
    std::set<std::string> only;
    int requests = 10000;
    int streamRate = 1000;
    int latencyRequests = 60;
    int idleSeconds = 60;
    int shutdownRuns = 8;
    std::string markdown;
    bool wants(const std::string& what) const { return only.empty() || only.count(what); }
};

// ---------------------------------------------------------------- round trip

struct Target {
    const char* name;
    RobotClient* client;
    std::vector<double> us[2]; // status, joint data
};

// Bridge, minimal server and minimal server with the bridge's poll: one
// request to each in turn, the order rotating, so that every change in the
// machine's load touches all three alike.
bool measureRoundTrips(const Options& o, RobotClient* clients[3], int streamRate, SensorPeer& peer,
                       const std::string& placement)
{
    peer.setStreamRate(streamRate);
    const long sent0 = peer.recordsSent();
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point deadline = t0 + std::chrono::seconds(120);
    Target targets[3] = {{"bridge", clients[0], {}}, {"limit", clients[1], {}}, {"limit+poll", clients[2], {}}};
    const Frame* frames[2] = {&kStatus, &kJointData};
    const size_t lengths[2] = {4, 14};
    unsigned char reply[16];

    for (Target& t : targets)
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 500; ++i)
                if (!t.client->request(*frames[k], reply, lengths[k]))
                    return false;
    for (int i = 0; i < o.requests && Clock::now() < deadline; ++i) {
        for (int k = 0; k < 2; ++k) {
            for (int side = 0; side < 3; ++side) {
                Target& t = targets[(i + side) % 3];
                const Clock::time_point a = Clock::now();
                if (!t.client->request(*frames[k], reply, lengths[k]))
                    return false;
                t.us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
        }
    }
    const double elapsed = secondsSince(t0);
    peer.setStreamRate(0);

    const std::string when = (streamRate > 0 ? ", " + std::to_string(streamRate) + " records/s" : ", no stream")
        + ", " + placement;
    if (streamRate > 0)
        note("value stream delivered " + fmt(double(peer.recordsSent() - sent0) / elapsed, 0)
             + " records/s during the round trips (" + placement + ")");
    const char* names[2] = {"status", "joint data"};
    for (int k = 0; k < 2; ++k) {
        const Stats b = statsOf(targets[0].us[k]);
        const Stats l = statsOf(targets[1].us[k]);
        const Stats p = statsOf(targets[2].us[k]);
        const std::string label = std::string("Robot ") + names[k] + " round trip" + when + ", n=" + std::to_string(b.n);
        addRow(label + ", p50 (µs)", fmt(b.p50, 1), fmt(l.p50, 1), fmt(b.p50 / l.p50, 2) + "×", "≤ 1.1×",
               b.p50 <= 1.1 * l.p50 ? "met" : "MISSED");
        addRow(label + ", p99 (µs)", fmt(b.p99, 1), fmt(l.p99, 1), fmt(b.p99 / l.p99, 2) + "×", "≤ 1.5×",
               b.p99 <= 1.5 * l.p99 ? "met" : "MISSED");
        addRow(std::string("(diagnostic) minimal server that first waits in poll(1 s) like the bridge, ") + names[k]
                   + when + ", p50 / p99 (µs)",
               fmt(p.p50, 1) + " / " + fmt(p.p99, 1), fmt(l.p50, 1) + " / " + fmt(l.p99, 1),
               fmt(p.p50 / l.p50, 2) + "× / " + fmt(p.p99 / l.p99, 2) + "×", "—", "—");
        std::cout << "    max bridge " << fmt(b.max, 1) << " µs, limit " << fmt(l.max, 1) << " µs; mean bridge "
                  << fmt(b.mean, 1) << " µs, limit " << fmt(l.mean, 1) << " µs, limit+poll " << fmt(p.mean, 1)
                  << " µs\n";
    }
    return true;
}

// ---------------------------------------------------------------- latency

bool measureLatency(const Options& o, RobotClient& robot, SensorPeer& peer, double limitP50us, double limitP99us)
{
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> pauseUs(0, 45000); // spans more than one 30 ms pass
    std::vector<double> onMs, offMs;
    unsigned char ack[1];
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < o.latencyRequests && Clock::now() < deadline; ++i) {
        for (bool on : {true, false}) {
            peer.clearArrivals();
            const Clock::time_point t0 = Clock::now();
            if (!robot.request(on ? kLaserOn : kLaserOff, ack, 1) || ack[0] != 0x82)
                return false;
            SensorPeer::Arrival a;
            if (!peer.nextArrival(a, t0 + std::chrono::seconds(2)) || a.on != on)
                return false;
            (on ? onMs : offMs).push_back(std::chrono::duration<double, std::milli>(a.at - t0).count());
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        }
    }
    const Stats on = statsOf(onMs);
    const Stats off = statsOf(offMs);
    const std::string limit = fmt(limitP50us / 1000.0, 3) + " / " + fmt(limitP99us / 1000.0, 3);
    addRow("Laser on frame → acquisition-on request at the sensor, n=" + std::to_string(on.n) + ", p50 / p99 / max (ms)",
           fmt(on.p50, 2) + " / " + fmt(on.p99, 2) + " / " + fmt(on.max, 2), limit, "—", "max ≤ 32 ms",
           on.max <= 32.0 ? "met" : "MISSED");
    addRow("Laser off frame → acquisition-off request at the sensor, n=" + std::to_string(off.n)
               + ", p50 / p99 / max (ms)",
           fmt(off.p50, 2) + " / " + fmt(off.p99, 2) + " / " + fmt(off.max, 2), limit, "—", "max ≤ 32 ms",
           off.max <= 32.0 ? "met" : "MISSED");
    return true;
}

// ---------------------------------------------------------------- idle

struct ThreadSample {
    std::string comm;
    long ticks = 0;          // utime + stime
    double runNs = 0;        // schedstat: time on a CPU
    long switches = 0;       // voluntary + involuntary: one per sleep, roughly
};

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// utime and stime from a stat line; comm may hold blanks, so count from ')'.
long statTicks(const std::string& stat)
{
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

long statusValue(const std::string& status, const std::string& key)
{
    const size_t pos = status.find(key + ":");
    return pos == std::string::npos ? 0 : std::atol(status.c_str() + pos + key.size() + 1);
}

std::map<int, ThreadSample> sampleThreads(pid_t pid)
{
    std::map<int, ThreadSample> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string t = base + "/" + e->d_name;
        ThreadSample s;
        s.comm = readFile(t + "/comm");
        if (!s.comm.empty() && s.comm.back() == '\n')
            s.comm.pop_back();
        s.ticks = statTicks(readFile(t + "/stat"));
        s.runNs = std::atof(readFile(t + "/schedstat").c_str());
        const std::string status = readFile(t + "/status");
        s.switches = statusValue(status, "voluntary_ctxt_switches") + statusValue(status, "nonvoluntary_ctxt_switches");
        out[std::atoi(e->d_name)] = s;
    }
    ::closedir(d);
    return out;
}

// The floor of an idle bridge: the command loop's polling alone, three 10 ms
// timed waits per pass on events nobody sets, deadlines on the real-time
// clock as the event objects compute them. Runs as its own process.
int runIdleFloor(int seconds)
{
    ::alarm(unsigned(seconds) + 60);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        timeval tv;
        ::gettimeofday(&tv, nullptr);
        const std::uint64_t ns = std::uint64_t(tv.tv_sec) * 1000000000ULL + std::uint64_t(tv.tv_usec) * 1000ULL
            + 10ULL * 1000000ULL;
        const timespec deadline {time_t(ns / 1000000000ULL), long(ns % 1000000000ULL)};
        ::pthread_mutex_lock(&mutex);
        ::pthread_cond_timedwait(&cond, &mutex, &deadline);
        ::pthread_mutex_unlock(&mutex);
    }
    return 0;
}

double schedSeconds(const std::map<int, ThreadSample>& threads)
{
    double ns = 0;
    for (const auto& [tid, s] : threads)
        ns += s.runNs;
    return ns / 1e9;
}

bool measureIdle(const Options& o, BridgeProcess& bridge)
{
    const pid_t pid = bridge.pid();
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t floorPid = ::fork();
    if (floorPid == 0) {
        const std::string seconds = std::to_string(o.idleSeconds + 5);
        ::execl("/proc/self/exe", "bench_bridge", "idle-floor", seconds.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::string procStat = "/proc/" + std::to_string(pid) + "/stat";
    const std::string floorStat = "/proc/" + std::to_string(floorPid) + "/stat";
    const long ticks0 = statTicks(readFile(procStat));
    const long floorTicks0 = statTicks(readFile(floorStat));
    const auto threads0 = sampleThreads(pid);
    const double floorRun0 = schedSeconds(sampleThreads(floorPid));
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const double elapsed = secondsSince(t0);
    const long ticks1 = statTicks(readFile(procStat));
    const long floorTicks1 = statTicks(readFile(floorStat));
    const auto threads1 = sampleThreads(pid);
    const double floorRun1 = schedSeconds(sampleThreads(floorPid));
    ::kill(floorPid, SIGKILL);
    ::waitpid(floorPid, nullptr, 0);
    const double floorPerMin = double(floorTicks1 - floorTicks0) / double(hz) * 60.0 / elapsed;
    const double floorSchedPerMin = (floorRun1 - floorRun0) * 60.0 / elapsed;
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    if (status.empty())
        return false;

    const double cpuPerMin = double(ticks1 - ticks0) / double(hz) * 60.0 / elapsed;
    double runNs = 0;
    long switches = 0;
    std::cout << "    per thread over " << fmt(elapsed, 1) << " s (tid, name, CPU ms, wake-ups per second):\n";
    for (const auto& [tid, s1] : threads1) {
        const auto it = threads0.find(tid);
        if (it == threads0.end())
            continue;
        const double ms = (s1.runNs - it->second.runNs) / 1e6;
        const double wakes = double(s1.switches - it->second.switches) / elapsed;
        runNs += s1.runNs - it->second.runNs;
        switches += s1.switches - it->second.switches;
        std::cout << "      " << tid << (tid == pid ? " (GUI)" : "") << " " << s1.comm << ": " << fmt(ms, 1)
                  << " ms, " << fmt(wakes, 1) << "/s\n";
    }
    const double schedPerMin = runNs / 1e9 * 60.0 / elapsed;
    const std::string floorNote = " (three 10 ms timed waits per pass, alone)";
    addRow("Idle CPU, links up, robot connected, no traffic (CPU s per minute; utime+stime)", fmt(cpuPerMin, 3),
           fmt(floorPerMin, 3) + floorNote, fmt(cpuPerMin / floorPerMin, 2) + "×", "< 0.6 (1 % of a core)",
           cpuPerMin < 0.6 ? "met" : "MISSED");
    addRow("Idle CPU by the scheduler's clock (schedstat, all threads; s per minute)", fmt(schedPerMin, 3),
           fmt(floorSchedPerMin, 3) + floorNote, fmt(schedPerMin / floorSchedPerMin, 2) + "×", "< 0.6",
           schedPerMin < 0.6 ? "met" : "MISSED");
    addRow("Idle wake-ups (context switches per second, all threads)", fmt(double(switches) / elapsed, 1), "—", "—",
           "—", "—");
    addRow("Resident memory VmRSS / peak VmHWM (MiB)",
           fmt(double(statusValue(status, "VmRSS")) / 1024.0, 1) + " / "
               + fmt(double(statusValue(status, "VmHWM")) / 1024.0, 1),
           "—", "—", "—", "—");
    return true;
}

// ---------------------------------------------------------------- shut-down

bool measureShutdown(const Options& o, const std::string& exe, const std::string& label, SensorPeer& peer)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offsetMs(0, 1000); // phase against the 1 s waits
    std::vector<double> seconds;
    bool byHandler = true;
    for (int run = 0; run < o.shutdownRuns; ++run) {
        BridgeProcess bridge;
        const int before = peer.dataConnections();
        if (!bridge.start(exe, o.address))
            return false;
        RobotClient robot;
        if (!robot.open(o.address, kRobotPort, 10000) || !waitReady(robot, peer, before + 1, 15000)) {
            std::cerr << "shutdown: bridge did not come up; see " << bridge.dir() << "/bridge.out\n";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs(random)));
        // Every other run the robot's last request comes just before the
        // signal, so the robot server has only begun its 1 s wait: the
        // slowest moment for a robot that has fallen silent.
        unsigned char reply[4];
        if (run % 2 == 1 && !robot.request(kStatus, reply, 4))
            return false;
        double s = 0;
        int status = 0;
        if (!bridge.terminate(s, status, 10000))
            note(label + ": run " + std::to_string(run) + " did not end within 10 s and was killed");
        if (WIFSIGNALED(status))
            byHandler = false;
        seconds.push_back(s);
    }
    std::string all;
    for (double s : seconds)
        all += (all.empty() ? "" : ", ") + fmt(s, 3);
    const Stats st = statsOf(seconds);
    addRow("Shut-down, SIGTERM → process ended, " + label + ", max of " + std::to_string(st.n) + " (s)",
           fmt(st.max, 3) + " (runs: " + all + ")", "—", "—", "≤ 1.2 s",
           st.max <= 1.2 ? (byHandler ? "met" : "met (no handler)") : "MISSED");
    if (!byHandler)
        note(label + ": SIGTERM ended the process by its default action: no handler quit the event loop, "
                     "so the window's normal shut-down (settings, joins) did not run");
    return true;
}

// ---------------------------------------------------------------- main

void usage()
{
    std::cerr << "usage: bench_bridge run --bridge EXE [--address A] [--limit-address B]\n"
                 "         [--only roundtrip,latency,idle,shutdown] [--requests N] [--stream-rate R]\n"
                 "         [--latency-requests N] [--idle-seconds S] [--shutdown-runs N] [--markdown FILE]\n";
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        if (a == "--bridge") o.bridge = v;
        else if (a == "--address") o.address = v;
        else if (a == "--limit-address") o.limitAddress = v;
        else if (a == "--requests") o.requests = std::atoi(v.c_str());
        else if (a == "--stream-rate") o.streamRate = std::atoi(v.c_str());
        else if (a == "--latency-requests") o.latencyRequests = std::atoi(v.c_str());
        else if (a == "--idle-seconds") o.idleSeconds = std::atoi(v.c_str());
        else if (a == "--shutdown-runs") o.shutdownRuns = std::atoi(v.c_str());
        else if (a == "--markdown") o.markdown = v;
        else if (a == "--only") {
            std::istringstream in(v);
            std::string part;
            while (std::getline(in, part, ','))
                o.only.insert(part);
        } else
            return false;
    }
    // Counts and times stay bounded whatever is asked for.
    o.requests = std::clamp(o.requests, 500, 100000);
    o.streamRate = std::clamp(o.streamRate, 0, 20000);
    o.latencyRequests = std::clamp(o.latencyRequests, 1, 1000);
    o.idleSeconds = std::clamp(o.idleSeconds, 1, 600);
    o.shutdownRuns = std::clamp(o.shutdownRuns, 1, 50);
    return !o.bridge.empty();
}

void writeMarkdown(const std::string& path)
{
    std::ofstream md(path);
    md << "| Measure | Bridge | Limit (same run) | Ratio | Target | Result |\n|---|---|---|---|---|---|\n";
    for (const Row& r : g_rows)
        md << "| " << r.measure << " | " << r.bridge << " | " << r.limit << " | " << r.ratio << " | " << r.target
           << " | " << r.met << " |\n";
    if (!g_notes.empty())
        md << "\n";
    for (const std::string& n : g_notes)
        md << "- " << n << "\n";
}

int run(const Options& o)
{
    SensorPeer peer(o.address);
    if (!peer.start()) {
        std::cerr << "cannot listen on " << o.address << " ports 32001/32002\n";
        return 1;
    }
    bool ok = true;

    if (o.wants("roundtrip") || o.wants("latency") || o.wants("idle")) {
        BridgeProcess bridge;
        if (!bridge.start(o.bridge, o.address))
            return 1;
        RobotClient robot;
        if (!robot.open(o.address, kRobotPort, 10000) || !waitReady(robot, peer, 1, 15000)) {
            std::cerr << "bridge did not come up; see " << bridge.dir() << "/bridge.out\n";
            return 1;
        }
        std::cout << "bridge " << bridge.pid() << " ready: sensor links up, robot connected\n";

        double limitP50 = 0, limitP99 = 0;
        if (o.wants("roundtrip") || o.wants("latency")) {
            const pid_t limitPid = startLimitServer(o.limitAddress, kLimitPort, false);
            const pid_t pollPid = startLimitServer(o.limitAddress, kLimitPollPort, true);
            RobotClient limit, limitPoll;
            if (!limit.open(o.limitAddress, kLimitPort, 5000) || !limitPoll.open(o.limitAddress, kLimitPollPort, 5000)) {
                std::cerr << "limit server did not come up\n";
                for (pid_t p : {limitPid, pollPid}) {
                    ::kill(p, SIGKILL);
                    ::waitpid(p, nullptr, 0);
                }
                return 1;
            }
            RobotClient* clients[3] = {&robot, &limit, &limitPoll};
            if (o.wants("roundtrip")) {
                // First all parties on one CPU, so that every server is placed
                // alike and other work on the machine cannot favour one side;
                // then free placement on every CPU, as in service.
                const int lastCpu = int(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
                for (const int cpu : {lastCpu, -1}) {
                    for (pid_t p : {::getpid(), bridge.pid(), limitPid, pollPid})
                        placeProcess(p, cpu);
                    const std::string placement = cpu < 0 ? "all CPUs" : "one CPU";
                    std::cout << "round trips, no value stream, " << placement << "\n";
                    ok = ok && measureRoundTrips(o, clients, 0, peer, placement);
                    if (ok && o.streamRate > 0) {
                        std::cout << "round trips, value stream at " << o.streamRate << " records/s, " << placement
                                  << "\n";
                        ok = measureRoundTrips(o, clients, o.streamRate, peer, placement);
                    }
                }
            }
            // The loopback round trip of the minimal server: the latency floor
            // of any request that crosses one more socket hop.
            placeProcess(::getpid(), -1);
            std::vector<double> us;
            unsigned char r[4];
            for (int i = 0; i < 2000 && ok; ++i) {
                const Clock::time_point a = Clock::now();
                ok = limit.request(kStatus, r, 4);
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
            limitP50 = statsOf(us).p50;
            limitP99 = statsOf(us).p99;
            limit.close();
            limitPoll.close();
            ::waitpid(limitPid, nullptr, 0);
            ::waitpid(pollPid, nullptr, 0);
        }
        if (ok && o.wants("latency")) {
            std::cout << "request latency\n";
            ok = measureLatency(o, robot, peer, limitP50, limitP99);
        }
        if (ok && o.wants("idle")) {
            std::cout << "idle cost over " << o.idleSeconds << " s\n";
            ok = measureIdle(o, bridge);
        }
        robot.close();
        double s;
        int status;
        bridge.terminate(s, status, 10000);
    }

    if (ok && o.wants("shutdown")) {
        std::cout << "shut-down of the program\n";
        ok = measureShutdown(o, o.bridge, "ombrixYaskawaInterface", peer);
    }

    peer.stop();
    if (!o.markdown.empty())
        writeMarkdown(o.markdown);
    if (!ok)
        std::cerr << "benchmark failed: a request went unanswered or a peer did not come up\n";
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::string(argv[1]) == "idle-floor")
        return runIdleFloor(std::clamp(std::atoi(argv[2]), 1, 700));
    if (argc >= 4 && std::string(argv[1]) == "limit-server")
        return runLimitServer(argv[2], std::atoi(argv[3]), argc >= 5 && std::string(argv[4]) == "poll");
    Options o;
    if (argc < 2 || std::string(argv[1]) != "run" || !parse(argc, argv, o)) {
        usage();
        return 2;
    }
    if (!onlyLoopback()) {
        std::cerr << "bench_bridge runs only in a private network namespace (unshare -n); see bench/run.sh\n";
        return 2;
    }
    return run(o);
}
