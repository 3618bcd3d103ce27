// What the command loop is asked to do: switch acquisition on or off and load
// the robot's program. The robot link and the buttons write (any thread):
// the order of laser requests is kept beside the events, so that the last
// request decides, and the loop is woken at once. The command loop reads and
// keeps the requests it took but could not carry out yet, across reconnects.
#pragma once

#include "net/wake.h"
#include "pimutex.h"
#include "syncevent.h"

#include <cstdint>

class CommandInbox
{
public:
    struct LaserOrder {
        std::uint64_t last = 0; // sequence number of the latest request
        std::uint64_t on = 0;   // that of the latest laser-on
        std::uint64_t off = 0;  // that of the latest laser-off
    };
    // Requests taken from the events and not yet carried out (command loop only).
    struct Pending {
        bool laserOn = false;
        bool laserOff = false;
        bool programSwitch = false;
    };

    // The window's events, before any writer or the loop runs.
    void attach(syncevent::syncevent_t activateLaser, syncevent::syncevent_t deactivateLaser,
                syncevent::syncevent_t switchProgram);

    // Writers, any thread.
    void requestLaser(bool on);
    // The program itself is written before this is called.
    void requestProgramSwitch();

    // Any thread: whether the latest laser request was on.
    bool laserOnLatest() const;
    LaserOrder order() const;

    // The command loop.
    // Moves what the events hold into pending.
    void takeLaserEvents();
    bool takeProgramEvent(); // true when the switch event was set
    Pending& pending() { return m_pending; }
    // A request made after clearWake() wakes the loop's next wait.
    void clearWake() { m_wake.clear(); }
    void wakeAgain() { m_wake.signal(); }
    net::Wake& wake() { return m_wake; }

private:
    syncevent::syncevent_t m_activate = nullptr;
    syncevent::syncevent_t m_deactivate = nullptr;
    syncevent::syncevent_t m_switch = nullptr;
    mutable PiMutex m_mutexRequests;
    LaserOrder m_order; // guarded by m_mutexRequests
    Pending m_pending;  // command loop only
    net::Wake m_wake;   // a request is waiting
};
