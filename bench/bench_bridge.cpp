// End-to-end benchmarks of the running bridge program on loopback, each
// next to what this machine can do at best in the same run:
//   roundtrip   robot status and joint data requests against a minimal
//               blocking server that answers with the same number of bytes
//   latency     laser and program frames until the sensor request, timed on
//               the wire (a tcpdump capture)
//   idle        wake-ups, CPU time and resident memory with every link up
//               and no traffic
//   shutdown    SIGTERM until the process has ended
//   load        joint data at the robot's cycle while a CPU-heavy neighbour
//               (stress-ng) saturates every core, with and without the
//               bridge's real-time priority
//   disconnect  the operator's Disconnect until both sensor links are closed
//               (an in-process harness, bench_disconnect)
// Usage: bench_bridge run --bridge EXE [options]   (see usage())
// It refuses to run outside a private network namespace.
#include "pcapread.h"
#include "protocol/lima.h"
#include "protocol/robotframes.h"
#include "sensorpeer.h"
#include "toolnet.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace bench;
namespace fs = std::filesystem;

namespace {

constexpr int kRobotPort = 5020;
constexpr int kLimitPort = 5021;
constexpr int kLimitPollPort = 5022;
constexpr int kLimitLoadPort = 5023;
constexpr int kCommandPort = 32001;
constexpr int kReplyTimeoutMs = 2000;
constexpr int kRobotPriority = 50; // the robot's side under load, as a controller's task
constexpr int kLimitPriority = 40; // the minimal server when the bridge is asked for real-time priority

using Frame = robotframes::Head;
const Frame kStatus = robotframes::requestFrame(robotframes::Request::Status);
const Frame kJointData = robotframes::requestFrame(robotframes::Request::JointData);
const Frame kLaserOn = robotframes::requestFrame(robotframes::Request::LaserOn);
const Frame kLaserOff = robotframes::requestFrame(robotframes::Request::LaserOff);

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- results

struct Stats {
    double p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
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
    s.p999 = rank(99.9);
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

// "p50 / p99 / max" and the like, in the given decimals.
std::string joined(std::initializer_list<double> values, int decimals)
{
    std::string out;
    for (double v : values)
        out += (out.empty() ? "" : " / ") + fmt(v, decimals);
    return out;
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

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------- processes

// Children that must not outlive the benchmark however it ends: a CPU
// neighbour left running would slow every other job on the machine. A
// negative id is a process group. Read by the signal handler.
std::array<std::atomic<pid_t>, 16> g_children {};

void registerChild(pid_t id)
{
    for (auto& slot : g_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, id))
            return;
    }
}

void unregisterChild(pid_t id)
{
    for (auto& slot : g_children) {
        pid_t expected = id;
        slot.compare_exchange_strong(expected, 0);
    }
}

extern "C" void onStopSignal(int sig)
{
    for (auto& slot : g_children)
        if (const pid_t id = slot.load(); id != 0)
            ::kill(id, SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A program started from a copy in a folder of its own, with a loopback
// ScannerIP in its config.txt before it starts: the bridge, or the
// in-process harness, which keeps its settings beside itself the same way.
class BridgeProcess
{
public:
    ~BridgeProcess() { kill(); if (!m_dir.empty()) fs::remove_all(m_dir); }

    bool start(const std::string& exe, const std::string& scannerIp, const std::string& extraConfig = "",
               const std::vector<std::string>& args = {})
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
            cfg << "[General]\nScannerIP=" << scannerIp << "\nProjectID=1\nDebugLog=0\n" << extraConfig;
        }
        std::vector<std::string> argv {copy.string()};
        argv.insert(argv.end(), args.begin(), args.end());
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
            std::vector<char*> raw;
            for (std::string& a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        registerChild(m_pid);
        return true;
    }

    pid_t pid() const { return m_pid; }
    const std::string& dir() const { return m_dir; }
    std::string output() const { return readFile(m_dir + "/bridge.out"); }

    // Sends SIGTERM and waits for the end of the process, at most limitMs.
    // Returns false when it had to be killed.
    bool terminate(double& seconds, int& status, int limitMs)
    {
        const Clock::time_point t0 = Clock::now();
        ::kill(m_pid, SIGTERM);
        const bool ended = waitEnd(limitMs);
        seconds = secondsSince(t0);
        finish(ended, status);
        return ended;
    }

    // Waits for the process to end by itself, at most limitMs.
    bool wait(int limitMs, int& status)
    {
        const bool ended = waitEnd(limitMs);
        finish(ended, status);
        return ended;
    }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            unregisterChild(m_pid);
            m_pid = -1;
        }
    }

private:
    // The pidfd turns readable the moment the process has ended.
    bool waitEnd(int limitMs)
    {
        const int pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
        pollfd p {pidfd, POLLIN, 0};
        const bool ended = pidfd >= 0 && ::poll(&p, 1, limitMs) > 0;
        if (pidfd >= 0)
            ::close(pidfd);
        return ended;
    }

    void finish(bool ended, int& status)
    {
        if (!ended)
            ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        unregisterChild(m_pid);
        m_pid = -1;
    }

    std::string m_dir;
    pid_t m_pid = -1;
};

// A helper program (tcpdump, stress-ng) in a process group of its own, so
// that ending it ends every process it started; ended on every path.
class Helper
{
public:
    ~Helper() { stop(SIGKILL, 0); }

    bool start(const std::vector<std::string>& args, const std::string& logPath)
    {
        std::cout.flush();
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // the benchmark died: so does its helper
            if (::getppid() != parent)
                ::_exit(126);
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            std::vector<char*> raw;
            std::vector<std::string> copy = args;
            for (std::string& a : copy)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        registerChild(-m_pid);
        return true;
    }

    bool running()
    {
        if (m_pid <= 0)
            return false;
        if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            reap();
            return false;
        }
        return true;
    }

    // Sends sig to the group, waits up to graceMs for the end, then kills
    // the group. The exit status, or -1 when it had to be killed.
    int stop(int sig, int graceMs)
    {
        if (m_pid <= 0)
            return m_status;
        ::kill(-m_pid, sig);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(graceMs);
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

private:
    void reap()
    {
        ::kill(-m_pid, SIGKILL); // anything of the group still left: none survives SIGKILL
        unregisterChild(-m_pid);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_status = -1;
};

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


// How a minimal server waits: in recv at once; first in poll (1 s) as the
// bridge's robot server does; or in recv with its thread at SCHED_FIFO.
enum class LimitMode { Recv, Poll, Fifo };

// fifoPriority > 0: the server runs at that SCHED_FIFO priority whatever its
// mode, so that it is scheduled like the bridge thread it stands beside.
pid_t startLimitServer(const std::string& address, int port, LimitMode mode, int fifoPriority = 0)
{
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string portText = std::to_string(port);
        const std::string priorityText = std::to_string(fifoPriority);
        const char* modeText = mode == LimitMode::Poll ? "poll" : mode == LimitMode::Fifo ? "fifo" : "recv";
        ::execl("/proc/self/exe", "bench_bridge", "limit-server", address.c_str(), portText.c_str(), modeText,
                priorityText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0)
        registerChild(pid);
    return pid;
}

void endLimitServer(pid_t pid, bool kill)
{
    if (kill)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    unregisterChild(pid);
}

// The limit: accept one robot, answer each receive at once with as many
// bytes as the bridge would (status 4, joint data 14, commands 1).
int runLimitServer(const std::string& address, int port, LimitMode mode, int fifoPriority)
{
    ::alarm(900); // never outlives a stuck benchmark
    if (mode == LimitMode::Fifo || fifoPriority > 0) {
        const sched_param sp {fifoPriority > 0 ? fifoPriority : kLimitPriority};
        if (::sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
            std::cerr << "limit server: SCHED_FIFO refused: " << std::strerror(errno) << "\n";
    }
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
        if (mode == LimitMode::Poll && !waitReadable(fd, 1000))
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
    std::string harness; // bench_disconnect
    std::string address = "127.0.0.70";
    std::string limitAddress = "127.0.0.71";
    std::string harnessAddress = "127.0.0.72";
    std::set<std::string> only;
    int requests = 10000;
    int streamRate = 1000;
    int latencyRequests = 120;
    int idleSeconds = 60;
    int shutdownRuns = 8;
    int loadRequests = 5000;
    int loadCycleUs = 4000;
    int loadWorkers = 4;
    int disconnectRuns = 8;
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

// tcpdump on lo for the phase, writing a classic pcap file: nanosecond time
// stamps where this tcpdump offers them, else microseconds.
class Capture
{
public:
    bool start(const std::string& dir, const std::string& filter, std::string* error)
    {
        m_path = dir + "/latency.pcap";
        const std::string log = dir + "/tcpdump.log";
        for (const bool nano : {true, false}) {
            std::vector<std::string> args {"tcpdump", "-i", "lo", "-n", "-s", "512", "--immediate-mode", "-U", "-Z", "root", "-w", m_path};
            if (nano)
                args.insert(args.begin() + 1, "--time-stamp-precision=nano");
            args.push_back(filter);
            fs::remove(m_path);
            if (!m_tcpdump.start(args, log))
                break;
            // The file header is written once the capture is active.
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
            while (m_tcpdump.running() && Clock::now() < deadline) {
                std::error_code ec;
                if (fs::exists(m_path, ec) && fs::file_size(m_path, ec) >= 24) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            m_tcpdump.stop(SIGKILL, 0);
        }
        *error = "tcpdump did not start: " + readFile(log);
        return false;
    }

    bool stop(std::vector<Segment>& segments, std::string* error)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last packets reach the file
        m_tcpdump.stop(SIGINT, 5000);
        return readPcap(m_path, segments, error);
    }

private:
    Helper m_tcpdump;
    std::string m_path;
};

struct WireLatency {
    std::vector<double> laserMs, programMs, limitMs; // limit: request → reply of the minimal server
    int unmatched = 0;
};

// Each robot command frame (to port 5020) is paired with the first request
// to port 32001 after it that it asks for, before the next command frame:
// laser on/off with Device_Acquisition of that state, set joint ID with
// Project_Load. Frames without their request count as unmatched.
WireLatency pairOnWire(const std::vector<Segment>& segments, std::uint32_t bridge, std::uint32_t limit)
{
    using robotframes::Request;
    WireLatency w;
    struct Pending {
        std::int64_t ns = 0;
        bool program = false;
        bool on = false;
        bool open = false;
    } pending;
    std::int64_t limitAsked = -1;
    for (const Segment& s : segments) {
        if (s.dst == bridge && s.dstPort == kRobotPort && s.payload.size() >= 4) {
            Frame head;
            std::memcpy(head.data(), s.payload.data(), head.size());
            const Request r = robotframes::recognise(head);
            if (r != Request::LaserOn && r != Request::LaserOff && r != Request::LaserOnStartMeasure
                && r != Request::SetJointId)
                continue;
            if (pending.open)
                ++w.unmatched;
            pending = {s.ns, r == Request::SetJointId, r != Request::LaserOff, true};
        } else if (s.dst == bridge && s.dstPort == kCommandPort && pending.open) {
            const std::string cmd = lima::attribute(s.payload, "CMD");
            const bool match = pending.program
                ? cmd == lima::kProjectLoad
                : cmd == lima::kDeviceAcquisition && (lima::attribute(s.payload, "STATE") == "on") == pending.on;
            if (match) {
                (pending.program ? w.programMs : w.laserMs).push_back(double(s.ns - pending.ns) / 1e6);
                pending.open = false;
            }
        } else if (s.dst == limit && s.dstPort == kLimitPort) {
            limitAsked = s.ns;
        } else if (s.src == limit && s.srcPort == kLimitPort && limitAsked >= 0) {
            w.limitMs.push_back(double(s.ns - limitAsked) / 1e6);
            limitAsked = -1;
        }
    }
    if (pending.open)
        ++w.unmatched;
    return w;
}

// Laser on, laser off and a program switch in turn, at random moments; each
// followed by one request to the minimal server, whose request → reply on
// the same capture is the limit.
bool measureLatency(const Options& o, RobotClient& robot, RobotClient& limit, SensorPeer& peer, const std::string& dir)
{
    Capture capture;
    std::string error;
    const std::string filter = "tcp and ((host " + o.address + " and (port " + std::to_string(kRobotPort) + " or port "
        + std::to_string(kCommandPort) + ")) or (host " + o.limitAddress + " and port " + std::to_string(kLimitPort)
        + "))";
    const bool captured = capture.start(dir, filter, &error);
    if (!captured)
        note("latency: no capture, figures taken in-process at the sensor peer instead: " + error);

    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> pauseUs(0, 45000); // spans more than one 30 ms pass
    std::vector<double> laserMs, programMs;
    unsigned char reply[4];
    int program = 2; // the default project is 1: every switch is a change
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < o.latencyRequests && Clock::now() < deadline; ++i) {
        for (int step = 0; step < 3; ++step) {
            const bool isProgram = step == 2;
            const bool on = step == 0;
            const Frame frame = isProgram ? robotframes::requestFrame(robotframes::Request::SetJointId, program)
                                          : on ? kLaserOn : kLaserOff;
            peer.clearArrivals();
            const Clock::time_point t0 = Clock::now();
            if (!robot.request(frame, reply, 1) || reply[0] != 0x82)
                return false;
            SensorPeer::Arrival a;
            bool arrived = false;
            while (!arrived && peer.nextArrival(a, t0 + std::chrono::seconds(2)))
                arrived = isProgram ? a.cmd == lima::kProjectLoad : a.cmd == lima::kDeviceAcquisition && a.on == on;
            if (!arrived) {
                std::cerr << "latency: no sensor request after frame " << i << "/" << step << "\n";
                return false;
            }
            (isProgram ? programMs : laserMs).push_back(std::chrono::duration<double, std::milli>(a.at - t0).count());
            if (isProgram)
                program = program == 2 ? 3 : 2;
            if (!limit.request(kStatus, reply, 4))
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        }
    }

    WireLatency wire;
    std::string source = "in-process at the sensor peer";
    if (captured) {
        std::vector<Segment> segments;
        if (capture.stop(segments, &error)) {
            wire = pairOnWire(segments, ipv4(o.address), ipv4(o.limitAddress));
            source = "on the wire";
            if (wire.laserMs.size() != laserMs.size() || wire.programMs.size() != programMs.size())
                note("latency: the capture holds " + std::to_string(wire.laserMs.size() + wire.programMs.size())
                     + " of the " + std::to_string(laserMs.size() + programMs.size()) + " frames sent with their request");
            if (wire.unmatched > 0)
                note("latency: " + std::to_string(wire.unmatched) + " command frames without their request in the capture");
        } else {
            note("latency: capture unreadable, figures taken in-process instead: " + error);
        }
    }
    if (wire.laserMs.empty() && wire.programMs.empty()) {
        wire.laserMs = laserMs;
        wire.programMs = programMs;
    }
    const Stats inLaser = statsOf(laserMs);
    const Stats inProgram = statsOf(programMs);
    std::cout << "    in-process cross-check, p50 / p99 / max (ms): laser " << joined({inLaser.p50, inLaser.p99, inLaser.max}, 3)
              << ", program " << joined({inProgram.p50, inProgram.p99, inProgram.max}, 3) << "\n";

    const Stats l = statsOf(wire.limitMs);
    const std::string limitText = wire.limitMs.empty()
        ? "—"
        : joined({l.p50, l.p99, l.max}, 3) + " (minimal server, request → reply)";
    const auto row = [&](const std::string& what, const std::vector<double>& ms) {
        const Stats s = statsOf(ms);
        addRow(what + ", " + source + ", n=" + std::to_string(s.n) + ", p50 / p99 / max (ms)",
               joined({s.p50, s.p99, s.max}, 3), limitText, "—", "p99 ≤ 1 ms", s.p99 <= 1.0 ? "met" : "MISSED");
    };
    row("Laser frame (on, off) → acquisition request", wire.laserMs);
    row("Program frame (set joint ID) → project load request", wire.programMs);
    return true;
}

// ---------------------------------------------------------------- idle

struct ThreadSample {
    std::string comm;
    long ticks = 0;          // utime + stime
    double runNs = 0;        // schedstat: time on a CPU
    long switches = 0;       // voluntary + involuntary: one per sleep, roughly
};

// Field n (counted from 1 as in proc(5)) of a stat line; comm may hold
// blanks, so fields are counted from the ')' that ends it.
long statField(const std::string& stat, int n)
{
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; in >> field; ++i)
        if (i == n)
            return std::atol(field.c_str());
    return 0;
}

// utime + stime
long statTicks(const std::string& stat)
{
    return statField(stat, 14) + statField(stat, 15);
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


bool measureIdle(const Options& o, BridgeProcess& bridge)
{
    const pid_t pid = bridge.pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last phase's traffic has settled
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::string procStat = "/proc/" + std::to_string(pid) + "/stat";
    const long ticks0 = statTicks(readFile(procStat));
    const auto threads0 = sampleThreads(pid);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const double elapsed = secondsSince(t0);
    const long ticks1 = statTicks(readFile(procStat));
    const auto threads1 = sampleThreads(pid);
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    if (status.empty())
        return false;

    const double cpuPercent = double(ticks1 - ticks0) / double(hz) * 100.0 / elapsed;
    double runNs = 0;
    long switches = 0;
    std::string perThread;
    for (const auto& [tid, s1] : threads1) {
        const auto it = threads0.find(tid);
        if (it == threads0.end())
            continue; // began during the measurement: not an idle thread
        const double ms = (s1.runNs - it->second.runNs) / 1e6;
        const double wakes = double(s1.switches - it->second.switches) / elapsed;
        runNs += s1.runNs - it->second.runNs;
        switches += s1.switches - it->second.switches;
        perThread += (perThread.empty() ? "" : "; ") + std::to_string(tid) + (tid == pid ? " (GUI)" : "") + " "
            + s1.comm + " " + fmt(wakes, 1) + "/s, " + fmt(ms, 1) + " ms";
    }
    const double wakeups = double(switches) / elapsed;
    const double schedPercent = runNs / 1e9 * 100.0 / elapsed;
    const std::string when = "links up, robot connected, no traffic, " + fmt(elapsed, 0) + " s";
    addRow("Idle wake-ups, " + when + " (voluntary + involuntary context switches per second, all threads)",
           fmt(wakeups, 1), "—", "—", "≤ 10/s", wakeups <= 10.0 ? "met" : "MISSED");
    addRow("Idle CPU, " + when + " (utime+stime, % of one core)", fmt(cpuPercent, 3), "—", "—", "≤ 0.1 %",
           cpuPercent <= 0.1 ? "met" : "MISSED");
    addRow("(diagnostic) idle CPU by the scheduler's clock (schedstat, all threads, % of one core)",
           fmt(schedPercent, 3), "—", "—", "—", "—");
    addRow("Resident memory VmRSS / peak VmHWM (MiB)",
           fmt(double(statusValue(status, "VmRSS")) / 1024.0, 1) + " / "
               + fmt(double(statusValue(status, "VmHWM")) / 1024.0, 1),
           "—", "—", "—", "—");
    note("idle, per thread (tid, name, wake-ups per second, CPU in " + fmt(elapsed, 0) + " s): " + perThread);
    return true;
}

// ---------------------------------------------------------------- shut-down

bool measureShutdown(const Options& o, SensorPeer& peer)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offsetMs(0, 1000); // phase against any periodic wait
    std::vector<double> seconds;
    bool byHandler = true;
    for (int run = 0; run < o.shutdownRuns; ++run) {
        BridgeProcess bridge;
        const int before = peer.dataConnections();
        if (!bridge.start(o.bridge, o.address))
            return false;
        RobotClient robot;
        if (!robot.open(o.address, kRobotPort, 10000) || !waitReady(robot, peer, before + 1, 15000)) {
            std::cerr << "shutdown: bridge did not come up; see " << bridge.dir() << "/bridge.out\n";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs(random)));
        // Every other run the robot's last request comes just before the
        // signal, so the robot server has only begun its wait: the slowest
        // moment for a robot that has fallen silent.
        unsigned char reply[4];
        if (run % 2 == 1 && !robot.request(kStatus, reply, 4))
            return false;
        double s = 0;
        int status = 0;
        if (!bridge.terminate(s, status, 10000))
            note("shut-down: run " + std::to_string(run) + " did not end within 10 s and was killed");
        if (WIFSIGNALED(status))
            byHandler = false;
        seconds.push_back(s);
    }
    std::string all;
    for (double s : seconds)
        all += (all.empty() ? "" : ", ") + fmt(s, 3);
    const Stats st = statsOf(seconds);
    addRow("Shut-down, SIGTERM → process ended (half of the runs with a robot request just before), n="
               + std::to_string(st.n) + ", p50 / max (s)",
           joined({st.p50, st.max}, 3) + " (runs: " + all + ")", "—", "—", "max ≤ 0.3 s",
           st.max <= 0.3 ? (byHandler ? "met" : "met (no handler)") : "MISSED");
    if (!byHandler)
        note("shut-down: SIGTERM ended the process by its default action: no handler quit the event loop, "
             "so the window's normal shut-down (settings, joins) did not run");
    return true;
}

// ---------------------------------------------------------------- load

// The SCHED_FIFO priority of the bridge's robot thread (named "robot link"),
// 0 when it runs at normal priority or cannot be read.
int bridgeRobotPriority(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return 0;
    int priority = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string t = base + "/" + e->d_name;
        if (e->d_name[0] == '.' || readFile(t + "/comm") != "robot link\n")
            continue;
        const std::string stat = readFile(t + "/stat");
        if (statField(stat, 41) == SCHED_FIFO)
            priority = int(statField(stat, 40));
    }
    ::closedir(d);
    return priority;
}

// Scheduling class of every thread of a process, as "tid name policy[ prio]".
std::string schedulingOf(pid_t pid)
{
    std::string out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return "(process gone)";
    std::map<int, std::string> lines;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string t = base + "/" + e->d_name;
        std::string comm = readFile(t + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        const std::string stat = readFile(t + "/stat");
        const long policy = statField(stat, 41);
        const long rtprio = statField(stat, 40);
        const char* names[] = {"SCHED_OTHER", "SCHED_FIFO", "SCHED_RR", "SCHED_BATCH", "?", "SCHED_IDLE", "SCHED_DEADLINE"};
        std::string line = std::string(e->d_name) + (std::atoi(e->d_name) == pid ? " (GUI) " : " ") + comm + " "
            + (policy >= 0 && policy <= 6 ? names[policy] : "?");
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            line += " " + std::to_string(rtprio);
        lines[std::atoi(e->d_name)] = line;
    }
    ::closedir(d);
    for (const auto& [tid, line] : lines)
        out += (out.empty() ? "" : "; ") + line;
    return out;
}

// Joint data at the robot's cycle, to the bridge and to a minimal server in
// turn, while stress-ng keeps every core busy. The robot's side runs at
// SCHED_FIFO as a separate controller would; the bridge is started with
// RealtimePriority=realtime, the minimal server with the policy asked of the
// bridge.
bool measureUnderLoad(const Options& o, SensorPeer& peer, bool realtime)
{
    BridgeProcess bridge;
    const int before = peer.dataConnections();
    if (!bridge.start(o.bridge, o.address, std::string("RealtimePriority=") + (realtime ? "1" : "0") + "\n"))
        return false;
    RobotClient robot;
    if (!robot.open(o.address, kRobotPort, 10000) || !waitReady(robot, peer, before + 1, 15000)) {
        std::cerr << "load: bridge did not come up; see " << bridge.dir() << "/bridge.out\n";
        return false;
    }
    const pid_t limitPid = startLimitServer(o.limitAddress, kLimitLoadPort, realtime ? LimitMode::Fifo : LimitMode::Recv);
    RobotClient limit;
    if (!limit.open(o.limitAddress, kLimitLoadPort, 5000)) {
        endLimitServer(limitPid, true);
        return false;
    }

    const double phaseSeconds = double(o.loadRequests) * o.loadCycleUs / 1e6;
    const int stressSeconds = int(std::ceil(phaseSeconds)) + 3;
    Helper neighbour;
    if (!neighbour.start({"stress-ng", "--cpu", std::to_string(o.loadWorkers), "--timeout",
                          std::to_string(stressSeconds) + "s", "--quiet"},
                         bridge.dir() + "/stress-ng.log")) {
        endLimitServer(limitPid, true);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // the workers are up and spinning
    if (!neighbour.running()) {
        std::cerr << "load: stress-ng did not run: " << readFile(bridge.dir() + "/stress-ng.log") << "\n";
        endLimitServer(limitPid, true);
        return false;
    }
    peer.setStreamRate(o.streamRate); // the sensor measures while the robot asks
    const long sent0 = peer.recordsSent();

    std::vector<double> bridgeMs, limitMs;
    bridgeMs.reserve(size_t(o.loadRequests));
    limitMs.reserve(size_t(o.loadRequests));
    std::atomic<bool> fifo {false};
    std::atomic<bool> failed {false};
    const Clock::time_point t0 = Clock::now();
    std::thread robotThread([&] {
        const sched_param sp {kRobotPriority};
        fifo = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0;
        RobotClient* sides[2] = {&robot, &limit};
        std::vector<double>* results[2] = {&bridgeMs, &limitMs};
        unsigned char reply[14];
        timespec next {};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(int(phaseSeconds) + 60);
        for (int i = 0; i < o.loadRequests && Clock::now() < deadline; ++i) {
            next.tv_nsec += long(o.loadCycleUs) * 1000;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
                next = now; // a late cycle starts the schedule again, never a burst
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            for (int k = 0; k < 2; ++k) {
                const int side = (i + k) % 2;
                const Clock::time_point a = Clock::now();
                if (!sides[side]->request(kJointData, reply, 14)) {
                    failed = true;
                    return;
                }
                results[side]->push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            }
        }
    });
    // The bridge's threads as the scheduler has them, halfway through.
    std::this_thread::sleep_for(std::chrono::duration<double>(phaseSeconds / 2));
    const std::string scheduling = schedulingOf(bridge.pid());
    robotThread.join();
    const double elapsed = secondsSince(t0);
    peer.setStreamRate(0);
    const long sent = peer.recordsSent() - sent0;
    neighbour.stop(SIGKILL, 0);
    limit.close();
    endLimitServer(limitPid, false);
    if (failed) {
        std::cerr << "load: a joint data request went unanswered\n";
        return false;
    }

    const std::string key = std::string("RealtimePriority=") + (realtime ? "1" : "0");
    const Stats b = statsOf(bridgeMs);
    const Stats l = statsOf(limitMs);
    const std::string label = "Joint data round trip every " + fmt(o.loadCycleUs / 1000.0, 0)
        + " ms beside stress-ng --cpu " + std::to_string(o.loadWorkers) + ", robot at SCHED_FIFO "
        + std::to_string(kRobotPriority) + ", bridge " + key + ", n=" + std::to_string(b.n)
        + ", p50 / p99 / p99.9 / max (ms)";
    const std::string limitText = joined({l.p50, l.p99, l.p999, l.max}, 3) + " (minimal server, "
        + (realtime ? "SCHED_FIFO " + std::to_string(kLimitPriority) : std::string("SCHED_OTHER")) + ")";
    const bool met = b.p999 <= 0.5 && b.max <= 2.0;
    addRow(label, joined({b.p50, b.p99, b.p999, b.max}, 3), limitText, "—",
           realtime ? "p99.9 ≤ 0.5, max ≤ 2 ms" : "— (the same without real-time priority)",
           realtime ? (met ? "met" : "MISSED") : "—");
    note("load, " + key + ": bridge threads halfway through: " + scheduling);
    if (!fifo)
        note("load, " + key + ": the robot's thread was refused SCHED_FIFO; it ran at normal priority");
    note("load, " + key + ": value stream delivered " + fmt(double(sent) / elapsed, 0)
         + " records/s beside the neighbour");
    robot.close();
    double s;
    int status;
    bridge.terminate(s, status, 10000);
    return true;
}

// ---------------------------------------------------------------- disconnect

// The harness builds a real MainWindow in its own process, clicks
// Disconnect and reads when its sensor peer saw both links closed; it
// prints one line per run: "disconnect <ms both> <ms command> <ms data>".
bool measureDisconnect(const Options& o)
{
    if (o.harness.empty()) {
        note("disconnect: no harness given (--harness bench_disconnect); not measured");
        return true;
    }
    BridgeProcess harness;
    if (!harness.start(o.harness, o.harnessAddress, "",
                       {"--address", o.harnessAddress, "--runs", std::to_string(o.disconnectRuns)}))
        return false;
    int status = 0;
    if (!harness.wait(o.disconnectRuns * 20000 + 30000, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "disconnect: the harness failed; its output:\n" << harness.output() << "\n";
        return false;
    }
    std::istringstream in(harness.output());
    std::string line;
    std::vector<double> both, command, data;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        double b = 0, c = 0, d = 0;
        if (words >> tag >> b >> c >> d && tag == "disconnect") {
            both.push_back(b);
            command.push_back(c);
            data.push_back(d);
        }
    }
    if (both.empty()) {
        std::cerr << "disconnect: no results from the harness:\n" << harness.output() << "\n";
        return false;
    }
    std::string all;
    for (double ms : both)
        all += (all.empty() ? "" : ", ") + fmt(ms / 1000.0, 3);
    const Stats st = statsOf(both);
    addRow("Disconnect click → both sensor links closed at the sensor peer, n=" + std::to_string(st.n)
               + ", p50 / max (s)",
           joined({st.p50 / 1000.0, st.max / 1000.0}, 3) + " (runs: " + all + ")", "—", "—", "max ≤ 0.3 s",
           st.max <= 300.0 ? "met" : "MISSED");
    const Stats c = statsOf(command);
    const Stats d = statsOf(data);
    note("disconnect: command link closed after p50 " + fmt(c.p50, 1) + " / max " + fmt(c.max, 1)
         + " ms, data link after p50 " + fmt(d.p50, 1) + " / max " + fmt(d.max, 1) + " ms");
    return true;
}

// ---------------------------------------------------------------- main

void usage()
{
    std::cerr << "usage: bench_bridge run --bridge EXE [--harness EXE] [--address A] [--limit-address B]\n"
                 "         [--harness-address C] [--only roundtrip,latency,idle,shutdown,load,disconnect]\n"
                 "         [--requests N] [--stream-rate R] [--latency-requests N] [--idle-seconds S]\n"
                 "         [--shutdown-runs N] [--load-requests N] [--load-cycle-us U] [--load-workers W]\n"
                 "         [--disconnect-runs N] [--markdown FILE]\n";
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        if (a == "--bridge") o.bridge = v;
        else if (a == "--harness") o.harness = v;
        else if (a == "--address") o.address = v;
        else if (a == "--limit-address") o.limitAddress = v;
        else if (a == "--harness-address") o.harnessAddress = v;
        else if (a == "--requests") o.requests = std::atoi(v.c_str());
        else if (a == "--stream-rate") o.streamRate = std::atoi(v.c_str());
        else if (a == "--latency-requests") o.latencyRequests = std::atoi(v.c_str());
        else if (a == "--idle-seconds") o.idleSeconds = std::atoi(v.c_str());
        else if (a == "--shutdown-runs") o.shutdownRuns = std::atoi(v.c_str());
        else if (a == "--load-requests") o.loadRequests = std::atoi(v.c_str());
        else if (a == "--load-cycle-us") o.loadCycleUs = std::atoi(v.c_str());
        else if (a == "--load-workers") o.loadWorkers = std::atoi(v.c_str());
        else if (a == "--disconnect-runs") o.disconnectRuns = std::atoi(v.c_str());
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
    o.loadCycleUs = std::clamp(o.loadCycleUs, 1000, 20000);
    o.loadRequests = std::clamp(o.loadRequests, 100, 120000000 / o.loadCycleUs); // at most 2 minutes of load
    o.loadWorkers = std::clamp(o.loadWorkers, 1, 16);
    o.disconnectRuns = std::clamp(o.disconnectRuns, 1, 50);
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

        if (o.wants("roundtrip") || o.wants("latency")) {
            // Scheduled like the bridge's robot thread: at its SCHED_FIFO
            // priority when the bridge got real-time priority, else normal.
            const int robotPriority = bridgeRobotPriority(bridge.pid());
            std::cout << "minimal servers at " << (robotPriority > 0 ? "SCHED_FIFO " + std::to_string(robotPriority) : std::string("SCHED_OTHER"))
                      << ", like the bridge's robot thread\n";
            const pid_t limitPid = startLimitServer(o.limitAddress, kLimitPort, LimitMode::Recv, robotPriority);
            const pid_t pollPid = startLimitServer(o.limitAddress, kLimitPollPort, LimitMode::Poll, robotPriority);
            RobotClient limit, limitPoll;
            if (!limit.open(o.limitAddress, kLimitPort, 5000) || !limitPoll.open(o.limitAddress, kLimitPollPort, 5000)) {
                std::cerr << "limit server did not come up\n";
                endLimitServer(limitPid, true);
                endLimitServer(pollPid, true);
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
            placeProcess(::getpid(), -1);
            if (ok && o.wants("latency")) {
                std::cout << "request latency, from a capture on lo\n";
                ok = measureLatency(o, robot, limit, peer, bridge.dir());
            }
            limit.close();
            limitPoll.close();
            endLimitServer(limitPid, false);
            endLimitServer(pollPid, false);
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
        ok = measureShutdown(o, peer);
    }

    if (ok && o.wants("load")) {
        for (const bool realtime : {false, true}) {
            std::cout << "joint data beside a CPU-saturating neighbour, RealtimePriority=" << realtime << "\n";
            ok = ok && measureUnderLoad(o, peer, realtime);
        }
    }

    peer.stop();
    // Last: the harness's window runs a robot server of its own on port 5020.
    if (ok && o.wants("disconnect")) {
        std::cout << "Disconnect, in-process harness\n";
        ok = measureDisconnect(o);
    }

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
    if (argc >= 4 && std::string(argv[1]) == "limit-server") {
        const std::string mode = argc >= 5 ? argv[4] : "recv";
        return runLimitServer(argv[2], std::atoi(argv[3]),
                              mode == "poll" ? LimitMode::Poll : mode == "fifo" ? LimitMode::Fifo : LimitMode::Recv,
                              argc >= 6 ? std::atoi(argv[5]) : 0);
    }
    Options o;
    if (argc < 2 || std::string(argv[1]) != "run" || !parse(argc, argv, o)) {
        usage();
        return 2;
    }
    if (!onlyLoopback()) {
        std::cerr << "bench_bridge runs only in a private network namespace (unshare -n); see bench/run.sh\n";
        return 2;
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, onStopSignal);
    return run(o);
}
