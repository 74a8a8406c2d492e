// Connecting a block to a coins view: every rule that needs the UTXO set,
// the recycle claim, the undo data and the entry's validity level.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <consensus/chain/undo.h>
#include <consensus/script/script_error.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>
#include <node/coins/coinscache.h>
#include <node/coins/tx_verify.h>
#include <node/kernel/fatal_error.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/block_checks.h>
#include <node/validation/checkqueue_control.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/script_check.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

//! From this height the duplicate-output rule applies whatever the VIP34 block.
constexpr int VIP34_IMPLIES_VIP30_LIMIT{1983702};
//! Scripts of blocks buried this deep (in work-equivalent seconds) below an
//! assumed-valid best header are not checked.
constexpr int64_t TWO_WEEKS{1209600};

// Two historical blocks of another chain excused from the duplicate-output
// rule; they never occur here, but the rule names them by height and hash.
const uint256 VIP30_EXCEPTION_91842{
    HashFromHex("6e3b7a0b4f44f9ac8b0d3e1f2c5a48e1d3f7a9c0b2e4d6f8a1c3e5f7091b2d40").value()};
const uint256 VIP30_EXCEPTION_91880{
    HashFromHex("1c9e5a3b7d2f4086a4b6c8d0e2f41325476a8b9cadbecf0a1b2c3d4e5f607182").value()};

using Clock = std::chrono::steady_clock;

// Converts to floating point so that short phases keep their fraction: 1,500,000 ns gives 1.5.
double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

/** Whether the block has enough inputs outside its coinbase for the
 *  script-check queue to pay for itself. */
bool WorthQueueing(const CBlock& block)
{
    // Counting starts at 1 to pass over the coinbase and stops once the threshold is reached, so a
    // large block is not walked to its end. Sixty-four transactions of two inputs reach 128 and
    // qualify; sixty-three give 126 and do not.
    size_t inputs{0};
    for (size_t i = 1; i < block.vtx.size() && inputs < MIN_INPUTS_FOR_CHECK_QUEUE; ++i)
        inputs += block.vtx[i]->vin.size();
    return inputs >= MIN_INPUTS_FOR_CHECK_QUEUE;
}

/** ms per input, 0 below two inputs (the coinbase's input is not counted). */
double PerInput(std::chrono::nanoseconds d, int inputs)
{
    // The divisor leaves out the coinbase's input: 18 ms over 10 inputs gives 18 / 9 = 2 ms. With
    // one input or none it would be zero or negative, hence the early 0.
    return inputs <= 1 ? 0.0 : Millis(d) / (inputs - 1);
}

} // namespace

bool IsVip30ExceptionBlock(const CBlockIndex& block)
{
    // Height and hash must both match, so another block at one of these heights is still held to
    // the rule.
    return (block.nHeight == 91842 && block.GetBlockHash() == VIP30_EXCEPTION_91842) ||
           (block.nHeight == 91880 && block.GetBlockHash() == VIP30_EXCEPTION_91880);
}

const CChainParams& ChainstateManager::GetParams() const { return m_blockman.GetOptions().chainparams; }
const Consensus::Params& ChainstateManager::GetConsensus() const { return GetParams().GetConsensus(); }
kernel::Notifications& ChainstateManager::GetNotifications() const
{
    return m_blockman.GetOptions().notifications;
}

bool ChainstateManager::CanComputeRecycleForBlock(CBlock& origin_block, const CBlockIndex* parent) const
{
    return node::recycle::CanComputeRecycleForBlock(m_blockman, GetConsensus(), m_options.recycle_mode,
                                                    origin_block, parent);
}

// Moves each spent coin into `txundo` in input order, then adds the transaction's outputs to the
// view. The inputs must be present, which ConnectBlock ensures by running CheckTxInputs first. A
// coinbase spends nothing and leaves `txundo` untouched.
void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& view, CTxUndo& txundo, int height)
{
    if (!tx.IsCoinBase()) {
        txundo.spent_coins.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            Coin& undo{txundo.spent_coins.emplace_back()};
            const bool is_spent{view.SpendCoin(in.prevout, &undo)};
            // A missing coin here means the caller broke the precondition; it is not a way to
            // refuse a block.
            Assert(is_spent);
        }
    }
    // Adding the outputs now lets a later transaction of the same block spend them.
    AddTransactionCoins(view, tx, height);
}

// Computes the lock points `tx` would have in the block after `tip`, along with the highest block
// on the tip's chain that they were worked out from. Returns nothing when an input is absent from
// `coins_view`.
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view,
                                                   const CTransaction& tx)
{
    Assert(tip != nullptr);
    constexpr uint32_t MEMPOOL_HEIGHT{0x7FFFFFFF};
    const int next_height{tip->nHeight + 1};
    std::vector<int> prev_heights(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<Coin> coin{coins_view.GetCoin(tx.vin[i].prevout)};
        if (!coin) {
            LogAtInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i,
                      tx.GetHash().HexText());
            return std::nullopt;
        }
        // A coin at MEMPOOL_HEIGHT is not in a block yet, so it is treated as confirmed in the
        // next one. With the tip at 100 it counts as height 101.
        prev_heights[i] = coin->nHeight == MEMPOOL_HEIGHT ? next_height : static_cast<int>(coin->nHeight);
    }
    // A temporary entry plays the part of the next block, as the lock calculation needs one to
    // walk back from. Parent and height are set before the skip pointer, which is derived from
    // them.
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = next_height;
    next.SetSkipPointer();
    const SequenceLockPoints points{CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, prev_heights, next)};
    int max_input_height{0};
    for (const int height : prev_heights) {
        // Heights equal to `next_height` are left out because the tip has no ancestor there. With
        // the tip at 100, heights 40, 101 and 75 give 75. If nothing remains the result is 0, the
        // genesis block.
        if (height != next_height) max_input_height = std::max(max_input_height, height);
    }
    CBlockIndex* max_input_block{Assert(tip->GetAncestor(max_input_height))};
    return LockPoints{points.first, points.second, max_input_block};
}

// Turns a std::logic_error from the flush into a fatal error and a false return. Any other
// exception passes through to the caller.
bool FlushConnectedView(CCoinsViewCache& view, BlockValidationState& state,
                        kernel::Notifications& notifications)
{
    try {
        view.Flush(/*reallocate=*/false);
    } catch (const std::logic_error& e) {
        LogAtError("Failed to write connected block to the coins cache: %s", e.what());
        return FatalError(
            notifications, state,
            BilingualFromText(tinyformat::FormatToString("Coins cache write refused: %s", e.what())));
    }
    return true;
}

// Returns why the block's scripts must be checked, or null when they may be skipped. Skipping
// needs every condition here to hold, and the first that fails supplies the text. The
// assumed-valid hash and the minimum work must have been set in the options beforehand.
const char* Chainstate::ScriptCheckReason(const CBlockIndex& pindex) const
{
    const uint256& assumed_valid{*Assert(m_chainman.m_options.assumed_valid_block)};
    const arith_uint256& minimum_work{*Assert(m_chainman.m_options.minimum_chain_work)};
    if (assumed_valid.IsNull()) return "assumevalid=0 (always verify)";
    const CBlockIndex* av{m_blockman.LookupBlockIndex(assumed_valid)};
    if (av == nullptr) return "assumevalid hash not in headers";
    // Passes for the assumed-valid block itself and its ancestors. A block above that height has
    // no match either, so the heights are compared only to pick the message.
    if (av->GetAncestor(pindex.nHeight) != &pindex) {
        return av->nHeight < pindex.nHeight ? "block height above assumevalid height"
                                            : "block not in assumevalid chain";
    }
    // Being below the assumed-valid block is not enough: the best header must also build on this
    // block, and its chain must carry the minimum work.
    const CBlockIndex* best{m_chainman.m_best_header};
    if (best == nullptr || best->GetAncestor(pindex.nHeight) != &pindex)
        return "block not in best header chain";
    if (best->nChainWork < minimum_work) return "best header chainwork below minimumchainwork";
    // The limit itself still counts as too recent: 1209600 seconds keeps the checks on, 1209601
    // lets them be skipped.
    if (GetWorkEquivalentTime(*best, pindex, *best, m_chainman.GetConsensus()) <= TWO_WEEKS) {
        return "block too recent relative to best header";
    }
    return nullptr;
}

// Logs only when the reason differs from the last one logged, so a long run of blocks under one
// reason gives a single line instead of one per block.
void Chainstate::LogScriptCheckReason(const CBlockIndex& pindex, const char* reason)
{
    // An empty optional means nothing has been logged yet, while a held null means that the last
    // message said checking was disabled.
    if (m_logged_script_check_reason && *m_logged_script_check_reason == reason) return;
    // Returns before the reason is stored, so a chainstate that stays quiet here can still log its
    // first message once this condition no longer holds.
    if (m_assumeutxo != Assumeutxo::VALIDATED || m_target_blockhash) return;
    if (reason) {
        LogAtInfo("Enabling script verification at block #%d (%s): %s.", pindex.nHeight,
                  pindex.GetBlockHash().HexText(), reason);
    } else {
        LogAtInfo("Disabling script verification at block #%d (%s).", pindex.nHeight,
                  pindex.GetBlockHash().HexText());
    }
    m_logged_script_check_reason = reason;
}

// Checks the block against `view`, which must stand at its parent, and applies it there
// transaction by transaction. With `just_check` the undo data, the entry's validity and the view's
// best block are left alone, but the coins in `view` still change. A failure can also leave
// earlier transactions applied, so the caller must be able to throw the view away.
bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                              CCoinsViewCache& view, bool just_check, std::vector<COutPoint>* expired)
{
    AssertLockHeld(cs_main);
    if (m_chainman.m_recycle_corrupted.load()) {
        // Reported as an error, not as an invalid block, since the trouble lies in the node's own
        // index and says nothing about the block.
        return state.Error("Recycle index corruption; validation stopped until recovery");
    }
    Assert(pindex != nullptr);
    Assert(pindex->GetBlockHash() == block.GetHash());
    const Consensus::Params& params{m_chainman.GetConsensus()};
    const Clock::time_point start{Clock::now()};

    if (!CheckBlock(block, state, params, !just_check, !just_check)) {
        // A body that does not match its header is taken as damaged local data, so it raises a
        // fatal error in place of an ordinary refusal.
        if (state.GetResult() == BlockValidationResult::BLOCK_DATA_MISMATCH) {
            return FatalError(m_chainman.GetNotifications(), state,
                              BilingualFromLiteral(TranslatableLiteral{
                                  "Corrupt block found indicating potential hardware failure."}));
        }
        LogAtError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.Describe());
        return false;
    }
    const uint256 parent_hash{pindex->pprev == nullptr ? uint256{} : pindex->pprev->GetBlockHash()};
    // Every coin lookup below relies on this. For a block without a parent the expected best block
    // is the null hash.
    Assert(parent_hash == view.GetBestBlock());
    ++m_chainman.num_blocks_total;
    const double blocks{static_cast<double>(m_chainman.num_blocks_total)};

    // The genesis block's outputs are not added to the view, so they cannot be spent. Only the
    // best block moves, and only outside `just_check`.
    if (block.GetHash() == params.hashGenesisBlock) {
        if (!just_check) view.SetBestBlockHash(pindex->GetBlockHash());
        return true;
    }
    const char* const script_check_reason{ScriptCheckReason(*pindex)};
    const bool check_scripts{script_check_reason != nullptr};

    Clock::time_point t1{Clock::now()};
    // Each time mark ends one phase and starts the next. The totals add up in the manager over all
    // blocks, and dividing by `blocks` gives the average.
    m_chainman.time_check += t1 - start;
    LogAtDebug(KzLog::BENCH, "    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(t1 - start),
               Seconds(m_chainman.time_check), Millis(m_chainman.time_check) / blocks);

    const int height{pindex->nHeight};
    bool enforce_vip30{!IsVip30ExceptionBlock(*pindex)};
    if (pindex->pprev != nullptr) {
        // Null while the parent is below `vip34_height`, which leaves the rule on. A parent
        // exactly at that height is its own ancestor, so the rule can first be dropped for the
        // block after it.
        const CBlockIndex* vip34_block{pindex->pprev->GetAncestor(params.vip34_height)};
        if (vip34_block != nullptr && vip34_block->GetBlockHash() == params.vip34_hash) enforce_vip30 = false;
    }
    if (enforce_vip30 || height >= VIP34_IMPLIES_VIP30_LIMIT) {
        for (const auto& tx : block.vtx) {
            for (uint32_t i = 0; i < tx->vout.size(); ++i) {
                // This runs before any transaction of the block is applied, so a coin found here
                // was in the view before this block. Run later, it would find the block's own
                // outputs.
                if (view.HaveCoin(COutPoint{tx->GetHash(), i})) {
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-VIP30",
                                  "tried to overwrite transaction");
                }
            }
        }
        if (!state.IsValid()) return false;
    }
    // Below `csv_height` the flags are 0, and relative locks are not enforced.
    const int lock_flags{height >= params.csv_height ? LOCKTIME_VERIFY_SEQUENCE : 0};
    const script_verify_flags flags{GetBlockScriptFlags(*pindex, params)};

    const Clock::time_point t2{Clock::now()};
    m_chainman.time_forks += t2 - t1;
    LogAtDebug(KzLog::BENCH, "    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(t2 - t1),
               Seconds(m_chainman.time_forks), Millis(m_chainman.time_forks) / blocks);
    LogScriptCheckReason(*pindex, script_check_reason);

    CBlockUndo blockundo;
    // The coinbase gets no undo entry, hence one fewer. The block must have a transaction by now,
    // as 0 - 1 would wrap around to a huge size.
    blockundo.tx_undos.reserve(block.vtx.size() - 1);
    // Sized once up front: queued checks point at these elements, and growing the vector later
    // could move them.
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    CAmount fees{0};
    int inputs{0};
    int64_t sigop_cost{0};
    // With workers and a block big enough, each transaction's script checks
    // go to the queue while this thread goes on with the next transaction.
    // Declared after the precomputed data the checks point into, so that
    // leaving early waits for the queued checks before that data goes.
    ScriptCheckQueue& queue{m_chainman.GetCheckQueue()};
    std::optional<CheckQueueControl<ScriptCheckQueue>> control;
    // When set, `control` holds the queue's control lock until this function returns. Left empty,
    // it makes the loop below run the script checks on this thread.
    if (check_scripts && queue.HasWorkers() && WorthQueueing(block)) control.emplace(queue);
    for (size_t i = 0; i < block.vtx.size() && state.IsValid(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        inputs += static_cast<int>(tx.vin.size());
        if (!tx.IsCoinBase()) {
            TxValidationState tx_state;
            CAmount fee{0};
            // Success here establishes that the inputs exist in the view, which the height lookups
            // and the spending below depend on.
            if (!Consensus::CheckTxInputs(tx, tx_state, view, height, fee)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                              tx_state.GetDebugMessage() + " in transaction " + tx.GetHash().HexText());
                break;
            }
            fees += fee;
            // Tested after each addition, so the sum is caught as soon as it leaves the money
            // range.
            if (!MoneyRange(fees)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-accumulated-fee-outofrange",
                              "accumulated fee in the block out of range");
                break;
            }
            std::vector<int> prev_heights(tx.vin.size());
            // The heights must be read now, because ApplyTxToCoins removes these coins from the
            // view.
            for (size_t j = 0; j < tx.vin.size(); ++j)
                prev_heights[j] = static_cast<int>(view.GetCoinRef(tx.vin[j].prevout).nHeight);
            if (!SatisfiesSequenceLocks(tx, lock_flags, prev_heights, *pindex)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                              "contains a non-VIP68-final transaction " + tx.GetHash().HexText());
                break;
            }
        }
        // Counted before the inputs are spent, since the cost depends on the outputs they refer
        // to. The coinbase is counted as well, and a total exactly at the limit passes.
        sigop_cost += ComputeSigOpCost(tx, view, flags);
        if (sigop_cost > MAX_BLOCK_SIGOPS_COST) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "too many sigops");
            break;
        }
        if (!tx.IsCoinBase() && check_scripts) {
            TxValidationState tx_state;
            std::vector<CScriptCheck> checks;
            // A non-null vector collects the checks for the queue, and a bad script then shows up
            // only at Complete. With null the scripts run here and a failure ends the loop at
            // once.
            if (!CheckInputScripts(tx, tx_state, view, flags, just_check, just_check, txsdata[i],
                                   m_chainman.m_validation_cache, control ? &checks : nullptr)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                              tx_state.GetDebugMessage());
                break;
            }
            if (control) control->Enqueue(std::move(checks));
        }
        // Takes the coinbase's undo slot, so that `tx_undos[i - 1]` belongs to `vtx[i]`: the undo
        // data of transaction 3 is at index 2.
        CTxUndo discarded;
        ApplyTxToCoins(tx, view, i > 0 ? blockundo.tx_undos.emplace_back() : discarded, height);
    }
    const Clock::time_point t3{Clock::now()};
    m_chainman.time_connect += t3 - t2;
    const auto tx_count{static_cast<unsigned>(block.vtx.size())};
    LogAtDebug(KzLog::BENCH,
               "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
               tx_count, Millis(t3 - t2), Millis(t3 - t2) / tx_count, PerInput(t3 - t2, inputs),
               Seconds(m_chainman.time_connect), Millis(m_chainman.time_connect) / blocks);

    // After an early break `fees` covers only part of the block, which does no harm as the reward
    // is used only while the state is valid.
    const CAmount block_reward{fees + ComputeBlockSubsidy(height, params)};
    if (state.IsValid()) {
        if (params.recycling_enabled) {
            CBlock origin_block;
            if (!m_chainman.CanComputeRecycleForBlock(origin_block, pindex->pprev)) {
                // Failing to read the origin block is a local fault, so the block is not marked
                // invalid. On this return the destructor of `control` still waits for the queued
                // checks.
                return FatalError(
                    m_chainman.GetNotifications(), state,
                    BilingualFromText("Cannot read recycle expiry origin block; restore block data "
                                      "before continuing"));
            }
            // The origin block is passed only when it lies above genesis. With `expiry_blocks` at
            // 100, height 100 gives 0 and passes null, while height 101 refers to block 1.
            const bool block_mode{m_chainman.m_options.recycle_mode == RecycleMode::BLOCK &&
                                  height - params.expiry_blocks > 0};
            // Comes after the transaction loop, so the view already reflects this block's own
            // spends and `block_reward` includes all its fees.
            switch (node::recycle::ApplyExpiry(view, block, height, block_reward, blockundo.recycle, params,
                                               block_mode ? &origin_block : nullptr, expired)) {
            case node::recycle::ExpiryResult::OK:
                break;
            case node::recycle::ExpiryResult::EXCESSIVE_CLAIM:
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                              "coinbase claims excessive recycle reward");
                break;
            case node::recycle::ExpiryResult::PREMATURE_CLAIM:
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                              "coinbase claims recycle reward before any output can expire");
                break;
            case node::recycle::ExpiryResult::SPEND_FAILED:
                // A failed spend is an error and not an invalid block, as it reflects on the state
                // of the coins and not on the coinbase's claim.
                state.Error("recycle expiry: SpendCoin failed");
                break;
            }
        } else if (block.vtx[0]->GetValueOut() > block_reward) {
            // Claiming the exact reward or less is allowed: with fees of 3 and a subsidy of 50, a
            // coinbase paying 53 passes and one paying 54 is refused.
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                          tinyformat::FormatToString("coinbase pays too much (actual=%d vs limit=%d)",
                                                     block.vtx[0]->GetValueOut(), block_reward));
        }
    }
    // The queue's first failure counts only when nothing else failed first;
    // it reads as the inline check's reason, so a block is refused alike
    // whatever the worker count.
    if (control) {
        // Called for an already refused block too. Until it returns, workers may still be reading
        // `txsdata`, and a script failure may not be known yet, so nothing lasting is written
        // before this point.
        const std::optional<std::pair<ScriptError_t, std::string>> failure{control->Complete()};
        if (failure && state.IsValid()) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS,
                          tinyformat::FormatToString("block-script-verify-flag-failed (%s)",
                                                     ScriptErrorMessage(failure->first)),
                          failure->second);
        }
    }
    if (!state.IsValid()) {
        LogAtInfo("Block validation error: %s", state.Describe());
        return false;
    }
    const Clock::time_point t4{Clock::now()};
    // Measured from `t2`, not `t3`, so this total includes the transaction loop as well as the
    // reward check and the wait for the queue.
    m_chainman.time_verify += t4 - t2;
    LogAtDebug(KzLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n",
               static_cast<unsigned>(inputs > 0 ? inputs - 1 : 0), Millis(t4 - t2), PerInput(t4 - t2, inputs),
               Seconds(m_chainman.time_verify), Millis(m_chainman.time_verify) / blocks);
    // A trial run ends here, before the undo data is written or the block's entry is touched.
    if (just_check) return true;

    // Written before the validity is raised, so that an entry does not reach BLOCK_VALID_SCRIPTS
    // here when storing its undo data failed.
    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;
    const Clock::time_point t5{Clock::now()};
    m_chainman.time_undo += t5 - t4;
    LogAtDebug(KzLog::BENCH, "    - Write undo data: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(t5 - t4),
               Seconds(m_chainman.time_undo), Millis(m_chainman.time_undo) / blocks);

    // A failed entry is not raised but still written again.
    if (!pindex->IsValid(BLOCK_VALID_SCRIPTS)) {
        pindex->RaiseValidity(BLOCK_VALID_SCRIPTS);
        m_blockman.m_dirty_entries.insert(pindex);
    }
    // Done last, so the view still names the parent if anything above failed. The next block's
    // check against its own parent hash relies on this value.
    view.SetBestBlockHash(pindex->GetBlockHash());
    const Clock::time_point t6{Clock::now()};
    m_chainman.time_index += t6 - t5;
    LogAtDebug(KzLog::BENCH, "    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(t6 - t5),
               Seconds(m_chainman.time_index), Millis(m_chainman.time_index) / blocks);
    return true;
}
