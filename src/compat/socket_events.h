// A persistent readiness set: sockets join it once with the conditions they
// wait for, change them only when those change, and leave it when they close,
// so that one wait costs what is ready rather than what is watched. Built on
// epoll here. Every call may come from any thread; a change made while
// another thread waits takes effect in that wait.
#ifndef ZARNOCK_COMPAT_SOCKET_EVENTS_H
#define ZARNOCK_COMPAT_SOCKET_EVENTS_H

#include <compat/socket.h>

#include <cstdint>
#include <span>

namespace compat {

//! What one member of the set waits for, and what a wait found.
struct SocketInterest
{
    bool read{false};
    bool write{false};
};

//! One ready member of a wait: its tag and what holds for it. As with
//! PollSockets, a closed or failed socket reads as ready in both directions;
//! the caller keeps only what the member waits for.
struct ReadySocket
{
    uint64_t tag{0};
    bool readable{false};
    bool writable{false};
    bool exceptional{false};
};

//! A new close-on-exec set, or INVALID_SOCKET when the system gives none.
//! CloseSocket closes it.
SOCKET CreateSocketEventSet();
//! Adds a socket under `tag` (returned by the waits); false on failure, an
//! already present socket included.
bool SocketEventSetAdd(SOCKET set, SOCKET s, uint64_t tag, SocketInterest interest);
//! Changes what a present member waits for; false on failure.
bool SocketEventSetModify(SOCKET set, SOCKET s, uint64_t tag, SocketInterest interest);
//! Removes a member; false when it was not present.
bool SocketEventSetRemove(SOCKET set, SOCKET s);
//! Waits up to timeout_ms (clamped to 0..INT_MAX) for a member to be ready
//! and fills the front of `ready`; returns how many, 0 on a timeout or an
//! interrupted wait, -1 when the wait failed. Members beyond the span's size
//! stay ready for the next wait.
int SocketEventSetWait(SOCKET set, std::span<ReadySocket> ready, int64_t timeout_ms);

} // namespace compat

#endif // ZARNOCK_COMPAT_SOCKET_EVENTS_H
