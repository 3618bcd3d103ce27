// Whether the latest measured values may be handed to the robot as current.
#pragma once

#include <cstdint>

namespace freshness {

struct Stream {
    bool linkUp = false;             // a whole record since the data channel last (re)connected
    bool acquisitionOn = false;      // acknowledged by the sensor application
    std::int64_t acquisitionOnMs = 0; // when it was acknowledged on
    std::int64_t lastRecordMs = 0;    // when the last whole record arrived
};

// Fresh while the link is up and, during acquisition, the last whole record
// (or the acknowledgement, for a sensor that needs a moment to start) is at
// most timeoutMs old. A timeoutMs of 0 or less turns the silence check off.
bool fresh(const Stream& s, std::int64_t nowMs, int timeoutMs);

} // namespace freshness
