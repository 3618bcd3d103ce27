// The black box's file: the bytes of the bridge's TCP links as a pcapng
// capture that Wireshark opens as it would a real one, and any pcapng
// capture of TCP over IPv4 read back into those bytes for the replay tools.
// The bridge records what its sockets carried, not packets; the writer makes
// the packets: a SYN, SYN-ACK, ACK handshake, continuous sequence numbers
// per direction, acknowledgements, FIN and RST, checksums. No sockets, no Qt.
//
// The file the writer makes (little-endian, one section):
//  - Section header: shb_userappl = application; opt_comment
//    "settings: <settings>" when settings are given; the comments later than
//    the last packet, each as its own opt_comment.
//  - One interface per link name (if_name "robot", "command", "data"), in
//    the order the connections name them; LINKTYPE_RAW (101), if_tsresol 9:
//    time stamps in nanoseconds.
//  - One Enhanced Packet Block per IPv4/TCP packet, at the item's time.
//    A comment rides as opt_comment on the first packet at or after its
//    time; tshark shows it as frame.comment, Wireshark in the packet list's
//    comment column and under Statistics > Capture File Properties.
//    Its text is "<UTC time> <text>", e.g.
//    "2026-12-17T00:00:00.123456789Z robot: connection lost", so that it
//    keeps its own time whichever packet carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcapng {

// Payload bytes per TCP segment: larger data is split.
constexpr std::size_t kMaxSegment = 1460;

struct Endpoint {
    std::uint32_t address = 0; // IPv4 in host order: 127.0.0.1 is 0x7f000001
    std::uint16_t port = 0;
    bool operator==(const Endpoint& o) const { return address == o.address && port == o.port; }
    bool operator!=(const Endpoint& o) const { return !(*this == o); }
};

// One TCP connection; items name it by its index in Capture::connections.
struct Connection {
    Endpoint client;  // the side that opened it (the bridge on "command" and "data")
    Endpoint server;  // the bridge's port 5020 on "robot"
    std::string link; // "robot", "command", "data": the name of its interface
};

enum class Side { Client, Server };

enum class Kind {
    Open,  // established: SYN, SYN-ACK, ACK
    Data,  // bytes sent by `from`
    Close, // orderly end of `from`'s direction (FIN)
    Reset, // `from` reset the connection (RST)
};

struct Item {
    Kind kind = Kind::Data;
    std::int64_t ns = 0;        // CLOCK_REALTIME, nanoseconds since the epoch
    std::size_t connection = 0; // index into Capture::connections
    Side from = Side::Client;   // who sent the data, FIN or RST; Client for Open
    std::string bytes;          // Data only
};

struct Comment {
    std::int64_t ns = 0;
    std::string text; // one link history line
};

struct Capture {
    std::string application; // the bridge's name and version
    std::string settings;    // the bridge's settings line
    std::vector<Connection> connections;
    std::vector<Item> items;
    std::vector<Comment> comments;

    // Read only, 0 in what the writer is given.
    std::uint64_t lostBytes = 0;      // stream bytes missing between segments the file holds
    std::uint64_t skippedPackets = 0; // not TCP over IPv4, fragments, cut short by the snap length
};

// The whole file. Items may come in any order: they are written by time
// (items with one time stamp in the order given), so the recorder may hand
// its links' rings over one after another. Per connection the items should
// follow TCP's order: Open first if at all (a connection opened before the
// recorded span simply starts with its data), nothing after Reset, no Data
// from a side after its Close. An item naming no connection and Data
// without bytes are left out. Texts longer than an option holds (64 KiB)
// are cut.
std::string writeCapture(const Capture& capture);

struct ParseResult {
    bool ok = false;
    std::string error; // what is wrong with the file, for the operator; empty when ok
    Capture capture;   // what was read; when !ok, what came before the fault
};

// Reads pcapng in either byte order, any number of sections; blocks of other
// types are skipped. Packets on interfaces of LINKTYPE_RAW, LINKTYPE_IPV4,
// LINKTYPE_ETHERNET (also one VLAN tag), LINKTYPE_LINUX_SLL and _SLL2 (what
// dumpcap or tshark write for "lo" or "any") are read; others are skipped
// and counted. Checksums are not looked at: a loopback capture rarely has
// valid ones.
//
// The capture rebuilt:
//  - application and settings from the first section that has them; the
//    comments with their times, sorted by time: a comment without a time
//    prefix gets its packet's time, on the section header 0.
//  - A connection per TCP connection that has items, in the order of its
//    first item; link is its interface's name ("lo" in a capture of
//    loopback). The side that sent the SYN is the client; for a connection
//    without one, the side with the lower port (then address) is the server.
//  - Items in the order of the file: Open at the SYN; Data in sequence
//    order at the time of the packet that completed it, retransmitted bytes
//    dropped, consecutive data of one direction with one time stamp joined
//    into one item; Close when a FIN's place in the stream is reached;
//    Reset at the RST, after which the connection's packets are ignored.
//    Data held behind a hole in the stream comes at the end (or before the
//    Reset), with its own packet's time, and the hole counts in lostBytes.
// Memory stays proportional to the input; no input makes it read outside it.
ParseResult parseCapture(const std::string& bytes);

} // namespace pcapng
