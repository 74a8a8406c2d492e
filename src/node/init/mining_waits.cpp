/*
 * Provides the blocking waits behind the mining interface: for a new tip, and for a template worth
 * switching to. Both sleep on the notifications' tip condition in short slices and stop on
 * shutdown or on a flag the caller owns, which InterruptTipWait raises under the tip mutex. The
 * tip mutex is released before cs_main is taken, so neither wait holds both at once. Deadlines run
 * on the mockable steady clock.
 */
#include <node/init/mining_waits.h>

#include <consensus/chain/chain.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>
#include <numeric>

namespace node {
namespace {

//! The longest a waiter sleeps before it looks at the clock and the
//! shutdown signal again: neither a mock clock nor a raised signal wakes
//! the condition variable by itself.
constexpr std::chrono::milliseconds WAIT_TICK{100};

/** Waits on the tip condition until `done` holds or the mockable steady
 *  clock reaches `deadline` (none: no deadline). The lock is held on entry
 *  and on return. */
template<typename Done>
void WaitTipCondition(std::unique_lock<std::mutex>& lock, KernelNotifications& notifications,
                      std::optional<MockableSteadyClock::time_point> deadline, Done done)
{
    // The condition is tested before the clock, so one that already holds wins over an expired
    // deadline. Nothing is returned about which of them ended the wait; callers test their
    // condition again under the same lock.
    while (!done()) {
        std::chrono::nanoseconds slice{WAIT_TICK};
        if (deadline) {
            const auto now{MockableSteadyClock::now()};
            if (now >= *deadline) return;
            // Never sleeps past the deadline: with 250 ms left the slice is 100 ms, with 30 ms
            // left it is 30 ms.
            slice = std::min<std::chrono::nanoseconds>(slice, *deadline - now);
        }
        notifications.m_tip_block_cv.wait_for(lock, slice);
    }
}

CAmount TotalFees(const CBlockTemplate& block_template)
{
    return std::accumulate(block_template.tx_fees.begin(), block_template.tx_fees.end(), CAmount{0});
}

} // namespace

std::chrono::nanoseconds ClampMiningTimeout(double timeout_ms)
{
    // Clamping comes before the conversion to integer nanoseconds, so a huge timeout is cut to the
    // maximum first and a negative one becomes zero. Fractions survive: 0.5 ms gives 500,000 ns.
    const double clamped{std::clamp(timeout_ms, 0.0, MAX_MINING_WAIT_MS)};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>{clamped});
}

std::optional<interfaces::BlockRef> ReadActiveTip(ChainstateManager& chainman)
{
    MainLock lock{cs_main};
    const CBlockIndex* tip{chainman.CurrentChainstate().m_chain.Tip()};
    if (tip == nullptr) return std::nullopt;
    return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
}

// Returns the active tip both on a change and on a timeout, so callers compare hashes to tell them
// apart. An empty result means interrupt, shutdown or no active tip.
std::optional<interfaces::BlockRef> WaitForTipChangeUntil(ChainstateManager& chainman,
                                                          KernelNotifications& notifications,
                                                          const uint256& current_tip, double timeout_ms,
                                                          bool& interrupt)
{
    // Fixed before the first wait, which itself ignores it. If the first tip takes 1500 ms to
    // appear and the timeout is 1000 ms, the second wait ends at once.
    const auto deadline{MockableSteadyClock::now() + ClampMiningTimeout(timeout_ms)};
    const util::SignalInterrupt& shutdown{chainman.GetInterrupt()};
    {
        UniqueLock lock{notifications.m_tip_block_mutex};
        const auto stopped{[&] { return shutdown.IsSet() || interrupt; }};
        WaitTipCondition(lock, notifications, std::nullopt, [&] {
            AssertLockHeld(notifications.m_tip_block_mutex);
            return notifications.ReadNotifiedTip().has_value() || stopped();
        });
        if (!stopped()) {
            WaitTipCondition(lock, notifications, deadline, [&] {
                AssertLockHeld(notifications.m_tip_block_mutex);
                return notifications.ReadNotifiedTip() != current_tip || stopped();
            });
        }
        if (stopped()) {
            // Consumes the interrupt under the mutex, so one raise ends one wait. A raise that
            // arrives while nobody waits stays set and ends the next one.
            interrupt = false;
            return std::nullopt;
        }
    }
    // Read afresh after the mutex is released, so the result can be newer than the tip that ended
    // the wait.
    return ReadActiveTip(chainman);
}

void InterruptTipWait(KernelNotifications& notifications, bool& interrupt)
{
    // Setting the flag under the mutex keeps it from falling between a waiter's test and its
    // sleep. Waiters with other flags wake too, find their condition unmet and sleep again.
    LockGuard lock{notifications.m_tip_block_mutex};
    interrupt = true;
    notifications.m_tip_block_cv.notify_all();
}

std::unique_ptr<CBlockTemplate>
WaitForBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications,
                      const CTxMemPool* mempool, const CBlockTemplate& current, double timeout_ms,
                      CAmount fee_threshold, const BlockAssemblyOptions& options, bool& interrupt)
{
    auto now{MockableSteadyClock::now()};
    auto wall_now{NodeClock::now()};
    const auto deadline{now + ClampMiningTimeout(timeout_ms)};
    std::optional<CAmount> current_fees;
    const bool min_difficulty{chainman.GetConsensus().allow_min_difficulty_blocks};
    // A reference into the current template, which must stay alive for the whole call.
    const uint256& prev_hash{current.block.hashPrevBlock};
    const util::SignalInterrupt& shutdown{chainman.GetInterrupt()};

    while (true) {
        bool tip_changed{false};
        {
            UniqueLock lock{notifications.m_tip_block_mutex};
            const auto changed{[&] {
                AssertLockHeld(notifications.m_tip_block_mutex);
                const std::optional<uint256> tip{notifications.ReadNotifiedTip()};
                return tip && *tip != prev_hash;
            }};
            // Each round ends at the next fee check or at the deadline, whichever is earlier. With
            // a zero timeout this returns at once, yet the round below still runs once.
            WaitTipCondition(lock, notifications, std::min(now + TEMPLATE_FEE_CHECK_INTERVAL, deadline),
                             [&] { return changed() || shutdown.IsSet() || interrupt; });
            // Tested before the tip, so an interrupt prevails over a tip change seen in the same
            // round.
            if (interrupt) {
                interrupt = false;
                return nullptr;
            }
            tip_changed = changed();
        }
        if (shutdown.IsSet()) return nullptr;

        MainLock main_lock{cs_main};
        Chainstate& chainstate{chainman.CurrentChainstate()};
        // Where minimum-difficulty blocks are allowed, an old enough tip counts as a changed one,
        // because a block with a later timestamp may then qualify for the lower difficulty.
        if (!tip_changed && min_difficulty) {
            const CBlockIndex* tip{chainstate.m_chain.Tip()};
            if (tip != nullptr && wall_now > NodeClock::time_point{std::chrono::seconds{int64_t{tip->nTime}} +
                                                                   MIN_DIFFICULTY_TIP_AGE}) {
                tip_changed = true;
            }
        }
        // A threshold of MAX_MONEY or more turns the fee comparison off, which spares assembling a
        // candidate until the tip changes.
        if (fee_threshold < MAX_MONEY || tip_changed) {
            auto candidate{BlockAssembler{chainstate, mempool, options}.CreateNewBlock()};
            // After a tip change the old template has lost its value, so the new one is returned
            // whatever its fees.
            if (tip_changed) return candidate;
            if (!current_fees) current_fees = TotalFees(current);
            // Reaching the threshold exactly is enough: with current fees of 5000 and a threshold
            // of 1000, a candidate with 6000 is returned and one with 5999 is dropped. The
            // baseline stays the caller's template, not the last candidate.
            if (TotalFees(*candidate) >= *current_fees + fee_threshold) return candidate;
        }
        now = MockableSteadyClock::now();
        wall_now = NodeClock::now();
        if (now >= deadline) return nullptr;
    }
}

} // namespace node
