/*
 * Runs tcpdump beside a phase and turns what it wrote into segments. The path set by start() is
 * what stop() reads back, so stop() belongs after a start() that returned true.
 */
#include "capture.h"

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace bench {

bool Capture::start(const std::string& dir, const std::string& filter, std::string* error)
{
    m_path = dir + "/capture.pcap";
    const std::string log = dir + "/tcpdump.log";
    // A tcpdump that rejects the nanosecond option exits, which ends the wait below early and lets
    // the second round try without it.
    for (const bool nano : {true, false}) {
        std::vector<std::string> args {"tcpdump", "-i", "lo", "-n", "-s", "512", "--immediate-mode", "-U", "-Z", "root", "-w", m_path};
        if (nano)
            args.insert(args.begin() + 1, "--time-stamp-precision=nano");
        args.push_back(filter);
        // A file left from an earlier capture would satisfy the size check below at once.
        fs::remove(m_path);
        if (!m_tcpdump.start(args, log))
            break;
        // The file header is written once the capture is active.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (m_tcpdump.running() && Clock::now() < deadline) {
            std::error_code ec;
            // 24 bytes is the length of a classic pcap file header.
            if (fs::exists(m_path, ec) && fs::file_size(m_path, ec) >= 24) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_tcpdump.stop(SIGKILL, 0);
    }
    *error = "tcpdump did not start: " + readFile(log);
    return false;
}

bool Capture::stop(std::vector<Segment>& segments, std::string* error)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last packets reach the file
    // SIGINT lets tcpdump flush and close its file before it is read.
    m_tcpdump.stop(SIGINT, 5000);
    return readPcap(m_path, segments, error);
}

} // namespace bench
