// The faults of the soak and what the bridge promises about each: how long it
// may take to notice, how soon it is back once the fault is over, and the
// line of the link history that must tell of it. The schedule is drawn from
// one seed, so a run can be repeated.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace chaos {

enum class Kind {
    SensorRestart,   // the sensor application is killed and started again
    SensorPowerLoss, // its host vanishes (iptables drops everything), then boots
    SensorSilent,    // the application hangs (SIGSTOP): connections stay, nothing comes
    StreamCut,       // the value stream is closed in the middle of a record
    RobotReconnect,  // the robot closes its connection and connects again
    RobotPowerLoss,  // the robot's old connection vanishes; it comes back from its address
    StrangerFlood,   // an address outside RobotAllowedAddresses connects as fast as it can
    StuckRobot,      // the robot keeps writing and stops reading its replies
    SecondStart,     // the bridge is started a second time from its folder
    BrokerRestart,   // the plant's MQTT broker is killed and started again, empty
    WatchdogStop,    // one worker thread is stopped past the watchdog period
};
constexpr int kKinds = 11;

// Faults of one lane never overlap (they act on the same peer); lanes do.
enum class Lane { Sensor, Stream, Robot, Strangers, Bridge, Broker };

// What a kind needs of the bridge before it can be injected at all.
enum class Needs { Nothing, SingleBridge, PlantFeed, Watchdog };

struct KindInfo {
    Kind kind;
    const char* name;     // for --enable/--disable and the report
    Lane lane;
    Needs needs;
    int minMs, maxMs;     // how long the fault lasts
    int detectMs;         // the bridge may go on saying "ready" this long after the fault began
    int recoverMs;        // back within this long after the fault (and any overlapping it) ended
    const char* history;  // a line of the link history containing this tells of it ("" none)
};

const std::vector<KindInfo>& kinds();
const KindInfo& info(Kind k);
bool kindByName(const std::string& name, Kind* out);

// The next fault of a lane: which kind, when, for how long.
struct Planned {
    Kind kind;
    std::int64_t atMs;
    int durationMs;
};

class Schedule
{
public:
    explicit Schedule(unsigned seed);
    // A fault of lane among the enabled kinds, starting 4 to 24 s after afterMs
    // (the planned end of the lane's last fault, so timing jitter does not
    // change the draw); false when the lane has no enabled kind.
    bool next(Lane lane, const std::vector<bool>& enabled, std::int64_t afterMs, Planned* out);

private:
    // One generator per lane: the draws of one lane never depend on when
    // another lane's faults happened to end.
    std::vector<std::mt19937> m_rng;
};

} // namespace chaos
