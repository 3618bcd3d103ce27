/*
 * Turns address text into sorted numbers, checks a peer against them and rations the lines about
 * refused peers. parseAllowList cuts the text into entries and passes each to parseAddress; allows
 * then does a binary search, which works only because the list was sorted there. RefusalThrottle
 * stands apart and keeps its own small table between calls.
 */
#include "protocol/allowlist.h"

#include <algorithm>

namespace allowlist {

namespace {

bool isSeparator(char c)
{
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<Address> parseAddress(const std::string& text)
{
    Address address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // At most three digits are taken, so value cannot pass 999; a fourth digit is left where a
        // '.' or the end must follow and fails there.
        while (pos < text.size() && isDigit(text[pos]) && pos - start < 3)
            value = value * 10 + unsigned(text[pos++] - '0');
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        address = (address << 8) | value;
    }
    if (pos != text.size())
        return std::nullopt;
    return address;
}

std::string addressText(Address a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF)
        + "." + std::to_string(a & 0xFF);
}

AllowList parseAllowList(const std::string& text)
{
    AllowList list;
    bool sawComma = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (isSeparator(text[pos])) {
            sawComma = sawComma || text[pos] == ',';
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size() && !isSeparator(text[pos]))
            ++pos;
        const std::string entry = text.substr(start, pos - start);
        const std::optional<Address> address = parseAddress(entry);
        // One bad entry voids the whole list, good addresses included.
        if (!address) {
            list.valid = false;
            list.badEntry = entry;
            list.addresses.clear();
            return list;
        }
        list.addresses.push_back(*address);
    }
    // "," names no address at all: a list the operator meant, but unreadable.
    if (list.addresses.empty() && sawComma) {
        list.valid = false;
        list.badEntry = ",";
        return list;
    }
    std::sort(list.addresses.begin(), list.addresses.end());
    list.addresses.erase(std::unique(list.addresses.begin(), list.addresses.end()), list.addresses.end());
    return list;
}

bool allows(const AllowList& list, Address peer)
{
    if (!list.valid)
        return false;
    return list.addresses.empty() || std::binary_search(list.addresses.begin(), list.addresses.end(), peer);
}

std::int64_t RefusalThrottle::refused(Address address, std::int64_t nowMs)
{
    Entry* oldest = &m_entries[0];
    for (Entry& e : m_entries) {
        if (e.used && e.address == address) {
            // After a line at 0 ms, refusals at 3000 and 7000 return -1; one at 10000 returns 2
            // and starts the next interval.
            if (nowMs - e.lastLineMs < kIntervalMs) {
                ++e.unwritten;
                return -1;
            }
            const std::int64_t unwritten = e.unwritten;
            e.lastLineMs = nowMs;
            e.unwritten = 0;
            return unwritten;
        }
        // Picks the slot to reuse: an unused one wins over a used one, else the one whose line is
        // oldest. Reusing it also drops that address's unwritten count.
        if (!e.used || (oldest->used && e.lastLineMs < oldest->lastLineMs))
            oldest = &e;
    }
    *oldest = Entry {address, nowMs, 0, true};
    return 0;
}

} // namespace allowlist
