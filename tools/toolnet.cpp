/*
 * Opens, accepts and connects IPv4 TCP sockets and moves bytes over them. connectWithin and
 * readExactly turn their timeout into one deadline on the monotonic clock and work out the time
 * left before each poll, so interruptions and partial reads don't extend it. Sockets from listenOn
 * and acceptClient are non-blocking, those from connectWithin blocking; readExactly and sendAll
 * handle both. The caller owns a returned descriptor, while failure paths close theirs first.
 */
#include "toolnet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace toolnet {

namespace {

// The cast keeps 16 bits, so port must be within 0..65535; the result is false when the address
// isn't dotted IPv4.
bool makeAddress(const std::string& address, int port, sockaddr_in* sa)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, address.c_str(), &sa->sin_addr) == 1;
}

void setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

} // namespace

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int listenOn(const std::string& address, int port, std::string* error)
{
    sockaddr_in sa;
    if (!makeAddress(address, port, &sa)) {
        *error = "not an IPv4 address: " + address;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    // Has to be set before bind; it lets a restarted tool take the port while old connections are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    setBlocking(fd, false);
    return fd;
}

int acceptClient(int listener, std::string* peer)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    // On Linux an accepted socket doesn't inherit O_NONBLOCK from the listener, so it is asked for
    // here.
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return -1;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    *peer = std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
    return fd;
}

int connectWithin(const std::string& address, int port, int timeoutMs, std::string* error)
{
    sockaddr_in sa;
    if (!makeAddress(address, port, &sa)) {
        *error = "not an IPv4 address: " + address;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const std::string where = address + ":" + std::to_string(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // A non-blocking connect normally reports EINPROGRESS, and its outcome comes later through
        // poll; other errors end the attempt here.
        if (errno != EINPROGRESS) {
            *error = "cannot connect to " + where + ": " + std::strerror(errno);
            close(fd);
            return -1;
        }
        pollfd p {fd, POLLOUT, 0};
        const double deadline = nowMs() + timeoutMs;
        int r = 0;
        do {
            const double left = deadline - nowMs();
            // The cast drops the fraction, so 1 is added: with 0.4 ms left poll waits 1 ms instead
            // of returning at once.
            r = poll(&p, 1, left > 0 ? static_cast<int>(left) + 1 : 0);
        } while (r < 0 && errno == EINTR && nowMs() < deadline);
        if (r <= 0) {
            *error = "no connection to " + where + " within " + std::to_string(timeoutMs) + " ms";
            close(fd);
            return -1;
        }
        // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            *error = "cannot connect to " + where + ": " + std::strerror(soError ? soError : errno);
            close(fd);
            return -1;
        }
    }
    setBlocking(fd, true);
    return fd;
}

// Each round waits for data and takes what is there: with len 8 and 3 bytes in, the next recv asks
// for 5 at buf + 3. After a result other than Complete, the first *got bytes of buf are valid and
// already gone from the socket.
ReadResult readExactly(int fd, std::uint8_t* buf, int len, int timeoutMs, int* got, const volatile bool* stop)
{
    *got = 0;
    const double deadline = nowMs() + timeoutMs;
    while (*got < len) {
        if (stop && *stop)
            return ReadResult::Interrupted;
        const double left = deadline - nowMs();
        if (left <= 0)
            return ReadResult::Timeout;
        pollfd p {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left) + 1);
        if (r < 0) {
            // A signal ends poll early; going round again checks *stop at once, then the deadline.
            if (errno == EINTR)
                continue;
            return ReadResult::Failed;
        }
        if (r == 0)
            continue;
        // MSG_DONTWAIT keeps all waiting in poll; without it a blocking socket could hang here
        // past the deadline after a false readiness report.
        const ssize_t n = recv(fd, buf + *got, static_cast<std::size_t>(len - *got), MSG_DONTWAIT);
        if (n == 0)
            return ReadResult::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return ReadResult::Failed;
        }
        *got += static_cast<int>(n);
    }
    return ReadResult::Complete;
}

bool sendAll(int fd, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A non-blocking socket with a full send buffer gets a second.
            pollfd w {fd, POLLOUT, 0};
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && poll(&w, 1, 1000) > 0)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Leaves -1 behind, so a second call does nothing and can't close a descriptor number reused
// since.
void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace toolnet
