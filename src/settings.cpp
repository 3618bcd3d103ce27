/*
 * Turns the text values of an INI file into a Settings object and writes changed values back. One
 * constant table drives the reading: load walks its rows, takes each key as text, puts the row's
 * default in place of blank text, and hands the result to the row's own function, which converts
 * it and fills in its field. load and store each open the file anew and push it to disk before
 * they return, so calls share nothing but the table. The two line functions then put loaded values
 * into text, without touching the file.
 */
#include "settings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <unistd.h>

namespace settings {

namespace {

// A decimal that reads whole and is not negative; else the default.
int readMs(const QString& text, int fallback)
{
    bool numeric = false;
    const int value = text.toInt(&numeric);
    // toInt gives 0 for "0" and for text it cannot read, so the flag has to tell them apart: "0"
    // stays 0, while "abc", "-5" or a number too big for int gives the fallback.
    return numeric && value >= 0 ? value : fallback;
}

// Whole MiB from 1 (0 where allowed); else the default.
std::int64_t readMiB(const QString& text, int fallback, bool zeroAllowed)
{
    bool numeric = false;
    const int value = text.toInt(&numeric);
    // Widened to 64 bits before the shift, since 2048 MiB would already overflow an int. 512
    // becomes 536870912 bytes; the fallback is in MiB too and takes the same shift.
    return std::int64_t(numeric && (value > 0 || (zeroAllowed && value == 0)) ? value : fallback) << 20;
}

// Sets two fields from one key: the text as written, which sensorLine prints, and the limit in
// bytes. Fractions count, so "0.5" gives 524288 bytes; unreadable or negative text gives 64 MiB.
void applyDebugLogMax(const QString& text, Settings& s)
{
    bool numeric = false;
    const double miB = text.toDouble(&numeric);
    s.debugLogMaxMiB = text;
    s.debugLogMaxBytes = std::int64_t((numeric && miB >= 0 ? miB : 64.0) * 1024 * 1024);
}

// Unquoted commas make Qt read a list; the text is what the operator wrote.
QString rawText(const QVariant& stored)
{
    // toString on a list of several entries would give an empty string, which load would take for
    // a missing key and overwrite. "a,b" comes back as "a, b".
    return stored.userType() == QMetaType::QStringList ? stored.toStringList().join(", ") : stored.toString();
}

// load calls the last member of every row, so kKeyCount has to match the number of rows: one row
// too few leaves an empty entry at the end that load still walks into.
const std::array<Key, kKeyCount> kTable {{
    {"ScannerIP", "192.168.100.251", "IPv4 address of the sensor application, dotted; not checked",
     "never connects", true, [](const QString& t, Settings& s) { s.scannerIP = t; }},
    {"ProjectID", "1", "default project number, decimal", "refused by the sensor at connect", true,
     [](const QString& t, Settings& s) { s.projectID = t; }},
    {"DebugLog", "0", "boolean: 1, true, yes switch the log on; 0, false off", "on (any other text)", false,
     [](const QString& t, Settings& s) { s.debugLog = QVariant(t).toBool(); }},
    {"RobotAllowedAddresses", "", "IPv4 addresses separated by commas or blanks; empty lets any address in",
     "no robot is let in, one box", false, [](const QString& t, Settings& s) { s.robotAllowedAddresses = t; }},
    {"RobotListenAddress", "0.0.0.0", "IPv4 address the robot port listens on; 0.0.0.0 every interface",
     "the robot port stays closed, one box", false,
     [](const QString& t, Settings& s) { s.robotListenAddress = t; }},
    {"DataTimeoutMs", "1000", "milliseconds, a whole number from 0; 0 switches the check off", "1000", false,
     [](const QString& t, Settings& s) { s.dataTimeoutMs = readMs(t, 1000); }},
    {"RealtimePriority", "1", "a whole number: 0 never asks, any other asks", "0 (not a number)", false,
     [](const QString& t, Settings& s) { s.realtimePriority = t.toInt() != 0; }},
    {"LaserOffOnRobotLoss", "0", "1 switches the laser off when the robot goes; anything else keeps it", "0",
     false, [](const QString& t, Settings& s) { s.laserOffOnRobotLoss = t.trimmed() == "1"; }},
    {"DebugLogMaxMiB", "64", "MiB, a number from 0; 0 is no bound", "64", false, applyDebugLogMax},
    {"MqttBroker", "", "mqtt://host[:port] or mqtts://host[:port]; empty: no plant feed",
     "nothing is published, one box", false, [](const QString& t, Settings& s) { s.mqttBroker = t.trimmed(); }},
    {"MqttTopic", "", "topic prefix; empty: ombrixYaskawaInterface/<host>", "nothing is published, one box", false,
     [](const QString& t, Settings& s) { s.mqttTopic = t.trimmed(); }},
    {"MqttClientId", "", "client id at the broker; empty: made from host and prefix",
     "nothing is published, one box", false, [](const QString& t, Settings& s) { s.mqttClientId = t.trimmed(); }},
    {"MqttCaFile", "", "readable CA file, mqtts:// only; empty: the system's CAs", "nothing is published, one box",
     false, [](const QString& t, Settings& s) { s.mqttCaFile = t.trimmed(); }},
    {"MqttCertFile", "", "readable client certificate, with MqttKeyFile", "nothing is published, one box", false,
     [](const QString& t, Settings& s) { s.mqttCertFile = t.trimmed(); }},
    {"MqttKeyFile", "", "readable client key, with MqttCertFile", "nothing is published, one box", false,
     [](const QString& t, Settings& s) { s.mqttKeyFile = t.trimmed(); }},
    {"MqttUser", "", "user name at the broker; empty: anonymous", "-", false,
     [](const QString& t, Settings& s) { s.mqttUser = t.trimmed(); }},
    {"MqttPasswordFile", "", "the user's own file, mode 600, password on its first line; needs MqttUser",
     "nothing is published, one box", false,
     [](const QString& t, Settings& s) { s.mqttPasswordFile = t.trimmed(); }},
    {"RecorderSeconds", "60", "seconds of every link kept in memory for the black box, 0 to 3600; 0: off", "60",
     false,
     [](const QString& t, Settings& s) {
         const int seconds = readMs(t, 60);
         // Above the limit the default applies, not the limit itself: 3600 stays, 3601 becomes 60.
         s.recorderSeconds = seconds <= 3600 ? seconds : 60;
     }},
    {"RecorderMiB", "32", "MiB of memory for the black box, a whole number from 1", "32", false,
     [](const QString& t, Settings& s) { s.recorderBytes = readMiB(t, 32, false); }},
    {"RecordingsKeepMiB", "512", "MiB the Recordings folder may hold, a whole number from 1; the oldest files go",
     "512", false, [](const QString& t, Settings& s) { s.recordingsKeepBytes = readMiB(t, 512, false); }},
}};

} // namespace

const std::array<Key, kKeyCount>& table()
{
    return kTable;
}

QString filePath()
{
    // Follows the executable, not the working directory, and needs the QCoreApplication object to
    // exist first.
    return QCoreApplication::applicationDirPath() + "/config.txt";
}

Settings load(const QString& path)
{
    QSettings file(path, QSettings::IniFormat);
    Settings s;
    for (const Key& key : kTable) {
        QString text = rawText(file.value(key.name, ""));
        // A missing or blank key counts as missing: the default is stored and used.
        if (text.trimmed().isEmpty()) {
            // Written back even when the default is itself empty, so after a load the file names
            // each key of the table. Text that is present but unreadable stays in the file as it
            // is; only the Settings field gets the default.
            text = key.fallback;
            file.setValue(key.name, text);
        }
        key.apply(text, s);
    }
    // Order matters: this hands the changes to the system, and ::sync then pushes them to the
    // disk. Left to the QSettings destructor, the write would come after ::sync and could be lost
    // in a power cut.
    file.sync();
    ::sync();
    return s;
}

// Changes only the keys given and checks none of the values. A Settings object loaded earlier
// keeps its old values until load runs again.
void store(const QString& path, std::initializer_list<std::pair<QString, QString>> values)
{
    QSettings file(path, QSettings::IniFormat);
    for (const auto& [key, value] : values)
        file.setValue(key, value);
    file.sync();
    ::sync();
}

std::string workerLine(const Settings& s)
{
    return "settings: RobotAllowedAddresses=" + s.robotAllowedAddresses.toStdString()
        + " RobotListenAddress=" + s.robotListenAddress.toStdString()
        + " RealtimePriority=" + (s.realtimePriority ? "1" : "0");
}

std::string sensorLine(const Settings& s)
{
    // Numbers appear as converted, so an unreadable DataTimeoutMs shows as 1000. The shifts by 20
    // undo readMiB exactly, because it yields whole MiB only.
    return "settings: ScannerIP=" + s.scannerIP.toStdString() + " ProjectID=" + s.projectID.toStdString()
        + " DebugLog=" + (s.debugLog ? "1" : "0") + " DataTimeoutMs=" + std::to_string(s.dataTimeoutMs)
        + " DebugLogMaxMiB=" + s.debugLogMaxMiB.toStdString()
        + " LaserOffOnRobotLoss=" + (s.laserOffOnRobotLoss ? "1" : "0")
        + " RecorderSeconds=" + std::to_string(s.recorderSeconds) + " RecorderMiB=" + std::to_string(s.recorderBytes >> 20)
        + " RecordingsKeepMiB=" + std::to_string(s.recordingsKeepBytes >> 20);
}

} // namespace settings
