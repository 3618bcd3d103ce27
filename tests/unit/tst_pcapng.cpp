// The black box's pcapng file: what the writer makes reads back as the same
// connections, bytes and comments, and its packets hold up on their own
// (checksums, sequence and acknowledgement numbers, read here by hand) and
// in tshark; captures other tools write, in other framings and byte orders,
// read too; a damaged or foreign file gives a reason.
#include "protocol/pcapng.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <map>
#include <set>

using namespace pcapng;

namespace {

constexpr std::int64_t kT0 = 1765929600000000000; // 2025-12-17T00:00:00Z
constexpr std::int64_t kMs = 1000000;

// Addresses are plain numbers with the first part in the highest byte: 0x7F000005 is 127.0.0.5.
constexpr std::uint32_t kBridge = 0x7F000001;
constexpr std::uint32_t kRobot = 0x7F000002;
constexpr std::uint32_t kSensor = 0x7F000005;

Endpoint ep(std::uint32_t address, std::uint16_t port)
{
    Endpoint e;
    e.address = address;
    e.port = port;
    return e;
}

// The client comes first, then the server. The robot connects to the bridge, while on the other
// two links the bridge is the client.
const Connection kRobotLink {ep(kRobot, 49152), ep(kBridge, 5020), "robot"};
const Connection kCommandLink {ep(kBridge, 50001), ep(kSensor, 32001), "command"};
const Connection kDataLink {ep(kBridge, 50002), ep(kSensor, 32002), "data"};

// The connection is an index into the capture's list of connections, so the items of a test only
// make sense together with that list.
Item item(Kind kind, std::size_t connection, Side from, std::int64_t ns, std::string bytes = {})
{
    return Item {kind, ns, connection, from, std::move(bytes)};
}
// The client is the side that opens, so there is no side to give here.
Item opened(std::size_t c, std::int64_t ns) { return item(Kind::Open, c, Side::Client, ns); }
Item data(std::size_t c, Side from, std::int64_t ns, std::string bytes) { return item(Kind::Data, c, from, ns, std::move(bytes)); }
Item closed(std::size_t c, Side from, std::int64_t ns) { return item(Kind::Close, c, from, ns); }
Item reset(std::size_t c, Side from, std::int64_t ns) { return item(Kind::Reset, c, from, ns); }

// Bytes that differ from one position to the next, so that a piece out of
// place shows.
std::string pattern(std::size_t size, std::uint32_t seed)
{
    std::string s(size, '\0');
    // The same seed gives the same bytes on each run, and the multiplication may overflow as the
    // type is unsigned. Bits 16 to 23 are taken because the lowest bits of such a generator repeat
    // after a few steps.
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return s;
}

QString text(const Endpoint& e)
{
    // The shift binds tighter than the mask, so each part is moved down first and then cut to 8
    // bits.
    return QString("%1.%2.%3.%4:%5").arg(e.address >> 24).arg(e.address >> 16 & 0xFF).arg(e.address >> 8 & 0xFF)
        .arg(e.address & 0xFF).arg(e.port);
}

QString describe(const Connection& c)
{
    return QString::fromStdString(c.link) + " " + text(c.client) + " > " + text(c.server);
}

// "@<time since kT0 in steps> c<connection> <side> <kind or bytes>"; short
// printable data as text, other short data in hex, long data by size and hash.
QString describe(const Item& i, std::int64_t step)
{
    const std::int64_t t = i.ns - kT0;
    // A time that is no whole number of steps is given in nanoseconds instead of being rounded, so
    // a small error in a time stamp cannot hide. With steps of 125 ms, 375000000 becomes "@3" and
    // 375000001 "@375000001ns".
    QString s = t % step == 0 ? QString("@%1").arg(t / step) : QString("@%1ns").arg(t);
    s += QString(" c%1 %2 ").arg(i.connection).arg(i.from == Side::Client ? "client" : "server");
    switch (i.kind) {
    case Kind::Open: return s + "open";
    case Kind::Close: return s + "close";
    case Kind::Reset: return s + "reset";
    case Kind::Data: break;
    }
    const QByteArray b = QByteArray::fromStdString(i.bytes);
    // A failed comparison prints these texts, so long data is cut down to its size and a hash. The
    // hash only has to be the same for the same bytes on both sides.
    if (b.size() > 32) {
        std::uint64_t h = 1469598103934665603ull;
        for (char c : i.bytes)
            h = (h ^ std::uint8_t(c)) * 1099511628211ull;
        return s + QString("%1 bytes #%2").arg(b.size()).arg(h, 16, 16, QChar('0'));
    }
    // One control character, such as the line end of a command, is enough to turn the whole data
    // to hex.
    const bool printable = std::all_of(b.begin(), b.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    return s + (printable ? "'" + QString(b) + "'" : QString(b.toHex(' ')));
}

// Connections first, then items.
QStringList describe(const Capture& c, std::int64_t step)
{
    QStringList lines;
    for (std::size_t i = 0; i < c.connections.size(); ++i)
        lines << QString("c%1 %2").arg(i).arg(describe(c.connections[i]));
    for (const Item& i : c.items)
        lines << describe(i, step);
    return lines;
}

QStringList describe(const std::vector<Comment>& comments)
{
    QStringList lines;
    for (const Comment& c : comments)
        lines << QString("@%1ns %2").arg(c.ns - kT0).arg(QString::fromStdString(c.text));
    return lines;
}

// ---- the writer's file read by hand ----------------------------------------

std::uint32_t le32(const std::string& s, std::size_t at)
{
    // The step through uint8_t matters: a char may be signed, and bytes from 0x80 up would
    // otherwise spread ones over the higher bits.
    return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8
        | std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

// Overwrites four bytes in place; the damaged files are made from a good one with it.
void setLe32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = char(v >> (8 * i));
}

// Network byte order, for up to four bytes; more would push the first ones out of the result.
std::uint32_t be(const QByteArray& a, int at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | std::uint8_t(a[at + i]);
    return v;
}

// The Internet checksum's sum, folded: 0xFFFF over data holding a correct checksum.
std::uint32_t onesSum(const QByteArray& a, std::uint32_t sum = 0)
{
    // An odd last byte counts as the high half of a word whose low half is 0. The sum passed in
    // lets a checksum go on from one piece to the next, as long as the pieces before have an even
    // size.
    for (int i = 0; i < a.size(); i += 2)
        sum += std::uint32_t(std::uint8_t(a[i])) << 8 | (i + 1 < a.size() ? std::uint8_t(a[i + 1]) : 0);
    // Carries out of the low 16 bits are added back in, again until none is left.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// One packet block: the interface it names, its time and the whole IP packet, as the file has no
// link-layer header.
struct Packet {
    std::uint32_t interface = 0;
    std::int64_t ns = 0;
    QByteArray ip;
    QStringList comments;
};

// The parts of the file the checks need. A packet's interface number is an index into
// interfaceNames.
struct File {
    QStringList application, sectionComments, interfaceNames;
    QVector<Packet> packets;
};

// Little-endian blocks, as the writer makes them, without the reader's code.
bool walk(const std::string& s, File& f)
{
    std::size_t at = 0;
    // 12 bytes are the smallest block: type, length, and the length again at the end.
    while (at + 12 <= s.size()) {
        const std::uint32_t type = le32(s, at), length = le32(s, at + 4);
        // The order counts: the closing length may be read only once the block is known to lie
        // within the file. A length below 12 has to fail, since one of 0 would keep the loop in
        // place.
        if (length < 12 || length % 4 || at + length > s.size() || le32(s, at + length - 4) != length)
            return false;
        const std::size_t body = at + 8, end = at + length - 4;
        QStringList comments, names, applications;
        // Fills the three lists of the current block from its options, starting at o. The code is
        // in the low half of the first word and the size in the high half. Code 0 ends the list,
        // and so does the end of the block.
        const auto options = [&](std::size_t o) {
            while (o + 4 <= end) {
                const std::uint32_t code = le32(s, o) & 0xFFFF, size = le32(s, o) >> 16;
                if (code == 0)
                    break;
                const QString value = QString::fromStdString(s.substr(o + 4, size));
                if (code == 1)
                    comments << value;
                else if (code == 2)
                    names << value;
                else if (code == 4)
                    applications << value;
                // The size leaves out the padding, so a value of 5 bytes takes 4 + 8 = 12 bytes
                // with its header.
                o += 4 + (size + 3) / 4 * 4;
            }
        };
        if (type == 0x0A0D0D0A) {
            // In the other byte order the magic would read differently and fail: the writer is
            // held to little-endian.
            if (le32(s, body) != 0x1A2B3C4D)
                return false;
            // Before the options come the magic, the version and the section's length, 4 + 4 + 8
            // bytes.
            options(body + 16);
            f.application = applications;
            f.sectionComments = comments;
        } else if (type == 1) {
            // The link type takes two bytes and the reserved field after it two more; reading both
            // as one word also checks that the second is 0.
            if (le32(s, body) != 101) // LINKTYPE_RAW
                return false;
            options(body + 8);
            // An interface without a name adds an empty one, so the numbers still match the
            // positions in the list.
            f.interfaceNames << names.value(0);
        } else if (type == 6) {
            Packet p;
            p.interface = le32(s, body);
            // The high half comes first. The value is taken as nanoseconds as it stands, so the
            // comparison of times relies on the writer's interfaces counting in them.
            p.ns = std::int64_t(std::uint64_t(le32(s, body + 4)) << 32 | le32(s, body + 8));
            const std::uint32_t size = le32(s, body + 12);
            // The captured and the original length must agree: the writer leaves nothing of a
            // packet out.
            if (le32(s, body + 16) != size)
                return false;
            p.ip = QByteArray::fromStdString(s.substr(body + 20, size));
            // The packet is padded to a multiple of 4, and its options start after the padding.
            options(body + 20 + (size + 3) / 4 * 4);
            p.comments = comments;
            f.packets << p;
        } else {
            // The writer makes these three kinds of block; another one counts as a fault here,
            // though the format allows it.
            return false;
        }
        at += length;
    }
    // Fewer than 12 bytes left over also make the file wrong.
    return at == s.size();
}

QByteArray flowKey(const QByteArray& ip, bool reverse)
{
    // With an IP header of 20 bytes the addresses are at 12 and 16 and the ports at 20 and 22. The
    // reversed key of a packet equals the plain key of the packets that go the other way.
    const QByteArray src = ip.mid(12, 4) + ip.mid(20, 2), dst = ip.mid(16, 4) + ip.mid(22, 2);
    return reverse ? dst + src : src + dst;
}

// Each packet: IPv4 and TCP checksums correct, no segment above the
// maximum; per direction every sequence number continues the last one and
// every acknowledgement names the other side's next byte.
void checkPackets(const File& f)
{
    // For each direction, the sequence number its next packet must have.
    std::map<QByteArray, std::uint32_t> next;
    for (const Packet& p : f.packets) {
        const QByteArray& ip = p.ip;
        // An IP and a TCP header of 20 bytes each, both without options; all positions below rely
        // on that.
        QVERIFY(ip.size() >= 40);
        QCOMPARE(int(std::uint8_t(ip[0])), 0x45);
        QCOMPARE(int(be(ip, 2, 2)), ip.size());
        QCOMPARE(onesSum(ip.left(20)), 0xFFFFu);
        // The TCP checksum also covers the two addresses, a zero, the protocol number and the TCP
        // length. These are 12 bytes, an even number, so the sum can go on into the segment.
        QByteArray pseudo = ip.mid(12, 8);
        pseudo += char(0);
        pseudo += char(6);
        pseudo += char((ip.size() - 20) >> 8);
        pseudo += char((ip.size() - 20) & 0xFF);
        QCOMPARE(onesSum(ip.mid(20), onesSum(pseudo)), 0xFFFFu);
        const std::uint32_t payload = std::uint32_t(ip.size() - 40);
        QVERIFY(payload <= kMaxSegment);

        const std::uint32_t seq = be(ip, 24, 4), ack = be(ip, 28, 4), flags = std::uint8_t(ip[33]);
        const bool syn = flags & 0x02, fin = flags & 0x01, hasAck = flags & 0x10;
        const QByteArray mine = flowKey(ip, false), theirs = flowKey(ip, true);
        // A first SYN starts both directions afresh. The other side's old number has to go, or its
        // answer would be measured against the connection that had these ports before.
        if (syn && !hasAck) { // a new connection on these ports
            next.erase(theirs);
            next[mine] = seq;
        }
        // A direction seen for the first time sets its own start, as for a connection opened
        // before the recorded span.
        if (next.count(mine))
            QCOMPARE(seq, next[mine]);
        // SYN and FIN take up one sequence number each, though they carry no data. The sum wraps
        // at 32 bits, just as the numbers themselves do.
        next[mine] = seq + payload + (syn || fin ? 1 : 0);
        // An acknowledgement may name the other side's next byte before that side has sent
        // anything; it then fixes where that side has to begin.
        if (hasAck) {
            if (next.count(theirs))
                QCOMPARE(ack, next[theirs]);
            else
                next[theirs] = ack;
        }
    }
}

// A comment rides on the first packet at or after its time; one later than
// every packet on the section header.
void checkCommentPlaces(const File& f, const Capture& c)
{
    // Comments are found by their text, so two with the same text in one capture could not be told
    // apart.
    std::map<QString, std::int64_t> when;
    for (const Comment& k : c.comments)
        when[QString::fromStdString(k.text)] = k.ns;
    for (int i = 0; i < f.packets.size(); ++i) {
        for (const QString& k : f.packets[i].comments) {
            // The writer puts the time before the text: "2025-12-17T00:00:00.001000000Z" and a
            // space are 31 characters. at() throws for a text that the capture does not have.
            const std::int64_t ns = when.at(k.mid(31));
            QVERIFY2(ns <= f.packets[i].ns, qPrintable(k));
            // The packet before must be earlier than the comment; otherwise the comment belonged
            // on that one.
            QVERIFY2(i == 0 || ns > f.packets[i - 1].ns, qPrintable(k));
        }
    }
    for (const QString& k : f.sectionComments) {
        // The settings are stored as a section comment too, without a time, so there is no place
        // to check.
        if (k.startsWith("settings: "))
            continue;
        // A comment may stand here if no packet follows it. In a file without packets that goes
        // for all of them.
        QVERIFY2(f.packets.isEmpty() || when.at(k.mid(31)) > f.packets.back().ns, qPrintable(k));
    }
}

// ---- captures as other tools write them ------------------------------------

// pcapng blocks in either byte order.
class Builder
{
public:
    // Each call appends one block to bytes and returns the builder, so calls can be chained in
    // file order. Nothing is checked, which lets the tests build files that are wrong on purpose.
    explicit Builder(bool big) : m_big(big) {}

    Builder& section(std::uint16_t major = 1, const std::string& options = {})
    {
        std::string b;
        put32(b, 0x1A2B3C4D);
        put16(b, major);
        put16(b, 0);
        // The section's length in 64 bits, all ones: not given, so a reader has to go from block
        // to block.
        put32(b, 0xFFFFFFFF);
        put32(b, 0xFFFFFFFF);
        return block(0x0A0D0D0A, b + options);
    }
    Builder& interface(std::uint16_t linkType, const std::string& name, int tsresol)
    {
        std::string b;
        put16(b, linkType);
        put16(b, 0);
        put32(b, 262144);
        b += option(2, name);
        // A negative tsresol leaves the option out; the format then means microseconds. The zero
        // word after it ends the options.
        if (tsresol >= 0)
            b += option(9, std::string(1, char(tsresol)));
        put32(b, 0);
        return block(1, b);
    }
    // A captured length other than 0xFFFFFFFF is written in place of the frame's true size, to
    // make a block that claims more than it holds.
    Builder& packet(std::uint32_t interface, std::uint64_t ts, const std::string& frame, const std::string& comment = {},
                    std::uint32_t captured = 0xFFFFFFFF)
    {
        std::string b;
        put32(b, interface);
        put32(b, std::uint32_t(ts >> 32));
        put32(b, std::uint32_t(ts));
        put32(b, captured == 0xFFFFFFFF ? std::uint32_t(frame.size()) : captured);
        put32(b, std::uint32_t(frame.size()));
        b += frame;
        pad(b);
        if (!comment.empty()) {
            b += option(1, comment);
            put32(b, 0);
        }
        return block(6, b);
    }
    // The body is taken by value because it is padded here. The length stands before and after it
    // and counts the padding: a body of 6 bytes gives 8 + 12 = 20.
    Builder& block(std::uint32_t type, std::string body)
    {
        pad(body);
        put32(bytes, type);
        put32(bytes, std::uint32_t(body.size() + 12));
        bytes += body;
        put32(bytes, std::uint32_t(body.size() + 12));
        return *this;
    }
    std::string option(std::uint16_t code, const std::string& value) const
    {
        std::string o;
        put16(o, code);
        // The size is that of the bare value. The header has 4 bytes, so padding the whole option
        // also lines up the value.
        put16(o, std::uint16_t(value.size()));
        o += value;
        pad(o);
        return o;
    }

    std::string bytes;

private:
    // The outer remainder turns a padding of 4 into 0 when the size is already a multiple of 4.
    static void pad(std::string& s) { s.append((4 - s.size() % 4) % 4, '\0'); }
    void put16(std::string& s, std::uint16_t v) const
    {
        s += char(m_big ? v >> 8 : v & 0xFF);
        s += char(m_big ? v & 0xFF : v >> 8);
    }
    void put32(std::string& s, std::uint32_t v) const
    {
        // The halves are swapped here and the bytes within each by put16(); both are needed for a
        // full change of byte order.
        put16(s, std::uint16_t(m_big ? v >> 16 : v & 0xFFFF));
        put16(s, std::uint16_t(m_big ? v & 0xFFFF : v >> 16));
    }

    bool m_big;
};

// Appends the lowest bytes of v with the highest of them first, as packet headers have them
// whatever the byte order of the file around them.
void net(std::string& s, std::uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s += char(v >> (8 * i));
}

// An IPv4 packet with TCP (or another protocol) inside, checksums left 0 as
// a capture of loopback has them.
std::string ipPacket(const Endpoint& from, const Endpoint& to, std::uint32_t seq, std::uint8_t flags,
                     const std::string& payload, std::uint8_t protocol = 6)
{
    std::string tcp;
    net(tcp, from.port, 2);
    net(tcp, to.port, 2);
    if (protocol == 6) {
        net(tcp, seq, 4);
        net(tcp, 0, 4); // the reader goes by sequence numbers only
        // The upper four bits give the header's size in words: 5 words are 20 bytes, so there are
        // no options.
        net(tcp, 0x50, 1);
        net(tcp, flags, 1);
        net(tcp, 0xFFFF, 2);
        // The checksum and the urgent pointer, two bytes each.
        net(tcp, 0, 4);
    } else {
        // The ports are followed by a length and a checksum, as in UDP. The length counts the 8
        // bytes of this header too.
        net(tcp, std::uint32_t(8 + payload.size()), 2);
        net(tcp, 0, 2);
    }
    std::string ip;
    // Version 4 and a header of 5 words, then the type of service.
    net(ip, 0x4500, 2);
    net(ip, std::uint32_t(20 + tcp.size() + payload.size()), 2);
    net(ip, 0, 2);
    // The "do not fragment" flag with offset 0, so the packet is complete in itself.
    net(ip, 0x4000, 2);
    net(ip, 64, 1);
    net(ip, protocol, 1);
    net(ip, 0, 2);
    net(ip, from.address, 4);
    net(ip, to.address, 4);
    return ip + tcp + payload;
}

// The link-layer header before an IPv4 (ethertype 0x0800) or other packet.
std::string framed(const QString& framing, const std::string& packet, std::uint16_t ethertype = 0x0800)
{
    std::string h;
    if (framing == "ethernet" || framing == "vlan") {
        // Two hardware addresses of 6 bytes, left at 0.
        h.assign(12, '\0');
        // The VLAN tag comes before the real ethertype: 0x8100 marks it and 5 is the VLAN's
        // number. A reader has to step over these 4 bytes.
        if (framing == "vlan")
            net(h, 0x81000005, 4);
    } else if (framing == "sll") {
        net(h, 0, 2);      // to us
        net(h, 772, 2);    // ARPHRD_LOOPBACK
        net(h, 6, 2);
        h.append(8, '\0');
    } else if (framing == "sll2") {
        // Version 2 has the ethertype at the front and not at the end, so this branch returns by
        // itself and does not reach the common end.
        net(h, ethertype, 2);
        net(h, 0, 2);
        net(h, 1, 4); // interface index
        net(h, 772, 2);
        net(h, 0, 1);
        net(h, 6, 1);
        h.append(8, '\0');
        return h + packet;
    } else {
        return packet; // raw, ipv4
    }
    net(h, ethertype, 2);
    return h + packet;
}

// Has to go with framed(): the number tells the reader which header to expect. Ethernet with and
// without a VLAN tag shares the number 1, so the tag must be found in the packet.
std::uint16_t linkType(const QString& framing)
{
    if (framing == "sll")
        return 113;
    if (framing == "sll2")
        return 276;
    if (framing == "raw")
        return 101;
    if (framing == "ipv4")
        return 228;
    return 1;
}

// One TCP segment of a script: who sends it, when (ms after kT0), what.
struct Seg {
    // Several segments may have the same time, and the script's order is the order in the file,
    // which need not be that of the sequence numbers.
    std::int64_t ms;
    bool fromServer;
    std::uint32_t seq;
    std::uint8_t flags;
    std::string payload;
};
using Script = std::vector<Seg>;

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;
// The server has the lower of the two ports, which decides the roles when no SYN was captured.
const Endpoint kClient = ep(kBridge, 45000), kServer = ep(kBridge, 32002);

std::string ipOf(const Seg& s)
{
    return ipPacket(s.fromServer ? kServer : kClient, s.fromServer ? kClient : kServer, s.seq, s.flags, s.payload);
}

// A small valid file of the writer: robot opens, sends, closes.
Capture smallCapture()
{
    Capture c;
    c.connections = {kRobotLink};
    // The length is given because the data has a zero byte in it, where a plain C string would
    // end. The tests of damaged files count on these three items.
    c.items = {opened(0, kT0), data(0, Side::Client, kT0 + kMs, std::string("\x01\x01\x06\x00", 4)),
               closed(0, Side::Client, kT0 + 2 * kMs)};
    return c;
}

} // namespace

// Lets whole captures, and scripts of segments, be columns of the test tables.
Q_DECLARE_METATYPE(pcapng::Capture)
Q_DECLARE_METATYPE(Script)

class TestPcapng : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<Capture>("capture");
        // The length keeps the two zero bytes at the end of the request.
        const std::string request("\x01\x06\x00\x00", 4), reply = pattern(14, 1);

        Capture c;
        c.application = "ombrixYaskawaInterface 2.0.1";
        c.settings = "ScannerIP=127.0.0.5 DefaultProject=2 DebugLog=0";
        c.connections = {kRobotLink};
        // The odd 250000, 1 and 80000 ns are there to show that times survive to the nanosecond
        // and are not cut to microseconds.
        c.items = {opened(0, kT0), data(0, Side::Client, kT0 + kMs, request),
                   data(0, Side::Server, kT0 + kMs + 250000, reply), data(0, Side::Client, kT0 + 3 * kMs, request),
                   data(0, Side::Server, kT0 + 3 * kMs + 1, reply), closed(0, Side::Client, kT0 + 4 * kMs),
                   closed(0, Side::Server, kT0 + 4 * kMs + 80000)};
        QTest::newRow("handshake, data both ways, FIN both ways") << c;

        c = Capture();
        c.connections = {kDataLink, kCommandLink};
        // Neither connection has an open item, and reading must not invent one. The data link is
        // listed first because it also appears first; the connection numbers are part of what is
        // compared.
        c.items = {data(0, Side::Server, kT0, "0,1.25,-3.5,4,0.5,12;"),
                   data(1, Side::Client, kT0 + kMs, "<Device_Acquisition state=\"on\"/>\r\n"),
                   data(1, Side::Server, kT0 + 2 * kMs, "<reply ok/>"), data(0, Side::Server, kT0 + 3 * kMs, "1,0,0;"),
                   closed(0, Side::Server, kT0 + 5 * kMs)};
        QTest::newRow("opened before the recorded span") << c;

        c = Capture();
        c.connections = {kRobotLink, kCommandLink};
        // The first connection consists of a reset alone. The second is reset by the client after
        // the server's close, and both items must come back.
        c.items = {reset(0, Side::Client, kT0), opened(1, kT0 + kMs), data(1, Side::Client, kT0 + 2 * kMs, "<x/>"),
                   closed(1, Side::Server, kT0 + 3 * kMs), reset(1, Side::Client, kT0 + 4 * kMs)};
        QTest::newRow("resets: alone, and after the peer's FIN") << c;

        c = Capture();
        c.connections = {kDataLink};
        // 100000 bytes need several segments, kMaxSegment bytes fill one, and one byte more needs
        // a second. Each has to come back as the single item it was.
        c.items = {opened(0, kT0), data(0, Side::Server, kT0 + kMs, pattern(100000, 2)),
                   data(0, Side::Server, kT0 + 2 * kMs, pattern(kMaxSegment, 3)),
                   data(0, Side::Server, kT0 + 3 * kMs, pattern(kMaxSegment + 1, 4)),
                   data(0, Side::Client, kT0 + 4 * kMs, pattern(70000, 5))};
        QTest::newRow("large data split, across the sequence wrap") << c;

        // Handed over link by link, as the recorder's rings are: written by time.
        c = Capture();
        c.connections = {kRobotLink, kCommandLink, kDataLink};
        // Listed link by link and so not by time. Two items share 5 ms, the robot's reply and the
        // sensor's data; they stay in the order given here.
        c.items = {opened(0, kT0), data(0, Side::Client, kT0 + 3 * kMs, request),
                   data(0, Side::Server, kT0 + 5 * kMs, reply), reset(0, Side::Client, kT0 + 9 * kMs),
                   opened(1, kT0 + 1 * kMs), data(1, Side::Client, kT0 + 4 * kMs, "<on/>"),
                   data(1, Side::Server, kT0 + 6 * kMs, "<ok/>"), opened(2, kT0 + 2 * kMs),
                   data(2, Side::Server, kT0 + 5 * kMs, pattern(3000, 6)),
                   data(2, Side::Server, kT0 + 7 * kMs, "0,1,2;"), closed(2, Side::Server, kT0 + 8 * kMs)};
        QTest::newRow("three links interleaved") << c;

        // A robot that reconnects from the port it had: the new SYN starts a new connection.
        c = Capture();
        c.connections = {kRobotLink, kRobotLink};
        // Both connections have the same addresses and ports, so the new SYN is all that separates
        // them in the file.
        c.items = {opened(0, kT0), data(0, Side::Client, kT0 + kMs, request), reset(0, Side::Client, kT0 + 2 * kMs),
                   opened(1, kT0 + 3 * kMs), data(1, Side::Client, kT0 + 4 * kMs, request),
                   closed(1, Side::Client, kT0 + 5 * kMs), closed(1, Side::Server, kT0 + 5 * kMs)};
        QTest::newRow("reconnect from the same port") << c;

        c = Capture();
        c.application = "ombrixYaskawaInterface 2.0.1";
        c.settings = "ScannerIP=127.0.0.5";
        c.connections = {kRobotLink};
        c.items = {opened(0, kT0), data(0, Side::Client, kT0 + 2 * kMs, request),
                   data(0, Side::Server, kT0 + 4 * kMs, reply)};
        // Out of order on purpose. The one before kT0 belongs on the first packet and the two at 9
        // ms, after the last packet, on the section header. Equal times keep their order, and the
        // text beyond ASCII has to survive.
        c.comments = {{kT0 + 9 * kMs, "bridge: after the last packet"},
                      {kT0 - 5, "robot: listening on port 5020"},
                      {kT0 + 2 * kMs, "robot: at the request's time"},
                      {kT0 + 3 * kMs, "command: between packets \xc3\xa4\xe2\x82\xac"},
                      {kT0 + 3 * kMs, "command: same time, kept after the one before"},
                      {kT0 + 9 * kMs, "bridge: same time as the first after the last"}};
        QTest::newRow("comments") << c;

        c = Capture();
        c.settings = "ScannerIP=127.0.0.5";
        // Without packets there is nothing for the comments to ride on, so both go to the section
        // header and still have to be read back.
        c.comments = {{kT0, "bridge: started"}, {kT0 + kMs, "robot: listening on port 5020"}};
        QTest::newRow("comments only, no packets") << c;
    }
    void roundTrip()
    {
        QFETCH(Capture, capture);
        const std::string file = writeCapture(capture);
        const ParseResult r = parseCapture(file);
        QVERIFY2(r.ok, r.error.c_str());
        QCOMPARE(r.capture.application, capture.application);
        QCOMPARE(r.capture.settings, capture.settings);

        Capture expected = capture;
        // The file is in order of time, so the expected items are brought into it too. The sort
        // must be stable: items with equal times stay as they were handed over.
        std::stable_sort(expected.items.begin(), expected.items.end(),
                         [](const Item& a, const Item& b) { return a.ns < b.ns; });
        std::stable_sort(expected.comments.begin(), expected.comments.end(),
                         [](const Comment& a, const Comment& b) { return a.ns < b.ns; });
        // With a step of 1 each time is compared to the nanosecond.
        QCOMPARE(describe(r.capture, 1), describe(expected, 1));
        QCOMPARE(describe(r.capture.comments), describe(expected.comments));
        // A file of the writer has no holes, and nothing in it is foreign to the reader.
        QCOMPARE(r.capture.lostBytes, std::uint64_t(0));
        QCOMPARE(r.capture.skippedPackets, std::uint64_t(0));

        File f;
        // The file is read a second time without parseCapture(), so that a mistake shared by the
        // writer and the reader does not go unseen.
        QVERIFY(walk(file, f));
        checkPackets(f);
        // A failed check inside the helper leaves just the helper, so its result has to be asked
        // for here.
        if (QTest::currentTestFailed())
            return;
        checkCommentPlaces(f, capture);
        QStringList links;
        // One interface for each link and not for each connection: the robot that reconnects has
        // two connections but one interface.
        for (const Connection& c : capture.connections) {
            if (!links.contains(QString::fromStdString(c.link)))
                links << QString::fromStdString(c.link);
        }
        // Without items no interface is expected, even if connections are listed.
        if (capture.items.empty())
            links.clear();
        QCOMPARE(f.interfaceNames, links);
        // Each packet on its connection's link.
        for (const Packet& p : f.packets) {
            const Endpoint from = ep(be(p.ip, 12, 4), std::uint16_t(be(p.ip, 20, 2)));
            // The sender may be either end of the connection. Where two connections share their
            // ports they also share the link, so the first match will do.
            const auto c = std::find_if(capture.connections.begin(), capture.connections.end(),
                                        [&](const Connection& k) { return k.client == from || k.server == from; });
            QVERIFY(c != capture.connections.end());
            QCOMPARE(f.interfaceNames.value(int(p.interface)), QString::fromStdString(c->link));
        }
    }

    // One small exchange in every framing and byte order other tools write,
    // with blocks the reader has no use for and packets that are no TCP.
    void otherTools_data()
    {
        QTest::addColumn<QString>("framing");
        QTest::addColumn<bool>("big");
        QTest::addColumn<int>("tsresol"); // -1: none, i.e. microseconds
        QTest::addColumn<qint64>("ticksPerSecond");

        QTest::newRow("dumpcap on lo: Ethernet, microseconds") << "ethernet" << false << -1 << qint64(1000000);
        QTest::newRow("big-endian, VLAN tag, nanoseconds") << "vlan" << true << 9 << qint64(1000000000);
        // With the top bit set the rest is a power of two: 0x8A is 2^-10 s, 1024 ticks a second.
        // Without it the number is a power of ten, so 9 means nanoseconds.
        QTest::newRow("Linux cooked v1, 2^-10 s, big-endian") << "sll" << true << 0x8A << qint64(1024);
        QTest::newRow("Linux cooked v2 (any), nanoseconds") << "sll2" << false << 9 << qint64(1000000000);
        QTest::newRow("LINKTYPE_RAW, big-endian, milliseconds") << "raw" << true << 3 << qint64(1000);
        QTest::newRow("LINKTYPE_IPV4, 100 ns") << "ipv4" << false << 7 << qint64(10000000);
    }
    void otherTools()
    {
        QFETCH(QString, framing);
        QFETCH(bool, big);
        QFETCH(int, tsresol);
        // The whole seconds are multiplied first, so nothing is lost to rounding. Each rate in the
        // table can be divided by 8: at 1024 ticks a step of 125 ms is exactly 128.
        QFETCH(qint64, ticksPerSecond);
        // Packet i at kT0 + i * 125 ms.
        const auto ts = [&](int i) { return std::uint64_t(kT0 / 1000000000 * ticksPerSecond + i * ticksPerSecond / 8); };
        const auto frame = [&](const Seg& s) { return framed(framing, ipOf(s)); };

        Builder b(big);
        // The options are put together by hand, so the four zero bytes that end them have to be
        // added here.
        b.section(1, b.option(4, "Dumpcap (Wireshark) 4.0.17") + b.option(1, "taken by hand") + std::string(4, '\0'));
        b.interface(linkType(framing), "lo", tsresol);
        b.packet(0, ts(0), frame({0, false, 100, SYN, {}}));
        // This block and the custom one further down have to be stepped over by their length,
        // without counting as skipped packets.
        b.block(5, std::string(32, '\x11')); // interface statistics
        b.packet(0, ts(1), frame({0, true, 5000, SYN | ACK, {}}));
        b.packet(0, ts(2), frame({0, false, 101, ACK, {}}));
        // UDP between the same addresses and ports: the protocol number alone keeps it out of the
        // stream.
        b.packet(0, ts(3), framed(framing, ipPacket(kClient, kServer, 0, 0, "udp", 17)));
        // The start of an IPv6 packet, with its own ethertype where the framing has one. Raw
        // framing has none, so there the version in the first byte has to tell.
        b.packet(0, ts(3), framed(framing, std::string("\x60\0\0\0\0\0\x06\x40", 8) + std::string(32, '\0'), 0x86DD));
        b.block(0x40000BAD, "custom"); // a custom block
        b.packet(0, ts(3), frame({0, true, 5001, ACK, "0,1.5;"}), "seen by hand");
        // A second section, as concatenated files have: its own interfaces.
        b.section();
        // The interface numbers start again in each section. "other" takes 0, so the packets below
        // have to name 1 for "lo".
        b.interface(1, "other", -1);
        b.interface(linkType(framing), "lo", tsresol);
        // The connection goes on across the sections: 101 follows the client's SYN at 100, and the
        // server's 5007 is 5001 plus the six bytes sent.
        b.packet(1, ts(4), frame({0, false, 101, FIN | ACK, {}}));
        b.packet(1, ts(5), frame({0, true, 5007, FIN | ACK, {}}));

        const ParseResult r = parseCapture(b.bytes);
        QVERIFY2(r.ok, r.error.c_str());
        QCOMPARE(describe(r.capture, 125 * kMs),
                 QStringList({"c0 lo 127.0.0.1:45000 > 127.0.0.1:32002", "@0 c0 client open", "@3 c0 server '0,1.5;'",
                              "@4 c0 client close", "@5 c0 server close"}));
        // The UDP and the IPv6 packet.
        QCOMPARE(r.capture.skippedPackets, std::uint64_t(2));
        QCOMPARE(r.capture.application, std::string("Dumpcap (Wireshark) 4.0.17"));
        // A comment on the section has no time and is read as time 0, which is -kT0 from here. The
        // one on a packet takes the packet's time, 3 times 125 ms.
        QCOMPARE(describe(r.capture.comments),
                 QStringList({QString("@%1ns taken by hand").arg(-kT0), QString("@375000000ns seen by hand")}));
    }

    // How TCP segments become the stream: order, retransmissions, holes,
    // FIN, RST and who is the server. Packet times: ms after kT0.
    void reconstruction_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<qulonglong>("lost");
        const QString connection = "c0 lo 127.0.0.1:45000 > 127.0.0.1:32002";

        // "world" at 1007 waits for "hello " at 1001, so both come out at 4 ms, and the repeat at
        // 5 ms adds nothing. The client's 26 letters run from 0xFFFFFFF1 over the wrap to 0x0B, so
        // of "xyz123" at 8 only "123" is new. The FIN at 1013 waits for the "!" at 1012, so the
        // close comes at 9 ms.
        QTest::newRow("reordered, retransmitted, across the sequence wrap")
            << Script {{0, false, 0xFFFFFFF0, SYN, {}},
                       {1, true, 1000, SYN | ACK, {}},
                       {2, false, 0xFFFFFFF1, ACK, {}},
                       {3, true, 1007, ACK, "world"},
                       {4, true, 1001, ACK, "hello "},
                       {5, true, 1001, ACK, "hello world"},
                       {6, false, 0xFFFFFFF1, ACK, "abcdefghijklmnopqrstuvwxyz"},
                       {7, false, 0x00000008, ACK, "xyz123"},
                       {8, true, 1013, FIN | ACK, {}},
                       {9, true, 1012, ACK, "!"},
                       {10, false, 0x0000000E, FIN | ACK, {}},
                       {11, true, 1014, ACK, {}}}
            << QStringList {connection,          "@0 c0 client open",    "@4 c0 server 'hello world'",
                            "@6 c0 client 'abcdefghijklmnopqrstuvwxyz'", "@7 c0 client '123'",
                            "@9 c0 server '!'",  "@9 c0 server close",  "@10 c0 client close"}
            << 0ull;
        // There is no SYN to show who opened, so port 32002 is taken as the server against 45000.
        // No open item is made up.
        QTest::newRow("opened before the capture: the lower port serves")
            << Script {{0, true, 77, ACK, "a;"}, {1, false, 9, ACK, {}}, {2, true, 79, ACK, "b;"}}
            << QStringList {connection, "@0 c0 server 'a;'", "@2 c0 server 'b;'"} << 0ull;
        // After "abc" from 1 the next byte is 4, but "ghi" starts at 7: 3 bytes are lost. When the
        // file ends the wait is over, and "ghi" comes out with its own time.
        QTest::newRow("a hole, and the file ends")
            << Script {{0, true, 1, ACK, "abc"}, {1, true, 7, ACK, "ghi"}, {2, true, 10, FIN | ACK, {}}}
            << QStringList {connection, "@0 c0 server 'abc'", "@1 c0 server 'ghi'", "@2 c0 server close"} << 3ull;
        // A reset ends the wait for the missing bytes just as the end of the file does: what was
        // held back comes out before it.
        QTest::newRow("a hole, then a reset")
            << Script {{0, true, 1, ACK, "abc"}, {1, true, 7, ACK, "ghi"}, {2, false, 50, RST, {}}}
            << QStringList {connection, "@0 c0 server 'abc'", "@1 c0 server 'ghi'", "@2 c0 client reset"} << 3ull;
        // The second SYN has the number of the first, so it is a repeat and opens nothing. "late"
        // comes after the reset and is left out. The SYN at 5000 starts c1 on the same ports.
        QTest::newRow("the SYN again; after a reset a new SYN is a new connection")
            << Script {{0, false, 100, SYN, {}},       {1, false, 100, SYN, {}},      {2, true, 900, SYN | ACK, {}},
                       {3, false, 101, ACK, "x"},      {4, false, 102, RST, {}},      {5, false, 102, ACK, "late"},
                       {6, false, 5000, SYN, {}},      {7, false, 5001, ACK, "y"}}
            << QStringList {connection,          "c1 lo 127.0.0.1:45000 > 127.0.0.1:32002",
                            "@0 c0 client open", "@3 c0 client 'x'", "@4 c0 client reset", "@6 c1 client open",
                            "@7 c1 client 'y'"}
            << 0ull;
        // Segments that follow on with the same time make one item, which is how data split by the
        // writer becomes whole again. What comes after a side's FIN is ignored and does not count
        // as lost.
        QTest::newRow("one time stamp joins segments; nothing after the FIN")
            << Script {{0, false, 1, ACK, "ab"}, {0, false, 3, ACK, "cd"}, {1, false, 5, FIN | ACK, {}},
                       {2, false, 6, ACK, "zz"}}
            << QStringList {connection, "@0 c0 client 'abcd'", "@1 c0 client close"} << 0ull;
    }
    void reconstruction()
    {
        QFETCH(Script, script);
        QFETCH(QStringList, expected);
        QFETCH(qulonglong, lost);
        Builder b(false);
        b.section();
        // Resolution 9 is nanoseconds, so the times can be written without conversion.
        b.interface(101, "lo", 9);
        for (const Seg& s : script)
            b.packet(0, std::uint64_t(kT0 + s.ms * kMs), ipOf(s));
        const ParseResult r = parseCapture(b.bytes);
        QVERIFY2(r.ok, r.error.c_str());
        QCOMPARE(describe(r.capture, kMs), expected);
        QCOMPARE(qulonglong(r.capture.lostBytes), lost);
    }

    void damaged_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("itemsBefore"); // read before the fault

        const std::string good = writeCapture(smallCapture());
        // The length is the second word of a block. The first block is shb bytes long, so the
        // second starts at shb and the third at shb + idb.
        const std::size_t shb = le32(good, 4), idb = le32(good, shb + 4);
        const auto changed = [&](std::size_t at, std::uint32_t v) {
            std::string s = good;
            setLe32(s, at, v);
            return QByteArray::fromStdString(s);
        };
        std::size_t lastBlock = 0;
        // Goes from length to length, as a reader would, and ends with the start of the last
        // block.
        for (std::size_t at = 0; at < good.size(); at += le32(good, at + 4))
            lastBlock = at;
        const QByteArray classic = QByteArray::fromHex("d4c3b2a1020004000000000000000000ffff000001000000");

        QTest::newRow("empty") << QByteArray() << "the file is empty" << 0;
        // The size is given, as the three bytes are too few even for a block type.
        QTest::newRow("three bytes") << QByteArray("\x0a\x0d\x0d", 3) << "not a pcapng file" << 0;
        QTest::newRow("text") << QByteArray("robot: connection lost\n") << "not a pcapng file" << 0;
        QTest::newRow("classic pcap") << classic << "a classic pcap (libpcap) file, not pcapng" << 0;
        // The other magic with the version in big-endian order, then the rest of the header above
        // without its first 8 bytes.
        QTest::newRow("classic pcap, nanoseconds, big-endian")
            << QByteArray::fromHex("a1b23c4d00020004") + classic.mid(8) << "a classic pcap (libpcap) file" << 0;
        // The value is written lowest byte first and the message reads it highest byte first,
        // hence the reversed digits.
        QTest::newRow("bad byte-order magic") << changed(8, 0x11223344) << "byte-order magic 0x44332211" << 0;
        QTest::newRow("block length not a multiple of 4") << changed(4, std::uint32_t(shb + 2))
                                                          << "block length " + QString::number(shb + 2) << 0;
        // The message has to name where the faulty block starts, here the second one at shb.
        QTest::newRow("block length below 12") << changed(shb + 4, 8) << "byte " + QString::number(shb) + ": block length 8"
                                               << 0;
        // Four bytes more than there are left in the file, and still a multiple of 4, so just the
        // check against the end can catch it.
        QTest::newRow("block length past the end") << changed(shb + 4, std::uint32_t(good.size() - shb + 4))
                                                   << "the file ends inside a block" << 0;
        // Close to the top of 32 bits: added to the position in 32 bits it would wrap to a small
        // number and seem to fit.
        QTest::newRow("huge block length") << changed(shb + idb + 4, 0xFFFFFFF0) << "the file ends inside a block" << 0;
        // shb - 4 is the closing length of the first block, which now differs from the one at its
        // start.
        QTest::newRow("closing length differs") << changed(shb - 4, std::uint32_t(shb + 4)) << "at its end" << 0;
        // All three items are expected although the last block is cut, so that block holds none of
        // them: what was read before the fault is kept.
        QTest::newRow("cut in the last block")
            << QByteArray::fromStdString(good.substr(0, good.size() - 6)) << "the file ends inside a block" << 3;
        // Eight bytes are left, too few for a block's type and two lengths.
        QTest::newRow("cut in a block's first 12 bytes")
            << QByteArray::fromStdString(good.substr(0, lastBlock + 8)) << "(8 bytes left)" << 3;

        Builder b(true);
        b.section(2);
        QTest::newRow("version 2") << QByteArray::fromStdString(b.bytes) << "pcapng version 2.0" << 0;
        b = Builder(false);
        // The code of a comment and then a length of 200, with no value behind it.
        b.section(1, b.option(1, "settings: x").substr(0, 2) + std::string("\xc8\0", 2));
        QTest::newRow("option past its block") << QByteArray::fromStdString(b.bytes) << "option runs past" << 0;
        b = Builder(false);
        // The section describes no interface, so even number 0 names nothing.
        b.section().packet(0, 0, ipOf({0, false, 1, ACK, "x"}));
        QTest::newRow("packet before any interface") << QByteArray::fromStdString(b.bytes)
                                                     << "interface 0, but the section describes 0" << 0;
        b = Builder(true);
        // The interface belongs to the first section. The second one starts with none, so the same
        // number is no longer good.
        b.section().interface(101, "lo", 9).section().packet(0, 0, ipOf({0, false, 1, ACK, "x"}));
        QTest::newRow("a new section forgets the interfaces") << QByteArray::fromStdString(b.bytes)
                                                              << "the section describes 0" << 0;
        b = Builder(false);
        // The frame has 41 bytes, two headers of 20 and one of data, but the block claims 4000.
        b.section().interface(101, "lo", 9).packet(0, 0, ipOf({0, false, 1, ACK, "x"}), {}, 4000);
        QTest::newRow("captured length beyond its block") << QByteArray::fromStdString(b.bytes)
                                                          << "too short for its 4000 captured bytes" << 0;
    }
    void damaged()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        QFETCH(int, itemsBefore);
        const ParseResult r = parseCapture(file.toStdString());
        QVERIFY(!r.ok);
        QVERIFY2(QString::fromStdString(r.error).contains(error), r.error.c_str());
        // A failed parse still hands over the items read up to the fault.
        QCOMPARE(int(r.capture.items.size()), itemsBefore);
    }

    // What a technician sees: tshark finds nothing wrong (checksums checked,
    // no sequence analysis remarks) and follows each stream to the bytes
    // the bridge recorded; the comments show on their packets.
    void tshark()
    {
        const QString tshark = QStandardPaths::findExecutable("tshark");
        if (tshark.isEmpty())
            QSKIP("tshark is not installed");
        Capture c;
        // Listed in the order in which their first packets come, since tshark numbers streams that
        // way; the comparison below takes stream i to be connection i.
        c.connections = {kRobotLink, kCommandLink, kDataLink};
        // The second and third connection have no open item, so tshark has to accept streams that
        // start in the middle.
        c.items = {opened(0, kT0), data(1, Side::Client, kT0 + 1 * kMs, "<load project=\"2\"/>"),
                   data(2, Side::Server, kT0 + 2 * kMs, pattern(90000, 7)),
                   data(0, Side::Client, kT0 + 3 * kMs, std::string("\x01\x06\x00\x00", 4)),
                   data(0, Side::Server, kT0 + 3 * kMs + 400, pattern(14, 8)),
                   data(1, Side::Server, kT0 + 4 * kMs, "<ok/>"),
                   data(2, Side::Server, kT0 + 5 * kMs, "0,1,2;"),
                   closed(1, Side::Server, kT0 + 6 * kMs), reset(1, Side::Client, kT0 + 6 * kMs + 10),
                   closed(0, Side::Client, kT0 + 7 * kMs), closed(0, Side::Server, kT0 + 7 * kMs + 5)};
        c.comments = {{kT0 + kMs, "command: loading project 2"}, {kT0 + 6 * kMs, "command: link lost"}};
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("blackbox.pcapng");
        {
            // The file is closed at the end of the block, so that all bytes are on the disk before
            // tshark opens it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            const std::string bytes = writeCapture(c);
            QCOMPARE(f.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
        }
        // Runs tshark on the file and returns its output lines. A failure comes back as a line of
        // text too, so the comparisons fail with the reason in view. -n keeps it from looking up
        // names.
        const auto run = [&](const QStringList& args) {
            QProcess p;
            p.setProcessChannelMode(QProcess::SeparateChannels);
            p.start(tshark, QStringList {"-n", "-r", path} + args);
            // Also false if the program could not be started. A run that hangs is killed after a
            // minute, so it cannot block the tests.
            if (!p.waitForFinished(60000)) {
                p.kill();
                p.waitForFinished(5000);
                return QStringList {"tshark did not finish"};
            }
            if (p.exitCode() != 0)
                return QStringList {"tshark failed: " + QString::fromUtf8(p.readAllStandardError())};
            return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        };

        // The checksum checks are asked for by name, so the result does not depend on the user's
        // settings. The filter lets through just packets with a fault, so an empty output is the
        // good result.
        const QStringList problems =
            run({"-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-Y",
                 "_ws.malformed || _ws.expert.severity >= error || tcp.analysis.flags", "-T", "fields", "-e",
                 "frame.number", "-e", "_ws.expert.message"});
        QCOMPARE(problems, QStringList());

        const QStringList lines = run({"-T", "fields", "-E", "separator=/t", "-e", "tcp.stream", "-e", "tcp.srcport",
                                       "-e", "tcp.payload", "-e", "frame.comment"});
        std::map<std::pair<int, int>, QByteArray> followed; // (stream, source port): payload
        QStringList comments;
        for (const QString& line : lines) {
            const QStringList f = line.split('\t');
            // Empty fields keep their tabs, so even a packet without data or a comment has four
            // parts.
            QCOMPARE(f.size(), 4);
            // Payloads are added in the order of the file, for each stream and source port, which
            // puts the stream together again. A packet without data adds nothing.
            followed[{f[0].toInt(), f[1].toInt()}] += QByteArray::fromHex(f[2].toLatin1());
            if (!f[3].isEmpty())
                comments << f[3];
        }
        std::map<std::pair<int, int>, QByteArray> recorded;
        for (const Item& i : c.items) {
            const Connection& k = c.connections[i.connection];
            const int port = i.from == Side::Client ? k.client.port : k.server.port;
            // Open, close and reset items have no bytes. They still create an entry, which then
            // has to match an empty one from tshark.
            recorded[{int(i.connection), port}] += QByteArray::fromStdString(i.bytes);
        }
        for (auto& [key, bytes] : recorded) {
            QVERIFY2(followed[key] == bytes, qPrintable(QString("stream %1, port %2").arg(key.first).arg(key.second)));
        }
        // One comment at 1 ms and one at 6 ms, each with the time the writer put before it, in
        // packet order.
        QCOMPARE(comments, QStringList({"2025-12-17T00:00:00.001000000Z command: loading project 2",
                                        "2025-12-17T00:00:00.006000000Z command: link lost"}));
    }
};

QTEST_APPLESS_MAIN(TestPcapng)
#include "tst_pcapng.moc"
