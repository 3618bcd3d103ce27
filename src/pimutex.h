// A mutex with priority inheritance, for locks that a real-time thread shares
// with threads of normal priority: while the real-time thread waits, the
// holder runs at its priority, so no third thread can keep the lock (and the
// robot's reply) waiting. Usable with std::lock_guard and std::unique_lock.
#pragma once

#include <pthread.h>

class PiMutex
{
public:
    PiMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0
            && pthread_mutex_init(&m_mutex, &attr) == 0) {
            pthread_mutexattr_getprotocol(&attr, &m_protocol);
        } else {
            // No priority inheritance on this system: an ordinary mutex,
            // and protocol() says so.
            pthread_mutex_init(&m_mutex, nullptr);
        }
        pthread_mutexattr_destroy(&attr);
    }
    ~PiMutex() { pthread_mutex_destroy(&m_mutex); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

    // For pthread_cond_wait and the like.
    pthread_mutex_t* native_handle() { return &m_mutex; }

    // PTHREAD_PRIO_INHERIT, or PTHREAD_PRIO_NONE where it was not available.
    int protocol() const { return m_protocol; }

private:
    pthread_mutex_t m_mutex;
    int m_protocol = PTHREAD_PRIO_NONE;
};
