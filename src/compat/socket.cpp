/*
 * Wraps the Linux socket calls thinly, passing on their results and errno, and adds a poll-based
 * wait over many sockets. Descriptors come from CreateSocket or SocketAccept, and the caller ends
 * them with CloseSocket. After a failed call, LastSocketError gives the code and the error
 * predicates sort it. PollSockets copies the wanted entries into a pollfd array, waits, then
 * writes the results back.
 */
#include <compat/socket.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace compat {

SOCKET CreateSocket(int domain, int type, int protocol)
{
    // The flag is part of the creating call, so no other thread can start a program before the
    // descriptor is marked.
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? INVALID_SOCKET : fd;
}

int CloseSocket(SOCKET s) { return ::close(s); }

ssize_t SocketSend(SOCKET s, const void* data, size_t len, int flags)
{
    return ::send(s, data, len, flags | MSG_NOSIGNAL);
}

ssize_t SocketRecv(SOCKET s, void* buf, size_t len, int flags) { return ::recv(s, buf, len, flags); }

int SocketConnect(SOCKET s, const sockaddr* addr, socklen_t len) { return ::connect(s, addr, len); }

int SocketBind(SOCKET s, const sockaddr* addr, socklen_t len) { return ::bind(s, addr, len); }

int SocketListen(SOCKET s, int backlog) { return ::listen(s, backlog); }

SOCKET SocketAccept(SOCKET s, sockaddr* addr, socklen_t* len)
{
    // The accepted socket takes the listener's blocking mode, which a
    // Linux accept would otherwise drop.
    const int listener_flags = ::fcntl(s, F_GETFL, 0);
    const int flags =
        SOCK_CLOEXEC | (listener_flags != -1 && (listener_flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    const int fd = ::accept4(s, addr, len, flags);
    return fd < 0 ? INVALID_SOCKET : fd;
}

int SocketGetOption(SOCKET s, int level, int name, void* value, socklen_t* len)
{
    return ::getsockopt(s, level, name, value, len);
}

int SocketSetOption(SOCKET s, int level, int name, const void* value, socklen_t len)
{
    return ::setsockopt(s, level, name, value, len);
}

int SocketGetName(SOCKET s, sockaddr* addr, socklen_t* len) { return ::getsockname(s, addr, len); }

bool SocketSetNonBlocking(SOCKET s)
{
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags == -1) return false;
    return ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Read it before another call overwrites errno.
int LastSocketError() { return errno; }

bool IsTransientSocketError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS;
}

// EINTR, which IsTransientSocketError accepts, is left out here.
bool IsConnectInProgressError(int err) { return err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK; }

bool IsAlreadyConnectedError(int err) { return err == EISCONN; }

bool PollSockets(std::span<PollEntry> entries, int64_t timeout_ms)
{
    std::vector<pollfd> fds;
    // Idle entries get no pollfd, so positions can differ. With entries 0 and 2 wanted and 1 idle,
    // index is {0, 2} and fds[1] reports for entries[2].
    std::vector<size_t> index; // entry of each pollfd
    fds.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const PollEntry& e = entries[i];
        if (!e.want_read && !e.want_write) continue;
        short events = 0;
        if (e.want_read) events |= POLLIN | POLLPRI;
        if (e.want_write) events |= POLLOUT;
        fds.push_back(pollfd{e.socket, events, 0});
        index.push_back(i);
    }
    // A negative timeout becomes 0, an immediate check, because poll would take it as waiting
    // forever; 3000000000 becomes INT_MAX.
    const int timeout = timeout_ms < 0 ? 0 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
    if (::poll(fds.data(), fds.size(), timeout) < 0) return false;
    for (const pollfd& p : fds) {
        // All handles are checked before any result is reset, so one bad descriptor leaves every
        // entry as it was.
        if (p.revents & POLLNVAL) return false;
    }
    for (PollEntry& e : entries)
        e.readable = e.writable = e.exceptional = false;
    for (size_t k = 0; k < fds.size(); ++k) {
        PollEntry& e = entries[index[k]];
        const short r = fds[k].revents;
        // A closed or failed socket reads as ready for both directions, so a
        // waiter learns of the condition from the call it then makes.
        if (e.want_read) {
            e.readable = (r & (POLLIN | POLLHUP | POLLERR)) != 0;
            e.exceptional = (r & (POLLERR | POLLPRI)) != 0;
        }
        if (e.want_write) e.writable = (r & (POLLOUT | POLLHUP | POLLERR)) != 0;
    }
    return true;
}

} // namespace compat
