/*
 * The parsed address is kept beside an unconnected datagram socket, and send() passes it to
 * sendto() for each message. When the socket could not be made, send() returns false without
 * trying.
 */
#include "net/notify.h"

#include <cstddef>
#include <cstring>
#include <unistd.h>

namespace net {

std::optional<NotifyAddress> parseNotifySocket(const std::string& text)
{
    if (text.size() < 2 || (text[0] != '/' && text[0] != '@'))
        return std::nullopt;
    // The kernel would end a path at an inner NUL and so reach another name.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    NotifyAddress out;
    out.address.sun_family = AF_UNIX;
    const bool abstract = text[0] == '@';
    // A path needs room for its NUL; an abstract name is counted, not ended.
    if (text.size() + (abstract ? 0 : 1) > sizeof out.address.sun_path)
        return std::nullopt;
    std::memcpy(out.address.sun_path, text.data(), text.size());
    if (abstract)
        out.address.sun_path[0] = '\0';
    // The length tells the kernel where an abstract name ends: "@ab" counts 3 bytes after the
    // offset, "/ab" counts 4 with its NUL.
    out.length = socklen_t(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
    return out;
}

Notifier::Notifier(const NotifyAddress& address)
    : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    , m_to(address)
{
}

Notifier::~Notifier()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Notifier::send(const std::string& message) const
{
    if (m_fd < 0)
        return false;
    return ::sendto(m_fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&m_to.address), m_to.length)
        == ssize_t(message.size());
}

} // namespace net
