// robot-cli's pure parts: its command line, the words it prints for a reply,
// and the round-trip summary of a watch run. No sockets here.
#pragma once

#include "protocol/robotframes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace robotcli {

struct Options {
    bool help = false;
    std::string command;           // status, joint-id, ..., watch, replay
    robotframes::Request request = robotframes::Request::Unknown;
    int program = 0;               // set-joint-id, as the signed byte -128..127
    std::string host = "127.0.0.1";
    int port = 5020;
    int timeoutMs = 2000;
    double rate = 10.0;            // watch: requests per second
    double seconds = 10.0;         // watch: how long to poll
    std::string file;              // replay: the recording
    int windowMs = 1000;           // replay: how near a recorded change makes a status reply tolerated
};

// Parses argv[1..]. Returns an empty string on success, otherwise the
// message to show the user (without the program name).
std::string parseArgs(const std::vector<std::string>& args, Options* out);

std::string usage();

// Bytes as "82 00 18 00".
std::string hex(const std::uint8_t* bytes, int len);

// Human name of a request kind, as in the command line ("joint-data").
std::string commandName(robotframes::Request kind);

// The reply to a request of this kind in words, one fact per line. Returns
// false (with the reason in *words) when the bytes are no valid reply.
bool describeReply(robotframes::Request kind, const std::uint8_t* bytes, int len, std::string* words);

// One line of the watch output: the five values and their status.
std::string describeJointDataLine(const robotframes::JointDataInfo& info);

// A scaled value (value * 100 on the wire) back in sensor units: "-1.23".
std::string unscaled(std::int16_t scaled);

// The measurement status byte of a joint data reply in words.
std::string measurementStatusWords(std::uint8_t status);

struct RoundTripSummary {
    int count = 0;
    double min = 0, median = 0, p99 = 0, max = 0; // milliseconds
};
// Nearest-rank percentiles; all zero for no samples.
RoundTripSummary summarise(std::vector<double> millis);
std::string formatSummary(const RoundTripSummary& s);

} // namespace robotcli
