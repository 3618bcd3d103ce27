// config.txt, the one file of settings beside the executable: every key it
// knows stands once in the table below, with its default, how its value is
// read and checked, what a bad value gives, and whether the bridge writes it
// back at shut-down. The rest of the program reads one typed Settings value.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace settings {

// The values as the program uses them. Texts are kept as written, except
// that a missing or blank key reads as its default.
struct Settings {
    QString scannerIP;             // the sensor application's address
    QString projectID;             // the default project, as typed
    bool debugLog = false;
    QString robotAllowedAddresses; // parsed by the robot access
    QString robotListenAddress;
    int dataTimeoutMs = 1000;      // 0: no check
    bool realtimePriority = true;
    bool laserOffOnRobotLoss = false;
    QString debugLogMaxMiB;        // the text, for the settings line
    std::int64_t debugLogMaxBytes = 0; // 0: no bound
    QString mqttBroker;            // empty: no plant feed
    QString mqttTopic;
    QString mqttClientId;
    QString mqttCaFile;
    QString mqttCertFile;
    QString mqttKeyFile;
    QString mqttUser;
    QString mqttPasswordFile;
    int recorderSeconds = 60;      // 0: the black box is off
    std::int64_t recorderBytes = 32LL << 20;
    std::int64_t recordingsKeepBytes = 512LL << 20;
};

struct Key {
    const char* name;
    const char* fallback;  // used, and written into the file, when the key is missing or blank
    const char* reads;     // what a value is and how it is read
    const char* badValue;  // what a value that does not read gives
    bool storedAtStop;     // written back from the window at shut-down
    // Takes the text (never blank) into the typed value.
    void (*apply)(const QString& text, Settings& into);
};

constexpr std::size_t kKeyCount = 20;
const std::array<Key, kKeyCount>& table();

// config.txt beside the executable.
QString filePath();

// Every key of the table from the file at path; a missing or blank key is
// given its default and written back, and the file is synced to disk.
Settings load(const QString& path);
// Keys stored at once, as given, and synced (the window's fields, shut-down).
void store(const QString& path, std::initializer_list<std::pair<QString, QString>> values);

// The history's settings lines, as the bridge writes them at start.
std::string workerLine(const Settings& s); // read before the first worker runs
std::string sensorLine(const Settings& s);

} // namespace settings
