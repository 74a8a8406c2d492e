// Moving a chainstate's active chain to its most-work candidate: the outer
// loop that releases the locks between passes and posts the events of each
// pass, one step of disconnecting and connecting, and the connection of one
// block on top of the tip.
#include <node/validation/chainstate.h>

#include <consensus/chain/chain.h>
#include <node/kernel/fatal_error.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/disconnected_transactions.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <source_location>

namespace {

//! Most blocks gathered for connection in one batch of a step.
constexpr int BLOCKS_PER_CONNECT_BATCH{32};
//! More pending event deliveries than this make activation wait.
constexpr size_t VALIDATION_QUEUE_THRESHOLD{10};
//! Memory bound of the disconnect pool of one step.
constexpr size_t DISCONNECT_POOL_BYTES{20'000'000};

using Clock = std::chrono::steady_clock;

double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

/** Adds `spent` to `total` and logs the bench line for it. */
void AddBench(const char* format, std::chrono::nanoseconds spent, std::chrono::nanoseconds& total,
              int64_t blocks_total)
{
    // The total grows even when bench logging is off, so averages stay right if the category is
    // enabled later. With 30 ms spent, a total of 3000 ms and 100 blocks, the line reads 30.00ms
    // [3.00s (30.00ms/blk)]. The maximum with 1 keeps a zero block count from dividing by zero.
    total += spent;
    if (!ShouldLogDebug(KzLog::BENCH)) return;
    LogAtDebug(KzLog::BENCH, format, Millis(spent), Millis(total) / 1000.0,
               Millis(total) / static_cast<double>(std::max<int64_t>(blocks_total, 1)));
}

/** Waits for the event queue when a slow listener let it grow. No lock may
 *  be held. */
void ThrottleSignals(ValidationSignals* signals)
{
    // Ten pending callbacks pass without a wait; the eleventh triggers it. ActivateBestChain calls
    // this before taking cs_main, because a queued callback that needs cs_main could otherwise
    // never finish.
    if (signals && signals->PendingValidationInterfaceCallbacks() > VALIDATION_QUEUE_THRESHOLD) {
        signals->SyncWithValidationInterfaceQueue();
    }
}

} // namespace

kernel::SynchronizationState Chainstate::SyncState() const
{
    // The reindex distinction counts only while the cached status still says initial download;
    // after that m_files_indexed is not consulted.
    if (!m_chainman.IsInitialBlockDownloadCached()) return kernel::SynchronizationState::POST_INIT;
    return m_blockman.m_files_indexed ? kernel::SynchronizationState::INIT_DOWNLOAD
                                      : kernel::SynchronizationState::INIT_REINDEX;
}

// Every step that filled the pool ends here: with add_to_mempool true once the new branch stands,
// with false when a disconnect or connect failed for a reason other than an invalid block.
void Chainstate::SettleDisconnectedTransactions(DisconnectedBlockTransactions& disconnectpool,
                                                bool add_to_mempool)
{
    AssertLockHeld(cs_main);
    MaybeUpdateMempoolForReorg(disconnectpool, add_to_mempool);
    // Without a mempool nothing took the pool's contents.
    disconnectpool.Clear();
}

bool Chainstate::IsAtTargetBlock() const
{
    const CBlockIndex* target{TargetBlock()};
    if (!target) return false;
    // The active chain may only be on the way to the target, never beside or past it. With a
    // target at height 500 and the tip at 480, the target's ancestor at 480 must be the tip
    // itself.
    Assert(target->GetAncestor(m_chain.Height()) == m_chain.Tip());
    return target == m_chain.Tip();
}

// Connects the direct child of the tip; for the first block both sides of the assertion are null.
// On false, the caller tells the cases apart through `state`: invalid means the block was rejected
// and another candidate can be tried, anything else is a failure of the node itself that ends
// activation.
bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindex_new,
                            const std::shared_ptr<const CBlock>& block, std::vector<ConnectedBlock>& connected,
                            DisconnectedBlockTransactions& disconnectpool)
{
    Assert(pindex_new->pprev == m_chain.Tip());
    const auto time_start{Clock::now()};
    std::shared_ptr<const CBlock> pblock{block};
    if (!pblock) {
        auto read{std::make_shared<CBlock>()};
        if (!m_blockman.ReadBlock(*read, *pindex_new)) {
            return FatalError(m_chainman.GetNotifications(), state,
                              BilingualFromLiteral(TranslatableLiteral{"Failed to read block."}));
        }
        pblock = std::move(read);
    } else {
        LogAtDebug(KzLog::BENCH, "  - Using cached block\n");
    }
    const auto time_loaded{Clock::now()};
    LogAtDebug(KzLog::BENCH, "  - Load block from disk: %.2fms\n", Millis(time_loaded - time_start));

    ValidationSignals* signals{m_chainman.m_options.signals};
    // ConnectBlock fills this with the coins that expired at this height; it is used only after
    // the flushes, when the mempool is brought in line.
    std::vector<COutPoint> expired;
    std::chrono::steady_clock::time_point time_connected;
    {
        // ConnectBlock works on the overlay, and its result goes further only through
        // FlushConnectedView, so a rejected block returns before its changes are passed on. The
        // guard lives to the end of this scope and so covers the flush as well.
        CoinsViewOverlay& view{*Assert(m_coins_views->m_connect_view)};
        auto reset_guard{view.StartFetching(*pblock)};
        const bool ok{ConnectBlock(*pblock, state, pindex_new, view, /*just_check=*/false, &expired)};
        // Listeners hear the verdict for accepted and rejected blocks alike, before the failure
        // handling below.
        if (signals) signals->BlockChecked(pblock, state);
        if (!ok) {
            // A data mismatch speaks against the bytes supplied, not against the block the index
            // entry stands for, so the entry is not marked failed and stays a candidate. Other
            // invalid results are permanent: the entry is queued as dirty to have its new status
            // stored, and leaves the candidates so that it is not picked again.
            if (state.IsInvalid() && state.GetResult() != BlockValidationResult::BLOCK_DATA_MISMATCH) {
                pindex_new->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_entries.insert(pindex_new);
                setBlockIndexCandidates.erase(pindex_new);
                InvalidChainFound(pindex_new);
            }
            LogAtError("%s: ConnectBlock %s failed, %s\n", "ConnectTip", pindex_new->GetBlockHash().HexText(),
                       state.Describe());
            return false;
        }
        time_connected = Clock::now();
        Assert(m_chainman.num_blocks_total > 0);
        AddBench("  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", time_connected - time_loaded,
                 m_chainman.m_bench_connect_total, m_chainman.num_blocks_total);
        if (!FlushConnectedView(view, state, m_chainman.GetNotifications())) return false;
    }
    const auto time_flushed{Clock::now()};
    AddBench("  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", time_flushed - time_connected, m_chainman.m_bench_flush,
             m_chainman.num_blocks_total);

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    const auto time_written{Clock::now()};
    AddBench("  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", time_written - time_flushed,
             m_chainman.m_bench_chainstate_write, m_chainman.num_blocks_total);

    std::vector<RemovedMempoolTransactionInfo> removed;
    if (m_mempool) {
        AssertLockHeld(m_mempool->m_mutex);
        // Confirmed transactions leave first, so a spender found in the loop below is one that
        // this block did not include.
        removed = m_mempool->removeForBlock(pblock->vtx);
        // A coin that expired into the recycle pool at this block can no
        // longer be spent: its mempool spenders go with their descendants.
        for (const COutPoint& outpoint : expired) {
            // Looked up afresh for each outpoint because an earlier removal may have taken the
            // spender along: if one transaction spends two expired coins, the second lookup finds
            // nothing.
            if (const CTransaction* spender{m_mempool->SpenderOfOutpoint(outpoint)}) {
                m_mempool->RemoveWithDescendants(*spender, MemPoolRemovalReason::CONFLICT);
            }
        }
        // What the new branch confirms must not be offered to the mempool again when the pool is
        // settled at the end of the step.
        disconnectpool.removeForBlock(pblock->vtx);
    }

    m_chain.AssignTip(*pindex_new);
    // Must follow the tip change: the condition below and the in_ibd comparison in
    // ActivateBestChain both read the cached value it refreshes.
    m_chainman.UpdateIBDStatus();
    if (m_mempool && signals && !m_chainman.IsInitialBlockDownloadCached()) {
        signals->MempoolTransactionsRemovedForBlock(pblock, std::move(removed),
                                                    static_cast<unsigned int>(pindex_new->nHeight));
    }
    UpdateTip(pindex_new);

    const auto time_done{Clock::now()};
    AddBench("  - Connect postprocess: %.2fms [%.2fs (%.2fms/blk)]\n", time_done - time_written,
             m_chainman.m_bench_post_connect, m_chainman.num_blocks_total);
    AddBench("- Connect block: %.2fms [%.2fs (%.2fms/blk)]\n", time_done - time_start,
             m_chainman.m_bench_block_total, m_chainman.num_blocks_total);

    // From here until the node has told its clients (the target's callback),
    // the history is validated but what follows its end is still to come.
    if (m_chainman.MaybeValidateSnapshot(*this, m_chainman.GetCurrentChainstate()) ==
        SnapshotCompletionResult::COMPLETED) {
        m_chainman.m_completion_untold = true;
    }
    // Last use of pblock, hence the move. ActivateBestChain turns these records into
    // BlockConnected events once the step returns.
    connected.push_back(ConnectedBlock{pindex_new, std::move(pblock)});
    return true;
}

// Makes one step, which may stop short of the candidate. It returns false only for failures of the
// node; a bad or unreachable branch gives true with invalid_found set, so the caller drops the
// candidate and chooses another.
bool Chainstate::StepTowardBestChain(BlockValidationState& state, CBlockIndex* pindex_most_work,
                                     const std::shared_ptr<const CBlock>& block, bool& invalid_found,
                                     std::vector<ConnectedBlock>& connected)
{
    const CBlockIndex* old_tip{m_chain.Tip()};
    // Null when the chains share no block. The loop below then disconnects down to an empty chain,
    // and connecting starts from height -1.
    const CBlockIndex* fork{m_chain.FindIntersection(pindex_most_work)};

    // The candidate was chosen with the locks held, but blocks may have been
    // pruned since: a branch that can no longer be reached is set aside
    // before anything is disconnected, and the caller picks again.
    if (fork != old_tip && SetAsideIfUnreachable(pindex_most_work, fork)) {
        invalid_found = true;
        return true;
    }
    DisconnectedBlockTransactions disconnectpool{DISCONNECT_POOL_BYTES};
    bool disconnected{false};
    while (m_chain.Tip() && m_chain.Tip() != fork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            SettleDisconnectedTransactions(disconnectpool, /*add_to_mempool=*/false);
            return FatalError(m_chainman.GetNotifications(), state,
                              BilingualFromLiteral(TranslatableLiteral{"Failed to disconnect block."}));
        }
        disconnected = true;
    }

    int height{fork ? fork->nHeight : -1};
    bool keep_going{true};
    while (keep_going && height != pindex_most_work->nHeight) {
        // With the fork at 100 and the candidate at 170, the batches end at 132, 164 and 170.
        // Walking pprev gathers each batch from the top down, so it is connected in reverse;
        // ConnectTip accepts only the child of the tip.
        const int batch_top{std::min(height + BLOCKS_PER_CONNECT_BATCH, pindex_most_work->nHeight)};
        std::vector<CBlockIndex*> batch;
        for (CBlockIndex* walk{pindex_most_work->GetAncestor(batch_top)}; walk && walk->nHeight > height;
             walk = walk->pprev) {
            batch.push_back(walk);
        }
        height = batch_top;
        for (auto it{batch.rbegin()}; it != batch.rend(); ++it) {
            CBlockIndex* pindex{*it};
            // The caller's block can only be the candidate itself; for the blocks below it
            // ConnectTip gets null and reads from disk.
            const std::shared_ptr<const CBlock> given{pindex == pindex_most_work ? block : nullptr};
            if (!ConnectTip(state, pindex, given, connected, disconnectpool)) {
                if (state.IsInvalid()) {
                    if (state.GetResult() != BlockValidationResult::BLOCK_DATA_MISMATCH) {
                        // The front of the batch is its highest block, so this reports the branch
                        // above the block that ConnectTip already reported.
                        InvalidChainFound(batch.front());
                    }
                    // An invalid block is not an error of activation. The state is reset so that
                    // the next attempt starts clean and the final caller does not see this
                    // rejection.
                    state = BlockValidationState{};
                    invalid_found = true;
                    keep_going = false;
                    break;
                }
                SettleDisconnectedTransactions(disconnectpool, /*add_to_mempool=*/false);
                return false;
            }
            PruneWorseCandidates();
            // Stops as soon as the chain has more work than before, letting the caller release the
            // locks. If the old tip has work 1000, the fork 980 and each new block adds 10, the
            // step goes through 990 and 1000, since equal work is not enough, and ends at 1010.
            // Remaining blocks are plain extensions, one per step.
            if (!old_tip || m_chain.Tip()->nChainWork > old_tip->nChainWork) {
                keep_going = false;
                break;
            }
        }
    }

    // Done after the connect loop, so returning transactions meet the new tip, and also when an
    // invalid block cut the branch short.
    if (disconnected) SettleDisconnectedTransactions(disconnectpool, /*add_to_mempool=*/true);
    if (m_mempool) m_mempool->check(CoinsTip(), static_cast<int64_t>(m_chain.Height()) + 1);
    CheckForkWarningConditions();
    return true;
}

// `block` is an optional shortcut that saves a disk read when it is the chosen candidate; it does
// not influence the choice. m_activation_mutex is held throughout, so activations of this
// chainstate do not interleave even though cs_main is released between passes.
bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> block)
{
    LockGuard activation_lock{m_activation_mutex};
    {
        MainLock lock{cs_main};
        if (m_target_utxohash) {
            LogAtError("%s", FormatInternalBugMessage(
                                 "m_target_utxohash is set - this chainstate should not be in operation.",
                                 std::source_location::current()));
            return false;
        }
    }
    ValidationSignals* signals{m_chainman.m_options.signals};
    // Kept across passes so that a long catch-up continues toward the same candidate without a new
    // search; null requests a fresh choice.
    CBlockIndex* pindex_most_work{nullptr};
    CBlockIndex* pindex_new_tip{nullptr};
    bool exited_ibd{false};
    std::vector<ConnectedBlock> connected;
    bool interrupted{false};
    do {
        ThrottleSignals(signals);
        {
            MainLock lock{cs_main};
            // The mempool's lock, when there is a mempool, after cs_main.
            std::optional<UniqueLock<RecursiveMutex>> mempool_lock;
            if (m_mempool) mempool_lock.emplace(m_mempool->m_mutex, std::source_location::current());
            const bool was_in_ibd{m_chainman.IsInitialBlockDownloadCached()};
            CBlockIndex* starting_tip{m_chain.Tip()};
            bool blocks_connected{false};
            do {
                if (!pindex_most_work) pindex_most_work = FindBestCandidate();
                if (!pindex_most_work || pindex_most_work == m_chain.Tip()) break;
                // Read before the step, because ConnectTip may complete the snapshot validation;
                // the events below carry the role in force when the step began.
                const kernel::ChainstateRole role{CurrentRole()};
                const std::shared_ptr<const CBlock> given{
                    block && block->GetHash() == pindex_most_work->GetBlockHash() ? block : nullptr};
                bool invalid_found{false};
                if (!StepTowardBestChain(state, pindex_most_work, given, invalid_found, connected)) return false;
                // Set whenever a step ran, even one that only set a branch aside, so the pass goes
                // on to the outer loop instead of returning early.
                blocks_connected = true;
                if (invalid_found) pindex_most_work = nullptr;
                pindex_new_tip = m_chain.Tip();
                for (const ConnectedBlock& item : connected) {
                    Assert(item.index);
                    Assert(item.block);
                    if (signals) signals->BlockConnected(role, item.block, item.index);
                }
                connected.clear();
                if (const CBlockIndex* target{TargetBlock()}) {
                    Assert(target->GetAncestor(m_chain.Height()) == m_chain.Tip());
                    if (target == m_chain.Tip()) break;
                }
            } while (!m_chain.Tip() ||
                     (starting_tip && CompareBlockIndexByWork(m_chain.Tip(), starting_tip)));
            if (!blocks_connected) return true;

            const CBlockIndex* fork{starting_tip ? m_chain.FindIntersection(starting_tip) : nullptr};
            const bool in_ibd{m_chainman.IsInitialBlockDownloadCached()};
            if (was_in_ibd && !in_ibd) exited_ibd = true;
            const bool is_current{this == &m_chainman.GetCurrentChainstate()};
            // The fork equals the new tip when the pass ended where it began; no tip update is
            // announced then. Chainstates other than the current one stay silent as well.
            if (is_current && fork != pindex_new_tip) {
                if (signals) signals->UpdatedBlockTip(pindex_new_tip, fork, in_ibd);
                if (m_chainman.GetNotifications().blockTip(SyncState(), *pindex_new_tip,
                                                           m_chainman.GuessVerificationProgress(pindex_new_tip))) {
                    // A true return from blockTip asks to stop: the outer loop is left without the
                    // periodic flush or target check, and activation still reports success.
                    mempool_lock.reset();
                    interrupted = true;
                }
            }
            if (interrupted) break;
            mempool_lock.reset();
            if (signals && is_current) {
                Assert(pindex_new_tip);
                signals->ActiveTipChange(*pindex_new_tip, in_ibd);
            }
        }
        bool reached_target{false};
        {
            MainLock lock{cs_main};
            if (exited_ibd) m_chainman.MaybeRebalanceCaches();
            // Runs under a newly taken cs_main, after the mempool's lock was released.
            if (!FlushStateToDisk(state, FlushStateMode::PERIODIC)) return false;
            reached_target = IsAtTargetBlock();
        }
        if (reached_target) {
            // The callback may take cs_main itself: it runs without it.
            if (m_chainman.m_target_reached_callback) m_chainman.m_target_reached_callback();
            m_chainman.CheckBlockIndex();
            return true;
        }
        // Continues until the tip is the candidate. After an invalid branch the candidate is null
        // while the tip is not, so another pass runs and searches again.
        if (m_chainman.GetInterrupt().IsSet() || pindex_new_tip == pindex_most_work) break;
    } while (true);
    m_chainman.CheckBlockIndex();
    return true;
}
