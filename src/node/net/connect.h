// Socket creation and direct outbound TCP connections.
//
// Every socket of the node is made by g_socket_factory (by default
// CreateSockOS, which prepares a fresh socket for non-blocking use), so that
// another socket source can take its place. ConnectDirectly opens a TCP
// connection with a timeout; failures of manual connections are logged
// unconditionally, those of automatic ones as "net" debug lines.
#ifndef ZARNOCK_NODE_NET_CONNECT_H
#define ZARNOCK_NODE_NET_CONNECT_H

#include <common/net/netaddress.h>
#include <node/net/sock.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

/** Makes a socket of (domain, type, protocol); empty when none could be
 *  made. Set before any connection is made, only read afterwards. */
extern std::function<std::unique_ptr<Sock>(int, int, int)> g_socket_factory;

/** The connect timeout in milliseconds; always positive (start-up replaces
 *  a value of 0 or less by the default). */
inline constexpr int DEFAULT_CONNECT_TIMEOUT = 5000;
extern int g_connect_timeout;

/** A fresh non-blocking socket; for TCP with Nagle's algorithm off. Empty
 *  for the AF_UNSPEC family and when the system refuses. */
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);

/** A connected, non-blocking TCP socket to dest, or empty. The wait for the
 *  connection runs in slices of at most IO_WAIT_SLICE and gives up early
 *  when g_proxy_interrupt is triggered. */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection,
                                      std::chrono::milliseconds timeout);
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);

/** The connect step: true once sock is connected to the address. */
bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t len, const std::string& dest_str,
                     bool manual_connection, std::chrono::milliseconds timeout);

/** Logs a connect failure: an info line for a manual connection, a "net"
 *  debug line otherwise. */
void LogConnectFailure(bool manual_connection, const char* fmt, const std::string& a, const std::string& b);

/** The local address and port of the socket; the default service when it
 *  cannot be read or is neither IPv4 nor IPv6. */
CService GetBindAddress(const Sock& sock);

#endif // ZARNOCK_NODE_NET_CONNECT_H
