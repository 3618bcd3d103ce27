#include "mainwindow.h"
#include "signalquit.h"
#include "supervision.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
    // Taken out of the environment while no other thread can read it: the
    // manual's viewer must not speak to the service manager for the bridge.
    const supervision::Environment supervised = supervision::takeEnvironment();
    // A send to a sensor application or robot that has gone away is an
    // ordinary send failure, not the end of the bridge.
    std::signal(SIGPIPE, SIG_IGN);
    Q_INIT_RESOURCE(resources);

    QApplication app(argc, argv);
    applyBridgeFont();
    // A service stop or Ctrl+C takes the same way out as closing the window.
    SignalQuit signalQuit;
    int result;
    {
        MainWindow w;
        QObject::connect(&signalQuit, &SignalQuit::received, &w, [&w](int signalNumber) {
            w.setStopReason(signalNumber == SIGTERM ? "signal SIGTERM" : signalNumber == SIGINT ? "signal SIGINT"
                                                                                                : "signal");
        });
        w.show();
        w.supervise(supervised);
        result = app.exec();
    }
    return result;
}
