// Request latency on the wire, shared by the phases that take it: laser and
// program frames from the robot until the sensor request each one causes,
// from a capture of loopback.
#include "requestlatency.h"

#include "capture.h"
#include "protocol/lima.h"

#include <cstring>
#include <iostream>
#include <random>
#include <thread>

namespace bench {

namespace {

constexpr int kCommandPort = 32001;

struct WireLatency {
    std::vector<double> laserMs, programMs, limitMs; // limit: request → reply of the minimal server
    int unmatched = 0;
};

// Each robot command frame (to port 5020) is paired with the first request
// to port 32001 after it that it asks for, before the next command frame:
// laser on/off with Device_Acquisition of that state, set joint ID with
// Project_Load. Frames without their request count as unmatched.
WireLatency pairOnWire(const std::vector<Segment>& segments, std::uint32_t bridge, std::uint32_t limit)
{
    using robotframes::Request;
    WireLatency w;
    struct Pending {
        std::int64_t ns = 0;
        bool program = false;
        bool on = false;
        bool open = false;
    } pending;
    std::int64_t limitAsked = -1;
    for (const Segment& s : segments) {
        if (s.dst == bridge && s.dstPort == kRobotPort && s.payload.size() >= 4) {
            Frame head;
            std::memcpy(head.data(), s.payload.data(), head.size());
            const Request r = robotframes::recognise(head);
            if (r != Request::LaserOn && r != Request::LaserOff && r != Request::LaserOnStartMeasure
                && r != Request::SetJointId)
                continue;
            if (pending.open)
                ++w.unmatched;
            pending = {s.ns, r == Request::SetJointId, r != Request::LaserOff, true};
        } else if (s.dst == bridge && s.dstPort == kCommandPort && pending.open) {
            const std::string cmd = lima::attribute(s.payload, "CMD");
            const bool match = pending.program
                ? cmd == lima::kProjectLoad
                : cmd == lima::kDeviceAcquisition && (lima::attribute(s.payload, "STATE") == "on") == pending.on;
            if (match) {
                (pending.program ? w.programMs : w.laserMs).push_back(double(s.ns - pending.ns) / 1e6);
                pending.open = false;
            }
        } else if (s.dst == limit && s.dstPort == kLimitPort) {
            limitAsked = s.ns;
        } else if (s.src == limit && s.srcPort == kLimitPort && limitAsked >= 0) {
            w.limitMs.push_back(double(s.ns - limitAsked) / 1e6);
            limitAsked = -1;
        }
    }
    if (pending.open)
        ++w.unmatched;
    return w;
}

} // namespace

// Laser on, laser off and a program switch in turn, at random moments; each
// followed by one request to the minimal server, whose request → reply on
// the same capture is the limit.
bool takeRequestLatency(Bench& bench, RunningBridge& bridge, Limits& limits, int rounds, RequestLatency& out)
{
    const Options& o = bench.options;
    RobotClient& robot = bridge.robot;
    RobotClient& limit = limits.blocking.client();
    SensorPeer& peer = bench.peer;
    std::cout << "request latency, from a capture on lo\n";

    Capture capture;
    std::string error;
    const std::string filter = "tcp and ((host " + o.address + " and (port " + std::to_string(kRobotPort) + " or port "
        + std::to_string(kCommandPort) + ")) or (host " + o.limitAddress + " and port " + std::to_string(kLimitPort)
        + "))";
    const bool captured = capture.start(bridge.process.dir(), filter, &error);
    if (!captured)
        bench.report.note("latency: no capture, figures taken in-process at the sensor peer instead: " + error);

    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> pauseUs(0, 45000); // spans more than one 30 ms pass
    std::vector<double> laserMs, programMs;
    unsigned char reply[4];
    int program = 2; // the default project is 1: every switch is a change
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < rounds && Clock::now() < deadline; ++i) {
        for (int step = 0; step < 3; ++step) {
            const bool isProgram = step == 2;
            const bool on = step == 0;
            const Frame frame = isProgram ? robotframes::requestFrame(robotframes::Request::SetJointId, program)
                                          : on ? kLaserOn : kLaserOff;
            peer.clearArrivals();
            const Clock::time_point t0 = Clock::now();
            if (!robot.request(frame, reply, 1) || reply[0] != 0x82)
                return false;
            SensorPeer::Arrival a;
            bool arrived = false;
            while (!arrived && peer.nextArrival(a, t0 + std::chrono::seconds(2)))
                arrived = isProgram ? a.cmd == lima::kProjectLoad : a.cmd == lima::kDeviceAcquisition && a.on == on;
            if (!arrived) {
                std::cerr << "latency: no sensor request after frame " << i << "/" << step << "\n";
                return false;
            }
            (isProgram ? programMs : laserMs).push_back(std::chrono::duration<double, std::milli>(a.at - t0).count());
            if (isProgram)
                program = program == 2 ? 3 : 2;
            if (!limit.request(kStatus, reply, 4))
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        }
    }

    WireLatency wire;
    std::string source = "in-process at the sensor peer";
    if (captured) {
        std::vector<Segment> segments;
        if (capture.stop(segments, &error)) {
            wire = pairOnWire(segments, ipv4(o.address), ipv4(o.limitAddress));
            source = "on the wire";
            if (wire.laserMs.size() != laserMs.size() || wire.programMs.size() != programMs.size())
                bench.report.note("latency: the capture holds "
                                  + std::to_string(wire.laserMs.size() + wire.programMs.size()) + " of the "
                                  + std::to_string(laserMs.size() + programMs.size())
                                  + " frames sent with their request");
            if (wire.unmatched > 0)
                bench.report.note("latency: " + std::to_string(wire.unmatched)
                                  + " command frames without their request in the capture");
        } else {
            bench.report.note("latency: capture unreadable, figures taken in-process instead: " + error);
        }
    }
    if (wire.laserMs.empty() && wire.programMs.empty()) {
        wire.laserMs = laserMs;
        wire.programMs = programMs;
    }
    const Stats inLaser = statsOf(laserMs);
    const Stats inProgram = statsOf(programMs);
    std::cout << "    in-process cross-check, p50 / p99 / max (ms): laser "
              << joined({inLaser.p50, inLaser.p99, inLaser.max}, 3) << ", program "
              << joined({inProgram.p50, inProgram.p99, inProgram.max}, 3) << "\n";
    out.laserMs = wire.laserMs;
    out.programMs = wire.programMs;
    out.limitMs = wire.limitMs;
    out.source = source;
    return true;
}

} // namespace bench
