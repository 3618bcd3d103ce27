// The small socket surface the worker loops are written against: plain int
// descriptors, -1 for none or failure, and bounded waits.
#pragma once

#include "net/wake.h"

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

// Each client link words a failed attempt in its own debug-log text.
struct ConnectTexts {
    const char* noSocket;
    const char* connectFailed;
    const char* waitFailed;
    const char* pendingError; // followed by the pending error, result and errno
};
// The debug-log message for an attempt that failed; empty when it connected.
std::string connectFailureText(const ConnectOutcome& outcome, const ConnectTexts& texts);

// The one way both client links connect: IPv4 only, non-blocking connect,
// wait up to timeoutMs for writability, pending error, back to blocking.
// An address text that is not dotted IPv4 fails as PendingError (EINVAL)
// without contacting anything: it would otherwise mean the broadcast address.
// A signalled exit wake ends the wait at once, as a wait failure; the
// liveness wake is answered meanwhile (so for every wait below).
ConnectOutcome connectWithin(const std::string& dottedIp, std::uint16_t port, int timeoutMs = 1000,
                             Wakes wakes = {});

// Woken: the exit wake was signalled (it is left signalled). A negative
// timeout waits until the socket or the exit wake is ready.
enum class Wait { Ready, Timeout, Failed, Woken };
Wait waitReadable(SOCKET s, int timeoutMs, Wakes wakes = {});

// Reads once, waiting at most totalMs for data. Returns recv's result, or -1
// when the time ran out, exitFlag was set or exitWake signalled (either ends
// the wait at once when the wake is given; the flag alone is looked at once
// a second). A negative totalMs sets no overall limit.
int recvBounded(SOCKET s, char* buffer, int size, int totalMs, const std::atomic<bool>& exitFlag,
                Wakes wakes = {});

// Keep-alive as every link has it: probes after idleS seconds of silence,
// count probes intervalS apart; and, when userTimeoutMs > 0, sent data left
// unacknowledged that long fails the connection too (TCP_USER_TIMEOUT), so a
// send into a vanished host does not wait for minutes. Results are ignored.
void setKeepAlive(SOCKET s, int idleS = 3, int count = 3, int intervalS = 1, int userTimeoutMs = 0);

// Waits until one of the wakes is signalled or the connection ends (the peer
// closed its side, a reset, a keep-alive or send time-out), at most timeoutMs
// (negative: no limit). Bytes waiting to be read are neither taken nor a
// reason to wake.
enum class Idle { Woken, PeerGone, Timeout };
Idle waitIdle(SOCKET s, const Wake& a, const Wake& b, int timeoutMs, Liveness* alive = nullptr);

// Why a connection ended, from its pending socket error: "peer closed",
// "keep-alive: no answer", "reset by peer" and the like.
std::string endReason(SOCKET s);
// The same text for an error number (0: the peer closed).
std::string reasonText(int error);

// Waits timeoutMs unless the wake is signalled first; true when it was.
bool pause(int timeoutMs, const Wake& wake, Liveness* alive = nullptr);
// Several sockets in one wait. A socket watched for hang-up only is ready
// once its peer closed or the connection failed, never for waiting data.
struct Watch {
    SOCKET socket = INVALID_SOCKET;
    bool hangUpOnly = false;
    bool ready = false; // set by the wait
};
// Ready when at least one socket is; Woken takes precedence, as above.
Wait waitAny(Watch* watches, int count, int timeoutMs, Wakes wakes = {});

// One connection taken from a listening socket that was made non-blocking,
// so the call never waits. Nothing: the connection went away before it was
// taken, or there was none after all.
enum class AcceptStep { Accepted, Nothing, Failed };
struct Accepted {
    AcceptStep step = AcceptStep::Nothing;
    SOCKET socket = INVALID_SOCKET; // blocking and close-on-exec
    std::uint32_t address = 0;      // the peer's IPv4 address, host byte order
    std::uint16_t port = 0;
    int errnoValue = 0;
};
Accepted acceptPeer(SOCKET listenSocket);

// Queues the whole of data for sending without waiting. WouldBlock: not all
// of it fitted in the socket's buffer (the peer stopped reading); what did
// fit is gone out, so the connection is no use any more.
enum class Sent { All, WouldBlock, Failed };
Sent sendNow(SOCKET s, const char* data, int len);

// Sends the whole of data, waiting at most totalMs for room in the socket's
// buffer (a peer that stops reading) and ending at once when the wake is
// signalled. False with errno set (ETIMEDOUT when the time ran out, EINTR
// when woken).
bool sendWithin(SOCKET s, const char* data, int len, int totalMs, Wakes wakes = {});

// A fixed send buffer of about this many bytes (the kernel's own sizing
// would let it grow to megabytes): a peer that stops reading is found once
// that much is waiting for it. Results are ignored.
void limitSendBuffer(SOCKET s, int bytes);

// "a.b.c.d:port"
std::string peerText(std::uint32_t address, std::uint16_t port);

// Both ends of a connected IPv4 socket, host byte order (zeros where the
// kernel says nothing).
struct Ends {
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
};
Ends ends(SOCKET s);

// One short answer to a local caller, sent without waiting, then closed.
void answerAndClose(int socket, const std::string& line);

// Closes with a reset: nothing is read, sent or waited for afterwards, and
// the kernel keeps nothing of the connection.
void closeAbortive(SOCKET& s);

void closeSocket(SOCKET& s);

} // namespace net
