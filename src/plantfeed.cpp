#include "plantfeed.h"

#include "linkhistory.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <pthread.h>

namespace {

constexpr int kKeepAliveS = 15;
constexpr int kWaitCeilingMs = 1000;
// OpenSSL's SSL_VERIFY_PEER, without pulling in its headers.
constexpr int kVerifyPeer = 1;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string timeNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return LinkHistory::timeStamp(now);
}

std::string errorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) {
        char buffer[128];
        return strerror_r(errno, buffer, sizeof buffer);
    }
    return mosquitto_strerror(rc);
}

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The client library opens a socket pair of its own without close-on-exec;
// a program the bridge starts (the manual's viewer) must not inherit it.
// Every other descriptor of the bridge is close-on-exec already, so the ones
// without the flag are the library's. Their flags are read from /proc, not
// from the descriptors: those of other threads are never touched.
void socketsCloseOnExec()
{
    DIR* dir = ::opendir("/proc/self/fdinfo");
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(dir))
            continue;
        std::FILE* info = std::fopen((std::string("/proc/self/fdinfo/") + entry->d_name).c_str(), "re");
        if (!info)
            continue;
        unsigned long flags = 0;
        char line[128];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, info))
            found = std::sscanf(line, "flags: %lo", &flags) == 1;
        std::fclose(info);
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (found && !(flags & O_CLOEXEC) && ::readlink(link.c_str(), target, sizeof target - 1) > 0
            && std::strncmp(target, "socket:", 7) == 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(dir);
}

std::mt19937& randomSource()
{
    thread_local std::mt19937 source {std::random_device {}()};
    return source;
}

} // namespace

PlantFeed::PlantFeed(Settings settings, Hooks hooks)
    : m_settings(std::move(settings))
    , m_hooks(std::move(hooks))
{
}

PlantFeed::~PlantFeed()
{
    requestStop();
    join();
}

void PlantFeed::start(net::Liveness* alive)
{
    initLibrary();
    m_alive = alive;
    m_exit = false;
    m_exitWake.clear();
    m_thread = std::thread([this] { run(); });
}

void PlantFeed::requestStop()
{
    m_exit = true;
    m_exitWake.signal();
}

void PlantFeed::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void PlantFeed::event(const timespec& when, const char* link, const std::string& text)
{
    {
        std::lock_guard<PiMutex> lock(m_queueMutex);
        if (m_queue.size() >= kQueueCapacity) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        m_queue.push_back({when, link ? link : "", text});
    }
    m_queueWake.signal();
}

void PlantFeed::say(const std::string& line, bool warning)
{
    if (m_hooks.debug)
        m_hooks.debug("MQTT: " + line);
    if (m_hooks.history)
        m_hooks.history(line, warning);
}

void PlantFeed::run()
{
    pthread_setname_np(pthread_self(), "plant feed");
    std::optional<net::Liveness::Running> running;
    if (m_alive)
        running.emplace(*m_alive);
    m_mosq = mosquitto_new(m_settings.clientId.c_str(), true, this);
    socketsCloseOnExec();
    if (!m_mosq) {
        say("cannot create the MQTT client: " + errorText(MOSQ_ERR_ERRNO) + "; nothing is published", true);
    } else {
        configure();
    }

    while (!m_exit) {
        if (m_mosq && !m_socketOpen && nowMs() >= m_nextAttemptMs)
            connectNow();

        int timeoutMs = kWaitCeilingMs;
        if (!m_mosq)
            timeoutMs = -1; // only the end is waited for
        else if (m_socketOpen)
            timeoutMs = kStateLookMs;
        else
            timeoutMs = int(std::clamp<std::int64_t>(m_nextAttemptMs - nowMs(), 0, 30000));
        waitOnce(timeoutMs);
        if (m_exit)
            break;

        if (m_socketOpen) {
            const int rc = mosquitto_loop(m_mosq, 0, 1);
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m_mosq) < 0) {
                const bool wasConnected = m_connected;
                m_socketOpen = false;
                m_connected = false;
                if (wasConnected) {
                    say("lost: " + errorText(rc) + "; reconnecting", true);
                    m_attempt = 0;
                    m_lastFailure.clear();
                    m_nextAttemptMs = nowMs() + plantjson::backoffMs(0, std::uniform_real_distribution<double>(0, 1)(randomSource()));
                } else if (!m_refused) {
                    connectionFailed(errorText(rc));
                }
                m_refused = false;
            }
        }
        if (m_connected) {
            if (m_announce) {
                m_announce = false;
                publish(m_settings.prefix + "/status", plantjson::onlineStatus(m_settings.status), 1, true);
                publishState(true);
            }
            publishEvents();
            publishState(false);
        }
    }

    shutDown();
}

void PlantFeed::configure()
{
    mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
        static_cast<PlantFeed*>(self)->onConnected(rc);
    });
    mosquitto_publish_callback_set(m_mosq, [](mosquitto*, void* self, int mid) {
        static_cast<PlantFeed*>(self)->onPublished(mid);
    });
    const std::string statusTopic = m_settings.prefix + "/status";
    const std::string will = plantjson::offlineStatus("connection lost");
    int rc = mosquitto_will_set(m_mosq, statusTopic.c_str(), int(will.size()), will.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.user.empty())
        rc = mosquitto_username_pw_set(m_mosq, m_settings.user.c_str(),
                                       m_settings.password.empty() ? nullptr : m_settings.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && m_settings.broker.tls) {
        auto optional = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        // The broker's certificate is checked against the CA file or the
        // system's CAs, and its name against the host asked for.
        rc = mosquitto_tls_set(m_mosq, optional(m_settings.caFile),
                               m_settings.caFile.empty() ? "/etc/ssl/certs" : nullptr, optional(m_settings.certFile),
                               optional(m_settings.keyFile), nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m_mosq, kVerifyPeer, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(m_mosq, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        say("the MQTT client refused its settings (" + errorText(rc) + "); nothing is published", true);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
}

bool PlantFeed::connectNow()
{
    m_refused = false;
    const int rc = mosquitto_connect_async(m_mosq, m_settings.broker.host.c_str(), m_settings.broker.port, kKeepAliveS);
    const int fd = mosquitto_socket(m_mosq);
    if (fd >= 0) {
        // A program the bridge starts (the manual's viewer) must not hold it.
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
        connectionFailed(errorText(rc));
        return false;
    }
    m_socketOpen = true;
    return true;
}

void PlantFeed::connectionFailed(const std::string& why)
{
    const int delayMs = plantjson::backoffMs(m_attempt, std::uniform_real_distribution<double>(0, 1)(randomSource()));
    ++m_attempt;
    m_nextAttemptMs = nowMs() + delayMs;
    const std::string where = m_settings.broker.host + ":" + std::to_string(m_settings.broker.port);
    if (m_hooks.debug)
        m_hooks.debug("MQTT: cannot connect to " + where + ": " + why + "; next attempt in "
                      + std::to_string(delayMs) + " ms");
    // One history line per spell of one failure, not one per attempt.
    if (why != m_lastFailure && m_hooks.history)
        m_hooks.history("cannot connect to " + where + ": " + why + "; retrying every 1 to 30 s", true);
    m_lastFailure = why;
}

void PlantFeed::onConnected(int rc)
{
    if (rc != 0) {
        m_refused = true;
        const std::string why = std::string("refused: ") + mosquitto_connack_string(rc);
        connectionFailed(why);
        return;
    }
    m_connected = true;
    m_everConnected = true;
    m_attempt = 0;
    m_lastFailure.clear();
    say("connected to " + m_settings.broker.host + ":" + std::to_string(m_settings.broker.port)
        + (m_settings.broker.tls ? " (TLS)" : "") + " as " + m_settings.clientId + ", topics "
        + m_settings.prefix + "/#");
    // A broker that restarted may have lost what it retained: all is
    // published again, once the client's loop has returned (publishing from
    // inside its callback would take the client's locks in another order).
    m_announce = true;
}

void PlantFeed::onPublished(int mid)
{
    if (mid == m_shutdownMid)
        m_shutdownAcked = true;
}

void PlantFeed::publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid)
{
    const int rc = mosquitto_publish(m_mosq, mid, topic.c_str(), int(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS && m_hooks.debug)
        m_hooks.debug("MQTT: publish to " + topic + " failed: " + errorText(rc));
}

void PlantFeed::publishState(bool force)
{
    const std::int64_t now = nowMs();
    if (!force && now - m_lastLookMs < kStateLookMs)
        return;
    m_lastLookMs = now;
    Snapshot s = m_hooks.snapshot();
    s.counters.eventsDropped = m_dropped.load(std::memory_order_relaxed);
    const std::string time = timeNow();
    if (force || !m_lastHealth || !m_lastHealth->sameState(s.health) || now - m_lastHealthMs >= kHealthEveryMs) {
        publish(m_settings.prefix + "/health", plantjson::healthJson(time, s.health, s.counters), 1, true);
        m_lastHealth = s.health;
        m_lastHealthMs = now;
    }
    if (force || !m_lastValues || (s.values != *m_lastValues && now - m_lastValuesMs >= kValuesEveryMs)) {
        publish(m_settings.prefix + "/values", plantjson::valuesJson(time, s.values, s.ageMs), 0, true);
        m_lastValues = s.values;
        m_lastValuesMs = now;
    }
}

void PlantFeed::publishEvents()
{
    m_queueWake.clear();
    // A few at a time: the broker's acknowledgements come in between.
    for (int i = 0; i < 32; ++i) {
        Event e;
        {
            std::lock_guard<PiMutex> lock(m_queueMutex);
            if (m_queue.empty())
                return;
            e = std::move(m_queue.front());
            m_queue.pop_front();
        }
        publish(m_settings.prefix + "/events", plantjson::eventJson(LinkHistory::timeStamp(e.when), e.link, e.text), 1,
                false);
    }
    m_queueWake.signal(); // more to come on the next pass
}

void PlantFeed::waitOnce(int timeoutMs)
{
    pollfd fds[4];
    int count = 0;
    const int socket = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (socket >= 0)
        fds[count++] = {socket, short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
    fds[count++] = {m_exitWake.fd(), POLLIN, 0};
    // Queued events matter only while they can go out.
    if (m_connected)
        fds[count++] = {m_queueWake.fd(), POLLIN, 0};
    const int asked = count;
    if (m_alive)
        fds[count++] = {m_alive->wake().fd(), POLLIN, 0};
    if (::poll(fds, nfds_t(count), timeoutMs) > 0 && m_alive && (fds[asked].revents & POLLIN))
        m_alive->answer();
}

void PlantFeed::shutDown()
{
    if (m_mosq && m_connected) {
        publishEvents();
        m_shutdownAcked = false;
        publish(m_settings.prefix + "/status", plantjson::offlineStatus("shutdown"), 1, true, &m_shutdownMid);
        // The exit wake has done its work; the wait below must not spin on it.
        m_exitWake.clear();
        const std::int64_t deadline = nowMs() + kShutdownWaitMs;
        while (!m_shutdownAcked && m_connected && nowMs() < deadline) {
            waitOnce(int(std::clamp<std::int64_t>(deadline - nowMs(), 0, 50)));
            if (mosquitto_loop(m_mosq, 0, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(m_mosq) < 0)
                m_connected = false;
        }
        if (m_hooks.debug)
            m_hooks.debug(m_shutdownAcked ? "MQTT: shutdown status acknowledged"
                                          : "MQTT: shutdown status not acknowledged within 1 s");
        // A clean DISCONNECT: the broker drops the Last Will.
        if (m_connected)
            mosquitto_disconnect(m_mosq);
        m_connected = false;
    }
    if (m_mosq)
        mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
}
