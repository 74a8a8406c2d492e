// The client side of the port-mapping protocols NAT-PMP (RFC 6886, IPv4)
// and PCP (RFC 6887, IPv4 and IPv6, where it opens a firewall pinhole): one
// UDP exchange with the gateway's port 5351 per request, retried a fixed
// number of times, to have the router forward the node's listening port.
#ifndef ZARNOCK_NODE_NET_PCP_H
#define ZARNOCK_NODE_NET_PCP_H

#include <common/net/netaddress.h>
#include <node/net/sock.h>
#include <util/base/expected.h>
#include <util/threads/threadinterrupt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** The port both protocols listen on at the gateway. */
inline constexpr uint16_t PCP_SERVER_PORT = 5351;

/** Chosen at random once per mapping procedure and reused for every request
 *  of it, so that renewals name the same mapping. */
using PCPMappingNonce = std::array<uint8_t, 12>;

struct MappingResult
{
    MappingResult(uint8_t version_in, const CService& internal_in, const CService& external_in,
                  uint32_t lifetime_in)
        : version{version_in}, internal{internal_in}, external{external_in}, lifetime{lifetime_in}
    {}
    uint8_t version; //!< 0 for NAT-PMP, 2 for PCP
    CService internal;
    CService external;
    uint32_t lifetime; //!< seconds granted

    /** "natpmp:<external> -> <internal> (for <n>s)", or "pcp:...". */
    std::string ToString() const;
};

enum class MappingError {
    NETWORK_ERROR = 0,  //!< socket or address failure, or no acceptable answer
    PROTOCOL_ERROR = 1, //!< the gateway answered with a failure
    UNSUPP_VERSION = 2, //!< a NAT-PMP gateway refused a PCP request's version
    NO_RESOURCES = 3,   //!< usually: the port is mapped for another host
};

using MappingOutcome = util::Expected<MappingResult, MappingError>;

/** "<name> (code <n>)", "(unknown)" for a code without a name. */
std::string NATPMPResultText(uint16_t code);
std::string PCPResultText(uint8_t code);

/** Sends the request on a connected UDP socket and waits for a datagram the
 *  check accepts, up to num_tries times for timeout each; the accepted bytes,
 *  or nothing. */
std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check,
                                                CThreadInterrupt& interrupt);

/** Maps TCP port to the same external port for lifetime seconds through a
 *  NAT-PMP gateway (IPv4 only). */
MappingOutcome NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                    CThreadInterrupt& interrupt, int num_tries = 3,
                                    std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{
                                        1000});

/** The same through PCP, from a UDP socket bound to bind, which is also the
 *  suggested external address. */
MappingOutcome PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind,
                                 uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt,
                                 int num_tries = 3,
                                 std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

#endif // ZARNOCK_NODE_NET_PCP_H
