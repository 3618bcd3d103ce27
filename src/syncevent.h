// Event objects in the manner of the Windows event API, on a POSIX mutex and
// condition variable: one thread sets, another waits with a time-out in ms.
#pragma once

#include <cerrno>
#include <cstdint>
#include <pthread.h>

#define WAIT_TIMEOUT ETIMEDOUT

namespace syncevent {

struct syncevent_t_ {
    pthread_cond_t CVariable;
    pthread_mutex_t Mutex;
    bool AutoReset;
    bool State;
};

typedef syncevent_t_* syncevent_t;

syncevent_t CreateEvent(bool manualReset = false, bool initialState = false);
int DestroyEvent(syncevent_t event);
// 0 when the event was obtained, WAIT_TIMEOUT when not, or the condition
// wait's own error. A time-out of all ones (UINT64_MAX) waits for ever.
int WaitForEvent(syncevent_t event, uint64_t milliseconds);
int SetEvent(syncevent_t event);
int ResetEvent(syncevent_t event);
// As WaitForEvent, for a caller that already holds the event's Mutex.
int UnlockedWaitForEvent(syncevent_t event, uint64_t milliseconds);

} // namespace syncevent
