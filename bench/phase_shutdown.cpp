// Shut-down: a fresh bridge per run, SIGTERM until the process has ended.
#include "phases.h"

#include <iostream>
#include <random>
#include <sys/wait.h>
#include <thread>

namespace bench {

bool measureShutdown(Bench& bench)
{
    std::cout << "shut-down of the program\n";
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offsetMs(0, 1000); // phase against any periodic wait
    std::vector<double> seconds;
    bool byHandler = true;
    for (int run = 0; run < bench.options.shutdownRuns; ++run) {
        RunningBridge bridge;
        if (!bridge.start(bench, "", "shutdown"))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs(random)));
        // Every other run the robot's last request comes just before the
        // signal, so the robot server has only begun its wait: the slowest
        // moment for a robot that has fallen silent.
        unsigned char reply[4];
        if (run % 2 == 1 && !bridge.robot.request(kStatus, reply, 4))
            return false;
        double s = 0;
        int status = 0;
        if (!bridge.process.terminate(s, status, 10000))
            bench.report.note("shut-down: run " + std::to_string(run) + " did not end within 10 s and was killed");
        if (WIFSIGNALED(status))
            byHandler = false;
        seconds.push_back(s);
    }
    const Stats st = statsOf(seconds);
    bench.report.row("Shut-down, SIGTERM → process ended (half of the runs with a robot request just before), n="
                         + std::to_string(st.n) + ", p50 / max (s)",
                     joined({st.p50, st.max}, 3) + " (runs: " + listed(seconds, 3) + ")", "—", "—", "max ≤ 0.3 s",
                     st.max <= 0.3 ? (byHandler ? "met" : "met (no handler)") : "MISSED");
    if (!byHandler)
        bench.report.note("shut-down: SIGTERM ended the process by its default action: no handler quit the event "
                          "loop, so the window's normal shut-down (settings, joins) did not run");
    return true;
}

} // namespace bench
