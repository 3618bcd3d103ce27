// The chaos soak: the real bridge between ombrix-sim (1,000 records/s) and a
// robot cycling every 4 ms, on loopback inside a private network namespace,
// while faults drawn from a seed pile up at random. The driver knows what it
// did to the peers and when; from that it judges every reply the robot gets,
// the bridge's resources and its link history, and writes a report.
//   chaos --minutes M --seed S --bridge PATH --sim PATH --report FILE
//         [--enable kind,...] [--disable kind,...] [--mosquitto PATH --mosquitto-sub PATH]
// Exit status: 0 without violation, 1 with any, 2 when the run could not be made.
#include "blackbox.h"
#include "child.h"
#include "faults.h"
#include "robot.h"

#include "fixtures/bridgeprocess.h"
#include "fixtures/netfault.h"
#include "fixtures/testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace chaos;

namespace {

const char* const kSensorIp = "127.0.0.30";
const char* const kRobotIp = "127.0.0.20";
const char* const kStrangerIp = "127.0.0.66";
const int kBrokerPort = 18830;
const char* const kTopic = "chaos/cell";

// A reply is due within this long (2 shared cores, the robot thread at normal
// priority when real-time is refused); the design target is far below.
constexpr int kReplyBoundMs = 500;
// Replies may pause this long between two requests (a reconnect of the robot
// itself included) when no fault excuses it.
constexpr int kServedGapMs = 1000;
// A recognised measurement may still be handed out this long past
// DataTimeoutMs after the stream stopped: records already on their way and a
// data thread that was not scheduled at once are read late.
constexpr int kDataTimeoutMs = 1000;
constexpr int kStaleGraceMs = 1000;
// The watchdog of the user unit, and its restart pause.
constexpr int kWatchdogMs = 10000;
constexpr int kRestartPauseMs = 3000;
constexpr int kAbortGraceMs = 5000;
// The retained health must agree with what the robot is told within 10 s;
// 2 s more for the subscriber's own delivery on a loaded machine.
constexpr int kHealthAgreeMs = 12000;

std::int64_t g_t0 = 0;
qint64 g_wall0 = 0; // the wall clock at g_t0: the link history's times are the wall's

std::int64_t monoMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t nowMs()
{
    return monoMs() - g_t0;
}

qint64 wallMs()
{
    return g_wall0 + nowMs();
}

QString secs(std::int64_t ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3) + " s";
}

// ---- what the driver knows of the sensor side ----

struct Interval {
    std::int64_t from = 0;
    std::int64_t to = -1; // -1: still open
    int graceMs = 0;      // the bridge may take this long to notice
    Kind cause = Kind::SensorRestart;
};

struct SensorTruth {
    bool alive = false;
    bool stopped = false;  // SIGSTOP
    bool cut = false;      // host dropped by iptables
    bool projectAsked = false;
    bool handshake = false; // default project and acquisition asked since the start
    bool acquisition = false;
    std::int64_t acquisitionSince = -1;
    int project = -1;
    int commandConnections = 0;
    int valueClients = 0; // value connections the application has open
    std::vector<Interval> down; // the command link cannot be up
    std::vector<Interval> dead; // no record can reach the bridge while acquisition is on

    bool reachable() const { return alive && !cut; }
    static Interval* open(std::vector<Interval>& list)
    {
        return !list.empty() && list.back().to < 0 ? &list.back() : nullptr;
    }
    void openDown(std::int64_t at, int grace, Kind cause)
    {
        if (!open(down))
            down.push_back({at, -1, grace, cause});
        if (acquisition && !open(dead))
            dead.push_back({at, -1, kDataTimeoutMs + kStaleGraceMs, cause});
    }
    void openDead(std::int64_t at, Kind cause)
    {
        if (acquisition && !open(dead))
            dead.push_back({at, -1, kDataTimeoutMs + kStaleGraceMs, cause});
    }
    void settle(std::int64_t at)
    {
        if (Interval* d = open(down); d && reachable() && handshake)
            d->to = at;
        if (Interval* d = open(dead); d && reachable() && !stopped)
            d->to = at;
    }
    // An interval, begun at least its grace before `sent`, that is still open.
    const Interval* covering(const std::vector<Interval>& list, std::int64_t sent) const
    {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->to < 0 && it->from + it->graceMs <= sent)
                return &*it;
        }
        return nullptr;
    }
};

// ---- one fault as it happens ----

struct Fault {
    int id = 0;
    Kind kind = Kind::SensorRestart;
    std::int64_t startMs = 0;
    std::int64_t plannedEndMs = 0;
    std::int64_t endedMs = -1;
    qint64 startWall = 0;
    std::int64_t quietFromMs = -1;
    std::int64_t recoveredMs = -1;
    bool judged = false;
    bool injected = true; // false: skipped (nothing to act on)
    std::unique_ptr<NetFault> cut;
    std::unique_ptr<Child> second;
    int commandConnectionsBefore = 0;
    QByteArray configBefore;
    pid_t tracedTid = 0;
    QString evidence;
    // A sensor fault that silenced a stream in full flow: the bridge owes a
    // stale recording.
    bool flowing = false;
    bool active() const { return endedMs < 0; }
};

struct Sample {
    std::int64_t atMs = 0;
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
};

struct Told {
    std::int64_t statusAt = -1;
    bool ready = false;
    bool laser = false;
    std::int64_t jointIdAt = -1;
    int program = -1;
    std::int64_t recognisedAt = -1;
    std::int64_t lastReplySentAt = -1;
};

struct Health {
    std::int64_t at = -1;
    QJsonObject json;
};

class Driver
{
public:
    struct Options {
        int minutes = 5;
        unsigned seed = 1;
        QString bridge, sim, report, mosquitto, mosquittoSub;
        std::vector<bool> enabled = std::vector<bool>(kKinds, true);
        std::vector<bool> forced = std::vector<bool>(kKinds, false);
    };

    explicit Driver(const Options& o)
        : m_opt(o)
        , m_schedule(o.seed)
        , m_robot(o.seed, kRobotIp, &nowMs)
        , m_blackBox([this](const QString& invariant, const QString& evidence,
                            qint64 wall) { violation(invariant, evidence, wall < 0 ? -1 : wall - g_wall0); },
                     &m_checks)
    {
    }
    int run();

private:
    // peers
    bool startSim();
    bool startBridge();
    void startBroker();
    void stopBroker();
    void detectFeatures();
    // When a stop of the sensor command thread that overlapped [from, sent]
    // ended (sent when it still lasts); -1 when there was none.
    std::int64_t commandLoopResumed(std::int64_t from, std::int64_t sent) const;
    // the loop's steps
    void readSim();
    void readNotify();
    void readBroker();
    void judgeObservations();
    void judge(const Observation& o);
    void schedule();
    void begin(Kind kind, int durationMs);
    void end(Fault& f);
    void recoveries();
    void supervise();
    void sample(bool force = false);
    void checkHealth();
    // the end
    void checkHistory();
    void expectStale();
    void writeReport(bool hardStop);

    void violation(const QString& invariant, const QString& evidence, std::int64_t at = -1);
    QString activeFaults(std::int64_t from, std::int64_t to) const;
    bool excusedForRobot(std::int64_t from, std::int64_t to) const;
    bool quiet(Kind kind) const;
    bool settled(const Fault& f) const;

    Options m_opt;
    Schedule m_schedule;
    ChaosRobot m_robot;
    std::unique_ptr<BridgeProcess> m_bridge;
    Child m_sim, m_broker, m_sub;
    SensorTruth m_sensor;
    Told m_told;
    std::vector<std::unique_ptr<Fault>> m_faults;
    std::map<int, std::optional<Planned>> m_plan; // per lane
    std::map<int, std::int64_t> m_laneFreeAt;
    int m_nextId = 1;

    // service manager
    int m_notifyFd = -1;
    std::string m_notifyName;
    std::int64_t m_lastPingMs = -1;
    bool m_readySeen = false, m_pingsSeen = false;
    std::int64_t m_bridgeStartMs = 0;
    std::int64_t m_bridgeDownFrom = -1; // the driver ended the bridge, a restart is due
    std::vector<std::pair<std::int64_t, std::int64_t>> m_bridgeDown;
    int m_bridgeStarts = 0;
    bool m_starting = false;
    std::int64_t m_lastRepliedMs = -1;

    // features found in the bridge
    bool m_singleBridge = false, m_restore = false, m_feed = false;
    std::atomic<bool> m_flooding {false};
    std::thread m_flood;
    long m_strangers = 0;

    // plant feed
    Health m_health;
    QString m_brokerConf;
    bool m_brokerUp = false;
    std::int64_t m_disagreeSince = -1;
    QString m_disagreement;

    // figures
    std::map<QString, long> m_checks;
    int m_violations = 0;
    std::vector<Sample> m_samples;
    Sample m_first, m_warm, m_last;
    std::int64_t m_warmUntil = 0;
    Sample m_baseline;
    int m_overBound = 0;
    std::int64_t m_lastSample = -100000;
    std::int64_t m_lastProgress = 0;
    std::vector<QString> m_violationLines;
    BlackBox m_blackBox;
};

void Driver::violation(const QString& invariant, const QString& evidence, std::int64_t at)
{
    if (at < 0)
        at = nowMs();
    ++m_violations;
    const QString line = QString("[%1] VIOLATION %2: %3 (faults active: %4)")
                             .arg(secs(at), invariant, evidence, activeFaults(at - 1, at));
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
    if (m_violationLines.size() < 50)
        m_violationLines.push_back(line);
}

QString Driver::activeFaults(std::int64_t from, std::int64_t to) const
{
    QStringList names;
    for (const auto& f : m_faults) {
        const std::int64_t end = f->active() ? to + 1 : f->endedMs;
        if (f->injected && f->startMs <= to && end >= from)
            names << QString("%1#%2").arg(info(f->kind).name).arg(f->id);
    }
    return names.isEmpty() ? "none" : names.join(", ");
}

// Faults under which the robot may lose replies: its own host or connection
// is gone, or the bridge is hung or being restarted. Sensor faults, strangers
// and a second start never excuse a late reply.
bool Driver::excusedForRobot(std::int64_t from, std::int64_t to) const
{
    for (const auto& f : m_faults) {
        if (f->kind != Kind::RobotPowerLoss && f->kind != Kind::StuckRobot && f->kind != Kind::WatchdogStop)
            continue;
        const std::int64_t end = f->active() ? to + 1 : f->endedMs + 1000;
        if (f->startMs <= to && end >= from)
            return true;
    }
    for (const auto& d : m_bridgeDown) {
        const std::int64_t end = d.second < 0 ? to + 1 : d.second + 3000;
        if (d.first <= to && end >= from)
            return true;
    }
    return false;
}

// Whether nothing stands in the way of a fault's recovery. The plant feed
// depends on the broker and the bridge only: robot and sensor faults change
// what it tells, which the health check judges, not whether it is back.
bool Driver::quiet(Kind kind) const
{
    const bool broker = kind == Kind::BrokerRestart;
    for (const auto& f : m_faults) {
        if (!f->active())
            continue;
        const Lane lane = info(f->kind).lane;
        if (lane == Lane::Strangers || (lane == Lane::Broker) != broker)
            continue;
        return false;
    }
    return m_bridgeDownFrom < 0;
}

// ---- peers ----

bool Driver::startSim()
{
    m_sensor.alive = m_sim.start({m_opt.sim.toStdString(), "--address", kSensorIp, "--rate", "1000", "--counted-records"});
    m_sensor.stopped = false;
    m_sensor.projectAsked = false;
    m_sensor.handshake = false;
    m_sensor.acquisition = false;
    m_sensor.project = -1;
    m_sensor.valueClients = 0;
    return m_sensor.alive;
}

bool Driver::startBridge()
{
    if (!m_bridge)
        m_bridge = std::make_unique<BridgeProcess>(m_opt.bridge);
    QStringList extra {"RobotAllowedAddresses=" + QString(kRobotIp), "DataTimeoutMs=" + QString::number(kDataTimeoutMs)};
    if (!m_opt.mosquitto.isEmpty())
        extra << QString("MqttBroker=mqtt://127.0.0.1:%1").arg(kBrokerPort) << QString("MqttTopic=%1").arg(kTopic);
    extra << BlackBox::configLines();
    m_blackBox.setFolder(m_bridge->dir() + "/Recordings");
    ++m_bridgeStarts;
    m_lastPingMs = -1;
    m_bridgeStartMs = nowMs();
    // Until its first reply the robot port may not listen yet.
    m_bridgeDown.push_back({m_bridgeStartMs, -1});
    m_starting = true;
    return m_bridge->start(kSensorIp, "1", false, extra);
}

void Driver::startBroker()
{
    if (m_opt.mosquitto.isEmpty())
        return;
    const QString conf = m_brokerConf = QDir::temp().filePath(QString("chaos-mosquitto-%1.conf").arg(::getpid()));
    QFile f(conf);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(QString("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n").arg(kBrokerPort).toUtf8());
    f.close();
    m_broker.start({m_opt.mosquitto.toStdString(), "-c", conf.toStdString()});
    m_brokerUp = true;
    // The subscriber comes a moment later, once the broker listens.
    usleep(300000);
    m_sub.start({m_opt.mosquittoSub.toStdString(), "-h", "127.0.0.1", "-p", std::to_string(kBrokerPort), "-v", "-t",
                 std::string(kTopic) + "/#"});
}

void Driver::stopBroker()
{
    m_sub.kill();
    m_sub.lines(); // what the old subscriber printed is of the old broker
    m_broker.kill();
    m_brokerUp = false;
    m_health = Health();
}

// Keys the bridge writes back at start, and the notifications it sends,
// tell which of its features this build has.
std::int64_t Driver::commandLoopResumed(std::int64_t from, std::int64_t sent) const
{
    std::int64_t resumed = -1;
    for (const auto& f : m_faults) {
        if (f->kind != Kind::WatchdogStop || !f->injected || f->evidence != "thread sensor command")
            continue;
        const std::int64_t end = f->active() ? sent : f->endedMs;
        if (f->startMs <= sent && end >= from)
            resumed = std::max(resumed, end);
    }
    return resumed;
}

void Driver::detectFeatures()
{
    const QString config = QString::fromUtf8([&] {
        QFile f(m_bridge->dir() + "/config.txt");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }());
    m_singleBridge = config.contains("DebugLogMaxMiB");
    m_restore = config.contains("LaserOffOnRobotLoss");
    m_feed = m_health.at >= 0;
    auto decide = [&](Kind k, bool present) {
        if (!m_opt.forced[std::size_t(k)])
            m_opt.enabled[std::size_t(k)] = m_opt.enabled[std::size_t(k)] && present;
    };
    decide(Kind::StuckRobot, m_singleBridge);
    decide(Kind::SecondStart, m_singleBridge);
    decide(Kind::BrokerRestart, m_feed);
    decide(Kind::WatchdogStop, m_pingsSeen);
    std::printf("features: single bridge %s, restore after reconnect %s, service manager %s, watchdog %s, plant feed %s\n",
                m_singleBridge ? "yes" : "no", m_restore ? "yes" : "no", m_readySeen ? "yes" : "no",
                m_pingsSeen ? "yes" : "no", m_feed ? "yes" : "no");
    QStringList on, off;
    for (const KindInfo& k : kinds())
        (m_opt.enabled[std::size_t(k.kind)] ? on : off) << k.name;
    std::printf("faults: %s\nnot injected: %s\n", qPrintable(on.join(", ")), off.isEmpty() ? "none" : qPrintable(off.join(", ")));
    std::fflush(stdout);
}

// ---- reading the peers ----

void Driver::readSim()
{
    static const QRegularExpression loaded(R"(\(project (-?\d+)\.u_p loaded)");
    for (const std::string& raw : m_sim.lines()) {
        const QString line = QString::fromStdString(raw);
        if (line.contains(" <- ")) {
            if (line.contains("Project_Load"))
                m_sensor.projectAsked = true;
            else if (line.contains("Device_Acquisition") && m_sensor.projectAsked)
                m_sensor.handshake = true;
        } else if (line.contains(" -> ")) {
            const QRegularExpressionMatch m = loaded.match(line);
            if (m.hasMatch())
                m_sensor.project = m.captured(1).toInt();
            else if (line.contains("(acquisition on")) {
                if (!m_sensor.acquisition)
                    m_sensor.acquisitionSince = nowMs();
                m_sensor.acquisition = true;
            }
            else if (line.contains("(acquisition off"))
                m_sensor.acquisition = false;
        } else if (line.contains("command client") && line.endsWith("connected")) {
            ++m_sensor.commandConnections;
        } else if (line.contains("value client") && line.contains(" connected")) {
            ++m_sensor.valueClients;
        } else if (line.contains("value client") && (line.contains("closed the connection") || line.contains("dropped"))) {
            m_sensor.valueClients = std::max(0, m_sensor.valueClients - 1);
        } else if (line.contains("value stream cut")) {
            m_sensor.valueClients = 0;
        }
    }
    // The application ends only when the driver ends it: anything else is
    // a fault of the soak itself, and every judgement after it would be wrong.
    if (m_sensor.alive && !m_sim.running()) {
        violation("harness", QString("ombrix-sim ended by itself (status %1): %2")
                                 .arg(m_sim.status())
                                 .arg(QString::fromStdString(m_sim.tail()).right(300).simplified()));
        startSim();
    }
    m_sensor.settle(nowMs());
}

void Driver::readNotify()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(m_notifyFd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        if (n <= 0)
            break;
        for (const QByteArray& line : QByteArray(buffer, int(n)).split('\n')) {
            if (line == "WATCHDOG=1") {
                m_lastPingMs = nowMs();
                m_pingsSeen = true;
            } else if (line == "READY=1") {
                m_readySeen = true;
            }
        }
    }
}

void Driver::readBroker()
{
    const std::string healthTopic = std::string(kTopic) + "/health ";
    for (const std::string& line : m_sub.lines()) {
        if (line.rfind(healthTopic, 0) != 0)
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(healthTopic.size())));
        if (doc.isObject())
            m_health = Health {nowMs(), doc.object()};
    }
    if (m_brokerUp && !m_sub.running() && m_broker.running()) {
        // The subscriber ends with the broker's connection; a new one reads the retained state.
        m_sub.start({m_opt.mosquittoSub.toStdString(), "-h", "127.0.0.1", "-p", std::to_string(kBrokerPort), "-v",
                     "-t", std::string(kTopic) + "/#"});
    }
}

// ---- judging the robot's replies ----

void Driver::judgeObservations()
{
    // The sensor's output is read first: whatever it printed before a reply
    // was sent is known when the reply is judged.
    readSim();
    for (const Observation& o : m_robot.take())
        judge(o);
}

void Driver::judge(const Observation& o)
{
    // A refused connect sends no request; the robot tries again in the next
    // cycle. Being served at all is judged by the gaps between replies.
    if (o.connectFailed)
        return;
    ++m_checks["reply in time"];
    const std::int64_t end = o.repliedMs >= 0 ? o.repliedMs : o.sentMs + ChaosRobot::kPatienceMs;
    if (o.repliedMs < 0 || o.repliedMs - o.sentMs > kReplyBoundMs) {
        const QString ending = o.endErrno == 0 ? QString()
            : o.endErrno < 0                   ? QString(", the bridge closed the connection")
                                               : QString(", the connection failed: ") + strerror(o.endErrno);
        if (!excusedForRobot(o.sentMs, end))
            violation("reply in time",
                      o.repliedMs < 0 ? QString("%1 request sent at %2: no reply (got %3 bytes%4)")
                                            .arg(frameName(o.frame), secs(o.sentMs))
                                            .arg(o.reply.size())
                                            .arg(ending)
                                      : QString("%1 request sent at %2: reply after %3 ms, bound %4 ms")
                                            .arg(frameName(o.frame), secs(o.sentMs))
                                            .arg(o.repliedMs - o.sentMs)
                                            .arg(kReplyBoundMs),
                      o.sentMs);
        return;
    }
    // Served again after a gap: a robot that could not connect, or whose
    // replies stopped, is not served either.
    ++m_checks["robot served"];
    if (m_lastRepliedMs >= 0 && o.repliedMs - m_lastRepliedMs > kServedGapMs
        && !excusedForRobot(m_lastRepliedMs, o.repliedMs))
        violation("robot served", QString("no reply between %1 and %2 (%3 ms, bound %4 ms); robot connections so far %5")
                                      .arg(secs(m_lastRepliedMs), secs(o.repliedMs))
                                      .arg(o.repliedMs - m_lastRepliedMs)
                                      .arg(kServedGapMs)
                                      .arg(m_robot.connections()),
                  o.repliedMs);
    m_lastRepliedMs = o.repliedMs;
    m_told.lastReplySentAt = o.sentMs;
    if (m_starting) {
        m_starting = false;
        m_bridgeDown.back().second = o.repliedMs;
    }
    const QByteArray& r = o.reply;
    if (quint8(r[0]) != 0x82) {
        violation("reply in time", QString("%1 reply %2 does not begin with 82").arg(frameName(o.frame), QString(r.toHex(' '))));
        return;
    }
    switch (o.frame) {
    case Frame::Status: {
        const bool ready = r[1] == 0 && (quint8(r[2]) & 0x08);
        ++m_checks["no ready while the sensor link is down"];
        if (ready) {
            const Interval* d = m_sensor.covering(m_sensor.down, o.sentMs);
            // The command loop is what notices a lost sensor: while it is
            // stopped (the watchdog's fault) the bridge cannot know, and its
            // time to notice runs from when it runs again.
            const std::int64_t resumed = d ? commandLoopResumed(d->from, o.sentMs) : -1;
            if (d && resumed >= 0 && o.sentMs < resumed + d->graceMs)
                d = nullptr;
            if (d)
                violation("no ready while the sensor link is down",
                          QString("status %1 for a request sent at %2; the sensor has been unreachable since %3 (%4), "
                                  "allowed %5 ms to notice")
                              .arg(QString(r.toHex(' ')), secs(o.sentMs), secs(d->from), info(d->cause).name)
                              .arg(d->graceMs),
                          o.repliedMs);
        }
        m_told.statusAt = o.repliedMs;
        m_told.ready = ready;
        m_told.laser = quint8(r[2]) & 0x10;
        break;
    }
    case Frame::JointId:
        if (r[1] == 0) {
            m_told.jointIdAt = o.repliedMs;
            m_told.program = qint8(r[3]);
        }
        break;
    case Frame::JointData: {
        int v[5];
        for (int i = 0; i < 5; ++i)
            v[i] = qint16(quint16(quint8(r[4 + 2 * i]) << 8 | quint8(r[5 + 2 * i])));
        // Every field of a counted record follows from m; all zero before the first.
        const int m = v[0] / 100;
        const bool zero = std::all_of(v, v + 5, [](int x) { return x == 0; });
        const bool consistent = m >= 1 && m <= 200 && v[0] == 100 * m && v[1] == 100 * m + 50
            && v[2] == 100 * m + 10000 && v[3] == -100 * m && v[4] == 50 * m;
        ++m_checks["no measurement that no record held"];
        if (!zero && !consistent)
            violation("no measurement that no record held",
                      QString("joint data %1 (X Z width Zdiff area x100: %2 %3 %4 %5 %6)")
                          .arg(QString(r.toHex(' ')))
                          .arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]).arg(v[4]),
                      o.repliedMs);
        if (r[1] == 0) {
            ++m_checks["no recognised measurement while down or silent"];
            const Interval* d = m_sensor.covering(m_sensor.down, o.sentMs);
            const Interval* s = m_sensor.covering(m_sensor.dead, o.sentMs);
            if (d || s)
                violation("no recognised measurement while down or silent",
                          QString("joint-data status 0 for a request sent at %1; %2 since %3 (%4), allowed %5 ms")
                              .arg(secs(o.sentMs), d ? "the sensor unreachable" : "no record could come",
                                   secs((d ? d : s)->from), info((d ? d : s)->cause).name)
                              .arg((d ? d : s)->graceMs),
                          o.repliedMs);
            m_told.recognisedAt = o.repliedMs;
        }
        break;
    }
    case Frame::LaserOn:
    case Frame::LaserOff:
    case Frame::SetProgram:
        // A request sent into a vanished host's silence stops the keep-alive:
        // the link then fails 6 s after that request is left unacknowledged
        // (the user time-out), not 6 s after the host went.
        if (Interval* d = SensorTruth::open(m_sensor.down); d && d->cause == Kind::SensorPowerLoss)
            d->graceMs = int(std::max<std::int64_t>(d->graceMs, o.sentMs - d->from + info(d->cause).detectMs));
        break;
    default:
        break;
    }
}

// ---- the faults ----

void Driver::schedule()
{
    const std::int64_t now = nowMs();
    const std::int64_t stopAt = std::int64_t(m_opt.minutes) * 60000;
    for (int lane = 0; lane <= int(Lane::Broker); ++lane) {
        bool busy = false;
        for (const auto& f : m_faults)
            busy = busy || (f->active() && int(info(f->kind).lane) == lane);
        if (busy)
            continue;
        auto& plan = m_plan[lane];
        if (!plan) {
            Planned p;
            if (!m_schedule.next(Lane(lane), m_opt.enabled, m_laneFreeAt[lane], &p))
                continue;
            plan = p;
        }
        if (plan->atMs <= now && plan->atMs + plan->durationMs < stopAt - 5000) {
            begin(plan->kind, plan->durationMs);
            m_laneFreeAt[lane] = plan->atMs + plan->durationMs;
            plan.reset();
        }
    }
    for (auto& f : m_faults) {
        if (!f->active())
            continue;
        const bool secondDone = f->kind == Kind::SecondStart && f->second && !f->second->running();
        if (now >= f->plannedEndMs || secondDone)
            end(*f);
    }
}

void Driver::begin(Kind kind, int durationMs)
{
    auto f = std::make_unique<Fault>();
    f->id = m_nextId++;
    f->kind = kind;
    f->startMs = nowMs();
    f->plannedEndMs = f->startMs + durationMs;
    f->startWall = QDateTime::currentMSecsSinceEpoch();
    // In full flow: acquisition on for a while, the bridge's value
    // connection open and the robot handed a recognised measurement just now.
    f->flowing = (kind == Kind::SensorSilent || kind == Kind::SensorPowerLoss) && m_sensor.alive && !m_sensor.stopped && !m_sensor.cut && m_sensor.acquisition
        && m_sensor.acquisitionSince >= 0 && f->startMs - m_sensor.acquisitionSince >= 2000
        && m_sensor.valueClients > 0 && m_told.recognisedAt >= f->startMs - 1000;
    switch (kind) {
    case Kind::SensorRestart:
        m_sim.kill();
        m_sensor.alive = false;
        m_sensor.openDown(f->startMs, info(kind).detectMs, kind);
        break;
    case Kind::SensorPowerLoss:
        f->cut = std::make_unique<NetFault>(kSensorIp);
        if (!f->cut->drop())
            violation("harness", "iptables: " + f->cut->error());
        m_sim.kill();
        m_sensor.alive = false;
        m_sensor.cut = true;
        m_sensor.openDown(f->startMs, info(kind).detectMs, kind);
        break;
    case Kind::SensorSilent:
        if (!m_sensor.alive) {
            f->injected = false;
            break;
        }
        m_sim.signal(SIGSTOP);
        m_sensor.stopped = true;
        m_sensor.openDead(f->startMs, kind);
        break;
    case Kind::StreamCut:
        // Only an open value connection can be cut; and a signal to an
        // application still starting would end it before its handler is set.
        f->injected = m_sensor.alive && !m_sensor.stopped && !m_sensor.cut && m_sensor.valueClients > 0;
        if (f->injected)
            m_sim.signal(SIGUSR1);
        break;
    case Kind::RobotReconnect:
        // A robot between connections has nothing to close.
        f->injected = m_robot.connected();
        if (f->injected)
            m_robot.reconnect();
        break;
    case Kind::RobotPowerLoss:
        // Only the old connection's packets vanish: the controller comes
        // back from its own address with a new connection.
        f->cut = std::make_unique<NetFault>(kRobotIp, m_robot.localPort());
        if (m_robot.localPort() == 0 || !f->cut->drop())
            f->injected = false;
        else
            m_robot.setMode(ChaosRobot::Mode::PoweredOff);
        break;
    case Kind::StrangerFlood:
        m_flooding = true;
        m_flood = std::thread([this] {
            for (int i = 0; i < 100000 && m_flooding; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from {}, to {};
                from.sin_family = to.sin_family = AF_INET;
                inet_pton(AF_INET, kStrangerIp, &from.sin_addr);
                inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                to.sin_port = htons(5020);
                timeval limit {1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0
                    && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                    const char laserOn[] = {2, 1, 0x13, 1};
                    ::send(fd, laserOn, sizeof laserOn, MSG_NOSIGNAL);
                }
                ::close(fd);
                ++m_strangers;
            }
        });
        break;
    case Kind::StuckRobot:
        m_robot.setMode(ChaosRobot::Mode::Stuck);
        break;
    case Kind::SecondStart: {
        QFile config(m_bridge->dir() + "/config.txt");
        if (config.open(QIODevice::ReadOnly))
            f->configBefore = config.readAll();
        f->commandConnectionsBefore = m_sensor.commandConnections;
        f->second = std::make_unique<Child>();
        const QString exe = m_bridge->dir() + "/" + QFileInfo(m_opt.bridge).fileName();
        f->second->start({exe.toStdString()}, m_bridge->dir().toStdString(),
                         {"QT_QPA_PLATFORM=offscreen", "NOTIFY_SOCKET=", "WATCHDOG_USEC="});
        f->plannedEndMs = f->startMs + 5000;
        break;
    }
    case Kind::BrokerRestart:
        stopBroker();
        break;
    case Kind::WatchdogStop: {
        // One worker thread, found by its name, is stopped on its own.
        static const char* const names[] = {"robot link", "sensor command", "sensor data"};
        const QString name = names[f->id % 3];
        const QString tasks = QString("/proc/%1/task").arg(m_bridge->pid());
        for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks + "/" + tid + "/comm");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8())
                f->tracedTid = tid.toInt();
        }
        int stop = 0;
        if (f->tracedTid <= 0 || m_bridgeDownFrom >= 0 || m_starting) {
            // A bridge being restarted, or just started, has no such thread yet.
            f->injected = false;
            f->tracedTid = 0;
        } else if (::ptrace(PTRACE_SEIZE, f->tracedTid, nullptr, nullptr) != 0
            || ::ptrace(PTRACE_INTERRUPT, f->tracedTid, nullptr, nullptr) != 0
            || ::waitpid(f->tracedTid, &stop, __WALL) != f->tracedTid) {
            violation("harness", QString("could not stop the thread \"%1\" (tid %2): %3")
                                     .arg(name).arg(f->tracedTid).arg(strerror(errno)));
            f->injected = false;
            f->tracedTid = 0;
        }
        f->evidence = "thread " + name;
        break;
    }
    }
    std::printf("[%s] fault #%d %s%s for %d ms%s\n", qPrintable(secs(f->startMs)), f->id, info(kind).name,
                f->evidence.isEmpty() ? "" : qPrintable(" (" + f->evidence + ")"), durationMs,
                f->injected ? "" : " (nothing to act on: skipped)");
    std::fflush(stdout);
    m_faults.push_back(std::move(f));
}

void Driver::end(Fault& f)
{
    f.endedMs = nowMs();
    switch (f.kind) {
    case Kind::SensorRestart:
        startSim();
        break;
    case Kind::SensorPowerLoss:
        f.cut->lift();
        m_sensor.cut = false;
        startSim();
        break;
    case Kind::SensorSilent:
        if (f.injected) {
            m_sim.signal(SIGCONT);
            m_sensor.stopped = false;
        }
        break;
    case Kind::RobotPowerLoss:
        // Power is back: the controller's host answers again (a probe of the
        // old connection gets a reset), then the controller connects anew,
        // maybe from the very port its old connection had.
        f.cut->lift();
        if (f.injected)
            m_robot.setMode(ChaosRobot::Mode::Normal);
        break;
    case Kind::StrangerFlood:
        m_flooding = false;
        if (m_flood.joinable())
            m_flood.join();
        break;
    case Kind::StuckRobot:
        m_robot.setMode(ChaosRobot::Mode::Normal);
        break;
    case Kind::SecondStart: {
        const bool ended = !f.second->running();
        if (!ended)
            f.second->kill();
        const QString out = QString::fromStdString(f.second->tail());
        QFile config(m_bridge->dir() + "/config.txt");
        const QByteArray configAfter = config.open(QIODevice::ReadOnly) ? config.readAll() : QByteArray();
        ++m_checks["a second start ends at once"];
        const std::int64_t took = f.endedMs - f.startMs;
        // Promised within 1 s; 1 s more for starting a Qt program on a loaded machine.
        if (!ended || took > 2000 || f.second->status() == 0 || !out.contains("already running", Qt::CaseInsensitive))
            violation("a second start ends at once",
                      QString("second bridge: %1 after %2 ms, exit status %3, output: %4")
                          .arg(ended ? "ended" : "still running, killed")
                          .arg(took)
                          .arg(f.second->status())
                          .arg(out.left(300).simplified()));
        if (configAfter != f.configBefore)
            violation("a second start ends at once", "config.txt changed by the second start");
        bool sensorFault = false;
        for (const auto& g : m_faults)
            sensorFault = sensorFault || (info(g->kind).lane == Lane::Sensor && g->startMs <= f.endedMs
                                          && (g->active() || g->endedMs + 10000 >= f.startMs));
        if (!sensorFault && m_sensor.commandConnections != f.commandConnectionsBefore)
            violation("a second start ends at once",
                      QString("the sensor application got %1 new command connection(s) meanwhile")
                          .arg(m_sensor.commandConnections - f.commandConnectionsBefore));
        break;
    }
    case Kind::BrokerRestart:
        startBroker();
        break;
    case Kind::WatchdogStop:
        if (f.tracedTid > 0 && m_bridgeDownFrom < 0 && m_bridgeStartMs < f.startMs) {
            violation("watchdog", QString("the bridge was not restarted although \"%1\" was stopped for %2 ms")
                                      .arg(f.evidence)
                                      .arg(f.endedMs - f.startMs));
            ::ptrace(PTRACE_DETACH, f.tracedTid, nullptr, nullptr);
        }
        break;
    case Kind::StreamCut:
    case Kind::RobotReconnect:
        break;
    }
}

// Whether the bridge is back after a fault: the robot is served again, and
// after sensor faults what the sensor holds is what the robot is told (and,
// with the restore after reconnects, what the robot asked for).
bool Driver::settled(const Fault& f) const
{
    const std::int64_t from = f.quietFromMs;
    switch (f.kind) {
    case Kind::RobotReconnect:
    case Kind::RobotPowerLoss:
    case Kind::StrangerFlood:
    case Kind::StuckRobot:
    case Kind::SecondStart:
        return m_told.lastReplySentAt > from;
    case Kind::BrokerRestart:
        // The restarted broker holds nothing: a health message means the
        // bridge connected again and published. Whether it agrees is the
        // health check's to judge from then on.
        return m_health.at >= from;
    default:
        break;
    }
    if (!m_sensor.handshake || m_told.statusAt <= from || !m_told.ready || m_told.jointIdAt <= from)
        return false;
    if (m_sensor.acquisition != m_told.laser || m_sensor.project != m_told.program)
        return false;
    if (m_sensor.acquisition && m_told.recognisedAt <= from)
        return false;
    if (m_restore && (m_told.program != m_robot.wantProgram() || m_told.laser != m_robot.wantLaser()))
        return false;
    return true;
}

void Driver::recoveries()
{
    const std::int64_t now = nowMs();
    for (auto& f : m_faults) {
        if (f->active() || f->judged || !f->injected)
            continue;
        if (!quiet(f->kind)) {
            // Another fault began before this one was back: the bound runs
            // again once all is quiet (a stuck robot, say, cannot be told).
            f->quietFromMs = -1;
            continue;
        }
        if (f->quietFromMs < 0)
            f->quietFromMs = std::max(now, f->endedMs);
        if (settled(*f)) {
            ++m_checks["back after the fault"];
            f->recoveredMs = now - f->quietFromMs;
            f->judged = true;
        } else if (now - f->quietFromMs > info(f->kind).recoverMs) {
            ++m_checks["back after the fault"];
            f->judged = true;
            violation("back after the fault",
                      QString("%1#%2 ended at %3, quiet from %4, not back within %5 ms: sensor %6 project %7 "
                              "acquisition %8; robot told %9 laser %10 program %11, asked laser %12 program %13")
                          .arg(info(f->kind).name).arg(f->id)
                          .arg(secs(f->endedMs), secs(f->quietFromMs))
                          .arg(info(f->kind).recoverMs)
                          .arg(m_sensor.handshake ? "handshake done" : "no handshake")
                          .arg(m_sensor.project)
                          .arg(m_sensor.acquisition ? "on" : "off")
                          .arg(m_told.ready ? "ready" : "not ready")
                          .arg(m_told.laser ? "on" : "off")
                          .arg(m_told.program)
                          .arg(m_robot.wantLaser() ? "on" : "off")
                          .arg(m_robot.wantProgram()));
        }
    }
}

// Plays the service manager: a watchdog that has seen pings and sees none
// for WatchdogSec aborts the bridge, kills it after the stop time-out and
// starts it again after the restart pause; a bridge that ended by itself is
// a failure and restarted the same way.
void Driver::supervise()
{
    const std::int64_t now = nowMs();
    if (m_bridgeDownFrom >= 0) {
        if (now - m_bridgeDownFrom >= kRestartPauseMs) {
            m_bridge->stop(SIGKILL, 2000);
            m_bridgeDown.back().second = now;
            m_bridgeDownFrom = -1;
            startBridge(); // opens the next interval, closed by the first reply
            m_robot.askAgain();
            // A new process: its own warm-up, from its first answer on.
            m_warmUntil = -1;
            m_baseline = Sample();
            std::printf("[%s] bridge started again (pid %lld)\n", qPrintable(secs(now)), m_bridge->pid());
        }
        return;
    }
    const bool running = m_bridge->running();
    const bool expired = m_pingsSeen && m_lastPingMs >= 0 && now - m_lastPingMs > kWatchdogMs;
    if (running && !expired)
        return;
    bool threadStopped = false;
    for (const auto& f : m_faults)
        threadStopped = threadStopped || (f->active() && f->kind == Kind::WatchdogStop && f->tracedTid > 0);
    if (!running)
        violation("bridge runs", "the bridge ended by itself: " + m_bridge->output().right(400).simplified());
    else if (!threadStopped)
        violation("watchdog", QString("no WATCHDOG=1 for %1 ms while no thread was stopped").arg(now - m_lastPingMs));
    m_blackBox.bridgeStopped(wallMs());
    std::printf("[%s] service manager: %s; restart in %d ms\n", qPrintable(secs(now)),
                running ? "watchdog expired, SIGABRT" : "the bridge ended", kRestartPauseMs);
    if (running) {
        // The stopped thread is this driver's tracee: it is reaped here, or
        // the process would never be seen to end.
        for (const auto& f : m_faults) {
            if (f->kind != Kind::WatchdogStop || !f->active() || f->tracedTid <= 0)
                continue;
            ::kill(pid_t(m_bridge->pid()), SIGABRT);
            for (int i = 0; i < 200; ++i) {
                int status = 0;
                const pid_t r = ::waitpid(f->tracedTid, &status, __WALL | WNOHANG);
                if ((r == f->tracedTid && (WIFEXITED(status) || WIFSIGNALED(status))) || (r < 0 && errno == ECHILD))
                    break;
                if (r == 0)
                    usleep(10000);
            }
        }
        const BridgeProcess::Ending e = m_bridge->stop(SIGABRT, kAbortGraceMs);
        if (!e.finished)
            m_bridge->stop(SIGKILL, 2000);
    }
    for (auto& f : m_faults) {
        if (f->kind == Kind::WatchdogStop && f->active())
            f->tracedTid = 0; // gone with the process
    }
    m_bridgeDown.push_back({now, -1});
    m_bridgeDownFrom = now;
    m_lastPingMs = -1;
}

// Resident memory, descriptors and threads: after warm-up they stay within
// a bound of the warm figures. A single sample above the bound is a burst
// (a stranger's connection, a reconnect in flight); two in a row are growth.
void Driver::sample(bool force)
{
    const std::int64_t now = nowMs();
    // Only a bridge that has answered the robot is counted: before that it
    // may still be loading.
    if ((!force && now - m_lastSample < 2000) || !m_bridge->running() || m_bridgeDownFrom >= 0 || m_starting)
        return;
    m_lastSample = now;
    Sample s;
    s.atMs = now;
    QFile status(QString("/proc/%1/status").arg(m_bridge->pid()));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rssKb = line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    s.fds = int(m_bridge->descriptors().size());
    s.threads = m_bridge->threadCount();
    if (m_first.atMs == 0)
        m_first = s;
    m_last = s;
    m_samples.push_back(s);
    if (m_warmUntil < 0)
        m_warmUntil = now + 20000;
    if (now < m_warmUntil) {
        m_baseline.rssKb = std::max(m_baseline.rssKb, s.rssKb);
        m_baseline.fds = std::max(m_baseline.fds, s.fds);
        m_baseline.threads = std::max(m_baseline.threads, s.threads);
        m_warm = m_baseline;
        m_warm.atMs = now;
        return;
    }
    ++m_checks["resources flat"];
    const long rssBound = m_baseline.rssKb + std::max(4096L, m_baseline.rssKb / 10);
    const bool over = s.rssKb > rssBound || s.fds > m_baseline.fds + 6 || s.threads > m_baseline.threads + 1;
    m_overBound = over ? m_overBound + 1 : 0;
    if (m_overBound == 2)
        violation("resources flat", QString("RSS %1 kB (bound %2), descriptors %3 (bound %4), threads %5 (bound %6)")
                                        .arg(s.rssKb).arg(rssBound)
                                        .arg(s.fds).arg(m_baseline.fds + 6)
                                        .arg(s.threads).arg(m_baseline.threads + 1));
}

// The retained health against what the robot is told: command ready, laser
// and project agree within 10 s (unless the broker or the bridge is away).
void Driver::checkHealth()
{
    if (!m_feed || !m_brokerUp)
        return;
    // A bridge that is gone owes nothing: what its predecessor said before
    // it was killed does not count against the next one.
    if (m_bridgeDownFrom >= 0) {
        m_disagreeSince = -1;
        return;
    }
    const std::int64_t now = nowMs();
    for (const auto& f : m_faults) {
        if (f->kind == Kind::BrokerRestart && f->injected && !f->judged) {
            m_disagreeSince = -1;
            return; // back within its own bound, judged as recovery
        }
    }
    QStringList differ;
    if (m_health.at < 0) {
        differ << "no health message";
    } else {
        const bool ready = m_health.json.value("command").toString() == "ready";
        if (ready != m_told.ready)
            differ << QString("command \"%1\" while the robot is told %2")
                          .arg(m_health.json.value("command").toString(), m_told.ready ? "ready" : "not ready");
        if (m_health.json.value("laser").toBool() != m_told.laser)
            differ << QString("laser %1, robot told %2").arg(m_health.json.value("laser").toBool()).arg(m_told.laser);
        // The robot's own faults leave the bridge a half-open connection for
        // up to its keep-alive time: its view differs from the robot's then.
        bool robotFault = false;
        for (const auto& f : m_faults)
            robotFault = robotFault || (info(f->kind).lane == Lane::Robot && (f->active() || now - f->endedMs < 8000));
        const bool robot = m_health.json.value("robot").toString() == "connected";
        if (!robotFault && robot != m_robot.connected())
            differ << QString("robot \"%1\" while the robot is %2")
                          .arg(m_health.json.value("robot").toString(), m_robot.connected() ? "connected" : "not connected");
        if (m_told.ready && m_health.json.value("project").toInt(-1) != m_told.program)
            differ << QString("project %1, robot told %2").arg(m_health.json.value("project").toInt(-1)).arg(m_told.program);
    }
    ++m_checks["retained health agrees"];
    if (differ.isEmpty()) {
        m_disagreeSince = -1;
        return;
    }
    if (m_disagreeSince < 0)
        m_disagreeSince = now;
    if (now - m_disagreeSince > kHealthAgreeMs) {
        violation("retained health agrees", differ.join("; ") + QString(" for %1 ms").arg(now - m_disagreeSince));
        m_disagreeSince = now; // once per stretch
    }
}

// ---- the end ----

void Driver::checkHistory()
{
    // The rotated file first, then the current one; kept beside the report
    // for the story behind a violation.
    QByteArray all;
    for (const char* name : {"/LinkHistory.1.txt", "/LinkHistory.txt"}) {
        QFile part(m_bridge->dir() + name);
        if (part.open(QIODevice::ReadOnly))
            all += part.readAll();
    }
    QDir().mkpath(QFileInfo(m_opt.report).absolutePath());
    QFile keep(QFileInfo(m_opt.report).absolutePath() + "/chaos-history.txt");
    if (keep.open(QIODevice::WriteOnly | QIODevice::Truncate))
        keep.write(all);
    if (all.isEmpty()) {
        violation("link history", "LinkHistory.txt cannot be read");
        return;
    }
    static const QRegularExpression shape(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (\w+) (.+)$)");
    struct Line {
        qint64 wall;
        QString text;
    };
    std::vector<Line> lines;
    std::vector<BlackBox::Line> told;
    for (const QByteArray& raw : all.split('\n')) {
        if (raw.isEmpty())
            continue;
        const QRegularExpressionMatch m = shape.match(QString::fromUtf8(raw));
        ++m_checks["link history"];
        if (!m.hasMatch()) {
            violation("link history", "a malformed line: " + QString::fromUtf8(raw).left(200));
            continue;
        }
        const QString text = m.captured(2) + " " + m.captured(3);
        if (text.contains("link events dropped") || text.contains("history lines lost"))
            violation("link history", "lines lost: " + text);
        lines.push_back({QDateTime::fromString(m.captured(1), Qt::ISODateWithMs).toMSecsSinceEpoch(), text});
        told.push_back({lines.back().wall, m.captured(2), m.captured(3)});
    }
    m_blackBox.judge(told);
    // The whole run is there: its first start has not been rotated away.
    // When it has, that is one violation; the faults before the oldest line
    // left are counted in it, not judged one by one.
    ++m_checks["link history"];
    const auto started = std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.text.startsWith("bridge started"); });
    const qint64 oldest = lines.empty() ? 0 : lines.front().wall;
    int unjudged = 0;
    for (const auto& f : m_faults) {
        const QString expected = info(f->kind).history;
        if (!f->injected || expected.isEmpty())
            continue;
        // Refusals of one address are written once per 10 s with a count: a
        // flood soon after another may be told of by the line before it.
        const qint64 from = f->startWall - 1000 - (f->kind == Kind::StrangerFlood ? 10000 : 0);
        if (started < m_bridgeStarts && from < oldest) {
            ++unjudged;
            continue;
        }
        // A bridge that was not running, or hung, meanwhile had nothing to tell of.
        const std::int64_t until = (f->active() ? nowMs() : f->endedMs) + info(f->kind).recoverMs;
        const bool bridgeAway = std::any_of(m_bridgeDown.begin(), m_bridgeDown.end(), [&](const auto& d) {
            return d.first <= until && (d.second < 0 || d.second >= f->startMs);
        });
        const bool hung = std::any_of(m_faults.begin(), m_faults.end(), [&](const auto& g) {
            return g->kind == Kind::WatchdogStop && g->injected && g->startMs <= until
                && (g->active() || g->endedMs >= f->startMs);
        });
        if (bridgeAway || hung)
            continue;
        ++m_checks["link history"];
        const qint64 to = f->startWall + (f->endedMs - f->startMs) + std::max<std::int64_t>(0, f->quietFromMs - f->endedMs)
            + info(f->kind).recoverMs + 2000;
        const QStringList alternatives = expected.split('|');
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
            return l.wall >= from && l.wall <= to
                && std::any_of(alternatives.begin(), alternatives.end(), [&](const QString& a) { return l.text.contains(a); });
        });
        if (!found) {
            // What the history says around it is the evidence.
            QStringList near;
            for (const Line& l : lines) {
                if (l.wall >= f->startWall - 3000 && l.wall <= to && near.size() < 8)
                    near << QString("%1 ms: %2").arg(l.wall - f->startWall).arg(l.text.left(100));
            }
            violation("link history", QString("no line \"%1\" for %2#%3 at %4; the history from 3 s before: %5")
                                          .arg(expected, info(f->kind).name).arg(f->id).arg(secs(f->startMs))
                                          .arg(near.isEmpty() ? "nothing" : near.join(" | ")),
                      f->startMs);
        }
    }
    if (started < m_bridgeStarts) {
        std::map<QString, int> links;
        for (const Line& l : lines)
            ++links[l.text.section(' ', 0, 1)];
        QStringList most;
        for (const auto& l : links)
            most << QString("%1 x \"%2\"").arg(l.second).arg(l.first);
        violation("link history", QString("%1 of %2 \"bridge started\" lines left: the history rotated past its oldest "
                                          "file; %3 lines left, from %4 on (%5); the lines of %6 earlier fault(s) are gone")
                                      .arg(started).arg(m_bridgeStarts).arg(lines.size())
                                      .arg(QDateTime::fromMSecsSinceEpoch(oldest).toString(Qt::ISODateWithMs), most.join(", "))
                                      .arg(unjudged));
    }
}

// A stream in full flow that a sensor fault silenced for longer than
// DataTimeoutMs, with the bridge running and nothing else touching the
// stream around it, is owed a stale recording.
void Driver::expectStale()
{
    for (const auto& f : m_faults) {
        if (!f->injected || !f->flowing || f->active() || f->endedMs - f->startMs < kDataTimeoutMs + 1500)
            continue;
        const std::int64_t from = f->startMs - 1000, to = f->startMs + kDataTimeoutMs + 1500;
        const bool bridgeAway = std::any_of(m_bridgeDown.begin(), m_bridgeDown.end(), [&](const auto& d) {
            return d.first <= to && (d.second < 0 || d.second >= from);
        });
        const bool touched = std::any_of(m_faults.begin(), m_faults.end(), [&](const auto& g) {
            if (!g->injected || (g->kind != Kind::WatchdogStop && g->kind != Kind::StreamCut))
                return false;
            const std::int64_t end = g->active() ? nowMs() : g->endedMs;
            return g->startMs <= to && end >= from - (g->kind == Kind::StreamCut ? 2000 : 0);
        });
        if (!bridgeAway && !touched)
            m_blackBox.expectStale(f->startWall, kDataTimeoutMs,
                                   QString("the stream silenced by %1#%2").arg(info(f->kind).name).arg(f->id));
    }
}

void Driver::writeReport(bool hardStop)
{
    QFile file(m_opt.report);
    QDir().mkpath(QFileInfo(file).absolutePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "chaos: cannot write %s\n", qPrintable(m_opt.report));
        return;
    }
    QTextStream out(&file);
    out << "# Chaos soak\n\n"
        << QString("%1 min, seed %2, %3; bridge started %4 time(s); robot: %5 connections, %6 requests; "
                   "strangers: %7 connections\n\n")
               .arg(m_opt.minutes).arg(m_opt.seed)
               .arg(hardStop ? "**stopped by the hard time limit**" : "ran to its end")
               .arg(m_bridgeStarts).arg(m_robot.connections()).arg(m_robot.requests()).arg(m_strangers);
    out << "| fault | injected | recovered | recovery p50 (ms) | recovery max (ms) | bound (ms) |\n"
        << "|---|---:|---:|---:|---:|---:|\n";
    for (const KindInfo& k : kinds()) {
        std::vector<std::int64_t> times;
        int injected = 0;
        for (const auto& f : m_faults) {
            if (f->kind != k.kind || !f->injected)
                continue;
            ++injected;
            if (f->recoveredMs >= 0)
                times.push_back(f->recoveredMs);
        }
        std::sort(times.begin(), times.end());
        const QString p50 = times.empty() ? "-" : QString::number(times[times.size() / 2]);
        const QString max = times.empty() ? "-" : QString::number(times.back());
        out << QString("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                   .arg(k.name)
                   .arg(m_opt.enabled[std::size_t(k.kind)] ? QString::number(injected) : QString("not enabled"))
                   .arg(times.size()).arg(p50, max).arg(k.recoverMs);
    }
    out << "\n| invariant | checks |\n|---|---:|\n";
    for (const auto& c : m_checks)
        out << "| " << c.first << " | " << c.second << " |\n";
    out << "\n**Violations: " << m_violations << "**\n\n";
    for (const QString& v : m_violationLines)
        out << "- " << v << "\n";
    out << "\n| bridge | RSS (kB) | descriptors | threads |\n|---|---:|---:|---:|\n";
    out << QString("| at start | %1 | %2 | %3 |\n").arg(m_first.rssKb).arg(m_first.fds).arg(m_first.threads);
    out << QString("| after warm-up (max) | %1 | %2 | %3 |\n").arg(m_warm.rssKb).arg(m_warm.fds).arg(m_warm.threads);
    out << QString("| at the end | %1 | %2 | %3 |\n").arg(m_last.rssKb).arg(m_last.fds).arg(m_last.threads);
    out << "\n" << m_blackBox.report();
}

int Driver::run()
{
    g_t0 = monoMs();
    g_wall0 = QDateTime::currentMSecsSinceEpoch();
    std::printf("chaos: %d min, seed %u\n", m_opt.minutes, m_opt.seed);
    if (!testenv::privateNetwork() || !NetFault::unavailable().isEmpty()) {
        std::fprintf(stderr, "chaos: needs a private network namespace with iptables: %s\n",
                     qPrintable(NetFault::unavailable()));
        return 2;
    }
    // The service manager's socket, in the abstract namespace.
    m_notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_notifyName = "chaos-notify-" + std::to_string(::getpid());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, m_notifyName.data(), m_notifyName.size());
    if (::bind(m_notifyFd, reinterpret_cast<sockaddr*>(&address),
               socklen_t(offsetof(sockaddr_un, sun_path) + 1 + m_notifyName.size())) != 0) {
        std::perror("chaos: notify socket");
        return 2;
    }
    qputenv("NOTIFY_SOCKET", QByteArray("@") + m_notifyName.c_str());
    qputenv("WATCHDOG_USEC", QByteArray::number(qint64(kWatchdogMs) * 1000));

    startBroker();
    if (!startSim() || !startBridge()) {
        std::fprintf(stderr, "chaos: could not start ombrix-sim or the bridge\n");
        return 2;
    }
    m_robot.start();
    // Warm-up: the bridge ready, the feed and the notifications given their
    // chance, resources at their working size.
    const std::int64_t warm = std::min<std::int64_t>(60000, std::max<std::int64_t>(20000, m_opt.minutes * 6000));
    m_warmUntil = warm;
    while (nowMs() < std::min<std::int64_t>(warm, 15000)) {
        QCoreApplication::processEvents();
        readNotify();
        readBroker();
        judgeObservations();
        sample();
        usleep(5000);
    }
    detectFeatures();

    const std::int64_t stopAt = std::int64_t(m_opt.minutes) * 60000;
    const std::int64_t hardStop = stopAt + 120000;
    bool hard = false;
    for (;;) {
        const std::int64_t now = nowMs();
        if (now > hardStop) {
            hard = true;
            violation("bounded run", "the hard time limit was reached before every fault was judged");
            break;
        }
        QCoreApplication::processEvents();
        readNotify();
        readBroker();
        judgeObservations();
        if (now < stopAt)
            schedule();
        else
            for (auto& f : m_faults)
                if (f->active())
                    end(*f);
        supervise();
        recoveries();
        sample();
        checkHealth();
        m_blackBox.scan(wallMs());
        if (now - m_lastProgress >= 30000) {
            m_lastProgress = now;
            long injected = std::count_if(m_faults.begin(), m_faults.end(), [](const auto& f) { return f->injected; });
            std::printf("[%s] %ld faults so far, %d violation(s), robot %ld requests\n", qPrintable(secs(now)), injected,
                        m_violations, m_robot.requests());
            std::fflush(stdout);
        }
        if (now >= stopAt) {
            const bool pending = std::any_of(m_faults.begin(), m_faults.end(),
                                             [](const auto& f) { return f->injected && !f->judged; });
            if (!pending && m_bridgeDownFrom < 0)
                break;
        }
        usleep(2000);
    }
    sample(true);
    m_robot.stop();
    m_flooding = false;
    if (m_flood.joinable())
        m_flood.join();
    m_blackBox.bridgeStopped(wallMs());
    const BridgeProcess::Ending e = m_bridge->stop(SIGTERM, 10000);
    m_blackBox.scan(wallMs(), true);
    ++m_checks["bridge runs"];
    if (!e.finished || e.code != 0)
        violation("bridge runs", QString("SIGTERM at the end: %1, exit code %2").arg(e.finished ? "ended" : "did not end").arg(e.code));
    m_sim.kill();
    stopBroker();
    if (!m_brokerConf.isEmpty())
        QFile::remove(m_brokerConf);
    expectStale();
    checkHistory();
    // After the bridge: tshark takes what the machine has left.
    m_blackBox.readInTshark(DISSECTOR_SCRIPT, 40000);
    writeReport(hard);
    std::printf("chaos: seed %u, %d violation(s); report in %s\n", m_opt.seed, m_violations, qPrintable(m_opt.report));
    return m_violations == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // An aborted bridge leaves no core file behind.
    rlimit noCore {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    Driver::Options o;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString& name = args[i];
        const QString& value = args[i + 1];
        if (name == "--minutes")
            o.minutes = std::max(1, value.toInt());
        else if (name == "--seed")
            o.seed = value.toUInt();
        else if (name == "--bridge")
            o.bridge = value;
        else if (name == "--sim")
            o.sim = value;
        else if (name == "--report")
            o.report = value;
        else if (name == "--mosquitto")
            o.mosquitto = value;
        else if (name == "--mosquitto-sub")
            o.mosquittoSub = value;
        else if (name == "--enable" || name == "--disable") {
            for (const QString& k : value.split(',', Qt::SkipEmptyParts)) {
                Kind kind;
                if (!kindByName(k.toStdString(), &kind)) {
                    std::fprintf(stderr, "chaos: no fault kind '%s'\n", qPrintable(k));
                    return 2;
                }
                o.enabled[std::size_t(kind)] = name == "--enable";
                o.forced[std::size_t(kind)] = true;
            }
        } else {
            std::fprintf(stderr, "chaos: unknown option '%s'\n", qPrintable(name));
            return 2;
        }
    }
    if (o.bridge.isEmpty() || o.sim.isEmpty() || o.report.isEmpty()) {
        std::fprintf(stderr, "usage: chaos --minutes M --seed S --bridge PATH --sim PATH --report FILE\n"
                             "             [--enable kind,...] [--disable kind,...] [--mosquitto PATH --mosquitto-sub PATH]\n");
        return 2;
    }
    if (o.mosquitto.isEmpty() != o.mosquittoSub.isEmpty()) {
        std::fprintf(stderr, "chaos: --mosquitto and --mosquitto-sub go together\n");
        return 2;
    }
    Driver driver(o);
    return driver.run();
}
