// The interface through which the wallets and the optional indexes reach the
// node: chain, block and coin queries, the mempool and fee policy, the
// node's state, start-up messages, chain events, RPC registration and the
// stored settings. The node's one implementation reads the node context's
// components at the time of each call, so an interface object stays valid
// while components inside the context are replaced.
#ifndef ZARNOCK_NODE_INTERFACES_CHAIN_H
#define ZARNOCK_NODE_INTERFACES_CHAIN_H

#include <common/blockfilter/blockfilter.h>
#include <common/blockfilter/golomb_coded_filter.h>
#include <common/interfaces/handler.h>
#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <node/fees/fee_estimation.h>
#include <node/interfaces/block_info.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/chainstate_role.h>
#include <node/kernel/removal_reason.h>
#include <util/base/expected.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/json/univalue.h>
#include <util/strings/translation.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

class CRPCCommand;
class CScheduler;
class Coin;
enum class RBFTransactionState;

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/** One block: its hash and height. */
struct BlockRef
{
    uint256 hash;
    int height{-1};
};

/**
 * What a caller wants to know about one block. Each output is a location the
 * caller owns; an unset one is not wanted. The setters return the request
 * itself so that calls chain: FoundBlock().time(t).mtpTime(mtp). `found` is
 * written by the lookup, never by the caller.
 */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& out)
    {
        m_hash = &out;
        return *this;
    }
    FoundBlock& height(int& out)
    {
        m_height = &out;
        return *this;
    }
    FoundBlock& time(int64_t& out)
    {
        m_time = &out;
        return *this;
    }
    FoundBlock& maxTime(int64_t& out)
    {
        m_max_time = &out;
        return *this;
    }
    FoundBlock& mtpTime(int64_t& out)
    {
        m_mtp_time = &out;
        return *this;
    }
    FoundBlock& inActiveChain(bool& out)
    {
        m_in_active_chain = &out;
        return *this;
    }
    FoundBlock& locator(CBlockLocator& out)
    {
        m_locator = &out;
        return *this;
    }
    /** A nested request, filled for the block's successor in the active chain. */
    FoundBlock& nextBlock(const FoundBlock& next)
    {
        m_next_block = &next;
        return *this;
    }
    FoundBlock& data(CBlock& out)
    {
        m_data = &out;
        return *this;
    }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    bool* m_in_active_chain{nullptr};
    CBlockLocator* m_locator{nullptr};
    const FoundBlock* m_next_block{nullptr};
    CBlock* m_data{nullptr};
    //! Set by the lookup when the block exists; mutable because a nested
    //! request is handed in read-only.
    mutable bool found{false};
};

/** What a stored-setting update asks for once it has changed the value. */
enum class SettingsAction {
    Write = 0,     //!< write the settings file after the update
    SkipWrite = 1, //!< keep the update in memory only
};

/** Changes a stored setting in place; empty when the update failed. */
using SettingsUpdate = std::function<std::optional<SettingsAction>(UniValue&)>;

/** A file or folder that the node keeps, which no client of the node may
 *  write over. */
struct NodeFile
{
    fs::path path; //!< absolute
    //! A folder whose every entry, there now or to come, is the node's.
    bool whole_folder{false};
    //! The lock file the node keeps in a data folder of its own (the network
    //! data directory, the blocks directory), listed for that alone: the
    //! nearest folder above a path that holds such a file tells whose data
    //! folder the path is in.
    bool lock_file{false};
};

/** A fee estimate, or why there is none. */
using FeeRateEstimateResult = util::Expected<FeeRateEstimation, FeeRateEstimationError>;

class Chain
{
public:
    /**
     * What a subscriber to chain events implements. Events arrive one at a
     * time on the thread that serves the validation queue, in the order they
     * were queued. Every operation has an empty default.
     */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef&) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason) {}
        virtual void blockConnected(const kernel::ChainstateRole&, const BlockInfo&) {}
        virtual void blockDisconnected(const BlockInfo&) {}
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator&) {}
    };

    virtual ~Chain() = default;

    // ---- Chain, block and coin queries -----------------------------------
    // The queries that touch the block tree take cs_main themselves; callers
    // must not hold the mempool lock.

    /** The active chain's height; empty for a chain without entries. */
    virtual std::optional<int> getTipHeight() = 0;
    /** The output lifetime in blocks when outputs expire on this network. */
    virtual std::optional<int> getOutputExpiryBlocks() { return std::nullopt; }
    /** The hash of the active chain's entry at `height`. A height outside
     *  the chain (for example one a reorganisation just removed) throws
     *  NonFatalCheckError. */
    virtual uint256 getBlockHash(int height) = 0;
    /** The active chain has an entry at `height` whose data is stored. */
    virtual bool hasBlockDataAtHeight(int height) = 0;
    /** The height of the active-chain block the locator forks from. */
    virtual std::optional<int> findLocatorForkHeight(const CBlockLocator& locator) = 0;
    virtual bool hasBlockFilterIndexFor(BlockFilterType filter_type) = 0;
    /** Whether any element may be in the block's filter; empty without the
     *  index, for an unknown block or without a stored filter. */
    virtual std::optional<bool> blockFilterMatchesAnyElement(BlockFilterType filter_type,
                                                             const uint256& block_hash,
                                                             const FilterElementSet& elements) = 0;
    /** Fills `block` for the block with this hash; false when unknown. */
    virtual bool findBlock(const uint256& hash, const FoundBlock& block = {}) = 0;
    /** The first active-chain block whose maximum time is at least
     *  `min_time` and whose height is at least `min_height`. */
    virtual bool findFirstBlockAtOrAfter(int64_t min_time, int min_height, const FoundBlock& block = {}) = 0;
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height,
                                      const FoundBlock& ancestor_out = {}) = 0;
    /** Fills the ancestor when it is one of the block (or when the block is
     *  unknown); false when the ancestor is unknown or not an ancestor. */
    virtual bool lookupAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash,
                                      const FoundBlock& ancestor_out = {}) = 0;
    /** Fills all three requests; true only when all three were found. */
    virtual bool lookupCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                                      const FoundBlock& ancestor_out = {}, const FoundBlock& block1_out = {},
                                      const FoundBlock& block2_out = {}) = 0;
    /** Each coin from the chain tip overlaid with the mempool; a coin not
     *  found is cleared. */
    virtual void lookupCoins(std::map<COutPoint, Coin>& coins) = 0;
    /** The active-chain block of each confirmed unspent outpoint. */
    virtual std::map<COutPoint, BlockRef> findCoinConfirmationBlocks(const std::vector<COutPoint>&)
    {
        return {};
    }
    virtual double estimateVerificationProgress(const uint256& block_hash) = 0;
    /** The block and its ancestors down to `min_height` (from
     *  `max_height` when given) have their data. */
    virtual bool hasBlockDataInRange(const uint256& block_hash, int min_height,
                                     std::optional<int> max_height) = 0;

    // ---- Mempool ---------------------------------------------------------

    virtual RBFTransactionState checkReplaceability(const CTransaction& tx) = 0;
    virtual bool hasMempoolTransaction(const Txid& txid) = 0;
    virtual bool hasMempoolDescendants(const Txid& txid) = 0;
    /** The mempool transaction that spends `outpoint`; empty when none does. */
    virtual std::optional<Txid> findMempoolSpender(const COutPoint& /*outpoint*/) { return std::nullopt; }
    /** Submits through the node's one road for its own transactions; true
     *  when it succeeded, else `err_string` says why. Nothing beyond
     *  `evictable` leaves the mempool for it. */
    virtual bool submitTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee,
                                   node::BroadcastMethod broadcast_method, std::string& err_string,
                                   const node::Evictable& evictable) = 0;
    /** Ancestor count (itself included) and cluster size; 0 when the
     *  transaction is not in the mempool. */
    virtual void getMempoolAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count,
                                    size_t* ancestor_size = nullptr, CAmount* ancestor_fees = nullptr) = 0;
    virtual std::map<COutPoint, CAmount> computeOutpointBumpFees(const std::vector<COutPoint>& outpoints,
                                                                 const CFeeRate& target_feerate) = 0;
    virtual std::optional<CAmount> computeCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                          const CFeeRate& target_feerate) = 0;
    /** Writes the ancestor count limit, then the descendant count limit. */
    virtual void getMempoolChainLimits(uint32_t& ancestor_count, uint32_t& descendant_count) = 0;
    virtual util::Result<void> checkClusterLimits(const CTransactionRef& tx) = 0;

    // ---- Fees --------------------------------------------------------------

    virtual FeeRateEstimateResult estimateFeeRate(unsigned int target, bool conservative) = 0;
    virtual unsigned int getFeeEstimateMaxTarget() = 0;
    virtual CFeeRate getMempoolMinFeeRate() = 0;
    virtual CFeeRate getMinRelayFeeRate() = 0;
    virtual CFeeRate getIncrementalRelayFeeRate() = 0;
    virtual CFeeRate getDustRelayFeeRate() = 0;

    // ---- Block storage -----------------------------------------------------

    virtual bool hasPrunedBlocks() = 0;
    //! The node prunes its block files (whether or not it has pruned yet).
    virtual bool isPruneMode() = 0;
    /** The height below which block data is missing; empty when none is. */
    virtual std::optional<int> getPrunedHeight() = 0;
    /** The block's data was stored once and has been pruned since (not one
     *  never downloaded, as behind a snapshot's base). */
    virtual bool isBlockDataPruned(const uint256& block_hash) = 0;
    /** Keeps pruning off the blocks from `height` on in the name of
     *  `holder` (a wallet with blocks still to scan), as a syncing index
     *  keeps its blocks; a later call of the same holder moves the height. */
    virtual void holdBlocksFrom(const std::string& holder, int height) = 0;
    //! Ends the hold of `holder`; nothing when it holds none.
    virtual void releaseBlocks(const std::string& holder) = 0;

    // ---- Node state and user-interface messages ---------------------------

    virtual bool canBroadcastTransactions() = 0;
    virtual bool inInitialBlockDownload() = 0;
    /** The active tip has at least the work of the best header the node
     *  knows: it is not still fetching blocks it has headers for. */
    virtual bool tipReachedBestHeader() { return true; }
    virtual bool isShutdownRequested() = 0;
    virtual void showInitMessage(const std::string& message) = 0;
    virtual void showInitWarning(const bilingual_str& message) = 0;
    virtual void showInitError(const bilingual_str& message) = 0;
    virtual void showProgressUpdate(const std::string& title, int progress, bool resume_possible) = 0;

    // ---- Notifications -----------------------------------------------------

    /** Subscribes until the handler is disconnected or destroyed. */
    virtual std::unique_ptr<Handler> registerNotifications(std::shared_ptr<Notifications> notifications) = 0;
    /** Waits for the queued events unless the tip is still `old_tip`. Must
     *  not be called with cs_main or the mempool lock held. */
    virtual void waitForNotificationsAfterTipChange(const uint256& old_tip) = 0;
    /** Waits for every event queued so far. Same lock rule. */
    virtual void waitForPendingNotifications() = 0;

    // ---- RPC ---------------------------------------------------------------

    /** Registers `command` (which must outlive the handler) in the process
     *  RPC table until the handler is disconnected or destroyed. */
    virtual std::unique_ptr<Handler> registerRpcCommand(const CRPCCommand& command) = 0;
    virtual bool isDeprecatedRpcEnabled(const std::string& feature) = 0;

    // ---- Settings ----------------------------------------------------------

    virtual UniValue getArgSetting(const std::string& name) = 0;
    virtual std::vector<UniValue> getArgSettingsList(const std::string& name) = 0;
    /** A copy of the stored setting, or a null value. */
    virtual UniValue getStoredSetting(const std::string& name) = 0;
    /** Runs `update` on the stored setting under the settings lock; a null
     *  value afterwards removes the setting. False when the update failed or
     *  the file could not be written (the change in memory stays). */
    bool updateStoredSetting(const std::string& name, const SettingsUpdate& update)
    {
        return updateStoredSetting(name, update, nullptr);
    }
    /** The same; when the file cannot be written, its texts (the file, the
     *  cause) go to `errors` when given, else to the log. */
    virtual bool updateStoredSetting(const std::string& name, const SettingsUpdate& update,
                                     std::vector<std::string>* errors) = 0;
    virtual bool overwriteStoredSetting(const std::string& name, UniValue value,
                                        SettingsAction action = SettingsAction::Write) = 0;
    virtual bool deleteStoredSetting(const std::string& name,
                                     SettingsAction action = SettingsAction::Write) = 0;

    // ---- Files -------------------------------------------------------------

    /** The files and folders that the node keeps, in its data directory and
     *  wherever its options put them, whether they exist now or not. */
    virtual std::vector<NodeFile> getNodeFiles() = 0;
    /** Those, and the wallet directory's (whole, or each wallet database in
     *  the network data directory where the wallets are kept there): what a
     *  file that a caller asks the node to write at a path of its choice
     *  must never replace. */
    virtual std::vector<NodeFile> getFilesNoExportMayReplace() = 0;

    // ---- Rest --------------------------------------------------------------

    /** Hands every mempool transaction to the listener. */
    virtual void replayMempoolToNotifications(Notifications& notifications) = 0;
    virtual bool currentChainIsFromSnapshot() = 0;
    /** Whether the history below a loaded UTXO snapshot's base is still
     *  being validated (its blocks are still being fetched). */
    virtual bool historyBeingValidated() = 0;
    /** Whether that validation has completed and the node has not yet told
     *  every chain client (snapshotValidated): the catch-up the wallets make
     *  after it is still to be given to them. */
    virtual bool catchUpAfterValidationPending() = 0;
    /** Holds, shared, the gate a snapshot's activation takes exclusively
     *  across its check of the loaded wallets: a wallet load holds it from
     *  its own snapshot check until the wallet is among the loaded ones. */
    virtual std::shared_lock<std::shared_mutex> holdSnapshotGate() = 0;
    virtual node::NodeContext* getNodeContext() { return nullptr; }
};

/** A component that runs on top of the chain interface (the wallet loader);
 *  the node context owns its clients. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;
    virtual void registerRpcs() = 0;
    virtual bool verifyWalletFiles() = 0;
    virtual bool loadStartupWallets() = 0;
    virtual void startWalletTasks(CScheduler& scheduler) = 0;
    virtual void stopAllWallets() = 0;
    /** Sets the process-wide mock time (seconds since the epoch; 0 turns
     *  mocking off), as the mock-time command does for the node. */
    virtual void setWalletMockTime(int64_t time) = 0;
    /** Makes the tasks of the scheduler the client was started with due
     *  `delta` (1 s to 1 h) earlier. */
    virtual void schedulerMockForward(std::chrono::seconds delta) = 0;
    /** The background validation of a loaded UTXO snapshot has completed:
     *  the blocks below its base have their data now. */
    virtual void snapshotValidated() {}
};

/** The node's chain interface over `node`, which must outlive it. */
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_CHAIN_H
