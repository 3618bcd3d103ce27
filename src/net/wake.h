// A wake-up that poll() can wait on beside sockets: an eventfd. Signalling
// it is one write and safe from any thread; it stays readable until it is
// cleared, so a signal sent before the wait starts is never missed.
#pragma once

namespace net {

class Wake
{
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void signal();
    void clear();
    bool signalled() const; // without clearing it
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace net
