// Robot round trips: the bridge and the minimal blocking server, one request
// to each in turn.
#include "phases.h"

#include <iostream>
#include <unistd.h>

namespace bench {

namespace {
// On one CPU every server is placed alike, so the bridge is held to the
// blocking server closely; free placement is the noisier measure.
constexpr RatioTargets kOneCpuTargets {1.05, 1.3};
constexpr RatioTargets kAllCpuTargets {1.1, 1.5};
} // namespace

bool measureRoundTrips(Bench& bench)
{
    RunningBridge& bridge = bench.sharedBridge();
    Limits& limits = bench.limits();
    const pid_t processes[3] = {::getpid(), bridge.process.pid(), limits.blocking.pid()};
    // First all parties on one CPU, so that both servers are placed alike and
    // other work on the machine cannot favour one side; then free placement
    // on every CPU, as in service.
    const int lastCpu = int(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    // No stream, the sensor measuring, and a sensor at its fastest: the data
    // loop decodes beside the robot's requests.
    const int rates[3] = {0, bench.options.streamRate, bench.options.busyStreamRate};
    bool ok = true;
    for (const int cpu : {lastCpu, -1}) {
        for (pid_t p : processes)
            placeProcess(p, cpu);
        const std::string placement = cpu < 0 ? "all CPUs" : "one CPU";
        const RatioTargets& targets = cpu < 0 ? kAllCpuTargets : kOneCpuTargets;
        for (int r = 0; ok && r < 3; ++r) {
            if (r > 0 && (rates[r] <= 0 || rates[r] == rates[r - 1]))
                continue;
            std::cout << "round trips, "
                      << (rates[r] > 0 ? "value stream at " + std::to_string(rates[r]) + " records/s"
                                       : std::string("no value stream"))
                      << ", " << placement << "\n";
            ok = roundTripRows(bench, bridge, limits, rates[r], placement, targets);
        }
    }
    placeProcess(::getpid(), -1);
    return ok;
}

} // namespace bench
