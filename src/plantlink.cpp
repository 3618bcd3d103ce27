// The plant feed's settings and the copies of the shared state it publishes.
#include "mainwindow.h"

#include "linkhistory.h"
#include "plantfeed.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The password file must be the user's own and closed to everyone else:
// a password that others may read (or replace) is refused, not used.
std::string readPasswordFile(const QString& path, std::string* password)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // stat follows links, so this and the two checks below judge the file a link points to.
    // Directories, pipes and devices are refused here, before anything is opened.
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return "MqttPasswordFile \"" + path.toStdString() + "\" is not a readable file";
    if (st.st_uid != ::geteuid())
        return "MqttPasswordFile \"" + path.toStdString() + "\" does not belong to this user";
    // One bit for group or others is enough to refuse: mode 0640 leaves 0040, while 0600 leaves
    // nothing.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return "MqttPasswordFile \"" + path.toStdString()
            + "\" may be read or written by others (chmod 600 it)";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "MqttPasswordFile \"" + path.toStdString() + "\" cannot be read";
    // Only the first line counts. Its line end may be LF or CRLF; blanks before that stay part of
    // the password.
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return "MqttPasswordFile \"" + path.toStdString() + "\" holds no password";
    *password = line.toStdString();
    // An empty result means success, and only on this path has *password been set.
    return {};
}

} // namespace

// Reads the settings, checks them and starts the feed's thread. Each way out calls observeHistory
// once, with the feed or with null, so the black box gets the history lines even when nothing is
// published. No PlantFeed exists until all checks have passed.
void MainWindow::startPlantFeed()
{
    const QString& broker = m_settings.mqttBroker;
    const QString& topic = m_settings.mqttTopic;
    const QString& clientId = m_settings.mqttClientId;
    const QString& caFile = m_settings.mqttCaFile;
    const QString& certFile = m_settings.mqttCertFile;
    const QString& keyFile = m_settings.mqttKeyFile;
    const QString& user = m_settings.mqttUser;
    const QString& passwordFile = m_settings.mqttPasswordFile;

    const std::string hostName = QHostInfo::localHostName().toStdString();
    PlantFeed::Settings feed;
    feed.broker = plantjson::parseBrokerUrl(broker.toStdString());
    // The prefix comes first because the default client id is made from it. Both are filled in
    // before the checks, which therefore see the values that will be used, defaults included.
    feed.prefix = topic.isEmpty() ? plantjson::defaultTopicPrefix(hostName) : topic.toStdString();
    feed.clientId = clientId.isEmpty() ? plantjson::defaultClientId(hostName, feed.prefix) : clientId.toStdString();
    if (broker.isEmpty()) {
        linkEvent("bridge", "settings: MqttBroker= (nothing is published to a plant broker)");
        observeHistory(nullptr);
        return; // off: no thread, nothing opened
    }
    // The password itself is never written anywhere: only the file's name.
    linkEvent("bridge", "settings: MqttBroker=" + broker.toStdString() + " MqttTopic=" + feed.prefix
                            + " MqttClientId=" + feed.clientId + " MqttCaFile=" + caFile.toStdString()
                            + " MqttCertFile=" + certFile.toStdString() + " MqttKeyFile=" + keyFile.toStdString()
                            + " MqttUser=" + user.toStdString() + " MqttPasswordFile=" + passwordFile.toStdString());

    // The first bad value is the one box; nothing is published then.
    auto refuse = [this](const std::string& why) {
        const std::string line = why + ": nothing is published to the plant";
        linkEvent("broker", line);
        observeHistory(nullptr);
        m_errors.post(QString::fromStdString(line));
    };
    // refuse returns nothing, so "return refuse(...)" reports and leaves in one step.
    if (!feed.broker.valid)
        return refuse(plantjson::brokerUrlProblem(broker.toStdString(), feed.broker));
    if (!plantjson::validTopicPrefix(feed.prefix))
        return refuse("MqttTopic \"" + feed.prefix + "\" is not a topic prefix (empty, '+', '#', or a '/' at an end)");
    // MQTT stores a string's length in 16 bits, so 65535 bytes is the most an id can have.
    if (feed.clientId.size() > 65535)
        return refuse("MqttClientId is too long");
    if (!feed.broker.tls && !(caFile.isEmpty() && certFile.isEmpty() && keyFile.isEmpty()))
        return refuse("MqttCaFile, MqttCertFile and MqttKeyFile need an mqtts:// broker");
    // True when just one of the two is set: a client certificate is of no use without its key.
    if (certFile.isEmpty() != keyFile.isEmpty())
        return refuse("MqttCertFile and MqttKeyFile go together");
    for (const auto& [key, path] : {std::pair {"MqttCaFile", caFile}, {"MqttCertFile", certFile}, {"MqttKeyFile", keyFile}}) {
        if (!path.isEmpty() && !(QFileInfo(path).isFile() && QFileInfo(path).isReadable()))
            return refuse(std::string(key) + " \"" + path.toStdString() + "\" is not a readable file");
    }
    if (!passwordFile.isEmpty()) {
        if (user.isEmpty())
            return refuse("MqttPasswordFile needs MqttUser");
        const std::string why = readPasswordFile(passwordFile, &feed.password);
        if (!why.empty())
            return refuse(why);
    }
    feed.caFile = caFile.toStdString();
    feed.certFile = certFile.toStdString();
    feed.keyFile = keyFile.toStdString();
    feed.user = user.toStdString();
    feed.status.version = QCoreApplication::applicationVersion().isEmpty()
        ? std::string("2.0.1")
        : QCoreApplication::applicationVersion().toStdString();
    feed.status.host = hostName;
    feed.status.pid = ::getpid();
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    feed.status.since = LinkHistory::timeStamp(now);

    PlantFeed::Hooks hooks;
    // Runs on the feed's thread: atomics, and the values copied under
    // m_mutex1 as the refresh does.
    hooks.snapshot = [this] {
        PlantFeed::Snapshot s;
        plantjson::Health& h = s.health;
        // The first match decides: a server that is not online is Closed whatever the connected
        // flag says. The peer below is asked for by the state stored here, so the flag is not read
        // a second time.
        h.robot = !m_bRobotServerOnline ? plantjson::RobotState::Closed
            : m_bRobotServerConnected   ? plantjson::RobotState::Connected
                                        : plantjson::RobotState::Listening;
        if (h.robot == plantjson::RobotState::Connected)
            h.robotPeer = m_counters.robotPeer();
        h.command = !m_bOmbrixClientRunning  ? plantjson::CommandState::Down
            : m_bOmbrixOk                    ? plantjson::CommandState::Ready
            : m_bOmbrixClientConnected       ? plantjson::CommandState::Connected
                                             : plantjson::CommandState::Connecting;
        s.stream.connected = m_freshness.channelConnected();
        s.stream.acquisitionOn = m_freshness.acquisitionOn();
        s.stream.fresh = measurementFresh();
        h.laser = m_bLaserOn;
        h.project = m_iOmbrixProgram;
        h.error = m_bError;
        s.counters = m_counters.read();
        // One copy is taken, so that all the values below belong to the same measurement.
        const MeasurementCopy m = copyMeasurement();
        s.values.recognised = m.recognitionOk;
        s.values.x = m.values.x;
        s.values.z = m.values.z;
        s.values.width = m.values.width;
        s.values.zDiff = m.values.zDiff;
        s.values.area = m.values.area;
        // Without an age, ageMs keeps the value a new Snapshot has.
        if (const std::optional<std::int64_t> age = m_freshness.ageMs(StreamFreshness::nowMs()))
            s.ageMs = *age;
        return s;
    };
    // What the feed records here also reaches the observer set below, so the feed's own lines come
    // back to it as events.
    hooks.history = [this](const std::string& line, bool warning) {
        m_pHistory->record("broker", line, warning ? LinkHistory::Level::Warning : LinkHistory::Level::Info);
    };
    hooks.debug = [this](const std::string& line) { debugLog(line, "\n"); };
    hooks.operatorLine = [](const std::string& line) { OperatorErrors::toStderr(QString::fromStdString(line)); };

    // feed and hooks are moved from here and must not be used again.
    m_pPlantFeed = new PlantFeed(std::move(feed), std::move(hooks));
    // The observer is in place before the thread starts, so lines recorded during the start also
    // go to the feed.
    observeHistory(m_pPlantFeed);
    m_pPlantFeed->start(&m_loops.alive(LoopControl::Plant));
}

// Every history line goes to the black box and, while it runs, to the plant
// feed. The first observer also gets the lines held from the start.
void MainWindow::observeHistory(PlantFeed* feed)
{
    // The lambda keeps the bare feed pointer, so it must be replaced before that feed is deleted,
    // as stopPlantFeed does.
    m_pHistory->setObserver([this, feed](const timespec& when, const char* link, const std::string& line) {
        m_recorder.historyLine(when, link, line);
        if (feed)
            feed->event(when, link, line);
    });
}

// The order matters: the thread is asked to stop and joined, then the observer lets go of the
// feed, and only then is it deleted. Deleting earlier would leave the thread or the observer with
// a dangling pointer. A second call finds null and does nothing.
void MainWindow::stopPlantFeed()
{
    if (!m_pPlantFeed)
        return;
    m_pPlantFeed->requestStop();
    m_pPlantFeed->join();
    observeHistory(nullptr);
    delete m_pPlantFeed;
    m_pPlantFeed = nullptr;
}
