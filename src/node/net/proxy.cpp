#include <node/net/proxy.h>

#include <crypto/bytes/hex_base.h>
#include <node/net/connect.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <mutex>
#include <stdexcept>
#include <vector>

CThreadInterrupt g_proxy_interrupt;

namespace {

Mutex g_proxy_mutex;
std::array<Proxy, NET_MAX> g_network_proxies GUARDED_BY(g_proxy_mutex);
Proxy g_hostname_proxy GUARDED_BY(g_proxy_mutex);

// The bytes of the exchanges (RFC 1928, RFC 1929).
constexpr uint8_t SOCKS5_VERSION = 0x05;
constexpr uint8_t METHOD_NOAUTH = 0x00;
constexpr uint8_t METHOD_USER_PASS = 0x02;
constexpr uint8_t USER_PASS_VERSION = 0x01;
constexpr uint8_t CMD_CONNECT = 0x01;
constexpr uint8_t ATYP_IPV4 = 0x01;
constexpr uint8_t ATYP_DOMAINNAME = 0x03;
constexpr uint8_t ATYP_IPV6 = 0x04;
constexpr uint8_t REPLY_SUCCEEDED = 0x00;

void CheckNetwork(Network net) { assert(net >= 0 && net < NET_MAX); }

/** The text of the send; the exception of a failed send is the caller's. */
void SendBytes(const Sock& sock, const std::vector<uint8_t>& bytes)
{
    sock.SendAllTimed(std::span{bytes}, g_socks5_timeout, g_proxy_interrupt);
}

bool Recv(uint8_t* data, size_t len, const Sock& sock)
{
    return InterruptibleRecv(data, len, g_socks5_timeout, sock) == InterruptibleRecvResult::OK;
}

/** The steps after the greeting was sent; false after at most one log line. */
bool Socks5Handshake(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    SendBytes(sock, auth ? std::vector<uint8_t>{SOCKS5_VERSION, 0x02, METHOD_NOAUTH, METHOD_USER_PASS}
                         : std::vector<uint8_t>{SOCKS5_VERSION, 0x01, METHOD_NOAUTH});
    uint8_t method_reply[2];
    if (!Recv(method_reply, 2, sock)) {
        LogAtInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", dest,
                  port);
        return false;
    }
    if (method_reply[0] != SOCKS5_VERSION) {
        LogAtError("Proxy failed to initialize\n");
        return false;
    }
    if (method_reply[1] == METHOD_USER_PASS && auth) {
        if (auth->username.size() > 255 || auth->password.size() > 255) {
            LogAtError("Proxy username or password too long\n");
            return false;
        }
        std::vector<uint8_t> request{USER_PASS_VERSION, static_cast<uint8_t>(auth->username.size())};
        request.insert(request.end(), auth->username.begin(), auth->username.end());
        request.push_back(static_cast<uint8_t>(auth->password.size()));
        request.insert(request.end(), auth->password.begin(), auth->password.end());
        LogAtDebug(KzLog::PROXY, "SOCKS5 sending username/password authentication\n");
        SendBytes(sock, request);
        uint8_t auth_reply[2];
        if (!Recv(auth_reply, 2, sock)) {
            LogAtError("Error reading proxy authentication response\n");
            return false;
        }
        if (auth_reply[0] != USER_PASS_VERSION || auth_reply[1] != 0x00) {
            LogAtError("Proxy authentication unsuccessful\n");
            return false;
        }
    } else if (method_reply[1] != METHOD_NOAUTH) {
        LogAtError("Proxy requested wrong authentication method %02x\n", method_reply[1]);
        return false;
    }

    std::vector<uint8_t> request{SOCKS5_VERSION, CMD_CONNECT, 0x00, ATYP_DOMAINNAME,
                                 static_cast<uint8_t>(dest.size())};
    request.insert(request.end(), dest.begin(), dest.end());
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port & 0xff));
    SendBytes(sock, request);

    uint8_t reply[4];
    const InterruptibleRecvResult result = InterruptibleRecv(reply, 4, g_socks5_timeout, sock);
    if (result != InterruptibleRecvResult::OK) {
        if (result != InterruptibleRecvResult::TIMEOUT) LogAtError("Error while reading proxy response\n");
        return false;
    }
    if (reply[0] != SOCKS5_VERSION) {
        LogAtError("Proxy failed to accept request\n");
        return false;
    }
    if (reply[1] != REPLY_SUCCEEDED) {
        LogAtDebug(KzLog::NET, "Socks5() connect to %s:%d failed: %s\n", dest, port,
                   Socks5ErrorString(reply[1]));
        return false;
    }
    if (reply[2] != 0x00) {
        LogAtError("Error: malformed proxy response\n");
        return false;
    }
    uint8_t bound[256];
    size_t bound_len;
    switch (reply[3]) {
    case ATYP_IPV4:
        bound_len = 4;
        break;
    case ATYP_IPV6:
        bound_len = 16;
        break;
    case ATYP_DOMAINNAME: {
        uint8_t name_len;
        if (!Recv(&name_len, 1, sock)) {
            LogAtError("Error reading from proxy\n");
            return false;
        }
        bound_len = name_len;
        break;
    }
    default:
        LogAtError("Error: malformed proxy response\n");
        return false;
    }
    if (!Recv(bound, bound_len, sock) || !Recv(bound, 2, sock)) {
        LogAtError("Error reading from proxy\n");
        return false;
    }
    LogAtDebug(KzLog::NET, "SOCKS5 connected %s\n", dest);
    return true;
}

} // namespace

bool Proxy::IsValid() const { return !is_local_socket && address.IsValid(); }

std::unique_ptr<Sock> Proxy::Connect() const
{
    if (!IsValid()) return nullptr;
    return ConnectDirectly(address, /*manual_connection=*/true);
}

bool SetNetworkProxy(Network net, const Proxy& proxy)
{
    CheckNetwork(net);
    if (!proxy.IsValid()) return false;
    LockGuard lock{g_proxy_mutex};
    g_network_proxies[net] = proxy;
    return true;
}

std::optional<Proxy> ProxyForNetwork(Network net)
{
    CheckNetwork(net);
    LockGuard lock{g_proxy_mutex};
    if (!g_network_proxies[net].IsValid()) return std::nullopt;
    return g_network_proxies[net];
}

bool SetHostnameProxy(const Proxy& proxy)
{
    if (!proxy.IsValid()) return false;
    LockGuard lock{g_proxy_mutex};
    g_hostname_proxy = proxy;
    return true;
}

bool HasHostnameProxy()
{
    LockGuard lock{g_proxy_mutex};
    return g_hostname_proxy.IsValid();
}

std::optional<Proxy> GetHostnameProxy()
{
    LockGuard lock{g_proxy_mutex};
    if (!g_hostname_proxy.IsValid()) return std::nullopt;
    return g_hostname_proxy;
}

bool IsProxyAddress(const CNetAddr& addr)
{
    LockGuard lock{g_proxy_mutex};
    return std::any_of(g_network_proxies.begin(), g_network_proxies.end(),
                       [&](const Proxy& p) { return static_cast<const CNetAddr&>(p.address) == addr; });
}

InterruptibleRecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout,
                                          const Sock& sock)
{
    if (len == 0) return InterruptibleRecvResult::OK;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto now = Clock::now();
    while (len > 0 && now < deadline) {
        const ssize_t ret = sock.Recv(data, len, 0);
        if (ret > 0) {
            data += ret;
            len -= static_cast<size_t>(ret);
        } else if (ret == 0) {
            return InterruptibleRecvResult::DISCONNECTED;
        } else {
            const int err = compat::LastSocketError();
            if (!IsTransientSocketError(err)) return InterruptibleRecvResult::NETWORK_ERROR;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (!sock.WaitOne(std::min(left, std::chrono::milliseconds{IO_WAIT_SLICE}), Sock::EV_RECV)) {
                return InterruptibleRecvResult::NETWORK_ERROR;
            }
        }
        if (g_proxy_interrupt) return InterruptibleRecvResult::INTERRUPTED;
        now = Clock::now();
    }
    return len == 0 ? InterruptibleRecvResult::OK : InterruptibleRecvResult::TIMEOUT;
}

std::string Socks5ErrorString(uint8_t err)
{
    switch (err) {
    case 0x01:
        return "general failure";
    case 0x02:
        return "connection not allowed";
    case 0x03:
        return "network unreachable";
    case 0x04:
        return "host unreachable";
    case 0x05:
        return "connection refused";
    case 0x06:
        return "TTL expired";
    case 0x07:
        return "protocol error";
    case 0x08:
        return "address type not supported";
    case 0xF0:
        return "onion service descriptor can not be found";
    case 0xF1:
        return "onion service descriptor is invalid";
    case 0xF2:
        return "onion service introduction failed";
    case 0xF3:
        return "onion service rendezvous failed";
    case 0xF4:
        return "onion service missing client authorization";
    case 0xF5:
        return "onion service wrong client authorization";
    case 0xF6:
        return "onion service invalid address";
    case 0xF7:
        return "onion service introduction timed out";
    default:
        return tinyformat::FormatToString("unknown (0x%02x)", err);
    }
}

bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    LogAtDebug(KzLog::NET, "SOCKS5 connecting %s\n", dest);
    if (dest.size() > 255) {
        LogAtError("Hostname too long\n");
        return false;
    }
    try {
        return Socks5Handshake(dest, port, auth, sock);
    } catch (const std::runtime_error& e) {
        LogAtError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}

std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed)
{
    auto sock = proxy.Connect();
    if (!sock) {
        proxy_connection_failed = true;
        return nullptr;
    }
    bool ok;
    if (proxy.randomize_credentials) {
        static const std::string prefix = [] {
            unsigned char bytes[8];
            FillRandomBytes(bytes);
            return BytesToHex(std::span<const uint8_t>{bytes}) + "-";
        }();
        static std::atomic<uint64_t> counter{0};
        // One fetch-and-add: two handshakes at the same moment never share a value.
        const std::string text = tinyformat::FormatToString("%s%i", prefix, counter.fetch_add(1));
        const ProxyCredentials random_auth{text, text};
        ok = Socks5(dest, port, &random_auth, *sock);
    } else {
        ok = Socks5(dest, port, nullptr, *sock);
    }
    if (!ok) return nullptr;
    return sock;
}
