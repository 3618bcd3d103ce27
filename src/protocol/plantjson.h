// What the bridge tells a plant's MQTT broker: the broker address read from
// config.txt, the default topic prefix and client id, the reconnect back-off,
// and the JSON texts of the four topics. No sockets, no client library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plantjson {

// mqtt://host[:port] (plain, 1883) or mqtts://host[:port] (TLS, 8883).
struct BrokerUrl {
    bool valid = false;
    bool tls = false;
    std::string host;
    int port = 0;
    std::string error; // why it is not valid, for the operator
};
// An empty text is valid and means "off" (host empty). Anything else that is
// not exactly one of the two forms is invalid: no other scheme, no user or
// path part, a port 1..65535 in plain decimal.
BrokerUrl parseBrokerUrl(const std::string& text);

// A topic prefix may not be empty, hold the wildcards '+' or '#' or a NUL,
// or begin or end with '/'.
bool validTopicPrefix(const std::string& prefix);
// "ombrixYaskawaInterface/<host>", the host name's wildcards and slashes made '_'.
std::string defaultTopicPrefix(const std::string& hostName);
// "oyi-<host>-<8 hex digits of the prefix>": unique per cell while host names
// are, and a second bridge on one host with another prefix gets its own.
std::string defaultClientId(const std::string& hostName, const std::string& prefix);

// Milliseconds before reconnect attempt n (0 after the first failure), random
// in [0, 1): the upper bound doubles from 2 s up to 30 s, the wait lies in its
// upper half, so it is never below 1 s nor above 30 s and bridges that lost
// one broker together spread out.
int backoffMs(int attempt, double random);

// JSON pieces.
std::string quoted(const std::string& text); // a JSON string, UTF-8 passed through
std::string number(double value);            // shortest text that reads back; null for NaN/inf

struct Status {
    std::string version;
    std::string host;
    long long pid = 0;
    std::string since; // time stamp of the start
};
std::string onlineStatus(const Status& s);
// {"state":"offline","reason":<reason>}: the Last Will says "connection lost".
std::string offlineStatus(const std::string& reason);

struct Counters {
    std::uint64_t robotRequests = 0;
    std::uint64_t robotReconnects = 0;
    std::uint64_t commandReconnects = 0;
    std::uint64_t dataReconnects = 0;
    std::uint64_t refusedStrangers = 0;
    std::uint64_t refusedSensorRequests = 0;
    std::uint64_t eventsDropped = 0; // history lines the feed's queue had no room for
};

enum class RobotState { Closed, Listening, Connected };
enum class CommandState { Down, Connecting, Connected, Ready };
enum class DataState { Down, Connected, Stale };

// The state the plant sees; compared as a whole (counters and time aside) to
// tell whether health changed.
struct Health {
    RobotState robot = RobotState::Closed;
    std::string robotPeer; // "a.b.c.d:port", empty for none
    CommandState command = CommandState::Down;
    DataState data = DataState::Down;
    bool laser = false;
    int project = 0;
    bool error = true;
    bool sameState(const Health& o) const
    {
        return robot == o.robot && robotPeer == o.robotPeer && command == o.command && data == o.data
            && laser == o.laser && project == o.project && error == o.error;
    }
};
std::string healthJson(const std::string& time, const Health& h, const Counters& c);

struct Values {
    bool recognised = false;
    double x = 0, z = 0, width = 0, zDiff = 0, area = 0;
    bool operator==(const Values& o) const
    {
        return recognised == o.recognised && x == o.x && z == o.z && width == o.width && zDiff == o.zDiff
            && area == o.area;
    }
    bool operator!=(const Values& o) const { return !(*this == o); }
};
// ageMs: since the last whole record; none while the data link has none.
std::string valuesJson(const std::string& time, const Values& v, std::optional<long long> ageMs);

std::string eventJson(const std::string& time, const std::string& link, const std::string& text);

} // namespace plantjson
