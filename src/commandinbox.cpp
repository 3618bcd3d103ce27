/*
 * Turns requests into events plus a wake for the command loop to poll, and numbers laser requests
 * because two set events cannot tell which came last.
 */
#include "commandinbox.h"

#include <mutex>

void CommandInbox::attach(syncevent::syncevent_t activateLaser, syncevent::syncevent_t deactivateLaser,
                          syncevent::syncevent_t switchProgram)
{
    m_activate = activateLaser;
    m_deactivate = deactivateLaser;
    m_switch = switchProgram;
}

void CommandInbox::requestLaser(bool on)
{
    {
        std::lock_guard<PiMutex> lock(m_mutexRequests);
        const std::uint64_t sequence = ++m_order.last;
        (on ? m_order.on : m_order.off) = sequence;
    }
    // No lock is held while the event is set.
    syncevent::SetEvent(on ? m_activate : m_deactivate);
    // Signalled after the event is set, so that the woken loop finds it.
    m_wake.signal();
}

void CommandInbox::requestProgramSwitch()
{
    syncevent::SetEvent(m_switch);
    m_wake.signal();
}

bool CommandInbox::laserOnLatest() const
{
    std::lock_guard<PiMutex> lock(m_mutexRequests);
    // On (1) then off (2) gives false; before any request both are 0, also false.
    return m_order.on > m_order.off;
}

CommandInbox::LaserOrder CommandInbox::order() const
{
    std::lock_guard<PiMutex> lock(m_mutexRequests);
    return m_order;
}

void CommandInbox::takeLaserEvents()
{
    // Only ever raises flags, so a request still pending survives an empty poll.
    if (syncevent::WaitForEvent(m_activate, 0) == 0)
        m_pending.laserOn = true;
    if (syncevent::WaitForEvent(m_deactivate, 0) == 0)
        m_pending.laserOff = true;
}

bool CommandInbox::takeProgramEvent()
{
    return syncevent::WaitForEvent(m_switch, 0) == 0;
}
