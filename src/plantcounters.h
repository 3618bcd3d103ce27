// What the plant feed counts beside the links' state: requests served,
// reconnects, refusals, and the robot now served. Counted where it happens,
// relaxed: never a lock or a wait on the robot path. Any thread writes; the
// feed's thread reads.
#pragma once

#include "protocol/plantjson.h"

#include <atomic>
#include <cstdint>
#include <string>

class PlantCounters
{
public:
    enum Counter { RobotRequests, RobotConnects, CommandConnects, DataConnects, RefusedStrangers,
                   RefusedSensorRequests, CounterCount };

    void count(Counter c) { m_counts[c].fetch_add(1, std::memory_order_relaxed); }
    // The robot now served, or none (address 0).
    void setRobotPeer(std::uint32_t address, std::uint16_t port)
    {
        m_robotPeer.store((std::uint64_t(address) << 16) | port, std::memory_order_relaxed);
    }

    // Reader side: connects become reconnects (the first one is none).
    plantjson::Counters read() const;
    std::uint32_t robotAddress() const { return std::uint32_t(m_robotPeer.load(std::memory_order_relaxed) >> 16); }
    // "a.b.c.d:port", empty for none.
    std::string robotPeer() const;

private:
    std::atomic<std::uint64_t> m_counts[CounterCount] {};
    std::atomic<std::uint64_t> m_robotPeer {0}; // address << 16 | port; 0 none
};
