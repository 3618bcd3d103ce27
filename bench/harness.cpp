#include "harness.h"

#include <iostream>
#include <thread>

namespace bench {

bool RunningBridge::start(Bench& bench, const std::string& extraConfig, const std::string& who)
{
    const int before = bench.peer.dataConnections();
    if (!process.start(bench.options.bridge, bench.options.address, extraConfig))
        return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(15000);
    if (robot.open(bench.options.address, kRobotPort, 10000)) {
        while (Clock::now() < deadline) {
            unsigned char r[4] = {};
            if (!robot.request(kStatus, r, 4))
                break;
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

bool Bench::prepare(Needs needs)
{
    switch (needs) {
    case Needs::SharedBridgeAndLimits:
        return startShared() && startLimits();
    case Needs::SharedBridge:
        endLimits();
        return startShared();
    case Needs::OwnBridges:
        end();
        return true;
    case Needs::Alone:
        end();
        peer.stop();
        return true;
    }
    return false;
}

void Bench::end()
{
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
    auto bridge = std::make_unique<RunningBridge>();
    if (!bridge->start(*this, "", "bench_bridge"))
        return false;
    std::cout << "bridge " << bridge->process.pid() << " ready: sensor links up, robot connected\n";
    m_shared = std::move(bridge);
    return true;
}

bool Bench::startLimits()
{
    if (m_limits)
        return true;
    // Scheduled like the bridge's robot thread: at its SCHED_FIFO priority
    // when the bridge got real-time priority, else normal.
    const int priority = bridgeRobotPriority(m_shared->process.pid());
    std::cout << "minimal servers at "
              << (priority > 0 ? "SCHED_FIFO " + std::to_string(priority) : std::string("SCHED_OTHER"))
              << ", like the bridge's robot thread\n";
    auto limits = std::make_unique<LimitPair>();
    if (!limits->blocking.open(options.limitAddress, kLimitPort, LimitMode::Recv, priority)
        || !limits->polling.open(options.limitAddress, kLimitPollPort, LimitMode::Poll, priority)) {
        std::cerr << "limit server did not come up\n";
        return false;
    }
    m_limits = std::move(limits);
    return true;
}

void Bench::endLimits()
{
    if (m_limits) {
        m_limits->blocking.close();
        m_limits->polling.close();
        m_limits.reset();
    }
}

} // namespace bench
