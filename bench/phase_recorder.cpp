// What the black box costs the robot: two bridges of the phase's own, one
// after the other, with the recorder off (RecorderSeconds=0) and on
// (RecorderSeconds=60, RecorderMiB=32), each measured the same way under a
// value stream at 50 000 records/s: robot round trips beside the blocking
// server, the age of the values in the joint data reply, laser request
// latency on the wire, and resident memory after the stream. The rows come
// in pairs, off then on, and "on" is held to "off".
#include "phases.h"
#include "requestlatency.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kStreamRate = 50000;
constexpr int kRecorderMiB = 32;
// The roundtrip phase's one-CPU targets for "off"; "on" is held to "off" by
// the same factors.
constexpr RatioTargets kTargets {1.05, 1.3};
// Joint data requests of the value-age series, one per robot cycle.
constexpr int kAgeCycleUs = 1000;
constexpr int kMaxAgeRequests = 10000;

struct Run {
    RoundTrips trips;
    double tripRate = 0; // records/s the stream delivered meanwhile
    std::vector<double> ageUs;
    int ageUnknown = 0;  // replies without a stamp the peer still knew
    double ageRate = 0;
    RequestLatency latency;
    double rssMiB = 0;
    double hwmMiB = 0;
};

// Joint data at the robot's cycle: each reply's X and width name the
// record its values came from; its age is the time from that record's send
// to the reply's arrival.
bool valueAges(Bench& bench, RobotClient& robot, Run& out)
{
    SensorPeer& peer = bench.peer;
    const int requests = std::min(bench.options.requests, kMaxAgeRequests);
    const long sent0 = peer.recordsSent();
    const Clock::time_point t0 = Clock::now();
    Clock::time_point next = t0;
    unsigned char reply[14];
    for (int i = 0; i < requests; ++i) {
        next += std::chrono::microseconds(kAgeCycleUs);
        std::this_thread::sleep_until(next);
        if (!robot.request(kJointData, reply, sizeof reply))
            return false;
        const Clock::time_point at = Clock::now();
        robotframes::JointDataInfo info;
        Clock::time_point sent;
        if (!robotframes::decodeJointData(reply, sizeof reply, &info) || info.status != 0x00
            || !peer.sentAt(SensorPeer::stampOf(std::uint16_t(info.scaled[0]), std::uint16_t(info.scaled[2])), sent)) {
            ++out.ageUnknown;
            continue;
        }
        out.ageUs.push_back(std::chrono::duration<double, std::micro>(at - sent).count());
    }
    out.ageRate = double(peer.recordsSent() - sent0) / secondsSince(t0);
    return true;
}

bool measureOne(Bench& bench, bool on, Run& out)
{
    const std::string state = on ? "recorder on" : "recorder off";
    RunningBridge bridge;
    const std::string config = "RecorderSeconds=" + std::string(on ? "60" : "0") + "\nRecorderMiB="
        + std::to_string(kRecorderMiB) + "\n";
    if (!bridge.start(bench, config, "recorder"))
        return false;
    Limits limits;
    if (!limits.open(bench.options.limitAddress, bridge.process.pid()))
        return false;
    SensorPeer& peer = bench.peer;
    peer.setStamped(true);

    // Round trips as the roundtrip phase takes them on one CPU; their rows
    // go to a report of their own, as this phase writes them in pairs.
    std::cout << "round trips, " << state << ", value stream at " << kStreamRate << " records/s, one CPU\n";
    const int cpu = int(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    for (const pid_t p : {::getpid(), bridge.process.pid(), limits.blocking.pid()})
        placeProcess(p, cpu);
    Bench scratch(bench.options, peer);
    long sent0 = peer.recordsSent();
    Clock::time_point t0 = Clock::now();
    bool ok = roundTripRows(scratch, bridge, limits, kStreamRate, "one CPU, " + state, kTargets, 0, &out.trips);
    out.tripRate = double(peer.recordsSent() - sent0) / secondsSince(t0);
    for (const pid_t p : {::getpid(), bridge.process.pid(), limits.blocking.pid()})
        placeProcess(p, -1);

    // Value age and laser latency with the stream running, free placement.
    if (ok) {
        std::cout << "value age, " << state << "\n";
        peer.setStreamRate(kStreamRate);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the stream is at its rate
        ok = valueAges(bench, bridge.robot, out)
            && takeRequestLatency(bench, bridge, limits, bench.options.latencyRequests, out.latency);
        peer.setStreamRate(0);
    }
    peer.setStamped(false);
    const std::string status = readFile("/proc/" + std::to_string(bridge.process.pid()) + "/status");
    out.rssMiB = double(statusValue(status, "VmRSS")) / 1024.0;
    out.hwmMiB = double(statusValue(status, "VmHWM")) / 1024.0;
    limits.close();
    bridge.end();
    return ok;
}

std::string times(double ratio)
{
    return fmt(ratio, 2) + "×";
}

} // namespace

bool measureRecorder(Bench& bench)
{
    Run runs[2];
    for (int on = 0; on < 2; ++on)
        if (!measureOne(bench, on == 1, runs[on]))
            return false;
    Report& report = bench.report;
    const char* state[2] = {", recorder off", ", recorder on"};

    // Round trips: off against the blocking server, on against off's ratio.
    const char* names[2] = {"status", "joint data"};
    for (int k = 0; k < 2; ++k) {
        for (const bool p99 : {false, true}) {
            const double factor = p99 ? kTargets.p99 : kTargets.p50;
            double ratio[2];
            for (int on = 0; on < 2; ++on) {
                const Stats& b = runs[on].trips.bridge[k];
                const Stats& l = runs[on].trips.limit[k];
                const double bridgeUs = p99 ? b.p99 : b.p50;
                const double limitUs = p99 ? l.p99 : l.p50;
                ratio[on] = bridgeUs / limitUs;
                const std::string label = std::string("Robot ") + names[k] + " round trip, "
                    + fmt(runs[on].tripRate, 0) + " records/s delivered, one CPU, n=" + std::to_string(b.n)
                    + (p99 ? ", p99 (µs)" : ", p50 (µs)") + state[on];
                if (on == 0)
                    report.row(label, fmt(bridgeUs, 1), fmt(limitUs, 1), times(ratio[0]), "≤ " + fmt(factor, 2) + "×",
                               ratio[0] <= factor ? "met" : "MISSED");
                else
                    report.row(label, fmt(bridgeUs, 1), fmt(limitUs, 1),
                               times(ratio[1]) + " (" + times(ratio[1] / ratio[0]) + " off's)",
                               "ratio ≤ " + fmt(factor, 2) + "× off's", ratio[1] <= factor * ratio[0] ? "met" : "MISSED");
            }
        }
    }

    // Value age: on within 1.05× of off at p50.
    Stats age[2];
    for (int on = 0; on < 2; ++on) {
        age[on] = statsOf(runs[on].ageUs);
        const std::string label = "Value age in the joint data reply (record sent → reply received), stream at "
            + std::to_string(kStreamRate) + " records/s asked, " + fmt(runs[on].ageRate, 0)
            + " delivered, a request every " + std::to_string(kAgeCycleUs) + " µs, n=" + std::to_string(age[on].n)
            + ", p50 / p99 / max (µs)" + state[on];
        report.row(label, joined({age[on].p50, age[on].p99, age[on].max}, 1), "—",
                   on ? times(age[1].p50 / age[0].p50) + " off's p50" : "—", on ? "p50 ≤ 1.05× off's" : "—",
                   on ? (age[1].p50 <= kTargets.p50 * age[0].p50 ? "met" : "MISSED") : "—");
        if (runs[on].ageUnknown > 0)
            report.note(std::string(state[on] + 2) + ": " + std::to_string(runs[on].ageUnknown)
                        + " joint data replies without a stamp the peer still knew (no values yet, or not recognised)");
    }
    for (int on = 0; on < 2; ++on)
        if (runs[on].ageRate < 0.95 * kStreamRate || runs[on].tripRate < 0.95 * kStreamRate)
            report.note(std::string(state[on] + 2) + ": the sensor peer did not sustain "
                        + std::to_string(kStreamRate) + " records/s on this machine: " + fmt(runs[on].tripRate, 0)
                        + " during the round trips (one CPU), " + fmt(runs[on].ageRate, 0)
                        + " during the value ages");

    // Laser latency on the wire, with the stream running.
    Stats laser[2];
    for (int on = 0; on < 2; ++on) {
        const RequestLatency& w = runs[on].latency;
        laser[on] = statsOf(w.laserMs);
        const Stats l = statsOf(w.limitMs);
        const std::string limitText = w.limitMs.empty() ? "—" : joined({l.p50, l.p99, l.max}, 3);
        const std::string label = "Laser frame (on, off) → acquisition request, " + w.source + ", stream at "
            + std::to_string(kStreamRate) + " records/s asked, n=" + std::to_string(laser[on].n)
            + ", p50 / p99 / max (ms)" + state[on];
        report.row(label, joined({laser[on].p50, laser[on].p99, laser[on].max}, 3), limitText,
                   on ? times(laser[1].p50 / laser[0].p50) + " off's p50" : "—",
                   on ? "p50 ≤ 1.05× off's, p99 ≤ 1 ms" : "p99 ≤ 1 ms",
                   laser[on].p99 <= 1.0 && (!on || laser[1].p50 <= kTargets.p50 * laser[0].p50) ? "met" : "MISSED");
    }

    // Memory after the stream: the rings are bounded by RecorderMiB.
    for (int on = 0; on < 2; ++on) {
        const double more = runs[on].rssMiB - runs[0].rssMiB;
        report.row(std::string("Resident memory after the stream, VmRSS / peak VmHWM (MiB)") + state[on]
                       + (on ? " (RecorderSeconds=60, RecorderMiB=" + std::to_string(kRecorderMiB) + ")" : ""),
                   fmt(runs[on].rssMiB, 1) + " / " + fmt(runs[on].hwmMiB, 1), "—",
                   on ? "+" + fmt(more, 1) + " MiB VmRSS" : "—",
                   on ? "≤ off + " + std::to_string(kRecorderMiB) + " MiB" : "—",
                   on ? (more <= kRecorderMiB ? "met" : "MISSED") : "—");
    }
    return true;
}

} // namespace bench
