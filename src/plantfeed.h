// The plant feed: one worker thread that owns an MQTT client (libmosquitto)
// and publishes the bridge's status, health, values and link events to the
// plant's broker. It only ever reads copies of the bridge's state; nothing on
// the robot, command or data path waits for it.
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
    struct Snapshot {
        plantjson::Health health;
        plantjson::Counters counters;
        plantjson::Values values;
        std::optional<long long> ageMs;
    };
    struct Hooks {
        std::function<Snapshot()> snapshot;
        // A line for the link history ("broker" link); a warning when true.
        std::function<void(const std::string&, bool)> history;
        std::function<void(const std::string&)> debug; // debug log, when on
    };

    static constexpr std::size_t kQueueCapacity = 256;
    static constexpr int kShutdownWaitMs = 1000;
    static constexpr int kHealthEveryMs = 10000;
    static constexpr int kValuesEveryMs = 1000;
    static constexpr int kStateLookMs = 200;

    PlantFeed(Settings settings, Hooks hooks);
    ~PlantFeed(); // stop() if not done
    PlantFeed(const PlantFeed&) = delete;
    PlantFeed& operator=(const PlantFeed&) = delete;

    // alive, when given, is the supervisor's question: it sits in every wait
    // of the loop, which answers it while it runs.
    void start(net::Liveness* alive = nullptr);
    // Asks the worker to end: it publishes the shutdown status, waits at most
    // kShutdownWaitMs for the broker to take it, and disconnects.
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
    void connectionFailed(const std::string& why);
    void onConnected(int rc);
    void onDisconnected(int rc);
    void onPublished(int mid);
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid = nullptr);
    void publishState(bool force);
    void publishEvents();
    void waitOnce(int timeoutMs);
    void shutDown();
    void say(const std::string& line, bool warning = false);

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
    int m_shutdownMid = -1;
    bool m_shutdownAcked = false;
    std::optional<plantjson::Health> m_lastHealth;
    std::int64_t m_lastHealthMs = 0;
    std::optional<plantjson::Values> m_lastValues;
    std::int64_t m_lastValuesMs = 0;
    std::int64_t m_lastLookMs = 0;
};
