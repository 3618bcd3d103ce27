/*
 * Each event is a State flag guarded by its own mutex, with a condition variable to wake waiters.
 * A set is remembered in the flag, so a wait that begins later still gets it; an auto-reset event
 * clears the flag as a wait takes it, a manual one keeps it until ResetEvent.
 */
#include "syncevent.h"

#include <sys/time.h>

namespace syncevent {

syncevent_t CreateEvent(bool manualReset, bool initialState)
{
    syncevent_t event = new syncevent_t_;
    pthread_cond_init(&event->CVariable, nullptr);
    pthread_mutex_init(&event->Mutex, nullptr);
    event->State = false;
    event->AutoReset = !manualReset;
    // Comes after both initialisations because SetEvent uses the mutex and the condition variable.
    if (initialState)
        SetEvent(event);
    return event;
}

// No thread may still wait on the event or use it afterwards, since its memory is freed here.
int DestroyEvent(syncevent_t event)
{
    pthread_cond_destroy(&event->CVariable);
    pthread_mutex_destroy(&event->Mutex);
    delete event;
    return 0;
}

int UnlockedWaitForEvent(syncevent_t event, uint64_t milliseconds)
{
    if (event->State) {
        if (event->AutoReset)
            event->State = false;
        return 0;
    }
    if (milliseconds == 0)
        return WAIT_TIMEOUT;

    if (milliseconds == UINT64_MAX) {
        while (!event->State) {
            const int result = pthread_cond_wait(&event->CVariable, &event->Mutex);
            if (result != 0)
                return result;
        }
    } else {
        // One absolute deadline for the whole wait, so spurious wake-ups do
        // not stretch it.
        timeval now;
        // The wall clock is the one a condition variable with default attributes measures its
        // deadline by.
        gettimeofday(&now, nullptr);
        const uint64_t nanoseconds = uint64_t(now.tv_sec) * 1000000000ULL
            + uint64_t(now.tv_usec) * 1000ULL + milliseconds * 1000000ULL;
        timespec deadline;
        // Split because tv_nsec must stay below one second: 10.9 s plus 250 ms gives 11 s and
        // 150000000 ns.
        deadline.tv_sec = time_t(nanoseconds / 1000000000ULL);
        deadline.tv_nsec = long(nanoseconds % 1000000000ULL);
        while (!event->State) {
            const int result = pthread_cond_timedwait(&event->CVariable, &event->Mutex, &deadline);
            if (result != 0)
                return result;
        }
    }

    if (event->AutoReset)
        event->State = false;
    return 0;
}

int WaitForEvent(syncevent_t event, uint64_t milliseconds)
{
    if (milliseconds == 0) {
        // A zero time-out never blocks, not even on the event's own mutex.
        if (pthread_mutex_trylock(&event->Mutex) == EBUSY)
            return WAIT_TIMEOUT;
    } else {
        pthread_mutex_lock(&event->Mutex);
    }
    const int result = UnlockedWaitForEvent(event, milliseconds);
    pthread_mutex_unlock(&event->Mutex);
    return result;
}

int SetEvent(syncevent_t event)
{
    pthread_mutex_lock(&event->Mutex);
    event->State = true;
    pthread_mutex_unlock(&event->Mutex);
    // One set lets one waiter through an auto-reset event, so one is woken; a manual event
    // releases all of them.
    if (event->AutoReset)
        pthread_cond_signal(&event->CVariable);
    else
        pthread_cond_broadcast(&event->CVariable);
    return 0;
}

int ResetEvent(syncevent_t event)
{
    pthread_mutex_lock(&event->Mutex);
    event->State = false;
    pthread_mutex_unlock(&event->Mutex);
    return 0;
}

} // namespace syncevent
