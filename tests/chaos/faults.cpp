#include "faults.h"

namespace chaos {

// The bounds, and why each is what it is:
// - detect 1.5 s: a killed application's sockets close at once; the command
//   loop sees the end in its idle wait or its reply read (1 s of load allowed).
// - detect 8 s: a vanished host is noticed by the keep-alive (3 s idle, 3
//   probes 1 s apart) or the 6 s user time-out of unacknowledged data, plus
//   2 s for a loaded machine. A request sent meanwhile stops the keep-alive
//   and starts the user time-out: then 8 s from that request.
// - recover: reconnect pause 100 ms, connect wait 1 s, handshake, the first
//   whole record; a host back from a power loss may first have to fail the old
//   connection's probe. Robot-side faults: the next connection is served at once.
// - the broker: the bridge's reconnects back off up to 30 s with jitter, then
//   the retained health must agree within 10 s.
// - the watchdog: WatchdogSec 10 s. A loop that showed itself alive just
//   before it stopped still earns the next ping (half a period later), so
//   the pings end within 1.5 periods: a stop lasts 17 to 20 s. Then
//   RestartSec 3 s, start-up and handshake.
const std::vector<KindInfo>& kinds()
{
    static const std::vector<KindInfo> table {
        //  kind                     name                  lane              needs                  min     max   detect recover history
        {Kind::SensorRestart,   "sensor-restart",    Lane::Sensor,    Needs::Nothing,       0,     3000,  1500, 6000,  "command lost"},
        {Kind::SensorPowerLoss, "sensor-power-loss", Lane::Sensor,    Needs::Nothing,       2000,  12000, 8000, 10000, "command lost"},
        // Shorter than the 15 s reply limit: the command link may stay up
        // throughout, so no history line is owed.
        {Kind::SensorSilent,    "sensor-silent",     Lane::Sensor,    Needs::Nothing,       1500,  8000,  0,    4000,  ""},
        {Kind::StreamCut,       "stream-cut",        Lane::Stream,    Needs::Nothing,       0,     0,     0,    3000,  "data lost"},
        {Kind::RobotReconnect,  "robot-reconnect",   Lane::Robot,     Needs::Nothing,       0,     0,     0,    1500,  "robot disconnected"},
        {Kind::RobotPowerLoss,  "robot-power-loss",  Lane::Robot,     Needs::Nothing,       1000,  10000, 0,    1500,  "robot disconnected"},
        {Kind::StrangerFlood,   "stranger-flood",    Lane::Strangers, Needs::Nothing,       2000,  6000,  0,    1500,  "robot refused"},
        {Kind::StuckRobot,      "stuck-robot",       Lane::Robot,     Needs::SingleBridge,  3000,  10000, 0,    1500,  "stopped reading|replaced by a new connection"},
        {Kind::SecondStart,     "second-start",      Lane::Bridge,    Needs::SingleBridge,  0,     0,     0,    2000,  "already running"},
        {Kind::BrokerRestart,   "broker-restart",    Lane::Broker,    Needs::PlantFeed,     1000,  5000,  0,    45000, "broker lost"},
        {Kind::WatchdogStop,    "watchdog-stop",     Lane::Bridge,    Needs::Watchdog,      17000, 20000, 0,    25000, "bridge started"},
    };
    return table;
}

const KindInfo& info(Kind k)
{
    return kinds()[std::size_t(k)];
}

bool kindByName(const std::string& name, Kind* out)
{
    for (const KindInfo& k : kinds()) {
        if (name == k.name) {
            *out = k.kind;
            return true;
        }
    }
    return false;
}

Schedule::Schedule(unsigned seed)
{
    for (unsigned lane = 0; lane < 6; ++lane)
        m_rng.emplace_back(seed * 6u + lane);
}

bool Schedule::next(Lane lane, const std::vector<bool>& enabled, std::int64_t afterMs, Planned* out)
{
    std::vector<Kind> candidates;
    for (const KindInfo& k : kinds()) {
        if (k.lane == lane && enabled[std::size_t(k.kind)])
            candidates.push_back(k.kind);
    }
    if (candidates.empty())
        return false;
    std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
    std::uniform_int_distribution<int> gap(4000, 24000);
    std::mt19937& rng = m_rng[std::size_t(lane)];
    out->kind = candidates[pick(rng)];
    const KindInfo& k = info(out->kind);
    std::uniform_int_distribution<int> duration(k.minMs, k.maxMs);
    out->atMs = afterMs + gap(rng);
    out->durationMs = duration(rng);
    return true;
}

} // namespace chaos
