#include "linkhistory.h"
#include "mainwindow.h"
#include "net/claim.h"
#include "signalquit.h"
#include "supervision.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint16_t kRobotPort = 5020;
// The exit status of a start that found a bridge running: a service manager
// told not to restart on it does not try again and again.
constexpr int kExitAlreadyRunning = 3;
// A second start never lingers (autostart and service managers wait for
// it): its box closes by itself so that the process ends within a second of
// its start.
constexpr qint64 kAlreadyRunningEndMs = 600;
// A recording is a few megabytes written at once; a bridge that cannot
// answer within this is not waited for.
constexpr int kRecordingWaitMs = 30000;

// A second bridge would take over the sensor application (its handshake
// loads the default project and switches acquisition off) while the first
// goes on answering the robot from its own state. It says so and ends,
// having sent nothing and left the first one's files alone.
int refuseSecondStart(const net::PortClaim& claim, const QElapsedTimer& sinceStart)
{
    const QString who = claim.holder() > 0 ? QString("pid %1").arg(claim.holder()) : QString("pid unknown");
    const QString text = QString("ombrix Yaskawa Interface is already running (%1): this start ends.").arg(who);
    std::fprintf(stderr, "ombrixYaskawaInterface: %s\n", qPrintable(text));
    {
        LinkHistory history(QCoreApplication::applicationDirPath() + "/LinkHistory.txt", true);
        history.record("bridge", "second start refused: already running (" + who.toStdString() + ")"
                           + (claim.askedToShow() ? ", asked to show its window" : ""));
    }
    QMessageBox box(QMessageBox::Critical, "Error", text, QMessageBox::Ok);
    QTimer::singleShot(int(std::max<qint64>(100, kAlreadyRunningEndMs - sinceStart.elapsed())), &box,
                       &QMessageBox::accept);
    box.exec();
    return kExitAlreadyRunning;
}

// --save-recording: the running bridge writes its black box and says where.
// Nothing else is touched: no claim, no window, no settings.
int saveRecording()
{
    std::string reply;
    switch (net::PortClaim::askForRecording(kRobotPort, kRecordingWaitMs, &reply)) {
    case net::PortClaim::Answer::NoBridge:
        std::fprintf(stderr, "ombrixYaskawaInterface: no bridge is running on this machine: there is no recording "
                             "to save\n");
        return 1;
    case net::PortClaim::Answer::NoAnswer:
        std::fprintf(stderr, "ombrixYaskawaInterface: the running bridge gave no answer within %d s\n",
                     kRecordingWaitMs / 1000);
        return 1;
    case net::PortClaim::Answer::Answered:
        break;
    }
    if (reply.rfind("saved ", 0) == 0) {
        std::printf("%s\n", reply.substr(6).c_str());
        return 0;
    }
    std::fprintf(stderr, "ombrixYaskawaInterface: %s\n", reply.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--save-recording") == 0)
        return saveRecording();

    QElapsedTimer sinceStart;
    sinceStart.start();
    // Before anything else is touched: no file, no socket, no thread.
    net::PortClaim claim(kRobotPort);

    // Taken out of the environment while no other thread can read it: the
    // manual's viewer must not speak to the service manager for the bridge.
    const supervision::Environment supervised = supervision::takeEnvironment();
    // A send to a sensor application or robot that has gone away is an
    // ordinary send failure, not the end of the bridge.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a file that may not grow (a file-size limit): its write fails
    // and is reported; the bridge goes on serving the robot.
    std::signal(SIGXFSZ, SIG_IGN);
    Q_INIT_RESOURCE(resources);

    QApplication app(argc, argv);
    applyBridgeFont();
    if (!claim.held())
        return refuseSecondStart(claim, sinceStart);

    // A service stop or Ctrl+C takes the same way out as closing the window.
    SignalQuit signalQuit;
    int result;
    {
        MainWindow w;
        QObject::connect(&signalQuit, &SignalQuit::received, &w, [&w](int signalNumber) {
            w.setStopReason(signalNumber == SIGTERM ? "signal SIGTERM" : signalNumber == SIGINT ? "signal SIGINT"
                                                                                                : "signal");
        });
        w.showOnRequest(claim);
        w.show();
        w.supervise(supervised);
        result = app.exec();
    }
    return result;
}
