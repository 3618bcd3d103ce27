// The operator's Disconnect until both sensor links are closed. The button
// can only be clicked from inside the program, so bench_disconnect builds a
// real MainWindow in a process of its own beside a sensor peer of its own,
// clicks Disconnect and prints one line per run:
//   disconnect <ms both> <ms command> <ms data>
#include "phases.h"

#include <iostream>
#include <sstream>
#include <sys/wait.h>

namespace bench {

bool measureDisconnect(Bench& bench)
{
    const Options& o = bench.options;
    if (o.harness.empty()) {
        bench.report.note("disconnect: no harness given (--harness bench_disconnect); not measured");
        return true;
    }
    std::cout << "Disconnect, in-process harness\n";
    BridgeProcess harness;
    if (!harness.start(o.harness, o.harnessAddress, "",
                       {"--address", o.harnessAddress, "--runs", std::to_string(o.disconnectRuns)}))
        return false;
    int status = 0;
    if (!harness.wait(o.disconnectRuns * 20000 + 30000, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "disconnect: the harness failed; its output:\n" << harness.output() << "\n";
        return false;
    }
    std::istringstream in(harness.output());
    std::string line;
    std::vector<double> both, command, data;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        double b = 0, c = 0, d = 0;
        if (words >> tag >> b >> c >> d && tag == "disconnect") {
            both.push_back(b / 1000.0);
            command.push_back(c);
            data.push_back(d);
        }
    }
    if (both.empty()) {
        std::cerr << "disconnect: no results from the harness:\n" << harness.output() << "\n";
        return false;
    }
    const Stats st = statsOf(both);
    bench.report.row("Disconnect click → both sensor links closed at the sensor peer, n=" + std::to_string(st.n)
                         + ", p50 / max (s)",
                     joined({st.p50, st.max}, 3) + " (runs: " + listed(both, 3) + ")", "—", "—", "max ≤ 0.3 s",
                     st.max <= 0.3 ? "met" : "MISSED");
    const Stats c = statsOf(command);
    const Stats d = statsOf(data);
    bench.report.note("disconnect: command link closed after p50 " + fmt(c.p50, 1) + " / max " + fmt(c.max, 1)
                      + " ms, data link after p50 " + fmt(d.p50, 1) + " / max " + fmt(d.max, 1) + " ms");
    return true;
}

} // namespace bench
