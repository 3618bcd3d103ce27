#include "realtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace realtime {

namespace {

// In the effective set of the calling thread.
bool hasCapability(int capability)
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

rlim_t softLimit(int resource)
{
    rlimit limit {};
    if (getrlimit(resource, &limit) != 0)
        return 0;
    return limit.rlim_cur;
}

std::string limitText(rlim_t limit)
{
    return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

std::string mebibytes(rlim_t bytes)
{
    if (bytes == RLIM_INFINITY)
        return "unlimited";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string errnoText(int error)
{
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);
}

int setFifo(int priority)
{
    sched_param param {};
    param.sched_priority = priority;
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

// What the kernel has in force for the calling thread.
int fifoPriorityInForce()
{
    const int policy = sched_getscheduler(0);
    sched_param param {};
    if (policy < 0 || (policy & ~SCHED_RESET_ON_FORK) != SCHED_FIFO || sched_getparam(0, &param) != 0)
        return 0;
    return param.sched_priority;
}

std::size_t mappedBytes()
{
    // The first field of statm is the mapped size in pages, the figure that
    // mlockall(MCL_CURRENT) weighs against the limit.
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return std::size_t(pages) * std::size_t(sysconf(_SC_PAGESIZE));
}

} // namespace

int choosePriority(int wanted, rlim_t rtprioLimit, bool hasSysNice)
{
    if (wanted < 1)
        return 0;
    int priority = std::min(wanted, MaxPriority);
    if (!hasSysNice && rtprioLimit != RLIM_INFINITY && rlim_t(priority) > rtprioLimit)
        priority = int(rtprioLimit);
    return priority;
}

Grant raiseThisThread(int wanted)
{
    const bool sysNice = hasCapability(CAP_SYS_NICE);
    const rlim_t limit = softLimit(RLIMIT_RTPRIO);
    const int full = choosePriority(wanted, RLIM_INFINITY, true);

    int asked = choosePriority(wanted, limit, sysNice);
    int error = asked > 0 ? setFifo(asked) : 0;
    if (error == EPERM) {
        // The capability may count only inside a container's namespace, or
        // a control group may hold no real-time budget: try within the limit.
        const int withinLimit = choosePriority(wanted, limit, false);
        if (withinLimit > 0 && withinLimit != asked) {
            asked = withinLimit;
            error = setFifo(asked);
        }
    }

    Grant grant;
    grant.priority = fifoPriorityInForce();
    grant.granted = grant.priority > 0;
    if (grant.granted) {
        grant.text = "real-time priority " + std::to_string(grant.priority) + " granted";
        if (grant.priority < full)
            grant.text += " (asked for " + std::to_string(full) + ", RLIMIT_RTPRIO " + limitText(limit) + ")";
        return grant;
    }
    std::string why;
    if (asked == 0)
        why = "no CAP_SYS_NICE and RLIMIT_RTPRIO " + limitText(limit);
    else
        why = "sched_setscheduler: " + errnoText(error) + "; " + (sysNice ? "CAP_SYS_NICE held" : "no CAP_SYS_NICE")
            + ", RLIMIT_RTPRIO " + limitText(limit);
    grant.text = "real-time priority not granted (" + why + "): running at normal priority";
    return grant;
}

Grant notRequested()
{
    Grant grant;
    grant.text = "real-time priority not asked for (RealtimePriority=0): running at normal priority";
    return grant;
}

MemoryLock chooseMemoryLock(rlim_t memlockLimit, bool hasIpcLock, std::size_t mapped)
{
    // Future pages are never locked: under a limit every later allocation
    // would count against it until one fails, and without one every later
    // mapping is filled while the address space is locked, which held the
    // robot's replies for milliseconds beside a CPU-heavy neighbour. What is
    // mapped now is locked where no limit applies or it leaves half the
    // limit free.
    if (hasIpcLock || memlockLimit == RLIM_INFINITY)
        return MemoryLock::CurrentOnly;
    if (mapped > 0 && rlim_t(mapped) <= memlockLimit / 2)
        return MemoryLock::CurrentOnly;
    return MemoryLock::None;
}

std::string lockMemory()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve terabytes of shadow memory; locking would try
    // to fill it.
    return "memory not locked (sanitizer build)";
#endif
    const rlim_t limit = softLimit(RLIMIT_MEMLOCK);
    const bool ipcLock = hasCapability(CAP_IPC_LOCK);
    const std::size_t mapped = mappedBytes();
    const std::string figures = "RLIMIT_MEMLOCK " + mebibytes(limit) + ", " + mebibytes(mapped) + " mapped";

    switch (chooseMemoryLock(limit, ipcLock, mapped)) {
    case MemoryLock::CurrentOnly:
        if (mlockall(MCL_CURRENT) == 0)
            return "memory locked, current pages (" + std::string(ipcLock ? "CAP_IPC_LOCK" : figures) + ")";
        return "memory not locked (mlockall: " + errnoText(errno) + ")";
    case MemoryLock::None:
        break;
    }
    return "memory not locked (" + figures + "; locking needs CAP_IPC_LOCK or a larger limit)";
}

} // namespace realtime
