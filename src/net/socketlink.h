// The small socket surface the worker loops are written against: plain int
// descriptors, -1 for none or failure, and bounded waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

namespace net {

enum class ConnectStep {
    Connected,
    NoSocket,      // socket() failed
    ConnectFailed, // connect() failed other than with EINPROGRESS
    WaitFailed,    // not writable within the limit, or select() failed
    PendingError,  // SO_ERROR non-zero, or the query failed
};

struct ConnectOutcome {
    ConnectStep step = ConnectStep::NoSocket;
    SOCKET socket = INVALID_SOCKET;  // open and blocking only when Connected
    unsigned long long pendingError = 0;
    int queryResult = 0;
    int errnoValue = 0;
};

// The one way both client links connect: IPv4 only, non-blocking connect,
// wait up to timeoutMs for writability, pending error, back to blocking.
// An address text that is not dotted IPv4 fails as PendingError (EINVAL)
// without contacting anything: it would otherwise mean the broadcast address.
ConnectOutcome connectWithin(const std::string& dottedIp, std::uint16_t port, int timeoutMs = 1000);

enum class Wait { Ready, Timeout, Failed };
Wait waitReadable(SOCKET s, int timeoutMs);

// Reads once, waiting at most totalMs for data and looking at exitFlag once a
// second. Returns recv's result, or -1 when the time ran out or exit was asked.
// A negative totalMs sets no overall limit; only exitFlag ends the wait then.
int recvBounded(SOCKET s, char* buffer, int size, int totalMs, const std::atomic<bool>& exitFlag);

void closeSocket(SOCKET& s);

} // namespace net
