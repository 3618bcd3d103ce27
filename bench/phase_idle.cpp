// The idle cost of the running bridge: wake-ups, CPU time and resident
// memory with every link up and no traffic.
#include "phases.h"

#include <iostream>
#include <thread>

namespace bench {

bool measureIdle(Bench& bench)
{
    RunningBridge& bridge = bench.sharedBridge();
    const int seconds = bench.options.idleSeconds;
    std::cout << "idle cost over " << seconds << " s\n";
    const pid_t pid = bridge.process.pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last phase's traffic has settled
    IdleCost cost;
    if (!measureIdleCost(pid, seconds, cost))
        return false;
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    idleRows(bench.report, cost, "idle", "links up, robot connected, no traffic");
    bench.report.row("Resident memory VmRSS / peak VmHWM (MiB)",
                     fmt(double(statusValue(status, "VmRSS")) / 1024.0, 1) + " / "
                         + fmt(double(statusValue(status, "VmHWM")) / 1024.0, 1),
                     "—", "—", "—", "—");
    return true;
}

} // namespace bench
