// The values as the robot reads them and whether they are current: the
// robot's lock-free copy of the latest record, the data channel's state,
// when acquisition was acknowledged on, when the last whole record came, and
// the silence limit DataTimeoutMs. The data loop and the command loop write
// it; any thread reads it, without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "valuecopy.h"

class StreamFreshness
{
public:
    static std::int64_t nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Before the loops start. 0: no silence check.
    void setTimeout(int ms) { m_iDataTimeoutMs = ms; }
    int timeoutMs() const { return m_iDataTimeoutMs; }

    // The data loop, as its stream begins, connects, delivers and fails.
    // Until the loop's first failure the values are this run's own (all
    // zero at first) and count as current; after one, what is held is old
    // until a whole record arrives.
    void loopStarted();
    void connected(std::int64_t now);
    void recordsArrived(std::int64_t now);
    void lost();
    void loopEnded();

    // The command loop: acquisition as the sensor acknowledged it. The
    // silence limit runs from the acknowledgement.
    void setAcquisitionOn(bool on, std::int64_t now);

    // Any thread. Fresh: a whole record since the data channel last
    // (re)connected and, during acquisition, no silence past the limit.
    bool fresh(std::int64_t now) const;
    bool linkUp() const { return m_bDataLinkUp; }
    bool channelConnected() const { return m_bDataConnected; }
    bool acquisitionOn() const { return m_bAcquisitionOn; }
    // Since the last whole record, while the link is up.
    std::optional<std::int64_t> ageMs(std::int64_t now) const;

    // The latest record for the robot: published by the holder of the
    // values' lock, read by anyone without one.
    ValueCopy& values() { return m_values; }

private:
    friend class BridgeProbe; // tests set the link's state
    std::atomic<bool> m_bDataLinkUp {false};
    std::atomic<bool> m_bDataConnected {false};   // the data channel's socket is connected
    std::atomic<bool> m_bAcquisitionOn {false};   // acknowledged by the sensor
    std::atomic<std::int64_t> m_iAcquisitionOnMs {0};
    std::atomic<std::int64_t> m_iLastRecordMs {0};
    std::atomic<int> m_iDataTimeoutMs {1000};
    bool m_failedBefore = false; // data loop only
    ValueCopy m_values;
};
