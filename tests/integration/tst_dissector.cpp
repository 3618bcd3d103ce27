// The Wireshark dissector (tools/wireshark/ombrix-bridge.lua) read by tshark:
// on captures written here with chosen segment cuts, and on a capture of a
// real session (bridge, ombrix-sim, robot-cli, tcpdump on loopback).
#include "fixtures/bridgeprocess.h"
#include "protocol/lima.h"
#include "protocol/robotframes.h"
#include "protocol/valuerecords.h"

#include <QtTest>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

namespace {

const QString kSimIp = "127.0.0.80";
const QString kRobotIp = "127.0.0.81";
constexpr int kWait = 15000;
// UDP port of the datagram that marks the end of the live session. It is part of tcpdump's filter,
// so the datagram reaches the capture file without a receiver on the port.
constexpr quint16 kMarkPort = 5999;

// A file that cannot be opened reads as empty. The live session polls the growing capture with
// this, so a file that is not there yet is simply one more failed try.
QByteArray fileContents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Turns "82 00 08 40" into four bytes. fromHex() skips characters that are not hex digits without
// an error, so a typing mistake in a frame gives other bytes, not a failure here.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// ---------------------------------------------------------------------------
// A capture file: Ethernet, IPv4 and TCP around chosen payloads.

class PcapWriter
{
public:
    PcapWriter()
    {
        // The global header of a pcap file. The magic number, written low byte first, tells the
        // reader the byte order of the header fields and that times are in microseconds. put16 and
        // put32 of this class must therefore stay little endian, while the helpers of the same
        // names in TcpSession write network byte order.
        put32(0xa1b2c3d4);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(65535);
        put32(1); // Ethernet
    }

    void packet(const QByteArray& ipPacket)
    {
        // Packets are 1 ms apart, so a reply has a later time than its request. The first packet
        // gets 1700000000 s and 1000 us; the thousandth has m_usec at 1000000 and gets 1700000001
        // s and 0 us.
        m_usec += 1000;
        // Both MAC addresses are zero; the type 0x0800 after them makes tshark read the rest as
        // IPv4.
        QByteArray frame(12, '\0');
        frame.append('\x08').append('\x00').append(ipPacket);
        put32(1700000000 + m_usec / 1000000);
        put32(m_usec % 1000000);
        // Captured length and original length are the same, which tells tshark that nothing was
        // cut off the frame.
        put32(quint32(frame.size()));
        put32(quint32(frame.size()));
        m_data.append(frame);
    }

    bool save(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(m_data) == m_data.size();
    }

private:
    void put16(quint16 v) { m_data.append(char(v & 0xff)).append(char(v >> 8)); }
    void put32(quint32 v)
    {
        put16(quint16(v & 0xffff));
        put16(quint16(v >> 16));
    }
    QByteArray m_data;
    quint64 m_usec = 0;
};

// Writes both sides of one TCP connection into a PcapWriter, which must outlive it, without
// opening a socket. m_clientSeq and m_serverSeq hold the number of the next byte of each side;
// tshark puts the payloads together by these numbers, so whatever sends bytes has to move them on.
class TcpSession
{
public:
    enum Flag { Fin = 0x01, Syn = 0x02, Psh = 0x08, Ack = 0x10 };

    // withHandshake false: the capture begins in the middle of the connection.
    TcpSession(PcapWriter& out, quint16 clientPort, quint16 serverPort, bool withHandshake)
        : m_out(out), m_clientPort(clientPort), m_serverPort(serverPort)
    {
        // A SYN uses up one sequence number although it carries no payload, hence the two
        // increments: the client goes from 1000 to 1001, the server from 50000 to 50001. Without
        // the handshake the first payloads start at 1000 and 50000.
        if (withHandshake) {
            segment(true, Syn, {});
            ++m_clientSeq;
            segment(false, Syn | Ack, {});
            ++m_serverSeq;
            segment(true, Ack, {});
        }
    }

    void send(bool fromClient, const QByteArray& payload)
    {
        // The segment is written with the number of its first byte, so the counter moves only
        // afterwards. The acknowledgement in it is the other side's counter, which confirms
        // everything the other side has sent so far.
        segment(fromClient, Psh | Ack, payload);
        (fromClient ? m_clientSeq : m_serverSeq) += quint32(payload.size());
    }

    // The last segment of one side once more, as a sender does when its
    // ACK is late (a tail loss probe).
    void sendAgain(bool fromClient, const QByteArray& payload)
    {
        // Steps back over the payload and sends it again, which leaves the counter where it was:
        // 50008 goes back to 50001 for 7 bytes and returns to 50008. The payload must be the one
        // this side sent last, or the numbers would cover other bytes.
        quint32& seq = fromClient ? m_clientSeq : m_serverSeq;
        seq -= quint32(payload.size());
        send(fromClient, payload);
    }

private:
    // Builds the TCP segment first, because the IP header in front of it needs its length, then
    // hands both to the PcapWriter as one packet. It leaves the sequence counters alone; the
    // callers move them.
    void segment(bool fromClient, int flags, const QByteArray& payload)
    {
        QByteArray tcp;
        auto put16 = [](QByteArray& b, quint16 v) { b.append(char(v >> 8)).append(char(v & 0xff)); };
        auto put32 = [&](QByteArray& b, quint32 v) {
            put16(b, quint16(v >> 16));
            put16(b, quint16(v & 0xffff));
        };
        put16(tcp, fromClient ? m_clientPort : m_serverPort);
        put16(tcp, fromClient ? m_serverPort : m_clientPort);
        put32(tcp, fromClient ? m_clientSeq : m_serverSeq);
        // The opening SYN has no ACK flag, so its acknowledgement field stays 0.
        put32(tcp, (flags & Ack) ? (fromClient ? m_serverSeq : m_clientSeq) : 0);
        // The high four bits of 0x50 give a TCP header of 5 words, that is 20 bytes without
        // options. An option added here would need a larger value, or tshark would take it for
        // payload.
        tcp.append(char(0x50)).append(char(flags));
        put16(tcp, 65535);
        put16(tcp, 0); // checksum, not checked by tshark
        put16(tcp, 0);
        tcp.append(payload);

        QByteArray ip;
        ip.append(char(0x45)).append(char(0));
        // The total length covers both headers: 7 bytes of payload give 20 + 20 + 7 = 47. The
        // field has 16 bits, which bounds the payload of a single segment.
        put16(ip, quint16(20 + tcp.size()));
        put16(ip, m_ipId++);
        put16(ip, 0x4000);
        ip.append(char(64)).append(char(6));
        put16(ip, 0);
        put32(ip, fromClient ? 0x7f000052 : 0x7f000053); // 127.0.0.82 -> 127.0.0.83
        put32(ip, fromClient ? 0x7f000053 : 0x7f000052);
        // The IP header checksum: the 16-bit words are added while the checksum field still holds
        // 0, carries are folded back into the low 16 bits, and the complement goes into bytes 10
        // and 11. The casts to quint8 keep bytes from 0x80 up from being added as negative
        // numbers.
        quint32 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (quint8(ip[i]) << 8) | quint8(ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        const quint16 check = quint16(~sum);
        ip[10] = char(check >> 8);
        ip[11] = char(check & 0xff);
        m_out.packet(ip + tcp);
    }

    PcapWriter& m_out;
    quint16 m_clientPort;
    quint16 m_serverPort;
    quint32 m_clientSeq = 1000;
    quint32 m_serverSeq = 50000;
    quint16 m_ipId = 1;
};

// One side's bytes in the order they were sent.
struct Turn {
    bool fromClient;
    QByteArray bytes;
};
using Conversation = QVector<Turn>;

// How the bytes are cut into segments. "whole": each turn as it was sent;
// "merged": a run of turns in one direction in one segment; "bytes": one
// byte per segment; "odd": runs cut in lengths 3, 5, 2, 7, 3, ...;
// "again": each turn on its own cut in 7-byte pieces (a record's last
// piece may be its ';' alone), each piece sent twice.
void writeCut(const Conversation& conv, const QString& cut, TcpSession& tcp)
{
    // Joins neighbouring turns only when they go in the same direction, so a reply stays behind
    // its request in every cut. In the robot conversation the unknown frame and the status request
    // after it become one segment of 8 bytes.
    QVector<Turn> runs;
    for (const Turn& t : conv) {
        if (cut != "whole" && cut != "again" && !runs.isEmpty() && runs.last().fromClient == t.fromClient)
            runs.last().bytes += t.bytes;
        else
            runs.append(t);
    }
    // The position in this list carries on from run to run, so the cuts fall in different places.
    // A 4-byte request is cut into 3 and 1; the step of length 5 is used up by that single byte,
    // and the 4-byte reply that follows is cut into 2 and 2.
    static const int oddLengths[] = {3, 5, 2, 7};
    int next = 0;
    for (const Turn& run : runs) {
        for (int pos = 0; pos < run.bytes.size();) {
            int n = run.bytes.size() - pos;
            if (cut == "bytes")
                n = 1;
            else if (cut == "odd")
                n = qMin(n, oddLengths[next++ % 4]);
            else if (cut == "again")
                n = qMin(n, 7);
            // The piece length is at least 1 while bytes are left, so the loop ends. A turn
            // without bytes writes no segment.
            tcp.send(run.fromClient, run.bytes.mid(pos, n));
            if (cut == "again")
                tcp.sendAgain(run.fromClient, run.bytes.mid(pos, n));
            pos += n;
        }
    }
}

// ---------------------------------------------------------------------------
// tshark with the dissector, one row per frame, one column per field.

struct Dissection {
    // Stays empty unless something went wrong; dissect() collects several faults here, one per
    // line, and the tests check it before they look at the fields.
    QString error;                          // empty when tshark and the script ran cleanly
    QStringList fields;
    QVector<QStringList> rows;
    // Every occurrence of a field over all frames, in frame order.
    QStringList all(const QString& field) const
    {
        // Frames without the field are left out, and a frame with several occurrences, as in
        // "0|1", adds one entry for each. A field that was not asked for gives an empty list. A
        // value that itself holds '|' would be split, so test data must not contain one.
        QStringList out;
        const int col = fields.indexOf(field);
        for (const QStringList& row : rows) {
            if (col >= 0 && col < row.size() && !row[col].isEmpty())
                out += row[col].split('|');
        }
        return out;
    }
    // A missing column reads as empty. The row itself is not checked, so a result of rowOfFrame()
    // has to be tested for -1 first.
    QString at(int row, const QString& field) const
    {
        const int col = fields.indexOf(field);
        return col >= 0 && col < rows[row].size() ? rows[row][col] : QString();
    }
    // Frame numbers start at 1 and rows at 0, and a display filter can leave frames out, so the
    // row is looked up by the number tshark printed.
    int rowOfFrame(const QString& number) const
    {
        for (int i = 0; i < rows.size(); ++i) {
            if (at(i, "frame.number") == number)
                return i;
        }
        return -1;
    }
};

QString tshark()
{
    return QStandardPaths::findExecutable("tshark");
}

// Runs tshark once over the capture and returns its table. Five fields are put in front of the
// caller's: the frame number for rowOfFrame(), and the marks from which faults are recognised
// below.
Dissection dissect(const QString& capture, const QStringList& fields, bool withScript = true,
                   const QString& filter = {})
{
    Dissection d;
    d.fields = QStringList {"frame.number", "_ws.lua.error", "_ws.malformed", "_ws.expert.message",
                            "tcp.analysis.flags"} + fields;
    QTemporaryDir home; // no personal plugin or preference takes part
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.remove("XDG_CONFIG_HOME");
    p.setProcessEnvironment(env);
    // The second pass (-2) lets a request show the frame of its reply, which comes later in the
    // file. Tab and '|' must match the split() calls here and in Dissection, and occurrence=a
    // keeps each message when a segment holds several.
    QStringList args {"-n", "-2", "-r", capture, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
                      "-E", "aggregator=|"};
    if (withScript)
        args << "-X" << QString("lua_script:%1").arg(DISSECTOR_SCRIPT);
    if (!filter.isEmpty())
        args << "-Y" << filter;
    // The columns come out in the order of these options, which is why Dissection can find a
    // column by the field's index in its list.
    for (const QString& f : d.fields)
        args << "-e" << f;
    p.start(tshark(), args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        d.error = "tshark did not finish";
        return d;
    }
    // Whatever tshark prints here, apart from the two warnings below, counts as a fault. A script
    // that does not load or a field name it does not know thus fails the test instead of giving
    // empty columns.
    const QString err = QString::fromUtf8(p.readAllStandardError());
    for (const QString& line : err.split('\n', Qt::SkipEmptyParts)) {
        // tshark always warns when it runs as root.
        if (!line.contains("Running as user \"root\"") && !line.contains("This could be dangerous"))
            d.error += line + "\n";
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        d.error += QString("tshark exit code %1\n").arg(p.exitCode());
    // Empty cells inside a line are kept, so the columns still line up with the field names; only
    // empty lines are dropped.
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        d.rows.append(line.split('\t'));
    for (int i = 0; i < d.rows.size(); ++i) {
        // A one-byte segment sent again looks like a keep-alive probe to
        // tshark, whose TCP reassembly then reports the repeated byte as an
        // overlap: a mark of tshark's TCP layer on a repeated segment, not of
        // the script, which never sees that byte.
        const bool repeatedSegment = !d.at(i, "tcp.analysis.flags").isEmpty()
            && d.at(i, "_ws.malformed").contains("Reassembly error, protocol TCP: New fragment overlaps old data");
        // The exception for repeated segments covers the malformed mark alone. A Lua error counts
        // in such a frame too.
        if (!d.at(i, "_ws.lua.error").isEmpty() || (!d.at(i, "_ws.malformed").isEmpty() && !repeatedSegment))
            d.error += "frame " + d.at(i, "frame.number") + ": Lua error or malformed packet\n";
    }
    return d;
}

// Replies point at their request and requests at their reply, both ways.
QString checkPairs(const Dissection& d, const QString& proto)
{
    const QString to = proto + ".response_to";
    const QString in = proto + ".response_in";
    // Checks each link from both ends and returns the first one that fails, or an empty text. With
    // a request in frame 4 and its reply in frame 5, frame 5 must name 4 in response_to and frame
    // 4 must name 5 in response_in. A frame can hold several messages, so its cell is a list and
    // the partner need only be among the entries.
    for (int i = 0; i < d.rows.size(); ++i) {
        const QString frame = d.at(i, "frame.number");
        for (const QString& req : d.at(i, to).split('|', Qt::SkipEmptyParts)) {
            const int r = d.rowOfFrame(req);
            if (r < 0 || !d.at(r, in).split('|').contains(frame))
                return QString("frame %1 answers %2, which does not point back").arg(frame, req);
        }
        for (const QString& rep : d.at(i, in).split('|', Qt::SkipEmptyParts)) {
            const int r = d.rowOfFrame(rep);
            if (r < 0 || !d.at(r, to).split('|').contains(frame))
                return QString("frame %1 is answered in %2, which does not point back").arg(frame, rep);
        }
    }
    return {};
}

// Compares values, not spellings: "1.50" equals "1.5" and "-0" equals "0". A text that is no
// number fails even when both sides are the same, and so does a different count.
bool sameNumbers(const QStringList& got, const QStringList& expected)
{
    if (got.size() != expected.size())
        return false;
    for (int i = 0; i < got.size(); ++i) {
        bool ok1 = false, ok2 = false;
        if (got[i].toDouble(&ok1) != expected[i].toDouble(&ok2) || !ok1 || !ok2)
            return false;
    }
    return true;
}

// Fields compared as numbers by compareField(). A numeric field left out of this list is compared
// as text, where "1.50" and "1.5" differ.
const QStringList kNumericFields {
    "ombrix_robot.program", "ombrix_robot.error", "ombrix_robot.ready", "ombrix_robot.laser",
    "ombrix_robot.measure_status", "ombrix_robot.x", "ombrix_robot.z", "ombrix_robot.width",
    "ombrix_robot.zdiff", "ombrix_robot.area", "ombrix_values.status", "ombrix_values.x", "ombrix_values.z",
    "ombrix_values.width", "ombrix_values.zdiff", "ombrix_values.area"};

// Returns an empty text when the field agrees over the whole capture, otherwise both lists for the
// failure message. An empty expected list is a check as well: the field must then not occur in any
// frame.
QString compareField(const Dissection& d, const QString& field, const QStringList& expected)
{
    const QStringList got = d.all(field);
    const bool same = kNumericFields.contains(field) ? sameNumbers(got, expected) : got == expected;
    if (same)
        return {};
    return QString("%1\n  got      %2\n  expected %3").arg(field, got.join(" | "), expected.join(" | "));
}

// Counts the messages that contain the text, not the frames, since one frame can carry several
// expert messages.
int countMessages(const Dissection& d, const QString& text)
{
    int n = 0;
    for (const QString& m : d.all("_ws.expert.message"))
        n += m.contains(text) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------
// The live session's helpers.

struct CliRun {
    // Stays -1 when robot-cli had to be killed or crashed, so neither passes for success.
    int exitCode = -1;
    QString out;
    QByteArray reply; // the reply bytes robot-cli printed
};

CliRun robotCli(const QStringList& args)
{
    CliRun run;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ROBOT_CLI, QStringList {"--host", kRobotIp} + args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAll());
    // With the multiline option, ^ and $ match at each line, so the reply line is found anywhere
    // in the output; the first one counts. Without such a line the reply stays empty, which the
    // live session takes as "try again" or as an exchange without an answer.
    const QRegularExpression replyLine("^reply    ([0-9A-F ]+)$", QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = replyLine.match(run.out);
    if (m.hasMatch())
        run.reply = hex(m.captured(1).toLatin1().constData());
    return run;
}

// What the dissector must show for one robot exchange.
struct RobotExchange {
    QString request;
    QByteArray head;
    QByteArray reply;
};

// These texts are compared literally with what the dissector shows in its request and reply
// fields, so a change on either side needs the same change on the other.
QString requestName(robotframes::Request kind)
{
    using R = robotframes::Request;
    switch (kind) {
    case R::Status: return "status";
    case R::JointId: return "joint id";
    case R::JointData: return "joint data";
    case R::LaserOn: return "laser on";
    case R::LaserOff: return "laser off";
    case R::LaserOnStartMeasure: return "laser on and start measure";
    case R::SetJointId: return "set joint id";
    case R::Unknown: break;
    }
    return "unknown";
}

// The dissector's fields for a list of exchanges, worked out with the
// bridge's own codec.
QMap<QString, QStringList> robotExpectation(const QVector<RobotExchange>& exchanges)
{
    QMap<QString, QStringList> e;
    // Each field gets an entry, if only an empty one. The callers go through the entries of this
    // map, so a field that must not appear is checked too.
    for (const char* f : {"request", "reply", "program", "error", "ready", "laser", "measure_status", "x", "z",
                             "width", "zdiff", "area"})
        e[QString("ombrix_robot.") + f];
    for (const RobotExchange& x : exchanges) {
        e["ombrix_robot.request"] << x.request;
        // The first four bytes are read without a look at the length, so the head of an exchange
        // must have at least four.
        const auto kind = robotframes::recognise(
            {quint8(x.head[0]), quint8(x.head[1]), quint8(x.head[2]), quint8(x.head[3])});
        // The program is in the request when it is set and in the reply when it is asked for. The
        // byte FD stands for -3 in both, so setting and then reading program -3 gives two entries,
        // in that order.
        if (kind == robotframes::Request::SetJointId)
            e["ombrix_robot.program"] << QString::number(robotframes::programFromByte(quint8(x.head[3])));
        // An unknown frame, or a request that got no answer, adds its request entry and nothing
        // from a reply.
        if (kind == robotframes::Request::Unknown || x.reply.isEmpty())
            continue;
        e["ombrix_robot.reply"] << x.request;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(x.reply.constData());
        if (kind == robotframes::Request::Status) {
            robotframes::StatusInfo s;
            if (robotframes::decodeStatus(bytes, x.reply.size(), &s)) {
                e["ombrix_robot.error"] << QString::number(s.error);
                e["ombrix_robot.ready"] << QString::number(s.ready());
                e["ombrix_robot.laser"] << QString::number(s.laserOn());
            }
        } else if (kind == robotframes::Request::JointId && x.reply.size() == 4) {
            // For the reply 82 00 00 FD this gives error 0 and program -3.
            e["ombrix_robot.error"] << QString::number(quint8(x.reply[1]));
            e["ombrix_robot.program"] << QString::number(robotframes::programFromByte(quint8(x.reply[3])));
        } else if (kind == robotframes::Request::JointData) {
            robotframes::JointDataInfo j;
            if (robotframes::decodeJointData(bytes, x.reply.size(), &j)) {
                e["ombrix_robot.measure_status"] << QString::number(j.status);
                // The order of the names must follow the order of j.scaled. The frame carries
                // hundredths: 00 7B is 123 and gives x 1.23, and 80 00 is -32768 and gives zdiff
                // -327.68, the lowest value 16 bits can hold.
                const char* names[] = {"x", "z", "width", "zdiff", "area"};
                for (int i = 0; i < 5; ++i)
                    e[QString("ombrix_robot.") + names[i]] << QString::number(j.scaled[i] / 100.0, 'g', QLocale::FloatingPointShortest);
            }
        }
    }
    return e;
}

// The last three fields are not in robotExpectation(), because frame numbers and times depend on
// the capture; the tests check them through checkPairs() and by counting.
QStringList robotFields()
{
    return {"ombrix_robot.request", "ombrix_robot.reply", "ombrix_robot.program", "ombrix_robot.error",
            "ombrix_robot.ready", "ombrix_robot.laser", "ombrix_robot.measure_status", "ombrix_robot.x",
            "ombrix_robot.z", "ombrix_robot.width", "ombrix_robot.zdiff", "ombrix_robot.area",
            "ombrix_robot.response_to", "ombrix_robot.response_in", "ombrix_robot.time"};
}

QStringList limaFields()
{
    return {"lima.dir", "lima.cmd", "lima.file", "lima.state", "lima.response_to", "lima.response_in", "lima.time"};
}

// The order is that of the fields in a record: valuesExpectation() uses the position as the index,
// with the status, a whole number, first and the five measured values after it.
QStringList valueFields()
{
    return {"ombrix_values.status", "ombrix_values.x", "ombrix_values.z", "ombrix_values.width",
            "ombrix_values.zdiff", "ombrix_values.area"};
}

// Records of a value stream as the bridge reads them: each ends at ';',
// white space before a record belongs to none, a last piece without ';' is
// not yet a record.
QMap<QString, QStringList> valuesExpectation(const QByteArray& stream)
{
    QMap<QString, QStringList> e;
    const QStringList fields = valueFields();
    for (const QString& f : fields)
        e[f];
    // The piece behind the last ';' is dropped, whether it is empty or an unfinished record.
    // split() returns at least one piece even for an empty stream, so there is something to
    // remove.
    QList<QByteArray> pieces = stream.split(';');
    pieces.removeLast();
    for (QByteArray piece : pieces) {
        while (!piece.isEmpty() && QByteArray(" \t\r\n\v\f").contains(piece[0]))
            piece.remove(0, 1);
        const std::string text = piece.toStdString();
        int index = 0;
        // Reads at most six fields, and a short record adds only those it has.
        // "1,0.29,1e2,-0,7,8,9,10" gives status 1, x 0.29, z 100, width -0, zdiff 7 and area 8,
        // while 9 and 10 are ignored. An empty record adds nothing.
        for (size_t pos = 0; pos < text.size() && index <= 5; ++index) {
            size_t end = text.find(',', pos);
            if (end == std::string::npos)
                end = text.size();
            const std::string field = text.substr(pos, end - pos);
            if (index == 0)
                e[fields[0]] << QString::number(valuerecords::toInt(field));
            else
                e[fields[index]] << QString::number(valuerecords::toDouble(field), 'g', QLocale::FloatingPointShortest);
            pos = end + 1;
        }
    }
    return e;
}

// The bytes each TCP connection delivered, by connection, put where their
// sequence numbers say: a segment sent again (a retransmission, a tail loss
// probe answered late) lands on the bytes it repeats instead of adding them
// a second time. A gap that nothing filled is reported in holes.
QMap<int, QByteArray> receivedBytes(const Dissection& raw, QString* holes)
{
    // Segments are kept apart by connection, because the sequence numbers of two connections have
    // nothing to do with each other.
    QMap<int, QVector<QPair<qint64, QByteArray>>> segments;
    for (int i = 0; i < raw.rows.size(); ++i) {
        const QByteArray payload = QByteArray::fromHex(raw.at(i, "tcp.payload").toLatin1().replace(":", ""));
        segments[raw.at(i, "tcp.stream").toInt()].append({raw.at(i, "tcp.seq").toLongLong(), payload});
    }
    QMap<int, QByteArray> out;
    for (auto it = segments.cbegin(); it != segments.cend(); ++it) {
        // The lowest sequence number becomes position 0. Taking the first segment's number instead
        // would give negative positions when an earlier part of the stream was captured later.
        qint64 first = it.value().first().first;
        for (const auto& seg : it.value())
            first = qMin(first, seg.first);
        QByteArray bytes;
        QVector<bool> filled;
        for (const auto& seg : it.value()) {
            const qint64 at = seg.first - first;
            // Seven bytes at number 1 and seven at number 8 land at positions 0 and 7, and a
            // repeat of the second lands at 7 again, so the result is 14 bytes long. Places that
            // no segment has covered yet stay false in filled and show up as a gap below.
            if (bytes.size() < at + seg.second.size()) {
                bytes.resize(int(at + seg.second.size()));
                filled.resize(bytes.size());
            }
            for (int k = 0; k < seg.second.size(); ++k) {
                bytes[int(at) + k] = seg.second[k];
                filled[int(at) + k] = true;
            }
        }
        const int gap = int(filled.indexOf(false));
        if (gap >= 0)
            *holes += QString("connection %1: byte %2 never arrived\n").arg(it.key()).arg(gap);
        out[it.key()] = bytes;
    }
    return out;
}

} // namespace

using FieldMap = QMap<QString, QStringList>;
// QFETCH and addColumn() need these types known to Qt's meta-type system. FieldMap exists because
// the macro cannot take a type name with a comma in it.
Q_DECLARE_METATYPE(Conversation)
Q_DECLARE_METATYPE(FieldMap)

class TestDissector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        std::signal(SIGPIPE, SIG_IGN);
        // A skip in initTestCase() skips the whole class, so the tests can rely on tshark being
        // there.
        if (tshark().isEmpty())
            QSKIP("tshark is not installed (scripts/setup.sh test installs it)");
    }

    void craftedStreams_data();
    void craftedStreams();
    void liveSession();
};

void TestDissector::craftedStreams_data()
{
    // The values of each row below follow this order, and craftedStreams() fetches them by these
    // names with the same types.
    QTest::addColumn<quint16>("port");
    QTest::addColumn<bool>("handshake");
    QTest::addColumn<Conversation>("conversation");
    QTest::addColumn<QStringList>("cuts");
    QTest::addColumn<FieldMap>("expected");
    QTest::addColumn<int>("pairs");        // replies matched to a request
    QTest::addColumn<QString>("expert");   // an expert message that must appear
    QTest::addColumn<int>("expertMin");
    QTest::addColumn<int>("expertMax");

    const QStringList allCuts {"whole", "merged", "bytes", "odd"};
    // c builds a turn of the client, s one of the server, from hex text.
    auto c = [](const char* h) { return Turn {true, hex(h)}; };
    auto s = [](const char* h) { return Turn {false, hex(h)}; };

    // Every request kind, a negative program, an unknown frame sent right
    // before a status request, and joint data at the edges of the scaling.
    const Conversation robot {
        c("01 01 06 00"), s("82 00 08 40"),
        c("02 01 10 FD"), s("82"),
        c("01 01 10 00"), s("82 00 00 FD"),
        c("02 01 13 00"), c("01 01 06 FF"), s("82 00 18 00"),
        c("01 06 00 00"), s("82 0C 00 00 00 7B FF 85 7F FF 80 00 00 1C"),
        c("02 01 06 01"), s("82"),
        c("02 01 06 00"), s("82"),
        c("02 01 13 01"), s("82"),
    };
    QVector<RobotExchange> exchanges;
    for (int i = 0; i < robot.size(); ++i) {
        if (!robot[i].fromClient)
            continue;
        const QByteArray head = robot[i].bytes;
        const auto kind = robotframes::recognise({quint8(head[0]), quint8(head[1]), quint8(head[2]), quint8(head[3])});
        QByteArray reply;
        // An unknown frame gets no reply. Without this test the search would give 02 01 13 00 the
        // answer 82 00 18 00, which belongs to the status request behind it.
        if (kind != robotframes::Request::Unknown) {
            for (int j = i + 1; j < robot.size(); ++j) {
                if (!robot[j].fromClient) {
                    reply = robot[j].bytes;
                    break;
                }
            }
        }
        exchanges.append({requestName(kind), head, reply});
    }
    QMap<QString, QStringList> robotExpected = robotExpectation(exchanges);
    // The table spelled out, so a fault in the expectation code cannot hide one in the script.
    QCOMPARE(robotExpected["ombrix_robot.program"], (QStringList {"-3", "-3"}));
    QCOMPARE(robotExpected["ombrix_robot.x"], QStringList {"1.23"});
    QCOMPARE(robotExpected["ombrix_robot.zdiff"], QStringList {"-327.68"});
    // The conversation has nine client frames, one of them unknown, hence eight pairs.
    QTest::newRow("robot frames") << quint16(5020) << true << robot << allCuts << robotExpected << 8
                                  << "Unknown robot frame" << 1 << 1;

    // A reply whose request was before the capture began.
    QMap<QString, QStringList> lateExpected = robotExpectation({{"status", hex("01 01 06 00"), hex("82 01 00 40")}});
    // The leading reply adds no reply fields to the expectation and forms no pair; it has to show
    // up as the expert message instead. Only the status exchange after it is expected in full.
    QTest::newRow("robot reply without request") << quint16(5020) << false
                                                 << Conversation {s("82 00 08 40"), c("01 01 06 00"), s("82 01 00 40")}
                                                 << QStringList {"whole"} << lateExpected << 1
                                                 << "Reply without a request" << 1 << 1;

    auto text = [](bool client, const char* t) { return Turn {client, QByteArray(t)}; };
    const Conversation limaConv {
        text(true, R"(<LIMA DIR="Request" CMD="Project_Load" FILE="1.u_p"/>)"),
        text(false, R"(<LIMA DIR="ReplyOk" CMD="Project_Load" />)"),
        text(true, R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="on" />)"),
        text(false, "<LIMA DIR=\"ReplyOk\" CMD=\"Device_Acquisition\" />\r\n"),
        text(true, R"(<LIMA DIR="Request" CMD="Project_Load" FILE="a&amp;b &lt;2&gt;.u_p"/>)"),
        text(false, R"(<LIMA DIR="ReplyError" CMD="Project_Load" MSG="no file &quot;a&amp;b&quot;" />)"),
        text(true, R"(<LIMA DIR="Request" CMD="Project_Load" FILE="-3.u_p"/>)"),
        text(false, R"(<LIMA DIR="ReplyOk" CMD="Device_Acquisition" />)"),
        text(true, R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="off" />)"),
        text(false, R"(<LIMA DIR="ReplyOk" CMD="Device_Acquisition"></LIMA>)"),
    };
    // Written out by hand, not worked out with the bridge's codec. Escaped characters are expected
    // decoded, so "a&amp;b" appears as "a&b", and the line break after the second reply must not
    // count as a message.
    QMap<QString, QStringList> limaExpected;
    limaExpected["lima.dir"] = QStringList {"Request", "ReplyOk", "Request", "ReplyOk", "Request", "ReplyError",
                                            "Request", "ReplyOk", "Request", "ReplyOk"};
    limaExpected["lima.cmd"] = QStringList {"Project_Load", "Project_Load", "Device_Acquisition",
                                            "Device_Acquisition", "Project_Load", "Project_Load", "Project_Load",
                                            "Device_Acquisition", "Device_Acquisition", "Device_Acquisition"};
    limaExpected["lima.file"] = QStringList {"1.u_p", "a&b <2>.u_p", "-3.u_p"};
    limaExpected["lima.state"] = QStringList {"on", "off"};
    // Five requests and five replies make five pairs, including the one whose reply names another
    // command: pairing goes by order on the connection.
    QTest::newRow("lima") << quint16(32001) << true << limaConv << allCuts << limaExpected << 5
                          << "Request refused" << 2 << 2;

    // Padding, an empty record, more than six fields, numbers followed by
    // letters, letters only, exponent and negative zero.
    const QByteArray stream = "0,1.25,-3.5,4,0.5,12;\r\n1,0.29,1e2,-0,7,8,9,10;0,2.5;;  0,x1,3abc;\r\n"
                              "-2,327.68,0.004,-1.234,5E-1,6.;";
    QMap<QString, QStringList> valuesExpected = valuesExpectation(stream);
    // Six records, one of them empty, leave five status values. There are four z values, since the
    // record "0,2.5" ends after x; "3abc" counts as 3 and "1e2" as 100.
    QCOMPARE(valuesExpected["ombrix_values.status"], (QStringList {"0", "1", "0", "0", "-2"}));
    QCOMPARE(valuesExpected["ombrix_values.z"], (QStringList {"-3.5", "100", "3", "0.004"}));
    QTest::newRow("value records") << quint16(32002) << true << Conversation {{false, stream}} << allCuts
                                   << valuesExpected << 0 << "Empty record" << 1 << 1;

    // Segments sent twice, as when the sender's tail loss probe beats the
    // ACK: each record once. A repeated one-byte ';' is the case tshark's
    // TCP layer takes for a keep-alive probe.
    const Conversation resent {{false, "0,1.5,2.25,1,2;"}, {false, "1,2.5,3.25,4,5;"},
                               {false, "2,3.5,4.25,6,7,8,9,1;"}, {false, "-1,7,8;"}};
    // The expectation comes from the bytes taken once, although each piece is sent twice. The
    // first record has 15 bytes and is cut into 7, 7 and 1, so its ';' travels alone.
    QByteArray resentStream;
    for (const Turn& t : resent)
        resentStream += t.bytes;
    QTest::newRow("values sent twice") << quint16(32002) << true << resent << QStringList {"again"}
                                       << valuesExpectation(resentStream) << 0 << "" << 0 << 0;

    // The capture begins inside a record: its tail is read as a record of its own.
    const QByteArray tail = "3.5,4,0.5,12;0,1,2,3,4,5;";
    // The piece before the first ';' starts in the middle of a record, so its 3.5 stands where a
    // status belongs. valuesExpectation() reads it the same way, and the complete record after it
    // must come out unharmed.
    QTest::newRow("values from the middle") << quint16(32002) << false << Conversation {{false, tail}} << allCuts
                                            << valuesExpectation(tail) << 0 << "" << 0 << 0;

    // Bytes that never end a record are shown in bounded pieces; the record
    // behind them is still found.
    const QByteArray garbage = QByteArray(2000, 'A') + "\n0,1,2,3,4,5;";
    Conversation garbageConv;
    // 2013 bytes in turns of 100 make 21 segments, the last with 13 bytes: the line break and the
    // complete record.
    for (int pos = 0; pos < garbage.size(); pos += 100)
        garbageConv.append({false, garbage.mid(pos, 100)});
    QMap<QString, QStringList> garbageExpected;
    // The record is 0,1,2,3,4,5, so each field must occur once, with its own index as its value.
    // The letters before it must give no field at all.
    for (const QString& f : valueFields())
        garbageExpected[f] = QStringList {QString::number(valueFields().indexOf(f))};
    QTest::newRow("values without record end") << quint16(32002) << true << garbageConv << QStringList {"whole"}
                                               << garbageExpected << 0 << "No ';' within" << 3 << 4;
}

void TestDissector::craftedStreams()
{
    QFETCH(quint16, port);
    QFETCH(bool, handshake);
    QFETCH(Conversation, conversation);
    QFETCH(QStringList, cuts);
    QFETCH(FieldMap, expected);
    QFETCH(int, pairs);
    QFETCH(QString, expert);
    QFETCH(int, expertMin);
    QFETCH(int, expertMax);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The server port selects the protocol, and with it the field prefix and the columns to ask
    // for. Rows with another port need a branch here.
    const QString proto = port == 5020 ? "ombrix_robot" : port == 32001 ? "lima" : "ombrix_values";
    const QStringList fields = port == 5020 ? robotFields() : port == 32001 ? limaFields() : valueFields();

    // The expectation is the same for each cut: what the dissector shows must not depend on where
    // TCP happened to divide the bytes. A new writer and session per cut start the sequence
    // numbers afresh.
    for (const QString& cut : cuts) {
        PcapWriter pcap;
        TcpSession tcp(pcap, 40000, port, handshake);
        writeCut(conversation, cut, tcp);
        const QString path = dir.filePath(cut + ".pcap");
        QVERIFY(pcap.save(path));

        const Dissection d = dissect(path, fields);
        // Comes before the fields, because after a failed tshark run their differences would say
        // nothing useful.
        QVERIFY2(d.error.isEmpty(), qPrintable(cut + ": " + d.error));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const QString diff = compareField(d, it.key(), it.value());
            QVERIFY2(diff.isEmpty(), qPrintable(cut + ": " + diff));
        }
        // The value stream has no requests and its column list no pairing fields. Where pairs
        // exist, the counts guard against a capture without links, which checkPairs() would
        // accept.
        if (port != 32002) {
            QCOMPARE(d.all(proto + ".response_to").size(), pairs);
            QCOMPARE(d.all(proto + ".response_in").size(), pairs);
            QCOMPARE(d.all(proto + ".time").size(), pairs);
            const QString pairing = checkPairs(d, proto);
            QVERIFY2(pairing.isEmpty(), qPrintable(cut + ": " + pairing));
        }
        // A row with an empty text makes no statement about expert messages. Both limits are
        // inclusive.
        if (!expert.isEmpty()) {
            const int n = countMessages(d, expert);
            QVERIFY2(n >= expertMin && n <= expertMax,
                     qPrintable(QString("%1: %2 times \"%3\"").arg(cut).arg(n).arg(expert)));
        }
    }
}

void TestDissector::liveSession()
{
    const QString tcpdump = QStandardPaths::findExecutable("tcpdump");
    if (tcpdump.isEmpty())
        QSKIP("tcpdump is not installed (scripts/setup.sh test installs it)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString capture = dir.filePath("live.pcap");

    QProcess dump;
    // With -U tcpdump writes each packet out as it comes, which the end mark further down needs,
    // since the file is read while tcpdump still runs. The larger buffer (-B) helps against
    // dropped packets, which would fail the test.
    dump.start(tcpdump, {"-i", "lo", "-U", "-n", "-B", "8192", "-w", capture,
                         QString("tcp port 5020 or tcp port 32001 or tcp port 32002 or udp port %1").arg(kMarkPort)});
    QByteArray dumpErr;
    // Traffic before tcpdump listens would be missing from the capture, so nothing else starts
    // until it says so. An early end of tcpdump, for instance without the right to capture, stops
    // the wait as well and leads to the skip.
    const bool listening = QTest::qWaitFor([&] {
        dumpErr += dump.readAllStandardError();
        return dumpErr.contains("listening on") || dump.state() == QProcess::NotRunning;
    }, kWait);
    if (!listening || dump.state() == QProcess::NotRunning)
        QSKIP(qPrintable("no capture possible on lo: " + QString::fromUtf8(dumpErr)));

    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    // Pieces of 7 bytes cut the value records across segments, which the last check of this test
    // depends on.
    sim.start(OMBRIX_SIM, {"--address", kSimIp, "--rate", "50", "--chunk-bytes", "7"});
    QVERIFY(sim.waitForStarted());
    QByteArray simOut;

    BridgeProcess bridge(BRIDGE_EXECUTABLE);
    QVERIFY(bridge.start(kSimIp, "1", true));

    // Every frame robot-cli sent, with the reply it printed.
    QVector<RobotExchange> exchanges;
    // The bridge listens again only after the last robot has gone; a robot
    // that connects in between would be reset.
    auto robotIdle = [&] {
        // Equal counts of the two log lines mean that each robot that connected has also gone.
        return QTest::qWaitFor([&] {
            return bridge.logCount("connected to the robot") == bridge.logCount("Robot is disconnected, reconnect");
        }, kWait);
    };
    auto cli = [&](const QStringList& args) {
        robotIdle();
        CliRun run = robotCli(args);
        // Without the multiline option ^ matches only the start of the output, so the request has
        // to be on the first line.
        const QRegularExpressionMatch m =
            QRegularExpression("^request  ([0-9A-F ]+)  ").match(run.out);
        if (m.hasMatch()) {
            const QByteArray head = hex(m.captured(1).toLatin1().constData());
            const auto kind = robotframes::recognise(
                {quint8(head[0]), quint8(head[1]), quint8(head[2]), quint8(head[3])});
            // Recorded even when the reply is not the one hoped for. The QTRY macros below run the
            // tool again on each try, and those frames are in the capture too, so the list must
            // hold them all in the order they were sent.
            exchanges.append({requestName(kind), head, run.reply});
        }
        return run;
    };

    QTRY_VERIFY_WITH_TIMEOUT(cli({"status"}).reply == hex("82 00 08 40"), kWait);
    QCOMPARE(cli({"set-joint-id", "-3"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(cli({"joint-id"}).reply == hex("82 00 00 FD"), kWait);
    QCOMPARE(cli({"laser-on"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(cli({"status"}).reply == hex("82 00 18 00"), kWait);
    // readAll() takes the output away from the process, so it is gathered in simOut; the complete
    // log is needed again after the session.
    QTRY_VERIFY_WITH_TIMEOUT((simOut += sim.readAll()).contains("streaming values to 1 client"), kWait);
    // Any status: while records arrive cut, the bridge may not recognise them.
    QTRY_COMPARE_WITH_TIMEOUT(cli({"joint-data"}).reply.size(), 14, kWait);

    // An unknown frame gets no reply; the connection still answers the next
    // request once the bridge has taken the unknown one on its own.
    {
        QVERIFY(robotIdle());
        // Read before connecting, so that the count one higher belongs to this connection and not
        // to an earlier one.
        const int accepted = bridge.logCount("connected to the robot");
        QTcpSocket robot;
        robot.connectToHost(kRobotIp, 5020);
        QVERIFY(robot.waitForConnected(kWait));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.logCount("connected to the robot"), accepted + 1, kWait);
        const QByteArray unknown = hex("02 01 13 00");
        robot.write(unknown);
        QVERIFY(robot.waitForBytesWritten(kWait));
        // The bridge's log shows the frame once it has been read. Writing the next request earlier
        // would let TCP deliver both in one read.
        QTRY_VERIFY_WITH_TIMEOUT(bridge.log().contains("2 1 13 0 \n"), kWait);
        exchanges.append({"unknown", unknown, {}});
        robot.write(hex("01 01 06 00"));
        QTRY_COMPARE_WITH_TIMEOUT(robot.bytesAvailable(), qint64(4), kWait);
        exchanges.append({"status", hex("01 01 06 00"), robot.readAll()});
        QCOMPARE(exchanges.last().reply, hex("82 00 18 00"));
        robot.disconnectFromHost();
    }

    QCOMPARE(cli({"laser-off"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(cli({"status"}).reply == hex("82 00 08 40"), kWait);

    // The bridge stops before the simulator, and tcpdump last, so the end of the connections is
    // still captured.
    QVERIFY(bridge.stop(SIGTERM).finished);
    sim.terminate();
    QVERIFY(sim.waitForFinished(kWait));
    const QString simLog = QString::fromUtf8(simOut + sim.readAll());
    // tcpdump may still hold packets when it is stopped: a datagram sent
    // last shows that everything before it is in the file.
    QUdpSocket mark;
    const QByteArray endOfSession = "end of the dissector's live session";
    // Each try sends a new datagram and then searches the file. Payloads stand in a capture file
    // as they were sent, so a plain search finds the text; extra marks do no harm, since they
    // carry none of the compared fields.
    QTRY_VERIFY_WITH_TIMEOUT((mark.writeDatagram(endOfSession, QHostAddress(kSimIp), kMarkPort),
                              fileContents(capture).contains(endOfSession)), kWait);
    dump.terminate();
    QVERIFY(dump.waitForFinished(kWait));
    // A capture with holes would show faults that are not the script's.
    dumpErr += dump.readAllStandardError();
    // tcpdump prints its counts when it ends, so they are read only now. A missing count fails the
    // test just like one above 0.
    const QRegularExpressionMatch dropped = QRegularExpression("(\\d+) packets? dropped by kernel").match(dumpErr);
    QVERIFY2(dropped.hasMatch() && dropped.captured(1) == "0", dumpErr.constData());

    const Dissection d = dissect(capture, robotFields() + limaFields() + valueFields() + QStringList {
                                              "tcp.srcport", "tcp.reassembled.length"});
    QVERIFY2(d.error.isEmpty(), qPrintable(d.error));

    // Robot link: every request robot-cli and the test sent, every reply.
    const QMap<QString, QStringList> robotExpected = robotExpectation(exchanges);
    for (auto it = robotExpected.cbegin(); it != robotExpected.cend(); ++it) {
        const QString diff = compareField(d, it.key(), it.value());
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }
    // Makes sure the expectation holds the negative program; otherwise a session that lost it
    // could agree with an equally poor list.
    QVERIFY(robotExpected["ombrix_robot.program"].contains("-3"));
    QCOMPARE(countMessages(d, "Unknown robot frame"), 1);
    // The exchanges with a reply are the pairs the dissector must have found. The unknown frame
    // was recorded with an empty reply and does not count.
    const int answered = int(std::count_if(exchanges.cbegin(), exchanges.cend(),
                                           [](const RobotExchange& x) { return !x.reply.isEmpty(); }));
    QCOMPARE(d.all("ombrix_robot.response_to").size(), answered);
    QVERIFY2(checkPairs(d, "ombrix_robot").isEmpty(), qPrintable(checkPairs(d, "ombrix_robot")));

    // Command channel: the requests and replies ombrix-sim printed.
    QMap<QString, QStringList> limaExpected;
    // The shortest match up to "/>" keeps two messages on a line apart. "->" marks what the
    // simulator sent, so those lines are counted as replies.
    const QRegularExpression exchange(R"(cmd \S+ (<-|->) (<LIMA.*?/>))");
    auto it = exchange.globalMatch(simLog);
    int replies = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const std::string message = m.captured(2).toStdString();
        replies += m.captured(1) == "->" ? 1 : 0;
        limaExpected["lima.dir"] << QString::fromStdString(lima::attribute(message, "DIR"));
        limaExpected["lima.cmd"] << QString::fromStdString(lima::attribute(message, "CMD"));
        for (const char* name : {"FILE", "STATE"}) {
            const std::string v = lima::attribute(message, name);
            // Messages without the attribute add nothing, as the dissector shows no field for
            // them. The lower-case name gives the field, so FILE ends up in lima.file.
            if (!v.empty())
                limaExpected[QString("lima.") + QString(name).toLower()] << QString::fromStdString(v);
        }
    }
    QVERIFY2(limaExpected["lima.file"].contains("-3.u_p"), qPrintable(simLog));
    QVERIFY2(limaExpected["lima.state"].contains("on"), qPrintable(simLog));
    for (auto e = limaExpected.cbegin(); e != limaExpected.cend(); ++e) {
        const QString diff = compareField(d, e.key(), e.value());
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }
    QCOMPARE(d.all("lima.response_to").size(), replies);
    QVERIFY2(checkPairs(d, "lima").isEmpty(), qPrintable(checkPairs(d, "lima")));

    // Value stream: the records in the bytes on the wire, as read without the script.
    const Dissection raw = dissect(capture, {"tcp.stream", "tcp.seq", "tcp.payload"}, false,
                                   "tcp.srcport == 32002 && tcp.len > 0");
    // This second run leaves the script out, so the expected records come from the bytes on the
    // wire and cannot share a fault with the dissector.
    QVERIFY2(raw.error.isEmpty(), qPrintable(raw.error));
    QString holes;
    const QMap<int, QByteArray> streams = receivedBytes(raw, &holes);
    QVERIFY2(holes.isEmpty(), qPrintable(holes));
    QMap<QString, QStringList> valuesExpected;
    // The connections are joined in the order of their stream numbers, while the dissector's
    // values come in frame order. The two agree as long as one value connection ends before the
    // next begins to deliver.
    for (const QByteArray& stream : streams) {
        const QMap<QString, QStringList> one = valuesExpectation(stream);
        for (auto e = one.cbegin(); e != one.cend(); ++e)
            valuesExpected[e.key()] += e.value();
    }
    // Without this an almost empty stream would pass the comparison below.
    QVERIFY2(valuesExpected["ombrix_values.x"].size() >= 10, "too few value records on the wire");
    for (auto e = valuesExpected.cbegin(); e != valuesExpected.cend(); ++e) {
        const QString diff = compareField(d, e.key(), e.value());
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }
    // ombrix-sim sent 7-byte pieces: records were put together from segments.
    int reassembled = 0;
    // tshark fills in the reassembled length where it joined several segments, so this counts
    // frames from the value port in which a record was completed from pieces. The comparison adds
    // 0 or 1.
    for (int i = 0; i < d.rows.size(); ++i)
        reassembled += d.at(i, "tcp.srcport") == "32002" && !d.at(i, "tcp.reassembled.length").isEmpty();
    QVERIFY2(reassembled >= 10, qPrintable(QString("%1 reassembled records").arg(reassembled)));
}

QTEST_MAIN(TestDissector)
#include "tst_dissector.moc"
