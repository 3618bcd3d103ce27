#include "loopcontrol.h"

void LoopControl::supervise(const supervision::Environment& environment, net::Liveness& also,
                            std::function<void(const std::string&)> record,
                            const std::function<void(int fd)>& guiWake)
{
    // One line each; a new loop adds its own here, a Liveness::Running at the
    // top of its thread and its liveness in its waits.
    m_supervisor.watch("GUI", m_alive[Gui]);
    m_supervisor.watch("robot link", m_alive[Robot]);
    m_supervisor.watch("sensor command", m_alive[Command]);
    m_supervisor.watch("sensor data", m_alive[Data]);
    m_supervisor.watch("plant feed", m_alive[Plant]);
    m_supervisor.watch("linkhistory", also);
    m_supervisor.start(environment, std::move(record));
    if (m_supervisor.watchdog()) {
        // The event loop's own wait holds the GUI's liveness wake.
        m_guiRunning = std::make_unique<net::Liveness::Running>(m_alive[Gui]);
        guiWake(m_alive[Gui].wake().fd());
    }
}
