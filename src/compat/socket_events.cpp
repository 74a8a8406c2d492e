#include <compat/socket_events.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>

namespace compat {

namespace {

//! Level-triggered: a member stays ready while its condition holds, so a
//! reader that stops before the socket is drained is told again.
epoll_event EventFor(uint64_t tag, SocketInterest interest)
{
    epoll_event ev{};
    if (interest.read) ev.events |= EPOLLIN | EPOLLPRI;
    if (interest.write) ev.events |= EPOLLOUT;
    ev.data.u64 = tag;
    return ev;
}

//! The most a single wait reports; the rest stay ready for the next.
constexpr size_t MAX_EVENTS_PER_WAIT{256};

} // namespace

SOCKET CreateSocketEventSet()
{
    const int fd{epoll_create1(EPOLL_CLOEXEC)};
    return fd < 0 ? INVALID_SOCKET : fd;
}

bool SocketEventSetAdd(SOCKET set, SOCKET s, uint64_t tag, SocketInterest interest)
{
    epoll_event ev{EventFor(tag, interest)};
    return epoll_ctl(set, EPOLL_CTL_ADD, s, &ev) == 0;
}

bool SocketEventSetModify(SOCKET set, SOCKET s, uint64_t tag, SocketInterest interest)
{
    epoll_event ev{EventFor(tag, interest)};
    return epoll_ctl(set, EPOLL_CTL_MOD, s, &ev) == 0;
}

bool SocketEventSetRemove(SOCKET set, SOCKET s)
{
    epoll_event ev{};
    return epoll_ctl(set, EPOLL_CTL_DEL, s, &ev) == 0;
}

int SocketEventSetWait(SOCKET set, std::span<ReadySocket> ready, int64_t timeout_ms)
{
    std::array<epoll_event, MAX_EVENTS_PER_WAIT> events;
    const int max{static_cast<int>(std::min(ready.size(), events.size()))};
    if (max == 0) return 0;
    const int timeout{timeout_ms < 0 ? 0 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms)};
    const int n{epoll_wait(set, events.data(), max, timeout)};
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const uint32_t r{events[i].events};
        ReadySocket& out{ready[static_cast<size_t>(i)]};
        out.tag = events[i].data.u64;
        // Hang-ups and errors, which the kernel reports whatever a member
        // waits for, wake a reader and a writer alike, as PollSockets does.
        const bool failed{(r & (EPOLLHUP | EPOLLERR)) != 0};
        out.readable = (r & EPOLLIN) != 0 || failed;
        out.writable = (r & EPOLLOUT) != 0 || failed;
        out.exceptional = (r & (EPOLLERR | EPOLLPRI)) != 0;
    }
    return n;
}

} // namespace compat
