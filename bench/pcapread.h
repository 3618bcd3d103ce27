// Reads a classic pcap capture file (not pcapng) into the TCP segments that
// carry data: what the benchmarks take their wire times from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Segment {
    std::int64_t ns = 0; // capture time stamp, nanoseconds (µs files scaled)
    std::uint32_t src = 0, dst = 0; // IPv4 addresses in host byte order
    std::uint16_t srcPort = 0, dstPort = 0;
    std::string payload; // as captured: cut at the snapshot length
};

// Ethernet (lo on Linux), Linux cooked v1/v2, BSD loopback and raw IPv4
// links; IPv4 TCP segments with a payload only. False with *error when the
// file cannot be read or its format is not one of these.
bool readPcap(const std::string& path, std::vector<Segment>& out, std::string* error);

// 127.0.0.70 → host-order value; 0 when the text is not an address.
std::uint32_t ipv4(const std::string& text);

} // namespace bench
