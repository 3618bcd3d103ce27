// The plant feed: one worker thread that owns an MQTT client (libmosquitto)
// and publishes the bridge's status, health, values and link events to the
// plant's broker. It only ever reads copies of the bridge's state; nothing on
// the robot, command or data path waits for it. It speaks MQTT 5, so that the
// retained health and values expire when no one renews them, and falls back
// to MQTT 3.1.1 for a broker that knows no better.
#pragma once

#include "net/wake.h"
#include "pimutex.h"
#include "protocol/plantjson.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

struct mosquitto;

class PlantFeed
{
public:
    struct Settings {
        plantjson::BrokerUrl broker;
        std::string prefix;
        std::string clientId;
        std::string caFile;   // empty: the system's CAs
        std::string certFile; // client certificate, optional
        std::string keyFile;
        std::string user;     // empty: anonymous
        std::string password; // from MqttPasswordFile; never logged
        plantjson::Status status;
    };

    // What the worker pulls from the bridge, a copy taken in microseconds.
    // health.data and values.state are not the hook's: the feed derives them
    // from stream, by the robot's freshness rule (plantjson::dataState).
    struct Snapshot {
        plantjson::Health health;
        plantjson::Counters counters;
        plantjson::Values values; // the reading as held, current or not
        plantjson::Stream stream;
        std::optional<long long> ageMs;
    };
    struct Hooks {
        std::function<Snapshot()> snapshot;
        // A line for the link history ("broker" link); a warning when true.
        std::function<void(const std::string&, bool)> history;
        std::function<void(const std::string&)> debug; // debug log, when on
        // A line for an operator who sees only stderr (a service's journal):
        // every warning, and the connect that ends a spell of them.
        std::function<void(const std::string&)> operatorLine;
    };

    static constexpr std::size_t kQueueCapacity = 256;
    static constexpr int kShutdownWaitMs = 1000;
    static constexpr int kHealthEveryMs = 10000;
    static constexpr int kValuesEveryMs = 1000;
    static constexpr int kStateLookMs = 200;
    // A connection that has not been answered with a CONNACK by then is given up.
    static constexpr int kConnectWaitMs = 10000;
    // Retained health and values expire at the broker three health periods
    // after they were last published (MQTT 5 only).
    static constexpr int kRetainedExpiryS = 3 * kHealthEveryMs / 1000;

    PlantFeed(Settings settings, Hooks hooks);
    ~PlantFeed(); // stop() if not done
    PlantFeed(const PlantFeed&) = delete;
    PlantFeed& operator=(const PlantFeed&) = delete;

    // alive, when given, is the supervisor's question: it sits in every wait
    // of the loop, which answers it while it runs.
    void start(net::Liveness* alive = nullptr);
    // Asks the worker to end: it publishes what is queued, health with every
    // link down and values stopped, then the shutdown status; it waits at most
    // kShutdownWaitMs for the broker to take them, and disconnects.
    void requestStop();
    void join(); // after requestStop()

    // One link-history line, from any thread: copied into a bounded queue,
    // dropped and counted when it is full. Never waits on the network.
    void event(const timespec& when, const char* link, const std::string& text);
    std::uint64_t eventsDropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    struct Event {
        timespec when;
        std::string link;
        std::string text;
    };

    void run();
    void configure();
    bool connectNow();
    void socketClosed(int rc, int error);
    plantjson::BrokerFailure failure(int rc, int error, bool wasConnected) const;
    void connectionFailed(const plantjson::BrokerFailure& why);
    void onConnected(int rc);
    void onDisconnected(int rc);
    void onPublished(int mid);
    void onLibraryLog(int level, const char* text);
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain, bool expires,
                 int* mid = nullptr);
    Snapshot snapshot();
    void publishState(bool force);
    void publishStopped();
    std::size_t publishEvents(std::size_t most);
    void waitOnce(int timeoutMs);
    void shutDown();
    void say(const std::string& line, bool warning = false);
    std::string where() const;

    const Settings m_settings;
    const Hooks m_hooks;
    net::Wake m_exitWake;
    net::Wake m_queueWake;
    bool m_announce = false; // worker only: connected, status and state to publish
    net::Liveness* m_alive = nullptr;
    std::atomic<bool> m_exit {false};
    std::thread m_thread;

    PiMutex m_queueMutex;
    std::deque<Event> m_queue; // guarded by m_queueMutex
    std::atomic<std::uint64_t> m_dropped {0};

    // The worker's own.
    mosquitto* m_mosq = nullptr;
    bool m_connected = false;
    bool m_socketOpen = false;
    bool m_everConnected = false;
    int m_attempt = 0;
    std::int64_t m_nextAttemptMs = 0;
    std::string m_lastFailure; // one history line per spell of one failure
    bool m_refused = false;    // the broker answered the last attempt with a refusal
    bool m_mqtt5 = true;       // false once a broker refused MQTT 5
    bool m_fallBack = false;   // the last attempt was refused for MQTT 5: again at once with 3.1.1
    bool m_noAnswer = false;   // the last attempt was given up after kConnectWaitMs
    bool m_onStderr = false;   // a warning went to stderr since the last connect
    std::int64_t m_connectStartedMs = 0;
    int m_serverReason = 0;     // the reason code of the broker's DISCONNECT (MQTT 5)
    std::string m_libraryError; // the client library's last error line (TLS)
    int m_shutdownMid = -1;
    bool m_shutdownAcked = false;
    std::optional<plantjson::Health> m_lastHealth;
    std::int64_t m_lastHealthMs = 0;
    std::optional<plantjson::Values> m_lastValues;
    std::int64_t m_lastValuesMs = 0;
    std::int64_t m_lastLookMs = 0;
};
