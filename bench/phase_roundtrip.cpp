// Robot round trips: the bridge, the minimal blocking server and the minimal
// server that waits in poll as the bridge does, one request to each in turn.
#include "phases.h"

#include <iostream>
#include <unistd.h>

namespace bench {

bool measureRoundTrips(Bench& bench)
{
    RunningBridge& bridge = bench.sharedBridge();
    LimitPair& limits = bench.limits();
    const pid_t processes[4] = {::getpid(), bridge.process.pid(), limits.blocking.pid(), limits.polling.pid()};
    // First all parties on one CPU, so that every server is placed alike and
    // other work on the machine cannot favour one side; then free placement
    // on every CPU, as in service.
    const int lastCpu = int(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    bool ok = true;
    for (const int cpu : {lastCpu, -1}) {
        for (pid_t p : processes)
            placeProcess(p, cpu);
        const std::string placement = cpu < 0 ? "all CPUs" : "one CPU";
        std::cout << "round trips, no value stream, " << placement << "\n";
        ok = ok && roundTripRows(bench, bridge, limits, 0, placement, true);
        if (ok && bench.options.streamRate > 0) {
            std::cout << "round trips, value stream at " << bench.options.streamRate << " records/s, " << placement
                      << "\n";
            ok = roundTripRows(bench, bridge, limits, bench.options.streamRate, placement, true);
        }
    }
    placeProcess(::getpid(), -1);
    return ok;
}

} // namespace bench
