/*
 * Answers the requests of interfaces::Chain by forwarding them to the parts a NodeContext points
 * to, adding the locking and the answers for parts that are absent. Queries that fill a FoundBlock
 * take cs_main, find a block index entry and hand it to FillBlock, which writes only the fields
 * asked for. Mempool and fee queries test for their part first and give a neutral answer without
 * it, while the chainstate manager, arguments and validation signals are asserted to be there.
 * Setting changes go through one routine that edits in memory under the settings lock, then saves
 * the file and puts the old value back if that fails. Apart from a reference to the node context,
 * which must outlive the object, no state is kept between calls.
 */
#include <node/interfaces/chain.h>

#include <common/options/args.h>
#include <common/options/settings.h>
#include <consensus/chain/coins.h>
#include <consensus/rules/params.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/prune_height.h>
#include <node/coins/coinscache.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/index/blockfilterindex.h>
#include <node/init/chain_impl_handlers.h>
#include <node/init/node_files.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/signals.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/rbf.h>
#include <node/mempool/txmempool.h>
#include <node/mining/mini_miner.h>
#include <node/rpc/coin_lookup.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>

#include <memory>
#include <mutex>
#include <utility>

namespace node {
namespace {

using interfaces::FoundBlock;

/**
 * Fills `block` for `index` (none: false, the request untouched). Reading
 * the block data releases `lock`, which must hold cs_main, for the time of
 * the read, so that a slow disk does not stall validation; a failed read
 * leaves the null block and still counts as found, and so does a block
 * without data, which is not read at all.
 */
bool FillBlock(const CBlockIndex* index, const FoundBlock& block,
               std::unique_lock<std::recursive_mutex>& lock, const CChain& active,
               const BlockManager& blockman)
{
    // Callers pass the result of a lookup straight in, so an unknown hash or height ends here and
    // becomes their false.
    if (index == nullptr) return false;
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = index->nTime;
    if (block.m_max_time) *block.m_max_time = index->nTimeMax;
    if (block.m_mtp_time) *block.m_mtp_time = index->MedianTimeOfLast11();
    // Compares entries, not heights: for a block at height 100 on a side branch, the active chain
    // has another entry at 100, so the answer is false.
    if (block.m_in_active_chain) *block.m_in_active_chain = active[index->nHeight] == index;
    if (block.m_locator) *block.m_locator = CChain::MakeBlockLocator(index);
    if (block.m_next_block) {
        // Only a block in the active chain has a next one; at the tip the entry above is null. The
        // nested call's result is dropped on purpose: a missing next block leaves its own request
        // untouched, while the outer block still counts as found.
        const CBlockIndex* next{active[index->nHeight] == index ? active[index->nHeight + 1] : nullptr};
        FillBlock(next, *block.m_next_block, lock, active, blockman);
    }
    // Comes last because the read may release the lock: the index fields of this block are by then
    // all written under one hold of it.
    if (block.m_data) {
        if (!(index->nStatus & BLOCK_HAVE_DATA)) {
            // A pruned block (or one not downloaded yet) is no read error:
            // its caller names what it could not read.
            *block.m_data = CBlock{};
        } else {
            // Gives up one hold of cs_main until the end of this scope, then takes it again. The
            // mutex is recursive, so a thread that had locked it a second time further out would
            // still hold it during the read, and validation would wait for the disk after all.
            const TempUnlock unlocked{lock, cs_main};
            // Resetting the block clears whatever a failed read left in it, so a caller can test
            // for the null block alone.
            if (!blockman.ReadBlock(*block.m_data, *index)) *block.m_data = CBlock{};
        }
    }
    block.found = true;
    return true;
}

// Methods that walk the chain or the block index take cs_main themselves and have released it on
// return, so two calls in a row may see different tips. What must agree has to be asked for in one
// call. The private helpers take no lock and leave that to the method using them.
class ChainImpl final : public interfaces::Chain
{
public:
    using interfaces::Chain::updateStoredSetting;

    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    // ---- Chain, block and coin queries ------------------------------------

    std::optional<int> getTipHeight() override
    {
        MainLock lock{cs_main};
        const int height{ActiveChain().Height()};
        // A chain without blocks has height -1, which becomes none; one with the genesis block
        // alone gives 0, a valid height.
        if (height < 0) return std::nullopt;
        return height;
    }
    std::optional<int> getOutputExpiryBlocks() override
    {
        const Consensus::Params& consensus{chainman().GetConsensus()};
        // With recycling off the configured number is withheld, so that a caller cannot take it
        // for an expiry in force.
        if (!consensus.recycling_enabled) return std::nullopt;
        return consensus.expiry_blocks;
    }
    uint256 getBlockHash(int height) override
    {
        MainLock lock{cs_main};
        // A caller may ask for a height a reorganisation has just removed;
        // that is its mistake, not a reason to stop the node.
        return CHECK_NONFATAL(ActiveChain()[height])->GetBlockHash();
    }
    bool hasBlockDataAtHeight(int height) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block{ActiveChain()[height]};
        // A height without an entry in the active chain gives false. The data flag is not enough
        // by itself: the entry must have a transaction count as well.
        return block != nullptr && (block->nStatus & BLOCK_HAVE_DATA) != 0 && block->nTx > 0;
    }
    std::optional<int> findLocatorForkHeight(const CBlockLocator& locator) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* fork{chainman().CurrentChainstate().FindLocatorForkPoint(locator)};
        if (fork == nullptr) return std::nullopt;
        return fork->nHeight;
    }
    bool hasBlockFilterIndexFor(BlockFilterType filter_type) override
    {
        return FindBlockFilterIndex(filter_type) != nullptr;
    }
    std::optional<bool> blockFilterMatchesAnyElement(BlockFilterType filter_type, const uint256& block_hash,
                                                     const FilterElementSet& elements) override
    {
        const BlockFilterIndex* const index{FindBlockFilterIndex(filter_type)};
        if (index == nullptr) return std::nullopt;
        // The lock covers the lookup alone; the filter is read from its index afterwards without
        // cs_main, so that this read does not hold up validation.
        const CBlockIndex* block_index;
        {
            MainLock lock{cs_main};
            block_index = blockman().LookupBlockIndex(block_hash);
        }
        BlockFilter filter;
        // None means that no answer can be given (no such index, unknown block, no filter read)
        // and must not be taken for false. False rules the block out, whereas true can be a chance
        // hit, as block filters are probabilistic, and needs a look at the block itself.
        if (block_index == nullptr || !index->ReadFilterForBlock(block_index, filter)) return std::nullopt;
        return filter.GetFilter().MatchAny(elements);
    }
    bool findBlock(const uint256& hash, const FoundBlock& block) override
    {
        // A UniqueLock, where methods that only read the index use a MainLock, because FillBlock
        // has to release and retake it around a disk read.
        UniqueLock lock{cs_main};
        return FillBlock(blockman().LookupBlockIndex(hash), block, lock, ActiveChain(), blockman());
    }
    bool findFirstBlockAtOrAfter(int64_t min_time, int min_height, const FoundBlock& block) override
    {
        UniqueLock lock{cs_main};
        const CChain& active{ActiveChain()};
        return FillBlock(active.FindFirstAtOrAfterTime(min_time, min_height), block, lock, active,
                         blockman());
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height,
                              const FoundBlock& ancestor_out) override
    {
        UniqueLock lock{cs_main};
        const CBlockIndex* block{blockman().LookupBlockIndex(block_hash)};
        // Follows the given block's own branch down, so for a block off the active chain the
        // result can be off it too.
        const CBlockIndex* ancestor{block ? block->GetAncestor(ancestor_height) : nullptr};
        return FillBlock(ancestor, ancestor_out, lock, ActiveChain(), blockman());
    }
    bool lookupAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash,
                              const FoundBlock& ancestor_out) override
    {
        UniqueLock lock{cs_main};
        const CBlockIndex* block{blockman().LookupBlockIndex(block_hash)};
        const CBlockIndex* ancestor{blockman().LookupBlockIndex(ancestor_hash)};
        // Ancestry is tested by taking the entry of the block's own branch at the candidate's
        // height. With the block at height 100 and a candidate at 90 on another branch, the entry
        // found at 90 is a different one and the candidate is dropped.
        if (block && ancestor && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
        return FillBlock(ancestor, ancestor_out, lock, ActiveChain(), blockman());
    }
    bool lookupCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                              const FoundBlock& ancestor_out, const FoundBlock& block1_out,
                              const FoundBlock& block2_out) override
    {
        UniqueLock lock{cs_main};
        const CBlockIndex* block1{blockman().LookupBlockIndex(block_hash1)};
        const CBlockIndex* block2{blockman().LookupBlockIndex(block_hash2)};
        // The search needs both entries; with either one unknown there is no common ancestor to
        // report, though the known block is still filled below.
        const CBlockIndex* ancestor{block1 && block2 ? FindLastCommonAncestor(block1, block2) : nullptr};
        // All three are filled, whatever the others gave.
        const bool found_ancestor{FillBlock(ancestor, ancestor_out, lock, ActiveChain(), blockman())};
        // Kept as separate results, since joining the calls with && would stop at the first false
        // and leave the later requests unfilled. Each call may release the lock for its read, so
        // the active-chain answers of the three can stem from different moments.
        const bool found1{FillBlock(block1, block1_out, lock, ActiveChain(), blockman())};
        const bool found2{FillBlock(block2, block2_out, lock, ActiveChain(), blockman())};
        return found_ancestor && found1 && found2;
    }
    void lookupCoins(std::map<COutPoint, Coin>& coins) override { LookupCoins(m_node, coins); }
    std::map<COutPoint, interfaces::BlockRef>
    findCoinConfirmationBlocks(const std::vector<COutPoint>& outpoints) override
    {
        MainLock lock{cs_main};
        Chainstate& chainstate{chainman().CurrentChainstate()};
        std::map<COutPoint, interfaces::BlockRef> blocks;
        for (const COutPoint& outpoint : outpoints) {
            const std::optional<Coin> coin{chainstate.CoinsTip().GetCoin(outpoint)};
            // An outpoint that is unknown, spent or at height 0 gets no entry, so the caller must
            // treat a missing key as "no confirming block" and not expect one result per outpoint.
            if (!coin || coin->IsSpent() || coin->nHeight == 0) continue;
            const int height{static_cast<int>(coin->nHeight)};
            // The coin's height has meaning only in the chain of the chainstate that the coin came
            // from, which is why both are taken from the same one under one hold of cs_main.
            const CBlockIndex* block{chainstate.m_chain[height]};
            if (block == nullptr) continue;
            blocks.emplace(outpoint, interfaces::BlockRef{block->GetBlockHash(), height});
        }
        return blocks;
    }
    double estimateVerificationProgress(const uint256& block_hash) override
    {
        MainLock lock{cs_main};
        return chainman().GuessVerificationProgress(blockman().LookupBlockIndex(block_hash));
    }
    bool hasBlockDataInRange(const uint256& block_hash, int min_height,
                             std::optional<int> max_height) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block{blockman().LookupBlockIndex(block_hash)};
        if (block == nullptr) return false;
        // Starts the walk at the upper end of the range when the block is at or above it; a block
        // already below the maximum is its own start.
        if (max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        // Walks down one entry at a time. With the block at height 10, a minimum of 5 and a
        // maximum of 8, it looks at 8, 7, 6 and 5. The data test comes before the height test so
        // that the lowest block is checked too. cs_main is held throughout, so a long range costs
        // time under the lock.
        for (; block != nullptr; block = block->pprev) {
            if ((block->nStatus & BLOCK_HAVE_DATA) == 0) return false;
            // The second condition ends the walk at the genesis block when the minimum height is
            // negative.
            if (block->nHeight <= min_height || block->pprev == nullptr) return true;
        }
        // Only a negative maximum height leaves no block to start from.
        return false;
    }

    // ---- Mempool ----------------------------------------------------------

    RBFTransactionState checkReplaceability(const CTransaction& tx) override
    {
        // Without a mempool the unconfirmed ancestors are unknown, so the transaction is judged by
        // itself.
        if (!m_node.mempool) return IsRBFOptInNoMempool(tx);
        LockGuard lock{m_node.mempool->m_mutex};
        return IsRBFOptIn(tx, *m_node.mempool);
    }
    bool hasMempoolTransaction(const Txid& txid) override
    {
        return m_node.mempool && m_node.mempool->exists(txid);
    }
    bool hasMempoolDescendants(const Txid& txid) override
    {
        return m_node.mempool && m_node.mempool->HasPoolDescendants(txid);
    }
    std::optional<Txid> findMempoolSpender(const COutPoint& outpoint) override
    {
        if (!m_node.mempool) return std::nullopt;
        // Held until the txid has been copied into the result: the pointer below refers to a
        // transaction of the mempool, which may drop it once the mutex is free.
        LockGuard lock{m_node.mempool->m_mutex};
        const CTransaction* spender{m_node.mempool->SpenderOfOutpoint(outpoint)};
        if (spender == nullptr) return std::nullopt;
        return spender->GetHash();
    }
    bool submitTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee,
                           BroadcastMethod broadcast_method, std::string& err_string,
                           const node::Evictable& evictable) override
    {
        // The wallet updates itself from its own notification; waiting for
        // the queue here could deadlock a caller that holds the wallet lock.
        const TransactionError error{SubmitAndRelayTransaction(m_node, tx, err_string, max_tx_fee,
                                                               broadcast_method,
                                                               /*wait_callback=*/false, evictable)};
        // The kind of error is reduced to true or false here; err_string is what carries the
        // reason to the caller.
        return error == TransactionError::NoError;
    }
    void getMempoolAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size,
                            CAmount* ancestor_fees) override
    {
        // Both counts are set on every path, so zero ancestors tells the caller that the
        // transaction is not in the mempool. The optional size and fees are left as the caller had
        // them in that case.
        ancestors = cluster_count = 0;
        if (!m_node.mempool) return;
        int64_t vsize{0};
        CAmount fees{0};
        m_node.mempool->AncestryCounts(txid, ancestors, cluster_count, &vsize, &fees);
        // The sums exist only for a transaction the mempool holds.
        if (ancestors == 0) return;
        if (ancestor_size) *ancestor_size = static_cast<size_t>(vsize);
        if (ancestor_fees) *ancestor_fees = fees;
    }
    std::map<COutPoint, CAmount> computeOutpointBumpFees(const std::vector<COutPoint>& outpoints,
                                                         const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) {
            // Gives each outpoint an entry of zero, so that a caller can look its outpoints up in
            // the map whether there is a mempool or not.
            std::map<COutPoint, CAmount> bump_fees;
            for (const COutPoint& outpoint : outpoints)
                bump_fees.emplace(outpoint, 0);
            return bump_fees;
        }
        return MiniMiner{*m_node.mempool, outpoints}.ComputeBumpFees(target_feerate);
    }
    std::optional<CAmount> computeCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                  const CFeeRate& target_feerate) override
    {
        // Zero rather than none: with no mempool no unconfirmed parent is known, so there is
        // nothing to pay extra for.
        if (!m_node.mempool) return 0;
        return MiniMiner{*m_node.mempool, outpoints}.ComputeCombinedBumpFee(target_feerate);
    }
    void getMempoolChainLimits(uint32_t& ancestor_count, uint32_t& descendant_count) override
    {
        // The default limits stand in for a missing mempool, so both outputs are set either way.
        const kernel::ClusterLimits limits{m_node.mempool ? m_node.mempool->Options().cluster_limits
                                                          : kernel::ClusterLimits{}};
        ancestor_count = static_cast<uint32_t>(limits.max_ancestor_count);
        descendant_count = static_cast<uint32_t>(limits.max_descendant_count);
    }
    util::Result<void> checkClusterLimits(const CTransactionRef& tx) override
    {
        // An empty result is success. With no mempool there is no cluster the transaction could
        // overfill.
        if (!m_node.mempool || m_node.mempool->FitsClusterLimits(tx)) return {};
        return util::Error{BilingualFromText("too many unconfirmed transactions in cluster")};
    }

    // ---- Fees -------------------------------------------------------------
    // Without a fee estimator manager (-blocksonly) every estimate fails empty.

    interfaces::FeeRateEstimateResult estimateFeeRate(unsigned int target, bool conservative) override
    {
        if (!m_node.fee_estimator_man) {
            return util::Unexpected{FeeRateEstimationError{FeeSource::Auto, CFeeRate{}, 0, ""}};
        }
        return m_node.fee_estimator_man->GetFeeRateEstimate(static_cast<int>(target), conservative);
    }
    unsigned int getFeeEstimateMaxTarget() override
    {
        // Zero stands for "no target can be estimated"; callers have to check for it before using
        // it as an upper bound.
        if (!m_node.fee_estimator_man) return 0;
        return m_node.fee_estimator_man->GetMaxTarget();
    }
    CFeeRate getMempoolMinFeeRate() override
    {
        if (!m_node.mempool) return {};
        return m_node.mempool->RollingMinimumFeeRate(m_node.mempool->Options().size_limit_bytes);
    }
    CFeeRate getMinRelayFeeRate() override { return MempoolOptions().min_relay_fee_rate; }
    CFeeRate getIncrementalRelayFeeRate() override { return MempoolOptions().incremental_relay_fee_rate; }
    CFeeRate getDustRelayFeeRate() override { return MempoolOptions().dust_relay_fee_rate; }

    // ---- Block storage ----------------------------------------------------

    bool hasPrunedBlocks() override
    {
        MainLock lock{cs_main};
        return blockman().m_have_pruned;
    }
    // Tells how the node is set up, not what has happened to its files; for that, hasPrunedBlocks
    // reads a separate flag under cs_main.
    bool isPruneMode() override { return blockman().IsPruneMode(); }
    std::optional<int> getPrunedHeight() override
    {
        MainLock lock{cs_main};
        return GetPruneHeight(blockman(), ActiveChain());
    }
    bool isBlockDataPruned(const uint256& block_hash) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* block{blockman().LookupBlockIndex(block_hash)};
        // False also covers a block that is not in the index, so it does not promise that the data
        // can be read.
        return block != nullptr && blockman().IsBlockDataPruned(*block);
    }
    void holdBlocksFrom(const std::string& holder, int height) override
    {
        MainLock lock{cs_main};
        // The holder's name is the key to this lock: releaseBlocks must be given the same string
        // to lift it.
        blockman().SetPruneLock(holder, PruneLockInfo{.height_first = height});
        LogAtDebug(KzLog::PRUNE, "%s keeps the blocks from height %d from pruning\n", holder, height);
    }
    void releaseBlocks(const std::string& holder) override
    {
        MainLock lock{cs_main};
        // Logs only when a lock was removed, so releasing a name that holds none passes without a
        // message.
        if (blockman().RemovePruneLock(holder)) {
            LogAtDebug(KzLog::PRUNE, "%s no longer keeps blocks from pruning\n", holder);
        }
    }

    // ---- Node state and user-interface messages ---------------------------

    bool canBroadcastTransactions() override
    {
        // All three conditions must hold: no import running, the block files indexed, and the
        // initial download over. No cs_main is taken here, so a long validation step does not
        // delay the answer.
        return !blockman().m_importing && blockman().m_files_indexed &&
               !chainman().IsInitialBlockDownloadCached();
    }
    bool inInitialBlockDownload() override { return chainman().IsInitialBlockDownloadCached(); }
    bool tipReachedBestHeader() override
    {
        MainLock lock{cs_main};
        const CBlockIndex* best{chainman().m_best_header};
        const CBlockIndex* tip{ActiveChain().Tip()};
        // With no header known there is nothing to catch up with, so this counts as reached, even
        // for an empty chain.
        if (best == nullptr) return true;
        // Compares work and not identity: a tip on a branch rivalling the best header's, but with
        // equal work, has reached it. An empty chain with a known header has not.
        return tip != nullptr && tip->nChainWork >= best->nChainWork;
    }
    bool isShutdownRequested() override { return Assert(m_node.shutdown_signal)->IsSet(); }
    void showInitMessage(const std::string& message) override { g_ui_signals.InitMessage(message); }
    void showInitWarning(const bilingual_str& message) override { ReportInitWarning(message); }
    void showInitError(const bilingual_str& message) override { (void)ReportInitError(message); }
    void showProgressUpdate(const std::string& title, int progress, bool resume_possible) override
    {
        g_ui_signals.ShowProgress(title, progress, resume_possible);
    }

    // ---- Notifications ----------------------------------------------------

    std::unique_ptr<interfaces::Handler>
    registerNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return MakeNotificationsHandler(validation_signals(), std::move(notifications));
    }
    void waitForNotificationsAfterTipChange(const uint256& old_tip) override
    {
        // If the tip is still the one the caller has seen, there is nothing to wait for. With the
        // caller at block A and the tip now at B, the queue is waited for instead. A null hash
        // names no known tip and so takes the waiting path without looking at the chain.
        if (!old_tip.IsNull()) {
            MainLock lock{cs_main};
            if (Assert(ActiveChain().Tip())->GetBlockHash() == old_tip) return;
        }
        // Reached only after the scope above has released cs_main. Waiting with it held could
        // deadlock, as a queued notification may need that lock before it can finish.
        validation_signals().SyncWithValidationInterfaceQueue();
    }
    void waitForPendingNotifications() override { validation_signals().SyncWithValidationInterfaceQueue(); }

    // ---- RPC --------------------------------------------------------------

    std::unique_ptr<interfaces::Handler> registerRpcCommand(const CRPCCommand& command) override
    {
        return MakeRpcHandler(command);
    }
    bool isDeprecatedRpcEnabled(const std::string& feature) override
    {
        return IsDeprecatedRPCFeatureEnabled(feature);
    }

    // ---- Settings ---------------------------------------------------------

    UniValue getArgSetting(const std::string& name) override { return args().GetMergedSetting(name); }
    std::vector<UniValue> getArgSettingsList(const std::string& name) override
    {
        return args().GetAllSettingValues(name);
    }
    UniValue getStoredSetting(const std::string& name) override
    {
        // Looks only at the stored, changeable settings, where getArgSetting merges the sources.
        // The value is copied out while the lock is held; null means that nothing is stored under
        // the name.
        return args().LockSettings([&](const common::SettingsStore& store) {
            const auto it{store.rw_settings.find(name)};
            return it == store.rw_settings.end() ? UniValue{} : it->second;
        });
    }
    bool updateStoredSetting(const std::string& name, const interfaces::SettingsUpdate& update,
                             std::vector<std::string>* errors) override
    {
        ArgsManager& options{args()};
        // The value before the update (null: none), put back when the file
        // cannot be written, so that memory never holds a change the file
        // lacks: a later update finding it there would skip its write and
        // report success.
        UniValue before;
        // The update edits the value in place and returns what to do about the file, or none to
        // refuse. It is called once, under the settings lock.
        const std::optional<interfaces::SettingsAction> action{
            options.LockSettings([&](common::SettingsStore& store) {
                std::map<std::string, UniValue>& settings{store.rw_settings};
                const auto it{settings.find(name)};
                if (it != settings.end()) {
                    // Copied ahead of the call, since the update may overwrite the entry it is
                    // given.
                    before = it->second;
                    auto result{update(it->second)};
                    // Null is how an update asks for removal, so no entry with a null value stays
                    // behind.
                    if (it->second.is_null()) settings.erase(it);
                    return result;
                }
                UniValue value;
                // For a name not stored yet the update sees null; if it leaves it so, nothing is
                // inserted.
                auto result{update(value)};
                if (!value.is_null()) settings.emplace(name, std::move(value));
                return result;
            })};
        // Nothing is put back on this path, so an update that returns none must leave the value as
        // it received it.
        if (!action) return false;
        // Counts as success with the change in memory and no save made for it here.
        if (*action == interfaces::SettingsAction::SkipWrite) return true;
        // With settings files disabled the change stays in memory only.
        if (!options.ResolveSettingsPath()) return false;
        if (options.SaveSettingsFile(errors)) return true;
        options.LockSettings([&](common::SettingsStore& store) {
            // A null copy means the name had no value before. If it was absent and the update set
            // it to true, a failed save erases it again; if it held 1 and became 2, the 1 is put
            // back.
            if (before.is_null()) {
                store.rw_settings.erase(name);
            } else {
                store.rw_settings[name] = before;
            }
        });
        return false;
    }
    bool overwriteStoredSetting(const std::string& name, UniValue value,
                                interfaces::SettingsAction action) override
    {
        // The two-argument call picks the base class's shorter overload, visible here only through
        // the using declaration at the top of the class, as an override hides its base's other
        // overloads. The lambda moves the value out, so it is good for a single call.
        return updateStoredSetting(name, [&](UniValue& setting) {
            setting = std::move(value);
            return action;
        });
    }
    bool deleteStoredSetting(const std::string& name, interfaces::SettingsAction action) override
    {
        // Removal is an overwrite with null, which updateStoredSetting turns into an erased entry.
        // Deleting a name that is not stored changes nothing in memory.
        return overwriteStoredSetting(name, UniValue{}, action);
    }

    // ---- Files ------------------------------------------------------------

    std::vector<interfaces::NodeFile> getNodeFiles() override { return NodeFiles(args()); }
    std::vector<interfaces::NodeFile> getFilesNoExportMayReplace() override
    {
        return FilesNoExportMayReplace(args());
    }

    // ---- Rest -------------------------------------------------------------

    void replayMempoolToNotifications(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        // cs_main is taken before the mempool's mutex; code that needs both must keep that order
        // or risk a deadlock. Holding both for the whole loop means no transaction enters or
        // leaves halfway through. The notifications run on this thread under both locks, so they
        // must not wait for another thread that needs either.
        MainLock main_lock{cs_main};
        LockGuard pool_lock{m_node.mempool->m_mutex};
        for (const CTxMemPool::EntryRef& entry : m_node.mempool->AllEntries()) {
            notifications.transactionAddedToMempool(entry.get().GetSharedTx());
        }
    }
    bool currentChainIsFromSnapshot() override
    {
        MainLock lock{cs_main};
        return chainman().CurrentChainstate().m_from_snapshot_blockhash.has_value();
    }
    bool historyBeingValidated() override
    {
        MainLock lock{cs_main};
        return chainman().HistoricalChainstate() != nullptr;
    }
    bool catchUpAfterValidationPending() override
    {
        MainLock lock{cs_main};
        return chainman().m_completion_untold;
    }
    std::shared_lock<std::shared_mutex> holdSnapshotGate() override
    {
        // The hold passes to the caller and lasts until the returned lock is destroyed. Several
        // callers can share the gate, while one wanting it exclusively waits for them all. As
        // std::shared_mutex demands, the thread that took it must also release it, and must not
        // take it again meanwhile.
        return std::shared_lock<std::shared_mutex>{m_node.snapshot_gate};
    }
    NodeContext* getNodeContext() override { return &m_node; }

private:
    // Assert stops the node on a null pointer, so the methods using these helpers may be called
    // only while the part in question exists. The mempool and the fee estimator have no such
    // helper because a node may run without them.
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ArgsManager& args() { return *Assert(m_node.args); }
    ValidationSignals& validation_signals() { return *Assert(m_node.validation_signals); }
    BlockManager& blockman() { return chainman().m_blockman; }
    /** The current chainstate's chain; caller holds cs_main. */
    const CChain& ActiveChain() { return chainman().CurrentChainstate().m_chain; }
    /** The mempool's options, or the defaults without a mempool. */
    const kernel::MemPoolOptions& MempoolOptions() const
    {
        // Static because a reference to it is returned, which must stay valid after the call.
        static const kernel::MemPoolOptions defaults{};
        return m_node.mempool ? m_node.mempool->Options() : defaults;
    }

    // Its pointers are looked at anew in each call, so a part set after construction is picked up.
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Chain> MakeChain(node::NodeContext& node) { return std::make_unique<node::ChainImpl>(node); }

} // namespace interfaces
