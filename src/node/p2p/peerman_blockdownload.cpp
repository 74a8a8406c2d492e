// Block download: the books of every block request in flight, the choice of
// the next blocks to ask a peer for, the detection of peers that hold up the
// download window or deliver too slowly, and the one-off fetch of a chosen
// block from a chosen peer.
#include <node/p2p/peerman_impl.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>

#include <algorithm>

namespace {

// Counts from the epoch of NodeClock. CheckBlockDownloadTimeouts compares these values with the
// time its caller passes, so both must come from the same clock.
std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

} // namespace

// Keeps two books in step: the peer's own list, and mapBlocksInFlight, whose entries hold
// iterators into that list. Several peers may be asked for one block, but each only once: a repeat
// returns false and hands back the existing entry. The peer must have a state.
bool PeerManagerImpl::MarkBlockRequested(NodeId id, const CBlockIndex& block,
                                         std::list<BlockInFlight>::iterator* in_flight)
{
    const uint256& hash{*Assert(block.phashBlock)};
    NodeState* state{State(id)};
    Assert(state != nullptr);

    const auto range{mapBlocksInFlight.equal_range(hash)};
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == id) {
            if (in_flight) *in_flight = it->second.second;
            return false;
        }
    }

    // Only a caller that wants the entry back gets a partial block to rebuild from a compact one;
    // plain requests do without it.
    state->m_blocks_in_flight.push_back(BlockInFlight{
        &block, in_flight ? std::make_unique<PartiallyDownloadedBlock>(&m_mempool) : nullptr});
    const auto pos{std::prev(state->m_blocks_in_flight.end())};
    // The first open request starts the peer's clock and counts it among the downloading peers.
    // RemoveBlockRequest takes it out of the count when the list is empty again.
    if (state->m_blocks_in_flight.size() == 1) {
        state->m_downloading_since = NowMicros();
        ++m_peers_downloading_from;
    }
    // A multimap inserts after the existing entries of an equal key.
    mapBlocksInFlight.emplace(hash, std::make_pair(id, pos));
    if (in_flight) *in_flight = pos;
    return true;
}

// Drops the request for one peer or, without from_peer, for every peer that was asked. A hash that
// nobody was asked for changes nothing.
void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    auto range{mapBlocksInFlight.equal_range(hash)};
    while (range.first != range.second) {
        // Copies the id and the list iterator, so both stay usable until the map entry is erased
        // at the end of the round.
        const auto [node_id, pos]{range.first->second};
        if (from_peer && node_id != *from_peer) {
            ++range.first;
            continue;
        }
        NodeState* state{State(node_id)};
        Assert(state != nullptr && "State(node_id)");
        // Only the removal of the oldest request restarts the clock. Removing a later one must not
        // give the peer more time for the block it still owes.
        if (state->m_blocks_in_flight.begin() == pos) {
            // The next request of this peer starts counting now.
            state->m_downloading_since = std::max(state->m_downloading_since, NowMicros());
        }
        state->m_blocks_in_flight.erase(pos);
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        // Any removed request clears the stall mark, even if others are open; RequestBlocks sets
        // it anew if the window is still stuck.
        state->m_stalling_since = std::chrono::microseconds{0};
        range.first = mapBlocksInFlight.erase(range.first);
    }
}

void PeerManagerImpl::ResolveLastUnknownBlock(NodeId id)
{
    NodeState* state{State(id)};
    Assert(state != nullptr && "state != nullptr");
    if (state->m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block_hash)};
    // Until the header is known with its chain work, the hash is kept for a later try. Between
    // blocks of equal work the one just resolved wins.
    if (index && index->nChainWork > 0) {
        if (state->m_best_known_block == nullptr || index->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = index;
        }
        state->m_last_unknown_block_hash.SetNull();
    }
}

void PeerManagerImpl::NoteBlockAvailability(NodeId id, const uint256& hash)
{
    // Must come first: a remembered hash may have become known by now, and the code below could
    // overwrite it before it counted.
    ResolveLastUnknownBlock(id);
    NodeState* state{State(id)};
    const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(hash)};
    if (index && index->nChainWork > 0) {
        if (state->m_best_known_block == nullptr || index->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = index;
        }
    } else {
        // The latest unknown announcement is taken to be the best.
        state->m_last_unknown_block_hash = hash;
    }
}

// Picks up to count blocks that lead from the last block in common to the peer's best block. If
// the download window is stuck, staller names the peer that holds it up; otherwise it keeps the
// caller's value.
void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned int count,
                                               std::vector<const CBlockIndex*>& blocks, NodeId& staller)
{
    if (count == 0) return;
    blocks.reserve(blocks.size() + count);
    NodeState* state{State(peer.m_id)};
    Assert(state != nullptr);
    ResolveLastUnknownBlock(peer.m_id);

    const Chainstate& chainstate{m_chainman.CurrentChainstate()};
    const CChain& active{chainstate.m_chain};
    const CBlockIndex* tip{active.Tip()};
    const CBlockIndex* best{state->m_best_known_block};
    // A chain with less work than our tip offers nothing to move to, and one below the minimum
    // work is not worth fetching yet.
    if (best == nullptr || tip == nullptr || best->nChainWork < tip->nChainWork ||
        best->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }

    // While a snapshot is not yet validated, only peers on its chain help.
    const CBlockIndex* snapshot_base{chainstate.SnapshotBase()};
    if (snapshot_base && chainstate.m_assumeutxo != Assumeutxo::VALIDATED &&
        best->GetAncestor(snapshot_base->nHeight) != snapshot_base) {
        LogAtDebug(KzLog::NET,
                   "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                   peer.m_id);
        return;
    }

    const CBlockIndex* fork{FindLastCommonAncestor(best, tip)};
    // The stored position is replaced when there is none, when our chain has passed it along the
    // peer's chain, or when the peer has switched to another branch. Otherwise it stays, as
    // CollectBlocksToFetch may have moved it past the fork over blocks that are stored but not yet
    // connected.
    if (state->m_last_common_block == nullptr || fork->nChainWork > state->m_last_common_block->nChainWork ||
        best->GetAncestor(state->m_last_common_block->nHeight) != state->m_last_common_block) {
        state->m_last_common_block = fork;
    }
    if (state->m_last_common_block == best) return;

    const CBlockIndex* start{state->m_last_common_block};
    CollectBlocksToFetch(blocks, peer, *state, start, count, start->nHeight + BLOCK_DOWNLOAD_WINDOW, &active,
                         &staller);
}

void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count,
                                                     std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* start, const CBlockIndex* target)
{
    if (blocks.size() >= count) return;
    NodeState* state{State(peer.m_id)};
    Assert(state != nullptr);
    // The peer can only supply the blocks below the snapshot when the
    // snapshot's base is on its best chain.
    if (state->m_best_known_block == nullptr ||
        state->m_best_known_block->GetAncestor(target->nHeight) != target) {
        return;
    }
    // Without an active chain the search leaves m_last_common_block alone, which belongs to the
    // current chain, and without a staller nobody is blamed for slow historical blocks. The window
    // does not reach past the target.
    CollectBlocksToFetch(blocks, peer, *state, start, count,
                         std::min(start->nHeight + BLOCK_DOWNLOAD_WINDOW, target->nHeight), nullptr, nullptr);
}

// Appends blocks in height order until count is reached, the window ends or the peer's chain turns
// out unusable. The start block must be an ancestor of the peer's best block, which must not be
// null.
void PeerManagerImpl::CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer,
                                           NodeState& state, const CBlockIndex* start, unsigned int count,
                                           int window_end, const CChain* active_chain, NodeId* staller)
{
    const CBlockIndex* best{state.m_best_known_block};
    // Looks one block past the window. With a window end of 1500 and a peer at 3000, height 1501
    // is never requested, but coming to it with an empty list shows that nothing up to 1500 is
    // left to ask this peer for.
    const int max_height{std::min(best->nHeight, window_end + 1)};
    const bool limited{IsLimitedPeer(peer)};
    const bool witness{PeerServesWitness(peer)};
    const int segwit_height{m_chainparams.GetConsensus().segwit_height};
    NodeId waiting_for{-1};

    std::vector<const CBlockIndex*> chunk;
    const CBlockIndex* walk{start};
    while (walk->nHeight < max_height) {
        // One skip-list lookup per chunk, then parent links inside it.
        const int n{std::min<int>(max_height - walk->nHeight,
                                  std::max<int>(static_cast<int>(count) - static_cast<int>(blocks.size()), 128))};
        chunk.assign(static_cast<size_t>(n), nullptr);
        // Blocks link only to their parents, so the chunk is filled from its far end backwards and
        // then read in height order.
        const CBlockIndex* entry{best->GetAncestor(walk->nHeight + n)};
        for (int i = n - 1; i >= 0; --i) {
            chunk[static_cast<size_t>(i)] = entry;
            entry = entry->pprev;
        }
        walk = chunk.back();

        for (const CBlockIndex* index : chunk) {
            if ((index->nStatus & BLOCK_FAILED_VALID) || !index->IsValid(BLOCK_VALID_TREE)) {
                // The peer's chain is invalid: nothing more from it.
                return;
            }
            if (!witness && index->nHeight >= segwit_height) return;
            if ((index->nStatus & BLOCK_HAVE_DATA) || (active_chain && active_chain->Contains(index))) {
                // Moves on only over blocks whose whole ancestry has its transactions, so a stored
                // block above a gap does not make later searches skip the gap.
                if (active_chain && index->HaveNumChainTxs()) state.m_last_common_block = index;
                continue;
            }
            if (IsBlockRequested(index->GetBlockHash())) {
                // Only the first block in flight matters here, since it is the one that keeps the
                // window from moving.
                if (waiting_for == -1) waiting_for = mapBlocksInFlight.find(index->GetBlockHash())->second.first;
                continue;
            }
            if (index->nHeight > window_end) {
                // The window is full: whoever holds its first block stalls us.
                if (blocks.empty() && waiting_for != peer.m_id && staller) *staller = waiting_for;
                return;
            }
            // Skipped and not ended, because later blocks are nearer to the peer's tip and may
            // still be within what it keeps.
            if (limited && best->nHeight - index->nHeight >= LIMITED_PEER_REQUEST_DEPTH) continue;
            blocks.push_back(index);
            if (blocks.size() == count) return;
        }
    }
}

// Returns true once the peer is marked for disconnection. It checks two things: a stall of the
// shared window, started by RequestBlocks on behalf of another peer, and the age of this peer's
// oldest request.
bool PeerManagerImpl::CheckBlockDownloadTimeouts(CNode& node, NodeState& state, std::chrono::microseconds now)
{
    const std::chrono::seconds stalling_timeout{m_block_stalling_timeout.load()};
    if (state.m_stalling_since.count() != 0 && state.m_stalling_since < now - stalling_timeout) {
        LogAtInfo("Peer is stalling block download, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        // The next stalling peer gets twice the time, say 8 seconds after 4, as the slow side may
        // be our own connection. Without this, one peer after another would be dropped.
        // BlockConnected brings the value down again.
        const std::chrono::seconds raised{std::min(2 * stalling_timeout, BLOCK_STALLING_TIMEOUT_MAX)};
        std::chrono::seconds expected{stalling_timeout};
        if (raised != stalling_timeout && m_block_stalling_timeout.compare_exchange_strong(expected, raised)) {
            LogAtDebug(KzLog::NET, "Increased stalling timeout temporarily to %d seconds\n", raised.count());
        }
        return true;
    }

    if (!state.m_blocks_in_flight.empty()) {
        const double spacing_us{static_cast<double>(m_chainparams.GetConsensus().target_spacing) * 1e6};
        // More downloading peers share our bandwidth, so each gets longer. With a spacing of 600
        // seconds and three such peers, the limit is 600 * (1 + 0.5 * 2) = 1200 seconds. The count
        // includes this peer, so it is taken off first.
        const double allowed{spacing_us * (1.0 + 0.5 * (m_peers_downloading_from - 1))};
        if (static_cast<double>(now.count()) > static_cast<double>(state.m_downloading_since.count()) + allowed) {
            LogAtInfo("Timeout downloading block %s, %s",
                      state.m_blocks_in_flight.front().m_index->GetBlockHash().HexText(), node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return true;
        }
    }
    return false;
}

void PeerManagerImpl::RequestBlocks(CNode& node, Peer& peer, NodeState& state, bool sync_from_peer,
                                    std::vector<CInv>& getdata, std::chrono::microseconds now)
{
    if (!PeerServesBlocks(peer)) return;
    // During the initial download only the chosen sync peer is asked, and only if it keeps the
    // full history. Afterwards any peer that serves blocks will do.
    if (!((sync_from_peer && !IsLimitedPeer(peer)) || !m_chainman.IsInitialBlockDownloadCached())) return;
    const int in_flight{static_cast<int>(state.m_blocks_in_flight.size())};
    if (in_flight >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) return;

    std::vector<const CBlockIndex*> blocks;
    NodeId staller{-1};
    // The current chain comes first; historical blocks get only the room it leaves.
    FindNextBlocksToDownload(peer, static_cast<unsigned int>(MAX_BLOCKS_IN_TRANSIT_PER_PEER - in_flight), blocks,
                             staller);
    if (const auto range{m_chainman.BackgroundChainRange()}; range && !IsLimitedPeer(peer)) {
        const CBlockIndex* from_tip{Assert(range->first)};
        const CBlockIndex* target_block{Assert(range->second)};
        // A limit for blocks as a whole, including those just found, which are not yet marked as
        // in flight. With 16 allowed, 4 in flight and 10 found, the budget is 12 and at most 2
        // historical blocks are added.
        const int budget{std::max(0, MAX_BLOCKS_IN_TRANSIT_PER_PEER - static_cast<int>(state.m_blocks_in_flight.size()))};
        TryDownloadingHistoricalBlocks(peer, static_cast<unsigned int>(budget), blocks,
                                       FindLastCommonAncestor(from_tip, target_block), target_block);
    }
    const uint32_t type{PeerServesWitness(peer) ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}};
    for (const CBlockIndex* index : blocks) {
        getdata.emplace_back(type, index->GetBlockHash());
        // Marked at once, so that the search for the next peer sees the block as in flight and
        // does not ask for it again.
        MarkBlockRequested(node.m_id, *index);
        LogAtDebug(KzLog::NET, "Requesting block %s (%d) peer=%d\n", index->GetBlockHash().HexText(),
                   index->nHeight, node.m_id);
    }
    // Only a peer left with nothing to do shows that the window is stuck. The mark goes on the
    // peer that holds the window up, and a running mark is not renewed, or its timeout would never
    // be reached.
    if (state.m_blocks_in_flight.empty() && staller != -1) {
        NodeState* stalling{State(staller)};
        if (stalling && stalling->m_stalling_since.count() == 0) {
            stalling->m_stalling_since = now;
            LogAtDebug(KzLog::NET, "Stall started peer=%d\n", staller);
        }
    }
}

util::Expected<void, std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const CBlockIndex& block_index)
{
    if (BlocksBeingLoaded()) return util::Unexpected{std::string{"Loading blocks ..."}};

    // Held from the checks to the send, so the peer's state cannot go away between the test and
    // the request that needs it.
    MainLock lock{cs_main};
    const PeerRef peer{GetPeerRef(peer_id)};
    if (!peer || State(peer_id) == nullptr) return util::Unexpected{std::string{"Peer does not exist"}};
    if (!PeerServesWitness(*peer)) return util::Unexpected{std::string{"Pre-SegWit peer"}};

    const uint256& hash{block_index.GetBlockHash()};
    // The block is taken away from any peer it was asked of, this one too,
    // so the request below is new for this peer.
    RemoveBlockRequest(hash, std::nullopt);
    if (!MarkBlockRequested(peer_id, block_index)) {
        return util::Unexpected{std::string{"Already requested from this peer"}};
    }

    // The request asks for witness data, which is why peers that do not serve it were turned away
    // above.
    const std::vector<CInv> invs{CInv{INV_WITNESS_BLOCK, hash}};
    const bool sent{m_connman.VisitNodeById(peer_id, [&](CNode* node) {
        MakeAndPushMessage(*node, "getdata", invs);
        return true;
    })};
    if (!sent) return util::Unexpected{std::string{"Peer not fully connected"}};
    LogAtDebug(KzLog::NET, "Requesting block %s from peer=%d\n", hash.HexText(), peer_id);
    return {};
}
