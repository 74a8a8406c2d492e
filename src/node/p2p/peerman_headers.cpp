// Header synchronisation with peers: answering "getheaders", taking
// "headers" (low-work chains go through the presync/redownload state
// machine before anything is stored), the initial headers request and its
// time limit, and the direct fetch of new blocks announced near the tip.
#include <node/p2p/peerman_impl.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <limits>

namespace {

/** A locator as it travels: the version field, then the hashes. */
CBlockLocator ReadLocator(DataStream& payload)
{
    // The version is read only to move the stream on to the hashes; its value is then discarded.
    int32_t version{0};
    std::vector<uint256> have;
    payload >> version >> have;
    return CBlockLocator{std::move(have)};
}

/** One "headers" entry: the header followed by a zero transaction count. */
struct HeaderWithCount
{
    // The trailing zero stands where a block would carry its transaction count, so an 80-byte
    // header takes 81 bytes in the message. ProcessHeaders reads the same layout back.
    CBlockHeader header;
    template<typename Stream> void Serialize(Stream& s) const { s << header << uint8_t{0}; }
};

} // namespace

bool PeerManagerImpl::BlocksBeingLoaded() const
{
    return m_chainman.m_blockman.m_importing || !m_chainman.m_blockman.m_files_indexed;
}

bool PeerManagerImpl::MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& peer)
{
    const NodeClock::time_point now{NodeClock::now()};
    // At most one request is outstanding per response period. For a request sent at time T, calls
    // up to and including T + HEADERS_RESPONSE_TIME return false and send nothing. Code that
    // accepts an answer resets the time to its zero value, which lets the next request go out at
    // once. Callers must not assume that a request was sent unless this returns true.
    if (now - peer.m_last_getheaders_time <= HEADERS_RESPONSE_TIME) return false;
    // The null stop hash sets no end point, so the peer may send as many headers as fit in one
    // reply.
    MakeAndPushMessage(node, "getheaders", LOCATOR_VERSION, locator.vHave, uint256{});
    peer.m_last_getheaders_time = now;
    return true;
}

arith_uint256 PeerManagerImpl::HeadersWorkThreshold() const
{
    MainLock lock{cs_main};
    arith_uint256 near_tip;
    if (const CBlockIndex* tip{m_chainman.CurrentChainstate().m_chain.Tip()}) {
        const arith_uint256 buffer{GetBlockWorkFromBits(tip->nBits) * NEAR_TIP_WORK_BLOCKS};
        // The work type is unsigned, so the buffer is capped at the tip's own work. With a tip
        // work of 200 and a buffer of 300, 200 is subtracted and the result is 0 instead of a huge
        // wrapped value.
        near_tip = tip->nChainWork - std::min(buffer, tip->nChainWork);
    }
    // Without a tip, near_tip stays 0 and the configured minimum decides. On a long chain the
    // value close to the tip is normally the larger one.
    return std::max(near_tip, m_chainman.MinimumChainWork());
}

bool PeerManagerImpl::TipAllowsDirectFetch() const
{
    AssertLockHeld(cs_main);
    const CBlockIndex* tip{m_chainman.CurrentChainstate().m_chain.Tip()};
    if (tip == nullptr) return false;
    const auto spacing{std::chrono::seconds{m_chainparams.GetConsensus().target_spacing}};
    // The tip's own timestamp is compared, not the time at which the block arrived. The allowed
    // age grows with the block spacing of the chain.
    return NodeSeconds{std::chrono::seconds{tip->nTime}} > NodeClock::now() - DIRECT_FETCH_RECENCY_SPACINGS * spacing;
}

void PeerManagerImpl::ProcessGetHeaders(CNode& node, Peer& peer, DataStream& payload)
{
    const CBlockLocator locator{ReadLocator(payload)};
    uint256 stop_hash;
    payload >> stop_hash;
    if (locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogAtDebug(KzLog::NET, "getheaders locator size %lld > %d, %s", static_cast<long long>(locator.vHave.size()),
                   MAX_LOCATOR_SZ, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (BlocksBeingLoaded()) {
        LogAtDebug(KzLog::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", peer.m_id);
        return;
    }

    MainLock lock{cs_main};
    const CChain& active{m_chainman.CurrentChainstate().m_chain};
    const CBlockIndex* tip{active.Tip()};
    if (tip == nullptr ||
        (tip->nChainWork < m_chainman.MinimumChainWork() &&
         !HasPermission(node.m_permissions, NetPermissionFlags::Download))) {
        LogAtDebug(KzLog::NET,
                   "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                   peer.m_id);
        // An empty answer is sent instead of silence so that the peer need not wait for a timeout.
        // On the receiving side, ProcessHeadersMessage likewise treats an empty message as the end
        // of the request.
        MakeAndPushMessage(node, "headers", std::vector<HeaderWithCount>{});
        return;
    }

    const CBlockIndex* start{nullptr};
    if (locator.IsNull()) {
        // A null locator asks for one particular header. The loop below starts at the block named
        // by stop_hash and matches it at once, so the reply holds exactly that header. An unknown
        // hash gets no reply.
        start = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (start == nullptr) return;
        if (!IsBlockServable(start)) {
            LogAtDebug(KzLog::NET, "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                       "ProcessMessage", peer.m_id);
            return;
        }
    } else {
        const CBlockIndex* fork{m_chainman.CurrentChainstate().FindLocatorForkPoint(locator)};
        // The peer already has the fork point, so the reply begins with the block after it. If the
        // fork point is our tip, start becomes null and an empty list is sent.
        if (fork) start = active.Next(fork);
    }

    LogAtDebug(KzLog::NET, "getheaders %d to %s from peer=%d\n", start ? start->nHeight : -1,
               stop_hash.IsNull() ? std::string{"end"} : stop_hash.HexText(), peer.m_id);

    std::vector<HeaderWithCount> headers;
    const CBlockIndex* last{nullptr};
    bool ran_off{true};
    for (const CBlockIndex* index{start}; index != nullptr; index = active.Next(index)) {
        headers.push_back(HeaderWithCount{index->ToBlockHeader()});
        last = index;
        if (headers.size() >= m_opts.max_headers_result || index->GetBlockHash() == stop_hash) {
            // Tells whether the reply ended at the tip. With the tip at height 105 and start at
            // 101, a limit of five stops at 105 with no successor, so ran_off is true and the tip
            // is recorded as sent. A limit of three stops at 103, and only 103 is recorded.
            ran_off = active.Next(index) == nullptr;
            break;
        }
    }
    NodeState* state{State(peer.m_id)};
    // An empty reply, or one that reached the tip, records the tip.
    if (state) state->m_best_header_sent = (last == nullptr || ran_off) ? tip : last;
    MakeAndPushMessage(node, "headers", headers);
}

void PeerManagerImpl::ProcessHeaders(CNode& node, Peer& peer, DataStream& payload)
{
    if (BlocksBeingLoaded()) {
        LogAtDebug(KzLog::NET, "Unexpected headers message received from peer %d\n", peer.m_id);
        return;
    }
    const uint64_t count64{ReadCompactSize(payload)};
    const uint32_t count{static_cast<uint32_t>(count64)};
    if (count > m_opts.max_headers_result) {
        Misbehaving(peer, tinyformat::FormatToString("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        payload >> header;
        ReadCompactSize(payload); // the transaction count, always 0
    }
    ProcessHeadersMessage(node, peer, std::move(headers), /*via_compact_block=*/false);

    // The exchange reads and clears the flag in one atomic step, so one raised signal is reported
    // by one thread only. The statistics are copied under m_presync_mutex and reported after it is
    // released. Nothing is reported if the best peer's entry has gone or no longer carries a
    // height and time.
    if (m_presync_signal_pending.exchange(false)) {
        std::optional<PresyncStats> best;
        {
            LockGuard lock{m_presync_mutex};
            const auto it{m_presync_stats.find(m_presync_best_peer)};
            if (it != m_presync_stats.end()) best = it->second;
        }
        if (best && best->second) m_chainman.ReportHeadersPresync(best->second->first, best->second->second);
    }
}

void PeerManagerImpl::ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool via_compact_block)
{
    // Kept because IsContinuationOfLowWorkHeadersSync may swap the list for one of another length.
    // Whether the peer's message was full must be judged by what it sent.
    const size_t received_count{headers.size()};
    if (headers.empty()) {
        {
            LockGuard lock{peer.m_headers_sync_mutex};
            if (peer.m_headers_sync) {
                // A peer with no more headers cannot carry on a low-work sync, so its state and
                // its statistics go together. m_headers_sync_mutex is taken before
                // m_presync_mutex, the same order as in IsContinuationOfLowWorkHeadersSync.
                peer.m_headers_sync.reset();
                LockGuard presync_lock{m_presync_mutex};
                m_presync_stats.erase(peer.m_id);
            }
        }
        // An empty reply answers the outstanding request.
        peer.m_last_getheaders_time = {};
        return;
    }

    // The network's own genesis header is checked by its hash, so an honest
    // peer that sends it is not taken for one with bad proof of work.
    if (!HeadersHaveValidWork(headers, m_chainparams.GetConsensus())) {
        Misbehaving(peer, "header with invalid proof of work");
        return;
    }
    uint256 previous;
    for (const CBlockHeader& header : headers) {
        // Each header must name the one before it: A, B, C passes only if B points to A and C
        // points to B. The first header has no predecessor in the batch, and its link is looked up
        // in the block index later.
        if (!previous.IsNull() && header.hashPrevBlock != previous) {
            Misbehaving(peer, "non-continuous headers sequence");
            return;
        }
        previous = header.GetHash();
    }

    bool already_validated{false};
    bool have_headers_sync{false};
    {
        LockGuard lock{peer.m_headers_sync_mutex};
        // The call can replace the batch with headers that have finished the low-work sync. An
        // empty list means that none are ready yet, so there is nothing to store.
        already_validated = IsContinuationOfLowWorkHeadersSync(peer, node, headers);
        if (headers.empty()) return;
        have_headers_sync = peer.m_headers_sync != nullptr;
    }

    const CBlockIndex* chain_start{nullptr};
    {
        MainLock lock{cs_main};
        chain_start = m_chainman.m_blockman.LookupBlockIndex(headers.front().hashPrevBlock);
    }
    if (chain_start == nullptr) {
        HandleUnconnectingHeaders(node, peer, headers);
        return;
    }
    // Reached only by a batch that connects to a known block. One that does not connect has
    // returned above without this reset, so it cannot by itself lift the limit in
    // MaybeRequestHeaders.
    peer.m_last_getheaders_time = {};

    bool received_new_header{false};
    {
        MainLock lock{cs_main};
        const CBlockIndex* last_known{m_chainman.m_blockman.LookupBlockIndex(headers.back().GetHash())};
        received_new_header = last_known == nullptr;
        if (last_known) {
            const CBlockIndex* best_header{m_chainman.m_best_header};
            // If the ancestor of the best header at the same height is this very block, the batch
            // ends on a chain we already follow. For a last header at height 90 and a best header
            // at 100, the ancestor at 90 is compared. Such a batch needs no work check, even if
            // its total work is low.
            if ((best_header && best_header->GetAncestor(last_known->nHeight) == last_known) ||
                m_chainman.CurrentChainstate().m_chain.Contains(last_known)) {
                already_validated = true;
            }
        }
    }
    if (HasPermission(node.m_permissions, NetPermissionFlags::NoBan)) already_validated = true;

    // Must come before ProcessNewBlockHeaders, which stores headers. True means that the batch was
    // used up by the low-work handling and must go no further.
    if (!already_validated && TryLowWorkHeadersSync(peer, node, chain_start, headers)) return;

    BlockValidationState state;
    const CBlockIndex* last_accepted{nullptr};
    // min_pow_checked may be true here because the batch has passed one of these tests: it came
    // out of the low-work sync, ends on a known chain, was sent by a NoBan peer, or reaches the
    // work threshold.
    if (!m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &last_accepted)) {
        if (state.IsInvalid()) {
            if (!node.IsInbound() && state.GetResult() == BlockValidationResult::BLOCK_KNOWN_INVALID) {
                LogAtWarning("%s (received from peer=%i). If this happens with all peers, consider database corruption "
                             "(that -reindex may fix) or a potential consensus incompatibility.",
                             state.GetDebugMessage(), peer.m_id);
            }
            MaybePunishNodeForBlock(peer.m_id, state, via_compact_block, "invalid header received");
            return;
        }
    }
    Assert(last_accepted != nullptr);

    if (received_new_header) {
        MainLock lock{cs_main};
        LogBlockHeader(*last_accepted, node, /*via_compact_block=*/false);
    }

    const bool full{received_count == m_opts.max_headers_result};
    // A full message suggests that the peer has more. While a low-work sync was still active after
    // this batch, the next request has already been made from that sync's own locator, so a second
    // one is not sent here.
    if (full && !have_headers_sync) {
        CBlockLocator locator;
        {
            MainLock lock{cs_main};
            locator = CChain::MakeBlockLocator(last_accepted);
        }
        if (MaybeRequestHeaders(node, locator, peer)) {
            LogAtDebug(KzLog::NET, "more getheaders (%d) to end to peer=%d", last_accepted->nHeight, peer.m_id);
        }
    }
    UpdatePeerStateForReceivedHeaders(node, *last_accepted, received_new_header, full);
    HeadersDirectFetchBlocks(node, peer, *last_accepted);
}

bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers)
{
    // The caller must hold m_headers_sync_mutex, since the state is used and may be destroyed
    // here. On true, headers has been replaced by the headers that are ready, possibly none; on
    // false it is left as it came.
    if (!peer.m_headers_sync) return false;
    const bool full{headers.size() == m_opts.max_headers_result};
    HeadersSyncState::ProcessingResult result{peer.m_headers_sync->ProcessNextHeaders(headers, full)};
    if (result.success) peer.m_last_getheaders_time = {};
    if (result.request_more) {
        const CBlockLocator locator{peer.m_headers_sync->NextRequestLocator()};
        if (!locator.vHave.empty() && MaybeRequestHeaders(node, locator, peer)) {
            LogAtDebug(KzLog::NET, "more getheaders (from %s) to peer=%d\n", locator.vHave.front().HexText(),
                       peer.m_id);
        }
    }

    if (peer.m_headers_sync->GetState() == HeadersSyncState::Phase::Done) {
        peer.m_headers_sync.reset();
        LockGuard lock{m_presync_mutex};
        m_presync_stats.erase(peer.m_id);
    } else {
        // The pair holds the work first, then height and time, which are filled in only during
        // presync. Pairs compare in that order, so more work wins, and at equal work an entry with
        // a height beats one without.
        PresyncStats stats{peer.m_headers_sync->GetPresyncWork(), std::nullopt};
        if (peer.m_headers_sync->GetState() == HeadersSyncState::Phase::Presync) {
            stats.second = std::make_pair(peer.m_headers_sync->GetPresyncHeight(),
                                          peer.m_headers_sync->GetPresyncTime());
        }
        LockGuard lock{m_presync_mutex};
        m_presync_stats[peer.m_id] = stats;
        bool best_updated{false};
        const auto best_it{m_presync_stats.find(m_presync_best_peer)};
        // The best peer's entry may have been erased when its sync ended, so a new best is
        // searched among all entries. If peer 3 has work 50 and peer 7 has work 80, peer 7 is
        // picked, but a signal is raised only if peer 7 is the one being handled.
        if (best_it == m_presync_stats.end()) {
            NodeId pick{-1};
            const PresyncStats* pick_stats{nullptr};
            for (const auto& [id, entry] : m_presync_stats) {
                if (pick_stats == nullptr || entry > *pick_stats) {
                    pick = id;
                    pick_stats = &entry;
                }
            }
            m_presync_best_peer = pick;
            best_updated = pick == peer.m_id;
        } else if (m_presync_best_peer == peer.m_id || stats > best_it->second) {
            // The current best peer stays best and signals its progress even if its own figures
            // drop; another peer takes over only when strictly ahead.
            m_presync_best_peer = peer.m_id;
            best_updated = true;
        }
        if (best_updated && stats.second) m_presync_signal_pending = true;
    }

    if (result.success) headers.swap(result.ready_headers);
    return result.success;
}

bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex* chain_start,
                                            std::vector<CBlockHeader>& headers)
{
    // The work of the chain up to the connecting block plus the work the batch claims. With 900
    // behind it and 50 in the batch, a threshold of 1000 gives 950, and the batch is treated as
    // low-work.
    const arith_uint256 total_work{chain_start->nChainWork + SumHeadersWork(headers)};
    const arith_uint256 threshold{HeadersWorkThreshold()};
    if (total_work >= threshold) return false;

    // Only a full message can have a continuation that might still reach the threshold, so only
    // then is a sync state worth keeping. After a shorter message the chain ends here, and its
    // total work is final.
    if (headers.size() == m_opts.max_headers_result) {
        LockGuard lock{peer.m_headers_sync_mutex};
        try {
            peer.m_headers_sync = std::make_unique<HeadersSyncState>(
                peer.m_id, m_chainparams.GetConsensus(), m_chainparams.HeadersSync(), *chain_start, threshold);
        } catch (const HeadersSyncState::SystemClockError& e) {
            // Our own clock is wrong, not the peer: the batch is dropped and
            // the node goes on.
            LogAtError("Failure when attempting to initiate headers sync: %s; headers from peer=%d dropped",
                       e.what(), peer.m_id);
            headers.clear();
            return true;
        }
        // The same batch starts the new sync state. The result can be ignored because the list is
        // cleared below in either case and true is returned, so the caller stores nothing from it.
        IsContinuationOfLowWorkHeadersSync(peer, node, headers);
    } else {
        LogAtDebug(KzLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n",
                   chain_start->nHeight + static_cast<int>(headers.size()), peer.m_id);
    }
    headers.clear();
    return true;
}

void PeerManagerImpl::HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    CBlockLocator locator;
    int best_height{-1};
    {
        MainLock lock{cs_main};
        const CBlockIndex* best{m_chainman.m_best_header};
        // The locator starts from our best header, not from the active tip, so the peer can answer
        // from the most advanced point we know and fill the gap.
        locator = CChain::MakeBlockLocator(best);
        best_height = best ? best->nHeight : -1;
    }
    if (MaybeRequestHeaders(node, locator, peer)) {
        LogAtDebug(KzLog::NET, "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                   headers.front().GetHash().HexText(), headers.front().hashPrevBlock.HexText(), best_height,
                   peer.m_id);
    }
    MainLock lock{cs_main};
    // The announced hash is noted even though its header cannot be connected yet, and whether or
    // not a request went out.
    NoteBlockAvailability(peer.m_id, headers.back().GetHash());
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& node, const CBlockIndex& last_header,
                                                        bool received_new_header, bool may_have_more_headers)
{
    MainLock lock{cs_main};
    NodeState* state{State(node.m_id)};
    if (state == nullptr) return;
    // Has to run before the checks below, which read m_best_known_block and should take this
    // announcement into account.
    NoteBlockAvailability(node.m_id, last_header.GetBlockHash());
    const CBlockIndex* tip{m_chainman.CurrentChainstate().m_chain.Tip()};
    if (received_new_header && tip && last_header.nChainWork > tip->nChainWork) {
        state->m_last_block_announcement = GetTimeSeconds();
    }

    const ConnectionType type{node.m_connection_type};
    // Judged only when the peer has no more headers to send; while a full message may be followed
    // by another, a low total proves nothing. The disconnection is limited to the two outbound
    // types listed.
    if (m_chainman.IsInitialBlockDownloadCached() && !may_have_more_headers) {
        if (state->m_best_known_block && state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork() &&
            (type == ConnectionType::OUTBOUND_FULL_RELAY || type == ConnectionType::BLOCK_RELAY_ONLY)) {
            LogAtInfo("outbound peer headers chain has insufficient work, %s", node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
        }
    }

    if (!node.m_marked_for_disconnect && type == ConnectionType::OUTBOUND_FULL_RELAY && state->m_best_known_block &&
        m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT && tip &&
        state->m_best_known_block->nChainWork >= tip->nChainWork && !state->m_chain_sync.m_protect) {
        LogAtDebug(KzLog::NET, "Protecting outbound peer=%d from eviction\n", node.m_id);
        // ConsiderEviction leaves protected peers alone. The flag and the counter change together,
        // and testing the flag first keeps one peer from being counted twice.
        state->m_chain_sync.m_protect = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& node, const Peer& peer, const CBlockIndex& last_header)
{
    MainLock lock{cs_main};
    NodeState* state{State(node.m_id)};
    if (state == nullptr) return;
    const CChain& active{m_chainman.CurrentChainstate().m_chain};
    const CBlockIndex* tip{active.Tip()};
    if (!TipAllowsDirectFetch() || (last_header.nStatus & BLOCK_FAILED_VALID) ||
        !last_header.IsValid(BLOCK_VALID_TREE) || tip == nullptr || tip->nChainWork > last_header.nChainWork) {
        return;
    }

    const bool witness{PeerServesWitness(peer)};
    const int segwit_height{m_chainparams.GetConsensus().segwit_height};
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last_header};
    // Walks back from the announced header to the active chain, collecting blocks that are neither
    // stored nor requested. The limit counts collected blocks, not steps, and the comparison
    // allows one more than the limit: with a limit of 2 the loop can stop holding 3. If it stops
    // before reaching the active chain, nothing is fetched here.
    while (walk && !active.Contains(walk) && to_fetch.size() <= static_cast<size_t>(DIRECT_FETCH_WALK_LIMIT)) {
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !IsBlockRequested(walk->GetBlockHash()) &&
            (walk->nHeight < segwit_height || witness)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (walk == nullptr || !active.Contains(walk)) {
        LogAtDebug(KzLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last_header.GetBlockHash().HexText(),
                   last_header.nHeight);
        return;
    }

    std::vector<CInv> getdata;
    const uint32_t type{witness ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}};
    // The walk collected the newest block first, so it is read backwards to request the oldest
    // first: 103, 102, 101 becomes 101, 102, 103. If the in-flight limit cuts the list short, the
    // blocks nearest to our chain are the ones requested.
    for (auto it = to_fetch.rbegin(); it != to_fetch.rend(); ++it) {
        if (state->m_blocks_in_flight.size() >= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) break;
        getdata.emplace_back(type, (*it)->GetBlockHash());
        MarkBlockRequested(node.m_id, **it);
        LogAtDebug(KzLog::NET, "Requesting block %s from peer=%d", (*it)->GetBlockHash().HexText(), node.m_id);
    }
    if (getdata.size() > 1) {
        LogAtDebug(KzLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                   last_header.GetBlockHash().HexText(), last_header.nHeight);
    }
    // The map already contains the block marked in the loop above, so a size of 1 means that no
    // other block is in flight.
    if (getdata.size() == 1 && !m_opts.ignore_incoming_txs && state->m_provides_compact &&
        mapBlocksInFlight.size() == 1 && last_header.pprev && last_header.pprev->IsValid(BLOCK_VALID_CHAIN)) {
        // A single new block near the tip: its compact form is enough.
        getdata.front() = CInv{INV_CMPCT_BLOCK, getdata.front().hash};
    }
    if (!getdata.empty()) MakeAndPushMessage(node, "getdata", getdata);
}

bool PeerManagerImpl::ShouldSyncFromPeer(const CNode& node, const Peer& peer, const NodeState& state) const
{
    // A preferred peer always qualifies. Any other must serve blocks, must not be an address-fetch
    // connection, and is used only when there is no preferred peer or no block is in flight.
    if (state.m_preferred_download) return true;
    return PeerServesBlocks(peer) && node.m_connection_type != ConnectionType::ADDR_FETCH &&
           (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty());
}

void PeerManagerImpl::MaybeStartHeadersSync(CNode& node, Peer& peer, NodeState& state, bool sync_from_peer,
                                            std::chrono::microseconds now)
{
    const CBlockIndex* best_header{m_chainman.m_best_header};
    if (best_header == nullptr || state.m_sync_started || !PeerServesBlocks(peer) || BlocksBeingLoaded()) return;
    const auto best_time{std::chrono::seconds{best_header->nTime}};
    const auto now_s{std::chrono::duration_cast<std::chrono::seconds>(now)};
    // With an old best header only one peer is asked at a time, and it has to be one we sync from.
    // Once the best header is recent, this limit falls away and every peer that serves blocks may
    // be asked.
    if (!((m_sync_started_count == 0 && sync_from_peer) || best_time > now_s - RECENT_HEADER_WINDOW)) return;

    // Starting one block back makes a peer with the same best header answer with that header
    // instead of an empty list, which shows what chain it has.
    const CBlockIndex* start{best_header->pprev ? best_header->pprev : best_header};
    if (!MaybeRequestHeaders(node, CChain::MakeBlockLocator(start), peer)) return;
    LogAtDebug(KzLog::NET, "initial getheaders (%d) to peer=%d", start->nHeight, peer.m_id);
    state.m_sync_started = true;
    const int64_t spacing{m_chainparams.GetConsensus().target_spacing};
    // The deadline grows with the number of headers likely to be missing. A best header 6000
    // seconds old at a spacing of 600 gives 10 extra per-header allowances. A spacing of zero adds
    // none and avoids a division by zero.
    const int64_t expected_headers{spacing > 0 ? (now_s - best_time).count() / spacing : 0};
    peer.m_headers_sync_timeout = now + HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                  HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER * expected_headers;
    ++m_sync_started_count;
}

bool PeerManagerImpl::CheckHeadersDownloadTimeout(CNode& node, Peer& peer, NodeState& state,
                                                  std::chrono::microseconds now)
{
    constexpr auto NO_DEADLINE{std::chrono::microseconds::max()};
    if (!state.m_sync_started || peer.m_headers_sync_timeout == NO_DEADLINE) return false;
    const CBlockIndex* best_header{m_chainman.m_best_header};
    const auto now_s{std::chrono::duration_cast<std::chrono::seconds>(now)};
    if (best_header && std::chrono::seconds{best_header->nTime} <= now_s - RECENT_HEADER_WINDOW) {
        // A slow peer is given up only when it is the sole one syncing and another preferred peer
        // could replace it. If it is itself the only preferred peer, 1 < 1 is false and it is
        // kept.
        if (now > peer.m_headers_sync_timeout && m_sync_started_count == 1 &&
            (state.m_preferred_download ? 1 : 0) < m_num_preferred_download_peers) {
            if (!HasPermission(node.m_permissions, NetPermissionFlags::NoBan)) {
                LogAtInfo("Timeout downloading headers, %s", node.DisconnectLogText());
                node.m_marked_for_disconnect = true;
                return true;
            }
            LogAtInfo("Timeout downloading headers from noban peer, not %s", node.DisconnectLogText());
            // Another peer may be chosen; this one is asked again later.
            state.m_sync_started = false;
            // Counter and flag are undone together; otherwise MaybeStartHeadersSync would still
            // see a sync running and choose no replacement while the best header is old.
            --m_sync_started_count;
            peer.m_headers_sync_timeout = std::chrono::microseconds{0};
        }
    } else {
        // The best header is recent, so the initial sync has served its purpose. The sentinel
        // makes later calls return at the top, and this peer's deadline is not checked again.
        peer.m_headers_sync_timeout = NO_DEADLINE;
    }
    return false;
}
