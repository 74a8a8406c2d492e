// The chainstates of the node and their manager. A Chainstate holds one
// active chain with its coins views (database, error catcher, tip cache and
// the overlay blocks are connected on) and its tip candidates; the
// ChainstateManager owns one chainstate, or two while a UTXO snapshot is
// validated in the background, and keeps what they share: the best header,
// the best invalid block, the block sequence counter, the cache budgets and
// the initial-block-download latch.
//
// Everything here runs under cs_main unless stated, except reads of the
// atomic flags (initial block download, recycle corruption).
#ifndef ZARNOCK_NODE_VALIDATION_CHAINSTATE_H
#define ZARNOCK_NODE_VALIDATION_CHAINSTATE_H

#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/params.h>
#include <consensus/rules/validation.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/flatfile.h>
#include <node/coins/coinscache.h>
#include <node/coins/coinsview.h>
#include <node/coins/coinsviewoverlay.h>
#include <node/coins/txdb.h>
#include <node/kernel/chainstate_role.h>
#include <node/kernel/lock_points.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/kvstore/dbwrapper.h>
#include <node/validation/coins_views.h>
#include <node/validation/recycle.h>
#include <node/validation/validation_threads.h>
#include <node/validation/versionbits.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

class AutoFile;
class CBlockIndex;
class CChainParams;
class CCoinsView;
class CCoinsViewCache;
class CTxMemPool;
class DisconnectedBlockTransactions;
class ValidationCache;
class ValidationSignals;

namespace kernel {
class Notifications;
} // namespace kernel

namespace node {
class BlockManager;
class SnapshotMetadata;
} // namespace node

namespace util {
class SignalInterrupt;
} // namespace util

//! Blocks below the tip that pruning always keeps.
inline constexpr int MIN_BLOCKS_TO_KEEP{288};

struct ChainstateManagerOpts
{
    //! Consistency check of the block tree once in n operations (0: never);
    //! unset: the network's default (every time on regtest).
    std::optional<int32_t> check_block_index{};
    //! Chain work below which the best header cannot vouch for scripts;
    //! unset: the network's value.
    std::optional<arith_uint256> minimum_chain_work{};
    //! Block whose ancestors' scripts are not verified; zero: verify all;
    //! unset: the network's value.
    std::optional<uint256> assumed_valid_block{};
    //! A tip older than this keeps the node in initial block download.
    std::chrono::seconds tip_age_limit{86400};
    RecycleMode recycle_mode{RecycleMode::INDEX};
    std::chrono::seconds recycle_check_interval{3600};
    DBOpenOptions coins_db{};
    CoinsDBOptions coins_view{};
    //! Script-check worker threads (from -par, clamped to 0..15); with
    //! none, block connection verifies scripts on its own thread.
    int script_check_workers{0};
    int prevout_fetch_threads{8};
    size_t script_execution_cache_bytes{16 << 20};
    size_t signature_cache_bytes{16 << 20};
    //! Where the chainstate directories live.
    fs::path datadir{};
    //! Receiver of validation events; may be null (nothing is posted).
    ValidationSignals* signals{nullptr};
    //! A recycle corruption marker asked for a rebuild from blocks.
    bool automatic_recycle_recovery{false};
    //! The previous run did not end cleanly: the recycle index is checked
    //! once the chainstate is loaded.
    bool recycle_unclean_start{false};
};

/** How full a coins tip is against its budget. */
enum class CoinsCacheSizeState : int32_t {
    OK = 0,
    LARGE = 1,
    CRITICAL = 2,
};

/** When FlushStateToDisk writes (see there). */
enum class FlushStateMode : uint8_t {
    NONE = 0,
    IF_NEEDED = 1,
    PERIODIC = 2,
    FORCE_FLUSH = 3,
    FORCE_SYNC = 4,
};

/** The name of a flush mode as the log shows it. */
const char* FlushStateModeName(FlushStateMode mode);

/** Whether a chainstate's blocks are known valid (one built from a snapshot
 *  is not until its background validation ends). */
enum class Assumeutxo : int32_t {
    VALIDATED = 0,
    UNVALIDATED = 1,
    INVALID = 2,
};

/** The outcome of ChainstateManager::MaybeValidateSnapshot. */
enum class SnapshotCompletionResult : int32_t {
    //! The background chainstate's UTXO set matched; the snapshot is valid.
    COMPLETED = 0,
    //! Nothing to validate (yet).
    NOT_APPLICABLE = 1,
    //! No known snapshot at the background chainstate's height.
    NO_ASSUMEUTXO_DATA = 2,
    //! The statistics walk was interrupted or produced nothing.
    STATS_ERROR = 3,
    HASH_DIFFERS = 4,
};

class ChainstateManager;

/** One block connected during a step of ActivateBestChain, in connection
 *  order; its BlockConnected event is posted after the step. */
struct ConnectedBlock
{
    CBlockIndex* index;
    std::shared_ptr<const CBlock> block;
};

class Chainstate
{
public:
    Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
               std::optional<uint256> from_snapshot_blockhash = std::nullopt);

    // --- Coins views ---

    /** Replaces the coins views by new ones over the database in this
     *  chainstate's directory. Throws dbwrapper_error. */
    void OpenCoinsDatabase(size_t cache_bytes, bool in_memory, bool wipe);
    /** Stores the tip budget and creates the tip cache over the views. */
    void SetUpCoinsCache(size_t cache_bytes);
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }
    CCoinsViewCache& CoinsTip();
    CCoinsViewDB& CoinsDB();
    CCoinsViewErrorCatcher& CoinsErrorCatcher();
    /** The directory of this chainstate's coins database: "chainstate",
     *  with the snapshot suffix for a snapshot chainstate. */
    fs::path StoragePath() const;

    // --- Roles and bookkeeping ---

    const CBlockIndex* SnapshotBase() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    const CBlockIndex* TargetBlock() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void AssignTargetBlock(const CBlockIndex* block);
    void AssignTargetBlockHash(const uint256& hash);
    kernel::ChainstateRole CurrentRole() const;
    std::string DebugText() const;
    /** (first, last) heights whose block files this chainstate lets go. */
    std::pair<int, int> GetPruneRange(int last_height_can_prune) const;
    bool NeedsWitnessReindex() const;

    // --- Tip candidates ---

    void TryAddCandidate(CBlockIndex* pindex);
    void RebuildBlockIndexCandidates() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void PruneWorseCandidates();
    void ClearCandidates() { setBlockIndexCandidates.clear(); }
    /** The best candidate whose branch down to the chain is usable;
     *  unusable branches are dropped on the way. Null when none is left. */
    CBlockIndex* FindBestCandidate();
    /** The highest block of the active chain above `fork` that lacks its
     *  block data or undo data (pruned, or below a snapshot's base), or null
     *  when the chain can be disconnected down to `fork`. */
    const CBlockIndex* FirstBlockMissingForDisconnect(const CBlockIndex* fork) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Sets `candidate` aside, with its branch down to `fork` (on the active
     *  chain), when reaching it would disconnect a block whose data or undo
     *  data is gone: the node stays on its chain and warns once. True when
     *  it was set aside. Nothing is marked invalid: the branch may be valid,
     *  this node only lacks the blocks to go back to it. */
    bool SetAsideIfUnreachable(CBlockIndex* candidate, const CBlockIndex* fork)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether `pindex` lies on a branch set aside by SetAsideIfUnreachable. */
    bool IsSetAside(const CBlockIndex* pindex) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Why the node cannot switch to the branch of `block`: set when the
     *  block is off the active chain and the chain would have to be
     *  disconnected below the blocks whose data this node keeps to reach
     *  it. The text names the fork height and the lowest kept height. */
    std::optional<std::string> BranchSwitchRefusal(const CBlockIndex& block) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The refusal of reconsidering `block`: set when clearing its failures
     *  (or the block itself, when it is off the active chain) would have the
     *  node try a branch it cannot switch to. */
    std::optional<std::string> ReconsiderRefusal(const CBlockIndex& block) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ClearBlockFailure(CBlockIndex* pindex);
    const CBlockIndex* FindLocatorForkPoint(const CBlockLocator& locator) const;

    // --- Invalid blocks ---

    void HandleInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void InvalidChainFound(CBlockIndex* pindex);
    void MarkDescendantsFailed(CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void CheckForkWarningConditions();
    /** Clears the warning of a set-aside chain once the tip has as much work. */
    void CheckUnreachableChainWarning() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The warning about the more-work chain `m_best_unreachable` that the
     *  node cannot follow, with the way out that the blocks marked invalid
     *  leave: -reindex rebuilds the block index and forgets every mark. */
    std::string UnreachableChainText() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Cache sizing and flushing ---

    CoinsCacheSizeState GetCoinsCacheSizeState();
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes,
                                               size_t max_mempool_size_bytes);
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size);
    /** False only after a fatal error was raised and recorded in state. */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height = 0);
    void ForceFlushStateToDisk(bool wipe_cache = true);
    void PruneAndFlush() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Tip maintenance ---

    /** Publishes a new tip (m_chain already moved there). */
    void UpdateTip(const CBlockIndex* pindex_new) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Moves the tip one block back. Caller holds cs_main (and the mempool
     *  lock when there is a mempool). */
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Sets m_chain's tip from the coins tip's best block; false when that
     *  block is not in the block index. */
    bool LoadChainTip();

    // --- Best-chain activation ---

    /** Moves the chain to the most-work candidate pass by pass, releasing
     *  the locks between passes and posting the events of each pass. `block`
     *  is used only when it is the candidate itself. False only on a system
     *  error or when this chainstate must not run. Caller must not hold
     *  cs_main. */
    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> block = {})
        LOCKS_EXCLUDED(::cs_main);
    /** One step: back to the fork point, then forward in batches until the
     *  tip gains work. Caller holds cs_main and the mempool lock. */
    bool StepTowardBestChain(BlockValidationState& state, CBlockIndex* pindex_most_work,
                             const std::shared_ptr<const CBlock>& block, bool& invalid_found,
                             std::vector<ConnectedBlock>& connected) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Connects `pindex_new` (a child of the tip). Caller holds cs_main and
     *  the mempool lock. */
    bool ConnectTip(BlockValidationState& state, CBlockIndex* pindex_new,
                    const std::shared_ptr<const CBlock>& block, std::vector<ConnectedBlock>& connected,
                    DisconnectedBlockTransactions& disconnectpool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Disconnects `pindex` and its descendants and marks them failed.
     *  Refused with an error in `state`, before anything changes, when a
     *  block to disconnect has no block or undo data (pruned, or at or
     *  below the base of a snapshot whose history is not validated yet);
     *  a disconnection that fails on the way also leaves its error there.
     *  Caller must not hold cs_main. */
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex) LOCKS_EXCLUDED(::cs_main);
    /** Makes `pindex` win ties of equal work, then activates. Caller must
     *  not hold cs_main. */
    bool PreferBlock(BlockValidationState& state, CBlockIndex* pindex) LOCKS_EXCLUDED(::cs_main);
    /** Offers the pool's transactions to the mempool again (when
     *  `add_to_mempool`), oldest first, drops what is refused or not
     *  offered together with its in-mempool spenders, then removes what the
     *  new tip cannot mine next (not final, time-locked, immature coinbase
     *  spends). The pool is empty afterwards. Caller holds cs_main and the
     *  mempool lock. */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether the chain has reached its target block. Caller holds cs_main. */
    bool IsAtTargetBlock() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Closes the coins views of this (snapshot) chainstate and moves its
     *  directory aside with "_INVALID" appended. */
    util::Result<void> InvalidateCoinsDBOnDisk();

    // --- Block connection ---

    /** Applies `block` to `view` (whose best block must be the parent) with
     *  every rule that needs the UTXO set, writes its undo data and raises
     *  its entry to the scripts level. With just_check nothing is written
     *  and the view's best block stays, but the view still changes. The
     *  outpoints that expired are appended to `expired` when given. On
     *  failure the view holds a partial application and must be dropped. */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                      CCoinsViewCache& view, bool just_check = false,
                      std::vector<COutPoint>* expired = nullptr);

    /** Undoes `block` on `view` (which holds the coins as after it) from its
     *  undo data. */
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view);

    /** Re-applies a connected block without checks (replay). */
    bool RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& view);

    /** Repairs this chainstate's coins database left between two heads by
     *  an interrupted flush. Takes cs_main. */
    bool ReplayBlocks();
    /** The same on the given database: rolls the old branch back and the new
     *  one forward on a throw-away cache, then writes it. Takes cs_main. */
    bool ReplayBlocks(CCoinsView& db);

    // --- State ---

    CTxMemPool* m_mempool;
    std::unique_ptr<CoinsViews> m_coins_views;
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CChain m_chain GUARDED_BY(cs_main);
    Assumeutxo m_assumeutxo;
    const std::optional<uint256> m_from_snapshot_blockhash;
    //! The block this chainstate stops at (background validation).
    std::optional<uint256> m_target_blockhash;
    //! Set when the historical chainstate reached its target.
    std::optional<uint256> m_target_utxohash;
    std::set<CBlockIndex*, decltype(&CompareBlockIndexByWork)> setBlockIndexCandidates{
        &CompareBlockIndexByWork};
    size_t m_coins_db_cache_bytes{0};
    size_t m_coins_tip_cache_bytes{0};
    //! Unscheduled until the first flush decision.
    NodeClock::time_point m_next_write{NodeClock::time_point::max()};
    //! The block whose state was last written to the coins database.
    const CBlockIndex* m_last_flushed_block{nullptr};
    //! The first blocks of the branches set aside because following them
    //! would disconnect blocks without data; each branch is logged once.
    std::set<const CBlockIndex*> m_unreachable_branches GUARDED_BY(cs_main);
    //! The most-work block among them while it has more work than the tip:
    //! the warning stands until the tip has as much.
    const CBlockIndex* m_best_unreachable GUARDED_BY(cs_main){nullptr};
    //! Where that chain forks and the lowest kept height, and the warning
    //! text raised for it: the text follows the blocks marked invalid.
    int m_unreachable_fork_height GUARDED_BY(cs_main){-1};
    int m_unreachable_kept_from GUARDED_BY(cs_main){0};
    std::string m_unreachable_text GUARDED_BY(cs_main);
    //! Serialises ActivateBestChain and InvalidateBlock; taken before cs_main.
    Mutex m_activation_mutex;

private:
    /** Settles the transactions of disconnected blocks once a step or an
     *  invalidation is done with them: the pool is empty afterwards. */
    void SettleDisconnectedTransactions(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool);
    /** The synchronisation state for tip notifications. */
    kernel::SynchronizationState SyncState() const;

    /** Why scripts of the block at `pindex` are checked; null: they are not. */
    const char* ScriptCheckReason(const CBlockIndex& pindex) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void LogScriptCheckReason(const CBlockIndex& pindex, const char* reason);
    /** Selects block files to prune for this flush; true when some were,
     *  or when the holder that limits pruning has read past the place it
     *  last wrote (the flush lets it write that place). */
    bool PruneForFlush(int manual_prune_height, std::set<int>& files_to_prune);
    /** After the coins were written: marks the chosen files pruned, writes
     *  the block index, then deletes the files. */
    void MarkAndUnlinkPrunedFiles(const std::set<int>& files_to_prune) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    mutable const CBlockIndex* m_cached_snapshot_base{nullptr};
    mutable const CBlockIndex* m_cached_target_block{nullptr};
    std::optional<const char*> m_logged_script_check_reason;
};

class ChainstateManager
{
public:
    using Options = ChainstateManagerOpts;

    /** Fills the unset chain-work and assumed-valid options from the
     *  network. `blockman` and `validation_cache` outlive the manager. */
    ChainstateManager(node::BlockManager& blockman, ValidationCache& validation_cache, Options options);
    ~ChainstateManager();
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    const CChainParams& GetParams() const;
    const Consensus::Params& GetConsensus() const;
    kernel::Notifications& GetNotifications() const;
    const util::SignalInterrupt& GetInterrupt() const;
    /** The one script-check queue, shared by every block connection. */
    ScriptCheckQueue& GetCheckQueue() { return *m_script_check_queue; }

    /** For the block after `parent`: reads the origin block of its expiry in
     *  block mode (see node::recycle::CanComputeRecycleForBlock). */
    bool CanComputeRecycleForBlock(CBlock& origin_block, const CBlockIndex* parent) const;

    // --- Chainstates and roles ---

    /** The manager's first chainstate; it must have none. */
    Chainstate& InitFirstChainstate(CTxMemPool* mempool);
    /** Appends a snapshot chainstate: the current one (which must be
     *  validated) gets the snapshot's base as its target and hands over its
     *  (empty) mempool. Caller holds cs_main. */
    Chainstate& AttachSnapshotChainstate(std::unique_ptr<Chainstate> chainstate)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The chainstate that follows the network tip: the first that is not
     *  an invalid snapshot and has no target block. Caller holds cs_main;
     *  aborts when there is none. */
    Chainstate& CurrentChainstate() const;
    /** As CurrentChainstate; takes cs_main. */
    Chainstate& GetCurrentChainstate() const;
    /** The current chainstate's tip (null on an empty chain); takes cs_main. */
    CBlockIndex* ActiveTip() const;
    const arith_uint256& MinimumChainWork() const;
    Chainstate* HistoricalChainstate() const;
    std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> BackgroundChainRange() const;
    /** A snapshot chainstate left by an earlier run (attached, its coins
     *  database not yet opened), or null. Caller holds cs_main. */
    Chainstate* LoadAssumeutxoChainstate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Deletes the coins database directory of a chainstate whose views are
     *  released, then drops the chainstate (its mempool goes to the new
     *  current one). False, keeping it, when the deletion failed. Caller
     *  holds cs_main. */
    bool DeleteChainstate(Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- UTXO snapshots ---

    /** Builds a chainstate from the snapshot file (positioned after the
     *  header `metadata` came from) and makes it current; the previous one
     *  goes on validating history up to the snapshot's base. On failure the
     *  node's chainstate is as before and the half-built one is gone. Caller
     *  must not hold cs_main. */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata,
                                                bool in_memory) LOCKS_EXCLUDED(::cs_main);
    /** Fills the (not yet attached) snapshot chainstate from the file and
     *  checks its UTXO hash against the network's known value. Caller must
     *  not hold cs_main. */
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata)
        LOCKS_EXCLUDED(::cs_main);
    /** Once `validated_cs` has reached the base of `snapshot_cs`, compares
     *  its UTXO hash with the known one: a match validates the snapshot, a
     *  failure invalidates it and raises a fatal error. Caller holds
     *  cs_main. */
    SnapshotCompletionResult MaybeValidateSnapshot(Chainstate& validated_cs, Chainstate& snapshot_cs)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** After a completed validation: destroys every chainstate, deletes the
     *  background one's directory and moves the snapshot's into its place.
     *  False (nothing done) while the snapshot is not validated. A failed
     *  rename raises a fatal error and throws. Caller holds cs_main. */
    bool ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& snapshot_cs)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Recycle index checks ---

    enum class RecycleCheckResult : int32_t {
        //! Consistent, or nothing to check.
        OK = 0,
        //! Could not run to its end now; try again later.
        POSTPONED = 1,
        //! The node is shutting down.
        INTERRUPTED = 2,
        //! Inconsistent, or the check itself failed; the failure was handled.
        FAILED = 3,
    };
    /** Cross-checks the recycle height index against the coins of the
     *  current chainstate, flushed to its tip, while blocks go on being
     *  connected. Caller must not hold cs_main. */
    RecycleCheckResult CheckRecycleIndexAutomatically() LOCKS_EXCLUDED(::cs_main);
    /** Stops validation and mining for good, leaves the marker that makes
     *  the next start rebuild, and raises a fatal error. */
    void HandleRecycleIndexFailure();

    bool IsInitialBlockDownloadCached() const { return m_cached_is_ibd.load(std::memory_order_relaxed); }
    void UpdateIBDStatus();
    double GuessVerificationProgress(const CBlockIndex* pindex) const;
    double GetBackgroundVerificationProgress(const CBlockIndex& pindex) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** How many blocks the best header is ahead of the current tip, when
     *  both exist, the header has more work and the tip is its ancestor;
     *  empty otherwise. Takes cs_main. */
    std::optional<int> BlocksAheadOfTip() const;
    /** The same count under the name the block-template wait reads it by. */
    std::optional<int> BestHeaderLead() const { return BlocksAheadOfTip(); }

    // --- Caches ---

    void MaybeRebalanceCaches();

    // --- Block index ---

    bool LoadBlockIndexState() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void RecomputeBestHeader();
    bool ShouldCheckBlockIndex() const;
    /** Takes cs_main; stops the program at the first broken invariant. */
    void CheckBlockIndex() const;

    // --- Headers and blocks ---

    bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                           bool min_pow_checked) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Caller must not hold cs_main. */
    bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                BlockValidationState& state, const CBlockIndex** ppindex = nullptr)
        LOCKS_EXCLUDED(::cs_main);
    void ReportHeadersPresync(int64_t height, int64_t timestamp);
    bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                     CBlockIndex** ppindex, bool requested, const FlatFilePos* dbp, bool* new_block,
                     bool min_pow_checked);
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindex_new, const FlatFilePos& pos) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Takes cs_main. */
    bool LoadGenesisBlock();

    // --- New blocks and activation ---

    /** Checks and stores a complete block, then activates the current and
     *  the historical chainstate. Caller must not hold cs_main. On failure
     *  `failure`, when given, gets the reason the block was not accepted. */
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_accept, bool work_checked,
                         bool* newly_stored, std::string* failure = nullptr) LOCKS_EXCLUDED(::cs_main);
    /** Stores every framed block of `file`. For a reindex both `dbp` and
     *  `blocks_with_unknown_parent` are given (blocks stay where they are,
     *  children wait for parents across files); for an external file
     *  neither. */
    void LoadExternalBlockFile(AutoFile& file, FlatFilePos* dbp = nullptr,
                               std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr);
    /** ActivateBestChain on every usable chainstate. Caller must not hold
     *  cs_main. */
    util::Result<void> ActivateEveryChainstate() LOCKS_EXCLUDED(::cs_main);

    // --- State ---

    //! Created first and destroyed last: its idle workers outlive nothing
    //! they could touch.
    const std::unique_ptr<ScriptCheckQueue> m_script_check_queue;
    node::BlockManager& m_blockman;
    ValidationCache& m_validation_cache;
    const Options m_options;
    std::vector<std::unique_ptr<Chainstate>> m_chainstates;
    //! Deployment states for the versions of new blocks; has its own lock.
    VersionBitsStateCache m_versionbitscache;
    //! The header with the most work known; may be null before any header.
    CBlockIndex* m_best_header{nullptr};
    //! The invalid block with the most work; only grows.
    CBlockIndex* m_best_invalid{nullptr};
    //! The best header last reported through headerTipChanged.
    const CBlockIndex* m_last_notified_header{nullptr};
    MockableSteadyClock::time_point m_last_presync_update{};
    //! The next nSequenceId a block with known chain transactions gets.
    int32_t nBlockSequenceId{SEQ_ID_INIT_FROM_DISK + 1};
    uint64_t m_total_coinstip_cache{0};
    uint64_t m_total_coinsdb_cache{0};
    std::atomic<bool> m_cached_is_ibd{true};
    //! Set when a recycle index check found an inconsistency; never cleared
    //! while the node runs.
    std::atomic<bool> m_recycle_corrupted{false};

    //! State of PreferBlock: the tip work of the last call and the next
    //! (negative) sequence id handed out.
    arith_uint256 m_precious_chainwork{0};
    int32_t m_precious_sequence_id{-1};
    //! Run (without cs_main) when a chainstate with a target reaches it.
    std::function<void()> m_target_reached_callback{};
    //! Set in the step that completes a snapshot's background validation
    //! (the one after which there is no historical chainstate), cleared by
    //! the node once its chain clients have been told of it: in between,
    //! the catch-up those clients make after the validation is still to be
    //! given to them.
    bool m_completion_untold GUARDED_BY(::cs_main){false};
    //! The best header chain of the last consistency check, kept so that
    //! the next one only rewrites what changed (it re-verifies every link
    //! before trusting it). Entries of the block index are never freed
    //! while the manager lives.
    mutable std::optional<CChain> m_checked_header_chain GUARDED_BY(::cs_main);
    std::chrono::nanoseconds m_bench_connect_total{};
    std::chrono::nanoseconds m_bench_flush{};
    std::chrono::nanoseconds m_bench_chainstate_write{};
    std::chrono::nanoseconds m_bench_post_connect{};
    std::chrono::nanoseconds m_bench_block_total{};

    //! Blocks that went past the context-free checks of ConnectBlock.
    int64_t num_blocks_total{0};
    std::chrono::nanoseconds time_check{};
    std::chrono::nanoseconds time_forks{};
    std::chrono::nanoseconds time_connect{};
    std::chrono::nanoseconds time_verify{};
    std::chrono::nanoseconds time_undo{};
    std::chrono::nanoseconds time_index{};

private:
    static Options FillFromNetwork(Options options, const Consensus::Params& consensus);

    /** Drops a snapshot chainstate that failed to activate (and its
     *  directory) and returns `reason` as the error. Caller holds cs_main. */
    util::Error DiscardFailedSnapshot(std::unique_ptr<Chainstate> snapshot_chainstate,
                                      const std::string& reason) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Declares the snapshot invalid, moves its directory aside and raises
     *  the fatal error. Caller holds cs_main. */
    void InvalidateSnapshot(Chainstate& validated_cs, Chainstate& snapshot_cs)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
};

/** Reports a new best header through headerTipChanged; true when it did.
 *  Called without cs_main. */
bool NotifyHeaderTipChange(ChainstateManager& chainman) LOCKS_EXCLUDED(::cs_main);

/** Flushes with NONE and a manual prune height. */
void PruneBlockFilesManual(Chainstate& active_chainstate, int manual_prune_height);

/** Flushes a coins cache while a UTXO snapshot is loaded, timed in the log. */
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded);

/** Runs every check of `block` on the tip of `chainstate` without storing
 *  anything. Caller holds cs_main. */
BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow,
                                       bool check_merkle_root) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Destroys a closed coins database directory (and a snapshot's base hash
 *  file); true when the directory is gone. */
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot);

/** Every header meets its own target (genesis by its hash). */
bool HeadersHaveValidWork(std::span<const CBlockHeader> headers, const Consensus::Params& consensus);
arith_uint256 SumHeadersWork(std::span<const CBlockHeader> headers);
/** log2 of the entry's chain work, as the log lines show it. */
double Log2ChainWork(const CBlockIndex& block);

/** The two blocks whose coinbase outputs were overwritten by duplicates. */
bool IsOverwrittenCoinbaseBlock(const uint256& hash, int height);

/** The lock points of `tx` for the block after `tip` (not null). A coin at
 *  the mempool height counts as created in that next block. Nothing when an
 *  input is missing from `coins_view`. */
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view,
                                                   const CTransaction& tx);

/** The two historical blocks excused from the duplicate-output rule. */
bool IsVip30ExceptionBlock(const CBlockIndex& block);

/** Applies one transaction to the view: spends its inputs into `txundo` (a
 *  coinbase spends nothing) and adds its outputs at `height`. */
void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& view, CTxUndo& txundo, int height);

/** Restores one spent coin at `outpoint`: UNCLEAN when a coin was already
 *  there; a coin recorded without height takes the height and coinbase flag
 *  of another unspent output of its transaction (FAILED without one). */
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& outpoint);

/** Writes a connected block's view into its parent (Flush without
 *  reallocation). A refused write (the parent's BatchWrite throws
 *  std::logic_error and leaves it unchanged) means the node's state is
 *  inconsistent: the fatal-error path is taken and false returned. */
bool FlushConnectedView(CCoinsViewCache& view, BlockValidationState& state,
                        kernel::Notifications& notifications);

#endif // ZARNOCK_NODE_VALIDATION_CHAINSTATE_H
