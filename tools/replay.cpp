/*
 * Turns a parsed capture of the links into plans that can be played again, and judges live replies
 * against the recorded ones. For the robot side, buildRobotPlan makes timed send and close steps,
 * and checkReply compares what came back for a step with its recorded reply. For the sensor side,
 * buildSensorPlan collects replies by request text and cuts the value stream into runs;
 * CommandReplay and StreamPlayer then serve these. Both plans rest on items sorted by time, and
 * their times are relative to a start within the recording. Functions that can fail fill their
 * output only on success.
 */
#include "replay.h"

#include "protocol/lima.h"
#include "protocol/robotframes.h"
#include "robotcli_format.h"
#include "sim_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <sys/stat.h>

namespace replay {

namespace {

using pcapng::Item;
using pcapng::Kind;
using pcapng::Side;
using robotframes::Request;

// A black box holds a minute of the links; a capture far larger than any
// recording is refused rather than read into memory.
constexpr std::uint64_t kMaxFileBytes = 1ull << 30;

// The items of the connections of some links, by time; items with one time
// stamp keep the file's order.
std::vector<const Item*> itemsOf(const pcapng::Capture& c, std::initializer_list<Link> links)
{
    // Pointers into the capture, not copies, so the capture must outlive the result and stay
    // unchanged.
    std::vector<const Item*> out;
    for (const Item& i : c.items) {
        // An item may name a connection that does not exist in the capture; the range test keeps
        // it from being used as an index and leaves the item out.
        if (i.connection < c.connections.size()
            && std::find(links.begin(), links.end(), linkOf(c.connections[i.connection])) != links.end())
            out.push_back(&i);
    }
    std::stable_sort(out.begin(), out.end(), [](const Item* a, const Item* b) { return a->ns < b->ns; });
    return out;
}

bool hasLink(const pcapng::Capture& c, Link link)
{
    // A connection is enough, even one without data, so a silent link is told apart from a missing
    // one.
    return std::any_of(c.connections.begin(), c.connections.end(),
                       [&](const pcapng::Connection& k) { return linkOf(k) == link; });
}

std::string hexOf(const std::string& bytes)
{
    return robotcli::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), int(bytes.size()));
}

std::string byteHex(unsigned char b)
{
    char buf[4];
    // Two digits and the closing zero. The parameter is unsigned char so that a byte such as FF
    // does not arrive negative and print as FFFFFFFF.
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

std::string secondsText(std::int64_t ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "+%.3f s", double(ns) / 1e9);
    return buf;
}

robotframes::Head headAt(const std::string& bytes, std::size_t at)
{
    // The caller must make sure that four bytes follow at; both callers loop while f + 4 is within
    // the request.
    robotframes::Head h {};
    for (std::size_t i = 0; i < 4; ++i)
        h[i] = static_cast<std::uint8_t>(bytes[at + i]);
    return h;
}

// Time arithmetic that saturates: a foreign file may hold any time stamps.
std::int64_t plus(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    // A sum overflows only when both numbers have the same sign, so the sign of b alone tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t minus(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    // Subtracting a negative number can only pass the upper end, a positive one only the lower,
    // hence the opposite test to plus.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// One reply within a recorded reply, and the request kind it answers.
struct Segment {
    Request kind = Request::Unknown; // Unknown: bytes no frame accounts for
    // Position in the reply, not in the request.
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Cuts the recorded reply into the replies of the piece's frames in order,
// as far as the recorded bytes reach; what is left is one segment of its own.
std::vector<Segment> segmentsOf(const RobotStep& s)
{
    // If two frames have replies of 4 and 14 bytes but only 10 bytes were recorded, the result is
    // one segment of 4 bytes for the first frame and one Unknown segment of 6 bytes.
    std::vector<Segment> out;
    std::size_t at = 0;
    for (std::size_t f = 0; f + 4 <= s.request.size(); f += 4) {
        const Request kind = robotframes::recognise(headAt(s.request, f));
        // A frame without a known reply length takes no bytes; the next frame is matched at the
        // same place.
        const int length = robotframes::replyLength(kind);
        if (length <= 0)
            continue;
        // Stops instead of trying later frames: a shorter one might fit by size, but the bytes
        // here belong to the reply that was cut off.
        if (at + std::size_t(length) > s.reply.size())
            break;
        out.push_back({kind, at, std::size_t(length)});
        at += std::size_t(length);
    }
    if (at < s.reply.size())
        out.push_back({Request::Unknown, at, s.reply.size() - at});
    return out;
}

// The recorded reply of the same kind nearest in time to step `index`,
// within the window, for which `accept` holds; its step's time, or -1.
template <typename Accept>
std::int64_t recordedNearby(const RobotPlan& plan, std::size_t index, Request kind, std::int64_t windowNs,
                            Accept accept)
{
    const std::int64_t t = plan.steps[index].atNs;
    // The binary search needs steps sorted by time, which buildRobotPlan gives by adding them in
    // the order of the sorted items.
    const auto first = std::lower_bound(plan.steps.begin(), plan.steps.end(), minus(t, windowNs),
                                        [](const RobotStep& s, std::int64_t v) { return s.atNs < v; });
    // No step has a negative time, since the first request is time 0, so -1 is free to mean none
    // found.
    std::int64_t best = -1;
    for (auto it = first; it != plan.steps.end() && it->atNs <= plus(t, windowNs); ++it) {
        if (it->action != RobotStep::Action::Send || std::size_t(it - plan.steps.begin()) == index)
            continue;
        for (const Segment& seg : segmentsOf(*it)) {
            // Only a strictly smaller distance replaces the best one, so of two equally near
            // replies the earlier is reported.
            if (seg.kind == kind && accept(it->reply.substr(seg.offset, seg.length))
                && (best < 0 || std::llabs(it->atNs - t) < std::llabs(best - t)))
                best = it->atNs;
        }
    }
    return best;
}

// Relies on the enum running from Identical over Tolerated to Different. A verdict can only get
// worse, so one good segment never hides a bad one.
void worsen(Verdict* v, Verdict by)
{
    if (int(by) > int(*v))
        *v = by;
}

} // namespace

// The name given in the recording goes before the port: a connection named data is the value link
// even on port 5020. The port decides only when the name is none of the three.
Link linkOf(const pcapng::Connection& c)
{
    if (c.link == "robot")
        return Link::Robot;
    if (c.link == "command")
        return Link::Command;
    if (c.link == "data")
        return Link::Data;
    switch (c.server.port) {
    case 5020: return Link::Robot;
    case 32001: return Link::Command;
    case 32002: return Link::Data;
    default: return Link::Other;
    }
}

bool loadCapture(const std::string& path, pcapng::Capture* out, std::string* error)
{
    struct stat st;
    // Asked before opening, because a folder can open without an error and a named pipe would
    // block. If stat itself fails, the open below fails as well and reports the reason.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 on failure. This must come before the size test, where the cast to unsigned
    // would turn it into a huge size.
    if (size < 0) {
        *error = "cannot read the file (not a regular file?)";
        return false;
    }
    if (std::uint64_t(size) > kMaxFileBytes) {
        *error = "the file is " + std::to_string(size) + " bytes, larger than any recording (at most "
            + std::to_string(kMaxFileBytes) + ")";
        return false;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // Exactly size bytes must arrive; a file that shrank in the meantime counts as unreadable
    // instead of being parsed with zeros at its end.
    if (!in.read(&bytes[0], size)) {
        *error = "cannot read the file";
        return false;
    }
    pcapng::ParseResult r = pcapng::parseCapture(bytes);
    if (!r.ok) {
        *error = r.error;
        return false;
    }
    *out = std::move(r.capture);
    return true;
}

// Each piece of data from the client becomes a send step, and the server's bytes are added to the
// latest step of the same connection. The link must exist and hold at least one request, otherwise
// the result is false with a reason in error.
bool buildRobotPlan(const pcapng::Capture& capture, RobotPlan* out, std::string* error)
{
    if (!hasLink(capture, Link::Robot)) {
        *error = "the recording holds no robot link (no connection named robot, none to port 5020)";
        return false;
    }
    RobotPlan plan;
    std::map<std::size_t, std::size_t> sessionOf; // connection -> session
    // An index and not a pointer, since plan.steps moves its elements as it grows.
    std::map<std::size_t, std::size_t> lastSend;  // connection -> step
    std::int64_t t0 = 0;
    for (const Item* i : itemsOf(capture, {Link::Robot})) {
        // A connection counts as a session only once it has sent something. One that opened and
        // closed without a request leaves no step.
        const bool known = sessionOf.count(i->connection) > 0;
        if (i->kind == Kind::Data && i->from == Side::Client) {
            // The first request is time 0 of the plan, whatever the absolute time stamps are.
            if (plan.steps.empty())
                t0 = i->ns;
            if (!known)
                sessionOf[i->connection] = plan.sessions++;
            RobotStep s;
            s.atNs = minus(i->ns, t0);
            s.session = sessionOf[i->connection];
            s.request = i->bytes;
            // The size before push_back is the index the new step will get.
            lastSend[i->connection] = plan.steps.size();
            plan.steps.push_back(s);
            ++plan.requests;
        } else if (i->kind == Kind::Data) {
            const auto last = lastSend.find(i->connection);
            // A reply may come in several pieces; they are joined here. Bytes that arrive before
            // the first request on a connection have no step to belong to and are only counted.
            if (last != lastSend.end())
                plan.steps[last->second].reply += i->bytes;
            else
                plan.strayBytes += i->bytes.size();
        } else if ((i->kind == Kind::Close || i->kind == Kind::Reset) && i->from == Side::Client && known) {
            // Only closes and resets by the robot become steps, as they are its own actions. A
            // close by the other side adds nothing.
            RobotStep s;
            s.action = RobotStep::Action::Close;
            s.atNs = minus(i->ns, t0);
            s.session = sessionOf[i->connection];
            plan.steps.push_back(s);
        }
    }
    if (plan.requests == 0) {
        *error = "the robot link in the recording holds no request of the robot";
        return false;
    }
    *out = std::move(plan);
    return true;
}

// Names each frame of four bytes in turn: a request of 9 bytes gives two names and then "partial
// frame (1 byte)", joined by " + ".
std::string requestName(const std::string& request)
{
    std::string name;
    // Declared outside the loop, because what is left after the last whole frame is measured from
    // it.
    std::size_t f = 0;
    for (; f + 4 <= request.size(); f += 4) {
        const robotframes::Head h = headAt(request, f);
        const Request kind = robotframes::recognise(h);
        if (!name.empty())
            name += " + ";
        if (kind == Request::Unknown)
            name += "unknown " + robotcli::hex(h.data(), 4);
        else if (kind == Request::SetJointId)
            name += "set-joint-id " + std::to_string(robotframes::programFromByte(h[3]));
        else
            name += robotcli::commandName(kind);
    }
    if (f < request.size())
        name += (name.empty() ? "" : " + ") + std::string("partial frame (") + std::to_string(request.size() - f)
            + (request.size() - f == 1 ? " byte)" : " bytes)");
    return name;
}

// Compares one live reply with the recorded one. Differences that come from timing or from the
// values in the stream are tolerated, others are not, and the worst segment decides. The index
// must be that of an existing step.
ReplyCheck checkReply(const RobotPlan& plan, std::size_t index, const std::string& got, std::int64_t windowNs)
{
    ReplyCheck check;
    const RobotStep& step = plan.steps[index];
    const std::string& recorded = step.reply;
    if (got == recorded)
        return check;
    check.verdict = Verdict::Different;
    // Without equal lengths the segments cannot be laid over each other, so this is always a
    // difference and the text only says which kind.
    if (got.size() != recorded.size()) {
        if (recorded.empty())
            check.detail = "a reply of " + std::to_string(got.size()) + " bytes where none was recorded";
        else if (got.empty())
            check.detail = "no reply";
        else
            check.detail = std::to_string(got.size()) + " bytes where " + std::to_string(recorded.size())
                + " were recorded";
        return check;
    }

    // From here both replies have the same length, so the offsets cut from the recorded one are
    // valid in the other too.
    check.verdict = Verdict::Identical;
    std::vector<std::string> notes;
    const std::string window = std::to_string(windowNs / 1000000) + " ms";
    for (const Segment& seg : segmentsOf(step)) {
        const std::string want = recorded.substr(seg.offset, seg.length);
        const std::string have = got.substr(seg.offset, seg.length);
        if (want == have)
            continue;
        const std::string what = seg.kind == Request::Unknown ? std::string("reply") : robotcli::commandName(seg.kind);
        // The first byte is the reply code. A wrong code is never put down to timing, and the
        // other bytes are then not compared. Segments are never empty, so the byte exists.
        if (want[0] != have[0]) {
            worsen(&check.verdict, Verdict::Different);
            notes.push_back(what + ": reply code " + byteHex(static_cast<unsigned char>(have[0])) + " for "
                            + byteHex(static_cast<unsigned char>(want[0])));
            continue;
        }
        switch (seg.kind) {
        case Request::Status:
        case Request::JointId: {
            // These replies change with the state, and a live run can pass the change a little
            // earlier or later. With a window of 200 ms, a new state seen at 4.950 s is tolerated
            // if the same bytes were recorded at 5.050 s.
            const std::int64_t at = recordedNearby(plan, index, seg.kind, windowNs,
                                                   [&](const std::string& r) { return r == have; });
            if (at >= 0) {
                worsen(&check.verdict, Verdict::Tolerated);
                notes.push_back(what + " " + hexOf(have) + " as recorded at " + secondsText(at)
                                + ", within " + window + " (the state changed near then)");
            } else {
                worsen(&check.verdict, Verdict::Different);
                notes.push_back(what + " " + hexOf(have) + " for " + hexOf(want) + ", not recorded within " + window);
            }
            break;
        }
        case Request::JointData: {
            // Bytes 2 and 3 must match exactly; no time window applies to them.
            if (want.compare(2, 2, have, 2, 2) != 0) {
                worsen(&check.verdict, Verdict::Different);
                notes.push_back(what + ": bytes 2-3 " + hexOf(have.substr(2, 2)) + " for " + hexOf(want.substr(2, 2)));
            }
            const unsigned char ws = static_cast<unsigned char>(want[1]);
            const unsigned char hs = static_cast<unsigned char>(have[1]);
            if (ws != hs) {
                const std::string pair = "status " + byteHex(hs) + " for " + byteHex(ws);
                // 00 and 0C may stand for each other at any time. Any other change of the status
                // byte has to be found in the recording near this moment.
                if ((ws == 0x00 || ws == 0x0C) && (hs == 0x00 || hs == 0x0C)) {
                    worsen(&check.verdict, Verdict::Tolerated);
                    notes.push_back(what + ": " + pair + " (recognition follows the stream)");
                } else {
                    // Only byte 1 is compared, as the values in a neighbouring reply will rarely
                    // be the same.
                    const std::int64_t at = recordedNearby(plan, index, seg.kind, windowNs, [&](const std::string& r) {
                        return static_cast<unsigned char>(r[1]) == hs;
                    });
                    if (at >= 0) {
                        worsen(&check.verdict, Verdict::Tolerated);
                        notes.push_back(what + ": " + pair + " as recorded at " + secondsText(at) + ", within " + window);
                    } else {
                        worsen(&check.verdict, Verdict::Different);
                        notes.push_back(what + ": " + pair + ", not recorded within " + window);
                    }
                }
            }
            // The ten bytes from byte 4 on are measured values, so a difference is noted but never
            // makes the verdict worse than Tolerated.
            if (want.compare(4, 10, have, 4, 10) != 0) {
                worsen(&check.verdict, Verdict::Tolerated);
                notes.push_back(what + ": values differ (they follow the stream)");
            }
            break;
        }
        default:
            // Other kinds, and bytes no frame accounts for, have no reason to vary with time.
            worsen(&check.verdict, Verdict::Different);
            notes.push_back(what + " " + hexOf(have) + " for " + hexOf(want));
            break;
        }
    }
    for (const std::string& n : notes)
        check.detail += (check.detail.empty() ? "" : "; ") + n;
    return check;
}

// Works in two passes over the same sorted items. The command link comes first, because it gives
// the times at which acquisition was acknowledged; only then can the value stream be cut at them.
// One of the two links is enough.
bool buildSensorPlan(const pcapng::Capture& capture, SensorPlan* out, std::string* error)
{
    SensorPlan plan;
    plan.commandLink = hasLink(capture, Link::Command);
    plan.dataLink = hasLink(capture, Link::Data);
    if (!plan.commandLink && !plan.dataLink) {
        *error = "the recording holds no sensor side: no command or data link (no connection named command or "
                 "data, none to port 32001 or 32002)";
        return false;
    }

    // The command link: requests, each answered by the sensor's bytes up to
    // the bridge's next send (the bridge waits for a reply before it asks
    // again, and a reply may come in several pieces).
    struct Pending {
        std::string text;
        // Time of the piece that completed the request, from which the reply's delay is measured.
        std::int64_t ns = 0;
    };
    // The reply being put together. It stays open while further pieces may come, and firstNs keeps
    // the time of the first of them.
    struct Answering {
        bool open = false;
        Pending request;
        RecordedReply reply;
        std::int64_t firstNs = 0;
    };
    struct CommandConnection {
        sim::RequestSplitter splitter;
        std::deque<Pending> pending;
        Answering answering;
    };
    std::map<std::size_t, CommandConnection> connections;
    std::vector<std::int64_t> runStarts;
    // Stores a finished reply under the exact text of its request, the key CommandReplay looks up.
    // It can be called at any point, since it does nothing when no reply is open. Whether
    // acquisition went on can be judged only here, with the whole reply, but the run starts at its
    // first byte.
    const auto finish = [&](Answering& a) {
        if (!a.open)
            return;
        a.open = false;
        plan.replies[a.request.text].push_back(a.reply);
        if (acquisitionEffect(a.request.text, a.reply.bytes) == Acquisition::On)
            runStarts.push_back(a.firstNs);
    };
    const std::vector<const Item*> items = itemsOf(capture, {Link::Command, Link::Data});
    for (const Item* i : items) {
        if (linkOf(capture.connections[i->connection]) != Link::Command)
            continue;
        CommandConnection& c = connections[i->connection];
        if (i->kind == Kind::Data && i->from == Side::Client) {
            // The client sends again, so the previous reply is complete. This has to happen before
            // the new requests are queued.
            finish(c.answering);
            c.splitter.feed(i->bytes.data(), i->bytes.size());
            std::string text;
            while (c.splitter.pop(&text)) {
                c.pending.push_back({text, i->ns});
                ++plan.requests;
            }
        } else if (i->kind == Kind::Data) {
            if (c.answering.open) {
                c.answering.reply.bytes += i->bytes;
            } else if (!c.pending.empty()) {
                c.answering.open = true;
                c.answering.request = c.pending.front();
                c.pending.pop_front();
                c.answering.reply.bytes = i->bytes;
                // The delay runs up to the first piece; later pieces add bytes but no time, so a
                // replayed reply leaves in one go.
                c.answering.reply.delayNs = std::max<std::int64_t>(0, minus(i->ns, c.answering.request.ns));
                c.answering.firstNs = i->ns;
            }
        } else if (i->kind == Kind::Close || i->kind == Kind::Reset) {
            finish(c.answering);
            // Requests still queued when the connection ends got no reply. Clearing the queue
            // keeps the final loop from counting them again.
            plan.unanswered += c.pending.size();
            c.pending.clear();
        }
    }
    // Connections that were still open when the recording ended.
    for (auto& c : connections) {
        finish(c.second.answering);
        plan.unanswered += c.second.pending.size();
    }
    // Several connections can finish their replies in a different order than they began, and the
    // search below needs sorted times.
    std::sort(runStarts.begin(), runStarts.end());

    // The value stream, cut into runs at the acknowledged acquisition on.
    plan.runs.resize(runStarts.size() + 1);
    std::int64_t leadStart = 0;
    bool leadStarted = false;
    for (const Item* i : items) {
        // Only what the server did matters: its data and its close or reset. Opening a connection
        // and anything from the client are left out.
        if (linkOf(capture.connections[i->connection]) != Link::Data || i->from != Side::Server
            || i->kind == Kind::Open)
            continue;
        // Number of starts at or before the item. With starts at 10 and 20, an item at 5 goes to
        // run 0, at 10 or 15 to run 1 and at 25 to run 2.
        const std::size_t run = std::size_t(std::upper_bound(runStarts.begin(), runStarts.end(), i->ns)
                                            - runStarts.begin());
        std::int64_t start = 0;
        if (run == 0) {
            // Run 0 has no acknowledgement to count from, so its first item becomes offset 0 and
            // playing it begins without a pause.
            if (!leadStarted) {
                leadStarted = true;
                leadStart = i->ns;
            }
            start = leadStart;
        } else {
            start = runStarts[run - 1];
        }
        ValuePiece piece;
        piece.atNs = minus(i->ns, start);
        if (i->kind == Kind::Data) {
            piece.bytes = i->bytes;
            plan.valueBytes += i->bytes.size();
        } else {
            piece.endsConnection = true;
        }
        plan.runs[run].pieces.push_back(piece);
    }
    *out = std::move(plan);
    return true;
}

// A request alone changes nothing; the reply must also pass checkReply. A refused or garbled
// acquisition command therefore gives Unchanged, both when the recording is cut and when it is
// played.
Acquisition acquisitionEffect(const std::string& request, const std::string& reply)
{
    if (lima::attribute(request, "CMD") != lima::kDeviceAcquisition || !lima::checkReply(reply, lima::kDeviceAcquisition))
        return Acquisition::Unchanged;
    const std::string state = lima::attribute(request, "STATE");
    if (state == "on")
        return Acquisition::On;
    if (state == "off")
        return Acquisition::Off;
    return Acquisition::Unchanged;
}

// Looks for the request by its exact text and falls back to the simulator's own answer if the
// recording has none.
CommandReplay::Answer CommandReplay::answer(const std::string& request, bool acquisitionOn)
{
    Answer a;
    const auto it = m_plan.replies.find(request);
    if (it != m_plan.replies.end() && !it->second.empty()) {
        const std::vector<RecordedReply>& list = it->second;
        std::size_t& used = m_used[request];
        // Recorded replies are used in order and the last one repeats: with three recorded, five
        // equal requests get 1, 2, 3, 3 and 3. On the fourth, used is 4 after the increment, which
        // is what adds "the last repeated" to the note.
        const std::size_t pick = std::min(used, list.size() - 1);
        ++used;
        a.reply = list[pick].bytes;
        a.delayNs = list[pick].delayNs;
        a.recorded = true;
        a.note = "recorded reply " + std::to_string(pick + 1) + " of " + std::to_string(list.size())
            + (used > list.size() ? ", the last repeated" : "");
    } else {
        // A state for this one answer, carrying only whether acquisition is on. What the call
        // changes in it is discarded; the caller learns of a change through effect.
        sim::State state;
        state.acquisitionOn = acquisitionOn;
        const sim::Answer s = sim::handleRequest(request, sim::Options(), state);
        a.reply = s.reply;
        a.note = "not in the recording: answered as ombrix-sim would (" + s.note + ")";
    }
    // Judged from the reply that will really be sent, so it holds for recorded and generated
    // answers alike.
    a.effect = acquisitionEffect(request, a.reply);
    return a;
}

// Replaces whatever run was playing. For a run that is missing or empty it returns false and the
// player stands still.
bool StreamPlayer::start(std::size_t run, std::int64_t nowNs)
{
    m_playing = run < m_runs.size() && !m_runs[run].pieces.empty();
    m_run = run;
    m_next = 0;
    m_startNs = nowNs;
    return m_playing;
}

std::vector<const ValuePiece*> StreamPlayer::due(std::int64_t nowNs)
{
    std::vector<const ValuePiece*> out;
    if (!m_playing)
        return out;
    const std::vector<ValuePiece>& pieces = m_runs[m_run].pieces;
    // Pieces are in time order, so the first one not yet due ends the search. After a delay in the
    // caller, all overdue pieces come out together, still in order.
    while (m_next < pieces.size() && plus(m_startNs, pieces[m_next].atNs) <= nowNs)
        out.push_back(&pieces[m_next++]);
    // Must be cleared with the last piece, since nextDueNs uses m_next as an index whenever the
    // player is playing.
    if (m_next >= pieces.size())
        m_playing = false;
    return out;
}

// The 0 when nothing is playing is no time to wait for, so the caller has to ask playing() first.
std::int64_t StreamPlayer::nextDueNs() const
{
    return m_playing ? plus(m_startNs, m_runs[m_run].pieces[m_next].atNs) : 0;
}

} // namespace replay
