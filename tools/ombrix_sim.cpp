// ombrix-sim: plays the sensor's PC application on the command port and the
// value stream port, so the bridge can be commissioned without the sensor.
#include "replay.h"
#include "sim_stream.h"
#include "toolnet.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Self-pipe: the handler writes a byte to end 1 and both loops poll end 0. A signal that arrives
// after a loop has tested the flags but before it enters poll therefore still wakes it, where a
// flag alone would wait for the timeout.
int g_signalPipe[2] = {-1, -1};
// Number of the signal that asks for the end, 0 while there is none. The loops test it at the top
// of each pass and name it in the last log line.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_cutStream = 0;

// Runs in signal context, so it only sets flags and calls write, which is async-signal-safe.
// Printing or closing sockets here could deadlock or corrupt the lists; that work belongs to the
// loop.
void onSignal(int sig)
{
    if (sig == SIGUSR1)
        g_cutStream = 1;
    else
        g_signal = sig;
    const char b = 1;
    // The handler can run between a failed call and the test of its errno, for example between
    // send and the EAGAIN check in flush. Without the restore, a full socket could look like a
    // broken one.
    const int saved = errno;
    if (write(g_signalPipe[1], &b, 1) < 0) {
        // The flag alone still ends the loop at its next wake-up.
    }
    errno = saved;
}

// Zero point of the log's time stamps and of the duration limit. main sets it before anything is
// logged.
double g_startMs = 0;

void say(const std::string& line)
{
    std::printf("[%10.3f] %s\n", (toolnet::nowMs() - g_startMs) / 1000.0, line.c_str());
    // Flushed per line, so a log that goes to a pipe or a file is current while the simulator is
    // still running.
    std::fflush(stdout);
}

// The list entry owns fd: whoever erases an entry calls closeFd first, since there is no
// destructor to do it. The same holds for the other two client types.
struct CommandClient {
    int fd;
    std::string peer;
    sim::CommandSession session;
};

struct DataClient {
    int fd;
    std::string peer;
    std::string out; // records not yet taken by the socket
};

// A client that does not read falls behind by this much and is dropped.
constexpr std::size_t kMaxBacklog = 256 * 1024;

// chunk > 0: one send per piece of at most chunk bytes.
bool flush(DataClient& c, int chunk)
{
    // Sends until the backlog is empty or the socket takes no more. In the second case the rest
    // stays in out and the result is still true; the loop then asks poll for POLLOUT and calls
    // again. False means a real socket error, and the caller drops the client.
    while (!c.out.empty()) {
        // With chunk 5 and 12 waiting bytes the sends are 5, 5 and 2 bytes.
        const std::size_t size = chunk > 0 ? std::min(c.out.size(), static_cast<std::size_t>(chunk)) : c.out.size();
        // MSG_DONTWAIT keeps one slow client from stalling the whole single-threaded loop.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = send(c.fd, c.out.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // The kernel may take fewer bytes than offered; only those leave the backlog, so the next
        // send continues at the exact byte.
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

std::string rateText(double rate)
{
    char buf[32];
    // %g keeps the text short: 50.0 gives "50" and 12.5 gives "12.5", where std::to_string would
    // add six decimals.
    std::snprintf(buf, sizeof buf, "%g", rate);
    return buf;
}

std::int64_t nowNs()
{
    // Same clock as toolnet::nowMs, in the integer nanoseconds that recorded delays and offsets
    // use: 1.5 ms becomes 1500000.
    return static_cast<std::int64_t>(toolnet::nowMs() * 1e6);
}

std::string secondsText(std::int64_t ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", double(ns) / 1e9);
    return buf;
}

// A client in replay mode. Its replies are queued instead of sent at once, because each has to
// wait for its recorded delay while the loop goes on serving the others.
struct ReplayCommandClient {
    int fd;
    std::string peer;
    sim::RequestSplitter splitter;
    struct Due {
        // Due time on the nowNs clock, not a time stamp of the recording.
        std::int64_t atNs;
        std::string reply;
        std::string note;
        // Applied when the reply has been sent, not when the request arrives, because the recorded
        // runs also begin at the acknowledgement.
        replay::Acquisition effect;
    };
    std::deque<Due> replies; // in request order, each at its recorded delay
};

// Hands the same bytes to each client. They are appended to the backlog before sending, so a
// client that still has bytes waiting gets everything in order.
void sendToAll(std::list<DataClient>& clients, const std::string& bytes)
{
    for (auto it = clients.begin(); it != clients.end();) {
        it->out += bytes;
        // The limit is tested before sending: 200 KiB waiting plus 60 KiB new is over 256 KiB, and
        // the client goes without another attempt. In the other case flush sends what it can.
        if (it->out.size() > kMaxBacklog || !flush(*it, 0)) {
            say("value client " + it->peer + " dropped: "
                + (it->out.size() > kMaxBacklog ? "not reading" : "send failed"));
            toolnet::closeFd(it->fd);
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

// The sensor side of a recording, played on the two ports.
int runReplay(const sim::Options& opt, const replay::SensorPlan& plan, int commandListener, int dataListener)
{
    // runs[0] holds the values from before the first acknowledged acquisition on, so the number of
    // times it was switched on is one less than the number of runs.
    say("replaying " + opt.replayFile + ": " + std::to_string(plan.requests) + " LIMA request(s) recorded ("
        + std::to_string(plan.replies.size()) + " different), " + std::to_string(plan.valueBytes)
        + " value bytes, acquisition on " + std::to_string(plan.runs.size() - 1) + " time(s); commands on "
        + opt.address + ":" + std::to_string(opt.commandPort) + ", values on " + opt.address + ":"
        + std::to_string(opt.dataPort));
    if (!plan.commandLink)
        say("note: the recording holds no command link: every request is answered as without --replay");
    if (!plan.dataLink)
        say("note: the recording holds no value stream: no values will be sent");
    if (plan.unanswered > 0)
        say("note: " + std::to_string(plan.unanswered) + " recorded request(s) had no reply in the recording");

    // One object for all command clients: its count of replies already used goes on when a client
    // reconnects, so the recording is not answered from its start again.
    replay::CommandReplay answers(plan);
    replay::StreamPlayer player(plan.runs);
    // Values before any acquisition request: it was on when the recording began.
    bool acquisitionOn = !plan.runs[0].pieces.empty();
    // Run 0 is held back until a value client is there to receive it. An acquisition on or off
    // that is acknowledged earlier cancels it.
    bool leadWaiting = acquisitionOn;
    // Also the index of the run to play: the first acquisition on plays runs[1], the second
    // runs[2], and so on.
    std::size_t acquisitionsOn = 0;
    if (leadWaiting)
        say("acquisition was on when the recording began: its values stream from the first value connection");

    std::list<ReplayCommandClient> commandClients;
    std::list<DataClient> dataClients;
    // 0 stands for no limit. The limit counts from the start of the program, so the time spent
    // loading the recording is part of it.
    const double endMs = opt.duration > 0 ? g_startMs + opt.duration * 1000.0 : 0;
    std::string stopReason;

    // start returns false both for a run without pieces and for an index past the last run;
    // comparing with runs.size() tells the two apart for the log. In either case an earlier run
    // has stopped playing.
    const auto startRun = [&](std::size_t run, const std::string& why) {
        if (player.start(run, nowNs())) {
            const replay::ValueRun& r = plan.runs[run];
            say(why + ": streaming the " + std::to_string(r.pieces.size()) + " recorded value piece(s) of "
                + secondsText(r.lengthNs()) + " to " + std::to_string(dataClients.size()) + " client(s)");
        } else {
            say(why + (run < plan.runs.size() ? ": no values were recorded after it"
                                                : ": the recording holds no more values"));
        }
    };

    while (stopReason.empty()) {
        if (g_signal) {
            // The handler stores SIGUSR1 in the other flag, so only SIGINT and SIGTERM can be
            // found here.
            stopReason = g_signal == SIGINT ? "SIGINT" : "SIGTERM";
            break;
        }
        if (endMs > 0 && toolnet::nowMs() >= endMs) {
            stopReason = "duration reached";
            break;
        }

        // Replies whose recorded delay has passed, in request order.
        for (auto it = commandClients.begin(); it != commandClients.end();) {
            bool drop = false;
            // Looking at the front is enough: a reply is never queued with a time earlier than the
            // one before it.
            while (!it->replies.empty() && it->replies.front().atNs <= nowNs()) {
                // A copy, because pop_front destroys the element and the reply is still needed for
                // the send, the log and the effect.
                const ReplayCommandClient::Due due = it->replies.front();
                it->replies.pop_front();
                if (!toolnet::sendAll(it->fd, due.reply.data(), due.reply.size())) {
                    say("cmd " + it->peer + " reply could not be sent");
                    // The loop is left before the effect is applied: an acquisition change the
                    // client was never told about does not take place.
                    drop = true;
                    break;
                }
                say("cmd " + it->peer + " -> " + sim::printable(due.reply) + "   (" + due.note + ")");
                if (due.effect == replay::Acquisition::On) {
                    acquisitionOn = true;
                    leadWaiting = false;
                    ++acquisitionsOn;
                    startRun(acquisitionsOn, "acquisition on #" + std::to_string(acquisitionsOn));
                } else if (due.effect == replay::Acquisition::Off) {
                    acquisitionOn = false;
                    leadWaiting = false;
                    // The test only spares the log line when the run had already played to its
                    // end; stop is called either way.
                    if (player.playing())
                        say("acquisition off: values stopped");
                    player.stop();
                }
            }
            if (drop) {
                toolnet::closeFd(it->fd);
                it = commandClients.erase(it);
            } else {
                ++it;
            }
        }

        // Values due by now, at their recorded offsets within the run.
        if (leadWaiting && !dataClients.empty()) {
            leadWaiting = false;
            startRun(0, "value client connected while acquisition is on");
        }
        // Taken before due(), which ends the playing state as it hands out the last piece.
        // Comparing before and after finds that moment exactly once per run.
        const bool wasPlaying = player.playing();
        for (const replay::ValuePiece* piece : player.due(nowNs())) {
            if (!piece->bytes.empty())
                sendToAll(dataClients, piece->bytes);
            // Pieces come in recorded order, so all values before the close have been handed over.
            // The player goes on: pieces after the close reach whoever has connected by then.
            if (piece->endsConnection) {
                for (DataClient& c : dataClients)
                    toolnet::closeFd(c.fd);
                say("value stream closed as in the recording: " + std::to_string(dataClients.size())
                    + " client(s) closed");
                dataClients.clear();
            }
        }
        if (wasPlaying && !player.playing() && acquisitionOn)
            say("the recorded values of this run are played; no more until acquisition goes off and on again");

        // Rebuilt on each pass, as clients come and go. Slots 0 to 2 are fixed, then come the
        // command clients and the value clients in list order; the loops after poll rely on
        // exactly this order.
        std::vector<pollfd> fds;
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        fds.push_back({commandListener, POLLIN, 0});
        fds.push_back({dataListener, POLLIN, 0});
        for (const ReplayCommandClient& c : commandClients)
            fds.push_back({c.fd, POLLIN, 0});
        // POLLOUT is asked for only while bytes are waiting. An idle socket is nearly always
        // writable, so asking without need would make poll return at once, over and over.
        for (const DataClient& c : dataClients)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});

        // The wait is at most a second and is shortened to the nearest due reply, value piece or
        // end of the run time.
        double waitMs = 1000;
        const std::int64_t now = nowNs();
        for (const ReplayCommandClient& c : commandClients) {
            if (!c.replies.empty())
                waitMs = std::min(waitMs, double(c.replies.front().atNs - now) / 1e6);
        }
        if (player.playing())
            waitMs = std::min(waitMs, double(player.nextDueNs() - now) / 1e6);
        if (endMs > 0)
            waitMs = std::min(waitMs, endMs - toolnet::nowMs());
        // Rounded up to whole milliseconds: 0.2 ms becomes 1, where cutting to 0 would spin until
        // the event is due. Something overdue gives a negative number, which max turns into 0,
        // because poll takes a negative timeout as endless.
        const int r = poll(fds.data(), fds.size(), std::max(0, static_cast<int>(waitMs + 0.999)));
        if (r < 0 && errno != EINTR) {
            std::perror("ombrix-sim: poll");
            stopReason = "poll failed";
            break;
        }
        // On a timeout no socket is ready, and after EINTR revents cannot be used. The next pass
        // looks at the flags and the due times.
        if (r <= 0)
            continue;

        if (fds[0].revents & POLLIN) {
            char drain[16];
            // Emptied completely, or poll would report the pipe again at once. The pipe is
            // non-blocking, so read fails when nothing is left and the loop ends.
            while (read(g_signalPipe[0], drain, sizeof drain) > 0) {
            }
        }
        // First slot after the fixed three. It advances once per client, dropped ones included,
        // and runs on into the value clients, so slot and client stay paired. New connections are
        // accepted only after both loops, as they have no slot yet.
        std::size_t i = 3;
        for (auto it = commandClients.begin(); it != commandClients.end(); ++i) {
            bool drop = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    say("command client " + it->peer + " closed the connection");
                    drop = true;
                } else if (n > 0) {
                    it->splitter.feed(buf, static_cast<std::size_t>(n));
                    std::string request;
                    // One read may hold several requests or only part of one; an unfinished rest
                    // stays in the splitter for the next read.
                    while (it->splitter.pop(&request)) {
                        say("cmd " + it->peer + " <- " + sim::printable(request));
                        const replay::CommandReplay::Answer a = answers.answer(request, acquisitionOn);
                        // After the reply before it, and never sooner than recorded.
                        const std::int64_t now = nowNs();
                        // A delay from a foreign file can be huge, and signed overflow is
                        // undefined, so the room left is compared before adding and the time
                        // saturates.
                        std::int64_t at = a.delayNs > std::numeric_limits<std::int64_t>::max() - now
                            ? std::numeric_limits<std::int64_t>::max()
                            : now + a.delayNs;
                        // Keeps the replies in request order. With an earlier reply due at 80 ms,
                        // a request at 10 ms with a delay of 5 ms would be due at 15 ms and is
                        // moved to 80 ms.
                        if (!it->replies.empty())
                            at = std::max(at, it->replies.back().atNs);
                        it->replies.push_back({at, a.reply, a.note, a.effect});
                    }
                    if (it->splitter.overflow()) {
                        say("cmd " + it->peer + " dropped: too many bytes without \"/>\"");
                        drop = true;
                    }
                }
            }
            if (drop) {
                toolnet::closeFd(it->fd);
                it = commandClients.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = dataClients.begin(); it != dataClients.end(); ++i) {
            bool drop = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[512];
                // Whatever a value client sends is read and thrown away. The read is there to
                // notice the end of the connection, and unread bytes would keep poll from waiting.
                const ssize_t n = recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    say("value client " + it->peer + " closed the connection");
                    drop = true;
                }
            }
            // Room in the socket again: sends the backlog left by an earlier partial send. A
            // client already marked for dropping is passed over.
            if (!drop && (fds[i].revents & POLLOUT) && !flush(*it, 0)) {
                say("value client " + it->peer + " dropped: send failed");
                drop = true;
            }
            if (drop) {
                toolnet::closeFd(it->fd);
                it = dataClients.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[1].revents & POLLIN) {
            std::string peer;
            // Takes connections until acceptClient returns a negative value, so several that
            // arrived together are served in one pass.
            for (int fd; (fd = toolnet::acceptClient(commandListener, &peer)) >= 0;) {
                commandClients.push_back(ReplayCommandClient {fd, peer, {}, {}});
                say("command client " + peer + " connected");
            }
        }
        if (fds[2].revents & POLLIN) {
            std::string peer;
            for (int fd; (fd = toolnet::acceptClient(dataListener, &peer)) >= 0;) {
                // Each recorded piece leaves at once, as it was sent.
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                dataClients.push_back(DataClient {fd, peer, {}});
                // A waiting lead run counts as values to come, since the next pass starts it for
                // this client.
                say("value client " + peer + " connected" + (player.playing() || leadWaiting ? "" : " (no values now)"));
            }
        }
    }

    say("stopping: " + stopReason);
    // The two listeners stay open here; they belong to main, which closes them after the return.
    for (ReplayCommandClient& c : commandClients)
        toolnet::closeFd(c.fd);
    for (DataClient& c : dataClients)
        toolnet::closeFd(c.fd);
    return stopReason == "poll failed" ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    g_startMs = toolnet::nowMs();
    const std::vector<std::string> args(argv + 1, argv + argc);
    sim::Options opt;
    // An empty text means success. Exit codes: 2 for bad arguments or an unusable recording, 1 for
    // a failure of pipe, listener or poll, 0 for a normal end.
    const std::string error = sim::parseArgs(args, &opt);
    if (!error.empty()) {
        std::fprintf(stderr, "ombrix-sim: %s\nTry 'ombrix-sim --help'.\n", error.c_str());
        return 2;
    }
    if (opt.help) {
        std::fputs(sim::usage().c_str(), stdout);
        return 0;
    }
    replay::SensorPlan plan;
    if (!opt.replayFile.empty()) {
        // The recording is read before any port is opened, so a bad file ends the program without
        // a client ever connecting. The capture is released at the end of this block; the plan
        // holds its own copies of the bytes.
        pcapng::Capture capture;
        std::string fileError;
        if (!replay::loadCapture(opt.replayFile, &capture, &fileError)
            || !replay::buildSensorPlan(capture, &plan, &fileError)) {
            std::fprintf(stderr, "ombrix-sim: %s: %s\n", opt.replayFile.c_str(), fileError.c_str());
            return 2;
        }
    }

    // Must come before the handlers are installed, since they write to it. O_NONBLOCK keeps the
    // handler from hanging on a full pipe and lets the drain loops end.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("ombrix-sim: pipe");
        return 1;
    }
    struct sigaction sa = {};
    // sa_flags stays 0, so interrupted calls are not restarted but fail with EINTR, which the
    // loops and flush treat as nothing to do yet.
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string netError;
    int commandListener = toolnet::listenOn(opt.address, opt.commandPort, &netError);
    if (commandListener < 0) {
        std::fprintf(stderr, "ombrix-sim: %s\n", netError.c_str());
        return 1;
    }
    int dataListener = toolnet::listenOn(opt.address, opt.dataPort, &netError);
    if (dataListener < 0) {
        std::fprintf(stderr, "ombrix-sim: %s\n", netError.c_str());
        toolnet::closeFd(commandListener);
        return 1;
    }
    // A replay has its own loop. Everything below generates values and answers instead of playing
    // recorded ones.
    if (!opt.replayFile.empty()) {
        const int rc = runReplay(opt, plan, commandListener, dataListener);
        toolnet::closeFd(commandListener);
        toolnet::closeFd(dataListener);
        return rc;
    }
    say("listening: commands on " + opt.address + ":" + std::to_string(opt.commandPort) + ", values on "
        + opt.address + ":" + std::to_string(opt.dataPort) + ", " + rateText(opt.rate)
        + " records/s while acquisition is on");

    // One state for all command clients: each session is built from it, and the loop reads
    // acquisitionOn from it to start and stop the stream.
    sim::State state;
    sim::SeamGenerator seam(opt.seed, opt.rate);
    std::list<CommandClient> commandClients;
    std::list<DataClient> dataClients;
    bool streaming = false;
    double streamStartMs = 0;
    // Position in the time schedule; it starts again at 0 with each acquisition on. The next
    // counter does not, so counted records keep rising across pauses.
    long long streamed = 0;          // records due since streaming started
    long long counted = 0;           // records of the counted stream so far
    double lastReportMs = 0;
    const double endMs = opt.duration > 0 ? g_startMs + opt.duration * 1000.0 : 0;
    std::string stopReason;

    while (stopReason.empty()) {
        // Read once per pass, so that schedule, report and wait time are all worked out from the
        // same instant.
        const double now = toolnet::nowMs();
        if (g_signal) {
            stopReason = g_signal == SIGINT ? "SIGINT" : "SIGTERM";
            break;
        }
        if (endMs > 0 && now >= endMs) {
            stopReason = "duration reached";
            break;
        }

        // A stream cut inside a record, as a sensor application that dies
        // in the middle of a send leaves it.
        if (g_cutStream) {
            // Cleared before the work, so a signal that comes in during the cut causes another one
            // on the next pass.
            g_cutStream = 0;
            // The cut record is used up: if number 7 is cut, the next full record is number 8. A
            // client that reconnects can see the gap.
            const std::string record = opt.countedRecords ? sim::countedRecordText(counted++) : sim::recordText(seam.next());
            for (DataClient& c : dataClients) {
                // Half of a 21-byte record is 10 bytes, without its end. It is appended behind any
                // backlog, so it is the last thing in the stream.
                c.out += record.substr(0, record.size() / 2);
                flush(c, 0);
                toolnet::closeFd(c.fd);
            }
            say("value stream cut inside a record: " + std::to_string(dataClients.size()) + " client(s) closed");
            dataClients.clear();
        }

        // Streaming follows the acquisition state, on a fixed schedule.
        if (state.acquisitionOn != streaming) {
            streaming = state.acquisitionOn;
            streamStartMs = now;
            streamed = 0;
            lastReportMs = now;
            say(streaming ? "streaming values to " + std::to_string(dataClients.size()) + " client(s)"
                          : "streaming stopped");
        }
        if (streaming) {
            // The 1 makes the first record due at once. At 50 records/s the count is 1 from 0 ms,
            // 2 from 20 ms and 3 from 40 ms.
            long long due = static_cast<long long>((now - streamStartMs) * opt.rate / 1000.0) + 1;
            // After a stall, skip ahead rather than send a burst.
            if (due - streamed > static_cast<long long>(opt.rate) + 1)
                streamed = due - 1;
            std::string chunk;
            // Built once and sent to all, so each client sees the same records. Records are also
            // generated while nobody is connected; a late client joins the stream where it is.
            for (; streamed < due; ++streamed)
                chunk += opt.countedRecords ? sim::countedRecordText(counted++) : sim::recordText(seam.next());
            if (!chunk.empty()) {
                for (auto it = dataClients.begin(); it != dataClients.end();) {
                    it->out += chunk;
                    if (it->out.size() > kMaxBacklog || !flush(*it, opt.chunkBytes)) {
                        say("value client " + it->peer + " dropped: "
                            + (it->out.size() > kMaxBacklog ? "not reading" : "send failed"));
                        toolnet::closeFd(it->fd);
                        it = dataClients.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            // Skipped records are part of this number, since streamed follows the schedule and not
            // the sends.
            if (now - lastReportMs >= 5000) {
                say("values: " + std::to_string(streamed) + " records since acquisition on, "
                    + std::to_string(dataClients.size()) + " client(s)");
                lastReportMs = now;
            }
        }

        std::vector<pollfd> fds;
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        fds.push_back({commandListener, POLLIN, 0});
        fds.push_back({dataListener, POLLIN, 0});
        for (const CommandClient& c : commandClients)
            fds.push_back({c.fd, POLLIN, 0});
        for (const DataClient& c : dataClients)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});

        double waitMs = 1000;
        // The moment the next record falls due: with 3 streamed at 50 records/s that is 60 ms
        // after the start, just when due becomes 4.
        if (streaming)
            waitMs = std::min(waitMs, streamStartMs + streamed * 1000.0 / opt.rate - now);
        if (endMs > 0)
            waitMs = std::min(waitMs, endMs - now);
        const int r = poll(fds.data(), fds.size(), std::max(0, static_cast<int>(waitMs + 0.999)));
        if (r < 0 && errno != EINTR) {
            std::perror("ombrix-sim: poll");
            stopReason = "poll failed";
            break;
        }
        if (r <= 0)
            continue;

        if (fds[0].revents & POLLIN) {
            char drain[16];
            while (read(g_signalPipe[0], drain, sizeof drain) > 0) {
            }
        }
        std::size_t i = 3;
        for (auto it = commandClients.begin(); it != commandClients.end(); ++i) {
            bool drop = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    say("command client " + it->peer + " closed the connection");
                    drop = true;
                } else if (n > 0) {
                    // Unlike in a replay, the answers go out at once, within the pass that read
                    // the request. A step may also say that no reply is sent or that the
                    // connection ends, which lets the simulator play a sensor that misbehaves.
                    for (const sim::CommandSession::Step& step : it->session.feed(buf, static_cast<std::size_t>(n))) {
                        say("cmd " + it->peer + " <- " + sim::printable(step.request));
                        if (step.send) {
                            if (!toolnet::sendAll(it->fd, step.reply.data(), step.reply.size())) {
                                say("cmd " + it->peer + " reply could not be sent");
                                drop = true;
                                break;
                            }
                            say("cmd " + it->peer + " -> " + step.reply + "   (" + step.note + ")");
                        } else {
                            say("cmd " + it->peer + " no reply (" + step.note + ")");
                        }
                        if (step.close) {
                            say("cmd " + it->peer + " closing the connection");
                            drop = true;
                        }
                    }
                    // Looked at after the steps, so complete requests in the same read are still
                    // answered before the client is dropped.
                    if (it->session.overflow()) {
                        say("cmd " + it->peer + " dropped: too many bytes without \"/>\"");
                        drop = true;
                    }
                }
            }
            if (drop) {
                toolnet::closeFd(it->fd);
                it = commandClients.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = dataClients.begin(); it != dataClients.end(); ++i) {
            bool drop = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[512];
                const ssize_t n = recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    say("value client " + it->peer + " closed the connection");
                    drop = true;
                }
            }
            if (!drop && (fds[i].revents & POLLOUT) && !flush(*it, opt.chunkBytes)) {
                say("value client " + it->peer + " dropped: send failed");
                drop = true;
            }
            if (drop) {
                toolnet::closeFd(it->fd);
                it = dataClients.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[1].revents & POLLIN) {
            std::string peer;
            for (int fd; (fd = toolnet::acceptClient(commandListener, &peer)) >= 0;) {
                commandClients.push_back(CommandClient {fd, peer, sim::CommandSession(opt, state)});
                say("command client " + peer + " connected");
            }
        }
        if (fds[2].revents & POLLIN) {
            std::string peer;
            for (int fd; (fd = toolnet::acceptClient(dataListener, &peer)) >= 0;) {
                // Without TCP_NODELAY the kernel may merge small pieces into one segment, and the
                // bridge would not see the split that chunkBytes asks for. With whole records the
                // merging does no harm, so the option is left alone.
                if (opt.chunkBytes > 0) {
                    // Each piece leaves at once instead of waiting to be merged.
                    const int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                }
                dataClients.push_back(DataClient {fd, peer, {}});
                say("value client " + peer + " connected" + (streaming ? "" : " (acquisition off: no values yet)"));
            }
        }
    }

    say("stopping: " + stopReason);
    for (CommandClient& c : commandClients)
        toolnet::closeFd(c.fd);
    for (DataClient& c : dataClients)
        toolnet::closeFd(c.fd);
    toolnet::closeFd(commandListener);
    toolnet::closeFd(dataListener);
    // Only a failed poll counts as an error; a signal or the end of the duration is a normal stop.
    return stopReason == "poll failed" ? 1 : 0;
}
