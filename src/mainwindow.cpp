// Construction and destruction of the bridge, the settings file and the
// debug log.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "linkhistory.h"
#include "net/claim.h"
#include "plantfeed.h"
#include "realtime.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QIcon>
#include <QSocketNotifier>

#include <clocale>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

Recorder::Config recorderConfig(const settings::Settings& s)
{
    Recorder::Config c;
    c.folder = QCoreApplication::applicationDirPath() + "/Recordings";
    c.seconds = s.recorderSeconds;
    c.maxBytes = s.recorderBytes;
    c.keepBytes = s.recordingsKeepBytes;
    c.application = "ombrix Yaskawa Interface V2.0.1";
    c.settings = settings::sensorLine(s) + "; " + settings::workerLine(s);
    return c;
}

LinkHistory* openHistory()
{
    // The history is kept whatever DebugLog says, appended across runs.
    auto* history = new LinkHistory(QCoreApplication::applicationDirPath() + "/LinkHistory.txt", true);
    history->record("bridge", "started: ombrix Yaskawa Interface V2.0.1, pid " + std::to_string(::getpid()));
    return history;
}

} // namespace

void applyBridgeFont()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    QFont font = QApplication::font();
    font.setFamily(QStringLiteral("Liberation Sans"));
    QApplication::setFont(font);
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , m_pHistory(openHistory())
    , m_settings(settings::load(settings::filePath()))
    // The log holds only this run; it is opened even while logging is off.
    , m_debug(QCoreApplication::applicationDirPath())
    , m_recorder(recorderConfig(m_settings))
{
    ui->setupUi(this);

    setWindowTitle("ombrix Yaskawa Interface V2.0.1");
    setWindowIcon(QIcon(":/quorrel.ico"));
    setFixedSize(420, 378);

    // Queued, so that the timer keeps refreshing the window while an error
    // box of an earlier refresh is open: Qt never re-enters a timer whose
    // previous tick is still running.
    connect(&qTimer, &QTimer::timeout, this, &MainWindow::updateGui, Qt::QueuedConnection);
    connect(ui->pushButtonConnect, &QPushButton::clicked, this, &MainWindow::ConnectToOmbrix);

    qTimer.setInterval(500);
    qTimer.start();

    pRobotThread = nullptr;
    pScannerThread = nullptr;
    pValuesThread = nullptr;
    m_bRecognitionOK = false;
    m_dX = m_dZ = m_dZDiff = m_dWidth = m_dArea = 0.0;
    m_bScannnerOk = false;
    m_bOmbrixOk = false;
    m_bLaserOn = false;
    m_bError = true;
    m_bdebugLog = false;
    m_bShowErrorOnce = false;
    m_bRobotServerOnline = false;
    m_bRobotServerConnected = false;
    m_bOmbrixClientRunning = false;
    m_bOmbrixClientConnected = false;
    m_bReadingData = false;
    m_iOmbrixProgram = 0;
    m_iRobotProgram = -1;

    clearMeasurementFields();

    // Decimal text must read with a point whatever the operator's locale.
    setlocale(LC_NUMERIC, "C");

    m_EventActivateLaser = syncevent::CreateEvent(false, false);
    m_EventDeactivateLaser = syncevent::CreateEvent(false, false);
    m_EventSwitchProgram = syncevent::CreateEvent(false, false);
    m_inbox.attach(m_EventActivateLaser, m_EventDeactivateLaser, m_EventSwitchProgram);

    Recorder::Hooks recorderHooks;
    recorderHooks.history = [this](const std::string& line, bool warning) {
        m_pHistory->record("bridge", line, warning ? LinkHistory::Level::Warning : LinkHistory::Level::Info);
        if (warning)
            OperatorErrors::toStderr(QString::fromStdString(line));
    };
    recorderHooks.stale = [this] {
        return m_freshness.linkUp() && m_freshness.acquisitionOn() && !measurementFresh();
    };

    // Ahead of the other keys: the robot server needs them from its start.
    m_pHistory->record("bridge", settings::workerLine(m_settings));
    for (const std::string& error : m_robotAccess.configure(m_settings.robotAllowedAddresses.toStdString(),
                                                            m_settings.robotListenAddress.trimmed().toStdString())) {
        linkEvent("robot", error);
        m_errors.post(QString::fromStdString(error));
    }
    m_freshness.setTimeout(m_settings.dataTimeoutMs);
    m_debug.setBound(m_settings.debugLogMaxBytes);
    // What the loops use is allocated now, and locked in memory where the
    // limits plainly allow it, so a reply never waits for a page.
    std::memset(m_cRecRobotBuffer, 0, sizeof m_cRecRobotBuffer);
    std::memset(m_cSendRobotBuffer, 0, sizeof m_cSendRobotBuffer);
    m_records.reserve();
    if (m_settings.realtimePriority) {
        const std::string locked = realtime::lockMemory();
        debugLog(locked, "\n");
        m_pHistory->record("bridge", locked);
    }

    m_bExitRobotThread = false;
    m_loops.exitWake(LoopControl::Robot).clear();
    // After the memory is locked: the recorder's rings are locked with it,
    // its thread's stack, never touched by a loop, is not.
    m_recorder.start(std::move(recorderHooks));
    pRobotThread = new std::thread(RobotThread, this);

    ui->lineEditIP->setText(m_settings.scannerIP);
    ui->lineEditProjectID->setText(m_settings.projectID);
    m_bdebugLog = m_settings.debugLog;
    linkEvent("bridge", settings::sensorLine(m_settings));

    startPlantFeed();
    ConnectToOmbrix();
}

MainWindow::~MainWindow()
{
    // The service manager learns first; the joins below stay within its
    // stop time-out.
    m_loops.supervisor().stopping();
    // The keys the window edits, as they stand.
    settings::store(settings::filePath(),
                    {{"ScannerIP", ui->lineEditIP->text()}, {"ProjectID", ui->lineEditProjectID->text()}});

    requestExit(m_bExitRobotThread, m_loops.exitWake(LoopControl::Robot));
    requestExit(m_bExitScannerThread, m_loops.exitWake(LoopControl::Command));
    requestExit(m_bExitValuesThread, m_loops.exitWake(LoopControl::Data));

    for (std::thread** thread : {&pRobotThread, &pScannerThread, &pValuesThread}) {
        if (*thread) {
            if ((*thread)->joinable())
                (*thread)->join();
            delete *thread;
            *thread = nullptr;
        }
    }
    // The plant feed ends after the stop line: the line, then every link
    // down, then its shutdown status. The black box hears it too.
    m_pHistory->record("bridge", "stopped: " + m_qstrStopReason.toStdString());
    stopPlantFeed();
    m_recorder.stop();
    m_pHistory->setObserver(nullptr);
    delete m_pHistory;
    m_pHistory = nullptr;

    syncevent::DestroyEvent(m_EventActivateLaser);
    syncevent::DestroyEvent(m_EventDeactivateLaser);
    syncevent::DestroyEvent(m_EventSwitchProgram);

    delete ui;
}

void MainWindow::supervise(const supervision::Environment& environment)
{
    m_loops.supervise(environment, m_pHistory->liveness(), [this](const std::string& line) { linkEvent("bridge", line); },
                      [this](int fd) {
                          auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
                          connect(notifier, &QSocketNotifier::activated, this, [this] { m_loops.answerGui(); });
                      });
    publishServiceState();
}

void MainWindow::showOnRequest(net::PortClaim& claim)
{
    if (!claim.held())
        return;
    m_pShowRequests = new QSocketNotifier(claim.fd(), QSocketNotifier::Read, this);
    connect(m_pShowRequests, &QSocketNotifier::activated, this, [this, &claim] {
        const net::PortClaim::Caller caller = claim.takeCaller();
        switch (caller.ask) {
        case net::PortClaim::Caller::Ask::Nothing:
            break;
        case net::PortClaim::Caller::Ask::Show:
            showNormal();
            raise();
            activateWindow();
            break;
        case net::PortClaim::Caller::Ask::SaveRecording:
            saveRecordingFor(caller);
            break;
        }
    });
}

void MainWindow::saveRecordingFor(const net::PortClaim::Caller& caller)
{
    // Only the bridge's own user may have the links' bytes; anyone else is
    // told no, and the history says so once per user.
    const int socket = caller.socket;
    if (caller.uid != ::geteuid()) {
        net::answerAndClose(socket, "refused: only the user the bridge runs as may ask for a recording\n");
        if (m_recorder.firstRefusalOf(caller.uid))
            linkEvent("bridge", "recording refused: asked by user " + std::to_string(caller.uid) + " (pid "
                          + std::to_string(caller.pid) + "), not the bridge's own");
        return;
    }
    const QString folder = QCoreApplication::applicationDirPath();
    m_recorder.saveNow([socket, folder](const std::string& path, const std::string& error) {
        net::answerAndClose(socket, path.empty() ? "error: " + error + "\n"
                                                 : "saved " + (folder + "/").toStdString() + path + "\n");
    });
}

void MainWindow::linkEvent(const char* link, const std::string& text)
{
    m_pHistory->record(link, text);
}

void MainWindow::prepareWorkerThread(const char* name, int priority)
{
    pthread_setname_np(pthread_self(), name);
    // The stack a loop uses, touched now: no first-use page fault later.
    volatile char stack[64 * 1024];
    std::memset(const_cast<char*>(stack), 0, sizeof stack);
    const bool realtime = m_settings.realtimePriority;
    const realtime::Grant grant = realtime ? realtime::raiseThisThread(priority) : realtime::notRequested();
    const std::string line = std::string(name) + ": " + grant.text;
    debugLog(line, "\n");
    if (grant.granted || !realtime) {
        m_pHistory->record("bridge", line);
    } else {
        // A warning, not an error: the bridge runs as before.
        std::fprintf(stderr, "warning: %s\n", line.c_str());
        m_pHistory->record("bridge", line, LinkHistory::Level::Warning);
    }
}
