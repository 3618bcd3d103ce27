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
// The operator's line for an invalid MqttBroker: the text, the two forms,
// and what in the text is wrong.
std::string brokerUrlProblem(const std::string& text, const BrokerUrl& u);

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

// Every status has the time it was written.
struct Status {
    std::string version;
    std::string host;
    long long pid = 0;
    std::string since; // time stamp of the start
};
std::string onlineStatus(const std::string& time, const Status& s);
// The bridge's own last word when it stops: offline, "shutdown".
std::string shutdownStatus(const std::string& time);
// The Last Will: written as a connection is made and sent by the broker
// when that connection is lost, so its time and since are the connection's;
// when it was lost no one can write in advance, and the text says so.
std::string lastWill(const std::string& connectedAt);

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
// Why the values are, or are not, current.
enum class ValuesState { Fresh, Stale, LaserOff, SensorDown, Stopped };

// The inputs of the robot's freshness rule, copied as the robot would read them.
struct Stream {
    bool connected = false;     // the data channel's socket is connected
    bool acquisitionOn = false; // acknowledged on by the sensor application
    bool fresh = false;         // what the robot is told (freshness::fresh, MainWindow::measurementFresh)
};
// The data link as the plant sees it, by the robot's rule:
//   down       the data channel is not connected;
//   stale      connected, acquisition on, and the robot is told the values
//              are not current (no whole record within DataTimeoutMs, or none
//              yet since the channel came back);
//   connected  otherwise: current values, or acquisition off.
// With acquisition off no record is expected and none comes: the robot's
// rule still holds a reconnected channel not current (it keeps old values),
// which is the values' business (laser off), not the link's. So the link
// reads the same at the first start and after a sensor restart.
DataState dataState(const Stream& s);
//   sensor down  the data channel is not connected;
//   laser off    acquisition is off: nothing is being measured;
//   stale        acquisition on, but not current by the robot's rule;
//   fresh        current: what the robot is handed as a measurement.
// (stopped is the bridge's last word when it ends.)
ValuesState valuesState(const Stream& s);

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

// The reading counts only while it is current: other states publish it as
// not recognised and without numbers, and compare by state alone.
struct Values {
    ValuesState state = ValuesState::SensorDown;
    bool recognised = false;
    double x = 0, z = 0, width = 0, zDiff = 0, area = 0;
    bool operator==(const Values& o) const
    {
        if (state != o.state)
            return false;
        return state != ValuesState::Fresh
            || (recognised == o.recognised && x == o.x && z == o.z && width == o.width && zDiff == o.zDiff
                && area == o.area);
    }
    bool operator!=(const Values& o) const { return !(*this == o); }
};
// ageMs: since the last whole record; none while the data link has none.
std::string valuesJson(const std::string& time, const Values& v, std::optional<long long> ageMs);

std::string eventJson(const std::string& time, const std::string& link, const std::string& text);

// Why a connection to the broker failed or ended, for the operator's line.
struct BrokerFailure {
    enum class Kind {
        Lookup,    // the host name did not resolve
        Socket,    // the TCP connection failed or broke: code is errno, 0 when the peer closed it
        ClosedUnanswered, // the broker closed the connection before its CONNACK
        NoAnswer,  // connected, no CONNACK within waitS (or the SYN went unanswered)
        Tls,       // the TLS handshake failed: detail is the TLS library's words, if any
        Refused,   // CONNACK with a refusal: code is its reason code
        Ended,     // an MQTT 5 DISCONNECT from the broker: code is its reason code
        KeepAlive, // connected, then no answer within the keep-alive (waitS)
        Other,     // detail: the client library's words
    };
    Kind kind = Kind::Other;
    int code = 0;
    bool mqtt311 = false; // Refused: code is an MQTT 3.1.1 return code
    int waitS = 0;
    std::string detail;
};
// Plain words of what happened, never a bare "unknown error"; host is the
// broker's host as configured.
std::string brokerFailureText(const BrokerFailure& f, const std::string& host);
// "certificate verify failed" out of the TLS library's log line
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
std::string tlsReason(const std::string& logLine);

} // namespace plantjson
