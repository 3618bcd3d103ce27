// The black box: the last RecorderSeconds of every byte on the three links,
// both ways, kept in memory (RecorderMiB at most, the oldest first to go) and
// written beside the executable as Recordings/<time>-<reason>.pcapng when a
// link fails, on demand, and never more than one file per reason and minute.
//
// Each loop writes the ring of its own link and never waits for the
// recorder: the rings are copied out by the recorder's own thread, which
// also finds the faults (in the link history's lines, and the stream's
// freshness), waits the 5 s after each, and writes, bounds and names the
// files. Any thread may ask for a recording.
#pragma once

#include "net/wake.h"
#include "pimutex.h"
#include "recordring.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pcapng {
struct Capture;
}

class Recorder
{
public:
    enum Link { Robot, Command, Data };
    enum class Reason { CommandLost, DataLost, Refused, Stale, RobotDropped, Watchdog, OnDemand };
    static constexpr int kReasons = 7;
    // In file names: "command-lost", "robot-dropped", "on-demand", ...
    static const char* reasonName(Reason reason);
    // The fault a link-history line tells of, if any.
    static std::optional<Reason> faultOf(const std::string& link, const std::string& text);

    static constexpr int kAfterFaultMs = 5000;
    // How long after a fault of this reason its file is written.
    static int afterFaultMs(Reason reason);
    static constexpr int kPerReasonMs = 60000;
    static constexpr int kOnDemandMs = 10000;

    struct Config {
        QString folder;               // the Recordings folder
        int seconds = 60;             // RecorderSeconds; 0: off
        std::int64_t maxBytes = 32LL << 20;   // RecorderMiB
        std::int64_t keepBytes = 512LL << 20; // RecordingsKeepMiB
        std::string application;      // name and version, for the file's header
        std::string settings;         // the settings line, likewise
    };
    struct Hooks {
        // A line for the link history ("bridge"); a warning when true.
        std::function<void(const std::string&, bool)> history;
        // Whether the stream is stale now: acquisition on, no record within
        // DataTimeoutMs.
        std::function<bool()> stale;
    };

    explicit Recorder(Config config);
    ~Recorder(); // stop()
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool on() const { return m_config.seconds > 0; }
    void start(Hooks hooks);
    void stop();

    // Writer side: each link from its own loop's thread only. Addresses in
    // host order; the client is the side that connected.
    void opened(Link link, std::uint32_t clientAddress, std::uint16_t clientPort, std::uint32_t serverAddress,
                std::uint16_t serverPort);
    void bytes(Link link, bool fromClient, const char* data, std::size_t size);
    void closed(Link link, bool byClient, bool reset);

    // Any thread: every link-history line, as the history records it.
    void historyLine(const timespec& when, const char* link, const std::string& text);
    // Any thread: a recording now (at most one per 10 s; sooner, the last
    // file). done runs on the recorder's thread with the file's path
    // relative to the folder's parent, or an error.
    using Done = std::function<void(const std::string& path, const std::string& error)>;
    void saveNow(Done done);
    // GUI thread: true the first time a user other than the bridge's asks.
    bool firstRefusalOf(unsigned uid);

    // The capture a recording writes: the rings' records of [fromNs, toNs],
    // the history lines of that time as comments. Pure: for tests too.
    static pcapng::Capture capture(const std::vector<RingRecord> (&links)[3],
                                   const std::vector<std::pair<std::int64_t, std::string>>& lines, std::int64_t toNs,
                                   const std::string& application, const std::string& settings);

    static std::int64_t nowNs();

private:
    struct Slot {
        bool pending = false;
        std::int64_t dueMs = 0;       // steady clock
        std::int64_t lastFileMs = -1; // steady clock; -1 none yet
        int faults = 0;               // in the pending file
        std::int64_t firstFaultNs = 0; // the pending file's first fault
    };
    void run();
    void serveFaults(std::int64_t nowMs);
    void serveDemand(std::int64_t nowMs);
    // Writes [fromNs, now]; the path shown to the operator, or empty after
    // a failure (error says why).
    std::string write(Reason reason, int faults, std::int64_t fromNs, std::string* error);
    void keepWithinBound(const QString& justWritten);
    void fault(Reason reason);

    const Config m_config;
    Hooks m_hooks;
    std::unique_ptr<RecordRing> m_rings[3];
    std::atomic<std::uint32_t> m_faults[kReasons] {};
    net::Wake m_wake;
    std::atomic<bool> m_exit {false};
    std::thread m_thread;

    PiMutex m_linesMutex;
    std::deque<std::pair<std::int64_t, std::string>> m_lines; // guarded by m_linesMutex

    PiMutex m_demandMutex;
    std::vector<Done> m_demands; // guarded by m_demandMutex

    // The recorder's thread only.
    Slot m_slots[kReasons];
    std::int64_t m_lastDemandMs = -1;
    std::string m_lastDemandPath;
    bool m_failing = false; // one line per spell of failed writes
    bool m_wasStale = false;
    std::vector<unsigned> m_refusedUsers; // GUI thread only
};
