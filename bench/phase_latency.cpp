// Request latency on the wire: laser and program frames from the robot until
// the sensor request each one causes, taken from a capture of loopback.
#include "phases.h"
#include "requestlatency.h"

namespace bench {

bool measureLatency(Bench& bench)
{
    RequestLatency wire;
    if (!takeRequestLatency(bench, bench.sharedBridge(), bench.limits(), bench.options.latencyRequests, wire))
        return false;
    const std::string& source = wire.source;
    const Stats l = statsOf(wire.limitMs);
    const std::string limitText = wire.limitMs.empty()
        ? "—"
        : joined({l.p50, l.p99, l.max}, 3) + " (minimal server, request → reply)";
    const auto row = [&](const std::string& what, const std::vector<double>& ms) {
        const Stats s = statsOf(ms);
        bench.report.row(what + ", " + source + ", n=" + std::to_string(s.n) + ", p50 / p99 / max (ms)",
                         joined({s.p50, s.p99, s.max}, 3), limitText, "—", "p99 ≤ 1 ms",
                         s.p99 <= 1.0 ? "met" : "MISSED");
    };
    row("Laser frame (on, off) → acquisition request", wire.laserMs);
    row("Program frame (set joint ID) → project load request", wire.programMs);
    return true;
}

} // namespace bench
