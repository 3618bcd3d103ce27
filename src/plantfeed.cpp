#include "plantfeed.h"

#include "linkhistory.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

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
#include <sys/socket.h>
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

double randomFraction()
{
    thread_local std::mt19937 source {std::random_device {}()};
    return std::uniform_real_distribution<double>(0, 1)(source);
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
    if (warning && m_hooks.operatorLine) {
        m_hooks.operatorLine("plant broker: " + line);
        m_onStderr = true;
    }
}

std::string PlantFeed::where() const
{
    return m_settings.broker.host + ":" + std::to_string(m_settings.broker.port);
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
            if (!m_connected && !m_noAnswer && nowMs() - m_connectStartedMs >= kConnectWaitMs) {
                // No CONNACK (or not even the TCP handshake): the socket is
                // shut, and the library closes it in the loop below.
                m_noAnswer = true;
                ::shutdown(mosquitto_socket(m_mosq), SHUT_RDWR);
            }
            errno = 0;
            const int rc = mosquitto_loop(m_mosq, 0, 1);
            const int error = errno;
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m_mosq) < 0)
                socketClosed(rc, error);
        }
        if (m_connected) {
            if (m_announce) {
                m_announce = false;
                publish(m_settings.prefix + "/status", plantjson::onlineStatus(timeNow(), m_settings.status), 1, true,
                        false);
                publishState(true);
            }
            if (publishEvents(32) == 32)
                m_queueWake.signal(); // more to come on the next pass
            publishState(false);
        }
    }

    shutDown();
}

void PlantFeed::socketClosed(int rc, int error)
{
    const bool wasConnected = m_connected;
    m_socketOpen = false;
    m_connected = false;
    if (wasConnected) {
        say("lost: " + plantjson::brokerFailureText(failure(rc, error, true), m_settings.broker.host) + " (" + where()
                + "); reconnecting",
            true);
        m_attempt = 0;
        m_lastFailure.clear();
        m_nextAttemptMs = nowMs() + plantjson::backoffMs(0, randomFraction());
    } else if (m_fallBack) {
        // Said once; the same broker is asked in MQTT 3.1.1 from now on.
        m_fallBack = false;
        m_mqtt5 = false;
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        say(where() + " does not speak MQTT 5: MQTT 3.1.1 from now on, in which the retained health and values"
                      " cannot expire (a dead bridge's last ones stay; its status says offline)",
            true);
        m_nextAttemptMs = nowMs();
    } else if (!m_refused) {
        connectionFailed(failure(rc, error, false));
    }
    m_refused = false;
}

plantjson::BrokerFailure PlantFeed::failure(int rc, int error, bool wasConnected) const
{
    using Kind = plantjson::BrokerFailure::Kind;
    plantjson::BrokerFailure f;
    if (m_noAnswer) {
        f.kind = Kind::NoAnswer;
        f.waitS = kConnectWaitMs / 1000;
        return f;
    }
    switch (rc) {
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_NO_CONN:
        f.kind = Kind::Socket;
        f.code = error;
        if (error == 0 && !wasConnected)
            f.kind = Kind::ClosedUnanswered;
        break;
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_SUCCESS: // closed between two loops
        if (m_serverReason >= 128) {
            f.kind = Kind::Ended;
            f.code = m_serverReason;
        } else {
            f.kind = wasConnected ? Kind::Socket : Kind::ClosedUnanswered;
        }
        break;
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
        f.kind = Kind::Lookup;
        break;
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        f.kind = Kind::Tls;
        f.detail = plantjson::tlsReason(m_libraryError);
        break;
    case MOSQ_ERR_KEEPALIVE:
        f.kind = Kind::KeepAlive;
        f.waitS = kKeepAliveS;
        break;
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
        f.detail = "the answer was not MQTT (is that port a broker's?)";
        break;
    case MOSQ_ERR_UNKNOWN:
        break; // the library knows no reason; brokerFailureText says so
    default:
        f.detail = mosquitto_strerror(rc);
        break;
    }
    return f;
}

void PlantFeed::configure()
{
    mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
        static_cast<PlantFeed*>(self)->onConnected(rc);
    });
    mosquitto_disconnect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
        static_cast<PlantFeed*>(self)->onDisconnected(rc);
    });
    mosquitto_publish_callback_set(m_mosq, [](mosquitto*, void* self, int mid) {
        static_cast<PlantFeed*>(self)->onPublished(mid);
    });
    mosquitto_log_callback_set(m_mosq, [](mosquitto*, void* self, int level, const char* text) {
        static_cast<PlantFeed*>(self)->onLibraryLog(level, text);
    });
    int rc = mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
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
    m_noAnswer = false;
    m_serverReason = 0;
    m_libraryError.clear();
    m_connectStartedMs = nowMs();
    // The Last Will is written now: its time is this connection's.
    const std::string statusTopic = m_settings.prefix + "/status";
    const std::string will = plantjson::lastWill(timeNow());
    int rc = mosquitto_will_set(m_mosq, statusTopic.c_str(), int(will.size()), will.data(), 1, true);
    int error = 0;
    if (rc == MOSQ_ERR_SUCCESS) {
        errno = 0;
        rc = mosquitto_connect_async(m_mosq, m_settings.broker.host.c_str(), m_settings.broker.port, kKeepAliveS);
        error = errno;
    }
    const int fd = mosquitto_socket(m_mosq);
    if (fd >= 0) {
        // A program the bridge starts (the manual's viewer) must not hold it.
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
        connectionFailed(failure(rc, error, false));
        return false;
    }
    m_socketOpen = true;
    return true;
}

void PlantFeed::connectionFailed(const plantjson::BrokerFailure& why)
{
    const int delayMs = plantjson::backoffMs(m_attempt, randomFraction());
    ++m_attempt;
    m_nextAttemptMs = nowMs() + delayMs;
    const std::string text = plantjson::brokerFailureText(why, m_settings.broker.host);
    if (m_hooks.debug)
        m_hooks.debug("MQTT: cannot connect to " + where() + ": " + text + "; next attempt in "
                      + std::to_string(delayMs) + " ms");
    // One line per spell of one failure, not one per attempt; the debug
    // log has each attempt already.
    if (text != m_lastFailure) {
        const std::string line = "cannot connect to " + where() + ": " + text + "; retrying every 1 to 30 s";
        if (m_hooks.history)
            m_hooks.history(line, true);
        if (m_hooks.operatorLine)
            m_hooks.operatorLine("plant broker: " + line);
        m_onStderr = true;
    }
    m_lastFailure = text;
}

void PlantFeed::onConnected(int rc)
{
    if (rc != 0) {
        m_refused = true;
        // A 3.1.1 broker answers an MQTT 5 CONNECT with its "unacceptable
        // protocol version", which the library hands on as MQTT 5's.
        if (m_mqtt5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
            m_fallBack = true;
            return;
        }
        plantjson::BrokerFailure why;
        why.kind = plantjson::BrokerFailure::Kind::Refused;
        why.code = rc;
        why.mqtt311 = !m_mqtt5;
        connectionFailed(why);
        return;
    }
    m_connected = true;
    m_everConnected = true;
    m_attempt = 0;
    m_lastFailure.clear();
    const std::string line = "connected to " + where() + (m_settings.broker.tls ? " (TLS)" : "")
        + (m_mqtt5 ? " with MQTT 5" : " with MQTT 3.1.1") + " as " + m_settings.clientId + ", topics "
        + m_settings.prefix + "/#";
    say(line);
    // The journal that was told of the failures learns that they ended.
    if (m_onStderr && m_hooks.operatorLine)
        m_hooks.operatorLine("plant broker: " + line);
    m_onStderr = false;
    // A broker that restarted may have lost what it retained: all is
    // published again, once the client's loop has returned (publishing from
    // inside its callback would take the client's locks in another order).
    m_announce = true;
}

void PlantFeed::onDisconnected(int rc)
{
    // An MQTT 5 DISCONNECT from the broker carries its reason (128 and up);
    // smaller numbers are the library's own.
    if (rc >= 128)
        m_serverReason = rc;
}

void PlantFeed::onPublished(int mid)
{
    if (mid == m_shutdownMid)
        m_shutdownAcked = true;
}

void PlantFeed::onLibraryLog(int level, const char* text)
{
    if (!(level & MOSQ_LOG_ERR) || !text)
        return;
    m_libraryError = text;
    if (m_hooks.debug)
        m_hooks.debug(std::string("MQTT client library: ") + text);
}

void PlantFeed::publish(const std::string& topic, const std::string& payload, int qos, bool retain, bool expires,
                        int* mid)
{
    mosquitto_property* properties = nullptr;
    if (expires && m_mqtt5)
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, kRetainedExpiryS);
    const int rc = mosquitto_publish_v5(m_mosq, mid, topic.c_str(), int(payload.size()), payload.data(), qos, retain,
                                        properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS && m_hooks.debug)
        m_hooks.debug("MQTT: publish to " + topic + " failed: " + errorText(rc));
}

PlantFeed::Snapshot PlantFeed::snapshot()
{
    Snapshot s = m_hooks.snapshot();
    s.counters.eventsDropped = m_dropped.load(std::memory_order_relaxed);
    s.health.data = plantjson::dataState(s.stream);
    s.values.state = plantjson::valuesState(s.stream);
    return s;
}

void PlantFeed::publishState(bool force)
{
    const std::int64_t now = nowMs();
    if (!force && now - m_lastLookMs < kStateLookMs)
        return;
    m_lastLookMs = now;
    const Snapshot s = snapshot();
    const std::string time = timeNow();
    // Both are renewed every health period, before the broker lets them expire.
    if (force || !m_lastHealth || !m_lastHealth->sameState(s.health) || now - m_lastHealthMs >= kHealthEveryMs) {
        publish(m_settings.prefix + "/health", plantjson::healthJson(time, s.health, s.counters), 1, true, true);
        m_lastHealth = s.health;
        m_lastHealthMs = now;
    }
    // A new state goes out at once (values that stop being current most of
    // all); new numbers at most once a second.
    if (force || !m_lastValues || s.values.state != m_lastValues->state
        || (s.values != *m_lastValues && now - m_lastValuesMs >= kValuesEveryMs)
        || now - m_lastValuesMs >= kHealthEveryMs) {
        publish(m_settings.prefix + "/values", plantjson::valuesJson(time, s.values, s.ageMs), 1, true, true);
        m_lastValues = s.values;
        m_lastValuesMs = now;
    }
}

// The bridge's end as the plant is to keep it: no link up, no values.
void PlantFeed::publishStopped()
{
    Snapshot s = snapshot();
    s.health.robot = plantjson::RobotState::Closed;
    s.health.robotPeer.clear();
    s.health.command = plantjson::CommandState::Down;
    s.health.data = plantjson::DataState::Down;
    s.health.laser = false;
    s.values.state = plantjson::ValuesState::Stopped;
    const std::string time = timeNow();
    publish(m_settings.prefix + "/health", plantjson::healthJson(time, s.health, s.counters), 1, true, true);
    publish(m_settings.prefix + "/values", plantjson::valuesJson(time, s.values, std::nullopt), 1, true, true);
}

std::size_t PlantFeed::publishEvents(std::size_t most)
{
    m_queueWake.clear();
    std::size_t count = 0;
    // A few at a time: the broker's acknowledgements come in between.
    for (; count < most; ++count) {
        Event e;
        {
            std::lock_guard<PiMutex> lock(m_queueMutex);
            if (m_queue.empty())
                break;
            e = std::move(m_queue.front());
            m_queue.pop_front();
        }
        publish(m_settings.prefix + "/events", plantjson::eventJson(LinkHistory::timeStamp(e.when), e.link, e.text), 1,
                false, false);
    }
    return count;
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
        // In order: every line still queued (the stop line among them), the
        // links down, then the status. The queue is bounded, and so is this.
        publishEvents(kQueueCapacity);
        publishStopped();
        m_shutdownAcked = false;
        publish(m_settings.prefix + "/status", plantjson::shutdownStatus(timeNow()), 1, true, false, &m_shutdownMid);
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
