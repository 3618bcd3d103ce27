/*
 * Turns settings into broker connection parameters, and plain snapshots of state into the texts
 * published or shown to an operator. parseBrokerUrl either returns usable parameters or a reason
 * that brokerUrlProblem puts into a full sentence. dataState and valuesState judge the same Stream
 * by different rules, and their results go into the Health and Values that healthJson and
 * valuesJson write out. The JSON is joined by hand, so free text passes through quoted and
 * measured numbers through number, while fixed words go in as they are. Nothing is kept between
 * calls: each result depends on the arguments alone.
 */
#include "protocol/plantjson.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace plantjson {

namespace {

// Stricter than the library's conversions: no sign, blank, leading zero or trailing text gets
// through, so "01883" and "+1883" both fail.
std::optional<int> parsePort(const std::string& text)
{
    // Five digits at most keep the sum below at 99999 or less, so the int cannot overflow. "70000"
    // gets through here and is stopped by the range test.
    if (text.empty() || text.size() > 5 || text[0] == '0')
        return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// Starts from a fresh BrokerUrl, so a rejected address carries no half-parsed host, port or TLS
// flag, only the reason.
BrokerUrl invalid(const std::string& why)
{
    BrokerUrl u;
    u.error = why;
    return u;
}

// Makes a host name fit to be one level of a topic: a '/' would add a level, and '+' and '#' are
// wildcards. An empty name becomes "unknown", so the result is never empty.
std::string safeHost(const std::string& hostName)
{
    std::string host = hostName.empty() ? std::string("unknown") : hostName;
    for (char& c : host) {
        // The cast keeps UTF-8 bytes from 0x80 up: where char is signed they would be negative and
        // count as control characters.
        if (c == '+' || c == '#' || c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    }
    return host;
}

// healthJson and valuesJson put the words of these functions between quotes without escaping, so
// they must stay free of quotes, backslashes and control characters. The return after the switch
// covers a value outside the enum.
const char* robotText(RobotState s)
{
    switch (s) {
    case RobotState::Closed: return "closed";
    case RobotState::Listening: return "listening";
    case RobotState::Connected: return "connected";
    }
    return "closed";
}

const char* commandText(CommandState s)
{
    switch (s) {
    case CommandState::Down: return "down";
    case CommandState::Connecting: return "connecting";
    case CommandState::Connected: return "connected";
    case CommandState::Ready: return "ready";
    }
    return "down";
}

const char* dataText(DataState s)
{
    switch (s) {
    case DataState::Down: return "down";
    case DataState::Connected: return "connected";
    case DataState::Stale: return "stale";
    }
    return "down";
}

const char* valuesText(ValuesState s)
{
    switch (s) {
    case ValuesState::Fresh: return "fresh";
    case ValuesState::Stale: return "stale";
    case ValuesState::LaserOff: return "laser off";
    case ValuesState::SensorDown: return "sensor down";
    case ValuesState::Stopped: return "stopped";
    }
    return "sensor down";
}

const char* boolText(bool b)
{
    return b ? "true" : "false";
}

// MQTT 5 reason codes of CONNACK and DISCONNECT, in the operator's words
// and with the setting that decides them, where one does.
std::string reasonWords(int code)
{
    // Each text must read on after "the broker refused the bridge: " and most also after "the
    // broker ended the connection: ". A code not listed keeps its number, so 143 gives "reason
    // code 143".
    switch (code) {
    case 128: return "an unspecified error";
    case 129: return "a malformed packet";
    case 130: return "a protocol error";
    case 131: return "an error of the broker's own";
    case 132: return "it does not accept this MQTT version";
    case 133: return "it does not accept the client id (MqttClientId)";
    case 134: return "the user name or password is wrong (MqttUser, MqttPasswordFile)";
    case 135: return "not authorised (MqttUser, MqttPasswordFile, the broker's access list)";
    case 136: return "the broker is unavailable";
    case 137: return "the broker is busy";
    case 138: return "this client is banned";
    case 139: return "the broker is shutting down";
    case 140: return "the authentication method is not accepted";
    case 141: return "no sign of the bridge within the keep-alive";
    case 142:
        return "another client connected with the same client id (MqttClientId must differ from bridge to bridge)";
    case 144: return "the topic is not valid there (MqttTopic)";
    case 149: return "a packet was too large";
    case 151: return "a quota was exceeded";
    case 152: return "the broker's administrator ended it";
    case 153: return "a payload format was not accepted";
    case 154: return "it does not keep retained messages";
    case 155: return "it does not accept the QoS";
    case 156: return "it asks for another broker";
    case 157: return "the broker has moved";
    case 159: return "too many connections in a short time";
    default: return "reason code " + std::to_string(code);
    }
}

// MQTT 3.1.1 CONNACK return codes.
std::string returnCodeWords(int code)
{
    // Translates to the MQTT 5 code of the same meaning so both versions share one wording. The
    // order differs: 3 is the unavailable broker (136), 4 the wrong password (134).
    switch (code) {
    case 1: return reasonWords(132);
    case 2: return reasonWords(133);
    case 3: return reasonWords(136);
    case 4: return reasonWords(134);
    case 5: return reasonWords(135);
    default: return "return code " + std::to_string(code);
    }
}

std::string socketWords(int error)
{
    // 0 is no errno value; here it stands for a connection closed by the peer.
    switch (error) {
    case 0: return "the broker closed the connection";
    case ECONNREFUSED: return "the connection was refused: nothing listens on that port, or a firewall rejects it";
    case ETIMEDOUT: return "no answer: the connection timed out";
    case EHOSTUNREACH: return "the host cannot be reached (no route to it)";
    case ENETUNREACH: return "its network cannot be reached from this PC (no route)";
    case ECONNRESET: return "the broker reset the connection";
    case EPIPE: return "the connection broke";
    default: {
        // The text may be in the buffer or in static storage, so only the returned pointer may be
        // read, not the buffer.
        char buffer[128];
        // The GNU strerror_r, which returns the text.
        std::string text = strerror_r(error, buffer, sizeof buffer);
        // Lower case to match the fixed texts above. The cast is needed because tolower is
        // undefined for negative values other than EOF.
        if (!text.empty())
            text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
        return text;
    }
    }
}

} // namespace

BrokerUrl parseBrokerUrl(const std::string& text)
{
    // Valid with an empty host means the broker is switched off, so a caller has to look at host
    // as well as valid before connecting.
    if (text.empty()) {
        BrokerUrl off;
        off.valid = true;
        return off;
    }
    BrokerUrl u;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
        u.port = 1883;
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        u.tls = true;
        u.port = 8883;
    } else {
        const std::size_t scheme = text.find("://");
        if (scheme == std::string::npos)
            return invalid("there is no scheme");
        return invalid("its scheme " + text.substr(0, scheme + 3) + " is neither mqtt:// nor mqtts://");
    }
    if (rest.find_first_of("/@?# \t") != std::string::npos)
        return invalid("only a host and a port may follow the scheme");
    if (!rest.empty() && rest[0] == '[')
        return invalid("IPv6 addresses are not supported");
    // The first colon divides host from port. Without one, npos makes substr take the whole rest
    // and the scheme's default port stands. With "plant:1:2" the port text is "1:2", which
    // parsePort refuses.
    const std::size_t colon = rest.find(':');
    u.host = rest.substr(0, colon);
    if (u.host.empty())
        return invalid("no host");
    if (colon != std::string::npos) {
        const std::optional<int> port = parsePort(rest.substr(colon + 1));
        if (!port)
            return invalid("the port is not a number from 1 to 65535");
        u.port = *port;
    }
    u.valid = true;
    return u;
}

// Expects the result of parsing this same text, and an invalid one, since the line ends with its
// error.
std::string brokerUrlProblem(const std::string& text, const BrokerUrl& u)
{
    return "MqttBroker \"" + text + "\" is not mqtt://host[:port] or mqtts://host[:port]: " + u.error;
}

bool validTopicPrefix(const std::string& prefix)
{
    // The explicit length 3 brings the NUL into the set; built from the bare literal, the string
    // would end before it. The empty test must come first because front and back are undefined on
    // an empty string.
    return !prefix.empty() && prefix.find_first_of(std::string("+#\0", 3)) == std::string::npos
        && prefix.front() != '/' && prefix.back() != '/';
}

std::string defaultTopicPrefix(const std::string& hostName)
{
    // Passes validTopicPrefix for every host name, since safeHost leaves no wildcard, slash or NUL
    // and never returns an empty text.
    return "ombrixYaskawaInterface/" + safeHost(hostName);
}

std::string defaultClientId(const std::string& hostName, const std::string& prefix)
{
    // FNV-1a: stable across builds and machines, unlike std::hash.
    std::uint32_t hash = 2166136261u;
    // Hashes the prefix, not the host, which is in the id already. Unsigned arithmetic wraps
    // modulo 2^32, as the algorithm needs. Changing the hash would change the id by which a broker
    // knows the client.
    for (unsigned char c : prefix) {
        hash ^= c;
        hash *= 16777619u;
    }
    // Eight digits and the closing NUL; %08x keeps leading zeros, so the hash part has a fixed
    // length.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    std::string host = safeHost(hostName);
    // Brokers must take ids of 23 bytes; mosquitto takes longer ones, but a
    // plant's host names need not grow without bound.
    if (host.size() > 40)
        host.resize(40);
    // At most 53 bytes: 4 for the start, 40 for the host, 1 for the dash and 8 for the hash.
    return "oyi-" + host + "-" + hex;
}

int backoffMs(int attempt, double random)
{
    constexpr int kCeilingMs = 30000;
    // Limits the shift, so a large or negative attempt cannot overflow or be undefined. At 5 the
    // bound would be 64000, already over the ceiling; from attempt 4 on (32000) it is 30000.
    const int shift = std::clamp(attempt, 0, 5);
    const int upper = std::min(kCeilingMs, 2000 << shift);
    const double r = std::clamp(random, 0.0, 1.0);
    // Half the bound is fixed and half is random: attempt 2 has the bound 8000, and random 0.5
    // gives 4000 + 2000 = 6000 ms.
    return std::clamp(int(upper / 2 + r * (upper / 2)), 1000, kCeilingMs);
}

std::string quoted(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Taken as unsigned so that UTF-8 bytes are not mistaken for control characters in the default
    // branch.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string number(double value)
{
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value))
        return "null";
    // Shortest round trip, always with a point, whatever the locale.
    char text[64];
    // The shortest text of a double has at most 24 characters, so the buffer suffices. to_chars
    // writes no NUL; r.ptr marks the end. 12.5 gives "12.5" and 5.0 gives "5".
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

std::string onlineStatus(const std::string& time, const Status& s)
{
    return "{\"state\":\"online\",\"time\":" + quoted(time) + ",\"version\":" + quoted(s.version)
        + ",\"host\":" + quoted(s.host) + ",\"pid\":" + std::to_string(s.pid) + ",\"since\":" + quoted(s.since)
        + "}";
}

std::string shutdownStatus(const std::string& time)
{
    // The reason field is what tells this planned stop from the lastWill text, which has the same
    // state.
    return "{\"state\":\"offline\",\"reason\":\"shutdown\",\"time\":" + quoted(time) + "}";
}

std::string lastWill(const std::string& connectedAt)
{
    return "{\"state\":\"offline\",\"reason\":\"connection lost\",\"time\":" + quoted(connectedAt)
        + ",\"since\":" + quoted(connectedAt)
        + ",\"note\":\"Last Will, sent by the broker: the connection made at 'since' was lost, at a time not known\"}";
}

DataState dataState(const Stream& s)
{
    if (!s.connected)
        return DataState::Down;
    // Connected, acquisition off and not fresh gives Connected here, while valuesState gives
    // LaserOff for the same Stream.
    return s.acquisitionOn && !s.fresh ? DataState::Stale : DataState::Connected;
}

ValuesState valuesState(const Stream& s)
{
    // The order is the rule: a lost channel outranks a laser that is off, and that outranks stale.
    // Stopped is not returned from here; it has to be set by whoever ends the bridge.
    if (!s.connected)
        return ValuesState::SensorDown;
    if (!s.acquisitionOn)
        return ValuesState::LaserOff;
    return s.fresh ? ValuesState::Fresh : ValuesState::Stale;
}

std::string healthJson(const std::string& time, const Health& h, const Counters& c)
{
    // An absent peer is written as null, not as an empty string. The counters are whole numbers
    // and need no check for NaN.
    return "{\"time\":" + quoted(time) + ",\"robot\":\"" + robotText(h.robot) + "\",\"robot_peer\":"
        + (h.robotPeer.empty() ? std::string("null") : quoted(h.robotPeer)) + ",\"command\":\""
        + commandText(h.command) + "\",\"data\":\"" + dataText(h.data) + "\",\"laser\":" + boolText(h.laser)
        + ",\"project\":" + std::to_string(h.project) + ",\"error\":" + boolText(h.error)
        + ",\"counters\":{\"robot_requests\":" + std::to_string(c.robotRequests)
        + ",\"reconnects\":{\"robot\":" + std::to_string(c.robotReconnects)
        + ",\"command\":" + std::to_string(c.commandReconnects) + ",\"data\":" + std::to_string(c.dataReconnects)
        + "},\"refused_strangers\":" + std::to_string(c.refusedStrangers)
        + ",\"refused_sensor_requests\":" + std::to_string(c.refusedSensorRequests)
        + ",\"events_dropped\":" + std::to_string(c.eventsDropped) + "}}";
}

std::string valuesJson(const std::string& time, const Values& v, std::optional<long long> ageMs)
{
    // Old numbers may still be in v when it is no longer current. The gate keeps them out: Stale
    // with x = 12.5 publishes "x":null and "recognised":false. The age is not gated, so a stale
    // reading can still show how old it is.
    const bool current = v.state == ValuesState::Fresh;
    auto value = [current](double d) { return current ? number(d) : std::string("null"); };
    return "{\"time\":" + quoted(time) + ",\"state\":\"" + valuesText(v.state) + "\",\"recognised\":"
        + boolText(current && v.recognised) + ",\"x\":" + value(v.x) + ",\"z\":" + value(v.z)
        + ",\"width\":" + value(v.width) + ",\"zdiff\":" + value(v.zDiff) + ",\"area\":" + value(v.area)
        + ",\"age_ms\":" + (ageMs ? std::to_string(*ageMs) : std::string("null")) + "}";
}

std::string eventJson(const std::string& time, const std::string& link, const std::string& text)
{
    return "{\"time\":" + quoted(time) + ",\"link\":" + quoted(link) + ",\"text\":" + quoted(text) + "}";
}

std::string brokerFailureText(const BrokerFailure& f, const std::string& host)
{
    using Kind = BrokerFailure::Kind;
    // The kind decides which fields count: code is an errno for Socket but an MQTT code for
    // Refused and Ended, and waitS is read for NoAnswer and KeepAlive only.
    switch (f.kind) {
    case Kind::Lookup:
        return "the host name \"" + host + "\" is not known (check MqttBroker and this PC's name service)";
    case Kind::Socket:
        return socketWords(f.code);
    case Kind::ClosedUnanswered:
        return "the broker closed the connection before it answered (mqtt:// to a TLS port, or a broker that"
               " does not take this client)";
    case Kind::NoAnswer:
        return "no answer within " + std::to_string(f.waitS)
            + " s (host off, port closed by a firewall, or not a broker)";
    case Kind::Tls:
        return "the TLS handshake failed" + (f.detail.empty() ? std::string() : " (" + f.detail + ")")
            + ": the broker's certificate must come from the CA in MqttCaFile (or the system's) and name " + host;
    case Kind::Refused:
        // The flag must match the protocol of the CONNACK: code 5 means not authorised in 3.1.1,
        // but reasonWords would only give "reason code 5".
        return "the broker refused the bridge: " + (f.mqtt311 ? returnCodeWords(f.code) : reasonWords(f.code));
    case Kind::Ended:
        return "the broker ended the connection: " + reasonWords(f.code);
    case Kind::KeepAlive:
        return "no answer from the broker within the keep-alive (" + std::to_string(f.waitS) + " s)";
    case Kind::Other:
        break;
    }
    return f.detail.empty() ? std::string("the connection ended without a reason given") : f.detail;
}

std::string tlsReason(const std::string& logLine)
{
    // The last field of OpenSSL's "error:code:library:function:reason".
    const std::size_t colon = logLine.rfind(':');
    // A line without a colon is kept whole. Leading blanks are cut, and if nothing but blanks
    // remains the result is empty.
    std::string reason = colon == std::string::npos ? logLine : logLine.substr(colon + 1);
    const std::size_t begin = reason.find_first_not_of(' ');
    return begin == std::string::npos ? std::string() : reason.substr(begin);
}

} // namespace plantjson
