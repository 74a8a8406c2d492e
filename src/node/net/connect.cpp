/*
 * Turns a destination into a connected TCP socket with a bounded wait. ConnectDirectly takes a
 * socket from g_socket_factory, converts the destination to a sockaddr and passes both to
 * ConnectToSocket, which starts the connect and leaves the waiting to WaitForConnect. A unique_ptr
 * owns the socket all the way, so an early return destroys it. The factory and g_connect_timeout
 * are globals read here without a lock.
 */
#include <node/net/connect.h>

#include <node/net/proxy.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

std::function<std::unique_ptr<Sock>(int, int, int)> g_socket_factory = CreateSockOS;

int g_connect_timeout = DEFAULT_CONNECT_TIMEOUT;

std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    if (domain == AF_UNSPEC) return nullptr;
    const SOCKET s = compat::CreateSocket(domain, type, protocol);
    if (s == INVALID_SOCKET) return nullptr;
    auto sock = std::make_unique<Sock>(s);
    // A socket of another family is handed back as created: the selectability check and the switch
    // to non-blocking mode below are skipped for it.
    if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) return sock;
    // select() works on an fd_set, which has no room for descriptors from FD_SETSIZE upwards, so
    // such a socket could not be waited on.
    if (!sock->IsSelectable()) {
        LogAtInfo("Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    if (!sock->SetNonBlocking()) {
        LogAtInfo("Error setting socket to non-blocking: %s\n", SocketErrorText(compat::LastSocketError()));
        return nullptr;
    }
    if (protocol == IPPROTO_TCP) {
        const int on = 1;
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
            LogAtDebug(KzLog::NET,
                       "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

void LogConnectFailure(bool manual_connection, const char* fmt, const std::string& a, const std::string& b)
{
    // The text is formatted once here and then logged through "%s", so a percent sign in a
    // destination or error text is not taken for a format specifier.
    const std::string message = tinyformat::FormatToString(fmt, a, b);
    if (manual_connection) {
        LogAtInfo("%s\n", message);
    } else {
        LogAtDebug(KzLog::NET, "%s\n", message);
    }
}

namespace {

/** Waits for the connect to finish: slices of at most IO_WAIT_SLICE until an
 *  event, the deadline or the interrupt. False when the wait fails. */
bool WaitForConnect(const Sock& sock, std::chrono::milliseconds timeout, Sock::Event& occurred)
{
    // The deadline is fixed once, so many short slices cannot add up to more than the timeout. A
    // timeout of 0 or less returns without waiting.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    occurred = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Timeout and interrupt both return true with `occurred` still 0; the caller tells them
        // from a finished connect by that 0 and logs either as a timeout. The cast above
        // truncates, so a remainder under one millisecond counts as none left.
        if (left <= std::chrono::milliseconds{0} || g_proxy_interrupt) return true;
        if (!sock.WaitOne(std::min(left, std::chrono::milliseconds{IO_WAIT_SLICE}),
                          Sock::EV_RECV | Sock::EV_SEND, &occurred)) {
            return false;
        }
        if (occurred != 0) return true;
    }
}

} // namespace

bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t len, const std::string& dest_str,
                     bool manual_connection, std::chrono::milliseconds timeout)
{
    if (sock.Connect(addr, len) != SOCKET_ERROR) return true;
    // The error code is taken at once, before another system call can overwrite it.
    const int err = compat::LastSocketError();
    if (compat::IsConnectInProgressError(err)) {
        Sock::Event occurred;
        if (!WaitForConnect(sock, timeout, occurred)) {
            LogAtInfo("wait for connect to %s failed: %s\n", dest_str,
                      SocketErrorText(compat::LastSocketError()));
            return false;
        }
        if (occurred == 0) {
            LogAtDebug(KzLog::NET, "connection attempt to %s timed out\n", dest_str);
            return false;
        }
        // Readiness only says that the connect has ended, not how: a refused connection makes the
        // socket ready too. SO_ERROR holds the outcome, 0 for success.
        int sock_err = 0;
        socklen_t sock_err_len = sizeof(sock_err);
        if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &sock_err, &sock_err_len) == SOCKET_ERROR) {
            LogAtInfo("getsockopt() for %s failed: %s\n", dest_str,
                      SocketErrorText(compat::LastSocketError()));
            return false;
        }
        if (sock_err != 0) {
            LogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_str,
                              SocketErrorText(sock_err));
            return false;
        }
        return true;
    }
    if (compat::IsAlreadyConnectedError(err)) return true;
    LogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_str, SocketErrorText(err));
    return false;
}

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection,
                                      std::chrono::milliseconds timeout)
{
    auto sock = g_socket_factory(dest.SocketAddressFamily(), SOCK_STREAM, IPPROTO_TCP);
    if (!sock) {
        LogAtError("Cannot create a socket for connecting to %s\n", dest.FormatAddressPort());
        return nullptr;
    }
    sockaddr_storage storage{};
    // Goes in as the capacity of the buffer; what FillSockAddr leaves in it is the length given to
    // the connect.
    socklen_t len = sizeof(storage);
    if (!dest.FillSockAddr(reinterpret_cast<sockaddr*>(&storage), len)) {
        LogAtInfo("Cannot get sockaddr for %s: unsupported network\n", dest.FormatAddressPort());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<const sockaddr*>(&storage), len, dest.FormatAddressPort(),
                         manual_connection, timeout)) {
        return nullptr;
    }
    return sock;
}

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    return ConnectDirectly(dest, manual_connection, std::chrono::milliseconds{g_connect_timeout});
}

CService GetBindAddress(const Sock& sock)
{
    sockaddr_storage storage{};
    socklen_t len = sizeof(storage);
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        LogAtWarning("getsockname failed\n");
        return {};
    }
    CService bound;
    bound.AssignFromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len);
    return bound;
}
