// The socket calls of the platform, as the socket wrapper of the node uses
// them. Every socket is created close-on-exec; sends never raise SIGPIPE;
// readiness waits use poll, which has no limit on descriptor numbers. Results
// are those of the system calls (-1 on failure, with the code available from
// LastSocketError).
#ifndef ZARNOCK_COMPAT_SOCKET_H
#define ZARNOCK_COMPAT_SOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace compat {

//! A socket handle: a file descriptor here.
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
//! What the calls below return on failure.
inline constexpr int SOCKET_ERROR = -1;

//! A new close-on-exec socket, or INVALID_SOCKET.
SOCKET CreateSocket(int domain, int type, int protocol);
int CloseSocket(SOCKET s);

//! send with MSG_NOSIGNAL added: a peer that has gone away gives EPIPE
//! instead of ending the process.
ssize_t SocketSend(SOCKET s, const void* data, size_t len, int flags);
ssize_t SocketRecv(SOCKET s, void* buf, size_t len, int flags);
int SocketConnect(SOCKET s, const sockaddr* addr, socklen_t len);
int SocketBind(SOCKET s, const sockaddr* addr, socklen_t len);
int SocketListen(SOCKET s, int backlog);
//! The accepted socket is close-on-exec and has the listener's blocking
//! mode; INVALID_SOCKET on failure.
SOCKET SocketAccept(SOCKET s, sockaddr* addr, socklen_t* len);
int SocketGetOption(SOCKET s, int level, int name, void* value, socklen_t* len);
int SocketSetOption(SOCKET s, int level, int name, const void* value, socklen_t len);
int SocketGetName(SOCKET s, sockaddr* addr, socklen_t* len);
//! Switches the socket to non-blocking mode; false on failure.
bool SocketSetNonBlocking(SOCKET s);

//! The error code of the last failed socket call of this thread.
int LastSocketError();
//! A failed send, receive or peek may be tried again (would block,
//! interrupted, in progress).
bool IsTransientSocketError(int err);
//! A failed connect on a non-blocking socket is still under way.
bool IsConnectInProgressError(int err);
//! A connect failed because the socket is already connected.
bool IsAlreadyConnectedError(int err);

//! One socket of a readiness wait. The wait sets the three results.
struct PollEntry
{
    SOCKET socket{INVALID_SOCKET};
    bool want_read{false};
    bool want_write{false};
    //! Data can be read, or the peer closed, or an error is pending.
    bool readable{false};
    //! Data can be written, or an error is pending.
    bool writable{false};
    //! An exceptional condition (error or urgent data); only reported for
    //! entries that want to read.
    bool exceptional{false};
};

//! Waits up to timeout_ms (clamped to 0..INT_MAX) until one of the wanted
//! conditions holds. Entries that want nothing are not waited on. False when
//! the wait fails or a handle is not an open descriptor; the results are
//! then unchanged.
bool PollSockets(std::span<PollEntry> entries, int64_t timeout_ms);

} // namespace compat

#endif // ZARNOCK_COMPAT_SOCKET_H
