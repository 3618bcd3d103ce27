// The phases of bench_bridge, each in a file of its own (phase_*.cpp). Each
// adds its rows and notes to bench.report and returns false only when the
// measurement could not be taken (a peer did not come up, a request went
// unanswered).
#pragma once

#include "harness.h"

namespace bench {

// Robot requests against the minimal server, with no value stream, the
// sensor measuring and a sensor at its fastest, on one CPU and on all.
bool measureRoundTrips(Bench& bench);
// Laser and program frames until the sensor request, timed on the wire.
bool measureLatency(Bench& bench);
// Wake-ups, CPU time and resident memory with every link up and no traffic.
bool measureIdle(Bench& bench);
// The idle figures of a bridge supervised with a watchdog, and its pings.
bool measureIdleWithWatchdog(Bench& bench);
// Robot round trips with the plant feed publishing, and with its broker gone.
bool measureWithPlantFeed(Bench& bench);
// SIGTERM until the process has ended.
bool measureShutdown(Bench& bench);
// Joint data at the robot's cycle beside a CPU-saturating neighbour, with
// and without the bridge's real-time priority.
bool measureUnderLoad(Bench& bench);
// The operator's Disconnect until both sensor links are closed.
bool measureDisconnect(Bench& bench);
// Robot round trips, laser latency, value age and memory of a bridge with
// its black box off and on.
bool measureRecorder(Bench& bench);

} // namespace bench
