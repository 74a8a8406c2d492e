// The wallet's reaction to chain events: mempool entries and removals,
// connected and disconnected blocks, and the tip time.
#include <wallet/wallet/wallet.h>

#include <consensus/primitives/block.h>
#include <util/base/check.h>
#include <wallet/db/write_failure.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/rescan.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

namespace {

//! A connected block whose best time is this far before the wallet's birth
//! cannot hold its transactions.
constexpr int64_t BIRTH_TIME_MARGIN = 14400;
//! Without wallet activity the best block record is still renewed this often.
constexpr int BEST_BLOCK_RECORD_INTERVAL = 144;

} // namespace

bool CWallet::PassesUnprocessedBlocks(const interfaces::BlockInfo& block) const
{
    AssertLockHeld(m_wallet_mutex);
    // No position yet, or a block at or below it (one the wallet has
    // already been given again): nothing is passed.
    if (m_last_block_processed_height < 0 || block.height <= m_last_block_processed_height) return false;
    if (block.height == m_last_block_processed_height + 1 && block.prev_hash &&
        *block.prev_hash == m_last_block_processed) {
        return false;
    }
    // Blocks passed that are all too old to concern the wallet (it was born
    // after them) are no loss: the best time of the chain only grows, so
    // the parent's tells for all of them.
    int64_t parent_time_max = 0;
    if (block.prev_hash &&
        chain().findBlock(*block.prev_hash, interfaces::FoundBlock().maxTime(parent_time_max)) &&
        parent_time_max < m_birth_time - BIRTH_TIME_MARGIN) {
        return false;
    }
    return true;
}

bool CWallet::CatchUpBefore(const interfaces::BlockInfo& block)
{
    AssertLockHeld(m_wallet_mutex);
    if (!block.prev_hash || block.height < 1) return false;
    WalletRescanReserver reserver{*this, ScanStarter::NODE};
    // A scan running holds the reservation: the wallet stays, and the next
    // block that does not follow tries again.
    if (!reserver.reserve()) return false;
    // In the notice, no other block moves the position meanwhile: the scan
    // ends at the parent, and the mempool is the notices' to give.
    return CatchUpTo(*block.prev_hash, block.height - 1, /*max_height=*/block.height - 1, reserver);
}

bool CWallet::NeedsBlocksUpTo(const uint256& base) const
{
    int base_height = 0;
    int64_t base_time_max = 0;
    if (!chain().findBlock(base, interfaces::FoundBlock().height(base_height).maxTime(base_time_max))) {
        return false;
    }
    LockGuard lock{m_wallet_mutex};
    if (m_last_block_processed_height >= base_height &&
        chain().lookupAncestorByHash(m_last_block_processed, base)) {
        return false;
    }
    // The best time of the chain only grows: when the base is too old to
    // concern the wallet (as blockConnected judges it), so is every block
    // below it.
    return base_time_max >= m_birth_time - BIRTH_TIME_MARGIN;
}

bool CWallet::MissesBlocksWithoutData(std::optional<int64_t> birth_time) const
{
    AssertLockHeld(m_wallet_mutex);
    const std::optional<int> tip_height{chain().getTipHeight()};
    if (!tip_height || m_last_block_processed_height < 0 || *tip_height <= m_last_block_processed_height) {
        return false;
    }
    const uint256 tip_hash{chain().getBlockHash(*tip_height)};
    int64_t tip_time_max = 0;
    if (!chain().findBlock(tip_hash, interfaces::FoundBlock().maxTime(tip_time_max))) return false;
    // The best time of the chain only grows: when the tip is too old to
    // concern a wallet born then (as blockConnected judges it), so is every
    // block below it.
    if (birth_time && tip_time_max < *birth_time - BIRTH_TIME_MARGIN) return false;
    return !chain().hasBlockDataInRange(tip_hash, m_last_block_processed_height + 1, *tip_height);
}

bool CWallet::AddToWalletIfRelevant(const CTransactionRef& ptx, const SyncTxState& state,
                                    bool rescanning_old_block)
{
    AssertLockHeld(m_wallet_mutex);
    const CTransaction& tx = *ptx;
    const Txid txid = tx.GetHash();
    if (const auto* conf = std::get_if<TxStateConfirmed>(&state)) {
        RecordInputOrigins(tx, conf->confirmed_block_hash, conf->confirmed_block_height);
        for (const CTxIn& txin : tx.vin) {
            // Collected first: marking may not change the spends map, but
            // the walk should not rely on it.
            std::vector<Txid> conflicting;
            const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
            for (auto it = begin; it != end; ++it) {
                if (it->second != txid) conflicting.push_back(it->second);
            }
            for (const Txid& other : conflicting) {
                WalletLogPrintf(
                    "Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                    txid.HexText(), conf->confirmed_block_hash.HexText(), other.HexText(),
                    txin.prevout.hash.HexText(), txin.prevout.n);
                MarkConflicted(conf->confirmed_block_hash, conf->confirmed_block_height, other);
            }
        }
    }

    if (!mapWallet.contains(txid)) {
        const bool pays = std::any_of(tx.vout.begin(), tx.vout.end(),
                                      [this](const CTxOut& out) { return IsMine(out.scriptPubKey); });
        if (!pays && !SpendsWalletOutput(tx)) return false;
    }

    // Receiving addresses seen paid get an address-book entry; change does not.
    for (const CTxOut& out : tx.vout) {
        for (ScriptPubKeyMan* manager : ManagersForScript(out.scriptPubKey)) {
            for (const DetectedDestination& found : manager->MarkUnusedAddresses(out.scriptPubKey)) {
                std::optional<bool> internal = found.internal;
                if (!internal) internal = IsInternalScriptPubKeyMan(manager);
                if (!internal || *internal) continue;
                const AddressBookEntry* entry = LookupAddressBookEntry(found.dest);
                if (entry) continue;
                StoreAddressBookEntry(found.dest, "", AddressPurpose::RECEIVE);
            }
        }
    }

    if (!AddToWallet(ptx, TxStateFromSync(state), nullptr, rescanning_old_block)) {
        throw std::runtime_error("DB error adding transaction to wallet, write failed" +
                                 WriteFailureNote(Database()));
    }
    return true;
}

bool CWallet::SyncChainTransaction(const CTransactionRef& tx, const SyncTxState& state,
                                   bool rescanning_old_block)
{
    if (!AddToWalletIfRelevant(tx, state, rescanning_old_block)) return false;
    InvalidateInputTxCaches(tx);
    return true;
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    // Delivered on the node's thread: a failed write is logged, and the
    // node offers the mempool to the wallet again as it loads.
    try {
        MempoolNoticeAdded(tx);
    } catch (const std::exception& e) {
        LogFailedNotice("the mempool's transaction " + tx->GetHash().HexText(), e);
    }
}

void CWallet::MempoolNoticeAdded(const CTransactionRef& tx)
{
    LockGuard lock{m_wallet_mutex};
    // A wallet whose attach was refused is not loaded: nothing changes it.
    if (m_attach_refused) return;
    // What the notice writes (the top-ups of the windows its outputs reach,
    // the transaction's record, the conflict marks of its neighbours) goes
    // to the file in one synced commit rather than one each. A kill before
    // it loses the notice only: the mempool is offered to the wallet again
    // as it loads.
    // A notice that changes nothing opens no group: the group's batch alone
    // (its statements prepared) costs several times a notice of a
    // transaction that is not the wallet's. Should it write after all, each
    // write commits on its own.
    std::optional<GroupedWalletWrites> writes;
    if (m_database && TxNoticeMayWrite(*this, *tx)) writes.emplace(*this);
    MempoolNoticeWrites(tx);
    if (writes && !writes->Commit()) {
        throw std::runtime_error("DB error adding transaction to wallet, write failed" +
                                 WriteFailureNote(Database()));
    }
}

void CWallet::MempoolNoticeWrites(const CTransactionRef& tx)
{
    AssertLockHeld(m_wallet_mutex);
    const Txid txid = tx->GetHash();
    SyncChainTransaction(tx, TxStateInMempool{});
    if (const auto it = mapWallet.find(txid); it != mapWallet.end())
        RefreshTxMempoolState(it->second, chain());
    // Notices arrive after the fact: a transaction the mempool has already
    // let go (the wallet's own bump replaced it while its notice waited)
    // conflicts with nothing now. Marked as a mempool conflict, it would
    // make its replacement count as spending nothing, and another payment
    // could choose the coin the standing replacement spends. Its removal's
    // notice, still to come, clears nothing then.
    if (!chain().hasMempoolTransaction(txid)) return;

    for (const CTxIn& txin : tx->vin) {
        std::vector<Txid> others;
        const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
        for (auto it = begin; it != end; ++it) {
            if (it->second != txid) others.push_back(it->second);
        }
        for (const Txid& other : others) {
            UpdateTxStateRecursively(nullptr, other, [&](CWalletTx& wtx) {
                return wtx.EditExtras().m_mempool_conflicts.insert(txid).second ? TxStateUpdate::Changed
                                                                                : TxStateUpdate::Unchanged;
            });
        }
    }

    if (tx->version == 3) {
        for (const CTxIn& txin : tx->vin) {
            const auto parent = mapWallet.find(txin.prevout.hash);
            if (parent == mapWallet.end()) continue;
            CWalletTx& p = parent->second;
            if (p.isAbandoned() || p.isBlockConflicted() || !p.Extras().m_mempool_conflicts.empty() ||
                p.isConfirmed()) {
                continue;
            }
            p.EditExtras().m_truc_child = txid;
            UpdateTrucSiblingConflicts(p, txid, true);
        }
    }
}

void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    try {
        MempoolNoticeRemoved(tx, reason);
    } catch (const std::exception& e) {
        LogFailedNotice("the removal of transaction " + tx->GetHash().HexText() + " from the mempool", e);
    }
}

void CWallet::MempoolNoticeRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    LockGuard lock{m_wallet_mutex};
    // A wallet whose attach was refused is not loaded: nothing changes it.
    if (m_attach_refused) return;
    const Txid txid = tx->GetHash();
    if (const auto it = mapWallet.find(txid); it != mapWallet.end())
        RefreshTxMempoolState(it->second, chain());
    // Only a conflict says the transaction cannot come back by itself; other
    // removals (expiry, size limit, a block) leave it to the chain.
    if (reason == MemPoolRemovalReason::CONFLICT) SyncChainTransaction(tx, TxStateInactive{false});

    for (const CTxIn& txin : tx->vin) {
        std::vector<Txid> spenders;
        const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
        for (auto it = begin; it != end; ++it)
            spenders.push_back(it->second);
        for (const Txid& spender : spenders) {
            UpdateTxStateRecursively(nullptr, spender, [&](CWalletTx& wtx) {
                return wtx.EraseMempoolConflict(txid) ? TxStateUpdate::Changed : TxStateUpdate::Unchanged;
            });
        }
    }

    if (tx->version == 3) {
        for (const CTxIn& txin : tx->vin) {
            const auto parent = mapWallet.find(txin.prevout.hash);
            if (parent == mapWallet.end() || parent->second.Extras().m_truc_child != txid) continue;
            parent->second.EditExtras().m_truc_child.reset();
            UpdateTrucSiblingConflicts(parent->second, txid, false);
        }
    }
}

void CWallet::blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block)
{
    // Blocks of the chainstate that checks history behind a snapshot are
    // old news to the wallet.
    if (role.historical) return;
    Assert(block.data);
    LockGuard lock{m_wallet_mutex};
    try {
        BlockNoticeConnected(block);
    } catch (const std::exception& e) {
        LogFailedNotice("block " + block.hash.HexText() + " at height " + std::to_string(block.height), e);
        KeepBestBlockBefore(block.hash, block.height);
    }
}

void CWallet::BlockNoticeConnected(const interfaces::BlockInfo& block)
{
    AssertLockHeld(m_wallet_mutex);
    // A wallet whose attach was refused is not loaded: nothing changes it.
    if (m_attach_refused) return;
    // A block that does not follow the last processed one (the chain moved
    // on past blocks the wallet was never given, as when a snapshot is
    // activated under it) must not become its position: once the node has
    // the blocks it missed they are scanned first; until then the best
    // block it stores stays before them, and its next load scans them, or
    // refuses while the node lacks them.
    if (PassesUnprocessedBlocks(block) && !CatchUpBefore(block)) {
        if (m_passed_blocks_logged_at != m_last_block_processed) {
            m_passed_blocks_logged_at = m_last_block_processed;
            WalletLogPrintf("Block %s at height %d does not follow the last processed block %s at height %d; "
                            "the wallet stays there, and its next load scans the blocks in between.\n",
                            block.hash.HexText(), block.height, m_last_block_processed.HexText(),
                            m_last_block_processed_height);
        }
        return;
    }
    SetLastBlockProcessedInMemory(block.height, block.hash);
    if (int64_t{block.chain_time_max} < m_birth_time - BIRTH_TIME_MARGIN) return;

    // What the block brings (its transactions, the windows and labels they
    // move on, the best block) goes to the file in one synced commit. A
    // kill before it loses the block only: the best block stored is still
    // an earlier one, from which the next load rescans.
    BlockWalletWrites writes{*this};
    bool touched{false};
    for (size_t i = 0; i < block.data->vtx.size(); ++i) {
        const CTransactionRef& tx = block.data->vtx[i];
        writes.Before(*tx);
        touched |=
            SyncChainTransaction(tx, TxStateConfirmed{block.hash, block.height, static_cast<int32_t>(i)});
        MempoolNoticeRemoved(tx, MemPoolRemovalReason::BLOCK);
    }
    if (touched || block.height % BEST_BLOCK_RECORD_INTERVAL == 0) WriteBestBlock();
    writes.Commit();
    // What the block took back is offered once the block is written: a
    // replaced payment the mempool may hold meanwhile would go ahead of it.
    if (!m_taken_back_to_offer.empty()) OfferTakenBack();
}

void CWallet::UndoBlockConflicts(const Txid& spender, int block_height)
{
    AssertLockHeld(m_wallet_mutex);
    WalletBatch batch{Database()};
    std::vector<Txid> abandoned_again;
    UpdateTxStateRecursively(&batch, spender, [&](CWalletTx& wtx) {
        AssertLockHeld(m_wallet_mutex);
        const auto* conflict = wtx.state<TxStateBlockConflicted>();
        if (!conflict || conflict->conflicting_block_height < block_height) {
            return TxStateUpdate::Unchanged;
        }
        // What was abandoned before the block came is so again.
        wtx.m_state = StateAfterConflict(wtx);
        if (wtx.isAbandoned()) abandoned_again.push_back(wtx.GetHash());
        return TxStateUpdate::Changed;
    });
    // The marks go once the abandonments they kept are written.
    for (const Txid& txid : abandoned_again)
        ForgetAbandonedBeforeConflict(batch, txid);
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    Assert(block.data);
    LockGuard lock{m_wallet_mutex};
    try {
        BlockNoticeDisconnected(block);
    } catch (const std::exception& e) {
        LogFailedNotice("the disconnection of block " + block.hash.HexText(), e);
        // The blocks from the fork on are scanned again by the next load.
        if (block.height > 0 && block.prev_hash) KeepBestBlockBefore(*block.prev_hash, block.height - 1);
    }
}

void CWallet::BlockNoticeDisconnected(const interfaces::BlockInfo& block)
{
    AssertLockHeld(m_wallet_mutex);
    // A wallet whose attach was refused is not loaded: nothing changes it.
    if (m_attach_refused) return;
    for (size_t i = 0; i < block.data->vtx.size(); ++i) {
        const CTransactionRef& tx = block.data->vtx[i];
        // The coinbase of a disconnected block can never be valid again.
        SyncChainTransaction(tx, TxStateInactive{i == 0});
        for (const CTxIn& txin : tx->vin) {
            std::vector<Txid> conflicted;
            const auto [begin, end] = m_tx_spends.equal_range(txin.prevout);
            for (auto it = begin; it != end; ++it) {
                const CWalletTx* spender = GetWalletTx(it->second);
                if (spender && spender->isBlockConflicted()) conflicted.push_back(it->second);
            }
            for (const Txid& spender : conflicted)
                UndoBlockConflicts(spender, block.height);
        }
    }
    CHECK_NONFATAL(block.prev_hash);
    // A block above the wallet's position was never processed by it (see
    // blockConnected): its parent must not become the position either.
    if (m_last_block_processed_height < 0 || block.height <= m_last_block_processed_height) {
        SetLastBlockProcessedInMemory(block.height - 1, *block.prev_hash);
    }
    // A reorganisation is rare: the balances start afresh.
    MarkBalancesDirty();
    WriteBestBlock();
}

} // namespace wallet
