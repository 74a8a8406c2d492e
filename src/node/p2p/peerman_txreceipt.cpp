// What the peer manager does with the transactions peers announce, send and
// fail to find: the "inv" handler (transaction announcements handed to the
// download manager, block announcements leading to a "getheaders"), the "tx"
// handler with its mempool outcomes (accepted, rejected, a parent-child
// package to try), the reconsideration of orphans between messages, the ring
// of extra transactions for compact block rebuilds, "notfound", and the
// transaction requests of a send pass.
#include <node/p2p/peerman_impl.h>

#include <common/net/inventory.h>
#include <consensus/primitives/transaction_params.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/mempool_entry.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <unordered_set>

namespace {

//! Most transactions announced by one peer that a "notfound" may answer for:
//! the tracked announcements plus the blocks in flight.
constexpr size_t MAX_NOTFOUND_ITEMS{node::MAX_PEER_TX_ANNOUNCEMENTS +
                                     static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)};
//! Most items in one transaction "getdata".
constexpr size_t MAX_GETDATA_TX_ITEMS{1000};
//! Rejected or replaced transactions using this much memory or more are not
//! kept for compact block rebuilds.
constexpr size_t MAX_EXTRA_TX_MEMORY_USAGE{100000};
//! A validation result outside the known codes; an orphan failing with it is
//! not reported to the download manager, like one failing for want of a
//! mempool.
constexpr int32_t UNREPORTED_TX_RESULT{12};

/** A set of 32-byte values under the manager's random keys. */
using HashSet = std::unordered_set<uint256, SaltedSipHasherState>;

} // namespace

void PeerManagerImpl::ProcessInv(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt)
{
    const auto read{ReadInventoryList(peer, payload, "inv")};
    if (!read) return;
    const std::vector<CInv>& invs{*read};

    const bool reject_txs{TxsUnwantedFrom(node)};
    HashSet txids_seen{0, m_inv_set_hasher};
    HashSet wtxids_seen{0, m_inv_set_hasher};
    const bool wtxid_relay{peer.m_wtxid_relay};

    MainLock main_lock{cs_main};
    LockGuard tx_lock{m_txdownload_mutex};
    const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};

    std::optional<uint256> best_announced_block;
    for (const CInv& inv : invs) {
        if (interrupt) return;
        // A peer relaying by wtxid announces by wtxid only, and the other way
        // round.
        if (wtxid_relay ? inv.type == INV_TX : inv.type == INV_WTX) continue;

        if (inv.type == INV_BLOCK) {
            const bool have{m_chainman.m_blockman.LookupBlockIndex(inv.hash) != nullptr};
            LogAtDebug(KzLog::NET, "got inv: %s %s peer=%d", inv.ToString(), have ? "have" : "new", peer.m_id);
            NoteBlockAvailability(peer.m_id, inv.hash);
            if (!have && !BlocksBeingLoaded() && !IsBlockRequested(inv.hash)) best_announced_block = inv.hash;
        } else if (inv.IsGenTxMsg()) {
            if (reject_txs) {
                LogAtDebug(KzLog::NET, "transaction (%s) inv sent in violation of protocol, %s",
                           inv.hash.ToReversedHex(), node.DisconnectLogText());
                node.m_marked_for_disconnect = true;
                return;
            }
            HashSet& seen{inv.type == INV_WTX ? wtxids_seen : txids_seen};
            if (!seen.insert(inv.hash).second) continue;
            AddKnownTx(peer, inv.hash);
            if (m_chainman.IsInitialBlockDownloadCached()) continue;
            const bool known{m_txdownload.AddAnnouncement(peer.m_id, GenTxidFromInv(inv), now)};
            LogAtDebug(KzLog::NET, "got inv: %s %s peer=%d", inv.ToString(), known ? "have" : "new", peer.m_id);
        } else {
            LogAtDebug(KzLog::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.ToString(), peer.m_id);
        }
    }

    if (best_announced_block) {
        NodeState* const state{State(node.m_id)};
        Assert(state != nullptr);
        // During the initial headers sync an announced block asks for headers
        // only once per new hash, until headers arrive.
        if (state->m_sync_started ||
            (!peer.m_inv_triggered_getheaders && *best_announced_block != m_last_inv_block_for_headers)) {
            const CBlockIndex* best_header{m_chainman.m_best_header ? m_chainman.m_best_header
                                                                    : m_chainman.ActiveTip()};
            if (MaybeRequestHeaders(node, CChain::MakeBlockLocator(best_header), peer)) {
                LogAtDebug(KzLog::NET, "getheaders (%d) %s to peer=%d\n", best_header ? best_header->nHeight : -1,
                           best_announced_block->ToReversedHex(), peer.m_id);
            }
        }
        if (!state->m_sync_started) {
            peer.m_inv_triggered_getheaders = true;
            m_last_inv_block_for_headers = *best_announced_block;
        }
    }
}

void PeerManagerImpl::ProcessTx(CNode& node, Peer& peer, DataStream& payload)
{
    if (TxsUnwantedFrom(node)) {
        LogAtDebug(KzLog::NET, "transaction sent in violation of protocol, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (m_chainman.IsInitialBlockDownloadCached()) return;

    CTransactionRef ptx;
    payload >> TX_FORM_WITNESS(ptx);
    const Txid& txid{ptx->GetHash()};
    const Wtxid& wtxid{ptx->GetWitnessHash()};
    AddKnownTx(peer, peer.m_wtxid_relay ? wtxid.ToUint256() : txid.ToUint256());

    // Our own privately broadcast transaction came back: it reached the
    // network, so no further private attempts are made.
    NotePrivateBroadcastSeen(node, ptx);

    MainLock main_lock{cs_main};
    LockGuard tx_lock{m_txdownload_mutex};
    auto [validate, package]{m_txdownload.ReceivedTx(peer.m_id, ptx)};
    if (validate) {
        const MempoolAcceptResult result{SubmitTransaction(m_chainman, ptx, /*test_accept=*/false)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
            ProcessValidTx(peer.m_id, ptx, result.m_replaced);
            node.m_last_new_tx_time = GetTimeSeconds();
        }
        if (result.m_state.IsInvalid()) {
            package = ProcessInvalidTx(peer.m_id, ptx, result.m_state, /*first_time=*/true);
        }
    } else if (HasPermission(node.m_permissions, NetPermissionFlags::ForceRelay)) {
        // A known transaction from a forcerelay peer is relayed again, as
        // long as it is in the mempool.
        if (m_mempool.exists(txid)) {
            LogAtInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToReversedHex(), wtxid.ToReversedHex(),
                      peer.m_id);
            InitiateTxBroadcastToAll(wtxid);
        } else {
            LogAtInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n",
                      txid.ToReversedHex(), wtxid.ToReversedHex(), peer.m_id);
        }
    }
    if (package) EvaluatePackage(*package);
}

void PeerManagerImpl::EvaluatePackage(const node::PackageToValidate& package)
{
    const PackageMempoolAcceptResult result{AcceptPackageToMemoryPool(
        m_chainman.GetCurrentChainstate(), m_mempool, package.m_package, /*test_accept=*/false,
        /*client_maxfeerate=*/std::nullopt)};
    LogAtDebug(KzLog::TXPACKAGES, "package evaluation for %s: %s\n", package.ToString(),
               result.m_state.IsValid() ? "package accepted" : "package rejected");
    ProcessPackageResult(package, result);
}

void PeerManagerImpl::ProcessValidTx(NodeId node_id, const CTransactionRef& tx,
                                     const std::list<CTransactionRef>& replaced)
{
    m_txdownload.OnTxAccepted(tx);
    LogAtDebug(KzLog::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n",
               node_id, tx->GetHash().ToReversedHex(), tx->GetWitnessHash().ToReversedHex(), m_mempool.size(),
               m_mempool.EstimatedMemoryUsage() / 1000);
    InitiateTxBroadcastToAll(tx->GetWitnessHash());
    // A replaced transaction may still be mined by others: keep it for
    // compact block rebuilds, under the same memory rule as rejected ones.
    for (const CTransactionRef& old_tx : replaced)
        AddToExtraTxns(old_tx);
}

std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId node_id, const CTransactionRef& tx,
                                                                         const TxValidationState& state,
                                                                         bool first_time)
{
    const PeerRef peer{GetPeerRef(node_id)};
    LogAtDebug(KzLog::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n",
               tx->GetHash().ToReversedHex(), tx->GetWitnessHash().ToReversedHex(), node_id, state.Describe());
    node::RejectedTxTodo todo{m_txdownload.MempoolRejectedTx(tx, state, node_id, first_time)};
    if (todo.m_add_to_extra_pool) AddToExtraTxns(tx);
    // The peer sent a child, so it has the parents: never announce them to it.
    if (peer) {
        for (const Txid& parent : todo.m_missing_parents)
            AddKnownTx(*peer, parent.ToUint256());
    }
    return std::move(todo.m_package_candidate);
}

void PeerManagerImpl::ProcessPackageResult(const node::PackageToValidate& package,
                                           const PackageMempoolAcceptResult& result)
{
    if (result.m_state.IsInvalid()) m_txdownload.OnPackageRejected(package.m_package);
    if (package.m_package.size() != 2 || package.m_announcers.size() != 2) return;

    // Child first: its outcome does not depend on the parent's bookkeeping.
    for (size_t i = package.m_package.size(); i-- > 0;) {
        const CTransactionRef& tx{package.m_package[i]};
        const NodeId sender{package.m_announcers[i]};
        const auto it{result.m_tx_results.find(tx->GetWitnessHash())};
        if (it == result.m_tx_results.end()) continue;
        const MempoolAcceptResult& tx_result{it->second};
        switch (tx_result.m_result_type) {
        case MempoolAcceptResult::ResultType::VALID:
            ProcessValidTx(sender, tx, tx_result.m_replaced);
            break;
        case MempoolAcceptResult::ResultType::INVALID:
        case MempoolAcceptResult::ResultType::OTHER_WITNESS:
            ProcessInvalidTx(sender, tx, tx_result.m_state, /*first_time=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    while (CTransactionRef orphan{m_txdownload.TakeOrphanToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{SubmitTransaction(m_chainman, orphan, /*test_accept=*/false)};
        const TxValidationState& state{result.m_state};
        const std::string txid{orphan->GetHash().ToReversedHex()};
        const std::string wtxid{orphan->GetWitnessHash().ToReversedHex()};
        if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
            LogAtDebug(KzLog::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", txid, wtxid);
            ProcessValidTx(peer.m_id, orphan, result.m_replaced);
            return true;
        }
        // Still missing inputs: it stays an orphan; try the next one.
        if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) continue;

        LogAtDebug(KzLog::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n", txid, wtxid,
                   peer.m_id, state.Describe());
        const auto code{static_cast<int32_t>(state.GetResult())};
        if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_RESULT_NONE &&
            state.GetResult() != TxValidationResult::TX_MEMPOOL_ABSENT && code != UNREPORTED_TX_RESULT) {
            ProcessInvalidTx(peer.m_id, orphan, state, /*first_time=*/false);
        }
        return true;
    }
    return false;
}

void PeerManagerImpl::AddToExtraTxns(const CTransactionRef& tx)
{
    if (TransactionHeapUsage(*tx) >= MAX_EXTRA_TX_MEMORY_USAGE) return;
    m_extra_txns.Add(tx);
}

void PeerManagerImpl::ProcessNotFound(CNode&, Peer& peer, DataStream& payload)
{
    const uint64_t count{ReadCompactSize(payload)};
    std::vector<GenTxid> gtxids;
    // A longer list cannot answer for what was asked of this peer: its items
    // are not even read.
    if (count <= MAX_NOTFOUND_ITEMS) {
        for (const CInv& inv : ReadInventoryItems(payload, count)) {
            if (inv.IsGenTxMsg()) gtxids.push_back(GenTxidFromInv(inv));
        }
    }
    LockGuard lock{m_txdownload_mutex};
    m_txdownload.OnNotFound(peer.m_id, gtxids);
}

void PeerManagerImpl::RequestTransactions(CNode& node, Peer& peer, std::vector<CInv>& getdata,
                                          std::chrono::microseconds now)
{
    LockGuard lock{m_txdownload_mutex};
    for (const GenTxid& gtxid : m_txdownload.GetRequestsToSend(peer.m_id, now)) {
        const uint32_t type{gtxid.IsWtxid() ? uint32_t{INV_WTX}
                                            : (PeerServesWitness(peer) ? uint32_t{INV_WITNESS_TX} : uint32_t{INV_TX})};
        getdata.emplace_back(type, gtxid.ToUint256());
        if (getdata.size() >= MAX_GETDATA_TX_ITEMS) {
            MakeAndPushMessage(node, "getdata", getdata);
            getdata.clear();
        }
    }
}
