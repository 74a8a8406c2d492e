// Proxies: the process-wide table of one proxy per network plus the proxy for
// destinations given by name, and the SOCKS5 client (RFC 1928 with the
// username/password method of RFC 1929) that connects through them,
// optionally with fresh credentials per connection (stream isolation).
#ifndef ZARNOCK_NODE_NET_PROXY_H
#define ZARNOCK_NODE_NET_PROXY_H

#include <common/net/netaddress.h>
#include <node/net/sock.h>
#include <util/threads/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Proxy
{
public:
    Proxy() = default;
    explicit Proxy(const CService& addr, bool randomize = false)
        : address{addr}, randomize_credentials{randomize}
    {}

    CService address;
    std::string local_socket_path;
    bool is_local_socket{false};
    bool randomize_credentials{false};

    /** A reachable address; local-socket proxies are never valid here. */
    bool IsValid() const;
    /** A direct, manual connection to the proxy with g_connect_timeout; empty
     *  for an invalid proxy. */
    std::unique_ptr<Sock> Connect() const;
};

struct ProxyCredentials
{
    std::string username;
    std::string password;
};

/** Watched by every SOCKS5 send and read and by connection waits; the
 *  connection manager triggers it at shutdown and nothing clears it. */
extern CThreadInterrupt g_proxy_interrupt;

/** The limit of each single SOCKS5 send and read. */
inline constexpr std::chrono::milliseconds g_socks5_timeout{20000};

enum class InterruptibleRecvResult : uint8_t {
    OK = 0,
    TIMEOUT = 1,
    DISCONNECTED = 2,
    NETWORK_ERROR = 3,
    INTERRUPTED = 4,
};

// The proxy table; every call takes the table's lock and nothing else.
/** False, with nothing changed, for an invalid proxy. */
bool SetNetworkProxy(Network net, const Proxy& proxy);
std::optional<Proxy> ProxyForNetwork(Network net);
bool SetHostnameProxy(const Proxy& proxy);
bool HasHostnameProxy();
std::optional<Proxy> GetHostnameProxy();
/** The address (not the port) equals that of any of the table's entries,
 *  set or not. */
bool IsProxyAddress(const CNetAddr& addr);

/** Reads exactly len bytes before the deadline (on the steady clock). */
InterruptibleRecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout,
                                          const Sock& sock);

/** The SOCKS5 handshake over a socket connected to the proxy; true when the
 *  proxy reports the connection to dest:port established. */
bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock);

/** Connects to the proxy and through it to dest:port. Sets proxy_connection_failed
 *  when the proxy itself cannot be reached (never clears it). */
std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed);

/** The text of a SOCKS5 reply code. */
std::string Socks5ErrorString(uint8_t err);

#endif // ZARNOCK_NODE_NET_PROXY_H
