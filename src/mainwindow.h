// The operator window, its three loops and their state. Members by file:
//   mainwindow.cpp (start-up, shut-down), window.cpp (refresh, operator slots),
//   robotlink.cpp (port 5020, frames), sensorlink.cpp (LIMA loop, 32001),
//   measurementlink.cpp (value loop, 32002), plantlink.cpp (the plant feed).
// Every capability added beside them is a room of its own, held here once.
#pragma once

#include <QMainWindow>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>

#include "commandinbox.h"
#include "debuglog.h"
#include "loopcontrol.h"
#include "net/claim.h"
#include "net/socketlink.h"
#include "operatorerrors.h"
#include "pimutex.h"
#include "plantcounters.h"
#include "recorder.h"
#include "protocol/robotframes.h"
#include "protocol/valuerecords.h"
#include "robotaccess.h"
#include "settings.h"
#include "streamfreshness.h"
#include "syncevent.h"

class LinkHistory;
class PlantFeed;
class QSocketNotifier;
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

    // What ended the run, for the history; default "window closed".
    void setStopReason(const QString& reason) { m_qstrStopReason = reason; }

    // A second start calls on the claim's socket: the window comes to the
    // front; --save-recording: a recording.
    void showOnRequest(net::PortClaim& claim);
    // Under a service manager (none named: nothing happens): READY=1, STATUS=,
    // the watchdog ping while every loop answers. Once the window is shown.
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
    void on_actionSave_recording_triggered();

private:
    void RobotServer();
    // A peer the allow list keeps out: closed at once, unread, recorded; true.
    bool refuseStranger(net::Accepted& peer);
    void OmbrixClient();
    void ReadMeasuredData();
    void ProcessRobotRequest(int* len);
    void DecodeValuesBuffer(char* buff, int len);

    // The values and both flags of one record.
    struct MeasurementCopy { robotframes::Values values; bool recognitionOk = false; bool scannerOk = false; };
    MeasurementCopy copyMeasurement(); // under m_mutex1: the refresh, the plant feed
    // The robot's joint-data reply: no lock, no wait; clears m_bScannnerOk.
    MeasurementCopy takeMeasurement();
    // With m_mutex1 held, after a record: the robot's copy in m_freshness.
    void publishMeasurement();

    // One message to the debug log; nothing is locked while logging is off.
    template <typename... Pieces>
    void debugLog(const Pieces&... pieces)
    {
        if (m_bdebugLog)
            m_debug.write(pieces...);
    }
    void flushDebugLog() { m_debug.flush(); }

    // One line of the link history ("bridge", "robot", "command", "data").
    // Never waits on the disk: any thread may call it.
    void linkEvent(const char* link, const std::string& text);

    // Each worker at its start: real-time priority, and a name for ps and top.
    void prepareWorkerThread(const char* name, int priority);

    void clearMeasurementFields();

    // Steps of the sensor command loop. An exchange that failed on the
    // channel says why (errno, 0 for a reply that never came).
    enum class LimaResult { SendFailed, ReadFailed, Closed, Refused, Acknowledged };
    struct LimaOutcome { LimaResult result; int error = 0; };
    bool connectOmbrix(SOCKET& socket);
    LimaOutcome limaExchange(SOCKET socket, const std::string& strSend, const std::string& strCMD);
    bool linkFailed(SOCKET& socket, const LimaOutcome& outcome, bool reconnecting);
    void commandLinkLost(SOCKET& socket, const std::string& why);
    // How a step of a new connection ended (LinkFailed: socket closed).
    enum class Step { LinkFailed, Refused, Done };
    Step loadDefaultProject(SOCKET& socket);
    Step restoreRequests(SOCKET& socket);
    void projectReady();
    bool serveEvents(SOCKET& socket);
    bool serveLaserRequests(SOCKET& socket);
    bool serveProgramSwitch(SOCKET& socket);
    void setCommandError();
    void setAcquisitionOn(bool on);

    // Requests for the command loop, from the robot link and the buttons.
    void requestLaser(bool on) { m_inbox.requestLaser(on); }
    void requestProgramSwitch() { m_inbox.requestProgramSwitch(); }
    // A robot's connection ended (not at shut-down): with LaserOffOnRobotLoss
    // the laser follows the robot and goes off.
    void robotGone();

    // Whether the robot may take the latest values as current.
    bool measurementFresh() const { return m_freshness.fresh(StreamFreshness::nowMs()); }

    // Every write of m_bLaserOn, from the robot link and the command loop.
    void setLaserOn(bool on);

    // Sets a loop's exit flag and wakes it from whatever it waits on.
    static void requestExit(std::atomic<bool>& flag, net::Wake& wake)
    {
        flag = true;
        wake.signal();
    }

    // READY=1 once the robot port listens (or stays closed by the settings)
    // and the window is shown; STATUS= whenever a link changes.
    void publishServiceState();
    // A recording asked for on the claim's socket (--save-recording).
    void saveRecordingFor(const net::PortClaim::Caller& caller);
    // The plant feed, when MqttBroker names a broker; bad settings fail closed.
    void startPlantFeed();
    void stopPlantFeed();
    void observeHistory(PlantFeed* feed);

    // Tests reach the shared state through this one friend.
    friend class BridgeProbe;

    Ui::MainWindow* ui;
    QTimer qTimer;
    std::string m_sIP;
    std::string m_sID;
    // Priority-inheriting: the robot thread may run real-time.
    PiMutex m_mutex1;
    PiMutex m_mutex2;
    syncevent::syncevent_t m_EventActivateLaser = nullptr;
    syncevent::syncevent_t m_EventDeactivateLaser = nullptr;
    syncevent::syncevent_t m_EventSwitchProgram = nullptr;
    std::atomic<bool> m_bRecognitionOK {false};
    double m_dX = 0.0;
    double m_dZ = 0.0;
    double m_dZDiff = 0.0;
    double m_dWidth = 0.0;
    double m_dArea = 0.0;
    std::atomic<bool> m_bScannnerOk {false}; // set under m_mutex1, cleared by the robot without it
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
    std::thread* pRobotThread = nullptr;
    std::thread* pScannerThread = nullptr;
    std::thread* pValuesThread = nullptr;

    // The rooms added beside them. The history comes first and goes last.
    LinkHistory* m_pHistory = nullptr;
    const settings::Settings m_settings;  // config.txt as read at start
    DebugLog m_debug;                     // DebugLog.txt: file, stream, lock, bound
    StreamFreshness m_freshness;          // whether the values are current
    CommandInbox m_inbox;                 // requests for the command loop
    RobotAccess m_robotAccess;            // configured before the robot thread starts
    LoopControl m_loops;                  // exit wakes, liveness, the supervisor
    PlantCounters m_counters;             // what the plant feed counts
    OperatorErrors m_errors;              // error boxes, and stderr
    Recorder m_recorder;                  // the black box: each loop writes its link's ring
    valuerecords::Assembler m_records;    // data thread only: the unfinished record
    QSocketNotifier* m_pShowRequests = nullptr; // GUI thread only
    QString m_qstrStopReason = "window closed"; // GUI thread only
    PlantFeed* m_pPlantFeed = nullptr;          // GUI thread only
};

// Liberation Sans as the default family, sizes unchanged: the form's fixed
// geometry is laid out for its metrics. Called before a window is built.
void applyBridgeFont();
