// Joint data at the robot's cycle, to the bridge and to a minimal server in
// turn, while stress-ng keeps every core busy. The robot's side runs at
// SCHED_FIFO as a separate controller would; the bridge is started with
// RealtimePriority=0 and =1, the minimal server with the policy asked of the
// bridge.
#include "phases.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <iostream>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace bench {

namespace {

constexpr int kRobotPriority = 50; // the robot's side, as a controller's task

// Scheduling class of every thread of a process, as "tid name policy[ prio]".
std::string schedulingOf(pid_t pid)
{
    // Indexed by the kernel's policy number; 4 is not in use, hence the placeholder that keeps
    // SCHED_IDLE at 5 and SCHED_DEADLINE at 6.
    const char* names[] = {"SCHED_OTHER", "SCHED_FIFO", "SCHED_RR", "SCHED_BATCH", "?", "SCHED_IDLE", "SCHED_DEADLINE"};
    std::string out;
    for (const int tid : threadsOf(pid)) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
        const long policy = statField(stat, 41);
        const long rtprio = statField(stat, 40);
        std::string line = std::to_string(tid) + (tid == pid ? " (GUI) " : " ") + threadName(pid, tid) + " "
            + (policy >= 0 && policy <= 6 ? names[policy] : "?");
        // Only these two policies have a static real-time priority worth printing.
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            line += " " + std::to_string(rtprio);
        out += (out.empty() ? "" : "; ") + line;
    }
    return out.empty() ? "(process gone)" : out;
}

// The next tick of an absolute schedule; a late cycle starts the schedule
// again, never a burst.
void sleepToNextCycle(timespec& next, int cycleUs)
{
    // With a cycle of 1000 µs, 999500000 ns becomes 1000500000, which the loop carries into one
    // more second and 500000 ns.
    next.tv_nsec += long(cycleUs) * 1000;
    while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
    }
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // With next set to now, the absolute sleep returns at once and later ticks count from this
    // moment, so missed cycles are dropped instead of being made up back to back.
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
        next = now;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

// One complete run for one priority setting: bridge and minimal server are up before stress-ng
// starts, a separate thread plays the robot against both, and this thread samples the scheduling
// meanwhile. Results are read only after that thread is joined. False means a part did not start
// or a request failed, and then no row is written.
bool measureOnce(Bench& bench, bool realtime)
{
    const Options& o = bench.options;
    SensorPeer& peer = bench.peer;
    const std::string key = std::string("RealtimePriority=") + (realtime ? "1" : "0");
    RunningBridge bridge;
    if (!bridge.start(bench, key + "\n", "load"))
        return false;
    LimitServer limitServer;
    // The minimal server follows the bridge's setting, so the two sides of a row differ in their
    // work and not in their scheduling class.
    if (!limitServer.open(o.limitAddress, kLimitLoadPort, realtime ? LimitMode::Fifo : LimitMode::Recv))
        return false;
    RobotClient& limit = limitServer.client();

    const double phaseSeconds = double(o.loadRequests) * o.loadCycleUs / 1e6;
    // The 3 s on top cover the one-second warm-up below and leave some margin: 10000 requests at
    // 4000 µs take 40 s, so the stress runs for 43 s.
    const int stressSeconds = int(std::ceil(phaseSeconds)) + 3;
    Helper neighbour;
    if (!neighbour.start({"stress-ng", "--cpu", std::to_string(o.loadWorkers), "--timeout",
                          std::to_string(stressSeconds) + "s", "--quiet"},
                         bridge.process.dir() + "/stress-ng.log"))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // the workers are up and spinning
    // A start that succeeds does not prove that the program keeps running; without this check an
    // early exit would pass off an unloaded machine as a loaded one.
    if (!neighbour.running()) {
        std::cerr << "load: stress-ng did not run: " << readFile(bridge.process.dir() + "/stress-ng.log") << "\n";
        return false;
    }
    peer.setStreamRate(o.streamRate); // the sensor measures while the robot asks
    const long sent0 = peer.recordsSent();

    std::vector<double> bridgeMs, limitMs;
    // Reserved up front so that push_back does not reallocate between timed requests.
    bridgeMs.reserve(size_t(o.loadRequests));
    limitMs.reserve(size_t(o.loadRequests));
    std::atomic<bool> fifo {false};
    std::atomic<bool> failed {false};
    const Clock::time_point t0 = Clock::now();
    std::thread robotThread([&] {
        const sched_param sp {kRobotPriority};
        // Applies to this thread alone. A refusal does not end the run; it is kept in the flag and
        // reported as a note beside the results.
        fifo = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0;
        RobotClient* sides[2] = {&bridge.robot, &limit};
        std::vector<double>* results[2] = {&bridgeMs, &limitMs};
        unsigned char reply[14];
        timespec next {};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        // Checked between cycles, so a run that falls far behind stops early; n in the row then
        // shows fewer requests than were asked for.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(int(phaseSeconds) + 60);
        for (int i = 0; i < o.loadRequests && Clock::now() < deadline; ++i) {
            sleepToNextCycle(next, o.loadCycleUs);
            for (int k = 0; k < 2; ++k) {
                // Swaps who goes first: cycle 0 asks bridge then minimal server, cycle 1 the
                // reverse. Whatever being first after the sleep costs is thus shared evenly by
                // both series.
                const int side = (i + k) % 2;
                const Clock::time_point a = Clock::now();
                if (!sides[side]->request(kJointData, reply, 14)) {
                    failed = true;
                    // Ends the whole series at the first failure; the flag is examined after the
                    // join, once the stream and the load have been stopped.
                    return;
                }
                results[side]->push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            }
        }
    });
    // The bridge's threads as the scheduler has them, halfway through.
    std::this_thread::sleep_for(std::chrono::duration<double>(phaseSeconds / 2));
    // Taken while the robot thread is normally still sending requests, so the list shows the
    // threads as they are scheduled under load.
    const std::string scheduling = schedulingOf(bridge.process.pid());
    // From here on the robot thread no longer touches the result vectors, which is why they need
    // no lock.
    robotThread.join();
    const double elapsed = secondsSince(t0);
    peer.setStreamRate(0);
    const long sent = peer.recordsSent() - sent0;
    neighbour.stop(SIGKILL, 0);
    limitServer.close();
    if (failed) {
        std::cerr << "load: a joint data request went unanswered\n";
        return false;
    }

    const Stats b = statsOf(bridgeMs);
    const Stats l = statsOf(limitMs);
    const std::string label = "Joint data round trip every " + fmt(o.loadCycleUs / 1000.0, 0)
        + " ms beside stress-ng --cpu " + std::to_string(o.loadWorkers) + ", robot at SCHED_FIFO "
        + std::to_string(kRobotPriority) + ", bridge " + key + ", n=" + std::to_string(b.n)
        + ", p50 / p99 / p99.9 / max (ms)";
    const std::string limitText = joined({l.p50, l.p99, l.p999, l.max}, 3) + " (minimal server, "
        + (realtime ? "SCHED_FIFO " + std::to_string(kLimitPriority) : std::string("SCHED_OTHER")) + ")";
    // Both bounds are in milliseconds and must hold together: p99.9 of 0.4 with a maximum of 2.5
    // is a miss. The verdict is shown only for the real-time run.
    const bool met = b.p999 <= 0.5 && b.max <= 2.0;
    bench.report.row(label, joined({b.p50, b.p99, b.p999, b.max}, 3), limitText, "—",
                     realtime ? "p99.9 ≤ 0.5, max ≤ 2 ms" : "— (the same without real-time priority)",
                     realtime ? (met ? "met" : "MISSED") : "—");
    bench.report.note("load, " + key + ": bridge threads halfway through: " + scheduling);
    if (!fifo)
        bench.report.note("load, " + key + ": the robot's thread was refused SCHED_FIFO; it ran at normal priority");
    bench.report.note("load, " + key + ": value stream delivered " + fmt(double(sent) / elapsed, 0)
                      + " records/s beside the neighbour");
    bridge.end();
    return true;
}

} // namespace

bool measureUnderLoad(Bench& bench)
{
    // Normal priority comes first, so its row precedes the real-time one. A failure in either run
    // ends the phase, though rows already written stay in the report.
    for (const bool realtime : {false, true}) {
        std::cout << "joint data beside a CPU-saturating neighbour, RealtimePriority=" << realtime << "\n";
        if (!measureOnce(bench, realtime))
            return false;
    }
    return true;
}

} // namespace bench
