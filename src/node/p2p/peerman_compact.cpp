// Compact block relay: taking a compact block (admission, its header, the
// rebuild from the mempool and the extra transactions, the request of what
// is missing, the optimistic rebuild of a block fetched from another peer),
// answering a peer's request for the transactions of a recent block, and
// completing a rebuild with the transactions received.
#include <node/p2p/peerman_impl.h>

#include <common/chainparams/chainparams.h>
#include <consensus/primitives/transaction_params.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

namespace {

//! A compact download of a block starts only while fewer requests than
//! this are in flight for it.
constexpr size_t MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK{3};
//! Compact blocks are used only this far above the active chain.
constexpr int COMPACT_BLOCK_LOOKAHEAD{2};
//! "getblocktxn" is answered only for blocks this close to the tip.
constexpr int MAX_BLOCKTXN_DEPTH{10};

} // namespace

// The request registered for this peer is left untouched here. The callers below keep their entry
// in mapBlocksInFlight when they fall back to this, so the full block arrives as the answer to the
// same request.
void PeerManagerImpl::RequestFullBlock(CNode& node, const Peer& peer, const uint256& hash)
{
    const uint32_t type{PeerServesWitness(peer) ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}};
    MakeAndPushMessage(node, "getdata", std::vector<CInv>{CInv{type, hash}});
}

// Cheap refusals come first, then the header is checked and stored, then one section under cs_main
// picks what to do with the transactions. That section either finishes on the spot or sets one of
// three results, which are carried out after the lock is released.
void PeerManagerImpl::ProcessCompactBlock(CNode& node, Peer& peer, DataStream& payload)
{
    if (BlocksBeingLoaded()) {
        LogAtDebug(KzLog::CMPCTBLOCK, "%s sent us a compact block even though we are still loading blocks!",
                   node.DescribeForLog());
        return;
    }
    if (m_opts.ignore_incoming_txs) {
        LogAtDebug(KzLog::CMPCTBLOCK, "%s sent us a compact block even though we are blocksonly!",
                   node.DescribeForLog());
        return;
    }
    {
        MainLock lock{cs_main};
        const NodeState* state{State(node.m_id)};
        if (state == nullptr || !state->m_provides_compact) {
            LogAtDebug(KzLog::CMPCTBLOCK, "%s sent us a compact block despite never having sent us a SENDCMPCT!",
                       node.DescribeForLog());
            return;
        }
    }

    // Decoded only after the checks above, so a message that is going to be ignored is never
    // parsed.
    CBlockHeaderAndShortTxIDs cmpctblock;
    payload >> cmpctblock;
    const uint256 hash{cmpctblock.header.GetHash()};

    bool received_new_header{false};
    {
        MainLock lock{cs_main};
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(cmpctblock.header.hashPrevBlock)};
        if (prev == nullptr) {
            // A header without a known parent can't be placed in the chain, so the headers leading
            // to it are asked for instead and the compact block itself is dropped.
            if (!m_chainman.IsInitialBlockDownloadCached()) {
                MaybeRequestHeaders(node, CChain::MakeBlockLocator(m_chainman.m_best_header), peer);
            }
            return;
        }
        // This check is what justifies passing min_pow_checked as true further down. The parent's
        // total work plus this block's own must reach the threshold: with a parent at 1000, a
        // block worth 10 and a threshold of 1011, the sum of 1010 is ignored.
        if (prev->nChainWork + GetBlockWorkFromBits(cmpctblock.header.nBits) < HeadersWorkThreshold()) {
            LogAtDebug(KzLog::NET, "Ignoring low-work compact block from peer %d\n", peer.m_id);
            return;
        }
        // Has to be read before the header is processed, because processing adds it to the block
        // index and the lookup would then find it.
        received_new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }

    const CBlockIndex* index{nullptr};
    {
        BlockValidationState state;
        const std::vector<CBlockHeader> one{cmpctblock.header};
        if (!m_chainman.ProcessNewBlockHeaders(one, /*min_pow_checked=*/true, state, &index)) {
            if (state.IsInvalid()) {
                MaybePunishNodeForBlock(peer.m_id, state, /*via_compact_block=*/true, "invalid header via cmpctblock");
                return;
            }
        }
    }
    // Everything below dereferences the index entry, so processing the header must have set it by
    // now.
    Assert(index != nullptr);
    if (received_new_header) {
        MainLock lock{cs_main};
        LogBlockHeader(*index, node, /*via_compact_block=*/true);
    }

    // Results of the locked section. At most one of them is set, since they belong to different
    // branches.
    bool process_header{false};
    bool nothing_missing{false};
    std::shared_ptr<CBlock> reconstructed;
    {
        MainLock lock{cs_main};
        NodeState* state{State(node.m_id)};
        if (state == nullptr) return;
        NoteBlockAvailability(node.m_id, hash);
        const CChain& active{m_chainman.CurrentChainstate().m_chain};
        const CBlockIndex* tip{active.Tip()};
        // Only a header that is both new and ahead of our tip counts as a fresh announcement;
        // repeating a known one doesn't renew the time.
        if (received_new_header && tip && index->nChainWork > tip->nChainWork) {
            state->m_last_block_announcement = GetTimeSeconds();
        }
        if (index->nStatus & BLOCK_HAVE_DATA) return;

        // Counts the requests for this block as they stand before this peer may be added below.
        // Later decisions rely on that earlier count.
        const auto range{mapBlocksInFlight.equal_range(hash)};
        size_t in_flight{0};
        bool requested_here{false};
        for (auto it = range.first; it != range.second; ++it) {
            ++in_flight;
            if (it->second.first == node.m_id) requested_here = true;
        }
        // True when nobody is fetching the block, so this peer would become the first, or when the
        // first entry is already its own. Testing for zero first keeps range.first from being
        // dereferenced on an empty range.
        const bool first_in_flight{in_flight == 0 || range.first->second.first == node.m_id};

        if (!requested_here && !node.m_hb_compact_to) {
            LogAtDebug(KzLog::CMPCTBLOCK, "%s, not marked as high-bandwidth, sent us an unsolicited compact block!",
                       node.DescribeForLog());
            return;
        }
        // The block doesn't beat our tip, or its transactions were already seen once. The mempool
        // is then a poor source for a rebuild, so a block we asked for is fetched whole and an
        // unrequested one is dropped.
        if ((tip && index->nChainWork <= tip->nChainWork) || index->nTx != 0) {
            if (requested_here) RequestFullBlock(node, peer, hash);
            return;
        }
        if (in_flight == 0 && !TipAllowsDirectFetch()) return;

        // With the active chain at height 100, a block at 102 is still rebuilt, while one at 103
        // is fetched whole if requested and otherwise treated as a plain header announcement.
        if (index->nHeight > active.Height() + COMPACT_BLOCK_LOOKAHEAD) {
            if (requested_here) {
                RequestFullBlock(node, peer, hash);
                return;
            }
            process_header = true;
        } else if ((in_flight < MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK &&
                    state->m_blocks_in_flight.size() < static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) ||
                   requested_here) {
            std::list<BlockInFlight>::iterator entry;
            // False means this peer already has an entry for the block, and entry then points to
            // it. If a rebuild is attached, this is a repeat and is ignored; if not, the block had
            // been requested in another form and a rebuild is attached now.
            if (!MarkBlockRequested(node.m_id, *index, &entry)) {
                if (entry->m_partial_block) {
                    LogAtDebug(KzLog::NET, "Peer sent us compact block we were already syncing!\n");
                    return;
                }
                entry->m_partial_block = std::make_unique<PartiallyDownloadedBlock>(&m_mempool);
            }
            PartiallyDownloadedBlock& partial{*entry->m_partial_block};
            const ReadStatus status{partial.InitData(cmpctblock, m_extra_txns.Entries())};
            // Invalid data is held against the peer. A failed setup is not: the first downloader
            // is asked for the whole block, and others give up their slot.
            if (status == ReadStatus::Invalid) {
                RemoveBlockRequest(hash, node.m_id);
                Misbehaving(peer, "invalid compact block");
                return;
            }
            if (status == ReadStatus::Failed) {
                if (first_in_flight) {
                    RequestFullBlock(node, peer, hash);
                } else {
                    RemoveBlockRequest(hash, node.m_id);
                }
                return;
            }
            BlockTransactionsRequest request{hash, {}};
            // Collects the positions the mempool and extra transactions couldn't fill. In a block
            // of four with 0 and 2 found, the request names 1 and 3.
            for (size_t i = 0; i < cmpctblock.TotalTxCount(); ++i) {
                if (!partial.HasTx(i)) request.tx_indexes.push_back(static_cast<uint16_t>(i));
            }
            // The first downloader may always ask for what is missing. A parallel one must be
            // high-bandwidth and, if inbound, needs at most one earlier request or an outbound
            // peer among those fetching. So with two inbound peers already fetching, a third
            // inbound one is dropped, while an outbound one may go ahead.
            if (request.tx_indexes.empty()) {
                nothing_missing = true;
            } else if (first_in_flight ||
                       (node.m_hb_compact_to &&
                        (!node.IsInbound() || in_flight <= 1 || IsBlockRequestedFromOutbound(hash)))) {
                // The entry and its partial block stay in place, and the peer's "blocktxn" resumes
                // from them.
                MakeAndPushMessage(node, "getblocktxn", request);
                return;
            } else {
                RemoveBlockRequest(hash, node.m_id);
                return;
            }
        } else {
            // Fetched from others already: try to rebuild it from what we
            // have, without asking this peer for anything.
            PartiallyDownloadedBlock temp{&m_mempool};
            if (temp.InitData(cmpctblock, m_extra_txns.Entries()) != ReadStatus::Ok) return;
            auto block{std::make_shared<CBlock>()};
            const bool segwit_active{index->nHeight >= m_chainparams.GetConsensus().segwit_height};
            // No transactions are supplied, so this succeeds only if every one was found locally.
            // The temporary object leaves the requests in flight unchanged.
            if (temp.FillBlock(*block, {}, segwit_active) != ReadStatus::Ok) return;
            reconstructed = std::move(block);
        }
    }

    if (process_header) {
        ProcessHeadersMessage(node, peer, {cmpctblock.header}, /*via_compact_block=*/true);
        return;
    }
    if (reconstructed) {
        {
            MainLock lock{cs_main};
            // Recorded before processing, so that the source is known while the block is
            // validated. An earlier source for the same hash is kept.
            m_block_sources.try_emplace(hash, node.m_id, false);
        }
        ProcessReceivedBlock(node, reconstructed, /*force_processing=*/true, /*min_pow_checked=*/true);
        MainLock lock{cs_main};
        // The other peers' downloads are cancelled only once the block's transactions have proved
        // valid. Cancelling earlier would let a bad rebuild stop the downloads that could still
        // deliver the real block.
        if (index->IsValid(BLOCK_VALID_TRANSACTIONS)) RemoveBlockRequest(hash, std::nullopt);
        return;
    }
    if (nothing_missing) {
        // An empty answer takes the same completion path as a real "blocktxn", so the entry is
        // filled and removed in one place. It runs here because that method takes cs_main itself.
        BlockTransactions empty;
        empty.block_hash = hash;
        ProcessCompactBlockTxns(node, peer, empty);
    }
}

// Tries the block kept in memory, then the disk for blocks near the tip, and for deeper ones
// queues the whole block.
void PeerManagerImpl::ProcessGetBlockTxn(CNode& node, Peer& peer, DataStream& payload)
{
    BlockTransactionsRequest request;
    payload >> request;
    if (request.tx_indexes.empty()) {
        LogAtDebug(KzLog::NET, "getblocktxn received with no transaction indexes, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }

    std::shared_ptr<const CBlock> recent;
    {
        // The shared pointer is copied under the mutex, which keeps the block alive while the
        // answer is built without the lock.
        LockGuard lock{m_recent_block_mutex};
        if (m_recent_block_hash == request.block_hash) recent = m_recent_block;
    }
    if (recent) return SendBlockTransactions(node, peer, *recent, request);

    std::optional<FlatFilePos> pos;
    {
        MainLock lock{cs_main};
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(request.block_hash)};
        if (index == nullptr || !(index->nStatus & BLOCK_HAVE_DATA)) {
            LogAtDebug(KzLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", peer.m_id);
            return;
        }
        // With the tip at 500, height 490 is still read from disk and 489 is not. Only the file
        // position is taken under cs_main; the slow read happens after its release.
        if (index->nHeight >= m_chainman.CurrentChainstate().m_chain.Height() - MAX_BLOCKTXN_DEPTH) {
            pos = FlatFilePos{index->nFile, index->nDataPos};
        }
    }
    if (pos) {
        CBlock block;
        if (!m_chainman.m_blockman.ReadBlock(block, *pos, request.block_hash)) {
            // Not answered: the peer falls back to asking for the block.
            LogAtError("Cannot load block from disk, %s", node.DisconnectLogText());
            return;
        }
        return SendBlockTransactions(node, peer, block, request);
    }
    LogAtDebug(KzLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", peer.m_id, MAX_BLOCKTXN_DEPTH);
    LockGuard lock{peer.m_getdata_requests_mutex};
    // Handled as if the peer had sent "getdata" for the block with its witnesses.
    peer.m_getdata_requests.emplace_back(INV_WITNESS_BLOCK, request.block_hash);
}

void PeerManagerImpl::SendBlockTransactions(CNode& node, Peer& peer, const CBlock& block,
                                            const BlockTransactionsRequest& request)
{
    BlockTransactions answer{request};
    for (size_t i = 0; i < request.tx_indexes.size(); ++i) {
        // One index out of range rejects the whole request, and nothing is sent. For a block of
        // three transactions the last valid index is 2.
        if (request.tx_indexes[i] >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        answer.txs[i] = block.vtx[request.tx_indexes[i]];
    }
    // Measuring the transactions means walking through each of them, so it's done only when the
    // line will be logged.
    if (ShouldLogDebug(KzLog::CMPCTBLOCK)) {
        uint32_t bytes{0};
        for (const CTransactionRef& tx : answer.txs)
            bytes += static_cast<uint32_t>(GetSerializeSize(TX_FORM_WITNESS(*tx)));
        LogAtDebug(KzLog::CMPCTBLOCK, "%s sent us a GETBLOCKTXN for block %s, sending a BLOCKTXN with %u txns. (%u bytes)",
                   node.DescribeForLog(), block.GetHash().HexText(), answer.txs.size(), bytes);
    }
    MakeAndPushMessage(node, "blocktxn", answer);
}

void PeerManagerImpl::ProcessBlockTxn(CNode& node, Peer& peer, DataStream& payload)
{
    if (BlocksBeingLoaded()) {
        LogAtDebug(KzLog::NET, "Unexpected blocktxn message received from peer %d\n", peer.m_id);
        return;
    }
    BlockTransactions txns;
    payload >> txns;
    ProcessCompactBlockTxns(node, peer, txns);
}

// Completes a rebuild started by ProcessCompactBlock, either with the peer's answer or with an
// empty one when nothing was missing.
void PeerManagerImpl::ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& txns)
{
    std::shared_ptr<CBlock> block;
    {
        MainLock lock{cs_main};
        const auto range{mapBlocksInFlight.equal_range(txns.block_hash)};
        std::list<BlockInFlight>::iterator entry;
        bool found{false};
        for (auto it = range.first; it != range.second; ++it) {
            // Both conditions matter: the entry must be this peer's own, and it must hold a
            // rebuild. A block requested whole has none to complete.
            if (it->second.first == node.m_id && it->second.second->m_partial_block) {
                entry = it->second.second;
                found = true;
                break;
            }
        }
        if (!found) {
            LogAtDebug(KzLog::NET, "Peer %d sent us block transactions for block we weren't expecting\n", peer.m_id);
            return;
        }
        const bool first_in_flight{range.first->second.first == node.m_id};
        PartiallyDownloadedBlock& partial{*entry->m_partial_block};
        // A zero nBits marks a rebuild that was already used up. This can happen after a failed
        // attempt by the first downloader, whose entry stays while the full block is awaited, if a
        // second "blocktxn" arrives.
        if (partial.header.nBits == 0) {
            RemoveBlockRequest(txns.block_hash, node.m_id);
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogAtDebug(KzLog::NET, "Peer %d sent compact block transactions multiple times", peer.m_id);
            return;
        }
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(partial.header.hashPrevBlock)};
        // The height comes from the parent: a parent at 99 makes this block 100. Without a known
        // parent it counts as 0.
        const bool segwit_active{(prev ? prev->nHeight + 1 : 0) >= m_chainparams.GetConsensus().segwit_height};
        auto filled{std::make_shared<CBlock>()};
        const ReadStatus status{partial.FillBlock(*filled, txns.txs, segwit_active)};
        if (status == ReadStatus::Invalid) {
            RemoveBlockRequest(txns.block_hash, node.m_id);
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        // The transactions didn't produce the block, but the peer isn't blamed. The first
        // downloader keeps its entry and is asked for the whole block; a parallel one withdraws.
        if (status == ReadStatus::Failed) {
            if (first_in_flight) {
                RequestFullBlock(node, peer, txns.block_hash);
            } else {
                RemoveBlockRequest(txns.block_hash, node.m_id);
                LogAtDebug(KzLog::NET,
                           "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete\n",
                           peer.m_id);
            }
            return;
        }
        // Must come after the fill, because removing the request destroys the entry that owns the
        // partial block.
        RemoveBlockRequest(txns.block_hash, node.m_id);
        m_block_sources.try_emplace(txns.block_hash, node.m_id, false);
        block = std::move(filled);
    }
    // Reached only with a filled block, as each failure above has returned, and with cs_main no
    // longer held by this method.
    ProcessReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
}
