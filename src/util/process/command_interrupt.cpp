/*
 * An atomic flag for pollers is paired with a wake event for threads blocked in a wait.
 */
#include <util/process/command_interrupt.h>

#include <compat/socket.h>
#include <compat/wakeup.h>

CommandInterrupt::CommandInterrupt()
{
    const compat::SOCKET event{compat::CreateWakeEvent()};
    m_wake = event == compat::INVALID_SOCKET ? -1 : event;
}

CommandInterrupt::~CommandInterrupt()
{
    if (m_wake >= 0) compat::CloseSocket(m_wake);
}

void CommandInterrupt::Interrupt()
{
    // Set before the signal, so a thread the event wakes already sees the flag.
    m_interrupted.store(true);
    if (m_wake >= 0) compat::SignalWakeEvent(m_wake);
}

CommandInterrupt& ShutdownCommandInterrupt()
{
    static CommandInterrupt interrupt;
    return interrupt;
}
