/*
 * Turns the two address settings into members fixed before the robot thread reads them, and words
 * its refusal lines at the rate the throttle allows.
 */
#include "robotaccess.h"

std::vector<std::string> RobotAccess::configure(const std::string& allowedText, const std::string& listenText)
{
    std::vector<std::string> errors;
    m_allowed = allowlist::parseAllowList(allowedText);
    if (!m_allowed.valid)
        errors.push_back("RobotAllowedAddresses \"" + allowedText
                         + "\" is not a list of IPv4 addresses: no robot is let in");
    const std::optional<allowlist::Address> listen = allowlist::parseAddress(listenText);
    m_listenValid = listen.has_value();
    // A bad address is stored as 0, which also means every interface, so listenValid() must be
    // checked before binding.
    m_listenAddress = listen.value_or(0);
    if (!listen)
        errors.push_back("RobotListenAddress \"" + listenText + "\" is not an IPv4 address: the robot port stays closed");
    return errors;
}

std::optional<std::string> RobotAccess::refusalLine(allowlist::Address address, const std::string& who,
                                                    std::int64_t nowMs)
{
    // Negative means no line now; 0 gives the plain line, and 3 adds "(and 3 more from that
    // address since the last line)".
    const std::int64_t unwritten = m_refusals.refused(address, nowMs);
    if (unwritten < 0)
        return std::nullopt;
    std::string line = "refused " + who + ": " + refusalReason();
    if (unwritten > 0)
        line += " (and " + std::to_string(unwritten) + " more from that address since the last line)";
    return line;
}
