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

// What a second start sends to the running bridge.
constexpr char kShowRequest[] = "show\n";
// A caller that connects and says nothing is not waited for.
constexpr int kCallerWaitMs = 200;

socklen_t abstractAddress(std::uint16_t port, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Abstract: a leading NUL, no file.
    const std::string text = PortClaim::name(port).substr(1);
    std::memcpy(address.sun_path + 1, text.data(), text.size());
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

bool PortClaim::takeCaller()
{
    if (m_fd < 0)
        return false;
    const int caller = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0)
        return false;
    char request[sizeof kShowRequest] = {};
    pollfd p {caller, POLLIN, 0};
    ssize_t n = 0;
    if (::poll(&p, 1, kCallerWaitMs) > 0)
        n = ::recv(caller, request, sizeof request - 1, MSG_DONTWAIT);
    ::close(caller);
    return n == ssize_t(sizeof kShowRequest - 1) && std::memcmp(request, kShowRequest, size_t(n)) == 0;
}

} // namespace net
