// robot-cli: plays the robot controller against the bridge's robot port, so
// integrators can see what the bridge answers before the robot is at hand.
#include "replay.h"
#include "robotcli_format.h"
#include "toolnet.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using robotframes::Request;

// Set by the signal handler and read by the wait and send loops. Nothing sets it back to false, so
// once a stop is asked for, each loop that looks at it ends.
volatile bool g_stop = false;

void onSignal(int)
{
    g_stop = true;
}

int fail(const std::string& message)
{
    // Flushing stdout first keeps the error after the lines already printed when both streams go
    // to the same place. The fixed return value of 1 lets callers write "return fail(...)"; bad
    // arguments and an unusable capture return 2 instead.
    std::fflush(stdout);
    std::fprintf(stderr, "robot-cli: %s\n", message.c_str());
    return 1;
}

// Why a reply did not arrive complete, in words.
std::string readFailure(toolnet::ReadResult r, int got, int expected, const std::uint8_t* bytes, int timeoutMs)
{
    // Stays empty when nothing arrived, so it can be appended to the messages below without a
    // check. With 3 of 8 bytes it begins " (3 of 8 bytes arrived: ".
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
    // The length becomes a buffer size below, so zero, negative and oversized values are turned
    // away before anything is sent.
    if (expected <= 0 || expected > 64)
        return fail("no reply length known for " + what);
    if (!sendFrame(fd, frame))
        return fail(std::string("sending the request failed: ") + std::strerror(errno));

    // Sized to exactly one reply. On a failed read only the first `got` bytes hold data, which is
    // why the error paths pass `got` and not `expected`.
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
    // nanosleep returns early when a signal arrives, so the time left is worked out afresh on each
    // pass. A target already in the past returns at once.
    while (!g_stop) {
        const double left = targetMs - toolnet::nowMs();
        if (left <= 0)
            return;
        timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000.0);
        // Takes the whole seconds off before scaling, as tv_nsec must stay below one second:
        // 1500.25 ms left gives 1 s and 500250000 ns.
        ts.tv_nsec = static_cast<long>((left - ts.tv_sec * 1000.0) * 1e6);
        nanosleep(&ts, nullptr);
    }
}

void catchStop();

int runWatch(int fd, const robotcli::Options& o)
{
    catchStop();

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
    // The test is on the planned time, not the number sent. At 10/s for 1 s the period is 100 ms,
    // so requests are planned at 0, 100 and so on up to 900 ms. Slow replies push the plan back
    // and so reduce the count.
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
        // Handing over g_stop lets a stop end the wait for a reply without sitting out the whole
        // time-out.
        const toolnet::ReadResult r = toolnet::readExactly(fd, reply, expected, o.timeoutMs, &got, &g_stop);
        const double rtt = toolnet::nowMs() - sentMs;
        // A stop asked for by the user is a normal end: no error is set, so the summary is printed
        // and the result is 0.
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
        // Only replies that arrived whole and decoded are counted, so a failed exchange does not
        // distort the summary. The size after this push is also the line number printed.
        rtts.push_back(rtt);
        std::printf("%6zu  %s  rtt %.3f ms\n", rtts.size(), robotcli::describeJointDataLine(info).c_str(), rtt);
        std::fflush(stdout);
        // Keep the rate, but never send a burst to catch up after a slow reply.
        nextMs = std::max(nextMs + periodMs, toolnet::nowMs());
    }
    // Printed on the error path too, so the round trips measured before a failure are not lost.
    std::printf("%s\n", robotcli::formatSummary(robotcli::summarise(rtts)).c_str());
    std::fflush(stdout);
    if (!error.empty())
        return fail(error);
    return 0;
}

void catchStop()
{
    // With sa_flags left at zero, SA_RESTART is off: a blocking call cut short by the signal
    // returns with EINTR, and its caller gets to look at g_stop.
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string hexText(const std::string& bytes)
{
    return bytes.empty() ? std::string("nothing")
                         : robotcli::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), int(bytes.size()));
}

// The robot connections of a replay, one per recorded connection.
class ReplaySessions {
public:
    // Long enough to keep two pieces apart in time. It is counted from the moment the unanswered
    // piece was sent, not from its recorded time.
    static constexpr double kUnansweredGapMs = 50;

    // All four lists are indexed by the recorded session number. A descriptor of -1 means not
    // open, a last send of -1 means nothing sent yet, and a quiet time of 0 never delays a step.
    explicit ReplaySessions(std::size_t count)
        : m_fd(count, -1), m_lost(count), m_lastSend(count, -1), m_quietUntilMs(count, 0)
    {
    }
    ~ReplaySessions()
    {
        for (int& fd : m_fd)
            toolnet::closeFd(fd);
    }

    int fd(std::size_t s) const { return m_fd[s]; }
    // Why the connection is given up, empty while it is usable.
    const std::string& lost(std::size_t s) const { return m_lost[s]; }
    void opened(std::size_t s, int fd)
    {
        m_fd[s] = fd;
        // Each recorded piece leaves at once, as the robot sent it.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Leaves the reason empty, unlike giveUp, so a later request on this session would open a new
    // connection. The rest of the class takes a negative entry as closed, so closeFd must leave
    // one behind.
    void close(std::size_t s) { toolnet::closeFd(m_fd[s]); }
    // A piece the bridge does not answer: the next one on its connection
    // waits a little, so that the bridge takes each in a receive of its
    // own, as when it was recorded, even where the replay runs late.
    void unanswered(std::size_t s) { m_quietUntilMs[s] = toolnet::nowMs() + kUnansweredGapMs; }
    double quietUntilMs(std::size_t s) const { return m_quietUntilMs[s]; }
    void giveUp(std::size_t s, const std::string& why)
    {
        // A non-empty reason bars the session for the rest of the replay: runReplay reports its
        // later requests as not sent and does not connect again.
        m_lost[s] = why;
        close(s);
    }
    void sent(std::size_t s, long step) { m_lastSend[s] = step; }

    // Takes what has arrived on every connection without waiting: bytes that
    // came after a reply was complete belong to that connection's last request.
    void drain(std::vector<std::string>& got)
    {
        for (std::size_t s = 0; s < m_fd.size(); ++s) {
            char buf[512];
            while (m_fd[s] >= 0) {
                // Reads until the socket has no more to give. Bytes that come before anything was
                // sent on the connection belong to no request and are dropped.
                const ssize_t n = recv(m_fd[s], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && m_lastSend[s] >= 0)
                    got[std::size_t(m_lastSend[s])].append(buf, std::size_t(n));
                // Zero means the bridge closed its side. EAGAIN, EWOULDBLOCK and EINTR only mean
                // nothing to take now, so the connection stays open for the next drain. Giving up
                // makes the descriptor negative, which ends the inner loop.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    giveUp(s, "the bridge had closed this connection");
                if (n < 0)
                    break;
            }
        }
    }

    // Waits up to ms for anything more on the open connections, then drains.
    void settle(int ms, std::vector<std::string>& got)
    {
        const double deadline = toolnet::nowMs() + ms;
        while (!g_stop) {
            // Rebuilt on each pass because drain may have closed a connection. A closed one left
            // in the list would keep poll returning at once.
            std::vector<pollfd> fds;
            for (int fd : m_fd) {
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
            }
            const double left = deadline - toolnet::nowMs();
            // Adding 1 rounds the wait up: with 0.4 ms left poll waits 1 ms, where 0 would end the
            // wait early. The break also covers a poll cut short by a signal, and the drain after
            // the loop takes what came by then.
            if (fds.empty() || left <= 0 || poll(fds.data(), fds.size(), int(left) + 1) <= 0)
                break;
            drain(got);
        }
        drain(got);
    }

private:
    std::vector<int> m_fd;
    std::vector<std::string> m_lost;
    std::vector<long> m_lastSend;
    std::vector<double> m_quietUntilMs;
};

// Works in two passes: the first sends the steps and gathers the replies, the second weighs them.
// The verdicts have to wait, because drain can still add late bytes to a reply that looked
// complete. Returns 0 only when each request was replayed and none differs; tolerated replies do
// not count against it.
int runReplay(const robotcli::Options& o)
{
    pcapng::Capture capture;
    replay::RobotPlan plan;
    std::string error;
    if (!replay::loadCapture(o.file, &capture, &error) || !replay::buildRobotPlan(capture, &plan, &error)) {
        std::fprintf(stderr, "robot-cli: %s: %s\n", o.file.c_str(), error.c_str());
        return 2;
    }
    catchStop();
    // The cast comes before the multiplication, since 3000 ms is already 3000000000 ns, more than
    // a 32-bit int holds.
    const std::int64_t windowNs = std::int64_t(o.windowMs) * 1000000;
    // Taking the last step is valid here because buildRobotPlan fails when the recording has no
    // request, so the list is not empty.
    std::printf("replay %s: %zu requests on %zu connection(s) over %.3f s, to %s:%d\n", o.file.c_str(),
                plan.requests, plan.sessions, double(plan.steps.back().atNs) / 1e9, o.host.c_str(), o.port);
    if (capture.lostBytes > 0)
        std::printf("note: the recording misses %llu bytes of its streams (holes in the capture)\n",
                    static_cast<unsigned long long>(capture.lostBytes));
    if (plan.strayBytes > 0)
        std::printf("note: %llu bytes of the bridge came before the robot's first request on their connection "
                    "and are not compared\n", static_cast<unsigned long long>(plan.strayBytes));
    std::fflush(stdout);

    const std::size_t count = plan.steps.size();
    std::vector<std::string> got(count);
    std::vector<std::string> failure(count); // why a request could not be replayed
    std::vector<bool> done(count, false);
    ReplaySessions sessions(plan.sessions);
    bool anyConnected = false;
    const double startMs = toolnet::nowMs();
    for (std::size_t i = 0; i < count && !g_stop; ++i) {
        const replay::RobotStep& step = plan.steps[i];
        const std::size_t s = step.session;
        // Due times count from the common start, so an offset of 2500000 ns falls 2.5 ms after it
        // and delays do not add up. Steps run one at a time: a slow reply or quiet gap on one
        // connection also holds back the steps behind it on the others, which then go out without
        // a wait.
        sleepUntil(std::max(startMs + double(step.atNs) / 1e6, sessions.quietUntilMs(s)));
        if (g_stop)
            break;
        // Must come before this step's send: once sent() records the new step, leftover bytes of
        // the previous reply would be credited to the wrong request. It also notices a connection
        // the bridge has closed, so the check below can report it.
        sessions.drain(got);
        if (step.action == replay::RobotStep::Action::Close) {
            sessions.close(s);
            continue;
        }
        // Set before connecting, so a request that fails from here on counts as different. Only
        // steps never reached because of a stop count as not sent.
        done[i] = true;
        if (sessions.fd(s) < 0) {
            if (!sessions.lost(s).empty()) {
                failure[i] = "not sent: " + sessions.lost(s);
                continue;
            }
            std::string netError;
            // Each connection is opened at its first request. A failure after another connection
            // has succeeded does not give the session up, so its next request tries again.
            const int fd = toolnet::connectWithin(o.host, o.port, o.timeoutMs, &netError);
            if (fd < 0) {
                // No bridge at all is no replay.
                if (!anyConnected)
                    return fail(netError);
                failure[i] = "not sent: " + netError;
                continue;
            }
            anyConnected = true;
            sessions.opened(s, fd);
        }
        if (!toolnet::sendAll(sessions.fd(s), step.request.data(), step.request.size())) {
            failure[i] = std::string("sending failed: ") + std::strerror(errno);
            sessions.giveUp(s, "sending on this connection had failed");
            continue;
        }
        sessions.sent(s, long(i));
        // Nothing is read here. Should the bridge answer after all, a later drain or the final
        // settle puts the bytes in got[i], and they are weighed against the empty recorded reply.
        if (step.reply.empty()) {
            sessions.unanswered(s);
            continue;
        }
        std::vector<std::uint8_t> reply(step.reply.size());
        int n = 0;
        // Waits for exactly the recorded length. A longer reply leaves its surplus in the socket,
        // where drain picks it up and appends it to got[i], so the extra length still shows in the
        // check.
        const toolnet::ReadResult r =
            toolnet::readExactly(sessions.fd(s), reply.data(), int(reply.size()), o.timeoutMs, &n, &g_stop);
        got[i].assign(reinterpret_cast<const char*>(reply.data()), std::size_t(n));
        // No failure is noted here: what did arrive stays in got[i] and checkReply judges it,
        // while later requests on this connection are reported as not sent.
        if (r == toolnet::ReadResult::Closed || r == toolnet::ReadResult::Failed) {
            sessions.giveUp(s, "the bridge had closed this connection");
        } else if (r == toolnet::ReadResult::Timeout) {
            failure[i] = "no complete reply within " + std::to_string(o.timeoutMs) + " ms, got " + hexText(got[i]);
            // A bridge that stopped answering costs one time-out per
            // connection, not one per request.
            sessions.giveUp(s, "an earlier reply on this connection did not come");
        }
    }
    // A reply that should not come at all comes at once.
    if (!g_stop)
        sessions.settle(std::min(o.timeoutMs, 200), got);

    int identical = 0, tolerated = 0, different = 0, notSent = 0;
    std::size_t number = 0; // the request's number, as the robot sent them
    for (std::size_t i = 0; i < count; ++i) {
        const replay::RobotStep& step = plan.steps[i];
        if (step.action != replay::RobotStep::Action::Send)
            continue;
        // Counts Send steps only, including those not sent. In a plan of Send, Close, Send the
        // last step has index 2 but is reported as #2.
        ++number;
        if (!done[i]) {
            ++notSent;
            continue;
        }
        replay::ReplyCheck check;
        // A noted failure replaces the comparison, since its text says more than a mismatch with
        // an empty or partial reply.
        if (!failure[i].empty()) {
            check.verdict = replay::Verdict::Different;
            check.detail = failure[i];
        } else {
            check = replay::checkReply(plan, i, got[i], windowNs);
        }
        if (check.verdict == replay::Verdict::Identical) {
            ++identical;
            continue;
        }
        const bool isTolerated = check.verdict == replay::Verdict::Tolerated;
        (isTolerated ? tolerated : different) += 1;
        std::printf("#%zu +%.3f s %s: %s: %s\n    request %s, recorded %s, got %s\n", number,
                    double(step.atNs) / 1e9, replay::requestName(step.request).c_str(),
                    isTolerated ? "within tolerance" : "DIFFERENT", check.detail.c_str(),
                    hexText(step.request).c_str(), hexText(step.reply).c_str(), hexText(got[i]).c_str());
    }
    std::printf("replay: %zu requests, %d identical, %d within tolerance, %d different", plan.requests, identical,
                tolerated, different);
    if (notSent > 0)
        std::printf(", %d not sent (interrupted)", notSent);
    std::printf("\n");
    std::fflush(stdout);
    return different == 0 && notSent == 0 ? 0 : 1;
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
    // Without this, writing to a connection the bridge has closed would kill the process. Ignored,
    // the write fails with EPIPE and can be reported as a failed send.
    std::signal(SIGPIPE, SIG_IGN);
    // Branches off before the connect below because a replay opens its own connections, one per
    // recorded session.
    if (o.command == "replay")
        return runReplay(o);

    std::string netError;
    int fd = toolnet::connectWithin(o.host, o.port, o.timeoutMs, &netError);
    if (fd < 0)
        return fail(netError);
    const int rc = o.command == "watch" ? runWatch(fd, o) : runOnce(fd, o);
    toolnet::closeFd(fd);
    return rc;
}
