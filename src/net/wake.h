// A wake-up that poll() can wait on beside sockets: an eventfd. Signalling
// it is one write and safe from any thread; it stays readable until it is
// cleared, so a signal sent before the wait starts is never missed.
#pragma once

#include <atomic>
#include <functional>

namespace net {

class Wake
{
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void signal();
    void clear();
    bool signalled() const; // without clearing it
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// How a loop shows its supervisor that it still runs. The supervisor asks;
// the loop's wait is woken by the liveness wake, answers and goes on waiting.
// Only a loop that is really stuck (a deadlock, a call that never returns, a
// busy loop) leaves a question unanswered.
class Liveness
{
public:
    Liveness() = default;
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // Supervisor: forget the last answer and ask again.
    void ask();
    // Supervisor: answered since the last ask(), or not running at all.
    bool answered() const { return !m_running || m_alive; }
    bool running() const { return m_running; }

    // The loop: take the question and say so.
    void answer();
    bool asked() const { return m_asked; }
    const Wake& wake() const { return m_wake; }

    // For a loop that does not wait in poll() (a condition variable): called
    // by ask() after the wake is signalled. Set before the supervisor starts.
    void setNudge(std::function<void()> nudge) { m_nudge = std::move(nudge); }

    // A loop counts only while it runs: one of these at the top of its thread.
    class Running
    {
    public:
        explicit Running(Liveness& l) : m_l(l)
        {
            m_l.m_alive = true;
            m_l.m_running = true;
        }
        ~Running() { m_l.m_running = false; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Liveness& m_l;
    };

private:
    Wake m_wake;
    std::atomic<bool> m_alive {true};
    std::atomic<bool> m_asked {false};
    std::atomic<bool> m_running {false};
    std::function<void()> m_nudge;
};

// What a loop's wait watches besides its sockets: the exit wake ends the
// wait; the liveness wake is answered inside the wait, which then goes on
// for the rest of its time. Either may be missing.
struct Wakes {
    Wakes(const Wake* exitWake = nullptr, Liveness* liveness = nullptr) : exit(exitWake), alive(liveness) {}
    const Wake* exit;
    Liveness* alive;
};

} // namespace net
