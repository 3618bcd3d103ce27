/*
 * Turns a Capture, a set of timed TCP events and comments, into pcapng bytes, and reads pcapng
 * bytes back into a Capture. Writer sorts the items by time and makes up the IPv4 and TCP packets
 * for each, with sequence numbers kept per connection. Parser walks the blocks, feeds the TCP
 * packets to one Flow per connection, puts the bytes of each direction back in order and emits
 * items. Written comments carry their time in their own text, so the reader gets it back exactly.
 */
#include "protocol/pcapng.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <utility>

namespace pcapng {

namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr std::uint16_t kLinkTypeEthernet = 1;
constexpr std::uint16_t kLinkTypeRaw = 101;
constexpr std::uint16_t kLinkTypeSll = 113;
constexpr std::uint16_t kLinkTypeIpv4 = 228;
constexpr std::uint16_t kLinkTypeSll2 = 276;

constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptComment = 1;
constexpr std::uint16_t kOptUserAppl = 4; // section header
constexpr std::uint16_t kOptIfName = 2;   // interface
constexpr std::uint16_t kOptTsResol = 9;
constexpr std::uint16_t kOptTsOffset = 14;
constexpr std::size_t kMaxOptionBytes = 0xFFFF;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;

constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;
// The receiver acknowledges at least every this many segments, so that
// Wireshark never sees more in flight than the 64 KiB window allows.
constexpr int kAckEvery = 16;

const char kSettingsPrefix[] = "settings: ";
// "2026-12-17T00:00:00.123456789Z " before a comment's text.
constexpr std::size_t kTimeTextSize = 30;

// ---- time text -------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// civil-from-days algorithms: exact for every int64 nanosecond time).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, so a leap day is its last day and one formula gives the
    // month starts. 1970-01-01 becomes year 1969, era 4, day 306 of the year and day 135080 of the
    // era, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    // Undoes daysFromCivil. Day 0 becomes 719468, era 4, day 135080 of the era, year 369 of the
    // era, day 306 of the year and mp 10, which is January 1st; 1600 and the one for January make
    // it 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // The corrections take the leap days out, so that the division by 365 does not run ahead to
    // the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = std::int64_t(yoe) + era * 400 + (m <= 2);
}

std::string timeText(std::int64_t ns)
{
    std::int64_t seconds = ns / kNsPerSecond;
    std::int64_t fraction = ns % kNsPerSecond;
    // C++ division rounds toward zero, but the text needs a fraction and a time of day that are
    // not negative, so both borrow from the next larger unit. -1 ns gives
    // 1969-12-31T23:59:59.999999999Z.
    if (fraction < 0) {
        fraction += kNsPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t inDay = seconds % kSecondsPerDay;
    if (inDay < 0) {
        inDay += kSecondsPerDay;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%09lldZ", static_cast<long long>(year), month,
                  day, int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60), static_cast<long long>(fraction));
    return text;
}

// Does not look at the length of s: the caller must have made sure that at + n characters are
// there, as splitTimeText does first. The nine digits it is asked for at most cannot overflow
// value.
bool digits(const std::string& s, std::size_t at, std::size_t n, std::int64_t& value)
{
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// The time at the start of a comment the writer made, and the text after it.
bool splitTimeText(const std::string& s, std::int64_t& ns, std::string& rest)
{
    // The length comes first because the reads behind it rely on at least 31 characters: 30 of
    // time text and the space.
    if (s.size() <= kTimeTextSize || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':'
        || s[19] != '.' || s[29] != 'Z' || s[30] != ' ')
        return false;
    std::int64_t year, month, day, hour, minute, second, fraction;
    if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour)
        || !digits(s, 14, 2, minute) || !digits(s, 17, 2, second) || !digits(s, 20, 9, fraction))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    std::int64_t seconds = daysFromCivil(year, unsigned(month), unsigned(day)) * kSecondsPerDay + hour * 3600
        + minute * 60 + second;
    // The earliest time, -9223372036854775808 ns, reads as second -9223372037 plus 145224192 ns,
    // and that second times 10^9 would overflow. Moved to second -9223372036 and -854775808 ns,
    // both steps stay in range.
    if (seconds < 0 && fraction > 0) { // keeps the product in range down to the earliest time
        ++seconds;
        fraction -= kNsPerSecond;
    }
    std::int64_t whole;
    if (__builtin_mul_overflow(seconds, kNsPerSecond, &whole) || __builtin_add_overflow(whole, fraction, &ns))
        return false;
    rest = s.substr(kTimeTextSize + 1);
    return true;
}

// Cut to at most max bytes, not inside a UTF-8 sequence.
std::string cut(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    // text[n] is the first byte to be cut off. While it is a continuation byte, its character
    // began earlier and has to go as a whole: a two-byte character astride the limit loses both
    // bytes.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// ---- writer ----------------------------------------------------------------

// The file's fields: little-endian.
void put16(std::string& out, std::uint16_t v)
{
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void put32(std::string& out, std::uint32_t v)
{
    put16(out, std::uint16_t(v & 0xFFFF));
    put16(out, std::uint16_t(v >> 16));
}

void pad4(std::string& out)
{
    // Pads by the size of out, so it aligns in the file only if out starts on a 4-byte boundary
    // there. Block bodies do, as they follow 8 bytes of type and length.
    out.append((4 - out.size() % 4) % 4, '\0');
}

void putOption(std::string& out, std::uint16_t code, const std::string& value)
{
    const std::string v = cut(value, kMaxOptionBytes);
    put16(out, code);
    // The length leaves out the padding. It has 16 bits, which is why the value was cut to 65535
    // bytes above.
    put16(out, std::uint16_t(v.size()));
    out += v;
    pad4(out);
}

void putBlock(std::string& out, std::uint32_t type, std::string body)
{
    pad4(body);
    // 12 is the type and the two copies of the length, 4 bytes each. Parser::block compares the
    // two copies.
    const std::uint32_t length = std::uint32_t(body.size() + 12);
    put32(out, type);
    put32(out, length);
    out += body;
    put32(out, length);
}

// Packet fields: network order.
void net16(std::string& out, std::uint16_t v)
{
    out += char(v >> 8);
    out += char(v & 0xFF);
}

void net32(std::string& out, std::uint32_t v)
{
    net16(out, std::uint16_t(v >> 16));
    net16(out, std::uint16_t(v & 0xFFFF));
}

// The Internet checksum's running sum over bytes taken as 16-bit big-endian words.
std::uint32_t sum16(const char* data, std::size_t n, std::uint32_t sum = 0)
{
    // Read as unsigned, since a negative char would spoil the sum. An odd last byte counts as the
    // high half of a word, so sums can be chained through the third argument only if the parts
    // before the last have an even size.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += std::uint32_t(p[n - 1] << 8);
    return sum;
}

std::uint16_t fold(std::uint32_t sum)
{
    // Adding the carry can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1, and the
    // result is the complement 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum & 0xFFFF);
}

// What one packet needs. data only points to the item's bytes, which must stay alive until
// ipPacket has copied them.
struct Segment {
    Endpoint from, to;
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
    const char* data = nullptr;
    std::size_t size = 0;
};

// One IPv4 packet carrying one TCP segment, both checksums filled in.
std::string ipPacket(const Segment& s, std::uint16_t id)
{
    std::string p;
    p.reserve(40 + s.size);
    p += char(0x45); // version 4, 20-byte header
    p += char(0);
    // This field has 16 bits, so the segment size, which item() limits to kMaxSegment, must stay
    // at or below 65495.
    net16(p, std::uint16_t(40 + s.size));
    net16(p, id);
    net16(p, 0x4000); // don't fragment
    p += char(64);    // TTL
    p += char(6);     // TCP
    net16(p, 0);      // checksum, below
    net32(p, s.from.address);
    net32(p, s.to.address);
    // The sum is taken while the checksum field still holds zero, and then goes into bytes 10 and
    // 11.
    const std::uint16_t ipSum = fold(sum16(p.data(), 20));
    p[10] = char(ipSum >> 8);
    p[11] = char(ipSum & 0xFF);

    net16(p, s.from.port);
    net16(p, s.to.port);
    net32(p, s.seq);
    net32(p, s.ack);
    p += char(5 << 4); // 20-byte header
    p += char(s.flags);
    net16(p, 0xFFFF); // window
    net16(p, 0);      // checksum, below
    net16(p, 0);      // urgent pointer
    p.append(s.data, s.size);

    // TCP's checksum also covers the addresses, the protocol and the TCP length, summed from a
    // 12-byte pseudo header that does not go into the file. Its even size lets the sum go on over
    // the segment. The result belongs 16 bytes into the TCP header, at bytes 36 and 37.
    std::string pseudo;
    net32(pseudo, s.from.address);
    net32(pseudo, s.to.address);
    net16(pseudo, 6);
    net16(pseudo, std::uint16_t(20 + s.size));
    const std::uint16_t tcpSum = fold(sum16(p.data() + 20, 20 + s.size, sum16(pseudo.data(), pseudo.size())));
    p[36] = char(tcpSum >> 8);
    p[37] = char(tcpSum & 0xFF);
    return p;
}

// Drops items that point at no connection, which would index past m_tcp and m_interface, and empty
// data, which would make no packet and so break what run() assumes about comments.
bool usable(const Capture& c, const Item& item)
{
    return item.connection < c.connections.size() && !(item.kind == Kind::Data && item.bytes.empty());
}

// Builds one file in one run(): sorted indices first, then the section header, the interfaces and
// the packets that refer to them by number. The capture is held by reference and m_out is moved
// out at the end, so a Writer is used once.
class Writer
{
public:
    explicit Writer(const Capture& c) : m_c(c), m_tcp(c.connections.size()), m_interface(c.connections.size(), 0) {}

    std::string run()
    {
        for (std::size_t i = 0; i < m_c.items.size(); ++i) {
            if (usable(m_c, m_c.items[i]))
                m_items.push_back(i);
        }
        // Stable, so items with the same time keep their order in the capture, such as an Open and
        // the data right behind it.
        std::stable_sort(m_items.begin(), m_items.end(),
                         [this](std::size_t a, std::size_t b) { return m_c.items[a].ns < m_c.items[b].ns; });
        for (std::size_t i = 0; i < m_c.comments.size(); ++i)
            m_comments.push_back(i);
        std::stable_sort(m_comments.begin(), m_comments.end(),
                         [this](std::size_t a, std::size_t b) { return m_c.comments[a].ns < m_c.comments[b].ns; });

        // Every item makes at least one packet: comments after the last one
        // have no packet to ride on.
        std::size_t onPackets = m_comments.size();
        if (m_items.empty())
            onPackets = 0;
        else {
            // With items at 10 and 20 and comments at 5, 20 and 25, the first two ride on packets
            // and the one at 25 goes into the section header.
            const std::int64_t last = m_c.items[m_items.back()].ns;
            while (onPackets > 0 && m_c.comments[m_comments[onPackets - 1]].ns > last)
                --onPackets;
        }
        sectionHeader(onPackets);
        interfaces();
        for (std::size_t i : m_items)
            item(m_c.items[i]);
        return std::move(m_out);
    }

private:
    // The state of one connection while its packets are made up. next is the sequence number each
    // side sends next; opens counts the Open items so far and sets their starting numbers apart.
    struct Tcp {
        bool started = false;
        std::uint32_t opens = 0;
        std::uint32_t next[2] = {0, 0}; // client, server
    };

    void sectionHeader(std::size_t onPackets)
    {
        std::string body;
        put32(body, kByteOrderMagic);
        put16(body, 1); // version 1.0
        put16(body, 0);
        put32(body, 0xFFFFFFFF); // section length not given
        put32(body, 0xFFFFFFFF);
        if (!m_c.application.empty())
            putOption(body, kOptUserAppl, m_c.application);
        if (!m_c.settings.empty())
            putOption(body, kOptComment, kSettingsPrefix + m_c.settings);
        for (std::size_t i = onPackets; i < m_comments.size(); ++i)
            putOption(body, kOptComment, commentText(m_c.comments[m_comments[i]]));
        // The end mark is a 16-bit code 0 and a 16-bit length 0, written here as one 32-bit zero.
        put32(body, kOptEnd);
        putBlock(m_out, kSectionHeader, body);
        m_nextComment = 0;
        m_commentsOnPackets = onPackets;
    }

    // One interface per link, for the connections that have items.
    void interfaces()
    {
        // An interface's number is the place of its description block in the file, which is the
        // place of its link in links. Connections on links "a", "b" and "a" get 0, 1 and 0, and
        // two blocks are written.
        std::vector<bool> used(m_c.connections.size(), false);
        for (std::size_t i : m_items)
            used[m_c.items[i].connection] = true;
        std::vector<std::string> links;
        for (std::size_t c = 0; c < m_c.connections.size(); ++c) {
            if (!used[c])
                continue;
            const std::string& link = m_c.connections[c].link;
            const auto found = std::find(links.begin(), links.end(), link);
            m_interface[c] = std::uint32_t(found - links.begin());
            if (found != links.end())
                continue;
            links.push_back(link);
            std::string body;
            put16(body, kLinkTypeRaw);
            put16(body, 0);
            put32(body, 0xFFFF); // snap length: a whole IPv4 packet
            if (!link.empty())
                putOption(body, kOptIfName, link);
            // A resolution byte of 9 with the top bit clear means units of 10^-9 s, so packet()
            // can store nanoseconds unscaled.
            putOption(body, kOptTsResol, std::string(1, char(9)));
            put32(body, kOptEnd);
            putBlock(m_out, kInterfaceDescription, body);
        }
    }

    static std::string commentText(const Comment& c) { return timeText(c.ns) + ' ' + c.text; }

    void packet(std::size_t connection, std::int64_t ns, const Segment& s)
    {
        const std::string data = ipPacket(s, m_ipId++);
        // A time before 1970 wraps to a large unsigned number here, and Interface::toNs casts it
        // back for resolution 9.
        const auto ts = static_cast<std::uint64_t>(ns);
        std::string body;
        put32(body, m_interface[connection]);
        put32(body, std::uint32_t(ts >> 32));
        put32(body, std::uint32_t(ts & 0xFFFFFFFF));
        put32(body, std::uint32_t(data.size()));
        put32(body, std::uint32_t(data.size()));
        body += data;
        pad4(body);
        bool options = false;
        // Packets and comments both come in time order, so one running index is enough: a comment
        // lands on the first packet that is not earlier than it. The end mark follows only if an
        // option was written.
        while (m_nextComment < m_commentsOnPackets && m_c.comments[m_comments[m_nextComment]].ns <= ns) {
            putOption(body, kOptComment, commentText(m_c.comments[m_comments[m_nextComment++]]));
            options = true;
        }
        if (options)
            put32(body, kOptEnd);
        putBlock(m_out, kEnhancedPacket, body);
    }

    // All packets of an item carry the item's time, which lets Parser::emit join the pieces of one
    // Data item again.
    void item(const Item& item)
    {
        const Connection& c = m_c.connections[item.connection];
        Tcp& tcp = m_tcp[item.connection];
        const Endpoint ends[2] = {c.client, c.server};
        const int from = item.kind == Kind::Open ? 0 : item.from == Side::Client ? 0 : 1;
        const auto send = [&](int side, std::uint8_t flags, const char* data, std::size_t size) {
            Segment s;
            s.from = ends[side];
            s.to = ends[1 - side];
            s.seq = tcp.next[side];
            s.ack = (flags & kAck) ? tcp.next[1 - side] : 0;
            s.flags = flags;
            s.data = data;
            s.size = size;
            packet(item.connection, item.ns, s);
            // SYN and FIN each take one sequence number although they carry no byte. The 32-bit
            // addition wraps as TCP's numbers do.
            tcp.next[side] += std::uint32_t(size) + ((flags & (kSyn | kFin)) ? 1 : 0);
        };

        // Initial sequence numbers near the 32-bit wrap, so that a few dozen
        // KiB of data exercise it; distinct per connection and per opening.
        const std::uint32_t isn = 0xFFFF0000u - std::uint32_t(item.connection) * 0x01000000u - tcp.opens * 0x00100000u;
        if (item.kind == Kind::Open) {
            ++tcp.opens;
            tcp.started = true;
            tcp.next[0] = isn;
            // The server starts 0x8000 above the client. Connection 1 gets 0xFEEF0000 and
            // 0xFEEF8000 on its second opening, as isn was computed before opens went up.
            tcp.next[1] = isn + 0x8000u;
            send(0, kSyn, nullptr, 0);
            send(1, kSyn | kAck, nullptr, 0);
            send(0, kAck, nullptr, 0);
            return;
        }
        if (!tcp.started) { // opened before the recorded span
            tcp.started = true;
            // No handshake is written, but the numbers go on as if there had been one, in which
            // each side's SYN used up a number.
            tcp.next[0] = isn + 1;
            tcp.next[1] = isn + 0x8000u + 1;
        }
        switch (item.kind) {
        case Kind::Open:
            break;
        case Kind::Data: {
            int segments = 0;
            // The last piece carries PSH and is acknowledged at once; the pieces before it are
            // acknowledged after each sixteenth. 17 pieces give 19 packets, with acknowledgements
            // behind the 16th and the 17th.
            for (std::size_t at = 0; at < item.bytes.size(); at += kMaxSegment) {
                const std::size_t size = std::min(kMaxSegment, item.bytes.size() - at);
                const bool last = at + size == item.bytes.size();
                send(from, kAck | (last ? kPsh : 0), item.bytes.data() + at, size);
                if (last || ++segments % kAckEvery == 0)
                    send(1 - from, kAck, nullptr, 0);
            }
            break;
        }
        case Kind::Close:
            // Ends one direction only; the other side's close is an item of its own.
            send(from, kFin | kAck, nullptr, 0);
            send(1 - from, kAck, nullptr, 0);
            break;
        case Kind::Reset:
            send(from, kRst | kAck, nullptr, 0);
            break;
        }
    }

    const Capture& m_c;
    std::vector<Tcp> m_tcp;
    std::vector<std::uint32_t> m_interface; // per connection
    std::vector<std::size_t> m_items;       // indices in time order
    std::vector<std::size_t> m_comments;    // indices in time order
    std::size_t m_commentsOnPackets = 0;    // the first ones of m_comments
    std::size_t m_nextComment = 0;
    std::uint16_t m_ipId = 1;
    std::string m_out;
};

// ---- reader ----------------------------------------------------------------

std::uint16_t be16(const unsigned char* p)
{
    return std::uint16_t(p[0] << 8 | p[1]);
}

std::uint32_t be32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    // A sum overflows only if both numbers have the same sign, so the sign of b alone tells which
    // limit was passed.
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return r;
}

struct Interface {
    std::uint16_t linkType = 0;
    std::string name;
    bool binary = false; // if_tsresol: units of 2^-exponent s, else 10^-exponent s
    // Microseconds, which hold for an interface without the if_tsresol option.
    unsigned exponent = 6;
    std::int64_t offsetSeconds = 0;

    std::int64_t toNs(std::uint64_t ts) const
    {
        std::int64_t ns = 0;
        if (binary) {
            // Shifting a 64-bit number by 64 or more is undefined, so for such exponents all of ts
            // is fraction. Exponent 1 and ts 3 give one second plus a half, 1500000000 ns.
            const std::uint64_t seconds = exponent >= 64 ? 0 : ts >> exponent;
            const std::uint64_t fraction = exponent >= 64 ? ts : ts & ((std::uint64_t(1) << exponent) - 1);
            const auto part = std::int64_t(std::ldexp(double(fraction), -int(exponent)) * 1e9);
            ns = saturatingAdd(seconds > std::uint64_t(INT64_MAX) ? INT64_MAX
                                                                  : saturatingMul(std::int64_t(seconds), kNsPerSecond),
                               part);
        } else if (exponent == 9) {
            ns = static_cast<std::int64_t>(ts);
        } else if (exponent < 9) {
            std::int64_t scale = 1;
            // Exponent 6 gives a scale of 1000, so 1500000 ticks become 1500000000 ns.
            for (unsigned i = exponent; i < 9; ++i)
                scale *= 10;
            ns = ts > std::uint64_t(INT64_MAX) ? INT64_MAX : saturatingMul(std::int64_t(ts), scale);
        } else {
            // Digits finer than a nanosecond are dropped, three of them for exponent 12. The test
            // of ts ends the loop early for exponents up to 127.
            for (unsigned i = 9; i < exponent && ts > 0; ++i)
                ts /= 10;
            ns = std::int64_t(ts);
        }
        return saturatingAdd(ns, saturatingMul(offsetSeconds, kNsPerSecond));
    }
};

struct Held {
    std::string bytes;
    std::int64_t ns = 0;
};

// One direction of a connection, in unwrapped sequence numbers: the 32-bit
// numbers continued past their wrap.
struct Stream {
    bool known = false;
    std::int64_t next = 0;              // the next byte due
    std::map<std::int64_t, Held> held;  // behind a hole, by where they start
    bool finSeen = false;
    std::int64_t finAt = 0;
    std::int64_t finNs = 0;
    bool closed = false;                // the FIN's place was reached

    std::int64_t unwrap(std::uint32_t seq) const
    {
        // Takes the continuation of seq that lies nearest to next, up to 2^31 either way. With
        // next 4294967280 (0xFFFFFFF0) and seq 0x10 the difference is 32 and the result
        // 4294967312; an older number gives a negative difference and a place before next.
        return next + static_cast<std::int32_t>(seq - static_cast<std::uint32_t>(next));
    }
};

// One TCP connection, from its SYN or its first packet seen until a new SYN between the same
// endpoints. connection stays -1 until emit() has a first item, so a flow of bare acknowledgements
// adds no connection to the capture.
struct Flow {
    Endpoint end[2]; // client, server
    std::string link;
    bool syn = false;
    std::uint32_t clientIsn = 0;
    bool reset = false;
    long connection = -1;
    Stream stream[2];
};

using FlowKey = std::pair<std::uint64_t, std::uint64_t>;

std::uint64_t endpointKey(const Endpoint& e)
{
    // The address fills bits 16 to 47 and the port the low 16, so different endpoints have
    // different keys: address 0x7F000001 with port 5020 gives 0x7F000001139C.
    return std::uint64_t(e.address) << 16 | e.port;
}

FlowKey flowKey(const Endpoint& a, const Endpoint& b)
{
    // The smaller key goes first, so packets of both directions find the same flow.
    const std::uint64_t ka = endpointKey(a), kb = endpointKey(b);
    return ka < kb ? FlowKey(ka, kb) : FlowKey(kb, ka);
}

// Reads one file in one run(). block() checks the frame of a block and hands it on; TCP data goes
// through packet(), segment(), take() and append() to emit(), the one place that adds items. m_in
// and m_p refer to the caller's bytes, which must outlive the parser.
class Parser
{
public:
    explicit Parser(const std::string& in)
        : m_in(in), m_p(reinterpret_cast<const unsigned char*>(in.data())), m_size(in.size())
    {
    }

    ParseResult run()
    {
        ParseResult r;
        if (start(r.error)) {
            std::size_t at = 0;
            while (at < m_size && block(at, r.error)) {
            }
        }
        // Also done after an error, so what was read before the damage is still handed over, with
        // ok false. Items stay in the order they were emitted; only the comments are sorted here.
        for (Flow& f : m_flows)
            finish(f);
        std::stable_sort(m_c.comments.begin(), m_c.comments.end(),
                         [](const Comment& a, const Comment& b) { return a.ns < b.ns; });
        r.ok = r.error.empty();
        r.capture = std::move(m_c);
        return r;
    }

private:
    // ---- blocks ----

    std::uint16_t u16(std::size_t at) const
    {
        return m_big ? std::uint16_t(m_p[at] << 8 | m_p[at + 1]) : std::uint16_t(m_p[at] | m_p[at + 1] << 8);
    }

    std::uint32_t u32(std::size_t at) const
    {
        return m_big ? be32(m_p + at)
                     : std::uint32_t(m_p[at]) | std::uint32_t(m_p[at + 1]) << 8 | std::uint32_t(m_p[at + 2]) << 16
                    | std::uint32_t(m_p[at + 3]) << 24;
    }

    std::uint64_t u64(std::size_t at) const
    {
        const std::uint64_t a = u32(at), b = u32(at + 4);
        return m_big ? a << 32 | b : b << 32 | a;
    }

    static std::string hex(std::uint32_t v)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", v);
        return text;
    }

    static std::string at(std::size_t pos) { return "byte " + std::to_string(pos) + ": "; }

    bool start(std::string& error)
    {
        if (m_size == 0) {
            error = "the file is empty";
            return false;
        }
        if (m_size >= 4) {
            const std::uint32_t magic = be32(m_p);
            for (std::uint32_t classic : {0xA1B2C3D4u, 0xD4C3B2A1u, 0xA1B23C4Du, 0x4D3CB2A1u}) {
                if (magic == classic) {
                    error = "a classic pcap (libpcap) file, not pcapng; save it as pcapng "
                            "(Wireshark: File > Save As, or editcap -F pcapng IN OUT)";
                    return false;
                }
            }
            if (magic == kSectionHeader)
                return true;
        }
        error = "not a pcapng file: it does not begin with a section header block";
        return false;
    }

    // Reads the block at `pos` and moves past it; false with error set when
    // the file is damaged there.
    bool block(std::size_t& pos, std::string& error)
    {
        const std::size_t left = m_size - pos;
        if (left < 12) {
            error = at(pos) + "the file ends inside a block (" + std::to_string(left) + " bytes left)";
            return false;
        }
        const std::uint32_t type = be32(m_p + pos); // its own reverse for a section header
        if (type == kSectionHeader) {
            // The byte order has to be settled before the length is read, since u32 depends on it,
            // and it may change with each section. The 12 bytes checked above make sure the magic
            // can be read.
            const std::uint32_t magic = be32(m_p + pos + 8);
            if (magic == kByteOrderMagic)
                m_big = true;
            else if (magic == 0x4D3C2B1A)
                m_big = false;
            else {
                error = at(pos) + "section header with byte-order magic " + hex(magic) + ", neither 1A2B3C4D nor its reverse";
                return false;
            }
        }
        const std::uint32_t length = u32(pos + 4);
        // At least 12 keeps the loop in run() moving on and puts the trailing length, read below,
        // inside the block.
        if (length < 12 || length % 4 != 0) {
            error = at(pos) + "block length " + std::to_string(length) + " is not a multiple of 4 of at least 12";
            return false;
        }
        if (length > left) {
            error = at(pos) + "the file ends inside a block of " + std::to_string(length) + " bytes ("
                + std::to_string(left) + " left)";
            return false;
        }
        if (u32(pos + length - 4) != length) {
            error = at(pos) + "block length " + std::to_string(length) + " at its start but "
                + std::to_string(u32(pos + length - 4)) + " at its end";
            return false;
        }
        const std::size_t body = pos + 8, end = pos + length - 4;
        bool good = true;
        switch (type == kSectionHeader ? kSectionHeader : u32(pos)) {
        case kSectionHeader: good = sectionHeader(pos, body, end, error); break;
        case kInterfaceDescription: good = interfaceDescription(pos, body, end, error); break;
        case kEnhancedPacket: good = enhancedPacket(pos, body, end, error); break;
        default: break; // statistics, name resolution, custom blocks...
        }
        // Moving on by the block's own length passes over types without a handler and over fields
        // a handler did not read.
        pos += length;
        return good;
    }

    // Calls take(code, offset, size) for each option in [from, to).
    template <typename Take>
    bool options(std::size_t pos, std::size_t from, std::size_t to, std::string& error, Take take) const
    {
        // The options may stop at an end mark or simply with their block. size leaves out the
        // padding, so a 5-byte value is followed by 3 bytes to skip; min keeps from within the
        // block if padding is missing.
        while (from < to) {
            if (to - from < 4) {
                error = at(pos) + "damaged options";
                return false;
            }
            const std::uint16_t code = u16(from), size = u16(from + 2);
            if (code == kOptEnd)
                return true;
            if (size > to - from - 4) {
                error = at(pos) + "an option runs past the end of its block";
                return false;
            }
            take(code, from + 4, std::size_t(size));
            from = std::min(to, from + 4 + ((std::size_t(size) + 3) & ~std::size_t(3)));
        }
        return true;
    }

    std::string text(std::size_t from, std::size_t size) const { return std::string(m_in, from, size); }

    void comment(const std::string& text, std::int64_t ns)
    {
        Comment c;
        // Text that starts with a time as Writer puts it keeps that time. Other text is taken
        // whole, with the time of its packet, or 0 when it comes from a section header.
        if (!splitTimeText(text, c.ns, c.text)) {
            c.ns = ns;
            c.text = text;
        }
        m_c.comments.push_back(std::move(c));
    }

    bool sectionHeader(std::size_t pos, std::size_t body, std::size_t end, std::string& error)
    {
        if (end - body < 16) {
            error = at(pos) + "section header too short";
            return false;
        }
        const std::uint16_t major = u16(body + 4);
        if (major != 1) {
            error = at(pos) + "pcapng version " + std::to_string(major) + "." + std::to_string(u16(body + 6))
                + ", only 1.x is read";
            return false;
        }
        // Interface numbers start again at 0 in each section, so old descriptions must not be
        // found by the packets to come. The flows are kept, and a connection may go on across
        // sections.
        m_interfaces.clear();
        return options(pos, body + 16, end, error, [&](std::uint16_t code, std::size_t from, std::size_t size) {
            const std::string value = text(from, size);
            const std::size_t prefix = sizeof kSettingsPrefix - 1;
            // The first application and the first settings found count for the whole file. A later
            // settings comment falls through to the last branch and becomes an ordinary comment.
            if (code == kOptUserAppl && m_c.application.empty())
                m_c.application = value;
            else if (code == kOptComment && value.compare(0, prefix, kSettingsPrefix) == 0 && m_c.settings.empty())
                m_c.settings = value.substr(prefix);
            else if (code == kOptComment)
                comment(value, 0);
        });
    }

    bool interfaceDescription(std::size_t pos, std::size_t body, std::size_t end, std::string& error)
    {
        if (end - body < 8) {
            error = at(pos) + "interface description too short";
            return false;
        }
        Interface i;
        i.linkType = u16(body);
        const bool good = options(pos, body + 8, end, error, [&](std::uint16_t code, std::size_t from, std::size_t size) {
            if (code == kOptIfName)
                i.name = text(from, size);
            else if (code == kOptTsResol && size >= 1) {
                // The top bit chooses between powers of two and of ten; the other seven bits are
                // the exponent.
                i.binary = m_p[from] & 0x80;
                i.exponent = m_p[from] & 0x7F;
            } else if (code == kOptTsOffset && size >= 8)
                i.offsetSeconds = static_cast<std::int64_t>(u64(from));
        });
        // Added whatever its link type is, so that the numbers of the interfaces behind it stay
        // right; packet() skips the types it cannot read.
        m_interfaces.push_back(std::move(i));
        return good;
    }

    bool enhancedPacket(std::size_t pos, std::size_t body, std::size_t end, std::string& error)
    {
        if (end - body < 20) {
            error = at(pos) + "packet block too short";
            return false;
        }
        const std::uint32_t id = u32(body);
        const std::uint64_t ts = std::uint64_t(u32(body + 4)) << 32 | u32(body + 8);
        const std::uint32_t captured = u32(body + 12);
        // The fixed fields take 20 bytes. The size check above keeps the subtraction from going
        // below zero, and no sum with the file's value is needed that might overflow.
        if (captured > end - body - 20) {
            error = at(pos) + "packet block too short for its " + std::to_string(captured) + " captured bytes";
            return false;
        }
        if (id >= m_interfaces.size()) {
            error = at(pos) + "packet on interface " + std::to_string(id) + ", but the section describes "
                + std::to_string(m_interfaces.size());
            return false;
        }
        const Interface& i = m_interfaces[id];
        const std::int64_t ns = i.toNs(ts);
        const std::size_t data = body + 20;
        // Options begin at the next 4-byte boundary: 61 captured bytes put them 64 bytes behind
        // the start of the data.
        const std::size_t optionsFrom = std::min(end, data + ((std::size_t(captured) + 3) & ~std::size_t(3)));
        if (!options(pos, optionsFrom, end, error, [&](std::uint16_t code, std::size_t from, std::size_t size) {
                if (code == kOptComment)
                    comment(text(from, size), ns);
            }))
            return false;
        packet(i, ns, m_p + data, captured);
        return true;
    }

    // ---- packets ----

    void packet(const Interface& i, std::int64_t ns, const unsigned char* p, std::size_t n)
    {
        std::size_t at = 0;
        // 0x0800 is IPv4. It stands for the link types that carry bare IP packets; the others read
        // the protocol from their own header.
        std::uint16_t protocol = 0x0800;
        switch (i.linkType) {
        case kLinkTypeRaw:
        case kLinkTypeIpv4:
            break;
        case kLinkTypeEthernet:
            if (n < 14)
                return skip();
            protocol = be16(p + 12);
            at = 14;
            // A VLAN tag puts 4 more bytes before the protocol, so the IP packet starts at 18
            // instead of 14.
            if (protocol == 0x8100 && n >= 18) {
                protocol = be16(p + 16);
                at = 18;
            }
            break;
        case kLinkTypeSll:
            if (n < 16)
                return skip();
            protocol = be16(p + 14);
            at = 16;
            break;
        case kLinkTypeSll2:
            if (n < 20)
                return skip();
            protocol = be16(p);
            at = 20;
            break;
        default:
            return skip();
        }
        const unsigned char* ip = p + at;
        const std::size_t available = n - at;
        if (protocol != 0x0800 || available < 20 || ip[0] >> 4 != 4)
            return skip();
        // The size of the data comes from the packet's own total length and not from what was
        // captured: Ethernet pads short frames, and the padding must not end up as TCP data.
        const std::size_t header = std::size_t(ip[0] & 0x0F) * 4, total = be16(ip + 2);
        if (header < 20 || total < header + 20 || total > available)
            return skip(); // cut short by the snap length or damaged
        // 0x3FFF covers the more-fragments bit and the offset but not don't-fragment, which
        // Writer's own packets set.
        if ((be16(ip + 6) & 0x3FFF) != 0 || ip[9] != 6)
            return skip(); // a fragment, or not TCP
        const unsigned char* tcp = ip + header;
        const std::size_t tcpSize = total - header, tcpHeader = std::size_t(tcp[12] >> 4) * 4;
        if (tcpHeader < 20 || tcpHeader > tcpSize)
            return skip();
        Endpoint from, to;
        from.address = be32(ip + 12);
        to.address = be32(ip + 16);
        from.port = be16(tcp);
        to.port = be16(tcp + 2);
        segment(i.name, ns, from, to, be32(tcp + 4), tcp[13],
                std::string(reinterpret_cast<const char*>(tcp + tcpHeader), tcpSize - tcpHeader));
    }

    // Counted and otherwise ignored: a packet that cannot be used does not stop the reading.
    void skip() { ++m_c.skippedPackets; }

    Flow& newFlow(const FlowKey& key, const Endpoint& client, const Endpoint& server, const std::string& link)
    {
        m_flows.emplace_back();
        Flow& f = m_flows.back();
        f.end[0] = client;
        f.end[1] = server;
        f.link = link;
        // Takes the place of an older flow between the same endpoints in the index. That flow
        // stays in m_flows, where its items have already been emitted.
        m_index[key] = m_flows.size() - 1;
        return f;
    }

    void segment(const std::string& link, std::int64_t ns, const Endpoint& from, const Endpoint& to,
                 std::uint32_t seq, std::uint8_t flags, std::string payload)
    {
        const bool syn = flags & kSyn, ack = flags & kAck;
        const FlowKey key = flowKey(from, to);
        const auto found = m_index.find(key);
        Flow* f = found == m_index.end() ? nullptr : &m_flows[found->second];
        if (syn && !ack) {
            // The same client with the same initial number is a repeat. Any other SYN means the
            // ports are used again, so the old flow is finished first and its held bytes come out
            // before the new Open.
            if (f && !f->reset && f->syn && f->end[0] == from && f->clientIsn == seq)
                return; // the SYN again
            if (f)
                finish(*f);
            f = &newFlow(key, from, to, link);
            f->syn = true;
            f->clientIsn = seq;
            emit(*f, Kind::Open, 0, ns);
        } else if (!f) {
            // Without the SYN only the ports can tell: servers listen on low
            // ones (5020, 32001, 32002), clients get them from the
            // ephemeral range above. A file written from such a guess
            // reads back the same.
            const bool fromServer = from.port < to.port || (from.port == to.port && from.address < to.address);
            f = fromServer ? &newFlow(key, to, from, link) : &newFlow(key, from, to, link);
        }
        // After a reset nothing more is taken until a new SYN opens another flow.
        if (f->reset)
            return;

        const int side = f->end[0] == from ? 0 : 1;
        Stream& s = f->stream[side];
        if (!s.known) {
            s.known = true;
            // The first packet seen sets where the stream begins; bytes from before it that arrive
            // later count as old in take(). A SYN uses up one number, so data starts one behind
            // it.
            s.next = std::int64_t(seq) + (syn ? 1 : 0);
        }
        const std::int64_t start = s.unwrap(seq) + (syn ? 1 : 0);
        const std::int64_t size = std::int64_t(payload.size());
        if (size > 0)
            take(*f, side, start, std::move(payload), ns);
        if ((flags & kFin) && !s.closed) {
            // The FIN stands behind the packet's own data and may arrive while earlier bytes are
            // missing. It is only noted here, and deliver() closes once its place is reached.
            s.finSeen = true;
            s.finAt = start + size;
            s.finNs = ns;
            deliver(*f, side, ns);
        }
        if (flags & kRst) {
            // Bytes waiting behind holes go out first, so that Reset is the flow's last item.
            finish(*f);
            emit(*f, Kind::Reset, side, ns);
            f->reset = true;
        }
    }

    void take(Flow& f, int side, std::int64_t start, std::string bytes, std::int64_t ns)
    {
        Stream& s = f.stream[side];
        const std::int64_t end = start + std::int64_t(bytes.size());
        // With next at 100, bytes 80 to 99 are old and dropped, bytes 120 to 129 wait behind a
        // hole, and bytes 90 to 109 lose their first ten and go out.
        if (s.closed || end <= s.next)
            return; // after the FIN, or sent before
        if (start > s.next) {
            Held& h = s.held[start];
            // Of two segments that start alike the longer one stays; on a plain repeat the first
            // keeps its bytes and its time.
            if (bytes.size() > h.bytes.size())
                h = Held {std::move(bytes), ns};
            return;
        }
        bytes.erase(0, std::size_t(s.next - start));
        append(f, side, std::move(bytes), ns);
        deliver(f, side, ns);
    }

    // Bytes that start at the next one due.
    void append(Flow& f, int side, std::string bytes, std::int64_t ns)
    {
        Stream& s = f.stream[side];
        if (s.finSeen) {
            // Nothing is taken from beyond the FIN's place: with next at 100 and the FIN at 105,
            // ten bytes are cut to five.
            if (s.finAt <= s.next)
                return;
            if (std::int64_t(bytes.size()) > s.finAt - s.next)
                bytes.resize(std::size_t(s.finAt - s.next));
        }
        s.next += std::int64_t(bytes.size());
        emit(f, Kind::Data, side, ns, std::move(bytes));
    }

    // Hands over what the stream now holds without a hole, then its FIN.
    void deliver(Flow& f, int side, std::int64_t ns)
    {
        Stream& s = f.stream[side];
        // Held pieces that are now due get the time of the packet that filled the hole, unlike in
        // finish(), where each keeps its own.
        while (!s.closed && !s.held.empty() && s.held.begin()->first <= s.next)
            appendHeld(f, side, s.held.extract(s.held.begin()), ns);
        closeIfDue(f, side, ns);
    }

    void appendHeld(Flow& f, int side, std::map<std::int64_t, Held>::node_type node, std::int64_t ns)
    {
        Stream& s = f.stream[side];
        const std::int64_t start = node.key();
        std::string& bytes = node.mapped().bytes;
        // Expects start to be at or before next, which both callers see to; otherwise the count
        // given to erase would wrap. A piece that other bytes have covered in the meantime is
        // dropped.
        if (start + std::int64_t(bytes.size()) > s.next) {
            bytes.erase(0, std::size_t(s.next - start));
            append(f, side, std::move(bytes), ns);
        }
    }

    void closeIfDue(Flow& f, int side, std::int64_t ns)
    {
        Stream& s = f.stream[side];
        if (!s.finSeen || s.closed || s.finAt > s.next)
            return;
        // The FIN takes a sequence number of its own. closed then keeps a repeated FIN from making
        // a second Close.
        if (s.finAt == s.next)
            ++s.next;
        s.closed = true;
        s.held.clear();
        emit(f, Kind::Close, side, ns);
    }

    // No more packets for this connection: what waits behind holes goes out,
    // each with its own time, and the holes count as lost.
    void finish(Flow& f)
    {
        // run() calls this again for flows that ended earlier; nothing is held by then and a due
        // FIN is already closed, so nothing is emitted twice.
        for (int side = 0; side < 2; ++side) {
            Stream& s = f.stream[side];
            while (!s.held.empty()) {
                const auto first = s.held.begin();
                if (s.finSeen && first->first >= s.finAt)
                    break;
                if (first->first > s.next) {
                    // With next at 100 and the first held piece at 120, 20 bytes count as lost.
                    // Moving next to 120 also meets what appendHeld expects.
                    m_c.lostBytes += std::uint64_t(first->first - s.next);
                    s.next = first->first;
                }
                const std::int64_t ns = first->second.ns;
                appendHeld(f, side, s.held.extract(first), ns);
            }
            s.held.clear();
            // Bytes missing right before the FIN are lost too. next is moved up to the FIN, as
            // closeIfDue would otherwise go on waiting for them.
            if (s.finSeen && !s.closed && s.finAt > s.next) {
                m_c.lostBytes += std::uint64_t(s.finAt - s.next);
                s.next = s.finAt;
            }
            closeIfDue(f, side, s.finNs);
        }
    }

    void emit(Flow& f, Kind kind, int side, std::int64_t ns, std::string bytes = {})
    {
        // A connection gets its number with its first item, so the capture lists connections in
        // the order of their first items.
        if (f.connection < 0) {
            f.connection = long(m_c.connections.size());
            m_c.connections.push_back(Connection {f.end[0], f.end[1], f.link});
        }
        const auto connection = std::size_t(f.connection);
        const Side from = side == 0 ? Side::Client : Side::Server;
        if (kind == Kind::Data && !m_c.items.empty()) {
            Item& last = m_c.items.back();
            // Joins neighbours only: same connection, side and time, with no other item between
            // them. The segments Writer made of one Data item come back as one; two Data items of
            // equal time do so as well.
            if (last.kind == Kind::Data && last.connection == connection && last.from == from && last.ns == ns) {
                last.bytes += bytes;
                return;
            }
        }
        m_c.items.push_back(Item {kind, ns, connection, from, std::move(bytes)});
    }

    const std::string& m_in;
    const unsigned char* m_p;
    std::size_t m_size;
    bool m_big = false;
    std::vector<Interface> m_interfaces;
    std::deque<Flow> m_flows; // stays where it is while more are added
    std::map<FlowKey, std::size_t> m_index; // the latest flow of each address pair
    Capture m_c;
};

} // namespace

std::string writeCapture(const Capture& capture)
{
    return Writer(capture).run();
}

ParseResult parseCapture(const std::string& bytes)
{
    return Parser(bytes).run();
}

} // namespace pcapng
