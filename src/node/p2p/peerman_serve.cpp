// Serving blocks to peers and taking blocks from them: the getdata queue
// (transaction items first, then at most one block per pass), the block,
// filtered-block and compact-block answers with their serving rules, the
// inventory-based "getblocks" sync with its continuation, and the "block"
// message handed to validation.
#include <node/p2p/peerman_impl.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/merkleblock.h>
#include <consensus/primitives/transaction_params.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/block_checks.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <cstring>

namespace {

// Turns peer requests into answers through state kept in the peer. ProcessGetDataMessage appends
// to a queue that ProcessGetData eats from the front, handing a block item to ProcessGetBlockData,
// which takes the block from memory or disk. ProcessGetBlocks queues hashes to announce and
// remembers the last one of a full batch; when that block is later requested, ProcessGetBlockData
// announces the tip, which starts the next round. In the other direction, ProcessBlock settles the
// request bookkeeping before ProcessReceivedBlock calls validation. cs_main is released before
// disk reads, chain activation and block processing.
bool IsBlockInvType(uint32_t type)
{
    return type == INV_BLOCK || type == INV_FILTERED_BLOCK || type == INV_CMPCT_BLOCK || type == INV_WITNESS_BLOCK;
}

/** The hash of a block from its stored bytes: that of its 80-byte header. */
std::optional<uint256> RawBlockHash(std::span<const std::byte> raw)
{
    // Too few bytes for a header yield no hash. An empty optional compares unequal to every hash,
    // so the caller's single comparison covers this case as well.
    if (raw.size() < 80) return std::nullopt;
    CBlockHeader header;
    SpanReader{raw.first(80)} >> header;
    return header.GetHash();
}

} // namespace

// Blocks on the active chain qualify whatever their age. One off it must have passed script
// validation and be recent compared with the best header, both by timestamp and by the time its
// missing work would take, so old forks are not handed out.
bool PeerManagerImpl::IsBlockServable(const CBlockIndex* index) const
{
    AssertLockHeld(cs_main);
    if (m_chainman.CurrentChainstate().m_chain.Contains(index)) return true;
    const CBlockIndex* best{m_chainman.m_best_header};
    if (!index->IsValid(BLOCK_VALID_SCRIPTS) || best == nullptr) return false;
    // The timestamps are widened to signed 64 bits before subtracting: a block 60 seconds newer
    // than the best header gives -60 and passes, where unsigned arithmetic would wrap to a huge
    // age.
    return int64_t{best->nTime} - int64_t{index->nTime} < STALE_RELAY_AGE_LIMIT &&
           GetWorkEquivalentTime(*best, *index, *best, m_chainparams.GetConsensus()) < STALE_RELAY_AGE_LIMIT;
}

void PeerManagerImpl::ProcessGetDataMessage(CNode& node, Peer& peer, DataStream& payload,
                                            const std::atomic<bool>& interrupt)
{
    const auto read{ReadInventoryList(peer, payload, "getdata")};
    if (!read) return;
    const std::vector<CInv>& invs{*read};
    LogAtDebug(KzLog::NET, "received getdata (%u invsz) peer=%d\n", invs.size(), peer.m_id);
    if (!invs.empty()) {
        LogAtDebug(KzLog::NET, "received getdata for: %s peer=%d\n", invs.front().ToString(), peer.m_id);
    }
    // Such a connection has its own strict rules, so its request never enters the general queue.
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
        return ProcessPrivateBroadcastGetData(node, peer, invs);
    }
    // Held through ProcessGetData, which uses the queue without locking it itself.
    LockGuard lock{peer.m_getdata_requests_mutex};
    peer.m_getdata_requests.insert(peer.m_getdata_requests.end(), invs.begin(), invs.end());
    ProcessGetData(node, peer, interrupt);
}

// Requires the caller to hold the peer's getdata mutex. What is not reached because sending is
// paused stays queued for a later call.
void PeerManagerImpl::ProcessGetData(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
{
    TxRelayState* const tx_relay{peer.GetTxRelay()};
    std::deque<CInv>& queue{peer.m_getdata_requests};
    auto it{queue.begin()};
    std::vector<CInv> not_found;

    // Stops at the first item that is not a transaction. For a queue of tx, tx, block, tx, block,
    // one call answers the first three and removes them; the next starts at the third tx.
    while (it != queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        if (node.m_send_paused) break;
        const CInv& inv{*it++};
        // With no transaction relay on this connection the item is consumed silently, without even
        // a "notfound".
        if (tx_relay == nullptr) continue;

        uint64_t last_inv_sequence{0};
        {
            LockGuard inv_lock{tx_relay->m_inventory_mutex};
            last_inv_sequence = tx_relay->m_last_inv_sequence;
        }
        const GenTxid gtxid{GenTxidFromInv(inv)};
        CTransactionRef tx;
        {
            LockGuard pool_lock{m_mempool.m_mutex};
            const auto entry{gtxid.IsWtxid() ? m_mempool.FindEntryIter(Wtxid::FromUint256(gtxid.ToUint256()))
                                             : m_mempool.FindEntryIter(Txid::FromUint256(gtxid.ToUint256()))};
            // Only entries older than the last announcement to this peer are served, so getdata
            // does not reveal later arrivals. With a last sequence of 50, an entry numbered 49
            // goes out and one numbered 50 does not, unless the recent block's transactions
            // contain it.
            if (entry && (*entry)->GetSequence() < last_inv_sequence) tx = (*entry)->GetSharedTx();
        }
        if (!tx) {
            LockGuard recent_lock{m_recent_block_mutex};
            tx = m_recent_block_txs.Find(gtxid);
        }
        if (tx) {
            if (inv.type == INV_TX) {
                MakeAndPushMessage(node, "tx", TX_FORM_LEGACY(*tx));
            } else {
                MakeAndPushMessage(node, "tx", TX_FORM_WITNESS(*tx));
            }
            // A peer fetching the transaction counts as a successful first broadcast, so it no
            // longer needs to be announced again for that purpose.
            m_mempool.RemoveUnbroadcastTx(tx->GetHash(), false);
        } else {
            not_found.push_back(inv);
        }
    }

    // The pause is tested again because the transaction answers just sent may have filled the send
    // buffer.
    if (it != queue.end() && !node.m_send_paused) {
        const CInv inv{*it++};
        if (IsBlockInvType(inv.type)) {
            if (inv.type == INV_FILTERED_BLOCK && !(peer.m_offered_services & NODE_BLOOM)) {
                LogAtDebug(KzLog::NET, "filtered block request received when NODE_BLOOM service disabled, %s",
                           node.DisconnectLogText());
                node.m_marked_for_disconnect = true;
            } else {
                ProcessGetBlockData(node, peer, inv);
            }
        }
        // Items of any other type are dropped without an answer.
    }
    queue.erase(queue.begin(), it);
    if (!not_found.empty()) MakeAndPushMessage(node, "notfound", not_found);
}

void PeerManagerImpl::ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> recent_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> recent_compact;
    {
        // The copied shared pointers keep this block and its compact form alive after the lock is
        // released, even if a newer block replaces them.
        LockGuard lock{m_recent_block_mutex};
        recent_block = m_recent_block;
        recent_compact = m_recent_compact_block;
    }

    bool need_activation{false};
    {
        MainLock lock{cs_main};
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
        // Picks out a block whose chain of transactions is known and which has not failed, but
        // whose scripts are still unchecked. Activation must wait until cs_main is released, hence
        // the flag.
        if (index && index->HaveNumChainTxs() && !(index->nStatus & BLOCK_FAILED_VALID) &&
            index->IsValid(BLOCK_VALID_TREE) && !index->IsValid(BLOCK_VALID_SCRIPTS)) {
            need_activation = true;
        }
    }
    if (need_activation) {
        // The block may be connectable already: try, so that it is served
        // from the active chain.
        BlockValidationState state;
        if (!m_chainman.GetCurrentChainstate().ActivateBestChain(state, recent_block)) {
            LogAtDebug(KzLog::NET, "failed to activate chain (%s)\n", state.Describe());
        }
    }

    bool can_direct_fetch{false};
    FlatFilePos pos;
    const CBlockIndex* index{nullptr};
    const CBlockIndex* tip{nullptr};
    {
        MainLock lock{cs_main};
        // Looked up afresh, since the lock was released and activation may have changed the active
        // chain in between.
        index = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        if (index == nullptr) return;
        if (!IsBlockServable(index)) {
            LogAtDebug(KzLog::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                       "ProcessGetBlockData", peer.m_id);
            return;
        }
        const CBlockIndex* best{m_chainman.m_best_header};
        // Once the upload limit is reached, old blocks are refused, and filtered blocks whatever
        // their age. The Download permission lifts this.
        if (m_connman.OutboundLimitReached(/*keep_reserve=*/true) &&
            ((best && int64_t{best->nTime} - int64_t{index->nTime} > HISTORICAL_BLOCK_AGE) ||
             inv.type == INV_FILTERED_BLOCK) &&
            !HasPermission(node.m_permissions, NetPermissionFlags::Download)) {
            LogAtDebug(KzLog::NET, "historical block serving limit reached, %s", node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return;
        }
        tip = m_chainman.CurrentChainstate().m_chain.Tip();
        // Applies when we offer only limited history. A block exactly at the serving depth is
        // still answered; a deeper one ends the connection, so the peer does not wait for a block
        // that will not come.
        if (!HasPermission(node.m_permissions, NetPermissionFlags::NoBan) &&
            (peer.m_offered_services & NODE_NETWORK_LIMITED) && !(peer.m_offered_services & NODE_NETWORK) && tip &&
            tip->nHeight - index->nHeight > NODE_NETWORK_LIMITED_SERVE_DEPTH) {
            LogAtDebug(KzLog::NET, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s",
                       node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return;
        }
        if (!(index->nStatus & BLOCK_HAVE_DATA)) return;
        can_direct_fetch = TipAllowsDirectFetch();
        // The position is copied here because the read happens without cs_main. Pruning can remove
        // the data in that gap, which is why the failure handler checks for it.
        pos = FlatFilePos{index->nFile, index->nDataPos};
    }

    const auto read_failed{[&] {
        MainLock lock{cs_main};
        if (m_chainman.m_blockman.IsBlockDataPruned(*index)) {
            LogAtDebug(KzLog::NET, "Block was pruned before it could be read, %s", node.DisconnectLogText());
        } else {
            LogAtError("Cannot load block from disk, %s", node.DisconnectLogText());
        }
        node.m_marked_for_disconnect = true;
    }};

    std::shared_ptr<const CBlock> block;
    if (recent_block && recent_block->GetHash() == inv.hash) {
        block = recent_block;
    } else if (inv.type == INV_WITNESS_BLOCK) {
        // Stored blocks already have the witness serialization, so this path skips decoding and
        // encoding. It leaves the block pointer null, which bypasses the switch below but still
        // reaches the continuation check.
        auto raw{m_chainman.m_blockman.ReadRawBlock(pos)};
        // The stored bytes go out unparsed: they must be the block asked for.
        if (!raw.has_value() || RawBlockHash(*raw) != inv.hash) return read_failed();
        CSerializedNetMsg msg;
        msg.msg_type = "block";
        msg.payload.resize(raw->size());
        std::memcpy(msg.payload.data(), raw->data(), raw->size());
        m_connman.PushMessage(&node, std::move(msg));
    } else {
        auto read{std::make_shared<CBlock>()};
        if (!m_chainman.m_blockman.ReadBlock(*read, pos, inv.hash)) return read_failed();
        block = std::move(read);
    }

    if (block) {
        switch (inv.type) {
        case INV_BLOCK:
            MakeAndPushMessage(node, "block", TX_FORM_LEGACY(*block));
            break;
        case INV_WITNESS_BLOCK:
            MakeAndPushMessage(node, "block", TX_FORM_WITNESS(*block));
            break;
        case INV_FILTERED_BLOCK: {
            TxRelayState* tx_relay{peer.GetTxRelay()};
            if (tx_relay == nullptr) break;
            std::optional<MerkleBlock> merkle;
            {
                LockGuard lock{tx_relay->m_bloom_filter_mutex};
                // Built under the filter's lock, because matching can also update the filter. A
                // peer that has not loaded a filter gets no answer.
                if (tx_relay->m_bloom_filter) merkle.emplace(*block, tx_relay->m_bloom_filter.get(), nullptr);
            }
            if (!merkle) break;
            MakeAndPushMessage(node, "merkleblock", *merkle);
            // The merkle block carries only hashes and the proof, so the matched transactions
            // follow as separate messages.
            for (const auto& [position, txid] : merkle->vMatchedTx) {
                MakeAndPushMessage(node, "tx", TX_FORM_LEGACY(*block->vtx[position]));
            }
            break;
        }
        case INV_CMPCT_BLOCK:
            // Compact form pays off only near the tip, where the peer's mempool likely holds most
            // of the transactions. Were the depth 5 and the tip at 1000, heights from 995 up would
            // qualify; older blocks go out in full.
            if (can_direct_fetch && tip && index->nHeight >= tip->nHeight - MAX_CMPCTBLOCK_DEPTH) {
                if (recent_compact && recent_compact->header.GetHash() == inv.hash) {
                    m_connman.PushMessage(&node, MakeCompactBlockMessage("cmpctblock", *recent_compact));
                } else {
                    const CBlockHeaderAndShortTxIDs compact{*block, m_random.Next64()};
                    m_connman.PushMessage(&node, MakeCompactBlockMessage("cmpctblock", compact));
                }
            } else {
                MakeAndPushMessage(node, "block", TX_FORM_WITNESS(*block));
            }
            break;
        default:
            break;
        }
    }

    LockGuard lock{peer.m_block_inv_mutex};
    // Clearing the hash afterwards makes the tip announcement happen once per batch.
    if (inv.hash == peer.m_continuation_block) {
        // The end of a "getblocks" batch: point the peer at our tip so that
        // it asks for the next one.
        const std::vector<CInv> tip_inv{CInv{INV_BLOCK, tip->GetBlockHash()}};
        MakeAndPushMessage(node, "inv", tip_inv);
        peer.m_continuation_block.SetNull();
    }
}

void PeerManagerImpl::ProcessGetBlocks(CNode& node, Peer& peer, DataStream& payload)
{
    int32_t version{0};
    std::vector<uint256> have;
    uint256 stop_hash;
    payload >> version >> have >> stop_hash;
    if (have.size() > MAX_LOCATOR_SZ) {
        LogAtDebug(KzLog::NET, "getblocks locator size %lld > %d, %s", static_cast<long long>(have.size()),
                   MAX_LOCATOR_SZ, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    const CBlockLocator locator{std::move(have)};

    std::shared_ptr<const CBlock> recent_block;
    {
        LockGuard lock{m_recent_block_mutex};
        recent_block = m_recent_block;
    }
    {
        BlockValidationState state;
        // Brings the active chain up to date first, so that the answer includes blocks that only
        // awaited connection. It runs before cs_main is taken below.
        if (!m_chainman.GetCurrentChainstate().ActivateBestChain(state, recent_block)) {
            LogAtDebug(KzLog::NET, "failed to activate chain (%s)\n", state.Describe());
        }
    }

    MainLock lock{cs_main};
    const Chainstate& chainstate{m_chainman.CurrentChainstate()};
    const CChain& active{chainstate.m_chain};
    const CBlockIndex* fork{chainstate.FindLocatorForkPoint(locator)};
    // The fork point is the last block both sides share, so the list begins one after it. If that
    // is already our tip, start is null and nothing is announced.
    const CBlockIndex* start{fork ? active.Next(fork) : nullptr};
    int limit{GETBLOCKS_BATCH};
    LogAtDebug(KzLog::NET, "getblocks %d to %s limit %d from peer=%d\n", start ? start->nHeight : -1,
               stop_hash.IsNull() ? std::string{"end"} : stop_hash.HexText(), limit, peer.m_id);

    const int64_t spacing{m_chainparams.GetConsensus().target_spacing};
    // Leaves about an hour of blocks as margin, so that an announced block is not pruned before
    // the peer asks for it. With a spacing of 600 seconds that is 3600 / 600 = 6 blocks fewer; a
    // spacing of zero or less takes no margin off.
    const int prune_keep{NODE_NETWORK_LIMITED_MIN_BLOCKS - static_cast<int>(spacing > 0 ? 3600 / spacing : 0)};
    const int tip_height{active.Height()};
    for (const CBlockIndex* index{start}; index != nullptr; index = active.Next(index)) {
        // The stop block itself is not announced.
        if (index->GetBlockHash() == stop_hash) {
            LogAtDebug(KzLog::NET, " getblocks stopping at %d %s", index->nHeight, index->GetBlockHash().HexText());
            break;
        }
        if (m_chainman.m_blockman.IsPruneMode() &&
            (!(index->nStatus & BLOCK_HAVE_DATA) || index->nHeight <= tip_height - prune_keep)) {
            LogAtDebug(KzLog::NET, " getblocks stopping, pruned or too old block at %d %s\n", index->nHeight,
                       index->GetBlockHash().HexText());
            break;
        }
        LockGuard inv_lock{peer.m_block_inv_mutex};
        peer.m_blocks_to_announce_inv.push_back(index->GetBlockHash());
        // The hash is pushed before the count drops, so a limit of 3 would announce three blocks
        // and remember the third. A walk that ends earlier leaves the continuation hash untouched.
        if (--limit <= 0) {
            LogAtDebug(KzLog::NET, " getblocks stopping at limit %d %s", index->nHeight,
                       index->GetBlockHash().HexText());
            peer.m_continuation_block = index->GetBlockHash();
            break;
        }
    }
}

void PeerManagerImpl::ProcessBlock(CNode& node, Peer& peer, DataStream& payload)
{
    if (BlocksBeingLoaded()) {
        LogAtDebug(KzLog::NET, "Unexpected block message received from peer %d\n", peer.m_id);
        return;
    }
    auto block{std::make_shared<CBlock>()};
    payload >> TX_FORM_WITNESS(*block);
    const uint256 hash{block->GetHash()};
    LogAtDebug(KzLog::NET, "received block %s peer=%d\n", hash.HexText(), peer.m_id);

    const CBlockIndex* prev{nullptr};
    {
        MainLock lock{cs_main};
        prev = m_chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock);
    }
    // With an unknown parent the height cannot be told, so the mutation check is skipped and the
    // work check below stays false.
    if (prev) {
        // The block's height is its parent's plus one: with activation at height 100, a parent at
        // 99 already makes the witness rules apply.
        const bool segwit_active{prev->nHeight + 1 >= m_chainparams.GetConsensus().segwit_height};
        if (IsBlockMutated(*block, segwit_active)) {
            LogAtDebug(KzLog::NET, "Received mutated block from peer=%d\n", peer.m_id);
            Misbehaving(peer, "mutated block");
            MainLock lock{cs_main};
            // Dropping this peer's request allows the block to be fetched elsewhere. The altered
            // copy never reaches validation, so the hash is not judged by it.
            RemoveBlockRequest(hash, peer.m_id);
            return;
        }
    }

    bool force_processing{false};
    bool min_pow_checked{false};
    {
        MainLock lock{cs_main};
        // Must be read before the request is removed on the next line, or a block we asked for
        // would look unrequested.
        force_processing = IsBlockRequested(hash);
        RemoveBlockRequest(hash, peer.m_id);
        // An existing entry is kept, so the first peer to deliver the block remains its recorded
        // source.
        m_block_sources.try_emplace(hash, peer.m_id, true);
        // Counts the block's own work on top of its parent's total: 90 plus 10 meets a threshold
        // of 100.
        min_pow_checked = prev && prev->nChainWork + GetBlockWorkFromBits(block->nBits) >= HeadersWorkThreshold();
    }
    ProcessReceivedBlock(node, block, force_processing, min_pow_checked);
}

void PeerManagerImpl::ProcessReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block,
                                           bool force_processing, bool min_pow_checked)
{
    bool new_block{false};
    // Called without cs_main held here; new_block reports whether the block was new to us.
    m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    const uint256 hash{block->GetHash()};
    MainLock lock{cs_main};
    if (new_block) {
        node.m_last_new_block_time = GetTimeSeconds();
        // No peer is named, so the request is dropped even if it was made to a peer other than the
        // sender.
        RemoveBlockRequest(hash, std::nullopt);
    } else {
        // Nothing new was stored, so the source entry is not kept.
        m_block_sources.erase(hash);
    }
}
