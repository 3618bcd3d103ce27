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

} // namespace allowlist
