/*
 * Loads each counter on its own, so one result may mix moments, and unpacks the robot's peer from
 * a single word.
 */
#include "plantcounters.h"

#include "net/socketlink.h"

plantjson::Counters PlantCounters::read() const
{
    auto n = [this](Counter c) { return m_counts[c].load(std::memory_order_relaxed); };
    // The count is unsigned: 3 connects give 2, while 0 must not wrap.
    auto reconnects = [&n](Counter c) { return n(c) > 0 ? n(c) - 1 : 0; };
    plantjson::Counters out;
    out.robotRequests = n(RobotRequests);
    out.robotReconnects = reconnects(RobotConnects);
    out.commandReconnects = reconnects(CommandConnects);
    out.dataReconnects = reconnects(DataConnects);
    out.refusedStrangers = n(RefusedStrangers);
    out.refusedSensorRequests = n(RefusedSensorRequests);
    return out;
}

std::string PlantCounters::robotPeer() const
{
    const std::uint64_t peer = m_robotPeer.load(std::memory_order_relaxed);
    if (peer == 0)
        return {};
    // Both halves come from one load, so address and port match.
    return net::peerText(std::uint32_t(peer >> 16), std::uint16_t(peer & 0xFFFF));
}
