/*
 * Brings up the bridge and the minimal server a phase needs, and times robot requests against
 * both. Bench::prepare() starts or ends the shared pair according to the phase's needs, so
 * consecutive phases can reuse one bridge. roundTripRows() interleaves requests to the two and
 * reports their percentiles as ratios, while idleRows() only turns costs already measured into
 * rows. The server takes its priority from the running bridge, so the bridge has to be up first.
 */
#include "harness.h"

#include <cctype>
#include <iostream>
#include <thread>

namespace bench {

bool RunningBridge::start(Bench& bench, const std::string& extraConfig, const std::string& who,
                          const std::vector<std::string>& env)
{
    // Counted before the process starts, so that a data link from an earlier bridge cannot pass
    // for this one's.
    const int before = bench.peer.dataConnections();
    if (!process.start(bench.options.bridge, bench.options.address, extraConfig, {}, env))
        return false;
    // Set before the robot connects, so time spent connecting comes out of the same 15 s as the
    // polling.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(15000);
    if (robot.open(bench.options.address, kRobotPort, 10000)) {
        while (Clock::now() < deadline) {
            unsigned char r[4] = {};
            if (!robot.request(kStatus, r, 4))
                break;
            // Bit 0x08 of the third byte must be set: 0x0A passes, 0x02 does not. The link must
            // also be open now and newer than the count taken above.
            if (r[0] == 0x82 && r[1] == 0x00 && (r[2] & 0x08) && bench.peer.dataConnected()
                && bench.peer.dataConnections() > before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::cerr << who << ": bridge did not come up; see " << process.dir() << "/bridge.out\n";
    return false;
}

void RunningBridge::end()
{
    robot.close();
    double s;
    int status;
    process.terminate(s, status, 10000);
}

bool Limits::open(const std::string& address, pid_t bridge)
{
    // At the robot thread's SCHED_FIFO priority when the bridge got
    // real-time priority, else normal.
    const int priority = bridgeRobotPriority(bridge);
    std::cout << "minimal server at "
              << (priority > 0 ? "SCHED_FIFO " + std::to_string(priority) : std::string("SCHED_OTHER"))
              << ", like the bridge's robot thread\n";
    if (blocking.open(address, kLimitPort, LimitMode::Recv, priority))
        return true;
    std::cerr << "limit server did not come up\n";
    return false; // the server's destructor kills it if it did start
}

void Limits::close()
{
    blocking.close();
}

namespace {

struct Series {
    RobotClient* client;
    std::vector<double> us[2]; // status, joint data
};

// "1.05×", "1.5×"
std::string targetText(double ratio)
{
    // Two decimals, less one trailing zero: 1.05 stays as it is, 1.50 becomes 1.5 and 2.00 becomes
    // 2.0.
    std::string text = fmt(ratio, 2);
    if (text.back() == '0')
        text.pop_back();
    return text + "×";
}

} // namespace

bool roundTripRows(Bench& bench, RunningBridge& bridge, Limits& limits, int streamRate,
                   const std::string& condition, const RatioTargets& targets, int minSeconds,
                   RoundTrips* out)
{
    SensorPeer& peer = bench.peer;
    peer.setStreamRate(streamRate);
    const long sent0 = peer.recordsSent();
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point deadline = t0 + std::chrono::seconds(120);
    // Index 0 is the bridge and index 1 the minimal server; the rows below rely on this order.
    Series series[2] = {{&bridge.robot, {}}, {&limits.blocking.client(), {}}};
    const Frame* frames[2] = {&kStatus, &kJointData};
    const size_t lengths[2] = {4, 14};
    unsigned char reply[16];

    // Warm-up: 500 untimed requests of each kind to each side, 2000 in all. They add nothing to
    // the series, but their time counts towards minSeconds and the 120 s deadline, as both run
    // from t0.
    for (Series& t : series)
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 500; ++i)
                if (!t.client->request(*frames[k], reply, lengths[k]))
                    return false;
    // The order alternates, so that every change in the machine's load
    // touches both alike.
    const Clock::time_point until = t0 + std::chrono::seconds(minSeconds);
    // Runs until both the request count and minSeconds are reached, unless the deadline cuts it
    // short; n in the labels is therefore the number really timed.
    for (int i = 0; (i < bench.options.requests || Clock::now() < until) && Clock::now() < deadline; ++i) {
        for (int k = 0; k < 2; ++k) {
            for (int side = 0; side < 2; ++side) {
                // Even rounds ask the bridge first and then the server, odd rounds the other way
                // round.
                Series& t = series[(i + side) % 2];
                const Clock::time_point a = Clock::now();
                if (!t.client->request(*frames[k], reply, lengths[k]))
                    return false;
                t.us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
        }
    }
    // Spans the warm-up too, as does the record count since sent0, so the delivered rate below
    // compares like with like.
    const double elapsed = secondsSince(t0);
    peer.setStreamRate(0);

    const std::string when =
        (streamRate > 0 ? ", " + std::to_string(streamRate) + " records/s" : ", no stream") + ", " + condition;
    if (streamRate > 0)
        bench.report.note("value stream delivered " + fmt(double(peer.recordsSent() - sent0) / elapsed, 0)
                          + " records/s during the round trips (" + condition + ")");
    const char* names[2] = {"status", "joint data"};
    for (int k = 0; k < 2; ++k) {
        const Stats b = statsOf(series[0].us[k]);
        const Stats l = statsOf(series[1].us[k]);
        if (out) {
            out->bridge[k] = b;
            out->limit[k] = l;
        }
        const std::string label = std::string("Robot ") + names[k] + " round trip" + when + ", n=" + std::to_string(b.n);
        // The verdict uses the unrounded figures, so a row can show a ratio equal to its target
        // and still miss. With a target of 1.05 and a limit of 40 µs, up to 42 µs is met; 42.1 µs
        // prints as 1.05× but is MISSED.
        bench.report.row(label + ", p50 (µs)", fmt(b.p50, 1), fmt(l.p50, 1), fmt(b.p50 / l.p50, 2) + "×",
                         "≤ " + targetText(targets.p50), b.p50 <= targets.p50 * l.p50 ? "met" : "MISSED");
        bench.report.row(label + ", p99 (µs)", fmt(b.p99, 1), fmt(l.p99, 1), fmt(b.p99 / l.p99, 2) + "×",
                         "≤ " + targetText(targets.p99), b.p99 <= targets.p99 * l.p99 ? "met" : "MISSED");
        std::cout << "    max bridge " << fmt(b.max, 1) << " µs, limit " << fmt(l.max, 1) << " µs; mean bridge "
                  << fmt(b.mean, 1) << " µs, limit " << fmt(l.mean, 1) << " µs\n";
    }
    return true;
}

void idleRows(Report& report, const IdleCost& cost, const std::string& what, const std::string& when)
{
    std::string What = what;
    // The cast matters because toupper is undefined for negative char values.
    What[0] = char(std::toupper(static_cast<unsigned char>(What[0])));
    const std::string during = when + ", " + fmt(cost.seconds, 0) + " s";
    report.row(What + " wake-ups, " + during + " (voluntary + involuntary context switches per second, all threads)",
               fmt(cost.wakeupsPerSecond, 1), "—", "—", "≤ 10/s", cost.wakeupsPerSecond <= 10.0 ? "met" : "MISSED");
    report.row(What + " CPU, " + during + " (utime+stime, % of one core)", fmt(cost.cpuPercent, 3), "—", "—",
               "≤ 0.1 %", cost.cpuPercent <= 0.1 ? "met" : "MISSED");
    // Has no target or verdict; it stands beside the utime+stime figure as a second measure of the
    // same CPU use.
    report.row("(diagnostic) " + what + " CPU by the scheduler's clock (schedstat, all threads, % of one core)",
               fmt(cost.schedPercent, 3), "—", "—", "—", "—");
    report.note(what + ", per thread (tid, name, wake-ups per second, CPU in " + fmt(cost.seconds, 0)
                + " s): " + cost.perThread);
}

bool Bench::prepare(Needs needs)
{
    switch (needs) {
    case Needs::SharedBridgeAndLimits:
        // The order is essential: startLimits() reads the process id of the shared bridge.
        return startShared() && startLimits();
    case Needs::SharedBridge:
        endLimits();
        return startShared();
    case Needs::OwnBridges:
        end();
        return true;
    case Needs::Alone:
        end();
        // Frees the peer's ports for the phase's own peer. Nothing here starts it again, so a
        // phase that needs the sensor peer cannot follow one that runs alone.
        peer.stop();
        return true;
    }
    return false;
}

void Bench::end()
{
    // The server goes before the bridge it was scheduled to match; calling this with nothing
    // running does no harm.
    endLimits();
    if (m_shared) {
        m_shared->end();
        m_shared.reset();
    }
}

bool Bench::startShared()
{
    if (m_shared)
        return true;
    // Held locally until it is ready, so a non-null m_shared means a bridge that came up, and a
    // failed start can be tried afresh.
    auto bridge = std::make_unique<RunningBridge>();
    if (!bridge->start(*this, "", "bench_bridge"))
        return false;
    std::cout << "bridge " << bridge->process.pid() << " ready: sensor links up, robot connected\n";
    m_shared = std::move(bridge);
    return true;
}

bool Bench::startLimits()
{
    // A server already running is kept, along with the priority it was given when it was opened.
    if (m_limits)
        return true;
    auto limits = std::make_unique<Limits>();
    if (!limits->open(options.limitAddress, m_shared->process.pid()))
        return false;
    m_limits = std::move(limits);
    return true;
}

void Bench::endLimits()
{
    if (m_limits) {
        m_limits->close();
        m_limits.reset();
    }
}

} // namespace bench
