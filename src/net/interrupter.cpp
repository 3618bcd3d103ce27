/*
 * Two counters carry the hand-over between the interrupted loop and its watcher thread. The
 * watcher raises m_asked when its poll finds something, and watch() stores in m_handled what the
 * loop has seen; while they differ, the watcher polls only m_control and resends the signal. The
 * set changes under m_lock, and m_control brings the watcher out of poll() to read it again.
 */
#include "net/interrupter.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sched.h>

namespace net {

namespace {

constexpr int kFirstResendMs = 1;
constexpr int kLongestResendMs = 1000;

// Nothing to do: recv() returning EINTR is the whole message.
void onInterrupt(int) {}

// A signal handler belongs to the whole process, so one installation serves every Interrupter. It
// must come before the constructor unblocks the signal, since the default action of a real-time
// signal ends the process.
void installHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the receive must end
        ::sigaction(Interrupter::signalNumber(), &action, nullptr);
    });
}

// Waits until the wake is signalled, through interruptions.
void waitFor(const Wake& wake)
{
    pollfd p {wake.fd(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace

int Interrupter::signalNumber()
{
    return SIGRTMIN + 1;
}

Interrupter::Interrupter()
    : m_target(pthread_self())
{
    installHandler();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    m_watcher = std::thread([this] { run(); });
}

Interrupter::~Interrupter()
{
    {
        std::lock_guard<PiMutex> lock(m_lock);
        m_quit = true;
        m_watching = false;
    }
    m_control.signal();
    m_watcher.join();
}

void Interrupter::watch(const Watch* watches, int count, Wakes wakes)
{
    {
        std::lock_guard<PiMutex> lock(m_lock);
        int n = 0;
        for (int i = 0; i < count && n < kMost; ++i)
            m_set[n++] = {watches[i].socket, short(watches[i].hangUpOnly ? POLLRDHUP : POLLIN), 0};
        if (wakes.exit)
            m_set[n++] = {wakes.exit->fd(), POLLIN, 0};
        if (wakes.alive)
            m_set[n++] = {wakes.alive->wake().fd(), POLLIN, 0};
        m_count = n;
        ++m_version;
        m_watching = true;
        // Takes what asked() has seen, not m_asked itself: with 5 asked and 4 seen, the watcher
        // keeps resending and the fifth find is not lost.
        m_handled.store(m_seen, std::memory_order_release);
    }
    m_control.signal();
}

void Interrupter::stop()
{
    {
        std::lock_guard<PiMutex> lock(m_lock);
        if (!m_watching)
            return;
        m_watching = false;
        m_letGoAsked = true;
    }
    m_control.signal();
    waitFor(m_letGo);
    // Cleared after the wait, so that the next stop() waits for a new answer.
    m_letGo.clear();
}

void Interrupter::run()
{
    pthread_setname_np(pthread_self(), "robot watch");
    // Never real-time, whatever the thread that made it runs at.
    const sched_param normal {0};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);

    int resendMs = kFirstResendMs;
    for (;;) {
        pollfd p[kMost + 3];
        int n = 0;
        unsigned version = 0;
        bool awaitingLook = false;
        {
            std::lock_guard<PiMutex> lock(m_lock);
            if (m_quit)
                return;
            if (m_letGoAsked && !m_watching) {
                m_letGoAsked = false;
                m_letGo.signal();
            }
            awaitingLook = m_watching && m_handled.load(std::memory_order_acquire) != m_asked.load(std::memory_order_relaxed);
            if (m_watching && !awaitingLook) {
                for (; n < m_count; ++n)
                    p[n] = m_set[n];
            }
            version = m_version;
        }
        p[n] = {m_control.fd(), POLLIN, 0};
        const int ready = ::poll(p, nfds_t(n + 1), awaitingLook ? resendMs : -1);
        // The control wake goes before any find, because the set just polled may no longer be the
        // current one.
        if (ready > 0 && (p[n].revents & POLLIN)) {
            m_control.clear();
            continue;
        }
        if (awaitingLook) {
            // Not looked at yet: the signal may have come just before the
            // receive began.
            if (ready == 0) {
                pthread_kill(m_target, signalNumber());
                // The waits run 1, 2, 4 and so on to 512 ms, then stay at 1000.
                resendMs = resendMs * 2 < kLongestResendMs ? resendMs * 2 : kLongestResendMs;
            }
            continue;
        }
        if (ready <= 0)
            continue;
        {
            std::lock_guard<PiMutex> lock(m_lock);
            // A watch() or stop() during the poll makes its result stale; acting on it would
            // interrupt the loop for a set it has already replaced.
            if (m_quit || !m_watching || version != m_version)
                continue;
            // Raised before the signal goes out, so that asked() is true once the receive returns
            // EINTR.
            m_asked.store(m_asked.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        resendMs = kFirstResendMs;
        pthread_kill(m_target, signalNumber());
    }
}

} // namespace net
