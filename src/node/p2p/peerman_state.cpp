// The peer manager's construction, the creation and removal of per-peer
// state, and the small query operations of its interface.
#include <node/p2p/peerman_impl.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/validation_lock.h>
#include <node/net/addrman.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

// Builds the peer manager and keeps the two records held for a connection: a NodeState guarded by
// cs_main and a shared Peer guarded by m_peer_mutex. InitializeNode must run before FinalizeNode
// for the same id, because the latter asserts that both records exist. FinalizeNode also takes the
// peer's share back out of the global counters and of mapBlocksInFlight, so a new counter fed by a
// peer needs its matching decrement there. The remaining functions look up these records, or copy
// values out of them under the lock that guards them.
std::unique_ptr<PeerManager> PeerManager::make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                               ChainstateManager& chainman, CTxMemPool& pool,
                                               node::Warnings& warnings, Options opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}

// Without opts.reconcile_txs the reconciliation tracker stays null, so code using it has to test
// the pointer first, as FinalizeNode does. Both send backlogs get the same configured rate and
// differ only in the direction passed to MakeSendBacklog.
PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                 ChainstateManager& chainman, CTxMemPool& pool, node::Warnings& warnings,
                                 Options opts)
    : m_random{opts.deterministic_rng}, m_chainparams{chainman.GetParams()}, m_connman{connman},
      m_addrman{addrman}, m_banman{banman}, m_chainman{chainman}, m_mempool{pool},
      m_txdownload{node::TxDownloadConfig{pool, opts.deterministic_rng}},
      m_txreconciliation{
          opts.reconcile_txs ? std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION) : nullptr},
      m_warnings{warnings}, m_outbound_time_offsets{warnings}, m_opts{opts}, m_extra_txns{opts.max_extra_txs},
      m_inbound_send_backlog{MakeSendBacklog(opts.tx_send_rate, /*inbound=*/true)},
      m_outbound_send_backlog{MakeSendBacklog(opts.tx_send_rate, /*inbound=*/false)}
{}

// Takes no lock itself. The pointer leads into m_node_states, whose entries FinalizeNode erases
// under cs_main, so hold cs_main from the lookup until the last use. An unknown id gives null.
NodeState* PeerManagerImpl::State(NodeId id)
{
    const auto it{m_node_states.find(id)};
    return it == m_node_states.end() ? nullptr : &it->second;
}

const NodeState* PeerManagerImpl::State(NodeId id) const
{
    const auto it{m_node_states.find(id)};
    return it == m_node_states.end() ? nullptr : &it->second;
}

// Hands out shared ownership: the mutex is released on return, yet the Peer stays alive for the
// holder even if FinalizeNode removes it from the map meanwhile.
PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    LockGuard lock{m_peer_mutex};
    const auto it{m_peer_map.find(id)};
    return it == m_peer_map.end() ? nullptr : it->second;
}

// The Relay permission lifts only the node-wide refusal. Feeler and block-relay-only connections
// are refused whatever their permissions, and ProcessInv and ProcessTx disconnect a peer for which
// this returns true.
bool PeerManagerImpl::TxsUnwantedFrom(const CNode& node) const
{
    if (m_opts.ignore_incoming_txs && !HasPermission(node.m_permissions, NetPermissionFlags::Relay))
        return true;
    return node.m_connection_type == ConnectionType::FEELER ||
           node.m_connection_type == ConnectionType::BLOCK_RELAY_ONLY;
}

// The hash may be a wtxid or a txid; ProcessTx picks the kind the peer relays by. Does nothing for
// a peer without transaction relay state.
void PeerManagerImpl::AddKnownTx(Peer& peer, const uint256& hash)
{
    TxRelayState* const tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    LockGuard lock{tx_relay->m_inventory_mutex};
    tx_relay->m_known_inventory.AddKey(hash);
}

bool PeerManagerImpl::IsBlockRequestedFromOutbound(const uint256& hash) const
{
    // One block can be in flight from several peers, so all entries under the hash are examined.
    // An entry whose peer has already left the peer map is passed over.
    const auto range{mapBlocksInFlight.equal_range(hash)};
    for (auto it = range.first; it != range.second; ++it) {
        const PeerRef peer{GetPeerRef(it->second.first)};
        if (peer && !peer->m_inbound) return true;
    }
    return false;
}

void PeerManagerImpl::InitializeNode(const CNode& node, NodeServices our_services)
{
    const NodeId id{node.m_id};
    {
        MainLock lock{cs_main};
        m_node_states.try_emplace(id);
    }
    {
        LockGuard lock{m_txdownload_mutex};
        m_txdownload.AssertPeerClear(id);
    }
    // The bloom service bit is added to this peer's own copy of our services, so other peers are
    // not offered it.
    if (HasPermission(node.m_permissions, NetPermissionFlags::BloomFilter)) {
        our_services = static_cast<NodeServices>(our_services | NODE_BLOOM);
    }
    auto peer{std::make_shared<Peer>(id, our_services, node.IsInbound())};
    // The Peer becomes visible last, once its NodeState exists. Until then GetPeerRef returns null
    // for this id.
    LockGuard lock{m_peer_mutex};
    m_peer_map.try_emplace(id, std::move(peer));
}

void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId id{node.m_id};
    {
        MainLock lock{cs_main};
        {
            PeerRef peer;
            {
                LockGuard peer_lock{m_peer_mutex};
                const auto it{m_peer_map.find(id)};
                if (it != m_peer_map.end()) {
                    // Moving the reference out lets the Peer, if this was its last owner, be
                    // destroyed after m_peer_mutex is released.
                    peer = std::move(it->second);
                    m_peer_map.erase(it);
                }
            }
            Assert(peer != nullptr);
            m_wtxid_relay_peers -= peer->m_wtxid_relay ? 1 : 0;
            Assert(m_wtxid_relay_peers >= 0);
        }
        NodeState* state{State(id)};
        Assert(state != nullptr);
        if (state->m_sync_started) --m_sync_started_count;
        for (const BlockInFlight& entry : state->m_blocks_in_flight) {
            const uint256& hash{*Assert(entry.m_index->phashBlock)};
            auto range{mapBlocksInFlight.equal_range(hash)};
            // Removes only this peer's entries. If peers 3 and 7 both have the block in flight and
            // 7 leaves, the entry of 3 stays. Continuing from the iterator erase returns is
            // required, as the erased one is invalid.
            while (range.first != range.second) {
                range.first = range.first->second.first == id ? mapBlocksInFlight.erase(range.first)
                                                              : std::next(range.first);
            }
        }
        {
            LockGuard lock{m_txdownload_mutex};
            m_txdownload.OnPeerDisconnected(id);
        }
        if (m_txreconciliation) m_txreconciliation->ForgetPeer(id);
        m_num_preferred_download_peers -= state->m_preferred_download ? 1 : 0;
        // This counts peers, not blocks: a peer with five blocks in flight lowers it by one. The
        // loop above left the peer's own list untouched, so the test still works.
        if (!state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        Assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protect ? 1 : 0;
        Assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        // Erasing invalidates the state pointer, so it must follow the last read through it.
        m_node_states.erase(id);
        // With no peer left, a nonzero counter or leftover entry means that some path failed to
        // undo its bookkeeping.
        if (m_node_states.empty()) {
            Assert(mapBlocksInFlight.empty());
            Assert(m_num_preferred_download_peers == 0);
            Assert(m_peers_downloading_from == 0);
            Assert(m_outbound_peers_with_protect_from_disconnect == 0);
            Assert(m_wtxid_relay_peers == 0);
            LockGuard lock{m_txdownload_mutex};
            m_txdownload.AssertAllClear();
        }
    }
    const ConnectionType type{node.m_connection_type};
    if (node.m_handshake_done && type != ConnectionType::INBOUND &&
        type != ConnectionType::BLOCK_RELAY_ONLY && type != ConnectionType::PRIVATE_BROADCAST) {
        m_addrman.RecordConnected(node.m_address, AddrManNow());
    }
    {
        LockGuard lock{m_presync_mutex};
        m_presync_stats.erase(id);
    }
    if (type == ConnectionType::PRIVATE_BROADCAST) {
        m_private_broadcast.MarkConnectionClosed(id);
        // A connection that never got to send its transaction is replaced.
        if (!node.m_handshake_done && m_private_broadcast.HasPendingAttempts()) {
            m_connman.AddPrivateBroadcastPending(1);
        }
    }
    LogAtDebug(KzLog::NET, "Cleared nodestate for peer=%d\n", id);
}

NodeServices PeerManagerImpl::DesiredServices(NodeServices services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        const int64_t spacing{m_chainparams.GetConsensus().target_spacing};
        // Integer division yields whole spacings. With a spacing of 600 seconds, an age of 86,399
        // gives 143 and passes, while 86,400 gives 144 and falls through to requiring
        // NODE_NETWORK.
        const int64_t age{GetTimeSeconds() - m_best_block_time.load().count()};
        // A recent tip lets peers that keep only recent blocks serve us.
        if (spacing > 0 && age / spacing < 144) {
            return static_cast<NodeServices>(NODE_NETWORK_LIMITED | NODE_WITNESS);
        }
    }
    return static_cast<NodeServices>(NODE_NETWORK | NODE_WITNESS);
}

bool PeerManagerImpl::HasDesiredServices(NodeServices services)
{
    const NodeServices desired{DesiredServices(services)};
    // All desired bits must be present. A peer offering only NODE_NETWORK_LIMITED and NODE_WITNESS
    // therefore passes while our tip is recent and fails once it is old.
    return (services & desired) == desired;
}

bool PeerManagerImpl::GetPeerStats(NodeId node_id, PeerProcessingStats& stats) const
{
    {
        MainLock lock{cs_main};
        const NodeState* state{State(node_id)};
        // False can also come from the second lookup below, since the peer may go between the two
        // locks; stats is then partly filled and must not be used.
        if (state == nullptr) return false;
        stats.sync_height = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.common_height = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        stats.heights_in_flight.clear();
        for (const BlockInFlight& entry : state->m_blocks_in_flight) {
            if (entry.m_index) stats.heights_in_flight.push_back(entry.m_index->nHeight);
        }
    }
    const PeerRef peer{GetPeerRef(node_id)};
    if (!peer) return false;
    stats.their_services = peer->m_peer_services;
    const NodeClock::time_point ping_start{peer->m_ping_start.load()};
    // A zero nonce means no ping is outstanding, so the wait is reported as zero.
    stats.ping_wait = peer->m_ping_nonce != 0 && ping_start.time_since_epoch().count() > 0
                          ? NodeClock::now() - ping_start
                          : NodeClock::duration{0};
    if (TxRelayState * tx_relay{peer->GetTxRelay()}) {
        {
            LockGuard lock{tx_relay->m_bloom_filter_mutex};
            stats.relay_txs = tx_relay->m_relay_txs;
        }
        stats.fee_filter_received = tx_relay->m_fee_filter_received;
        LockGuard lock{tx_relay->m_inventory_mutex};
        stats.last_inv_sequence = tx_relay->m_last_inv_sequence;
        stats.inv_to_send = static_cast<int>(tx_relay->m_inventory_to_send.size());
    } else {
        stats.relay_txs = false;
        stats.fee_filter_received = 0;
        stats.last_inv_sequence = 0;
        stats.inv_to_send = 0;
    }
    stats.addr_processed = peer->m_addrs_processed;
    stats.addr_rate_limited = peer->m_addrs_rate_limited;
    stats.addr_relay_enabled = peer->m_addr_relay_enabled;
    {
        LockGuard lock{peer->m_headers_sync_mutex};
        // Without a headers sync in progress, presync_height keeps whatever value the caller put
        // there.
        if (peer->m_headers_sync) stats.presync_height = peer->m_headers_sync->GetPresyncHeight();
    }
    stats.time_offset = peer->m_time_offset;
    return true;
}

std::vector<node::OrphanEntryInfo> PeerManagerImpl::ListOrphanTransactions()
{
    LockGuard lock{m_txdownload_mutex};
    return m_txdownload.ListOrphans();
}

PeerManagerStatus PeerManagerImpl::GetStatus() const
{
    const auto backlog_status{[](const TxSendBacklog& backlog) {
        return PeerManagerStatus::Backlog{.queue_length = backlog.m_queue.size(),
                                          .count_tokens = backlog.m_count_bucket.m_tokens,
                                          .size_tokens = backlog.m_size_bucket.m_tokens};
    }};
    PeerManagerStatus status{.median_outbound_time_offset = m_outbound_time_offsets.MedianOffset(),
                             .ignores_incoming_txs = m_opts.ignore_incoming_txs,
                             .private_broadcast = m_opts.private_broadcast,
                             .tx_send_rate = m_opts.tx_send_rate,
                             .inbound = {},
                             .outbound = {}};
    // One lock covers both copies, so the two backlogs are reported as of the same moment.
    LockGuard lock{m_tx_send_limiter_mutex};
    status.inbound = backlog_status(m_inbound_send_backlog);
    status.outbound = backlog_status(m_outbound_send_backlog);
    return status;
}

void PeerManagerImpl::SendPings()
{
    LockGuard lock{m_peer_mutex};
    // Only raises a flag on each peer; nothing is sent from here.
    for (auto& [id, peer] : m_peer_map)
        peer->m_ping_requested = true;
}

void PeerManagerImpl::SetBestBlock(int height, std::chrono::seconds time)
{
    m_best_height = height;
    // DesiredServices measures the age of our tip from this time.
    m_best_block_time = time;
}

void PeerManagerImpl::UnitTestMisbehaving(NodeId peer_id)
{
    const PeerRef peer{GetPeerRef(peer_id)};
    Assert(peer != nullptr);
    Misbehaving(*peer, "");
}

void PeerManagerImpl::SetLastBlockAnnouncement(NodeId node, int64_t time_in_seconds)
{
    MainLock lock{cs_main};
    // An unknown peer is ignored. EvictExtraOutboundPeers picks the full-relay peer with the
    // smallest value, so a later time makes eviction less likely.
    if (NodeState * state{State(node)}) state->m_last_block_announcement = time_in_seconds;
}
