#include "mainwindow.h"
#include "signalquit.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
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
        result = app.exec();
    }
    return result;
}
