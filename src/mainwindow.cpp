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
#include <QDebug>
#include <QFont>
#include <QFile>
#include <QIcon>
#include <QSettings>
#include <QSocketNotifier>
#include <QTextStream>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

QString settingsFilePath()
{
    return QCoreApplication::applicationDirPath() + "/config.txt";
}

QString debugLogPath()
{
    return QCoreApplication::applicationDirPath() + "/DebugLog.txt";
}

// Where the debug log goes when it reaches DebugLogMaxMiB.
QString rotatedDebugLogPath()
{
    return QCoreApplication::applicationDirPath() + "/DebugLog.1.txt";
}

// A missing or empty key counts as missing: the default is stored and used.
QString readOrDefault(QSettings& settings, const QString& key, const QString& fallback)
{
    const QString stored = settings.value(key, "").toString();
    if (stored.isEmpty()) {
        settings.setValue(key, fallback);
        return fallback;
    }
    return stored;
}

void writeToDisk(QSettings& settings)
{
    settings.sync();
    ::sync();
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
{
    // The history is kept whatever DebugLog says, appended across runs.
    m_pHistory = new LinkHistory(QCoreApplication::applicationDirPath() + "/LinkHistory.txt", true);
    m_pHistory->record("bridge", "started: ombrix Yaskawa Interface V2.0.1, pid " + std::to_string(::getpid()));

    ui->setupUi(this);

    setWindowTitle("ombrix Yaskawa Interface V2.0.1");
    setWindowIcon(QIcon(":/quorrel.ico"));
    setFixedSize(420, 378);

    // Queued, so that the timer keeps refreshing the window while an error
    // box of an earlier refresh is open: Qt never re-enters a timer whose
    // previous tick is still running.
    connect(&qTimer, &QTimer::timeout, this, &MainWindow::updateGui, Qt::QueuedConnection);
    connect(ui->pushButtonConnect, &QPushButton::clicked, this, &MainWindow::ConnectToOmbrix);

    // The log holds only this run; it is opened even while logging is off.
    const QString qFileName = debugLogPath();
    m_pFileDebug = new QFile(qFileName);
    if (m_pFileDebug->exists())
        m_pFileDebug->remove();
    QFile::remove(rotatedDebugLogPath());
    m_pStreamDebug = new QTextStream(m_pFileDebug);
    if (!m_pFileDebug->open(QIODevice::Append))
        qDebug() << "Error: Cannnot open the log file";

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

    // Ahead of the other keys: the robot server needs them from its start.
    readWorkerSettings();
    // What the loops use is allocated now, and locked in memory where the
    // limits plainly allow it, so a reply never waits for a page.
    std::memset(m_cRecRobotBuffer, 0, sizeof m_cRecRobotBuffer);
    std::memset(m_cSendRobotBuffer, 0, sizeof m_cSendRobotBuffer);
    m_records.reserve();
    if (m_bRealtime) {
        const std::string locked = realtime::lockMemory();
        debugLog(locked, "\n");
        m_pHistory->record("bridge", locked);
    }

    m_bExitRobotThread = false;
    m_wakeRobotExit.clear();
    pRobotThread = new std::thread(RobotThread, this);

    {
        QSettings settings(settingsFilePath(), QSettings::IniFormat);
        const QString qstrScannerIP = readOrDefault(settings, "ScannerIP", "192.168.100.251");
        ui->lineEditIP->setText(qstrScannerIP);
        const QString qstrProjectID = readOrDefault(settings, "ProjectID", "1");
        ui->lineEditProjectID->setText(qstrProjectID);
        // Milliseconds without a whole value record, during acquisition,
        // after which the robot is told the values are stale; 0 = no check.
        bool numeric = false;
        const int dataTimeoutMs = readOrDefault(settings, "DataTimeoutMs", "1000").toInt(&numeric);
        m_iDataTimeoutMs = numeric && dataTimeoutMs >= 0 ? dataTimeoutMs : 1000;
        // The debug log's size: at the bound it starts again, the older
        // part kept as DebugLog.1.txt. 0 = no bound.
        const double maxMiB = readOrDefault(settings, "DebugLogMaxMiB", "64").toDouble(&numeric);
        m_iDebugMaxBytes = qint64((numeric && maxMiB >= 0 ? maxMiB : 64.0) * 1024 * 1024);
        // 1: acquisition goes off when the robot's connection ends.
        m_bLaserOffOnRobotLoss = readOrDefault(settings, "LaserOffOnRobotLoss", "0").trimmed() == "1";
        const QVariant debugLog = settings.value("DebugLog", "");
        if (debugLog.toString().isEmpty())
            settings.setValue("DebugLog", "0");
        else
            m_bdebugLog = debugLog.toBool();
        writeToDisk(settings);
        linkEvent("bridge", "settings: ScannerIP=" + qstrScannerIP.toStdString() + " ProjectID="
                      + qstrProjectID.toStdString() + " DebugLog=" + (m_bdebugLog ? "1" : "0")
                      + " DataTimeoutMs=" + std::to_string(m_iDataTimeoutMs.load())
                      + " DebugLogMaxMiB=" + settings.value("DebugLogMaxMiB").toString().toStdString()
                      + " LaserOffOnRobotLoss=" + (m_bLaserOffOnRobotLoss ? "1" : "0"));
    }

    startPlantFeed();
    ConnectToOmbrix();
}

MainWindow::~MainWindow()
{
    // The service manager learns first; the joins below stay within its
    // stop time-out.
    m_supervisor.stopping();
    {
        QSettings settings(settingsFilePath(), QSettings::IniFormat);
        settings.setValue("ScannerIP", ui->lineEditIP->text());
        settings.setValue("ProjectID", ui->lineEditProjectID->text());
        writeToDisk(settings);
    }

    requestExit(m_bExitRobotThread, m_wakeRobotExit);
    requestExit(m_bExitScannerThread, m_wakeScannerExit);
    requestExit(m_bExitValuesThread, m_wakeValuesExit);

    for (std::thread** thread : {&pRobotThread, &pScannerThread, &pValuesThread}) {
        if (*thread) {
            if ((*thread)->joinable())
                (*thread)->join();
            delete *thread;
            *thread = nullptr;
        }
    }
    // The plant feed ends last: the stop line, then every link down, then
    // its shutdown status.
    m_pHistory->record("bridge", "stopped: " + m_qstrStopReason.toStdString());
    stopPlantFeed();
    delete m_pHistory;
    m_pHistory = nullptr;

    // Under its lock like every other write: the text it holds was put
    // together by the workers under that lock.
    flushDebugLog();
    m_pFileDebug->close();
    delete m_pStreamDebug;
    delete m_pFileDebug;

    syncevent::DestroyEvent(m_EventActivateLaser);
    syncevent::DestroyEvent(m_EventDeactivateLaser);
    syncevent::DestroyEvent(m_EventSwitchProgram);

    delete ui;
}

void MainWindow::supervise(const supervision::Environment& environment)
{
    // One line each; a new loop adds its own here, a Liveness::Running at the
    // top of its thread and its liveness in its waits.
    m_supervisor.watch("GUI", m_aliveGui);
    m_supervisor.watch("robot link", m_aliveRobot);
    m_supervisor.watch("sensor command", m_aliveCommand);
    m_supervisor.watch("sensor data", m_aliveData);
    m_supervisor.watch("plant feed", m_alivePlant);
    m_supervisor.watch("linkhistory", m_pHistory->liveness());
    m_supervisor.start(environment, [this](const std::string& line) { linkEvent("bridge", line); });
    if (m_supervisor.watchdog()) {
        // The event loop's own wait holds the GUI's liveness wake.
        m_guiRunning = std::make_unique<net::Liveness::Running>(m_aliveGui);
        auto* notifier = new QSocketNotifier(m_aliveGui.wake().fd(), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { m_aliveGui.answer(); });
    }
    publishServiceState();
}

void MainWindow::readWorkerSettings()
{
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    // Unquoted commas make Qt read a list; the text is what the operator wrote.
    auto text = [&settings](const QString& key, const QString& fallback) {
        const QVariant stored = settings.value(key, "");
        const QString value = stored.userType() == QMetaType::QStringList ? stored.toStringList().join(", ")
                                                                    : stored.toString();
        if (value.trimmed().isEmpty()) {
            settings.setValue(key, fallback);
            return fallback;
        }
        return value;
    };
    const QString allowed = text("RobotAllowedAddresses", "");
    const QString listen = text("RobotListenAddress", "0.0.0.0");
    // Each worker asks for real-time priority as it starts.
    m_bRealtime = readOrDefault(settings, "RealtimePriority", "1").toInt() != 0;
    settings.sync();
    m_pHistory->record("bridge", "settings: RobotAllowedAddresses=" + allowed.toStdString() + " RobotListenAddress="
                           + listen.toStdString() + " RealtimePriority=" + (m_bRealtime ? "1" : "0"));
    setRobotAccess(allowed.toStdString(), listen.trimmed().toStdString());
}

void MainWindow::rotateDebugLog()
{
    // A full disk or a missing folder leaves the log as it was: writes then
    // fail quietly, as any write to the log may.
    // The stream lets go of the file before it is closed: a stream watches
    // its file's close from the GUI thread, which would then flush it there,
    // outside the lock, while this worker writes.
    m_pStreamDebug->setDevice(nullptr);
    m_pFileDebug->close();
    QFile::remove(rotatedDebugLogPath());
    QFile::rename(debugLogPath(), rotatedDebugLogPath());
    m_pFileDebug->open(QIODevice::Append);
    m_pStreamDebug->setDevice(m_pFileDebug);
    m_iDebugBytes = 0;
}

void MainWindow::showOnRequest(net::PortClaim& claim)
{
    if (!claim.held())
        return;
    m_pShowRequests = new QSocketNotifier(claim.fd(), QSocketNotifier::Read, this);
    connect(m_pShowRequests, &QSocketNotifier::activated, this, [this, &claim] {
        if (!claim.takeCaller())
            return;
        showNormal();
        raise();
        activateWindow();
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
    const realtime::Grant grant = m_bRealtime ? realtime::raiseThisThread(priority) : realtime::notRequested();
    const std::string line = std::string(name) + ": " + grant.text;
    debugLog(line, "\n");
    if (grant.granted || !m_bRealtime) {
        m_pHistory->record("bridge", line);
    } else {
        // A warning, not an error: the bridge runs as before.
        std::fprintf(stderr, "warning: %s\n", line.c_str());
        m_pHistory->record("bridge", line, LinkHistory::Level::Warning);
    }
}

void MainWindow::storeSettings(const QString& key, const QString& value)
{
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    settings.setValue(key, value);
    writeToDisk(settings);
}

void MainWindow::logConnectFailure(const net::ConnectOutcome& outcome, const ConnectTexts& texts)
{
    switch (outcome.step) {
    case net::ConnectStep::Connected:
        break;
    case net::ConnectStep::NoSocket:
        debugLog(texts.noSocket);
        break;
    case net::ConnectStep::ConnectFailed:
        debugLog(texts.connectFailed);
        break;
    case net::ConnectStep::WaitFailed:
        debugLog(texts.waitFailed);
        break;
    case net::ConnectStep::PendingError:
        debugLog(texts.pendingError, qulonglong(outcome.pendingError), " ", outcome.queryResult, " ",
                 outcome.errnoValue, "\n");
        break;
    }
}
