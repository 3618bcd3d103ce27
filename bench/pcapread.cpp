/*
 * Loads a whole capture into memory and walks its records by offset, keeping only TCP segments
 * over IPv4 that carry payload. The file header fixes byte order, time unit and link type for
 * every record; the link type then tells where the IP header starts in each frame. Frames that
 * don't qualify are skipped silently, and only an unusable file header makes the read fail.
 * Segments are appended, so what the caller's vector already holds stays in place.
 */
#include "pcapread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <iterator>

namespace bench {

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor alignment matters:
// unswapped takes p[0] as the lowest byte, swapped as the highest.
std::uint32_t get32(const unsigned char* p, bool swapped)
{
    return swapped ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
                   : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

std::uint16_t be16(const unsigned char* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const unsigned char* p) { return get32(p, true); }

// Offset of the IPv4 header inside a frame of this link type, -1 when the
// frame carries something else.
int ipOffset(std::uint32_t linkType, const unsigned char* frame, std::uint32_t len)
{
    switch (linkType) {
    case 1: // Ethernet; lo shows a zeroed header
        return len >= 14 && be16(frame + 12) == 0x0800 ? 14 : -1;
    case 0: // BSD loopback: address family in host order
        // The family is 2 for IPv4; testing both end bytes accepts either byte order of the
        // writing host.
        return len >= 4 && (frame[0] == 2 || frame[3] == 2) ? 4 : -1;
    case 12:
    case 101: // raw IP
        return 0;
    case 113: // Linux cooked v1
        return len >= 16 && be16(frame + 14) == 0x0800 ? 16 : -1;
    case 276: // Linux cooked v2
        return len >= 20 && be16(frame) == 0x0800 ? 20 : -1;
    default:
        return -1;
    }
}

} // namespace

std::uint32_t ipv4(const std::string& text)
{
    in_addr a {};
    return ::inet_aton(text.c_str(), &a) ? ntohl(a.s_addr) : 0;
}

bool readPcap(const std::string& path, std::vector<Segment>& out, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 24) {
        *error = "no capture file header in " + path;
        return false;
    }
    bool swapped = false;
    bool nano = false;
    // Bytes d4 c3 b2 a1 read as 0xa1b2c3d4, a little-endian file. The flag applies to pcap's own
    // headers only; packet fields are always in network order.
    switch (get32(data, false)) {
    case 0xa1b2c3d4: break;
    case 0xa1b23c4d: nano = true; break;
    case 0xd4c3b2a1: swapped = true; break;
    case 0x4d3cb2a1: swapped = nano = true; break;
    default:
        *error = "not a classic pcap file: " + path;
        return false;
    }
    const std::uint32_t linkType = get32(data + 20, swapped) & 0x0fffffff;
    if (linkType != 0 && linkType != 1 && linkType != 12 && linkType != 101 && linkType != 113 && linkType != 276) {
        *error = "link type " + std::to_string(linkType) + " not read here";
        return false;
    }
    size_t pos = 24;
    while (pos + 16 <= file.size()) {
        const unsigned char* h = data + pos;
        const std::int64_t sec = get32(h, swapped);
        const std::int64_t frac = get32(h + 4, swapped);
        const std::uint32_t caplen = get32(h + 8, swapped);
        pos += 16;
        // Comparing with the bytes left avoids an overflowing sum; pos cannot exceed the size
        // here, since the loop condition covered the 16 bytes just added.
        if (caplen > file.size() - pos)
            break; // cut off at the end: the capture was stopped mid-write
        const unsigned char* frame = data + pos;
        pos += caplen;

        const int ip = ipOffset(linkType, frame, caplen);
        if (ip < 0 || caplen < std::uint32_t(ip) + 20)
            continue;
        const unsigned char* p = frame + ip;
        const std::uint32_t avail = caplen - std::uint32_t(ip);
        const std::uint32_t ihl = (p[0] & 0x0f) * 4u;
        // The last test guarantees a full 20-byte TCP header after any IP options, so tcp[12]
        // below can be read.
        if ((p[0] >> 4) != 4 || p[9] != 6 || ihl < 20 || avail < ihl + 20)
            continue;
        const std::uint32_t total = be16(p + 2); // frames may carry padding
        const unsigned char* tcp = p + ihl;
        const std::uint32_t tcpLen = (tcp[12] >> 4) * 4u;
        // Without the test on total, the unsigned subtraction below could wrap to a huge length.
        if (tcpLen < 20 || total < ihl + tcpLen || avail < ihl + tcpLen)
            continue;
        const std::uint32_t payloadLen = total - ihl - tcpLen;
        if (payloadLen == 0)
            continue;
        Segment s;
        s.ns = sec * 1000000000 + (nano ? frac : frac * 1000);
        s.src = be32(p + 12);
        s.dst = be32(p + 16);
        s.srcPort = be16(tcp);
        s.dstPort = be16(tcp + 2);
        // Bounded by both lengths: a 60-byte Ethernet frame has avail 46; with total 41 and two
        // 20-byte headers the payload is 1 byte, not the 6 present.
        const std::uint32_t have = std::min(payloadLen, avail - ihl - tcpLen);
        s.payload.assign(reinterpret_cast<const char*>(tcp + tcpLen), have);
        out.push_back(std::move(s));
    }
    return true;
}

} // namespace bench
