// ombrix-sim's pure parts: its command line, the command channel's request
// handling (splitting, replies, state, deliberate misbehaviour) and the
// generated seam for the value stream. No sockets here.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace sim {

enum class AnswerMode {
    Normal, // reply to every request
    Empty,  // close the connection instead of replying (the client reads 0 bytes)
    Silent, // read requests, never reply
};

struct Options {
    bool help = false;
    std::string address = "127.0.0.1";
    bool addressGiven = false;
    bool listenAnyAddress = false;
    int commandPort = 32001;
    int dataPort = 32002;
    double rate = 100.0;           // value records per second while acquisition is on
    std::vector<int> refusedProjects;
    bool refuseAcquisition = false;
    AnswerMode answer = AnswerMode::Normal;
    int closeAfter = 0;            // close a command connection after this many requests; 0 never
    double duration = 0.0;         // stop by itself after this many seconds; 0 never
    unsigned seed = 1;             // noise and unrecognised records are reproducible
    int chunkBytes = 0;            // value stream in pieces of at most this many bytes; 0 whole
    bool countedRecords = false;   // records derived from their count, so a mixed one shows
    std::string replayFile;        // play the sensor side of this recording instead
};

// Parses argv[1..], including the rule that only loopback addresses are
// served unless --listen-any-address comes with an explicit --address, and
// that --replay goes only with the address, the ports and --duration.
// Returns an empty string on success, else the message for the user.
std::string parseArgs(const std::vector<std::string>& args, Options* out);
std::string usage();

// What the simulated application keeps between requests and connections.
struct State {
    std::string project;           // FILE value of the loaded project, empty if none
    bool acquisitionOn = false;
};

struct Answer {
    std::string reply;
    std::string note;              // what happened, for the console
    bool accepted = false;
};

// Carries out one complete request under the refuse rules and answers it;
// state changes only when the request is accepted.
Answer handleRequest(const std::string& request, const Options& rules, State& state);

// The reply to a request that is refused: anything but DIR="ReplyOk".
std::string refusalReply(const std::string& cmd, const std::string& message);

// Requests end with "/>"; they may arrive split or several in one read.
class RequestSplitter {
public:
    static constexpr std::size_t kMaxPending = 65536;
    void feed(const char* data, std::size_t len);
    // Next complete request (leading white space dropped), false if none.
    bool pop(std::string* request);
    // True when more than kMaxPending bytes came without an end marker.
    bool overflow() const { return m_pending.size() > kMaxPending; }

private:
    std::string m_pending;
};

// One command connection: requests in, what to do about each out.
class CommandSession {
public:
    CommandSession(const Options& rules, State& state) : m_rules(rules), m_state(state) {}

    struct Step {
        std::string request;
        bool send = false;         // send reply
        std::string reply;
        std::string note;
        bool close = false;        // close the connection after this step
    };
    // Feeds received bytes; returns one step per complete request. After a
    // step with close set the session takes nothing more.
    std::vector<Step> feed(const char* data, std::size_t len);
    bool closed() const { return m_closed; }
    bool overflow() const { return m_splitter.overflow(); }
    int handled() const { return m_handled; }

private:
    const Options& m_rules;
    State& m_state;
    RequestSplitter m_splitter;
    int m_handled = 0;
    bool m_closed = false;
};

// One measurement as the application would report it.
struct Sample {
    int status = 0;
    double x = 0, z = 0, width = 0, zDiff = 0, area = 0;
};

// A seam moving slowly under the sensor: smooth changes with a little noise,
// now and then a record that is not recognised (status 1, or Z 0).
class SeamGenerator {
public:
    SeamGenerator(unsigned seed, double rate);
    Sample next();
    long long count() const { return m_index; }

private:
    std::mt19937 m_rng;
    std::normal_distribution<double> m_noise {0.0, 1.0};
    std::uniform_real_distribution<double> m_uniform {0.0, 1.0};
    double m_rate;
    long long m_index = 0;
};

// The value record text of a sample, ';' included.
std::string recordText(const Sample& s);

// Record n of a counted stream: every field follows from m = n % 200 + 1
// (X m, Z m + 0.5, width m + 100, Z difference -m, area m / 2), and every
// 50th is not recognised (status 1). Neighbours differ in every field, so
// values taken from two records never pass for one.
std::string countedRecordText(long long n);

// Control characters shown as \xNN so a console line stays one line.
std::string printable(const std::string& bytes);

} // namespace sim
