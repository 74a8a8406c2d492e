/*
 * Half-closes a connection with shutdown and sorts errno values into the failures a server tells
 * apart.
 */
#include <compat/socket_control.h>

#include <cerrno>
#include <sys/socket.h>

namespace compat {

int SocketShutdownSend(SOCKET s) { return shutdown(s, SHUT_WR); }

bool IsResourceExhaustedError(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool IsAddressInUseError(int err) { return err == EADDRINUSE; }

} // namespace compat
