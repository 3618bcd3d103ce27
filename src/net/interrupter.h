// For a loop that waits in a blocking recv() on its one busy socket and
// still has to notice other things: a watcher thread of normal priority
// waits in poll() on those (sockets, the exit wake, the liveness wake) and,
// when one is ready, interrupts the receive with a signal, so that recv()
// returns EINTR. The loop then looks at everything at once (a wait of no
// time, which also answers the liveness question) and says so with watch();
// until then the watcher does not look again. A receive costs nothing extra:
// no poll before it, no lock.
//
// A signal that comes just before the receive begins finds nothing to
// interrupt; the watcher sends it again after 1 ms, then after twice as
// long each time up to 1 s, until the loop has looked. A loop that is stuck
// or stopped by a debugger never looks, so its liveness question stays
// unanswered.
#pragma once

#include "net/socketlink.h"
#include "net/wake.h"
#include "pimutex.h"

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <thread>

namespace net {

class Interrupter
{
public:
    // Made on the thread it interrupts; starts the watcher, idle.
    Interrupter();
    // Stops and joins the watcher.
    ~Interrupter();
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

    // The interrupted thread. From now on the watcher watches these sockets
    // (hang-up only where asked) and the wakes; and whatever it found so far
    // has been looked at.
    void watch(const Watch* watches, int count, Wakes wakes);
    // The interrupted thread, before each receive: true once when the
    // watcher found something ready; then look at everything and watch().
    bool asked()
    {
        const unsigned asked = m_asked.load(std::memory_order_acquire);
        if (asked == m_seen)
            return false;
        m_seen = asked;
        return true;
    }
    // The interrupted thread: nothing more to watch. Returns once the watcher
    // has let go of every descriptor it was given, so they may be closed.
    void stop();

    // The signal that interrupts (a real-time one, its handler does nothing).
    static int signalNumber();

private:
    static constexpr int kMost = 16;
    void run();

    const pthread_t m_target;
    Wake m_control; // set changed, looked at, stop, quit
    Wake m_letGo;   // the watcher no longer polls the set
    std::atomic<unsigned> m_asked {0};
    std::atomic<unsigned> m_handled {0};
    unsigned m_seen = 0; // the interrupted thread's

    // Shared with the watcher under the lock (priority-inheriting: the
    // interrupted thread may run real-time).
    PiMutex m_lock;
    pollfd m_set[kMost + 2] = {};
    int m_count = 0;
    unsigned m_version = 0;
    bool m_watching = false;
    bool m_letGoAsked = false;
    bool m_quit = false;

    std::thread m_watcher;
};

} // namespace net
