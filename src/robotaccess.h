// Who may use the robot port and where it listens (RobotAllowedAddresses,
// RobotListenAddress): read before the robot server starts and fixed for the
// run. Refusals of strangers are written to the history at most once per
// address and 10 s, with a count; that part is the robot thread's own.
#pragma once

#include "protocol/allowlist.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RobotAccess
{
public:
    // Before the robot thread starts. Bad values keep the robot out rather
    // than let anyone in; each is returned as a text for the operator.
    std::vector<std::string> configure(const std::string& allowedText, const std::string& listenText);

    // Any thread, after configure().
    bool listenValid() const { return m_listenValid; }
    allowlist::Address listenAddress() const { return m_listenAddress; }
    bool allows(allowlist::Address address) const { return allowlist::allows(m_allowed, address); }
    const char* refusalReason() const
    {
        return m_allowed.valid ? "not in RobotAllowedAddresses" : "RobotAllowedAddresses is unreadable";
    }

    // The robot thread: the history line a refusal of who (at address)
    // calls for now, if any.
    std::optional<std::string> refusalLine(allowlist::Address address, const std::string& who, std::int64_t nowMs);

private:
    allowlist::AllowList m_allowed;
    bool m_listenValid = true;
    allowlist::Address m_listenAddress = 0; // 0.0.0.0: every interface
    allowlist::RefusalThrottle m_refusals;  // robot thread only
};
