// The operator's Disconnect, timed from the click to both sensor links being
// closed as a sensor peer sees them: a real MainWindow in this process (the
// button can only be clicked from inside), beside a minimal sensor
// application. Started by bench_bridge from a copy in a folder of its own,
// with config.txt written beside it; prints one line per run:
//   disconnect <ms until both closed> <ms command link> <ms data link>
// Usage: bench_disconnect --address A --runs N
#include "bridgeprobe.h"
#include "sensorpeer.h"

#include <QApplication>
#include <QPushButton>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>

using namespace bench;

namespace {

// Keeps the GUI thread's event loop turning while it waits, at most timeoutMs.
bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Q_INIT_RESOURCE(resources);
    std::string address;
    int runs = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--address")
            address = argv[i + 1];
        else if (a == "--runs")
            runs = std::clamp(std::atoi(argv[i + 1]), 1, 50);
    }
    if (address.rfind("127.", 0) != 0 || !onlyLoopback()) {
        std::cerr << "bench_disconnect: needs a loopback --address and a namespace with only lo\n";
        return 2;
    }
    ::alarm(unsigned(runs) * 20 + 30); // never outlives a stuck run

    SensorPeer peer(address);
    if (!peer.start()) {
        std::cerr << "cannot listen on " << address << " ports 32001/32002\n";
        return 1;
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        MainWindow w; // config.txt beside this program names the peer's address
        w.show();
        BridgeProbe probe(w);
        QPushButton* button = w.findChild<QPushButton*>("pushButtonConnect");
        std::mt19937 random(11);
        std::uniform_int_distribution<int> pauseMs(0, 1000); // phase against any periodic wait
        int dataBefore = 0;
        for (int run = 0; run < runs && result == 0; ++run) {
            // Up: the data link opens only once the project is loaded.
            if (!button || !waitFor([&] { return peer.dataConnections() > dataBefore && probe.clientRunning(); }, 15000)) {
                std::cerr << "run " << run << ": the sensor links did not come up\n";
                result = 1;
                break;
            }
            dataBefore = peer.dataConnections();
            waitFor([] { return false; }, pauseMs(random));

            const int commandCloses = peer.commandCloses();
            const int dataCloses = peer.dataCloses();
            const Clock::time_point click = Clock::now();
            button->click(); // Disconnect
            if (!waitFor([&] { return peer.commandCloses() > commandCloses && peer.dataCloses() > dataCloses; }, 10000)) {
                std::cerr << "run " << run << ": the links were not both closed within 10 s\n";
                result = 1;
                break;
            }
            const double command = msBetween(click, peer.lastCommandClose());
            const double data = msBetween(click, peer.lastDataClose());
            std::printf("disconnect %.3f %.3f %.3f\n", std::max(command, data), command, data);
            std::fflush(stdout);

            // Connect again once the loop has ended, or the click would count
            // as another Disconnect.
            if (!waitFor([&] { return !probe.clientRunning(); }, 10000)) {
                std::cerr << "run " << run << ": the command loop did not end\n";
                result = 1;
                break;
            }
            button->click(); // Connect
        }
    }
    peer.stop();
    return result;
}
