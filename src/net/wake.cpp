/*
 * An eventfd's count serves as a flag that poll() can watch; the supervisor's question and the
 * loop's answer travel over it.
 */
#include "net/wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace net {

Wake::Wake()
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Wake::~Wake()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Wake::signal()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void Wake::clear()
{
    std::uint64_t count = 0;
    // One read resets the count however many signals came; with none it fails at once.
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
}

bool Wake::signalled() const
{
    pollfd p {m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

} // namespace net

namespace net {

void Liveness::ask()
{
    // Dropped before the signal, or a quick answer could be erased here.
    m_alive = false;
    m_asked = true;
    m_wake.signal();
    if (m_nudge)
        m_nudge();
}

void Liveness::answer()
{
    // Cleared before the answer: a question asked meanwhile stays signalled.
    m_asked = false;
    m_wake.clear();
    m_alive = true;
}

} // namespace net
