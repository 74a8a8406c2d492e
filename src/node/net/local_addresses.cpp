/*
 * Keeps a table of the node's own addresses, one entry per address whatever its port, and picks
 * the one to tell a peer. AddLocal, which Discover calls for the interface addresses, fills it,
 * and MarkLocalSeen raises scores. BestLocalAddress ranks the entries for one peer, and
 * GetLocalAddrForPeer may replace that choice with the address the peer reported. The functions
 * take g_local_addresses_mutex themselves, so callers must not hold it.
 */
#include <node/net/local_addresses.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/net/lookup.h>
#include <common/net/net_permissions.h>
#include <common/options/args.h>
#include <node/net/netif.h>
#include <node/net/node.h>
#include <util/logging/logging.h>
#include <util/names/reachable_networks.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <limits>

bool g_discover{true};
bool g_listen{true};
Mutex g_local_addresses_mutex;
std::map<CNetAddr, LocalServiceInfo> g_local_addresses GUARDED_BY(g_local_addresses_mutex);

bool AddLocal(const CService& address_in, int score, bool force)
{
    const CService address{ReinterpretIPv6AsCJDNS(address_in)};
    if (!address.IsPubliclyRoutable()) return false;
    // With discovery off, scores below LOCAL_MANUAL are turned away. force waives the reachability
    // test below, not this one.
    if (!g_discover && score < LOCAL_MANUAL) return false;
    if (!force && !g_reachable_networks.Contains(address.EffectiveNetwork())) return false;
    if (g_log_ips) LogAtInfo("AddLocal(%s,%i)\n", address.FormatAddressPort(), score);

    LockGuard lock{g_local_addresses_mutex};
    const auto [it,
                is_new]{g_local_addresses.emplace(static_cast<const CNetAddr&>(address), LocalServiceInfo{})};
    LocalServiceInfo& info{it->second};
    if (is_new) {
        info.score = score;
        info.port = address.PortNumber();
    } else if (score >= info.score) {
        // An equal or higher score is stored plus one: 3 on top of 3 gives 4 and takes the new
        // port, while 2 changes nothing yet still returns true. The maximum is kept, as adding to
        // it would overflow.
        info.score = score == std::numeric_limits<int>::max() ? score : score + 1;
        info.port = address.PortNumber();
    }
    return true;
}

bool AddLocal(const CNetAddr& address, int score, bool force)
{
    return AddLocal(CService{address, ListenPortFromOptions()}, score, force);
}

void RemoveLocal(const CService& address)
{
    LockGuard lock{g_local_addresses_mutex};
    if (g_log_ips) LogAtInfo("RemoveLocal(%s)\n", address.FormatAddressPort());
    // Erases by address alone; the port plays no part, here or in the lookups below.
    g_local_addresses.erase(address);
}

bool MarkLocalSeen(const CService& address)
{
    LockGuard lock{g_local_addresses_mutex};
    const auto it{g_local_addresses.find(address)};
    if (it == g_local_addresses.end()) return false;
    if (it->second.score < std::numeric_limits<int>::max()) ++it->second.score;
    return true;
}

bool IsLocalAddress(const CService& address)
{
    LockGuard lock{g_local_addresses_mutex};
    return g_local_addresses.contains(address);
}

std::map<CNetAddr, LocalServiceInfo> CopyLocalAddresses()
{
    LockGuard lock{g_local_addresses_mutex};
    return g_local_addresses;
}

void ClearLocalAddresses()
{
    LockGuard lock{g_local_addresses_mutex};
    g_local_addresses.clear();
}

namespace {

bool IsOnionOrI2P(Network net) { return net == NET_ONION || net == NET_I2P; }

} // namespace

CService BestLocalAddress(const CNode& peer)
{
    if (g_listen) {
        const Network peer_net{peer.ConnectedNetwork()};
        const bool peer_private{peer.m_is_inbound_onion || IsOnionOrI2P(peer.m_address.EffectiveNetwork())};
        int best_reachability{-1};
        int best_score{-1};
        std::optional<CService> best;
        LockGuard lock{g_local_addresses_mutex};
        for (const auto& [addr, info] : g_local_addresses) {
            const Network net{addr.EffectiveNetwork()};
            // Onion and I2P addresses are offered just to peers on the same network, and peers
            // there get no address of another network, which would link the two. An IPv4 address
            // may still go to an IPv6 peer.
            if (net != peer_net && (IsOnionOrI2P(net) || peer_private)) continue;
            const int reachability{addr.ReachabilityFrom(peer.m_address)};
            if (reachability > best_reachability ||
                (reachability == best_reachability && info.score > best_score)) {
                best = CService{addr, info.port};
                best_reachability = reachability;
                best_score = info.score;
            }
        }
        if (best) return *best;
    }
    // An empty address that carries the listening port, which GetLocalAddrForPeer keeps when it
    // fills in the address an outbound peer reported.
    return CService{CNetAddr{}, ListenPortFromOptions()};
}

std::optional<CService> GetLocalAddrForPeer(const CNode& peer)
{
    CService local{BestLocalAddress(peer)};
    FastRandomContext rng;
    const CService reported{peer.ReportedLocalAddress()};
    if (g_discover && peer.m_address.IsPubliclyRoutable() && reported.IsPubliclyRoutable() &&
        g_reachable_networks.Contains(reported.EffectiveNetwork())) {
        bool keep{false};
        if (local.IsPubliclyRoutable()) {
            int score{0};
            {
                // Looked up again because BestLocalAddress has released the lock; an entry gone by
                // now leaves the score 0.
                LockGuard lock{g_local_addresses_mutex};
                if (const auto it{g_local_addresses.find(local)}; it != g_local_addresses.end())
                    score = it->second.score;
            }
            // Three random bits are zero 1 time in 8, one bit 1 time in 2: a score above
            // LOCAL_MANUAL yields to the peer's report that rarely, others half the time. A local
            // address that is not routable yields without a draw.
            keep = rng.NextBits(score > LOCAL_MANUAL ? 3 : 1) != 0;
        }
        if (!keep) {
            // An inbound peer dialled our listening port, so its report is taken whole; an
            // outbound peer sees a temporary source port, so just the address is taken.
            if (peer.IsInbound()) {
                local = reported;
            } else {
                local.SetAddressFrom(reported);
            }
        }
    }
    if (!local.IsPubliclyRoutable()) return std::nullopt;
    LogAtDebug(KzLog::NET, "Advertising address %s to peer=%d\n", local.FormatAddressPort(), peer.m_id);
    return local;
}

void Discover()
{
    if (!g_discover) return;
    for (const CNetAddr& addr : GetLocalAddresses()) {
        if (AddLocal(addr, LOCAL_IF, /*force=*/false) && g_log_ips)
            LogAtInfo("%s: %s\n", "Discover", addr.FormatAddress());
    }
}

uint16_t ListenPortFromOptions()
{
    for (const std::string& bind : gArgs.GetStringOptionList("-bind")) {
        // Default port 0 marks a -bind without a port, which is passed over so that a later option
        // decides.
        const std::optional<CService> service{ResolveServiceAddress(bind, 0, /*allow_lookup=*/false)};
        if (service && service->PortNumber() != 0) return service->PortNumber();
    }
    for (const std::string& whitebind : gArgs.GetStringOptionList("-whitebind")) {
        WhitebindPermissions entry;
        bilingual_str error;
        if (ParseWhitebindOption(whitebind, entry, error) &&
            !HasPermission(entry.m_flags, NetPermissionFlags::NoBan)) {
            return entry.m_service.PortNumber();
        }
    }
    return static_cast<uint16_t>(gArgs.GetIntOption<int64_t>("-port", GetChainParams().DefaultPort()));
}
