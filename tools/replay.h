// Replaying a recording: the bridge's black box file, or any pcapng capture
// of its three links. What ombrix-sim --replay plays and what robot-cli
// replay sends and expects, worked out from a parsed capture, and how a
// reply the bridge gives now is weighed against the recorded one. No
// sockets here.
#pragma once

#include "protocol/pcapng.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace replay {

enum class Link { Other, Robot, Command, Data };

// The bridge's own files name each link ("robot", "command", "data"); the
// connections of another tool's capture ("lo", "any") are sorted by the
// server's port: 5020, 32001, 32002.
Link linkOf(const pcapng::Connection& connection);

// Reads and parses the file. False with a one-line reason for the operator
// when it cannot be read or is no readable pcapng capture (a cut file too).
bool loadCapture(const std::string& path, pcapng::Capture* out, std::string* error);

// ---------------------------------------------------------------------------
// The robot side: what robot-cli replay sends.

struct RobotStep {
    enum class Action {
        Send,  // send `request` as one piece, expect `reply`
        Close, // the robot ended this connection
    };
    Action action = Action::Send;
    std::int64_t atNs = 0;   // since the first request of the recording
    std::size_t session = 0; // recorded robot connection, counted in the order of their first request
    std::string request;     // one recorded send of the robot: usually one 4-byte frame
    std::string reply;       // what the bridge sent on that connection before the robot's next send
};

struct RobotPlan {
    std::vector<RobotStep> steps; // in time order
    std::size_t sessions = 0;
    std::size_t requests = 0;        // Send steps
    std::uint64_t strayBytes = 0;    // bridge bytes on a connection before its first request
};

// False with a reason when the capture holds no robot link or no request on it.
bool buildRobotPlan(const pcapng::Capture& capture, RobotPlan* out, std::string* error);

// The request in words: "status", "joint-data", "status + joint-id",
// "unknown 02 01 13 00", "partial frame (2 bytes)".
std::string requestName(const std::string& request);

enum class Verdict { Identical, Tolerated, Different };

struct ReplyCheck {
    Verdict verdict = Verdict::Identical;
    std::string detail; // why it is tolerated or different; empty when identical
};

constexpr std::int64_t kDefaultWindowNs = 1000000000;

// Weighs the reply got now to step `index` (a Send) against the recorded one.
// The reply is cut into one reply per answered frame as the recording was
// (the bridge answers one receive once, so a piece with two frames usually
// has one reply). Then:
//  - length and the reply code (byte 0) must be the recorded ones;
//  - acknowledges and replies to unknown frames: identical;
//  - status and joint ID replies: identical, or equal to a reply of the same
//    kind recorded within windowNs of this request (the bridge's state
//    changed near then, and the replay sees the change a little earlier or
//    later);
//  - joint data: bytes 2-3 identical; the five values may differ; the status
//    byte identical, or 0x00 and 0x0C for each other (recognition follows
//    the stream), or equal to the status byte of a joint data reply recorded
//    within windowNs (0x01 while the sensor link changes).
ReplyCheck checkReply(const RobotPlan& plan, std::size_t index, const std::string& got,
                      std::int64_t windowNs = kDefaultWindowNs);

// ---------------------------------------------------------------------------
// The sensor side: what ombrix-sim --replay answers and streams.

struct RecordedReply {
    std::string bytes;
    std::int64_t delayNs = 0; // from the request's last byte to the reply's first
};

struct ValuePiece {
    std::int64_t atNs = 0;       // since the start of its run
    std::string bytes;           // may be empty when the piece only ends the connection
    bool endsConnection = false; // the sensor side closed or reset the value connection after it
};

struct ValueRun {
    std::vector<ValuePiece> pieces;
    std::int64_t lengthNs() const { return pieces.empty() ? 0 : pieces.back().atNs; }
};

struct SensorPlan {
    bool commandLink = false;
    bool dataLink = false;
    // Each LIMA request's text (leading white space dropped), with its
    // recorded replies in order.
    std::map<std::string, std::vector<RecordedReply>> replies;
    std::size_t requests = 0;   // recorded requests
    std::size_t unanswered = 0; // of these, without a reply in the recording
    // runs[0]: values that flowed before any acknowledged acquisition on
    // (acquisition was on when the recording began), timed from the first;
    // runs[k]: the values after the k-th acknowledged acquisition on, timed
    // from its reply.
    std::vector<ValueRun> runs;
    std::uint64_t valueBytes = 0;
};

// False with a reason when the capture holds neither a command nor a data link.
bool buildSensorPlan(const pcapng::Capture& capture, SensorPlan* out, std::string* error);

enum class Acquisition { Unchanged, On, Off };

// What an acknowledged reply does to the acquisition: On or Off for a
// Device_Acquisition request answered with ReplyOk, else Unchanged.
Acquisition acquisitionEffect(const std::string& request, const std::string& reply);

// Answers the command link's requests over all connections: each request
// text gets its recorded replies in order, the last one repeating; a request
// the recording does not hold is answered as ombrix-sim would.
class CommandReplay {
public:
    explicit CommandReplay(const SensorPlan& plan) : m_plan(plan) {}

    struct Answer {
        std::string reply;
        std::int64_t delayNs = 0;
        bool recorded = false;
        std::string note; // for the console: which recorded reply, or why none
        Acquisition effect = Acquisition::Unchanged;
    };
    Answer answer(const std::string& request, bool acquisitionOn);

private:
    const SensorPlan& m_plan;
    std::map<std::string, std::size_t> m_used;
};

// Plays the value runs in time: a run starts when the acquisition goes on
// and its pieces fall due at their recorded offsets from then.
class StreamPlayer {
public:
    explicit StreamPlayer(const std::vector<ValueRun>& runs) : m_runs(runs) {}

    // Starts run `run` at nowNs; false (nothing playing) when the recording
    // has no such run.
    bool start(std::size_t run, std::int64_t nowNs);
    void stop() { m_playing = false; }
    bool playing() const { return m_playing; }
    std::size_t run() const { return m_run; }
    // The pieces due by nowNs, in order; the run ends with its last piece.
    std::vector<const ValuePiece*> due(std::int64_t nowNs);
    // When the next piece falls due; only while playing.
    std::int64_t nextDueNs() const;

private:
    const std::vector<ValueRun>& m_runs;
    bool m_playing = false;
    std::size_t m_run = 0;
    std::size_t m_next = 0;
    std::int64_t m_startNs = 0;
};

} // namespace replay
