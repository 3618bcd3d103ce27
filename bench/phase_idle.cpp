// The idle cost of the running bridge: wake-ups, CPU time and resident
// memory with every link up and no traffic.
#include "phases.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>
#include <unistd.h>

namespace bench {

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
        s.runNs = std::atof(readFile(t + "/schedstat").c_str());
        const std::string status = readFile(t + "/status");
        s.switches = statusValue(status, "voluntary_ctxt_switches") + statusValue(status, "nonvoluntary_ctxt_switches");
        out[tid] = s;
    }
    return out;
}

} // namespace

bool measureIdle(Bench& bench)
{
    RunningBridge& bridge = bench.sharedBridge();
    const int seconds = bench.options.idleSeconds;
    std::cout << "idle cost over " << seconds << " s\n";
    const pid_t pid = bridge.process.pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last phase's traffic has settled
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::string procStat = "/proc/" + std::to_string(pid) + "/stat";
    const long ticks0 = statTicks(readFile(procStat));
    const auto threads0 = sampleThreads(pid);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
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
    Report& report = bench.report;
    report.row("Idle wake-ups, " + when + " (voluntary + involuntary context switches per second, all threads)",
               fmt(wakeups, 1), "—", "—", "≤ 10/s", wakeups <= 10.0 ? "met" : "MISSED");
    report.row("Idle CPU, " + when + " (utime+stime, % of one core)", fmt(cpuPercent, 3), "—", "—", "≤ 0.1 %",
               cpuPercent <= 0.1 ? "met" : "MISSED");
    report.row("(diagnostic) idle CPU by the scheduler's clock (schedstat, all threads, % of one core)",
               fmt(schedPercent, 3), "—", "—", "—", "—");
    report.row("Resident memory VmRSS / peak VmHWM (MiB)",
               fmt(double(statusValue(status, "VmRSS")) / 1024.0, 1) + " / "
                   + fmt(double(statusValue(status, "VmHWM")) / 1024.0, 1),
               "—", "—", "—", "—");
    report.note("idle, per thread (tid, name, wake-ups per second, CPU in " + fmt(elapsed, 0) + " s): " + perThread);
    return true;
}

} // namespace bench
