/*
 * Opens, waits on, reads, writes and closes TCP sockets for loops that must also notice an exit
 * wake and answer a liveness question. The bounded waits go through pollAnswering(), which adds
 * the liveness wake behind the caller's descriptors and hides it from the result. Exit is judged
 * by each caller from its own poll entry, and the wake is left signalled so that later waits end
 * too. Sockets are blocking outside the connect itself, so the sends pass MSG_DONTWAIT and do
 * their waiting in poll(). Failures come back as values, often with errno, which is why it is
 * saved before a close.
 */
#include "net/socketlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

// poll() on p[0..n), with the liveness wake in the same wait at p[n] (the
// caller leaves room for it): a question is answered and the wait goes on
// for the time that is left. Returns what poll() would for p[0..n).
int pollAnswering(pollfd* p, int n, int timeoutMs, Liveness* alive)
{
    if (!alive)
        return ::poll(p, nfds_t(n), timeoutMs);
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps repeated liveness questions from stretching the wait: with 1000 ms
    // and a question after 400, the next poll gets about 600. Zero and negative timeouts go to
    // poll() unchanged and do not use it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left = timeoutMs;
        if (timeoutMs > 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms > 0 ? int(ms) : 0;
        }
        p[n] = {alive->wake().fd(), POLLIN, 0};
        int ready = ::poll(p, nfds_t(n + 1), left);
        if (ready <= 0)
            return ready;
        // The liveness wake is taken out of the count. If it was the only one ready, the count
        // falls to 0 and the loop polls again, unless no time was left.
        if (p[n].revents & POLLIN) {
            alive->answer();
            --ready;
        }
        if (ready > 0 || left == 0)
            return ready;
    }
}

} // namespace

ConnectOutcome connectWithin(const std::string& dottedIp, std::uint16_t port, int timeoutMs, Wakes wakes)
{
    const Wake* wake = wakes.exit;
    ConnectOutcome out;
    // Close-on-exec: programs that the bridge starts must not hold its links.
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == INVALID_SOCKET) {
        out.step = ConnectStep::NoSocket;
        out.errnoValue = errno;
        return out;
    }

    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    // inet_addr would turn unreadable text into 255.255.255.255; such an
    // address is refused here rather than tried.
    if (::inet_aton(dottedIp.c_str(), &server.sin_addr) == 0) {
        closeSocket(s);
        out.step = ConnectStep::PendingError;
        out.pendingError = EINVAL;
        out.queryResult = 0;
        out.errnoValue = EINVAL;
        return out;
    }

    int opt = 1;
    ::ioctl(s, FIONBIO, &opt);
    if (::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == SOCKET_ERROR && errno != EINPROGRESS) {
        out.step = ConnectStep::ConnectFailed;
        // Saved before closeSocket(), as close() may overwrite errno.
        out.errnoValue = errno;
        closeSocket(s);
        return out;
    }

    // Without an exit wake the descriptor is -1, which poll() skips. The third entry is the room
    // pollAnswering() needs for the liveness wake.
    pollfd p[3] = {{s, POLLOUT, 0}, {wake ? wake->fd() : -1, POLLIN, 0}, {}};
    int ready = pollAnswering(p, 2, timeoutMs, wakes.alive);
    // If the socket and the exit wake are ready together, the connection wins. The wake alone
    // becomes 0 here and is reported as WaitFailed with errno value 0, just like a time-out.
    if (ready > 0 && !(p[0].revents & (POLLOUT | POLLERR | POLLHUP)))
        ready = 0; // woken for exit
    if (ready <= 0) {
        out.step = ConnectStep::WaitFailed;
        out.errnoValue = ready < 0 ? errno : 0;
        closeSocket(s);
        return out;
    }

    opt = 0;
    ::ioctl(s, FIONBIO, &opt);

    // A socket also turns writable when its connect failed, so only SO_ERROR tells success from a
    // refusal.
    int error = 0;
    socklen_t len = sizeof error;
    const int retval = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
    out.errnoValue = errno;
    if (retval != 0 || error != 0) {
        out.step = ConnectStep::PendingError;
        out.pendingError = static_cast<unsigned int>(error);
        out.queryResult = retval;
        closeSocket(s);
        return out;
    }

    out.step = ConnectStep::Connected;
    out.socket = s;
    return out;
}

Wait waitReadable(SOCKET s, int timeoutMs, Wakes wakes)
{
    const Wake* wake = wakes.exit;
    // A negative descriptor is ignored by poll(): only the wakes are waited for.
    pollfd p[3] = {{s, POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}, {}};
    const int ready = pollAnswering(p, 2, timeoutMs, wakes.alive);
    // An interrupted wait counts as a time-out, so Timeout can come before timeoutMs has passed. A
    // caller with a limit of its own must look at the clock, as recvBounded() does.
    if (ready < 0)
        return errno == EINTR ? Wait::Timeout : Wait::Failed;
    if (ready == 0)
        return Wait::Timeout;
    // Exit comes before data, so a peer that never stops sending cannot hold off the end of the
    // loop.
    if (wake && (p[1].revents & POLLIN))
        return Wait::Woken;
    // A hang-up or socket error is "readable" too: the read that follows reports it.
    return Wait::Ready;
}

Wait waitAny(Watch* watches, int count, int timeoutMs, Wakes wakes)
{
    const Wake* wake = wakes.exit;
    constexpr int kMost = 16;
    pollfd p[kMost + 2];
    const int n = count < kMost ? count : kMost;
    for (int i = 0; i < n; ++i) {
        // Reset before the wait, because the returns for Timeout, Failed and Woken leave the flags
        // as they are here.
        watches[i].ready = false;
        p[i] = {watches[i].socket, short(watches[i].hangUpOnly ? POLLRDHUP : POLLIN), 0};
    }
    p[n] = {wake ? wake->fd() : -1, POLLIN, 0};
    const int ready = pollAnswering(p, n + 1, timeoutMs, wakes.alive);
    if (ready < 0)
        return errno == EINTR ? Wait::Timeout : Wait::Failed;
    if (ready == 0)
        return Wait::Timeout;
    if (wake && (p[n].revents & POLLIN))
        return Wait::Woken;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        // Hang-ups and errors count as ready: the next call on the socket reports them.
        watches[i].ready = p[i].revents != 0;
        any = any || watches[i].ready;
    }
    return any ? Wait::Ready : Wait::Timeout;
}

Accepted acceptPeer(SOCKET listenSocket)
{
    Accepted out;
    sockaddr_in peer {};
    socklen_t size = sizeof peer;
    // On Linux the new socket does not inherit non-blocking mode from the listening one, so it
    // starts out blocking.
    const SOCKET s = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (s == INVALID_SOCKET) {
        out.errnoValue = errno;
        // Gone before it was taken, or taken by nobody else but not there:
        // the listening socket is still good.
        const bool transient = out.errnoValue == EAGAIN || out.errnoValue == EWOULDBLOCK
            || out.errnoValue == ECONNABORTED || out.errnoValue == EINTR || out.errnoValue == EPROTO;
        out.step = transient ? AcceptStep::Nothing : AcceptStep::Failed;
        return out;
    }
    out.step = AcceptStep::Accepted;
    out.socket = s;
    out.address = ntohl(peer.sin_addr.s_addr);
    out.port = ntohs(peer.sin_port);
    return out;
}

Sent sendNow(SOCKET s, const char* data, int len)
{
    const ssize_t n = ::send(s, data, size_t(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == len)
        return Sent::All;
    // A short count is WouldBlock as well: with 300 of 500 bytes taken, the peer would see a torn
    // message, and nothing here sends the rest.
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return Sent::WouldBlock;
    return Sent::Failed;
}

bool sendWithin(SOCKET s, const char* data, int len, int totalMs, Wakes wakes)
{
    const Wake* wake = wakes.exit;
    using Clock = std::chrono::steady_clock;
    // One limit for the whole of data: bytes that get through do not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    int done = 0;
    while (done < len) {
        // Sends first and polls only when the buffer is full, so the usual case costs one call.
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        const ssize_t n = ::send(s, data + done, size_t(len - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p[3] = {{s, POLLOUT, 0}, {wake ? wake->fd() : -1, POLLIN, 0}, {}};
        // A time-out is not a failure yet: the loop tries one more send, and only if that finds no
        // room does the check above set ETIMEDOUT.
        if (pollAnswering(p, 2, int(left), wakes.alive) < 0 && errno != EINTR)
            return false;
        if (wake && (p[1].revents & POLLIN)) {
            errno = EINTR;
            return false;
        }
    }
    return true;
}

void limitSendBuffer(SOCKET s, int bytes)
{
    // The kernel doubles the value for its own bookkeeping.
    const int half = bytes / 2;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
}

std::string peerText(std::uint32_t address, std::uint16_t port)
{
    // The address is in host byte order, so the top byte is the first number on any machine.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "."
        + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + ":" + std::to_string(port);
}

void closeAbortive(SOCKET& s)
{
    if (s == INVALID_SOCKET)
        return;
    // Linger on with zero seconds makes close() discard unsent data and send a reset.
    linger hard {1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeSocket(s);
}

int recvBounded(SOCKET s, char* buffer, int size, int totalMs, const std::atomic<bool>& exitFlag, Wakes wakes)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs < 0 ? 0 : totalMs);
    for (;;) {
        // Waits in slices of at most a second, so that exitFlag is noticed without a wake: 2500 ms
        // becomes 1000, 1000 and about 500.
        int slice = 1000;
        if (totalMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < slice)
                slice = left > 0 ? int(left) : 0;
        }
        switch (waitReadable(s, slice, wakes)) {
        case Wait::Ready:
            // Returns 0 when the peer closed, which callers must tell apart from the -1 for a
            // time-out or exit.
            return int(::recv(s, buffer, size_t(size), 0));
        case Wait::Failed:
        case Wait::Woken:
            return SOCKET_ERROR;
        case Wait::Timeout:
            break;
        }
        if (exitFlag)
            return SOCKET_ERROR;
        // The clock decides, not the Timeout result, since a signal can end a slice early.
        if (totalMs >= 0 && Clock::now() >= deadline)
            return SOCKET_ERROR;
    }
}

void setKeepAlive(SOCKET s, int idleS, int count, int intervalS, int userTimeoutMs)
{
    // With the defaults a silent, vanished host is given up after about 3 + 3 * 1 = 6 seconds.
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
    if (userTimeoutMs > 0)
        ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

Idle waitIdle(SOCKET s, const Wake& a, const Wake& b, int timeoutMs, Liveness* alive)
{
    // POLLIN is left out for the socket on purpose: unread bytes would end the wait at once, again
    // and again.
    pollfd p[4] = {{s, POLLRDHUP, 0}, {a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}, {}};
    const int ready = pollAnswering(p, 3, timeoutMs, alive);
    // A failed or interrupted poll is reported as Timeout too, so callers should not take it as
    // proof that timeoutMs has passed.
    if (ready <= 0)
        return Idle::Timeout;
    // The lost connection is looked at first, so it wins over a wake signalled at the same moment.
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return Idle::PeerGone;
    return Idle::Woken;
}

std::string endReason(SOCKET s)
{
    // Reading SO_ERROR also clears it, so ask once per connection: a second call would find 0 and
    // say "peer closed".
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    return reasonText(error);
}

std::string reasonText(int error)
{
    switch (error) {
    case 0:
        return "peer closed";
    case ETIMEDOUT:
        return "keep-alive: no answer from the host";
    case ECONNRESET:
    case EPIPE:
        return "reset by peer";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "host unreachable";
    default:
        return "socket error " + std::to_string(error);
    }
}

bool pause(int timeoutMs, const Wake& wake, Liveness* alive)
{
    pollfd p[2] = {{wake.fd(), POLLIN, 0}, {}};
    // An error or a signal gives false like a time-out, so the pause may be shorter than asked.
    return pollAnswering(p, 1, timeoutMs, alive) > 0;
}

void closeSocket(SOCKET& s)
{
    if (s != INVALID_SOCKET)
        ::close(s);
    // The caller's variable is reset through the reference, so a second close does nothing and
    // cannot hit a descriptor number that has since been reused.
    s = INVALID_SOCKET;
}

std::string connectFailureText(const ConnectOutcome& outcome, const ConnectTexts& texts)
{
    switch (outcome.step) {
    case ConnectStep::Connected:
        break;
    case ConnectStep::NoSocket:
        return texts.noSocket;
    case ConnectStep::ConnectFailed:
        return texts.connectFailed;
    case ConnectStep::WaitFailed:
        return texts.waitFailed;
    case ConnectStep::PendingError:
        // An unreadable address, for example, ends in "22 0 22": EINVAL as pending error, a query
        // result of 0, and EINVAL again.
        return texts.pendingError + std::to_string(outcome.pendingError) + " " + std::to_string(outcome.queryResult)
            + " " + std::to_string(outcome.errnoValue) + "\n";
    }
    return {};
}

Ends ends(SOCKET s)
{
    Ends out;
    sockaddr_in a {};
    socklen_t size = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0 && a.sin_family == AF_INET) {
        out.localAddress = ntohl(a.sin_addr.s_addr);
        out.localPort = ntohs(a.sin_port);
    }
    // getsockname() wrote the length it used into size, so it is set again for the second call.
    size = sizeof a;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &size) == 0 && a.sin_family == AF_INET) {
        out.peerAddress = ntohl(a.sin_addr.s_addr);
        out.peerPort = ntohs(a.sin_port);
    }
    return out;
}

// The descriptor comes by value: the caller's copy keeps its number and must not be used
// afterwards. A line that cannot be queued at once is dropped, and the socket is closed all the
// same.
void answerAndClose(int socket, const std::string& line)
{
    if (socket < 0)
        return;
    (void)::send(socket, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(socket);
}

} // namespace net
