// The operator window and the one owner of everything the bridge's threads
// share. The member definitions are grouped by subsystem:
//   mainwindow.cpp       construction, destruction, settings, debug log
//   window.cpp           status refresh and operator slots
//   robotlink.cpp        robot server on port 5020 and the frame handler
//   sensorlink.cpp       Connect/Disconnect and the LIMA command loop (32001)
//   measurementlink.cpp  measurement data loop (32002) and the value decoder
// Supervision by the service manager (supervision.h) is started in
// mainwindow.cpp and told the links' states by the refresh in window.cpp.
//   plantlink.cpp        the plant feed's settings and the copies it publishes
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "net/socketlink.h"
#include "pimutex.h"
#include "protocol/allowlist.h"
#include "protocol/robotframes.h"
#include "protocol/valuerecords.h"
#include "supervision.h"
#include "syncevent.h"

#include <memory>

class QFile;
class LinkHistory;
class QSocketNotifier;

namespace net {
class PortClaim;
}
class PlantFeed;

namespace Ui {
class MainWindow;
}

constexpr int MAXRECV = 512;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    bool CheckLimaReply(const std::string& strLima, const std::string& strCmd) const;

    // What ended the run, for the link history ("signal SIGTERM"); closing
    // the window is the default.
    void setStopReason(const QString& reason) { m_qstrStopReason = reason; }

    // A second start of the bridge calls on the claim's socket: the window
    // then comes to the front. The claim outlives the window.
    void showOnRequest(net::PortClaim& claim);
    // Under a service manager: READY=1 and STATUS= from the refresh, the
    // watchdog ping while every loop answers. Called once the window is
    // shown; nothing happens when the environment named no service manager.
    void supervise(const supervision::Environment& environment);

    static void RobotThread(MainWindow* w);
    static void OmbrixThread(MainWindow* w);
    static void ReadDataThread(MainWindow* w);

private slots:
    void updateGui();
    void ConnectToOmbrix();
    void on_pushButtonLaserOn_clicked();
    void on_pushButtonLaserOff_clicked();
    void on_lineEditIP_textEdited(const QString& text);
    void on_lineEditProjectID_textEdited(const QString& text);
    void on_actionUser_manual_triggered();

private:
    void RobotServer();
    // Who may use the robot port and where it listens: read from config.txt
    // before the robot server starts, fixed for the run.
    struct RobotAccess {
        allowlist::AllowList allowed;
        bool listenValid = true;
        allowlist::Address listenAddress = 0; // 0.0.0.0: every interface
    };
    // The keys the workers need from their start, read before the first of
    // them runs: the robot port's access and RealtimePriority.
    void readWorkerSettings();
    void setRobotAccess(const std::string& allowedText, const std::string& listenText);
    // A peer the allow list keeps out is closed at once, unread, and the
    // refusal logged and recorded; true then.
    bool refuseStranger(net::Accepted& peer);
    void OmbrixClient();
    void ReadMeasuredData();
    void ProcessRobotRequest(int* len);
    void DecodeValuesBuffer(char* buff, int len);

    // The five values and both measurement flags, copied together under
    // m_mutex1; the robot's joint-data request also clears m_bScannnerOk.
    struct MeasurementCopy {
        robotframes::Values values;
        bool recognitionOk;
        bool scannerOk;
    };
    MeasurementCopy copyMeasurement(bool clearScannerOk);

    // Writes one message to the debug log when logging is on; the pieces go
    // out together under m_mutexDebug. When the message could take the log
    // past DebugLogMaxMiB, a new log is begun first, so that a message is
    // never split between the log and its rotated predecessor. Nothing is
    // locked when logging is off.
    template <typename... Pieces>
    void debugLog(const Pieces&... pieces)
    {
        if (!m_bdebugLog)
            return;
        std::lock_guard<PiMutex> lock(m_mutexDebug);
        const qint64 most = (debugSize(pieces) + ... + 0);
        if (m_iDebugMaxBytes > 0 && m_iDebugBytes > 0 && m_iDebugBytes + most > m_iDebugMaxBytes)
            rotateDebugLog();
        (writeDebug(pieces), ...);
        m_iDebugBytes += most;
    }
    void writeDebug(const std::string& s) { *m_pStreamDebug << QString::fromStdString(s); }
    void writeDebug(const char* s) { *m_pStreamDebug << s; }
    void writeDebug(bool b) { *m_pStreamDebug << (b ? 1 : 0); }
    template <typename T>
    void writeDebug(const T& v) { *m_pStreamDebug << v; }
    // The bytes a piece takes in the log: numbers as the stream writes them
    // (six significant digits for a double); anything else at most 32.
    static qint64 debugSize(const std::string& s) { return qint64(s.size()); }
    static qint64 debugSize(const char* s) { return qint64(std::char_traits<char>::length(s)); }
    static qint64 debugSize(bool) { return 1; }
    template <typename T>
    static qint64 debugSize(const T& v)
    {
        if constexpr (std::is_floating_point_v<T>)
            return QString::number(double(v), 'g', 6).size();
        else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
            return QString::number(qlonglong(v)).size();
        else if constexpr (std::is_integral_v<T>)
            return QString::number(qulonglong(v)).size();
        else
            return 32;
    }
    // Under m_mutexDebug: DebugLog.txt becomes DebugLog.1.txt, a new one begins.
    void rotateDebugLog();
    void flushDebugLog()
    {
        std::lock_guard<PiMutex> lock(m_mutexDebug);
        m_pStreamDebug->flush();
    }

    // One event for the time-stamped link history (LinkHistory.txt beside the
    // executable, and the system log). link is one of "bridge", "robot",
    // "command", "data"; text says what happened. Never waits on the disk:
    // any thread may call it, the robot thread included.
    void linkEvent(const char* link, const std::string& text);

    // Each worker at its start: real-time priority as RealtimePriority says,
    // and a name that ps and top show.
    void prepareWorkerThread(const char* name, int priority);

    static void storeSettings(const QString& key, const QString& value);
    void clearMeasurementFields();

    // Both client links connect through net::connectWithin and log a failed
    // attempt in their own words.
    struct ConnectTexts {
        const char* noSocket;
        const char* connectFailed;
        const char* waitFailed;
        const char* pendingError; // followed by the pending error, result and errno
    };
    void logConnectFailure(const net::ConnectOutcome& outcome, const ConnectTexts& texts);

    // Steps of the sensor command loop.
    enum class LimaResult { SendFailed, ReadFailed, Closed, Refused, Acknowledged };
    bool connectOmbrix(SOCKET& socket);
    LimaResult limaExchange(SOCKET socket, const std::string& strSend, const std::string& strCMD);
    bool linkFailed(SOCKET& socket, LimaResult result, bool reconnecting);
    void commandLinkLost(SOCKET& socket, const std::string& why);
    // How a step of a new connection ended: the channel failed (socket
    // closed), the sensor refused, or it is done.
    enum class Step { LinkFailed, Refused, Done };
    Step loadDefaultProject(SOCKET& socket);
    Step restoreRequests(SOCKET& socket);
    void projectReady();
    bool serveEvents(SOCKET& socket);
    bool serveLaserRequests(SOCKET& socket);
    bool serveProgramSwitch(SOCKET& socket);
    void setCommandError();
    void setAcquisitionOn(bool on);

    // Requests for the command loop, from the robot link and the buttons. The
    // events are set as before; the order of laser requests is kept apart,
    // so that the last one decides, and the loop is woken at once.
    void requestLaser(bool on);
    void requestProgramSwitch();
    // The robot server calls this where a robot's connection ends (not when
    // the bridge itself shuts down): with LaserOffOnRobotLoss the laser
    // follows the robot and goes off.
    void robotGone();
    struct LaserRequests {
        std::uint64_t last = 0; // sequence number of the latest request
        std::uint64_t on = 0;   // that of the latest laser-on
        std::uint64_t off = 0;  // that of the latest laser-off
    };

    // Whether the robot may take the latest values as current: the data
    // channel delivered a whole record since it last (re)connected, and
    // while acquisition is on the stream has not fallen silent.
    bool measurementFresh() const;
    static qint64 nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Every write of m_bLaserOn, from the robot link and the command loop.
    void setLaserOn(bool on);

    // Sets a loop's exit flag and wakes the loop from whatever it waits on.
    static void requestExit(std::atomic<bool>& flag, net::Wake& wake)
    {
        flag = true;
        wake.signal();
    }

    // READY=1 once the robot port listens (or the settings keep it closed)
    // and the window is shown; STATUS= whenever a link changes.
    void publishServiceState();
    // The plant feed (MQTT), when MqttBroker names a broker: its settings are
    // checked and the worker started; bad ones fail closed, with one box.
    void startPlantFeed();
    void stopPlantFeed();
    // Counted where they happen; relaxed, never a lock on the robot path.
    static void countOne(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
    // The robot now served, or none (address 0).
    void setRobotPeer(std::uint32_t address, std::uint16_t port)
    {
        m_iRobotPeer.store((std::uint64_t(address) << 16) | port, std::memory_order_relaxed);
    }

    // Tests reach the shared state through this one friend.
    friend class BridgeProbe;

    Ui::MainWindow* ui;
    QFile* m_pFileDebug = nullptr;
    QTextStream* m_pStreamDebug = nullptr;
    // Under m_mutexDebug: the bytes in the log so far, as debugSize()
    // counts them.
    qint64 m_iDebugBytes = 0;
    qint64 m_iDebugMaxBytes = 0; // DebugLogMaxMiB; 0 = no bound
    QSocketNotifier* m_pShowRequests = nullptr;
    QTimer qTimer;
    std::string m_sIP;
    std::string m_sID;
    // Priority-inheriting: the robot thread may run real-time and shares
    // them with threads of normal priority (data, command, GUI).
    PiMutex m_mutex1;
    PiMutex m_mutex2;
    PiMutex m_mutexDebug;
    syncevent::syncevent_t m_EventActivateLaser = nullptr;
    syncevent::syncevent_t m_EventDeactivateLaser = nullptr;
    syncevent::syncevent_t m_EventSwitchProgram = nullptr;
    std::atomic<bool> m_bRecognitionOK {false};
    double m_dX = 0.0;
    double m_dZ = 0.0;
    double m_dZDiff = 0.0;
    double m_dWidth = 0.0;
    double m_dArea = 0.0;
    bool m_bScannnerOk = false;
    std::atomic<bool> m_bOmbrixOk {false};
    std::atomic<bool> m_bLaserOn {false};
    std::atomic<bool> m_bError {true};
    std::atomic<bool> m_bdebugLog {false};
    std::atomic<bool> m_bShowErrorOnce {false};
    std::atomic<int> m_iOmbrixProgram {0};
    std::atomic<int> m_iRobotProgram {-1};
    std::atomic<bool> m_bRobotServerOnline {false};
    std::atomic<bool> m_bRobotServerConnected {false};
    std::atomic<bool> m_bOmbrixClientRunning {false};
    std::atomic<bool> m_bOmbrixClientConnected {false};
    std::atomic<bool> m_bReadingData {false};
    char m_cRecRobotBuffer[MAXRECV];
    char m_cSendRobotBuffer[MAXRECV];
    std::atomic<bool> m_bExitRobotThread {false};
    std::atomic<bool> m_bExitScannerThread {false};
    std::atomic<bool> m_bExitValuesThread {false};
    // The order of laser requests (guarded by m_mutexRequests), and the
    // requests taken from the events but not yet carried out, kept across
    // reconnects (command thread only).
    PiMutex m_mutexRequests;
    LaserRequests m_laserRequests;
    bool m_bLaserOnPending = false;
    bool m_bLaserOffPending = false;
    bool m_bProgramSwitchPending = false;
    int m_iLinkErrno = 0;                 // command thread only: why the last exchange failed
    net::Wake m_wakeCommand;              // a request is waiting
    // Freshness of the measured values: see measurementFresh().
    std::atomic<bool> m_bDataLinkUp {false};
    std::atomic<bool> m_bAcquisitionOn {false};   // acknowledged by the sensor
    std::atomic<qint64> m_iAcquisitionOnMs {0};   // when it was acknowledged on
    std::atomic<qint64> m_iLastRecordMs {0};      // when the last whole record came
    std::atomic<int> m_iDataTimeoutMs {1000};     // DataTimeoutMs; 0 = no check
    std::atomic<bool> m_bLaserOffOnRobotLoss {false}; // LaserOffOnRobotLoss
    valuerecords::Assembler m_records;            // data thread only: the unfinished record
    // Signalled with each exit flag, so that a loop waiting in poll() ends at
    // once; cleared just before the loop starts.
    net::Wake m_wakeRobotExit;
    net::Wake m_wakeScannerExit;
    net::Wake m_wakeValuesExit;
    std::thread* pRobotThread = nullptr;
    std::thread* pScannerThread = nullptr;
    std::thread* pValuesThread = nullptr;
    bool m_bErrorBoxOpen = false; // GUI thread only
    LinkHistory* m_pHistory = nullptr; // from the first step of construction to the last of destruction
    std::atomic<bool> m_bRealtime {true}; // RealtimePriority, read before the workers start
    QString m_qstrStopReason = "window closed"; // GUI thread only
    RobotAccess m_robotAccess;      // written before the robot thread starts
    allowlist::RefusalThrottle m_refusals; // robot thread only: history lines of refused strangers
    QStringList m_qStartupErrors;   // GUI thread only: one box each, from the refresh
    std::atomic<bool> m_bRobotPortBlocked {false}; // robot thread sets, refresh shows the box once
    // Each loop's answers to the supervisor; a loop counts while it runs.
    net::Liveness m_aliveGui;
    net::Liveness m_aliveRobot;
    net::Liveness m_aliveCommand;
    net::Liveness m_aliveData;
    net::Liveness m_alivePlant;
    std::unique_ptr<net::Liveness::Running> m_guiRunning;
    supervision::Supervisor m_supervisor; // ended first in the destructor
    // What the plant feed publishes beside the state above.
    std::atomic<std::uint64_t> m_iRobotRequests {0};      // replies sent to a robot
    std::atomic<std::uint64_t> m_iRobotConnects {0};
    std::atomic<std::uint64_t> m_iCommandConnects {0};
    std::atomic<std::uint64_t> m_iDataConnects {0};
    std::atomic<std::uint64_t> m_iRefusedStrangers {0};
    std::atomic<std::uint64_t> m_iRefusedSensorRequests {0};
    std::atomic<std::uint64_t> m_iRobotPeer {0};          // address << 16 | port; 0 none
    std::atomic<bool> m_bDataConnected {false};           // the data channel's socket is connected
    PlantFeed* m_pPlantFeed = nullptr;                    // GUI thread only
};

// Makes Liberation Sans the application's default family, sizes unchanged:
// the form's fixed geometry is laid out for its metrics, and Debian's default
// family is wider. Called by main() and by the tests before a window is built.
void applyBridgeFont();
