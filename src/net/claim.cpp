/*
 * Uses a Unix socket name derived from the robot port both as a lock that one process at a time
 * can hold and as a small request channel to its holder. The constructor either binds the name and
 * listens, or connects to the holder and asks it to show itself. The holder calls takeCaller when
 * its socket turns readable, which sorts the request and closes the connection or, for a
 * recording, passes it on open. askForRecording is the asking side of that last exchange.
 */
#include "net/claim.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace net {

namespace {

// What a second start sends to the running bridge, and what --save-recording does.
constexpr char kShowRequest[] = "show\n";
constexpr char kSaveRequest[] = "save-recording\n";
// A caller that connects and says nothing is not waited for.
constexpr int kCallerWaitMs = 200;

socklen_t abstractAddress(std::uint16_t port, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Abstract: a leading NUL, no file.
    const std::string text = PortClaim::name(port).substr(1);
    std::memcpy(address.sun_path + 1, text.data(), text.size());
    // The kernel compares abstract names over exactly this length, so sizeof address would name a
    // different socket. For port 5020 the text has 38 characters, and the length is the offset of
    // sun_path plus 39.
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + text.size());
}

} // namespace

std::string PortClaim::name(std::uint16_t robotPort)
{
    return "@ombrixYaskawaInterface.robot-port." + std::to_string(robotPort);
}

PortClaim::PortClaim(std::uint16_t robotPort)
{
    sockaddr_un address;
    const socklen_t length = abstractAddress(robotPort, address);
    // A holder that is just ending frees the name between our bind and our
    // connect: a few tries settle it either way.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        // The name goes with the last descriptor on the socket, even after a crash, so no stale
        // lock needs removing.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) {
            m_fd = fd;
            return;
        }
        ::close(fd);

        const int caller = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (caller < 0)
            return;
        if (::connect(caller, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            // The holder's credentials as they were when it began to listen.
            ucred peer {};
            socklen_t size = sizeof peer;
            if (::getsockopt(caller, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
                m_holder = peer.pid;
            // True only if all 5 bytes were queued; the terminating NUL is not sent.
            m_askedToShow = ::send(caller, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL | MSG_DONTWAIT)
                == ssize_t(sizeof kShowRequest - 1);
            ::close(caller);
            return;
        }
        ::close(caller);
    }
}

PortClaim::~PortClaim()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

PortClaim::Caller PortClaim::takeCaller()
{
    Caller out;
    if (m_fd < 0)
        return out;
    // The listening socket is non-blocking, so a wake-up without a pending caller returns here at
    // once.
    const int caller = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0)
        return out;
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(caller, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
        out.uid = peer.uid;
        out.pid = peer.pid;
    }
    char request[sizeof kSaveRequest] = {};
    pollfd p {caller, POLLIN, 0};
    ssize_t n = 0;
    // Runs on the GUI thread through the notifier, so this wait bounds how long a silent caller
    // can hold up the window.
    if (::poll(&p, 1, kCallerWaitMs) > 0)
        n = ::recv(caller, request, sizeof request - 1, MSG_DONTWAIT);
    const std::string asked(request, n > 0 ? size_t(n) : 0);
    if (asked == kSaveRequest) {
        out.ask = Caller::Ask::SaveRecording;
        // Ownership of the descriptor moves to the receiver, which must answer and close it.
        out.socket = caller;
        return out;
    }
    if (asked == kShowRequest)
        out.ask = Caller::Ask::Show;
    ::close(caller);
    return out;
}

PortClaim::Answer PortClaim::askForRecording(std::uint16_t robotPort, int timeoutMs, std::string* reply)
{
    sockaddr_un address;
    const socklen_t length = abstractAddress(robotPort, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Answer::NoBridge;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return Answer::NoBridge;
    }
    if (::send(fd, kSaveRequest, sizeof kSaveRequest - 1, MSG_NOSIGNAL) != ssize_t(sizeof kSaveRequest - 1)) {
        ::close(fd);
        return Answer::NoAnswer;
    }
    // One line, then the bridge closes.
    std::string text;
    char buffer[512];
    // The time-out applies to each wait, not to the whole exchange; 64 reads cap the text at 32
    // KiB.
    for (int reads = 0; reads < 64 && text.find('\n') == std::string::npos; ++reads) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    const std::size_t end = text.find('\n');
    if (end == std::string::npos)
        return Answer::NoAnswer;
    *reply = text.substr(0, end);
    // A refusal or an error line counts as Answered too; only the text tells them apart.
    return Answer::Answered;
}

} // namespace net
