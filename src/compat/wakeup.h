// A wake-up event for a thread that sleeps in a socket readiness wait:
// another thread signals it, and the waiting thread, which has the event's
// handle among the sockets it waits on for reading, returns from its wait.
#ifndef ZARNOCK_COMPAT_WAKEUP_H
#define ZARNOCK_COMPAT_WAKEUP_H

#include <compat/socket.h>

namespace compat {

//! A new non-blocking, close-on-exec event handle that PollSockets accepts
//! (readable while signalled), or INVALID_SOCKET. CloseSocket closes it.
SOCKET CreateWakeEvent();
//! Makes the event readable; signals before a clear merge into one.
void SignalWakeEvent(SOCKET event);
//! Makes the event unreadable again.
void ClearWakeEvent(SOCKET event);

} // namespace compat

#endif // ZARNOCK_COMPAT_WAKEUP_H
