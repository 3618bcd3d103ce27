/*
 * Turns robot-cli's arguments into an Options, reply bytes into words, and round-trip times into a
 * summary line. parseArgs picks the request kind from the command table; the same kind later tells
 * describeReply which length and layout to check the reply against, and commandName reads the
 * table the other way round. summarise feeds formatSummary, which uses the count to tell an empty
 * run from a real one. The functions share no changing state, and each hands its text back to the
 * caller, so nothing here prints.
 */
#include "robotcli_format.h"

#include "toolargs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace robotcli {

using robotframes::Request;

namespace {

// One row ties a command word to the request it sends. parseArgs searches by name and commandName
// by kind, so each name and each kind may stand in the table once.
struct CommandEntry {
    const char* name;
    Request kind;
};

// watch and replay are missing here because parseArgs handles them before it searches the table. A
// row with Request::Unknown would break that search, which takes Unknown to mean that no name
// matched.
const CommandEntry kCommands[] = {
    {"status", Request::Status},
    {"joint-id", Request::JointId},
    {"joint-data", Request::JointData},
    {"laser-on", Request::LaserOn},
    {"laser-off", Request::LaserOff},
    {"laser-on-measure", Request::LaserOnStartMeasure},
    {"set-joint-id", Request::SetJointId},
};

std::string byteText(std::uint8_t b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

// Shared by the status and joint ID replies, which both carry an error byte. A value other than
// 0x00 and 0x01 is still printed in hex, so the user can see what arrived.
std::string errorByteLine(std::uint8_t error)
{
    std::string line = "error byte " + byteText(error) + ": ";
    if (error == 0x00)
        return line + "no error";
    if (error == 0x01)
        return line + "sensor link down or in error";
    return line + "unexpected value";
}

std::string msText(double ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", ms);
    return buf;
}

} // namespace

// The text is fixed: its defaults repeat the initialisers in Options and its limits repeat the
// ranges in parseArgs, so a change in either place has to be made here by hand.
std::string usage()
{
    return
        "Usage: robot-cli [options] <command>\n"
        "\n"
        "Plays the robot controller against the bridge's robot port: sends one\n"
        "robot frame and prints the reply in words and in hex.\n"
        "\n"
        "Commands:\n"
        "  status            status request (01 01 06 00): error byte, ready and\n"
        "                    laser state bits, laser byte\n"
        "  joint-id          joint ID request (01 01 10 00): the active project\n"
        "  joint-data        joint data request (01 06 00 00): status and the five\n"
        "                    values X, Z, width, Z difference, area (wire value / 100)\n"
        "  laser-on          laser on command (02 01 13 01)\n"
        "  laser-off         laser off command (02 01 06 00)\n"
        "  laser-on-measure  laser on and start measure command (02 01 06 01)\n"
        "  set-joint-id N    select project N (02 01 10 NN); N is -128..127 or the\n"
        "                    byte 0..255 (decimal or 0x hex); 128..255 mean -128..-1\n"
        "  watch             poll joint data at --rate for --seconds, print values and\n"
        "                    round-trip times, then count/min/median/p99/max\n"
        "  replay FILE       send the robot's requests of a recording (the bridge's\n"
        "                    black box file Recordings/*.pcapng, or a pcapng capture\n"
        "                    of port 5020) at their recorded times, compare each\n"
        "                    reply with the recorded one, print every difference\n"
        "                    and a summary (see Replay below)\n"
        "\n"
        "Options (--name value or --name=value):\n"
        "  --host ADDR        bridge address, IPv4 (default 127.0.0.1)\n"
        "  --port P           robot port (default 5020)\n"
        "  --timeout-ms MS    limit for the connect and for every reply (default 2000)\n"
        "  --rate R           watch only: requests per second, up to 1000 (default 10)\n"
        "  --seconds S        watch only: how long to poll (default 10); the last\n"
        "                     reply may take up to --timeout-ms longer\n"
        "  --window-ms MS     replay only: how near a change in the recorded replies\n"
        "                     must be for a status reply to differ (default 1000)\n"
        "  -h, --help         show this text\n"
        "\n"
        "Joint data status: 0 ok, 12 (0x0C) measurement not recognised,\n"
        "1 sensor not ready (sensor link down).\n"
        "\n"
        "Replay: each recorded send of the robot is one request, sent as one piece\n"
        "on its own connection as recorded (the bridge answers one receive once, so\n"
        "a piece with two frames has one reply); after a piece that got no reply\n"
        "the next one on its connection waits at least 50 ms, so that the bridge\n"
        "takes each in a receive of its own. Each reply is identical, within\n"
        "tolerance or different:\n"
        "  - its length and its first byte (0x82) must be the recorded ones, and\n"
        "    nothing may come where nothing was recorded;\n"
        "  - acknowledges, and replies to frames the bridge does not know: identical;\n"
        "  - joint data: bytes 2-3 as recorded; the five values may differ (they\n"
        "    follow the stream); the status byte may be 0x00 for 0x0C or 0x0C for\n"
        "    0x00 (recognition follows the stream), any other status byte only as\n"
        "    below;\n"
        "  - status and joint ID replies, and a joint data status byte such as 0x01:\n"
        "    as recorded, or equal to a reply of the same kind recorded within\n"
        "    --window-ms of the request: a link, the laser or the project changed\n"
        "    near then, and the replay sees the change a little earlier or later.\n"
        "A reply that does not come within --timeout-ms gives up its connection:\n"
        "the rest of that connection's requests are not sent and count as\n"
        "different.\n"
        "Start it once the bridge shows the sensor ready, with ombrix-sim --replay\n"
        "FILE as its sensor application.\n"
        "\n"
        "Exit status: 0 on a valid reply (watch: every reply valid; replay: no reply\n"
        "different beyond tolerance), 1 when the connection fails, no reply arrives\n"
        "within the time-out or the reply is not recognised (replay: any reply\n"
        "different), 2 on a bad command line or a file that is no usable recording.\n"
        "\n"
        "Examples:\n"
        "  robot-cli status\n"
        "  robot-cli --host 127.0.0.1 set-joint-id 7\n"
        "  robot-cli watch --rate 50 --seconds 5\n"
        "  robot-cli replay Recordings/20261217-034501-sensor-lost.pcapng\n";
}

// Works in two passes: the loop reads the options and collects the other words, then the code
// below it checks the command, its argument and the option combinations. Options may therefore
// stand before or after the command. The first problem found is returned.
std::string parseArgs(const std::vector<std::string>& args, Options* out)
{
    // Filled as a local copy and assigned to *out on success, so the caller's Options stay
    // untouched when a message is returned.
    Options o;
    // These record that an option was given at all. Comparing with the default would not do:
    // "status --rate 10" has the default rate and must still be refused.
    bool rateGiven = false, secondsGiven = false, windowGiven = false;
    std::vector<std::string> positional;
    toolargs::Scanner scan(args);
    std::string error;
    while (scan.next()) {
        const std::string& name = scan.name();
        if (name.empty()) {
            positional.push_back(scan.arg());
            continue;
        }
        if (name == "-h" || name == "--help") {
            if (!scan.noValue(&error))
                return error;
            // Parsing goes on after a help option, so a bad option later on the line is still
            // reported instead of the help being shown.
            o.help = true;
            continue;
        }
        static const char* const withValue[] = {"--host", "--port", "--timeout-ms", "--rate", "--seconds",
                                                "--window-ms"};
        // The name is checked before a value is asked for, so a misspelt option is reported as
        // unknown and not as lacking a value.
        if (std::find(std::begin(withValue), std::end(withValue), name) == std::end(withValue))
            return "unknown option '" + name + "'";
        std::string value;
        if (!scan.value(&value, &error))
            return error;
        if (name == "--host") {
            if (!toolargs::isIpv4(value))
                return "--host needs a dotted IPv4 address, not '" + value + "'";
            o.host = value;
        } else if (name == "--port") {
            if (!toolargs::parseInt(value, 1, 65535, &o.port))
                return "--port needs a number 1..65535, not '" + value + "'";
        } else if (name == "--timeout-ms") {
            if (!toolargs::parseInt(value, 1, 600000, &o.timeoutMs))
                return "--timeout-ms needs a number 1..600000, not '" + value + "'";
        } else if (name == "--rate") {
            if (!toolargs::parseDouble(value, 0.01, 1000.0, &o.rate))
                return "--rate needs a number of requests per second, 0.01..1000, not '" + value + "'";
            rateGiven = true;
        } else if (name == "--seconds") {
            if (!toolargs::parseDouble(value, 0.001, 86400.0, &o.seconds))
                return "--seconds needs a number 0.001..86400, not '" + value + "'";
            secondsGiven = true;
        } else if (name == "--window-ms") {
            if (!toolargs::parseInt(value, 0, 600000, &o.windowMs))
                return "--window-ms needs a number 0..600000, not '" + value + "'";
            windowGiven = true;
        }
    }
    // Help needs no command, so it leaves before the command checks. The request is then still
    // Unknown.
    if (o.help) {
        *out = o;
        return {};
    }
    if (positional.empty())
        return "no command given (status, joint-id, joint-data, laser-on, laser-off, "
               "laser-on-measure, set-joint-id N, watch, replay FILE)";
    o.command = positional[0];
    // Number of words the command takes, itself included. It doubles as the index of the first
    // surplus word in the check further down.
    std::size_t expected = 1;
    if (o.command == "watch") {
        o.request = Request::JointData;
    } else if (o.command == "replay") {
        // A replay has no single request kind, so request stays Unknown and the caller has to go
        // by the command word.
        if (positional.size() < 2)
            return "replay needs the recording's file name";
        o.file = positional[1];
        expected = 2;
    } else {
        for (const CommandEntry& c : kCommands)
            if (o.command == c.name)
                o.request = c.kind;
        // Unknown is the initial value from Options, so finding it here means that no row of the
        // table matched.
        if (o.request == Request::Unknown)
            return "unknown command '" + o.command + "'";
        if (o.request == Request::SetJointId) {
            if (positional.size() < 2)
                return "set-joint-id needs a project number, -128..127 or 0..255";
            int n = 0;
            if (!toolargs::parseInt(positional[1], -128, 255, &n))
                return "set-joint-id needs a project number -128..127 or 0..255, not '" + positional[1] + "'";
            // Both spellings of a byte end up as the signed number: 200 becomes 200 - 256 = -56
            // and 255 becomes -1, while 127 and the negative numbers stay as they are.
            o.program = n > 127 ? n - 256 : n;
            expected = 2;
        }
    }
    // For "status now" expected is 1 and positional[1], "now", is named. For "set-joint-id 7 8"
    // expected is 2 and "8" is named.
    if (positional.size() > expected)
        return "unexpected argument '" + positional[expected] + "'";
    if ((rateGiven || secondsGiven) && o.command != "watch")
        return std::string(rateGiven ? "--rate" : "--seconds") + " applies only to watch";
    if (windowGiven && o.command != "replay")
        return "--window-ms applies only to replay";
    *out = o;
    return {};
}

// Puts the space before each byte except the first, so there is none at the end. A len of zero or
// less gives an empty string.
std::string hex(const std::uint8_t* bytes, int len)
{
    std::string s;
    for (int i = 0; i < len; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i)
            s += ' ';
        s += buf;
    }
    return s;
}

// Searches by kind, so a watch run, whose request is JointData, comes out as "joint-data". A kind
// without a row gives "unknown".
std::string commandName(Request kind)
{
    for (const CommandEntry& c : kCommands)
        if (c.kind == kind)
            return c.name;
    return "unknown";
}

// Works on integers, so no rounding comes in. The sign is printed apart from the digits because -5
// / 100 is 0 and would lose it: -5 gives "-0.05" and -123 gives "-1.23". Widening to int first
// lets -32768 be negated, giving "-327.68".
std::string unscaled(std::int16_t scaled)
{
    const int v = scaled;
    const int a = v < 0 ? -v : v;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%d.%02d", v < 0 ? "-" : "", a / 100, a % 100);
    return buf;
}

std::string measurementStatusWords(std::uint8_t status)
{
    switch (status) {
    case 0x00: return "ok";
    case 0x0C: return "not recognised";
    case 0x01: return "sensor not ready";
    default: return "unexpected value";
    }
}

std::string describeJointDataLine(const robotframes::JointDataInfo& info)
{
    // The order must match info.scaled, since name and value are paired by index alone.
    // describeReply holds the same list and has to change along with it.
    static const char* const names[5] = {"x", "z", "width", "zdiff", "area"};
    std::string line;
    for (int i = 0; i < 5; ++i) {
        if (i)
            line += "  ";
        line += names[i];
        line += ' ';
        line += unscaled(info.scaled[i]);
    }
    line += "  status " + std::to_string(info.status) + " " + measurementStatusWords(info.status);
    return line;
}

// Checks run from general to specific: whether the request has a reply, the first byte, the
// length, then the layout for this kind. *words is set on each path, with the reason when the
// result is false. Odd values inside a well-formed reply are pointed out in the words but still
// count as valid.
bool describeReply(Request kind, const std::uint8_t* bytes, int len, std::string* words)
{
    const int expected = robotframes::replyLength(kind);
    if (kind == Request::Unknown || expected <= 0) {
        *words = "no reply is defined for this request";
        return false;
    }
    // The length is tested first here and again in the message, so bytes[0] is not read from an
    // empty reply.
    if (len < 1 || bytes[0] != robotframes::kReplyCode) {
        *words = len < 1 ? "empty reply" : "reply does not start with 0x82 but with " + byteText(bytes[0]);
        return false;
    }
    // From here on the first expected bytes can be read. The JointId case indexes up to bytes[3]
    // without a decoder, so it relies on replyLength being at least 4 for that kind.
    if (len < expected) {
        *words = "reply too short: " + std::to_string(len) + " of " + std::to_string(expected) + " bytes";
        return false;
    }
    switch (kind) {
    case Request::Status: {
        robotframes::StatusInfo s;
        if (!robotframes::decodeStatus(bytes, len, &s)) {
            *words = "status reply not recognised";
            return false;
        }
        std::string w = errorByteLine(s.error) + "\n";
        w += "state bits " + byteText(s.stateBits) + ": ready " + (s.ready() ? "yes" : "no")
            + ", laser " + (s.laserOn() ? "on" : "off");
        // Names just the bits outside the mask: state bits 0x39 leave 0x21. The reply remains
        // valid.
        if (s.stateBits & ~0x18)
            w += ", unexpected bits " + byteText(s.stateBits & ~0x18);
        w += "\nlaser byte " + byteText(s.laserByte) + ": ";
        // The sense is inverted compared with the state bits: zero means on. The two sources are
        // printed one below the other and not checked against each other, so a disagreement is
        // visible to the user.
        w += s.laserByte == 0x40 ? "laser off" : s.laserByte == 0x00 ? "laser on" : "unexpected value";
        *words = w;
        return true;
    }
    case Request::JointId: {
        std::string w = errorByteLine(bytes[1]) + "\n";
        if (bytes[2] != 0)
            w += "byte 2 " + byteText(bytes[2]) + ": unexpected, should be 0x00\n";
        const std::uint8_t p = bytes[3];
        w += "joint ID (active project, low 8 bits) " + std::to_string(p) + " (" + byteText(p) + ")";
        // Bytes above 127 have two readings, because parseArgs accepts a project number either as
        // 0..255 or as -128..127. Both are shown, as the byte alone cannot tell which one was
        // meant.
        if (p > 127)
            w += ", or " + std::to_string(robotframes::programFromByte(p)) + " read as a signed program number";
        *words = w;
        return true;
    }
    case Request::JointData: {
        robotframes::JointDataInfo info;
        if (!robotframes::decodeJointData(bytes, len, &info)) {
            *words = "joint data reply not recognised";
            return false;
        }
        std::string w = "status " + std::to_string(info.status) + " (" + byteText(info.status) + "): "
            + measurementStatusWords(info.status) + "\n";
        if (bytes[2] != 0 || bytes[3] != 0)
            w += "bytes 2-3 " + hex(bytes + 2, 2) + ": unexpected, should be 00 00\n";
        static const char* const names[5] = {"x", "z", "width", "zdiff", "area"};
        for (int i = 0; i < 5; ++i) {
            // Shows the value in sensor units beside the raw number, for example "x -0.05 (wire
            // -5)", so a scaling problem can be told from a wrong value on the wire.
            w += names[i];
            w += ' ' + unscaled(info.scaled[i]) + " (wire " + std::to_string(info.scaled[i]) + ")";
            if (i < 4)
                w += '\n';
        }
        *words = w;
        return true;
    }
    // The laser commands and set-joint-id end up here. Their reply carries nothing to decode, so
    // the right first byte and enough length are all that is asked.
    default:
        *words = "acknowledged";
        return true;
    }
}

// Takes the vector by value because it sorts it, so the caller's samples keep their order.
RoundTripSummary summarise(std::vector<double> millis)
{
    RoundTripSummary s;
    // Must come before the sort and the rank lookups: front() and back() need an element, and the
    // clamp below needs an upper limit of at least 1.
    if (millis.empty())
        return s;
    std::sort(millis.begin(), millis.end());
    const auto rank = [&](double p) {
        // Nearest rank, counted from 1: for 10 samples the median is rank 5 and p99 is ceil(9.9) =
        // 10, the largest. With an even count the median is thus the lower of the middle two, and
        // below 100 samples p99 equals the maximum. The clamp keeps the index within the vector.
        std::size_t r = static_cast<std::size_t>(std::ceil(p / 100.0 * millis.size()));
        return millis[std::clamp<std::size_t>(r, 1, millis.size()) - 1];
    };
    s.count = static_cast<int>(millis.size());
    s.min = millis.front();
    s.max = millis.back();
    s.median = rank(50);
    s.p99 = rank(99);
    return s;
}

std::string formatSummary(const RoundTripSummary& s)
{
    if (s.count == 0)
        return "round trip: no replies";
    return "round trip: count " + std::to_string(s.count) + "  min " + msText(s.min) + "  median "
        + msText(s.median) + "  p99 " + msText(s.p99) + "  max " + msText(s.max);
}

} // namespace robotcli
