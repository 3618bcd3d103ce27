// Robot round trips: the bridge, the minimal blocking server and the minimal
// server that waits in poll as the bridge does, one request to each in turn.
#include "phases.h"

#include <iostream>
#include <unistd.h>

namespace bench {

namespace {

struct Target {
    RobotClient* client;
    std::vector<double> us[2]; // status, joint data
};

// The order rotates, so that every change in the machine's load touches all
// three alike.
bool measureOnce(Bench& bench, RobotClient* clients[3], int streamRate, const std::string& placement)
{
    SensorPeer& peer = bench.peer;
    peer.setStreamRate(streamRate);
    const long sent0 = peer.recordsSent();
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point deadline = t0 + std::chrono::seconds(120);
    Target targets[3] = {{clients[0], {}}, {clients[1], {}}, {clients[2], {}}};
    const Frame* frames[2] = {&kStatus, &kJointData};
    const size_t lengths[2] = {4, 14};
    unsigned char reply[16];

    for (Target& t : targets)
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 500; ++i)
                if (!t.client->request(*frames[k], reply, lengths[k]))
                    return false;
    for (int i = 0; i < bench.options.requests && Clock::now() < deadline; ++i) {
        for (int k = 0; k < 2; ++k) {
            for (int side = 0; side < 3; ++side) {
                Target& t = targets[(i + side) % 3];
                const Clock::time_point a = Clock::now();
                if (!t.client->request(*frames[k], reply, lengths[k]))
                    return false;
                t.us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
        }
    }
    const double elapsed = secondsSince(t0);
    peer.setStreamRate(0);

    const std::string when = (streamRate > 0 ? ", " + std::to_string(streamRate) + " records/s" : ", no stream")
        + ", " + placement;
    if (streamRate > 0)
        bench.report.note("value stream delivered " + fmt(double(peer.recordsSent() - sent0) / elapsed, 0)
                          + " records/s during the round trips (" + placement + ")");
    const char* names[2] = {"status", "joint data"};
    for (int k = 0; k < 2; ++k) {
        const Stats b = statsOf(targets[0].us[k]);
        const Stats l = statsOf(targets[1].us[k]);
        const Stats p = statsOf(targets[2].us[k]);
        const std::string label = std::string("Robot ") + names[k] + " round trip" + when + ", n=" + std::to_string(b.n);
        bench.report.row(label + ", p50 (µs)", fmt(b.p50, 1), fmt(l.p50, 1), fmt(b.p50 / l.p50, 2) + "×", "≤ 1.1×",
                         b.p50 <= 1.1 * l.p50 ? "met" : "MISSED");
        bench.report.row(label + ", p99 (µs)", fmt(b.p99, 1), fmt(l.p99, 1), fmt(b.p99 / l.p99, 2) + "×", "≤ 1.5×",
                         b.p99 <= 1.5 * l.p99 ? "met" : "MISSED");
        bench.report.row(std::string("(diagnostic) minimal server that first waits in poll(1 s) like the bridge, ")
                             + names[k] + when + ", p50 / p99 (µs)",
                         fmt(p.p50, 1) + " / " + fmt(p.p99, 1), fmt(l.p50, 1) + " / " + fmt(l.p99, 1),
                         fmt(p.p50 / l.p50, 2) + "× / " + fmt(p.p99 / l.p99, 2) + "×", "—", "—");
        std::cout << "    max bridge " << fmt(b.max, 1) << " µs, limit " << fmt(l.max, 1) << " µs; mean bridge "
                  << fmt(b.mean, 1) << " µs, limit " << fmt(l.mean, 1) << " µs, limit+poll " << fmt(p.mean, 1)
                  << " µs\n";
    }
    return true;
}

} // namespace

bool measureRoundTrips(Bench& bench)
{
    RunningBridge& bridge = bench.sharedBridge();
    LimitPair& limits = bench.limits();
    RobotClient* clients[3] = {&bridge.robot, &limits.blocking.client(), &limits.polling.client()};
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
        ok = ok && measureOnce(bench, clients, 0, placement);
        if (ok && bench.options.streamRate > 0) {
            std::cout << "round trips, value stream at " << bench.options.streamRate << " records/s, " << placement
                      << "\n";
            ok = measureOnce(bench, clients, bench.options.streamRate, placement);
        }
    }
    placeProcess(::getpid(), -1);
    return ok;
}

} // namespace bench
