// Request latency on the wire, for the phases that take it.
#pragma once

#include "harness.h"

namespace bench {

// Laser frame → acquisition request and program frame → project load
// request (ms) of a running bridge, and the minimal server's request →
// reply beside them, on the wire when tcpdump can capture, else in-process
// at the peer (source says which). rounds: laser on, laser off and a
// program switch each.
struct RequestLatency {
    std::vector<double> laserMs, programMs, limitMs;
    std::string source;
};
bool takeRequestLatency(Bench& bench, RunningBridge& bridge, Limits& limits, int rounds, RequestLatency& out);

} // namespace bench
