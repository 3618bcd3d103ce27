// Small POSIX socket helpers for the tools: IPv4 only, every wait bounded.
#pragma once

#include <cstdint>
#include <string>

namespace toolnet {

// Milliseconds on the monotonic clock.
double nowMs();

// A listening, non-blocking socket on address:port; -1 with *error on failure.
int listenOn(const std::string& address, int port, std::string* error);

// A non-blocking accept; -1 when nothing is waiting. *peer gets "a.b.c.d:port".
int acceptClient(int listener, std::string* peer);

// Connects within timeoutMs; returns a blocking socket or -1 with *error.
int connectWithin(const std::string& address, int port, int timeoutMs, std::string* error);

enum class ReadResult { Complete, Timeout, Closed, Failed, Interrupted };
// Reads exactly len bytes unless the time runs out, the peer closes or
// *stop becomes true; *got tells how many arrived.
ReadResult readExactly(int fd, std::uint8_t* buf, int len, int timeoutMs, int* got,
                       const volatile bool* stop = nullptr);

// Sends all bytes without raising SIGPIPE, waiting up to 1 s whenever the
// send buffer is full; false on failure.
bool sendAll(int fd, const void* data, std::size_t len);

void closeFd(int& fd);

} // namespace toolnet
