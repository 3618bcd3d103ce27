#include "protocol/plantjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace plantjson {

namespace {

std::optional<int> parsePort(const std::string& text)
{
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

BrokerUrl invalid(const std::string& why)
{
    BrokerUrl u;
    u.error = why;
    return u;
}

std::string safeHost(const std::string& hostName)
{
    std::string host = hostName.empty() ? std::string("unknown") : hostName;
    for (char& c : host) {
        if (c == '+' || c == '#' || c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    }
    return host;
}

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

const char* boolText(bool b)
{
    return b ? "true" : "false";
}

} // namespace

BrokerUrl parseBrokerUrl(const std::string& text)
{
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
        return invalid("not mqtt://host[:port] or mqtts://host[:port]");
    }
    if (rest.find_first_of("/@?# \t") != std::string::npos)
        return invalid("only a host and a port may follow the scheme");
    if (!rest.empty() && rest[0] == '[')
        return invalid("IPv6 addresses are not supported");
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

bool validTopicPrefix(const std::string& prefix)
{
    return !prefix.empty() && prefix.find_first_of(std::string("+#\0", 3)) == std::string::npos
        && prefix.front() != '/' && prefix.back() != '/';
}

std::string defaultTopicPrefix(const std::string& hostName)
{
    return "ombrixYaskawaInterface/" + safeHost(hostName);
}

std::string defaultClientId(const std::string& hostName, const std::string& prefix)
{
    // FNV-1a: stable across builds and machines, unlike std::hash.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : prefix) {
        hash ^= c;
        hash *= 16777619u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    std::string host = safeHost(hostName);
    // Brokers must take ids of 23 bytes; mosquitto takes longer ones, but a
    // plant's host names need not grow without bound.
    if (host.size() > 40)
        host.resize(40);
    return "oyi-" + host + "-" + hex;
}

int backoffMs(int attempt, double random)
{
    constexpr int kCeilingMs = 30000;
    const int shift = std::clamp(attempt, 0, 5);
    const int upper = std::min(kCeilingMs, 2000 << shift);
    const double r = std::clamp(random, 0.0, 1.0);
    return std::clamp(int(upper / 2 + r * (upper / 2)), 1000, kCeilingMs);
}

std::string quoted(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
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
    if (!std::isfinite(value))
        return "null";
    // Shortest round trip, always with a point, whatever the locale.
    char text[64];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

std::string onlineStatus(const Status& s)
{
    return "{\"state\":\"online\",\"version\":" + quoted(s.version) + ",\"host\":" + quoted(s.host)
        + ",\"pid\":" + std::to_string(s.pid) + ",\"since\":" + quoted(s.since) + "}";
}

std::string offlineStatus(const std::string& reason)
{
    return "{\"state\":\"offline\",\"reason\":" + quoted(reason) + "}";
}

std::string healthJson(const std::string& time, const Health& h, const Counters& c)
{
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
    return "{\"time\":" + quoted(time) + ",\"recognised\":" + boolText(v.recognised) + ",\"x\":" + number(v.x)
        + ",\"z\":" + number(v.z) + ",\"width\":" + number(v.width) + ",\"zdiff\":" + number(v.zDiff)
        + ",\"area\":" + number(v.area) + ",\"age_ms\":" + (ageMs ? std::to_string(*ageMs) : std::string("null"))
        + "}";
}

std::string eventJson(const std::string& time, const std::string& link, const std::string& text)
{
    return "{\"time\":" + quoted(time) + ",\"link\":" + quoted(link) + ",\"text\":" + quoted(text) + "}";
}

} // namespace plantjson
