// Which IPv4 addresses may use the robot port: the text of an allow list and
// of a listen address read into plain numbers, and the check of one peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace allowlist {

// Host byte order: 127.0.0.1 is 0x7F000001.
using Address = std::uint32_t;

// Strict dotted decimal: four numbers 0..255, no leading zeros, no blanks.
// "010.0.0.1" or "127.1" mean different hosts to different readers, so they
// are not addresses here.
std::optional<Address> parseAddress(const std::string& text);
std::string addressText(Address a);

struct AllowList {
    // False when the text held anything but addresses: then nobody is let in.
    bool valid = true;
    // Sorted, each once. Empty and valid: any address is let in.
    std::vector<Address> addresses;
    // The first entry that is not an address, when not valid.
    std::string badEntry;
};

// Entries are separated by runs of commas and blanks. A blank text is the
// open list; separators without any address are not.
AllowList parseAllowList(const std::string& text);

bool allows(const AllowList& list, Address peer);

// How often a refused address makes a line in the link history: its first
// refusal at once, then at most one line per interval, which counts the
// refusals it stood for. A stranger that floods the port would otherwise
// push every other event out of the history. Keeps the most recent
// kTracked addresses; an address it forgot counts as new.
class RefusalThrottle
{
public:
    static constexpr int kTracked = 16;
    static constexpr std::int64_t kIntervalMs = 10000;

    // One refusal of address at nowMs. Returns -1 when no line is due;
    // otherwise a line is due and the value is how many refusals of the
    // address went unwritten before this one.
    std::int64_t refused(Address address, std::int64_t nowMs);

private:
    struct Entry {
        Address address = 0;
        std::int64_t lastLineMs = 0;
        std::int64_t unwritten = 0;
        bool used = false;
    };
    Entry m_entries[kTracked];
};

} // namespace allowlist
