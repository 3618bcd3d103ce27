// Robot round trips while the plant feed publishes to a broker on loopback,
// and after that broker is gone and the feed retries, each beside the
// minimal server. The broker is a real mosquitto started here; a
// subscriber records what it hands out, as a plant's dashboard would.
#include "phases.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kBrokerPort = 1883;
const std::string kBrokerAddress = "127.0.0.1";
const std::string kPrefix = "bench/cell";
// The feed's rows keep their own targets: what they show is the feed's share.
constexpr RatioTargets kFeedTargets {1.1, 1.5};

// Nothing retained across a restart, no user to switch to (as root it would
// become "mosquitto"), anonymous clients on loopback only.
bool startBroker(Helper& broker, const std::string& dir)
{
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener " << kBrokerPort << " " << kBrokerAddress
             << "\nallow_anonymous true\npersistence false\nlog_dest stderr\nuser root\n";
    }
    if (!broker.start({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log"))
        return false;
    const int fd = connectTo(kBrokerAddress, kBrokerPort, 5000);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Messages per topic in the log of `mosquitto_sub -v` (a line: "topic payload").
std::map<std::string, int> messagesPerTopic(const std::string& log)
{
    std::map<std::string, int> out;
    std::istringstream in(readFile(log));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(kPrefix + "/", 0) == 0)
            ++out[line.substr(kPrefix.size() + 1, line.find(' ') - kPrefix.size() - 1)];
    return out;
}

std::string countsSince(const std::map<std::string, int>& before, const std::map<std::string, int>& after)
{
    std::string out;
    for (const char* topic : {"status", "health", "values", "events"}) {
        const auto b = before.find(topic);
        const auto a = after.find(topic);
        out += (out.empty() ? "" : ", ") + std::string(topic) + " "
            + std::to_string((a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second));
    }
    return out;
}

// Connections this namespace has begun (TCP ActiveOpens): with the robot
// and sensor links up, only the feed's attempts to reach its broker.
long connectionsBegun()
{
    std::istringstream in(readFile("/proc/net/snmp"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ActiveOpens")
                return std::atol(value.c_str());
    }
    return -1;
}

bool waitForLine(const std::string& path, const std::string& text, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readFile(path).find(text) == std::string::npos) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

bool measureWithPlantFeed(Bench& bench)
{
    TempDir dir("bridge-bench-broker");
    Helper broker;
    if (!dir.valid() || !startBroker(broker, dir.path())) {
        std::cerr << "mqtt: mosquitto did not come up; see " << dir.path() << "/mosquitto.log\n";
        return false;
    }
    const std::string received = dir.path() + "/received.log";
    Helper subscriber;
    if (!subscriber.start({"mosquitto_sub", "-h", kBrokerAddress, "-p", std::to_string(kBrokerPort), "-v", "-t",
                           kPrefix + "/#"},
                          received))
        return false;

    RunningBridge bridge;
    const std::string url = "mqtt://" + kBrokerAddress + ":" + std::to_string(kBrokerPort);
    if (!bridge.start(bench, "MqttBroker=" + url + "\nMqttTopic=" + kPrefix + "\n", "mqtt"))
        return false;
    if (!waitForLine(received, kPrefix + "/status {\"state\":\"online\"", 10000)) {
        std::cerr << "mqtt: the bridge did not come online at the broker; see " << bridge.process.dir() << "\n";
        return false;
    }
    Limits limits;
    if (!limits.open(bench.options.limitAddress, bridge.process.pid()))
        return false;

    // Every party on one CPU, the broker and the subscriber too: the feed's
    // work competes with the robot's replies directly, and the minimal
    // server meets the same competition.
    const int cpu = int(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    for (const pid_t p : {::getpid(), bridge.process.pid(), limits.blocking.pid(), broker.pid(),
                          subscriber.pid()})
        placeProcess(p, cpu);
    const int rate = bench.options.streamRate; // values change, so they are published

    std::cout << "round trips, plant feed publishing to " << url << ", one CPU\n";
    const auto before = messagesPerTopic(received);
    // Long enough for values every second and health at least every 10 s.
    bool ok = roundTripRows(bench, bridge, limits, rate, "plant feed publishing to a broker on loopback, one CPU",
                            kFeedTargets, bench.options.feedSeconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the last publications reach the subscriber
    const auto after = messagesPerTopic(received);
    bench.report.note("mqtt: the subscriber received during the round trips " + countsSince(before, after)
                      + "; since the bridge started " + countsSince({}, after));

    if (ok) {
        subscriber.stop(SIGTERM, 1000);
        const long begun0 = connectionsBegun();
        broker.stop(SIGKILL, 0);
        // The feed has noticed and tried again at least once: it is in its
        // back-off between attempts when the round trips begin.
        const std::string history = bridge.process.dir() + "/LinkHistory.txt";
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (connectionsBegun() <= begun0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long begun1 = connectionsBegun();
        const Clock::time_point t0 = Clock::now();
        std::cout << "round trips, broker gone, one CPU\n";
        ok = roundTripRows(bench, bridge, limits, rate, "broker gone (the feed retrying), one CPU", kFeedTargets,
                           bench.options.feedSeconds);
        bench.report.note("mqtt: broker gone: " + std::to_string(begun1 - begun0) + " attempt(s) to reach it before the "
                          + "round trips, " + std::to_string(connectionsBegun() - begun1) + " during their "
                          + fmt(secondsSince(t0), 1) + " s; link history: "
                          + (waitForLine(history, " broker lost:", 0) ? "broker lost" : "no line for the broker's loss"));
    }
    placeProcess(::getpid(), -1);
    limits.close();
    bridge.end();
    subscriber.stop(SIGTERM, 1000);
    broker.stop(SIGKILL, 0);
    return ok;
}

} // namespace bench
