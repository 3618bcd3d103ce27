// What every phase of bench_bridge runs against: the options, the sensor
// peer, the report, and bridges started and made ready the same way. A phase
// is a function that takes a Bench and adds its rows to bench.report; the
// entry point (bench_bridge.cpp) lists the phases in the order they run.
#pragma once

#include "processes.h"
#include "report.h"
#include "robotside.h"
#include "sensorpeer.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string bridge;
    std::string harness; // bench_disconnect
    std::string address = "127.0.0.70";
    std::string limitAddress = "127.0.0.71";
    std::string harnessAddress = "127.0.0.72";
    std::set<std::string> only;
    int requests = 10000;
    int streamRate = 1000;
    int busyStreamRate = 10000; // the round trips' second stream: a sensor at its fastest
    int latencyRequests = 120;
    int idleSeconds = 60;
    int feedSeconds = 10; // each series of round trips beside the plant feed, at least
    int shutdownRuns = 8;
    int loadRequests = 5000;
    int loadCycleUs = 4000;
    int loadWorkers = 4;
    int disconnectRuns = 8;
    std::string markdown;
    bool wants(const std::string& what) const { return only.empty() || only.count(what); }
};

class Bench;

// A bridge started by the benchmark, with the robot connected and both
// sensor links up (the status reply says ready and the peer has a new data
// connection).
class RunningBridge
{
public:
    // extraConfig: more config.txt lines. who: the phase, for the line on
    // stderr when the bridge does not come up. env: more "NAME=value" for
    // its environment.
    bool start(Bench& bench, const std::string& extraConfig, const std::string& who,
               const std::vector<std::string>& env = {});
    // The robot leaves, then SIGTERM; killed after 10 s.
    void end();

    BridgeProcess process;
    RobotClient robot;
};

// The minimal server beside a running bridge, blocking in recv (the limit),
// scheduled like the robot thread of the bridge it stands beside.
struct Limits {
    bool open(const std::string& address, pid_t bridge);
    void close();

    LimitServer blocking;
};

// The ratios to the blocking server that a series of round trips is held to.
struct RatioTargets {
    double p50;
    double p99;
};

// What a series of round trips gave, status then joint data: the bridge's
// and the blocking server's timings (µs).
struct RoundTrips {
    Stats bridge[2];
    Stats limit[2];
};

// Robot round trips of status and joint data requests to a bridge and the
// minimal server beside it, with the value stream at streamRate (0: none),
// then a p50 and a p99 row per request beside the limit with their ratio
// targets.
// condition: what else held while they ran, for the labels ("one CPU").
// The series goes on past options.requests until minSeconds have passed,
// for what happens only now and then beside it. False when a request went
// unanswered. out, when given, receives the figures of the rows.
bool roundTripRows(Bench& bench, RunningBridge& bridge, Limits& limits, int streamRate,
                   const std::string& condition, const RatioTargets& targets, int minSeconds = 0,
                   RoundTrips* out = nullptr);

// The rows of idle wake-ups and CPU beside their targets and the per-thread
// note. what: "idle", or what else held ("idle with the watchdog"); when:
// the links and traffic meanwhile.
void idleRows(Report& report, const IdleCost& cost, const std::string& what, const std::string& when);

// What a phase needs running when it starts; Bench::prepare() starts it and
// ends what the phase does not want.
enum class Needs {
    SharedBridge,           // the shared bridge alone, nothing else of ours awake beside it
    SharedBridgeAndLimits,  // the shared bridge and the minimal server beside it
    OwnBridges,             // the sensor peer, but no bridge: the phase starts its own
    Alone,                  // nothing of ours: the phase brings its own program and peer
};

class Bench
{
public:
    Bench(const Options& o, SensorPeer& p) : options(o), peer(p) {}

    // False (with a line on stderr) when what the phase needs did not come up.
    bool prepare(Needs needs);
    // Ends everything prepare() started.
    void end();

    // The bridge that phases measuring one running program share, kept up
    // between them; valid in a phase that needs it.
    RunningBridge& sharedBridge() { return *m_shared; }
    // The minimal server beside it, scheduled like its robot thread; valid
    // in a phase that needs it.
    Limits& limits() { return *m_limits; }

    const Options& options;
    SensorPeer& peer;
    Report report;

private:
    bool startShared();
    bool startLimits();
    void endLimits();

    std::unique_ptr<RunningBridge> m_shared;
    std::unique_ptr<Limits> m_limits;
};

struct Phase {
    const char* name;
    Needs needs;
    bool (*run)(Bench&);
};

} // namespace bench
