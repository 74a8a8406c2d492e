// The socket handler's persistent readiness set: each peer socket joins it
// when its connection is registered, changes what it waits for only when its
// send queue or receive pause changes, and leaves it when it closes. One
// wait then costs what is ready, not what is connected, and no pass rebuilds
// a set over every peer.
#ifndef ZARNOCK_NODE_NET_SOCKET_EVENTS_H
#define ZARNOCK_NODE_NET_SOCKET_EVENTS_H

#include <node/net/sock.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

class SocketEventSet
{
public:
    /** One ready member: its tag and what the wait found, only among what
     *  it waits for (EV_ERR only for members that wait to read). */
    struct Ready
    {
        uint64_t tag{0};
        Sock::Event events{0};
    };

    /** Holds no set when the system gives none; then nothing joins. */
    SocketEventSet();
    ~SocketEventSet();
    SocketEventSet(const SocketEventSet&) = delete;
    SocketEventSet& operator=(const SocketEventSet&) = delete;

    bool IsValid() const { return m_set != INVALID_SOCKET; }
    /** Whether a change was ever refused: the set may then miss a socket,
     *  and its user should wait some other way. */
    bool Failed() const { return m_failed.load(); }

    /** Whether the set can stand in for the socket's own readiness wait:
     *  only a plain socket, whose wait is the system's, can; a socket type
     *  that replaces operations may replace the wait too. */
    static bool CanWatch(const Sock& sock);

    /** Tags are multiples of TAG_ALIGN (a node's address is one): the set
     *  keeps what a member waits for in the low bits beside its tag. */
    static constexpr uint64_t TAG_ALIGN{8};

    /** Makes `sock` wait for `wanted` under `tag`: it joins the set, changes
     *  what it waits for, or leaves the set when `wanted` is 0 (a socket
     *  that waits for nothing would still report hang-ups). `current` is
     *  what it waits for now (0: not a member) and follows each change that
     *  succeeds. False when the system refused the change (and the set
     *  counts as failed from then on). */
    bool Update(const Sock& sock, uint64_t tag, Sock::Event wanted, Sock::Event& current);

    /** Waits up to `timeout` and fills `ready` with the ready members (at
     *  most its capacity; the rest stay ready for the next wait). False
     *  when the wait failed. */
    bool Wait(std::chrono::milliseconds timeout, std::vector<Ready>& ready, size_t capacity) const;

private:
    SOCKET m_set;
    std::atomic<bool> m_failed{false};
};

#endif // ZARNOCK_NODE_NET_SOCKET_EVENTS_H
