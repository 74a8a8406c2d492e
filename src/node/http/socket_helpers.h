// The two socket objects of the HTTP server beyond the plain wrapper: the
// wake-up event of the sockets thread, and an accepted connection that can
// end its sending direction.
#ifndef ZARNOCK_NODE_HTTP_SOCKET_HELPERS_H
#define ZARNOCK_NODE_HTTP_SOCKET_HELPERS_H

#include <node/net/sock.h>

#include <memory>

/** Cuts the sockets thread's wait short: the thread waits on this handle
 *  for reading and clears it when it is ready; any thread may wake it. The
 *  wrapper is used only for the wait and to close the handle. */
class WakeEventSock : public Sock
{
public:
    /** Throws std::runtime_error when the system gives no event. */
    WakeEventSock();
    void Wake() const;
    void Clear() const;
};

/** An accepted connection, taken over from the wrapper that accept made. */
class ConnectionSock : public Sock
{
public:
    explicit ConnectionSock(Sock&& accepted) : Sock{std::move(accepted)} {}
    /** Ends the sending direction; 0 or SOCKET_ERROR. */
    int ShutdownSend() const;
};

#endif // ZARNOCK_NODE_HTTP_SOCKET_HELPERS_H
