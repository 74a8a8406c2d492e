// A chainstate and the manager state it relies on, as far as connecting,
// disconnecting and replaying blocks needs them: the block manager, the
// script caches, the options that decide whether scripts are checked and
// where expiring coins come from, the best header, the recycle-corruption
// flag and the per-phase timing of block connection.
//
// Everything here runs under cs_main, except reads of the atomic
// recycle-corruption flag.
#ifndef ZARNOCK_NODE_VALIDATION_CHAINSTATE_H
#define ZARNOCK_NODE_VALIDATION_CHAINSTATE_H

#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/params.h>
#include <consensus/rules/validation.h>
#include <node/validation/recycle.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

class CBlockIndex;
class CChainParams;
class CCoinsView;
class CCoinsViewCache;
class ValidationCache;

namespace kernel {
class Notifications;
} // namespace kernel

namespace node {
class BlockManager;
} // namespace node

struct ChainstateManagerOpts
{
    //! Block whose ancestors' scripts are not verified; zero: verify all.
    //! Must be set before a block is connected.
    std::optional<uint256> assumed_valid_block;
    //! Chain work below which the best header cannot vouch for scripts.
    //! Must be set before a block is connected.
    std::optional<arith_uint256> minimum_chain_work;
    RecycleMode recycle_mode{RecycleMode::INDEX};
};

class ChainstateManager
{
public:
    using Options = ChainstateManagerOpts;

    ChainstateManager(node::BlockManager& blockman, ValidationCache& validation_cache, Options options)
        : m_blockman{blockman}, m_validation_cache{validation_cache}, m_options{options}
    {}

    const CChainParams& GetParams() const;
    const Consensus::Params& GetConsensus() const;
    kernel::Notifications& GetNotifications() const;

    /** For the block after `parent`: reads the origin block of its expiry in
     *  block mode (see node::recycle::CanComputeRecycleForBlock). */
    bool CanComputeRecycleForBlock(CBlock& origin_block, const CBlockIndex* parent) const;

    node::BlockManager& m_blockman;
    ValidationCache& m_validation_cache;
    const Options m_options;
    //! The header with the most work known; may be null before any header.
    CBlockIndex* m_best_header{nullptr};
    //! Set when a recycle index check found an inconsistency; never cleared
    //! while the node runs.
    std::atomic<bool> m_recycle_corrupted{false};

    //! Blocks that went past the context-free checks of ConnectBlock.
    int64_t num_blocks_total{0};
    std::chrono::nanoseconds time_check{};
    std::chrono::nanoseconds time_forks{};
    std::chrono::nanoseconds time_connect{};
    std::chrono::nanoseconds time_verify{};
    std::chrono::nanoseconds time_undo{};
    std::chrono::nanoseconds time_index{};
};

/** Whether a chainstate's blocks are known valid (one built from a snapshot
 *  is not until its background validation ends). */
enum class Assumeutxo : int32_t {
    VALIDATED = 0,
    UNVALIDATED = 1,
    INVALID = 2,
};

class Chainstate
{
public:
    /** `coins_db` is the coins database under this chainstate's caches; only
     *  ReplayBlocks needs it. */
    explicit Chainstate(ChainstateManager& chainman, CCoinsView* coins_db = nullptr)
        : m_chainman{chainman}, m_blockman{chainman.m_blockman}, m_coins_db{coins_db}
    {}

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

    /** Repairs a coins database left between two heads by an interrupted
     *  flush: rolls the old branch back and the new one forward on a
     *  throw-away cache, then writes it. Takes cs_main. */
    bool ReplayBlocks();

    Assumeutxo m_assumeutxo{Assumeutxo::VALIDATED};
    //! The block this chainstate stops at (background validation).
    std::optional<uint256> m_target_blockhash;

private:
    /** Why scripts of the block at `pindex` are checked; null: they are not. */
    const char* ScriptCheckReason(const CBlockIndex& pindex) const;
    void LogScriptCheckReason(const CBlockIndex& pindex, const char* reason);

    ChainstateManager& m_chainman;
    node::BlockManager& m_blockman;
    CCoinsView* m_coins_db;
    std::optional<const char*> m_logged_script_check_reason;
};

/** Where a mempool transaction's relative locks stand for the block after
 *  the tip: the lock points, and the block whose presence on the chain keeps
 *  them valid (the highest block that created one of its inputs). */
struct LockPoints
{
    int height{0};
    int64_t time{0};
    CBlockIndex* maxInputBlock{nullptr};
};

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
