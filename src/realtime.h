// Real-time priority for the worker threads, where the system grants it, and
// memory locking where the limits plainly allow it. Each function reports
// what it did in one line for the debug log, standard error and the link
// history; nothing here fails the bridge: without a grant it runs as before.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>

#include "pimutex.h"

namespace realtime {

// SCHED_FIFO priorities: the robot's replies first, then the sensor's
// commands, then its data. All well under the interrupt threads of a
// real-time kernel (50) and never 99.
constexpr int RobotPriority = 30;
constexpr int CommandPriority = 25;
constexpr int DataPriority = 20;
constexpr int MaxPriority = 40;

struct Grant {
    bool granted = false;
    int priority = 0; // in force: the SCHED_FIFO priority, 0 when not granted
    std::string text; // "real-time priority 30 granted" / "... not granted (...): running at normal priority"
};

// The SCHED_FIFO priority to ask for: wanted kept within 1..MaxPriority and,
// without CAP_SYS_NICE, within the RLIMIT_RTPRIO soft limit; 0 when nothing
// can be granted.
int choosePriority(int wanted, rlim_t rtprioLimit, bool hasSysNice);

// Asks SCHED_FIFO | SCHED_RESET_ON_FORK for the calling thread (children of
// the bridge start at normal priority), retries within RLIMIT_RTPRIO when
// refused, and reads back what is in force.
Grant raiseThisThread(int wanted);

// The line for a thread that did not ask (RealtimePriority=0).
Grant notRequested();

enum class MemoryLock { CurrentOnly, None };

// Lock what is mapped now where no limit applies (no limit, or CAP_IPC_LOCK)
// or when it fills at most half the limit; otherwise nothing. Later pages are
// never locked.
MemoryLock chooseMemoryLock(rlim_t memlockLimit, bool hasIpcLock, std::size_t mappedBytes);

// Applies chooseMemoryLock to this process; returns what was done in one line.
std::string lockMemory();

} // namespace realtime
