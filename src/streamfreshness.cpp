/*
 * Holds the link state and two time stamps in separate atomics and leaves the verdict to
 * freshness::fresh. The first connect of a run counts as current at once; after lost(), a
 * reconnect alone does not.
 */
#include "streamfreshness.h"

#include "protocol/freshness.h"

void StreamFreshness::loopStarted()
{
    m_bDataLinkUp = false;
    m_failedBefore = false;
}

void StreamFreshness::connected(std::int64_t now)
{
    m_bDataConnected = true;
    if (!m_failedBefore) {
        // The time goes in before the flag, so a reader that finds the link up does not count from
        // an older stamp.
        m_iLastRecordMs = now;
        m_bDataLinkUp = true;
    }
}

void StreamFreshness::recordsArrived(std::int64_t now)
{
    m_iLastRecordMs = now;
    m_bDataLinkUp = true;
}

void StreamFreshness::lost()
{
    m_bDataLinkUp = false;
    m_bDataConnected = false;
    m_failedBefore = true;
}

void StreamFreshness::loopEnded()
{
    m_bDataLinkUp = false;
    m_bDataConnected = false;
}

void StreamFreshness::setAcquisitionOn(bool on, std::int64_t now)
{
    if (on)
        m_iAcquisitionOnMs = now;
    m_bAcquisitionOn = on;
}

bool StreamFreshness::fresh(std::int64_t now) const
{
    freshness::Stream s;
    s.linkUp = m_bDataLinkUp;
    s.acquisitionOn = m_bAcquisitionOn;
    s.acquisitionOnMs = m_iAcquisitionOnMs;
    s.lastRecordMs = m_iLastRecordMs;
    return freshness::fresh(s, now, m_iDataTimeoutMs);
}

std::optional<std::int64_t> StreamFreshness::ageMs(std::int64_t now) const
{
    if (!m_bDataLinkUp)
        return std::nullopt;
    // Negative when a record arrives after the caller took now.
    return now - m_iLastRecordMs;
}
