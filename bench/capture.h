// A packet capture of loopback for the length of a phase: the wire times
// of the benchmarks.
#pragma once

#include "pcapread.h"
#include "processes.h"

#include <string>
#include <vector>

namespace bench {

// tcpdump on lo writing a classic pcap file into dir: nanosecond time
// stamps where this tcpdump offers them, else microseconds.
class Capture
{
public:
    bool start(const std::string& dir, const std::string& filter, std::string* error);
    // Ends the capture and reads what it holds.
    bool stop(std::vector<Segment>& segments, std::string* error);

private:
    Helper m_tcpdump;
    std::string m_path;
};

} // namespace bench
