// robot-cli: plays the robot controller against the bridge's robot port, so
// integrators can see what the bridge answers before the robot is at hand.
#include "robotcli_format.h"
#include "toolnet.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

using robotframes::Request;

volatile bool g_stop = false;

void onSignal(int)
{
    g_stop = true;
}

int fail(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "robot-cli: %s\n", message.c_str());
    return 1;
}

// Why a reply did not arrive complete, in words.
std::string readFailure(toolnet::ReadResult r, int got, int expected, const std::uint8_t* bytes, int timeoutMs)
{
    std::string partial;
    if (got > 0)
        partial = " (" + std::to_string(got) + " of " + std::to_string(expected)
            + " bytes arrived: " + robotcli::hex(bytes, got) + ")";
    switch (r) {
    case toolnet::ReadResult::Timeout:
        return (got > 0 ? "incomplete reply within " : "no reply within ") + std::to_string(timeoutMs) + " ms"
            + partial;
    case toolnet::ReadResult::Closed:
        return got > 0 ? "the bridge closed the connection before the reply was complete" + partial
                       : "the bridge closed the connection without replying";
    case toolnet::ReadResult::Interrupted:
        return "interrupted while waiting for the reply" + partial;
    default:
        return std::string("reading the reply failed: ") + std::strerror(errno) + partial;
    }
}

bool sendFrame(int fd, const robotframes::Head& frame)
{
    return toolnet::sendAll(fd, frame.data(), frame.size());
}

int runOnce(int fd, const robotcli::Options& o)
{
    const robotframes::Head frame = robotframes::requestFrame(o.request, o.program);
    const int expected = robotframes::replyLength(o.request);
    std::string what = robotcli::commandName(o.request);
    if (o.request == Request::SetJointId)
        what += " " + std::to_string(o.program);
    std::printf("request  %s  (%s)\n", robotcli::hex(frame.data(), 4).c_str(), what.c_str());
    std::fflush(stdout);
    if (expected <= 0 || expected > 64)
        return fail("no reply length known for " + what);
    if (!sendFrame(fd, frame))
        return fail(std::string("sending the request failed: ") + std::strerror(errno));

    std::vector<std::uint8_t> reply(static_cast<std::size_t>(expected));
    int got = 0;
    const toolnet::ReadResult r = toolnet::readExactly(fd, reply.data(), expected, o.timeoutMs, &got);
    if (r != toolnet::ReadResult::Complete) {
        // A wrong first byte tells more than a missing rest.
        std::string words;
        if (got > 0 && reply[0] != robotframes::kReplyCode) {
            robotcli::describeReply(o.request, reply.data(), got, &words);
            std::printf("reply    %s\n", robotcli::hex(reply.data(), got).c_str());
            return fail("reply not recognised: " + words);
        }
        return fail(readFailure(r, got, expected, reply.data(), o.timeoutMs));
    }
    std::printf("reply    %s\n", robotcli::hex(reply.data(), expected).c_str());
    std::string words;
    if (!robotcli::describeReply(o.request, reply.data(), expected, &words))
        return fail("reply not recognised: " + words);
    std::printf("%s\n", words.c_str());
    return 0;
}

void sleepUntil(double targetMs)
{
    while (!g_stop) {
        const double left = targetMs - toolnet::nowMs();
        if (left <= 0)
            return;
        timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000.0);
        ts.tv_nsec = static_cast<long>((left - ts.tv_sec * 1000.0) * 1e6);
        nanosleep(&ts, nullptr);
    }
}

int runWatch(int fd, const robotcli::Options& o)
{
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const robotframes::Head frame = robotframes::requestFrame(Request::JointData);
    const int expected = robotframes::replyLength(Request::JointData);
    std::printf("watch: joint data (%s) at %g/s for %g s\n", robotcli::hex(frame.data(), 4).c_str(), o.rate,
                o.seconds);
    std::fflush(stdout);

    std::vector<double> rtts;
    std::string error;
    const double periodMs = 1000.0 / o.rate;
    const double startMs = toolnet::nowMs();
    const double endMs = startMs + o.seconds * 1000.0;
    double nextMs = startMs;
    while (!g_stop && nextMs < endMs) {
        sleepUntil(nextMs);
        if (g_stop)
            break;
        const double sentMs = toolnet::nowMs();
        if (!sendFrame(fd, frame)) {
            error = std::string("sending the request failed: ") + std::strerror(errno);
            break;
        }
        std::uint8_t reply[64] = {};
        int got = 0;
        const toolnet::ReadResult r = toolnet::readExactly(fd, reply, expected, o.timeoutMs, &got, &g_stop);
        const double rtt = toolnet::nowMs() - sentMs;
        if (r == toolnet::ReadResult::Interrupted)
            break;
        if (r != toolnet::ReadResult::Complete) {
            error = readFailure(r, got, expected, reply, o.timeoutMs);
            break;
        }
        robotframes::JointDataInfo info;
        if (!robotframes::decodeJointData(reply, expected, &info)) {
            error = "reply not recognised: " + robotcli::hex(reply, expected);
            break;
        }
        rtts.push_back(rtt);
        std::printf("%6zu  %s  rtt %.3f ms\n", rtts.size(), robotcli::describeJointDataLine(info).c_str(), rtt);
        std::fflush(stdout);
        // Keep the rate, but never send a burst to catch up after a slow reply.
        nextMs = std::max(nextMs + periodMs, toolnet::nowMs());
    }
    std::printf("%s\n", robotcli::formatSummary(robotcli::summarise(rtts)).c_str());
    std::fflush(stdout);
    if (!error.empty())
        return fail(error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    robotcli::Options o;
    const std::string error = robotcli::parseArgs(args, &o);
    if (!error.empty()) {
        std::fprintf(stderr, "robot-cli: %s\nTry 'robot-cli --help'.\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(robotcli::usage().c_str(), stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::string netError;
    int fd = toolnet::connectWithin(o.host, o.port, o.timeoutMs, &netError);
    if (fd < 0)
        return fail(netError);
    const int rc = o.command == "watch" ? runWatch(fd, o) : runOnce(fd, o);
    toolnet::closeFd(fd);
    return rc;
}
