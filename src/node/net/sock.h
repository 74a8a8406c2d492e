// The socket wrapper: one owned operating-system socket whose every operation
// is virtual, so that a test or another socket source can replace any of
// them. All network code reads, writes and waits through it.
//
// Sockets are used in non-blocking mode. The timed operations (send all,
// receive up to a terminator) alternate attempts with waits of at most
// IO_WAIT_SLICE, so that an interrupt is noticed within one slice. Deadlines
// follow the node clock, mock time included.
#ifndef ZARNOCK_NODE_NET_SOCK_H
#define ZARNOCK_NODE_NET_SOCK_H

#include <compat/socket.h>
#include <util/threads/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

using compat::INVALID_SOCKET;
using compat::SOCKET;
using compat::SOCKET_ERROR;

/** The longest single wait of the timed operations. */
inline constexpr std::chrono::milliseconds IO_WAIT_SLICE{1000};

/** After a failed send, receive or peek: the operation may be retried. */
bool IsTransientSocketError(int err);

/** The text of a socket error code: the system's message and the code. */
std::string SocketErrorText(int err);

/** Owns one socket handle, or none (INVALID_SOCKET). Not copyable; one
 *  object must not be used by two threads at once unless the caller
 *  serialises the calls. */
class Sock
{
public:
    /** Takes ownership of the handle. */
    explicit Sock(SOCKET s);
    virtual ~Sock();
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    /** Takes the other's handle; the other holds none afterwards. */
    Sock(Sock&& other);
    /** Closes our handle, then takes the other's. */
    virtual Sock& operator=(Sock&& other);

    // Thin wrappers of the system calls: results unchanged, never throw.
    virtual ssize_t Send(const void* data, size_t len, int flags) const;
    virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    virtual int Connect(const sockaddr* addr, socklen_t len) const;
    virtual int Bind(const sockaddr* addr, socklen_t len) const;
    virtual int Listen(int backlog) const;
    /** The accepted connection, or empty (the caller reads the error code). */
    virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* len) const;
    virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    virtual bool SetNonBlocking() const;
    /** Whether the readiness wait accepts this socket. The poll-based wait
     *  has no descriptor limit, so an open socket always is. */
    virtual bool IsSelectable() const;

    using Event = uint8_t;
    static constexpr Event EV_RECV = 1; //!< data can be read, or the peer closed
    static constexpr Event EV_SEND = 2; //!< data can be written
    static constexpr Event EV_ERR = 4;  //!< an exceptional condition (only a result)

    struct Events
    {
        explicit Events(Event w = 0) : wanted{w} {}
        Event wanted;
        Event ready{0};
    };

    struct HashSharedPtrSock
    {
        size_t operator()(const std::shared_ptr<const Sock>& s) const
        {
            return s ? std::hash<SOCKET>{}(s->m_socket) : 0;
        }
    };
    struct EqualSharedPtrSock
    {
        bool operator()(const std::shared_ptr<const Sock>& a, const std::shared_ptr<const Sock>& b) const
        {
            return a && b && a->m_socket == b->m_socket;
        }
    };
    /** Keys may be non-owning pointers when the caller keeps the sockets
     *  alive for the wait. */
    using EventsPerSock =
        std::unordered_map<std::shared_ptr<const Sock>, Events, HashSharedPtrSock, EqualSharedPtrSock>;

    /** Waits on this socket alone; stores what is ready through `occurred`
     *  when the wait succeeds and the pointer is not null. */
    virtual bool WaitOne(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const;

    /** Waits on every socket of the map, then sets every entry's `ready`.
     *  False, with nothing changed, when a socket is not selectable or the
     *  wait fails; a timeout is a success with nothing ready. Only entries
     *  that want EV_RECV can report EV_ERR. */
    virtual bool WaitReady(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    /** Sends all of data before the deadline. Throws std::runtime_error on a
     *  permanent error, at the deadline and on an interrupt; bytes already
     *  sent stay sent. */
    virtual void SendAllTimed(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;
    virtual void SendAllTimed(const std::string& data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;

    /** Reads up to and including the terminator and returns what came before
     *  it; no byte after the terminator is taken from the socket. Throws
     *  std::runtime_error when max_data bytes arrive without a terminator,
     *  on a permanent error, when the peer closes, at the deadline and on an
     *  interrupt. */
    virtual std::string ReceiveUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                               CThreadInterrupt& interrupt, size_t max_data) const;

    /** Whether the connection is still open, without taking any byte; the
     *  reason in errmsg when it is not. */
    virtual bool CheckConnected(std::string& errmsg) const;

    /** Closes the handle (a failure is logged) and holds none afterwards. */
    void Close();

    bool operator==(SOCKET s) const { return m_socket == s; }

protected:
    //! Joins sockets to its persistent readiness set by their handles.
    friend class SocketEventSet;
    SOCKET m_socket;
};

#endif // ZARNOCK_NODE_NET_SOCK_H
