/*
 * Keeps one background thread that repeatedly calls ProcessPCP. Each round asks the IPv4 and then
 * the IPv6 gateway for mappings, gathers the outcomes in one RoundResult and derives the renewal
 * wait from the shortest lifetime granted. Mapped external addresses go to the local address
 * table. The waits here and the gateway requests share g_mapport_interrupt, so stopping means
 * trigger, join, then clear, in that order.
 */
#include <node/net/mapport.h>

#include <common/net/netaddress.h>
#include <node/net/local_addresses.h>
#include <node/net/netif.h>
#include <node/net/pcp.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/thread.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <netinet/in.h>
#include <thread>

CThreadInterrupt g_mapport_interrupt;

namespace {

constexpr int MAPPING_TRIES{3};
constexpr std::chrono::milliseconds MAPPING_TRY_TIMEOUT{1000};
constexpr uint32_t SHORTEST_LIFETIME{30};

// Its joinable() state serves as the "started" flag and has no lock. It must be joined before
// static destruction, because destroying a joinable std::thread terminates the process.
std::thread g_mapport_thread;

/** The totals of the requests of one mapping round. */
struct RoundResult
{
    // Starts at the requested value and is only ever lowered, so the shortest grant of the round
    // decides the renewal.
    uint32_t lifetime{PORT_MAPPING_LIFETIME};
    bool any_success{false};
    bool no_resources{false};
};

void HandleOutcome(const MappingOutcome& outcome, RoundResult& round)
{
    if (outcome.has_value()) {
        LogAtInfo("portmap: Added mapping %s", outcome->ToString());
        // The result is ignored: a mapping whose external address AddLocal refuses still counts as
        // a success and is renewed.
        AddLocal(outcome->external, LOCAL_MAPPED, false);
        round.any_success = true;
        round.lifetime = std::min(round.lifetime, outcome->lifetime);
    } else if (outcome.error() == MappingError::NO_RESOURCES) {
        round.no_resources = true;
    }
}

void MapIPv4(const PCPMappingNonce& nonce, uint16_t port, RoundResult& round)
{
    const std::optional<CNetAddr> gateway{FindDefaultGateway(NET_IPV4)};
    if (!gateway) {
        LogAtDebug(KzLog::NET, "portmap: Could not determine IPv4 default gateway\n");
        return;
    }
    LogAtDebug(KzLog::NET, "portmap: gateway [IPv4]: %s\n", gateway->FormatAddress());
    const CNetAddr any{in_addr{htonl(INADDR_ANY)}};
    MappingOutcome outcome{PCPRequestPortMap(nonce, *gateway, any, port, PORT_MAPPING_LIFETIME,
                                             g_mapport_interrupt, MAPPING_TRIES, MAPPING_TRY_TIMEOUT)};
    // Only a version error leads to NAT-PMP. Any other failure, NO_RESOURCES included, goes to
    // HandleOutcome unchanged.
    if (!outcome.has_value() && outcome.error() == MappingError::UNSUPP_VERSION) {
        LogAtDebug(KzLog::NET, "portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
        outcome = NATPMPRequestPortMap(*gateway, port, PORT_MAPPING_LIFETIME, g_mapport_interrupt, MAPPING_TRIES,
                                       MAPPING_TRY_TIMEOUT);
    }
    HandleOutcome(outcome, round);
}

void MapIPv6(const PCPMappingNonce& nonce, uint16_t port, RoundResult& round)
{
    const std::optional<CNetAddr> gateway{FindDefaultGateway(NET_IPV6)};
    if (!gateway) {
        LogAtDebug(KzLog::NET, "portmap: Could not determine IPv6 default gateway\n");
        return;
    }
    LogAtDebug(KzLog::NET, "portmap: gateway [IPv6]: %s\n", gateway->FormatAddress());
    for (const CNetAddr& addr : GetLocalAddresses()) {
        // Each remaining address gets its own request, so one failure does not keep the others
        // from being mapped.
        if (!addr.IsIPv6() || !addr.IsPubliclyRoutable()) continue;
        HandleOutcome(PCPRequestPortMap(nonce, *gateway, addr, port, PORT_MAPPING_LIFETIME, g_mapport_interrupt,
                                        MAPPING_TRIES, MAPPING_TRY_TIMEOUT),
                      round);
    }
}

void PortMappingThread()
{
    do {
        // The result is not needed: success or not, the thread pauses and starts over until
        // wait_for reports an interrupt by returning false.
        ProcessPCP();
    } while (g_mapport_interrupt.wait_for(PORT_MAPPING_RETRY_PAUSE));
}

} // namespace

std::chrono::milliseconds RenewalWait(uint32_t lifetime, const std::function<uint64_t(uint64_t)>& random_ms)
{
    const uint64_t half{lifetime / 2};
    // Widened to 64 bits before multiplying, since a large lifetime times 5 would overflow 32
    // bits. For 2400 seconds, half is 1200 and this is 1500, so the wait is 1200 seconds plus less
    // than 300000 ms.
    const uint64_t five_eighths{uint64_t{lifetime} * 5 / 8};
    const uint64_t spread_ms{(five_eighths - half) * 1000};
    // Lifetimes below 5 seconds round to no spread, and random_ms must not be asked to draw below
    // zero.
    const uint64_t extra{spread_ms > 0 ? random_ms(spread_ms) : 0};
    return std::chrono::milliseconds{half * 1000 + extra};
}

bool ProcessPCP()
{
    // Drawn once per call and reused in every round: a PCP server recognises a renewal by its
    // nonce, so a new one would look like another client's request.
    PCPMappingNonce nonce;
    FillRandomBytes(nonce);
    const uint16_t port{ListenPortFromOptions()};
    bool any_success{false};
    bool interrupted{false};
    do {
        RoundResult round;
        MapIPv4(nonce, port, round);
        MapIPv6(nonce, port, round);
        // Only the latest round counts, so a renewal round in which everything fails ends the loop
        // with false.
        any_success = round.any_success;
        if (round.no_resources) {
            LogAtWarning("portmap: At least one mapping failed because of a NO_RESOURCES error. This usually "
                         "indicates that the port is already used on the router. If this is the only instance of "
                         "zarnock running on the network, this will resolve itself automatically. Otherwise, you "
                         "might want to choose a different P2P port to prevent this conflict.\n");
        }
        // One grant of, say, 20 seconds is enough to end the loop, which avoids renewing at a very
        // high rate.
        if (round.lifetime < SHORTEST_LIFETIME) {
            LogAtWarning("portmap: Got impossibly short mapping lifetime of %d seconds\n", round.lifetime);
            return false;
        }
        FastRandomContext rng;
        const auto wait{RenewalWait(round.lifetime, [&](uint64_t range) { return rng.UniformBelow(range); })};
        interrupted = !g_mapport_interrupt.wait_for(wait);
    } while (any_success && !interrupted);
    return any_success;
}

void StartMapPortThread()
{
    if (g_mapport_thread.joinable()) return;
    // An interrupt still set would cut short the new thread's first wait and end it.
    assert(!g_mapport_interrupt && "!g_mapport_interrupt");
    g_mapport_thread = std::thread{[] { util::TraceThread("mapport", PortMappingThread); }};
}

void InterruptPortMapping()
{
    // Without a thread nothing would clear the flag again, and the next start would fail its
    // assertion.
    if (g_mapport_thread.joinable()) g_mapport_interrupt.trigger();
}

void StopPortMapping()
{
    if (!g_mapport_thread.joinable()) return;
    g_mapport_thread.join();
    // Cleared only after the join; earlier, the thread could miss the trigger and keep running.
    g_mapport_interrupt.clear();
}

void SetPortMappingEnabled(bool enable)
{
    if (enable) {
        StartMapPortThread();
    } else {
        InterruptPortMapping();
        StopPortMapping();
    }
}
