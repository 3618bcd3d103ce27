// End-to-end benchmarks of the running bridge program on loopback, each
// next to what this machine can do at best in the same run. The phases, in
// the order they run, are listed in kPhases below; each lives in a
// phase_*.cpp of its own and shares only the harness (harness.h).
// Usage: bench_bridge run --bridge EXE [options]   (see usage())
// It refuses to run outside a private network namespace.
#include "phases.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

using namespace bench;

namespace {

// roundtrip, latency and idle measure one bridge that stays up between
// them; idle-watchdog and mqtt start bridges with settings of their own
// (a service manager's variables, a broker), recorder two of them (black
// box off, then on); disconnect comes last, as the harness's window runs a
// robot server of its own on port 5020.
const Phase kPhases[] = {
    {"roundtrip", Needs::SharedBridgeAndLimits, measureRoundTrips},
    {"latency", Needs::SharedBridgeAndLimits, measureLatency},
    {"idle", Needs::SharedBridge, measureIdle},
    {"idle-watchdog", Needs::OwnBridges, measureIdleWithWatchdog},
    {"mqtt", Needs::OwnBridges, measureWithPlantFeed},
    {"shutdown", Needs::OwnBridges, measureShutdown},
    {"load", Needs::OwnBridges, measureUnderLoad},
    {"recorder", Needs::OwnBridges, measureRecorder},
    {"disconnect", Needs::Alone, measureDisconnect},
};

bool isPhase(const std::string& name)
{
    return std::any_of(std::begin(kPhases), std::end(kPhases), [&](const Phase& p) { return name == p.name; });
}

void usage()
{
    std::string names;
    for (const Phase& p : kPhases)
        names += (names.empty() ? "" : ",") + std::string(p.name);
    std::cerr << "usage: bench_bridge run --bridge EXE [--harness EXE] [--address A] [--limit-address B]\n"
                 "         [--harness-address C] [--only "
              << names
              << "]\n"
                 "         [--requests N] [--stream-rate R] [--busy-stream-rate R] [--latency-requests N] [--idle-seconds S] [--feed-seconds S]\n"
                 "         [--shutdown-runs N] [--load-requests N] [--load-cycle-us U] [--load-workers W]\n"
                 "         [--disconnect-runs N] [--markdown FILE]\n";
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        if (a == "--bridge") o.bridge = v;
        else if (a == "--harness") o.harness = v;
        else if (a == "--address") o.address = v;
        else if (a == "--limit-address") o.limitAddress = v;
        else if (a == "--harness-address") o.harnessAddress = v;
        else if (a == "--requests") o.requests = std::atoi(v.c_str());
        else if (a == "--stream-rate") o.streamRate = std::atoi(v.c_str());
        else if (a == "--busy-stream-rate") o.busyStreamRate = std::atoi(v.c_str());
        else if (a == "--latency-requests") o.latencyRequests = std::atoi(v.c_str());
        else if (a == "--idle-seconds") o.idleSeconds = std::atoi(v.c_str());
        else if (a == "--feed-seconds") o.feedSeconds = std::atoi(v.c_str());
        else if (a == "--shutdown-runs") o.shutdownRuns = std::atoi(v.c_str());
        else if (a == "--load-requests") o.loadRequests = std::atoi(v.c_str());
        else if (a == "--load-cycle-us") o.loadCycleUs = std::atoi(v.c_str());
        else if (a == "--load-workers") o.loadWorkers = std::atoi(v.c_str());
        else if (a == "--disconnect-runs") o.disconnectRuns = std::atoi(v.c_str());
        else if (a == "--markdown") o.markdown = v;
        else if (a == "--only") {
            std::istringstream in(v);
            std::string part;
            while (std::getline(in, part, ',')) {
                if (!isPhase(part)) {
                    std::cerr << "no phase named " << part << "\n";
                    return false;
                }
                o.only.insert(part);
            }
        } else
            return false;
    }
    // Counts and times stay bounded whatever is asked for.
    o.requests = std::clamp(o.requests, 500, 100000);
    o.streamRate = std::clamp(o.streamRate, 0, 20000);
    o.busyStreamRate = std::clamp(o.busyStreamRate, 0, 20000);
    o.latencyRequests = std::clamp(o.latencyRequests, 1, 1000);
    o.idleSeconds = std::clamp(o.idleSeconds, 1, 600);
    o.feedSeconds = std::clamp(o.feedSeconds, 1, 100);
    o.shutdownRuns = std::clamp(o.shutdownRuns, 1, 50);
    o.loadCycleUs = std::clamp(o.loadCycleUs, 1000, 20000);
    o.loadRequests = std::clamp(o.loadRequests, 100, 120000000 / o.loadCycleUs); // at most 2 minutes of load
    o.loadWorkers = std::clamp(o.loadWorkers, 1, 16);
    o.disconnectRuns = std::clamp(o.disconnectRuns, 1, 50);
    return !o.bridge.empty();
}

int run(const Options& o)
{
    SensorPeer peer(o.address);
    if (!peer.start()) {
        std::cerr << "cannot listen on " << o.address << " ports 32001/32002\n";
        return 1;
    }
    Bench bench(o, peer);
    bool ok = true;
    for (const Phase& phase : kPhases) {
        if (!ok || !o.wants(phase.name))
            continue;
        ok = bench.prepare(phase.needs) && phase.run(bench);
    }
    bench.end();
    peer.stop();

    if (!o.markdown.empty())
        bench.report.writeMarkdown(o.markdown);
    if (!ok)
        std::cerr << "benchmark failed: a request went unanswered or a peer did not come up\n";
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && std::string(argv[1]) == "limit-server")
        return limitServerMain(argc, argv);
    Options o;
    if (argc < 2 || std::string(argv[1]) != "run" || !parse(argc, argv, o)) {
        usage();
        return 2;
    }
    if (!onlyLoopback()) {
        std::cerr << "bench_bridge runs only in a private network namespace (unshare -n); see bench/run.sh\n";
        return 2;
    }
    killChildrenOnStopSignals();
    return run(o);
}
