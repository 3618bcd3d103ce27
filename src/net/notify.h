// The service manager's notification socket (systemd's NOTIFY_SOCKET): one
// datagram per message, "READY=1", "STATUS=...", "WATCHDOG=1" and the like,
// several lines allowed in one. Written by hand; nothing here ever blocks.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>

namespace net {

// The address NOTIFY_SOCKET names: "/path" or "@abstract" (the '@' stands
// for the leading NUL byte). Anything else, or a name that does not fit a
// sockaddr_un, is no address.
struct NotifyAddress {
    sockaddr_un address {};
    socklen_t length = 0;
};
std::optional<NotifyAddress> parseNotifySocket(const std::string& text);

class Notifier
{
public:
    Notifier() = default; // sends nothing
    explicit Notifier(const NotifyAddress& address);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    bool active() const { return m_fd >= 0; }
    // One datagram, from any thread. A full queue at the service manager
    // loses the message rather than wait: false then.
    bool send(const std::string& message) const;

private:
    int m_fd = -1;
    NotifyAddress m_to;
};

} // namespace net
