#include <node/net/pcp.h>

#include <crypto/bytes/common.h>
#include <crypto/bytes/hex_base.h>
#include <node/net/connect.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/portmap_results.h>
#include <util/time/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// NAT-PMP (RFC 6886).
constexpr uint8_t NATPMP_VERSION = 0;
constexpr uint8_t NATPMP_REQUEST = 0x00;
constexpr uint8_t NATPMP_RESPONSE = 0x80;
constexpr uint8_t NATPMP_OP_GETEXTERNAL = 0x00;
constexpr uint8_t NATPMP_OP_MAP_TCP = 0x02;
constexpr size_t NATPMP_GETEXTERNAL_RESPONSE_SIZE = 12;
constexpr size_t NATPMP_MAP_RESPONSE_SIZE = 16;
constexpr uint16_t NATPMP_RESULT_NOT_AUTHORIZED = 2;
constexpr uint16_t NATPMP_RESULT_NO_RESOURCES = 4;

// PCP (RFC 6887).
constexpr uint8_t PCP_VERSION = 2;
constexpr uint8_t PCP_REQUEST = 0x00;
constexpr uint8_t PCP_RESPONSE = 0x80;
constexpr uint8_t PCP_OP_MAP = 0x01;
constexpr uint8_t PCP_PROTOCOL_TCP = 6;
constexpr size_t PCP_MAP_SIZE = 60;
constexpr uint8_t PCP_RESULT_NOT_AUTHORIZED = 2;
constexpr uint8_t PCP_RESULT_NO_RESOURCES = 8;
constexpr uint8_t PCP_RESULT_UNSUPP_VERSION = 1;

constexpr size_t RECV_BUFFER = 1100;

/** A NOT_AUTHORIZED refusal is a warning once per process, then a debug line:
 *  a gateway that never allows mapping must not fill the log on renewals. */
std::atomic<bool> g_natpmp_warned{false};
std::atomic<bool> g_pcp_warned{false};

/** The 16-byte field form: IPv6 as is, IPv4 as the mapped form. */
bool WriteAddress16(const CNetAddr& addr, uint8_t* out)
{
    if (!addr.IsIPv4() && !addr.IsIPv6()) return false;
    std::array<uint8_t, 16> bytes;
    addr.ToLegacyArray16(bytes);
    std::copy(bytes.begin(), bytes.end(), out);
    return true;
}

/** A 16-byte field: the mapped prefix gives IPv4, anything else IPv6 (read
 *  through the address model's 16-byte form). */
CNetAddr ReadAddress16(const uint8_t* in)
{
    std::array<uint8_t, 16> bytes;
    std::copy_n(in, 16, bytes.begin());
    CNetAddr addr;
    addr.SetFromLegacyIPv6Bytes(bytes);
    return addr;
}

void LogRefusal(std::atomic<bool>& warned, bool not_authorized, const std::string& text)
{
    if (not_authorized && warned.exchange(true)) {
        LogAtDebug(KzLog::NET, "%s\n", text);
    } else {
        LogAtWarning("%s\n", text);
    }
}

std::chrono::milliseconds SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        MockableSteadyClock::now().time_since_epoch());
}

} // namespace

std::string MappingResult::ToString() const
{
    return tinyformat::FormatToString("%s:%s -> %s (for %ds)", version == 0 ? "natpmp" : "pcp",
                                      external.FormatAddressPort(), internal.FormatAddressPort(), lifetime);
}

std::string NATPMPResultText(uint16_t code)
{
    const auto it = NatPmpResultNames.find(code);
    return tinyformat::FormatToString("%s (code %d)",
                                      it == NatPmpResultNames.end() ? "(unknown)" : it->second, code);
}

std::string PCPResultText(uint8_t code)
{
    const auto it = PcpResultNames.find(code);
    return tinyformat::FormatToString("%s (code %d)", it == PcpResultNames.end() ? "(unknown)" : it->second,
                                      code);
}

std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check,
                                                CThreadInterrupt& interrupt)
{
    uint8_t response[RECV_BUFFER];
    for (int ntry = 0; ntry < num_tries; ++ntry) {
        if (ntry > 0) LogAtDebug(KzLog::NET, "%s: Retrying (%d)\n", protocol, ntry);
        if (sock.Send(request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            LogAtDebug(KzLog::NET, "%s: Could not send request: %s\n", protocol,
                       SocketErrorText(compat::LastSocketError()));
            return std::nullopt;
        }
        const auto deadline = SteadyNow() + timeout_per_try;
        for (auto now = SteadyNow(); now < deadline; now = SteadyNow()) {
            if (interrupt) return std::nullopt;
            Sock::Event occurred = 0;
            if (!sock.WaitOne(deadline - now, Sock::EV_RECV, &occurred)) {
                LogAtWarning("%s: Could not wait on socket: %s\n", protocol,
                             SocketErrorText(compat::LastSocketError()));
                return std::nullopt;
            }
            if (!occurred) {
                LogAtDebug(KzLog::NET, "%s: Timeout\n", protocol);
                break;
            }
            const ssize_t n = sock.Recv(response, sizeof(response), 0);
            if (n < 0) {
                LogAtDebug(KzLog::NET, "%s: Could not receive response: %s\n", protocol,
                           SocketErrorText(compat::LastSocketError()));
                return std::nullopt;
            }
            const std::span<const uint8_t> got{response, static_cast<size_t>(n)};
            LogAtDebug(KzLog::NET, "%s: Received response of %d bytes: %s\n", protocol, got.size(),
                       BytesToHex(got));
            if (check(got)) return std::vector<uint8_t>(got.begin(), got.end());
        }
    }
    LogAtDebug(KzLog::NET, "%s: Giving up after %d tries\n", protocol, num_tries);
    return std::nullopt;
}

MappingOutcome NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                    CThreadInterrupt& interrupt, int num_tries,
                                    std::chrono::milliseconds timeout_per_try)
{
    LogAtDebug(KzLog::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port,
               CService{gateway, PCP_SERVER_PORT}.FormatAddressPort());
    sockaddr_storage dest{};
    socklen_t dest_len = sizeof(dest);
    if (!CService{gateway, PCP_SERVER_PORT}.FillSockAddr(reinterpret_cast<sockaddr*>(&dest), dest_len) ||
        dest.ss_family != AF_INET) {
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    const auto sock = g_socket_factory(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) {
        LogAtWarning("natpmp: Could not create UDP socket: %s\n", SocketErrorText(compat::LastSocketError()));
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    if (sock->Connect(reinterpret_cast<const sockaddr*>(&dest), dest_len) != 0) {
        LogAtWarning("natpmp: Could not connect to gateway: %s\n",
                     SocketErrorText(compat::LastSocketError()));
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        LogAtWarning("natpmp: Could not get sock name: %s\n", SocketErrorText(compat::LastSocketError()));
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    CService internal;
    if (!internal.AssignFromSockAddr(reinterpret_cast<const sockaddr*>(&local), local_len))
        return util::Unexpected{MappingError::NETWORK_ERROR};

    // The external address.
    const uint8_t external_request[2] = {NATPMP_VERSION, NATPMP_REQUEST | NATPMP_OP_GETEXTERNAL};
    const auto external_reply = PCPSendRecv(
        *sock, "natpmp", external_request, num_tries, timeout_per_try,
        [](std::span<const uint8_t> r) {
            if (r.size() < NATPMP_GETEXTERNAL_RESPONSE_SIZE) {
                LogAtWarning("natpmp: Response too small\n");
                return false;
            }
            if (r[0] != NATPMP_VERSION || r[1] != (NATPMP_RESPONSE | NATPMP_OP_GETEXTERNAL)) {
                LogAtWarning("natpmp: Response to wrong command\n");
                return false;
            }
            return true;
        },
        interrupt);
    if (!external_reply) return util::Unexpected{MappingError::NETWORK_ERROR};
    const uint16_t external_result = ReadBE16(external_reply->data() + 2);
    if (external_result != 0) {
        LogAtWarning("natpmp: Getting external address failed with result %s\n",
                     NATPMPResultText(external_result));
        return util::Unexpected{MappingError::PROTOCOL_ERROR};
    }
    const auto& e = *external_reply;
    in_addr external_in;
    std::memcpy(&external_in, e.data() + 8, sizeof(external_in));
    const CNetAddr external_addr{external_in};

    // The mapping.
    uint8_t map_request[12] = {NATPMP_VERSION, NATPMP_REQUEST | NATPMP_OP_MAP_TCP};
    WriteBE16(map_request + 4, port);
    WriteBE16(map_request + 6, port);
    WriteBE32(map_request + 8, lifetime);
    const auto map_reply = PCPSendRecv(
        *sock, "natpmp", map_request, num_tries, timeout_per_try,
        [port](std::span<const uint8_t> r) {
            if (r.size() < NATPMP_MAP_RESPONSE_SIZE) {
                LogAtWarning("natpmp: Response too small\n");
                return false;
            }
            if (r[0] != NATPMP_VERSION || r[1] != (NATPMP_RESPONSE | NATPMP_OP_MAP_TCP)) {
                LogAtWarning("natpmp: Response to wrong command\n");
                return false;
            }
            if (ReadBE16(r.data() + 8) != port) {
                LogAtWarning("natpmp: Response port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt);
    if (!map_reply) return util::Unexpected{MappingError::NETWORK_ERROR};
    const uint16_t result = ReadBE16(map_reply->data() + 2);
    if (result != 0) {
        LogRefusal(g_natpmp_warned, result == NATPMP_RESULT_NOT_AUTHORIZED,
                   tinyformat::FormatToString("natpmp: Port mapping failed with result %s",
                                              NATPMPResultText(result)));
        return util::Unexpected{result == NATPMP_RESULT_NO_RESOURCES ? MappingError::NO_RESOURCES
                                                                     : MappingError::PROTOCOL_ERROR};
    }
    return MappingResult{0, CService{internal, port},
                         CService{external_addr, ReadBE16(map_reply->data() + 10)},
                         ReadBE32(map_reply->data() + 12)};
}

MappingOutcome PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind,
                                 uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt, int num_tries,
                                 std::chrono::milliseconds timeout_per_try)
{
    LogAtDebug(KzLog::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n",
               CService{bind, 0}.FormatAddressPort(), port,
               CService{gateway, PCP_SERVER_PORT}.FormatAddressPort());
    sockaddr_storage dest{}, bind_addr{};
    socklen_t dest_len = sizeof(dest), bind_len = sizeof(bind_addr);
    if (!CService{gateway, PCP_SERVER_PORT}.FillSockAddr(reinterpret_cast<sockaddr*>(&dest), dest_len) ||
        !CService{bind, 0}.FillSockAddr(reinterpret_cast<sockaddr*>(&bind_addr), bind_len) ||
        dest.ss_family != bind_addr.ss_family) {
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    const auto sock = g_socket_factory(dest.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) {
        LogAtWarning("pcp: Could not create UDP socket: %s\n", SocketErrorText(compat::LastSocketError()));
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    if (sock->Bind(reinterpret_cast<const sockaddr*>(&bind_addr), bind_len) != 0) {
        LogAtWarning("pcp: Could not bind to address: %s\n", SocketErrorText(compat::LastSocketError()));
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    if (sock->Connect(reinterpret_cast<const sockaddr*>(&dest), dest_len) != 0) {
        LogAtWarning("pcp: Could not connect to gateway: %s\n", SocketErrorText(compat::LastSocketError()));
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        LogAtWarning("pcp: Could not get sock name: %s\n", SocketErrorText(compat::LastSocketError()));
        return util::Unexpected{MappingError::NETWORK_ERROR};
    }
    CService internal;
    if (!internal.AssignFromSockAddr(reinterpret_cast<const sockaddr*>(&local), local_len))
        return util::Unexpected{MappingError::NETWORK_ERROR};
    LogAtDebug(KzLog::NET, "pcp: Internal address after connect: %s\n",
               CService{internal, 0}.FormatAddressPort());

    uint8_t request[PCP_MAP_SIZE] = {PCP_VERSION, PCP_REQUEST | PCP_OP_MAP};
    WriteBE32(request + 4, lifetime);
    if (!WriteAddress16(internal, request + 8)) return util::Unexpected{MappingError::NETWORK_ERROR};
    std::copy(nonce.begin(), nonce.end(), request + 24);
    request[36] = PCP_PROTOCOL_TCP;
    WriteBE16(request + 40, port);
    WriteBE16(request + 42, port);
    if (!WriteAddress16(bind, request + 44)) return util::Unexpected{MappingError::NETWORK_ERROR};

    bool unsupported_version = false;
    const auto reply = PCPSendRecv(
        *sock, "pcp", request, num_tries, timeout_per_try,
        [&](std::span<const uint8_t> r) {
            if (r.size() == 8 && r[0] == NATPMP_VERSION && r[3] == PCP_RESULT_UNSUPP_VERSION) {
                unsupported_version = true; // a NAT-PMP gateway
                return true;
            }
            if (r.size() < PCP_MAP_SIZE) {
                LogAtWarning("pcp: Response too small\n");
                return false;
            }
            if (r[0] != PCP_VERSION || r[1] != (PCP_RESPONSE | PCP_OP_MAP)) {
                LogAtWarning("pcp: Response to wrong command\n");
                return false;
            }
            if (!std::equal(nonce.begin(), nonce.end(), r.begin() + 24)) {
                LogAtWarning("pcp: Mapping nonce mismatch\n");
                return false;
            }
            if (r[36] != PCP_PROTOCOL_TCP || ReadBE16(r.data() + 40) != port) {
                LogAtWarning("pcp: Response protocol or port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt);
    if (!reply) return util::Unexpected{MappingError::NETWORK_ERROR};
    if (unsupported_version) return util::Unexpected{MappingError::UNSUPP_VERSION};
    const uint8_t result = (*reply)[3];
    if (result != 0) {
        LogRefusal(g_pcp_warned, result == PCP_RESULT_NOT_AUTHORIZED,
                   tinyformat::FormatToString("pcp: Mapping failed with result %s", PCPResultText(result)));
        return util::Unexpected{result == PCP_RESULT_NO_RESOURCES ? MappingError::NO_RESOURCES
                                                                  : MappingError::PROTOCOL_ERROR};
    }
    return MappingResult{PCP_VERSION, CService{internal, port},
                         CService{ReadAddress16(reply->data() + 44), ReadBE16(reply->data() + 42)},
                         ReadBE32(reply->data() + 4)};
}
