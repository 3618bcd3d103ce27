/*
 * Judges a stream's age by the later of its last record and its acquisition acknowledgement.
 */
#include "protocol/freshness.h"

#include <algorithm>

namespace freshness {

bool fresh(const Stream& s, std::int64_t nowMs, int timeoutMs)
{
    if (!s.linkUp)
        return false;
    if (!s.acquisitionOn || timeoutMs <= 0)
        return true;
    return nowMs - std::max(s.lastRecordMs, s.acquisitionOnMs) <= timeoutMs;
}

} // namespace freshness
