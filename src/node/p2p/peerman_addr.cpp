// Address relay: the answer to "getaddr", received address lists under a
// token-bucket rate limit, forwarding of fresh addresses to a few peers, the
// node's own address announcements, and the trickled address messages.
#include <node/p2p/peerman_impl.h>

#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/local_addresses.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/names/reachable_networks.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <array>

namespace {

//! An address is relayed only from messages of at most this many addresses.
constexpr size_t MAX_ADDR_TO_FORWARD_FROM{10};
//! Addresses older than this are not relayed.
constexpr std::chrono::seconds ADDR_FORWARD_MAX_AGE{600};
//! The time given to addresses with a missing or future time.
constexpr std::chrono::hours ADDR_UNKNOWN_TIME_AGE{24 * 5};
//! Addresses learned from a peer count as this much older.
constexpr std::chrono::hours ADDR_TIME_PENALTY{2};
//! Relay destinations of an address change once a day.
constexpr uint64_t ADDR_ROTATION_SECONDS{86400};
constexpr uint64_t RANDOMIZER_ID_ADDRESS_RELAY{0x3cac0035b5866b90ULL};
//! The send queue's memory is released after a send above this capacity.
constexpr size_t MAX_ADDR_QUEUE_CAPACITY_KEPT{40};
//! Keys of addresses a peer knows.
constexpr uint32_t ADDR_KNOWN_KEYS{5000};
// At this false-positive rate about one address in a thousand that the peer has not seen is still
// taken for known, and the queue then leaves it out.
constexpr double ADDR_KNOWN_FP_RATE{0.001};

/** The network an address is stored under (never the unroutable kind). */
Network StoredNetwork(const CNetAddr& addr)
{
    // Whatever matches none of the five kinds falls through to NET_INTERNAL. ForwardAddress hashes
    // the result, so returning something else here changes which peers an address goes to.
    if (addr.IsIPv4()) return NET_IPV4;
    if (addr.IsIPv6()) return NET_IPV6;
    if (addr.IsOnion()) return NET_ONION;
    if (addr.IsI2P()) return NET_I2P;
    if (addr.IsCJDNS()) return NET_CJDNS;
    return NET_INTERNAL;
}

// Relies on the relayable enumerators lying between NET_IPV4 and NET_CJDNS, with the NET_INTERNAL
// fallback of StoredNetwork outside that range.
bool IsRelayable(const CNetAddr& addr)
{
    const Network net{StoredNetwork(addr)};
    return net >= NET_IPV4 && net <= NET_CJDNS;
}

} // namespace

// Returns false for the two connection types that take no part in address relay. Otherwise the
// first call creates the known-address filter and later calls change nothing, so callers may
// repeat it.
bool PeerManagerImpl::EnableAddrRelay(const CNode& node, Peer& peer)
{
    if (node.m_connection_type == ConnectionType::FEELER ||
        node.m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) {
        return false;
    }
    // The exchange yields the old flag, so the filter is built once. Building it again would lose
    // the record of what the peer already knows.
    if (!peer.m_addr_relay_enabled.exchange(true)) {
        peer.m_addr_known = std::make_unique<RollingBloomFilter>(ADDR_KNOWN_KEYS, ADDR_KNOWN_FP_RATE);
    }
    return true;
}

void PeerManagerImpl::ProcessGetAddr(CNode& node, Peer& peer)
{
    // Only inbound peers may ask: an answer to an outbound "getaddr" would
    // let whoever we connect to map our address table.
    if (!node.IsInbound()) {
        LogAtDebug(KzLog::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                   ConnectionTypeToText(node.m_connection_type), peer.m_id);
        return;
    }
    // The filter has to exist before QueueAddress is called below, and this request may be what
    // first turns address relay on for the peer.
    EnableAddrRelay(node, peer);
    if (peer.m_getaddr_received) {
        LogAtDebug(KzLog::NET, "Ignoring repeated \"getaddr\". peer=%d\n", peer.m_id);
        return;
    }
    peer.m_getaddr_received = true;
    // Relayed addresses still waiting are dropped, which leaves the answer the whole queue.
    // Otherwise a long answer would overwrite random entries once the queue was full.
    peer.m_addrs_to_send.clear();
    const std::vector<CAddress> addrs{
        HasPermission(node.m_permissions, NetPermissionFlags::Addr)
            ? m_connman.CollectKnownAddresses(MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND, std::nullopt, true)
            : m_connman.CachedAddressReply(node, MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND)};
    for (const CAddress& addr : addrs)
        QueueAddress(peer, addr);
}

// An address passes the rate limit, the service check, the time repair and the ban check, in this
// order, before it may be forwarded or stored. The filter m_addr_known must exist, so address
// relay has to be enabled for the peer before the call.
void PeerManagerImpl::ProcessAddrs(CNode& node, Peer& peer, std::vector<CAddress>&& addrs,
                                   const std::atomic<bool>& interrupt)
{
    const NodeClock::time_point now{NodeClock::now()};
    // A bucket already at or above the maximum is left alone, because the min below would cut it
    // down. If the rate were 0.1 per second, 30 idle seconds would add 3 tokens, enough for three
    // addresses.
    if (peer.m_addr_token_bucket < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        // A clock that stepped backwards counts as no time passed, so it cannot take tokens away.
        const double elapsed{
            std::max(std::chrono::duration<double>(now - peer.m_addr_token_time).count(), 0.0)};
        peer.m_addr_token_bucket = std::min<double>(
            peer.m_addr_token_bucket + MAX_ADDR_RATE_PER_SECOND * elapsed, MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_token_time = now;

    // A uniform shuffle: when the tokens run out partway, the sender's ordering does not decide
    // which addresses get through.
    for (size_t i = addrs.size(); i > 1; --i)
        std::swap(addrs[i - 1], addrs[m_random.UniformBelow(i)]);

    const bool addr_permission{HasPermission(node.m_permissions, NetPermissionFlags::Addr)};
    const NodeSeconds now_seconds{std::chrono::time_point_cast<std::chrono::seconds>(now)};
    uint64_t processed{0};
    uint64_t rate_limited{0};
    std::vector<CAddress> kept;
    for (CAddress& addr : addrs) {
        if (interrupt) return;
        // A peer with the Addr permission also spends tokens while there are some, but passes when
        // they are gone. For others, 2.5 tokens admit two addresses, and the third is counted as
        // rate-limited with 0.5 left.
        if (peer.m_addr_token_bucket >= 1.0) {
            peer.m_addr_token_bucket -= 1.0;
        } else if (!addr_permission) {
            ++rate_limited;
            continue;
        }
        const uint64_t services{addr.m_services};
        const uint64_t desired{DesiredServices(addr.m_services)};
        if (!(services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) && (services & desired) != desired) continue;
        // The repaired time lies five days back, so such an address fails the freshness test below
        // and is not forwarded.
        if (addr.m_time <= NodeSeconds{std::chrono::seconds{100000000}} ||
            addr.m_time > now_seconds + std::chrono::minutes{10}) {
            addr.m_time = now_seconds - ADDR_UNKNOWN_TIME_AGE;
        }
        // Recorded before the ban check: the peer knows the address even when we discard it, so it
        // need not be sent back.
        Assert(peer.m_addr_known)->AddKey(addr.KeyBytes());
        if (m_banman && (m_banman->IsAddressDiscouraged(addr) || m_banman->IsAddressBanned(addr))) continue;
        ++processed;
        const bool reachable{g_reachable_networks.Contains(addr)};
        // Nothing is forwarded while our own "getaddr" is being answered, since that answer is a
        // bulk list and not news. The size test takes the whole message: of 11 addresses none is
        // forwarded, even if the rate limit dropped most of them.
        if (addr.m_time > now_seconds - ADDR_FORWARD_MAX_AGE && !peer.m_getaddr_sent &&
            addrs.size() <= MAX_ADDR_TO_FORWARD_FROM && addr.IsPubliclyRoutable()) {
            ForwardAddress(peer.m_id, addr, reachable);
        }
        if (reachable) kept.push_back(addr);
    }
    peer.m_addrs_processed += processed;
    peer.m_addrs_rate_limited += rate_limited;
    LogAtDebug(KzLog::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n",
               addrs.size(), processed, rate_limited, peer.m_id);
    m_addrman.Add(kept, node.m_address, ADDR_TIME_PENALTY);
    // A full message may be followed by more of the same answer, so only a shorter one ends the
    // wait. This comes after the loop so that all addresses of the message are judged by the same
    // flag.
    if (addrs.size() < MAX_ADDR_TO_SEND) peer.m_getaddr_sent = false;
    if (node.m_connection_type == ConnectionType::ADDR_FETCH && addrs.size() > 1) {
        LogAtDebug(KzLog::NET, "addrfetch connection completed, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
    }
}

// Skips addresses the peer knows but does not mark new ones as known; SendQueuedAddrs does that
// when it sends. Until then the same address can be queued twice.
void PeerManagerImpl::QueueAddress(Peer& peer, const CAddress& addr)
{
    Assert(peer.m_addr_known);
    if (!addr.IsValid() || peer.m_addr_known->HasKey(addr.KeyBytes())) return;
    if (!peer.m_wants_addrv2 && !addr.FitsLegacyAddrFormat()) return;
    if (peer.m_addrs_to_send.size() < MAX_ADDR_TO_SEND) {
        peer.m_addrs_to_send.push_back(addr);
    } else {
        // A full queue keeps its size: the new address replaces a random waiting one.
        peer.m_addrs_to_send[m_random.UniformBelow(peer.m_addrs_to_send.size())] = addr;
    }
}

// Scores each eligible peer with a keyed hash of address, day and peer id, and takes the highest
// one or two. No choice has to be stored: the same address heard again within its day goes to the
// same peers while the set of eligible peers is unchanged, and their filters can then suppress it.
void PeerManagerImpl::ForwardAddress(NodeId sender, const CAddress& addr, bool reachable)
{
    if (!reachable && !IsRelayable(addr)) return;
    const uint64_t hash_addr{SipHasher{0, 0}
                                 .AppendWord(static_cast<uint64_t>(StoredNetwork(addr)))
                                 .AppendWord(addr.PortNumber())
                                 .Append(addr.AddressBytes())
                                 .Digest()};
    // Adding the address's hash moves its daily change to a moment of its own.
    const uint64_t day{(static_cast<uint64_t>(GetTimeSeconds()) + hash_addr) / ADDR_ROTATION_SECONDS};
    SipHasher base{m_connman.KeyedRandomizer(RANDOMIZER_ID_ADDRESS_RELAY)};
    base.AppendWord(hash_addr).AppendWord(day);
    // The bit comes from the hash of address and day, so an unreachable address keeps its count of
    // one or two for the whole day.
    const size_t count{reachable ? size_t{2} : size_t{1} + (base.Digest() & 1)};

    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    // Held to the end of the function, because best keeps raw pointers to peers of m_peer_map
    // until QueueAddress has used them.
    LockGuard lock{m_peer_mutex};
    for (auto& [id, peer] : m_peer_map) {
        if (!peer->m_addr_relay_enabled || id == sender) continue;
        if (!peer->m_wants_addrv2 && !addr.FitsLegacyAddrFormat()) continue;
        const uint64_t score{SipHasher{base}.AppendWord(static_cast<uint64_t>(id)).Digest()};
        // A new highest score pushes the old one into second place. With a count of 2, scores 5,
        // 9, 7 leave first {5}, then {9, 5}, then {9, 7}.
        if (score > best[0].first) {
            if (count == 2) best[1] = best[0];
            best[0] = {score, peer.get()};
        } else if (count == 2 && score > best[1].first) {
            best[1] = {score, peer.get()};
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (best[i].second) QueueAddress(*best[i].second, addr);
    }
}

void PeerManagerImpl::SendQueuedAddrs(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_enabled) return;
    LockGuard lock{peer.m_addr_send_times_mutex};

    // A zero m_next_local_addr_send means that this peer has not had our address yet. That first
    // announcement is sent at once as its own message, while later ones join the queue and go out
    // with the next batch.
    if (g_listen && !m_chainman.IsInitialBlockDownloadCached() && now > peer.m_next_local_addr_send) {
        const bool announced_before{peer.m_next_local_addr_send != std::chrono::microseconds{0}};
        // Forget what the peer knows so that our address is not suppressed.
        if (announced_before) peer.m_addr_known->ResetWithNewTweak();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            const CAddress addr{*local, peer.m_offered_services,
                                NodeSeconds{std::chrono::duration_cast<std::chrono::seconds>(now)}};
            if (announced_before) {
                QueueAddress(peer, addr);
            } else if (peer.m_wants_addrv2) {
                MakeAndPushMessage(node, "addrv2", CAddress::VIP155_NETWORK(std::vector<CAddress>{addr}));
            } else if (addr.FitsLegacyAddrFormat()) {
                MakeAndPushMessage(node, "addr", CAddress::LEGACY_NETWORK(std::vector<CAddress>{addr}));
            }
        }
        // Set even when no local address was found, so the next attempt also waits for a new
        // random interval.
        peer.m_next_local_addr_send =
            now +
            m_random.ExponentialDuration(std::chrono::microseconds{AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL});
    }

    if (now <= peer.m_next_addr_send) return;
    peer.m_next_addr_send =
        now + m_random.ExponentialDuration(std::chrono::microseconds{AVG_ADDRESS_BROADCAST_INTERVAL});

    std::vector<CAddress>& queue{peer.m_addrs_to_send};
    if (queue.size() > MAX_ADDR_TO_SEND) queue.resize(MAX_ADDR_TO_SEND);
    // Testing and marking in one pass also removes duplicates within the queue: for A, B, A the
    // second A is already in the filter.
    std::erase_if(queue, [&](const CAddress& addr) {
        const std::vector<unsigned char> key{addr.KeyBytes()};
        if (peer.m_addr_known->HasKey(key)) return true;
        peer.m_addr_known->AddKey(key);
        return false;
    });
    if (queue.empty()) return;
    if (peer.m_wants_addrv2) {
        MakeAndPushMessage(node, "addrv2", CAddress::VIP155_NETWORK(queue));
    } else {
        MakeAndPushMessage(node, "addr", CAddress::LEGACY_NETWORK(queue));
    }
    queue.clear();
    // clear() keeps the vector's memory, so one large answer would otherwise hold its buffer for
    // as long as the peer stays.
    if (queue.capacity() > MAX_ADDR_QUEUE_CAPACITY_KEPT) queue.shrink_to_fit();
}
