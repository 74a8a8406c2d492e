/*
 * Hands the wake-up and shutdown calls to the compat layer, on the handle kept in the Sock base.
 */
#include <node/http/socket_helpers.h>

#include <compat/socket_control.h>
#include <compat/wakeup.h>

#include <stdexcept>

WakeEventSock::WakeEventSock() : Sock{compat::CreateWakeEvent()}
{
    // The base is already built here, so its destructor still runs on this throw.
    if (m_socket == INVALID_SOCKET) throw std::runtime_error("Cannot create the HTTP server's wake-up event");
}

void WakeEventSock::Wake() const { compat::SignalWakeEvent(m_socket); }

void WakeEventSock::Clear() const { compat::ClearWakeEvent(m_socket); }

int ConnectionSock::ShutdownSend() const { return compat::SocketShutdownSend(m_socket); }
