// One bridge per robot port on a machine. The claim is an abstract Unix
// socket named after the port: the kernel frees the name when the process
// ends in any way (a crash or SIGKILL included), so a claim is never stale,
// and nothing is written to disk for it. The socket also listens, so that a
// second start can ask the running bridge who it is and to show its window.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace net {

class PortClaim
{
public:
    // Takes the claim, or learns who holds it. Nothing else is touched.
    explicit PortClaim(std::uint16_t robotPort);
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    bool held() const { return m_fd >= 0; }
    // When another bridge holds the claim: its process id (0 when unknown).
    pid_t holder() const { return m_holder; }
    // When another bridge holds the claim: whether it took the request to
    // show its window.
    bool askedToShow() const { return m_askedToShow; }
    // The listening socket while held: readable when a second start calls.
    int fd() const { return m_fd; }

    // One caller taken from the listening socket (waiting at most 200 ms
    // for what it asks). A caller that asks for a recording stays connected
    // for the answer: its socket is the receiver's to answer and close.
    struct Caller {
        enum class Ask { Nothing, Show, SaveRecording } ask = Ask::Nothing;
        int socket = -1; // SaveRecording only
        uid_t uid = 0;   // the caller's user, from the kernel
        pid_t pid = 0;
    };
    Caller takeCaller();

    // "@ombrixYaskawaInterface.robot-port.5020" as ss -x shows it.
    static std::string name(std::uint16_t robotPort);

    // What `ombrixYaskawaInterface --save-recording` does: asks the bridge
    // holding the claim for a recording and waits at most timeoutMs for its
    // answer line. NoBridge: nothing holds the claim.
    enum class Answer { NoBridge, Answered, NoAnswer };
    static Answer askForRecording(std::uint16_t robotPort, int timeoutMs, std::string* reply);

private:
    int m_fd = -1;
    pid_t m_holder = 0;
    bool m_askedToShow = false;
};

} // namespace net
