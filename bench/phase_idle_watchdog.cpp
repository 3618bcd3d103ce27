// The idle cost of a bridge that a service manager supervises with a
// watchdog of 10 s: the same figures as idle, with the pings running, and
// the pings themselves as the manager's socket receives them.
#include "phases.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace bench {

namespace {

constexpr long long kWatchdogUs = 10000000; // WatchdogSec=10s of the installed unit
constexpr double kPingSeconds = kWatchdogUs / 2e6;

} // namespace

bool measureIdleWithWatchdog(Bench& bench)
{
    const int seconds = bench.options.idleSeconds;
    std::cout << "idle cost with a watchdog of " << kWatchdogUs / 1000000 << " s over " << seconds << " s\n";
    NotifySocket manager;
    if (!manager.valid()) {
        std::cerr << "idle-watchdog: cannot open a notification socket\n";
        return false;
    }
    // No WATCHDOG_PID: the bridge's pid is not known before it starts, and
    // without the variable the watchdog is the bridge's own.
    RunningBridge bridge;
    if (!bridge.start(bench, "", "idle-watchdog",
                      {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=" + std::to_string(kWatchdogUs)}))
        return false;
    if (!manager.waitFor("READY=1", 5000)) {
        std::cerr << "idle-watchdog: no READY=1 from the bridge; see " << bridge.process.dir() << "\n";
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the start's traffic has settled
    const Clock::time_point t0 = Clock::now();
    IdleCost cost;
    if (!measureIdleCost(bridge.process.pid(), seconds, cost))
        return false;
    const Clock::time_point t1 = Clock::now();

    // Every ping of the bridge's life so far gives an interval; those
    // received during the measurement are counted.
    int pings = 0;
    std::vector<double> intervals;
    Clock::time_point last {};
    std::string status;
    for (const NotifySocket::Message& m : manager.messages()) {
        if (const std::string s = m.field("STATUS"); !s.empty())
            status = s;
        if (!m.holds("WATCHDOG=1"))
            continue;
        if (last != Clock::time_point {})
            intervals.push_back(std::chrono::duration<double>(m.at - last).count());
        last = m.at;
        pings += m.at >= t0 && m.at <= t1;
    }
    bridge.end();

    const std::string when = "WATCHDOG_USEC=" + std::to_string(kWatchdogUs) + ", links up, robot connected, no traffic";
    idleRows(bench.report, cost, "idle with the watchdog", when);
    const double shortest = intervals.empty() ? 0 : *std::min_element(intervals.begin(), intervals.end());
    const double longest = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
    // A ping late by a tenth of its period is still far from the watchdog's
    // limit, twice the period.
    const bool regular = pings >= int(cost.seconds / kPingSeconds) && !intervals.empty()
        && shortest >= 0.9 * kPingSeconds && longest <= 1.1 * kPingSeconds;
    bench.report.row("Watchdog pings (WATCHDOG=1) during the idle measurement, " + fmt(cost.seconds, 0)
                         + " s: count, shortest / longest interval (s)",
                     std::to_string(pings) + ", " + fmt(shortest, 3) + " / " + fmt(longest, 3), "—", "—",
                     "one every " + fmt(kPingSeconds, 0) + " s", regular ? "met" : "MISSED");
    bench.report.note("idle with the watchdog: READY=1 came; the last STATUS= was \"" + status + "\"");
    return true;
}

} // namespace bench
