// Replaying a recording: what robot-cli replay sends and expects and what
// ombrix-sim --replay answers and streams, worked out from a capture (given
// as items and, the same, read back from the file the writer makes), and how
// a reply got now is weighed against the recorded one.
#include "replay.h"
#include "robotcli_format.h"

#include "protocol/lima.h"

#include <QtTest>

#include <string>
#include <vector>

using namespace pcapng;
using replay::Verdict;

namespace {

// Captures built here count from this instant, while the expected plans begin near @0. A plan that
// kept absolute times would therefore fail at once.
constexpr std::int64_t kT0 = 1765929600000000000; // 2025-12-17T00:00:00Z
constexpr std::int64_t kMs = 1000000;

// Empty parts are skipped, so an empty text or a lone space gives an empty string; the tables use
// that for "no reply". "82 00 08 40" gives four bytes, zeros included.
std::string hexBytes(const QString& hex)
{
    std::string out;
    for (const QString& b : hex.split(' ', Qt::SkipEmptyParts))
        out += char(b.toUInt(nullptr, 16));
    return out;
}

// The bytes are read as unsigned, so that 0x82 prints as 82 even where char is signed. An empty
// string gets a word of its own, to be visible in a failed comparison.
QString hexText(const std::string& bytes)
{
    return bytes.empty() ? "nothing"
                         : QString::fromStdString(robotcli::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                int(bytes.size())));
}

// A capture in lines:
//   "c<N> <link> <server port>"            connection N, client 127.0.0.1:4000N
//   "@<ms> c<N> client|server open|close|reset"
//   "@<ms> c<N> client|server x <hex>"     data in hex
//   "@<ms> c<N> client|server t <text>"    data as text
Capture captureOf(const QStringList& lines)
{
    Capture c;
    c.application = "ombrixYaskawaInterface test";
    for (const QString& line : lines) {
        // Connections are stored in the order of their lines, and items refer to them by position.
        // The lines must therefore be numbered c0, c1, and so on without gaps; N itself only sets
        // the client port.
        if (line.startsWith('c')) {
            const QStringList f = line.split(' ');
            Connection k;
            k.client = {0x7F000001, std::uint16_t(40000 + f[0].mid(1).toInt())};
            k.server = {0x7F000001, std::uint16_t(f[2].toUInt())};
            k.link = f[1].toStdString();
            c.connections.push_back(k);
            continue;
        }
        const QStringList f = line.split(' ');
        Item i;
        // "@10" becomes kT0 plus 10,000,000 ns.
        i.ns = kT0 + f[0].mid(1).toLongLong() * kMs;
        i.connection = std::size_t(f[1].mid(1).toInt());
        i.from = f[2] == "client" ? Side::Client : Side::Server;
        const QString what = f[3];
        if (what == "open") {
            i.kind = Kind::Open;
        } else if (what == "close") {
            i.kind = Kind::Close;
        } else if (what == "reset") {
            i.kind = Kind::Reset;
        } else {
            i.kind = Kind::Data;
            // Takes all from the fifth field on, spaces included, since the XML requests and the
            // hex bytes both contain them.
            const QString rest = line.section(' ', 4);
            i.bytes = what == "x" ? hexBytes(rest) : rest.toStdString();
        }
        c.items.push_back(i);
    }
    return c;
}

QString ms(std::int64_t ns)
{
    // The default format has six significant digits, enough for the whole milliseconds used in
    // these tables.
    return QString::number(double(ns) / kMs);
}

// Turns a plan into lines of text so that one comparison covers it and a failure shows the step
// that differs. The totals come last, so a plan with the right steps but a wrong count of sessions
// or stray bytes fails too.
QStringList describe(const replay::RobotPlan& p)
{
    QStringList out;
    for (const replay::RobotStep& s : p.steps) {
        if (s.action == replay::RobotStep::Action::Close)
            out << QString("@%1 s%2 close").arg(ms(s.atNs)).arg(s.session);
        else
            out << QString("@%1 s%2 %3 -> %4").arg(ms(s.atNs)).arg(s.session).arg(hexText(s.request), hexText(s.reply));
    }
    out << QString("sessions %1, stray %2").arg(p.sessions).arg(p.strayBytes);
    return out;
}

QStringList describe(const replay::SensorPlan& p)
{
    QStringList out;
    // Grouped by request text, not by time: an acquisition request sent after a project load is
    // still listed before it. Within one request the replies keep their recorded order. The texts
    // are put in by a single arg call, so a percent sign in one would not be taken for a
    // placeholder.
    for (const auto& r : p.replies) {
        for (const replay::RecordedReply& reply : r.second)
            out << QString("%1 => %2 after %3").arg(QString::fromStdString(r.first), QString::fromStdString(reply.bytes),
                                                     ms(reply.delayNs));
    }
    // A run without pieces prints nothing but keeps its number, so a list can begin with run 1.
    for (std::size_t k = 0; k < p.runs.size(); ++k) {
        for (const replay::ValuePiece& v : p.runs[k].pieces)
            out << QString("run %1 @%2 '%3'%4").arg(k).arg(ms(v.atNs), QString::fromStdString(v.bytes),
                                                        v.endsConnection ? " end" : "");
    }
    out << QString("requests %1, unanswered %2, links%3%4")
               .arg(p.requests)
               .arg(p.unanswered)
               .arg(p.commandLink ? " command" : "", p.dataLink ? " data" : "");
    return out;
}

// The capture as the writer puts it in a file, read back: a replay gets the
// bridge's own files that way.
Capture throughFile(const Capture& c)
{
    // A failure to read back is only warned about here. The capture is returned as it is, and the
    // caller's checks on the plan then decide.
    const ParseResult r = parseCapture(writeCapture(c));
    if (!r.ok)
        qWarning("written capture does not read back: %s", r.error.c_str());
    return r.capture;
}

const QString kLoad1 = R"(<LIMA DIR="Request" CMD="Project_Load" FILE="1.u_p"/>)";
const QString kLoadOk = R"(<LIMA DIR="ReplyOk" CMD="Project_Load" />)";
const QString kOn = R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="on" />)";
const QString kOff = R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="off" />)";
const QString kAcqOk = R"(<LIMA DIR="ReplyOk" CMD="Device_Acquisition" />)";
// Refuses the same command that kAcqOk acknowledges. It is used after both on and off, to show
// that a refused request changes nothing.
const QString kAcqRefused = R"(<LIMA DIR="ReplyError" CMD="Device_Acquisition" MSG="busy" />)";

// A plan of Send steps, "@<ms> <request hex> -> <reply hex>", one connection.
replay::RobotPlan planOf(const QStringList& steps)
{
    replay::RobotPlan p;
    p.sessions = 1;
    for (const QString& line : steps) {
        replay::RobotStep s;
        s.atNs = line.section(' ', 0, 0).mid(1).toLongLong() * kMs;
        const QString rest = line.section(' ', 1);
        // With nothing after the arrow the reply is empty, which stands for a request that was
        // recorded without an answer.
        s.request = hexBytes(rest.section("->", 0, 0));
        s.reply = hexBytes(rest.section("->", 1));
        p.steps.push_back(s);
        ++p.requests;
    }
    return p;
}

} // namespace

// Each test is a table and a function that runs one row of it, except streamPlayer, which is a
// single sequence in time. The plan tests write a capture as lines of text, build the plan from it
// and compare the plan as text again. replyCheck and commandAnswers start from plans made by hand,
// so a fault in building a plan cannot hide one in using it.
class TestReplayPlan : public QObject {
    Q_OBJECT

private slots:
    void links_data();
    void links();
    void robotPlan_data();
    void robotPlan();
    void replyCheck_data();
    void replyCheck();
    void requestNames_data();
    void requestNames();
    void sensorPlan_data();
    void sensorPlan();
    void commandAnswers_data();
    void commandAnswers();
    void streamPlayer();
};

void TestReplayPlan::links_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("serverPort");
    QTest::addColumn<int>("expected");

    // A link name the bridge writes decides by itself, even against the port. Names such as lo,
    // any and eth0 are network interfaces, and there the server port decides.
    QTest::newRow("bridge file: robot") << "robot" << 5020 << int(replay::Link::Robot);
    QTest::newRow("bridge file: the name counts, not the port") << "command" << 5020 << int(replay::Link::Command);
    QTest::newRow("bridge file: data") << "data" << 40000 << int(replay::Link::Data);
    QTest::newRow("lo: 5020 is the robot") << "lo" << 5020 << int(replay::Link::Robot);
    QTest::newRow("any: 32001 is the command link") << "any" << 32001 << int(replay::Link::Command);
    QTest::newRow("eth0: 32002 is the value stream") << "eth0" << 32002 << int(replay::Link::Data);
    QTest::newRow("lo: another port") << "lo" << 8080 << int(replay::Link::Other);
}

void TestReplayPlan::links()
{
    QFETCH(QString, link);
    QFETCH(int, serverPort);
    Connection c;
    c.client = {0x7F000001, 45000};
    c.server = {0x7F000001, std::uint16_t(serverPort)};
    c.link = link.toStdString();
    // Enumerators are compared as int, so that the table needs no metatype for them and a failure
    // prints numbers.
    QTEST(int(replay::linkOf(c)), "expected");
}

void TestReplayPlan::robotPlan_data()
{
    QTest::addColumn<QStringList>("capture");
    QTest::addColumn<QStringList>("expected"); // the plan, or "error: <piece of the reason>"

    // Times count from the first request, not from the open: 10 ms becomes @0 and the close at 40
    // ms becomes @30. The request at 30 ms has no reply and is kept as a step that expects
    // nothing. The server's close adds no step.
    QTest::newRow("requests and replies, then the robot closes")
        << QStringList {"c0 robot 5020",
                        "@0 c0 client open",
                        "@10 c0 client x 01 01 06 00", "@11 c0 server x 82 00 08 40",
                        "@20 c0 client x 02 01 13 01", "@21 c0 server x 82",
                        "@30 c0 client x 02 01 13 00",
                        "@40 c0 client close", "@41 c0 server close"}
        << QStringList {"@0 s0 01 01 06 00 -> 82 00 08 40", "@10 s0 02 01 13 01 -> 82",
                        "@20 s0 02 01 13 00 -> nothing", "@30 s0 close", "sessions 1, stray 0"};
    // Reply pieces of 6 and 8 bytes join into one reply of 14. The other way round, two frames
    // that arrived in one piece stay one request, as they are to be sent in one piece again. The
    // first request is at 5 ms, so the second, at 9 ms, is due at @4.
    QTest::newRow("a reply in two pieces; two frames in one piece, one reply")
        << QStringList {"c0 robot 5020",
                        "@5 c0 client x 01 06 00 00", "@6 c0 server x 82 00 00 00 00 7B",
                        "@7 c0 server x FF FB 00 1C 80 00 7F FF",
                        "@9 c0 client x 01 01 06 00 01 01 10 00", "@10 c0 server x 82 00 18 00"}
        << QStringList {"@0 s0 01 06 00 00 -> 82 00 00 00 00 7B FF FB 00 1C 80 00 7F FF",
                        "@4 s0 01 01 06 00 01 01 10 00 -> 82 00 18 00", "sessions 1, stray 0"};
    // The requests of both connections come before either reply, so pairing by time alone would
    // mix them up. A reset by the client gives a close step like an ordinary close, and the second
    // connection, never ended in the capture, gets none.
    QTest::newRow("two robots: each reply to its own connection's request")
        << QStringList {"c0 robot 5020", "c1 robot 5020",
                        "@0 c0 client x 01 01 06 00",
                        "@1 c1 client x 01 01 10 00",
                        "@2 c0 server x 82 01 00 40",
                        "@3 c1 server x 82 01 00 00",
                        "@4 c0 client reset",
                        "@5 c1 client x 01 01 06 00", "@6 c1 server x 82 01 00 40"}
        << QStringList {"@0 s0 01 01 06 00 -> 82 01 00 40", "@1 s1 01 01 10 00 -> 82 01 00 00", "@4 s0 close",
                        "@5 s1 01 01 06 00 -> 82 01 00 40", "sessions 2, stray 0"};
    // Four bytes in two pieces are counted as stray and belong to no step; time still starts at
    // the first request, 3 ms.
    QTest::newRow("bridge bytes before the first request are not expected")
        << QStringList {"c0 robot 5020", "@0 c0 server x 82 00 08", "@1 c0 server x 40",
                        "@3 c0 client x 01 01 06 00", "@4 c0 server x 82 00 08 40"}
        << QStringList {"@0 s0 01 01 06 00 -> 82 00 08 40", "sessions 1, stray 4"};
    // The robot link is the second connection of the capture but session 0 of the plan: sessions
    // number the robot links alone.
    QTest::newRow("capture of lo: the robot link by its port, the rest left")
        << QStringList {"c0 lo 32001", "c1 lo 5020", "c2 lo 32002",
                        "@0 c0 client t <LIMA/>", "@1 c1 client x 01 01 06 00", "@2 c2 server t 0,1,2,3,4,5;",
                        "@3 c1 server x 82 00 08 40"}
        << QStringList {"@0 s0 01 01 06 00 -> 82 00 08 40", "sessions 1, stray 0"};
    QTest::newRow("no robot link")
        << QStringList {"c0 command 32001", "@0 c0 client t " + kLoad1}
        << QStringList {"error: no robot link"};
    // Only a server byte and the two ends are there, so a link was found but there is nothing to
    // send.
    QTest::newRow("a robot link without a request")
        << QStringList {"c0 robot 5020", "@0 c0 client open", "@1 c0 server x 82", "@2 c0 client close"}
        << QStringList {"error: no request"};
}

void TestReplayPlan::robotPlan()
{
    QFETCH(QStringList, capture);
    QFETCH(QStringList, expected);
    const Capture c = captureOf(capture);
    // The second pass takes the same capture through the file format. Both must give the same plan
    // or the same kind of error, so nothing a plan needs may be lost in writing.
    for (const Capture& from : {c, throughFile(c)}) {
        replay::RobotPlan plan;
        std::string error;
        const bool ok = replay::buildRobotPlan(from, &plan, &error);
        // The prefix is seven characters long, and what follows it has only to appear somewhere in
        // the reason. The plan is not looked at after an error.
        if (expected.first().startsWith("error: ")) {
            QVERIFY(!ok);
            QVERIFY2(QString::fromStdString(error).contains(expected.first().mid(7)), error.c_str());
            continue;
        }
        QVERIFY2(ok, error.c_str());
        QCOMPARE(describe(plan), expected);
    }
}

void TestReplayPlan::replyCheck_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("got");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("detail"); // a piece of it

    const int same = int(Verdict::Identical), near = int(Verdict::Tolerated), off = int(Verdict::Different);
    // The link is down at 0 ms, and up at 300 ms and at 1500 ms; the rows choose one of these
    // steps by index.
    const QStringList statuses {"@0 01 01 06 00 -> 82 01 00 40", "@300 01 01 06 00 -> 82 00 08 40",
                                "@1500 01 01 06 00 -> 82 00 08 40"};

    QTest::newRow("status as recorded") << statuses << 1 << "82 00 08 40" << 1000 << same << "";
    QTest::newRow("acknowledge with another code") << QStringList {"@0 02 01 13 01 -> 82"} << 0 << "83" << 1000 << off
                                                   << "reply code 83 for 82";
    QTest::newRow("acknowledge missing") << QStringList {"@0 02 01 13 01 -> 82"} << 0 << "" << 1000 << off
                                         << "no reply";
    QTest::newRow("unknown frame answered") << QStringList {"@0 02 01 13 00 -> "} << 0 << "82" << 1000 << off
                                            << "where none was recorded";
    // The reply got for step 0 was recorded for the same request 300 ms later. That is within the
    // window of 1000 ms, so it passes as a matter of timing.
    QTest::newRow("status: link up sooner than recorded, 300 ms from the change")
        << statuses << 0 << "82 00 08 40" << 1000 << near << "as recorded at +0.300 s";
    // Step 2 is at 1500 ms. The old state was answered at 0 ms and had changed by 300 ms, so it is
    // 1200 ms away or more: too far for a window of 1000 ms, near enough for the 2000 ms of the
    // next row.
    QTest::newRow("status: link still down 1.2 s after it came up")
        << statuses << 2 << "82 01 00 40" << 1000 << off << "not recorded within 1000 ms";
    QTest::newRow("status: the same with a window of 2 s") << statuses << 2 << "82 01 00 40" << 2000 << near << "+0.000 s";
    // The window excuses a shift in time, not a reply that occurs nowhere in the recording.
    QTest::newRow("status: a state never recorded") << statuses << 1 << "82 00 18 00" << 1000 << off
                                                    << "82 00 18 00 for 82 00 08 40";
    // The same four bytes were recorded 100 ms away, but for a joint ID request. Only replies to
    // the same request may excuse a difference.
    QTest::newRow("status: equal to a joint ID reply is no excuse")
        << QStringList {"@0 01 01 06 00 -> 82 00 08 40", "@100 01 01 10 00 -> 82 01 00 40"} << 0 << "82 01 00 40"
        << 1000 << off << "not recorded within";
    QTest::newRow("joint ID: the new project sooner than recorded")
        << QStringList {"@0 01 01 10 00 -> 82 00 00 01", "@40 01 01 10 00 -> 82 00 00 05"} << 0 << "82 00 00 05"
        << 1000 << near << "joint-id 82 00 00 05 as recorded at +0.040 s";

    // Fourteen bytes: the reply code, the status, two fixed bytes, then the measured values, which
    // may differ from one run to the next.
    const QString jointData = "@0 01 06 00 00 -> 82 00 00 00 00 7B FF FB 00 1C 80 00 7F FF";
    QTest::newRow("joint data: other values") << QStringList {jointData} << 0 << "82 00 00 00 00 7C FF FB 00 1C 80 00 7F FF"
                                              << 1000 << near << "values differ";
    // Recognition may come out differently in a replay, so status 0C for 00 is tolerated without
    // having been recorded. Status 01 in the next row is not, unless the recording has it within
    // the window, as in the row after that.
    QTest::newRow("joint data: not recognised for recognised")
        << QStringList {jointData} << 0 << "82 0C 00 00 00 7B FF FB 00 1C 80 00 7F FF" << 1000 << near
        << "status 0C for 00 (recognition";
    QTest::newRow("joint data: sensor not ready, never recorded")
        << QStringList {jointData} << 0 << "82 01 00 00 00 00 00 00 00 00 00 00 00 00" << 1000 << off
        << "status 01 for 00, not recorded within";
    QTest::newRow("joint data: sensor not ready, recorded just before")
        << QStringList {"@0 01 06 00 00 -> 82 01 00 00 00 00 00 00 00 00 00 00 00 00",
                        "@500 01 06 00 00 -> 82 00 00 00 00 7B FF FB 00 1C 80 00 7F FF"}
        << 1 << "82 01 00 00 00 00 00 00 00 00 00 00 00 00" << 1000 << near << "status 01 for 00 as recorded at +0.000 s";
    QTest::newRow("joint data: bytes 2-3 are fixed")
        << QStringList {jointData} << 0 << "82 00 00 01 00 7B FF FB 00 1C 80 00 7F FF" << 1000 << off << "bytes 2-3 00 01";
    QTest::newRow("joint data: one byte short") << QStringList {jointData} << 0
                                                << "82 00 00 00 00 7B FF FB 00 1C 80 00 7F" << 1000 << off
                                                << "13 bytes where 14";
    // Each half would pass for a reply, but one receive was recorded with one reply, so the length
    // alone makes it different.
    QTest::newRow("two frames in one receive answered twice")
        << QStringList {"@0 01 01 06 00 01 01 10 00 -> 82 00 08 40"} << 0 << "82 00 08 40 82 00 00 01" << 1000 << off
        << "8 bytes where 4";
    // The reply got was recorded only 10 ms later, yet that does not help: a partial frame is held
    // to its own recorded reply, without a window.
    QTest::newRow("partial frame: its reply as recorded or nothing")
        << QStringList {"@0 01 01 -> 82 00 08 40", "@10 01 01 06 00 -> 82 00 18 00"} << 0 << "82 00 18 00" << 1000
        << off << "reply 82 00 18 00 for 82 00 08 40";
}

void TestReplayPlan::replyCheck()
{
    QFETCH(QStringList, steps);
    QFETCH(int, index);
    QFETCH(QString, got);
    QFETCH(int, windowMs);
    QFETCH(int, verdict);
    QFETCH(QString, detail);

    const replay::RobotPlan plan = planOf(steps);
    // The window is given in nanoseconds; kMs is 64 bits wide, so the product is too.
    const replay::ReplyCheck check = replay::checkReply(plan, std::size_t(index), hexBytes(got), windowMs * kMs);
    QVERIFY2(int(check.verdict) == verdict, check.detail.c_str());
    // Checked apart because every text contains the empty one: a contains test would accept any
    // detail here.
    if (detail.isEmpty())
        QVERIFY2(check.detail.empty(), check.detail.c_str());
    else
        QVERIFY2(QString::fromStdString(check.detail).contains(detail), check.detail.c_str());
}

void TestReplayPlan::requestNames_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("name");
    QTest::newRow("status") << "01 01 06 00" << "status";
    // The last byte is signed: FD is 253, and 253 - 256 = -3.
    QTest::newRow("set joint ID -3") << "02 01 10 FD" << "set-joint-id -3";
    QTest::newRow("two frames") << "01 01 06 00 01 06 00 00" << "status + joint-data";
    QTest::newRow("unknown") << "02 01 13 00" << "unknown 02 01 13 00";
    // Frames are four bytes long, so six bytes are one whole frame and two bytes left over.
    QTest::newRow("a frame and a half") << "01 01 10 00 01 06" << "joint-id + partial frame (2 bytes)";
    QTest::newRow("one byte") << "01" << "partial frame (1 byte)";
}

void TestReplayPlan::requestNames()
{
    QFETCH(QString, request);
    QTEST(QString::fromStdString(replay::requestName(hexBytes(request))), "name");
}

void TestReplayPlan::sensorPlan_data()
{
    QTest::addColumn<QStringList>("capture");
    QTest::addColumn<QStringList>("expected"); // the plan, or "error: <piece of the reason>"

    // A delay runs from the request to its reply: 12 - 10 = 2 ms for the first off, 130 - 100 = 30
    // ms for the second. The same request sent twice keeps both replies, in the order they came.
    QTest::newRow("replies by request text, in order, with their delays")
        << QStringList {"c0 command 32001",
                        "@0 c0 client t " + kLoad1, "@5 c0 server t " + kLoadOk,
                        "@10 c0 client t " + kOff, "@12 c0 server t " + kAcqOk,
                        "@100 c0 client t " + kOff, "@130 c0 server t " + kAcqRefused}
        << QStringList {kOff + " => " + kAcqOk + " after 2", kOff + " => " + kAcqRefused + " after 30",
                        kLoad1 + " => " + kLoadOk + " after 5", "requests 3, unanswered 0, links command"};
    // The delay runs from the last piece of the request, at 1 ms, to the first piece of the reply,
    // at 4 ms, and so is 3 ms. The line break before the second request is no part of the text it
    // is stored under.
    QTest::newRow("a request and its reply in pieces; white space before a request")
        << QStringList {"c0 command 32001",
                        "@0 c0 client t " + kLoad1.left(20), "@1 c0 client t " + kLoad1.mid(20),
                        "@4 c0 server t " + kLoadOk.left(9), "@6 c0 server t " + kLoadOk.mid(9),
                        "@8 c0 client t \r\n" + kOn, "@9 c0 server t " + kAcqOk}
        << QStringList {kOn + " => " + kAcqOk + " after 1", kLoad1 + " => " + kLoadOk + " after 3",
                        "requests 2, unanswered 0, links command"};
    // Run 0 holds the values seen before any acknowledged on. The acknowledgement at 52 ms starts
    // run 1, so the value at 60 ms is at @8. The refused on at 201 ms starts nothing. The one
    // acknowledged at 402 ms starts run 2, and a value in that same millisecond, coming after it
    // in the capture, is at @0.
    QTest::newRow("values cut into runs at each acknowledged acquisition on")
        << QStringList {"c0 command 32001", "c1 data 32002",
                        "@0 c1 server t 0,1,2,3,4,5;", "@20 c1 server t 0,2,2,3,4,5;",
                        "@30 c0 client t " + kOff, "@31 c0 server t " + kAcqOk,
                        "@50 c0 client t " + kOn, "@52 c0 server t " + kAcqOk,
                        "@60 c1 server t 0,3,2,3,4,5;", "@70 c1 server t 0,4,2,3,4,5;",
                        "@80 c0 client t " + kOff, "@81 c0 server t " + kAcqOk,
                        "@200 c0 client t " + kOn, "@201 c0 server t " + kAcqRefused,
                        "@400 c0 client t " + kOn, "@402 c0 server t " + kAcqOk,
                        "@402 c1 server t 0,5,2,3,4,5;", "@410 c1 server t 0,6,2,3,4,5;"}
        << QStringList {kOff + " => " + kAcqOk + " after 1", kOff + " => " + kAcqOk + " after 1",
                        kOn + " => " + kAcqOk + " after 2", kOn + " => " + kAcqRefused + " after 1",
                        kOn + " => " + kAcqOk + " after 2",
                        "run 0 @0 '0,1,2,3,4,5;'", "run 0 @20 '0,2,2,3,4,5;'",
                        "run 1 @8 '0,3,2,3,4,5;'", "run 1 @18 '0,4,2,3,4,5;'",
                        "run 2 @0 '0,5,2,3,4,5;'", "run 2 @8 '0,6,2,3,4,5;'",
                        "requests 5, unanswered 0, links command data"};
    // A close by the server becomes a piece without bytes that ends the connection, at 6 ms. The
    // client's close and reset add nothing. The incomplete value before the close is kept as it
    // came, and the second connection goes on in the same run, as no acquisition on came between.
    QTest::newRow("the sensor closing the value stream is played, the bridge's close is not")
        << QStringList {"c0 data 32002", "c1 data 32002",
                        "@0 c0 server t 0,1,2,3,4,5;", "@5 c0 server t 0,1,", "@6 c0 server close",
                        "@7 c0 client close",
                        "@9 c1 client open", "@10 c1 server t 0,7,2,3,4,5;", "@20 c1 client reset"}
        << QStringList {"run 0 @0 '0,1,2,3,4,5;'", "run 0 @5 '0,1,'", "run 0 @6 '' end", "run 0 @10 '0,7,2,3,4,5;'",
                        "requests 0, unanswered 0, links data"};
    // The connection ends before the second request has an answer. It counts among the requests
    // and as unanswered, but gets no entry, so no empty reply is ever listed for it.
    QTest::newRow("a request the sensor never answered")
        << QStringList {"c0 command 32001", "@0 c0 client t " + kLoad1, "@5 c0 server t " + kLoadOk,
                        "@10 c0 client t " + kOn, "@15 c0 server reset"}
        << QStringList {kLoad1 + " => " + kLoadOk + " after 5", "requests 2, unanswered 1, links command"};
    // No value came before the acknowledgement at 2 ms, so run 0 is empty and the list starts with
    // run 1, whose value at 3 ms is at @1. The robot link is passed over.
    QTest::newRow("capture of lo: the sensor side by its ports")
        << QStringList {"c0 lo 5020", "c1 lo 32001", "c2 lo 32002",
                        "@0 c0 client x 01 01 06 00", "@1 c1 client t " + kOn, "@2 c1 server t " + kAcqOk,
                        "@3 c2 server t 0,1,2,3,4,5;", "@4 c0 server x 82 00 18 00"}
        << QStringList {kOn + " => " + kAcqOk + " after 1", "run 1 @1 '0,1,2,3,4,5;'",
                        "requests 1, unanswered 0, links command data"};
    QTest::newRow("no sensor side") << QStringList {"c0 robot 5020", "@0 c0 client x 01 01 06 00"}
                                    << QStringList {"error: no sensor side"};
}

void TestReplayPlan::sensorPlan()
{
    QFETCH(QStringList, capture);
    QFETCH(QStringList, expected);
    const Capture c = captureOf(capture);
    // As for the robot plan, the capture is tried as built and as read back from a file.
    for (const Capture& from : {c, throughFile(c)}) {
        replay::SensorPlan plan;
        std::string error;
        const bool ok = replay::buildSensorPlan(from, &plan, &error);
        if (expected.first().startsWith("error: ")) {
            QVERIFY(!ok);
            QVERIFY2(QString::fromStdString(error).contains(expected.first().mid(7)), error.c_str());
            continue;
        }
        QVERIFY2(ok, error.c_str());
        QCOMPARE(describe(plan), expected);
    }
}

void TestReplayPlan::commandAnswers_data()
{
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("replies");  // a piece of each reply
    QTest::addColumn<QStringList>("notes");    // a piece of each note
    QTest::addColumn<QString>("effects");      // per request: - unchanged, + on, 0 off

    // Two replies are recorded for off. The third request gets the second reply again, and since
    // that is a refusal, only the first answer switches acquisition off.
    QTest::newRow("recorded replies in order, the last repeating")
        << QStringList {kOff, kOff, kOff}
        << QStringList {kAcqOk, kAcqRefused, kAcqRefused}
        << QStringList {"recorded reply 1 of 2", "recorded reply 2 of 2", "2 of 2, the last repeated"} << "0--";
    QTest::newRow("acquisition on acknowledged, then refused")
        << QStringList {kOn, kOn} << QStringList {kAcqOk, "ReplyError"} << QStringList {"1 of 2", "2 of 2"} << "+-";
    // Neither text is in the plan, so the simulator's own rules answer: the load succeeds, the
    // unknown command is refused, and neither touches acquisition.
    QTest::newRow("not in the recording: answered as the simulator does")
        << QStringList {R"(<LIMA DIR="Request" CMD="Project_Load" FILE="7.u_p"/>)",
                        R"(<LIMA DIR="Request" CMD="Frobnicate" />)"}
        << QStringList {kLoadOk, R"(DIR="ReplyError" CMD="Frobnicate")"}
        << QStringList {"not in the recording", "not in the recording"} << "--";
}

void TestReplayPlan::commandAnswers()
{
    QFETCH(QStringList, requests);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, notes);
    QFETCH(QString, effects);

    replay::SensorPlan plan;
    plan.commandLink = true;
    plan.replies[kOff.toStdString()] = {{kAcqOk.toStdString(), 2 * kMs}, {kAcqRefused.toStdString(), 30 * kMs}};
    plan.replies[kOn.toStdString()] = {{kAcqOk.toStdString(), 0}, {kAcqRefused.toStdString(), 0}};
    // One object answers the whole row, because it has to remember how many of a request's
    // recorded replies it has already given.
    replay::CommandReplay answers(plan);
    for (int i = 0; i < requests.size(); ++i) {
        const replay::CommandReplay::Answer a = answers.answer(requests[i].toStdString(), false);
        QVERIFY2(QString::fromStdString(a.reply).contains(replies[i]), a.reply.c_str());
        QVERIFY2(QString::fromStdString(a.note).contains(notes[i]), a.note.c_str());
        // The three lists and this text are read by the same index, so each needs an entry for
        // every request of the row.
        const QChar e = effects[i];
        QCOMPARE(a.effect, e == '+' ? replay::Acquisition::On
                               : e == '0' ? replay::Acquisition::Off : replay::Acquisition::Unchanged);
        if (a.recorded && requests[i] == kOff)
            QCOMPARE(a.delayNs, (i == 0 ? 2 : 30) * kMs);
    }
}

// Pieces fall due at their offsets from the run's start; a run ends with its
// last piece, and one the recording does not have never starts.
void TestReplayPlan::streamPlayer()
{
    std::vector<replay::ValueRun> runs(2);
    runs[0].pieces = {{0, "a;", false}};
    // The last piece has no bytes and only ends the connection, so an end has its own time and is
    // not tied to a value.
    runs[1].pieces = {{0, "b;", false}, {5 * kMs, "c;", false}, {20 * kMs, "", true}};
    replay::StreamPlayer player(runs);
    const auto texts = [](const std::vector<const replay::ValuePiece*>& pieces) {
        QStringList out;
        for (const replay::ValuePiece* p : pieces)
            out << QString::fromStdString(p->bytes) + (p->endsConnection ? "|end" : "");
        return out;
    };

    // Nothing is due before a run has been started, whatever the time.
    QVERIFY(texts(player.due(1000 * kMs)).isEmpty());
    QVERIFY(player.start(1, 1000 * kMs));
    QCOMPARE(texts(player.due(1000 * kMs)), QStringList {"b;"});
    // At 4 ms into the run the first piece is not given again and the next, at 5 ms, is not due
    // yet.
    QCOMPARE(texts(player.due(1004 * kMs)), QStringList {});
    QCOMPARE(player.nextDueNs(), 1005 * kMs);
    // Both remaining pieces, due at 1005 and 1020 ms, are late by now and come in one call, in
    // order. The extra parentheses keep the comma in the braces from splitting the macro's
    // arguments.
    QCOMPARE(texts(player.due(1030 * kMs)), (QStringList {"c;", "|end"}));
    QVERIFY(!player.playing());

    // Stopped midway, then run 0 from the start.
    QVERIFY(player.start(1, 2000 * kMs));
    QCOMPARE(texts(player.due(2000 * kMs)), QStringList {"b;"});
    player.stop();
    // Left running, the run would by now have given its last two pieces.
    QVERIFY(texts(player.due(2100 * kMs)).isEmpty());
    QVERIFY(player.start(0, 3000 * kMs));
    QCOMPARE(texts(player.due(3000 * kMs)), QStringList {"a;"});
    // This run has a single piece, so handing it out also ends the run.
    QVERIFY(!player.playing());

    // There are two runs, numbered 0 and 1, so 2 is the first number that does not exist. The
    // refusal must leave the player idle.
    QVERIFY(!player.start(2, 4000 * kMs));
    QVERIFY(!player.playing());
}

// The class is declared in a source file, so the output of moc has to be included after it for its
// slots to be found.
QTEST_MAIN(TestReplayPlan)
#include "tst_replayplan.moc"
