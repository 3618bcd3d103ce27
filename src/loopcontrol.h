// The loops' controls: each worker loop's exit wake (signalled with its exit
// flag, so that a loop waiting in poll() ends at once) and each loop's answer
// to the supervisor's liveness question, with the supervisor itself. A loop
// waits on its own waits(); the GUI thread ends loops and supervises.
#pragma once

#include "net/wake.h"
#include "supervision.h"

#include <functional>
#include <memory>
#include <string>

class LoopControl
{
public:
    enum Loop { Robot, Command, Data, Gui, Plant };

    // Robot, Command and Data only: the wake that ends the loop's waits.
    net::Wake& exitWake(Loop loop) { return m_exit[loop]; }
    net::Liveness& alive(Loop loop) { return m_alive[loop]; }
    // Everything a worker loop's wait watches besides its sockets.
    net::Wakes waits(Loop loop) { return {&m_exit[loop], &m_alive[loop]}; }

    // GUI thread, once the window is shown. also: a further loop to watch
    // (the history's writer). guiWake is given the GUI's liveness wake to
    // watch in the event loop when a watchdog runs.
    void supervise(const supervision::Environment& environment, net::Liveness& also,
                   std::function<void(const std::string&)> record, const std::function<void(int fd)>& guiWake);
    // GUI thread: the event loop's wait answered.
    void answerGui() { m_alive[Gui].answer(); }
    supervision::Supervisor& supervisor() { return m_supervisor; }

private:
    net::Wake m_exit[3];
    net::Liveness m_alive[5];
    std::unique_ptr<net::Liveness::Running> m_guiRunning;
    supervision::Supervisor m_supervisor; // ended first where the loops end
};
