// The waits behind the mining interface: for a tip change and for a better
// template. They run under the kernel notifications' tip mutex, on its
// condition variable, which every new tip and every interrupt wakes. Their
// deadlines are counted on the mockable steady clock, so a frozen wall-clock
// mock time never keeps them from ending; the wall clock (NodeClock) is read
// only to judge the age of the tip.
#ifndef ZARNOCK_NODE_INIT_MINING_WAITS_H
#define ZARNOCK_NODE_INIT_MINING_WAITS_H

#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <node/interfaces/chain.h>
#include <node/mining/block_assembler.h>
#include <node/mining/block_assembly_options.h>

#include <chrono>
#include <memory>
#include <optional>

class ChainstateManager;
class CTxMemPool;

namespace node {

class KernelNotifications;

//! The longest wait: 100 years, in milliseconds.
inline constexpr double MAX_MINING_WAIT_MS{3155695200000.0};
//! How often WaitForBetterTemplate compares fees.
inline constexpr std::chrono::seconds TEMPLATE_FEE_CHECK_INTERVAL{1};
//! On a network that allows minimum-difficulty blocks, a tip this old counts
//! as changed (such a block may then be mined at the lowest difficulty).
inline constexpr std::chrono::seconds MIN_DIFFICULTY_TIP_AGE{1200};

/** `timeout_ms` as a duration: negative counts as 0, more than 100 years as
 *  100 years. */
std::chrono::nanoseconds ClampMiningTimeout(double timeout_ms);

/** The hash and height of the active tip, read under cs_main; empty for an
 *  empty chain. */
std::optional<interfaces::BlockRef> ReadActiveTip(ChainstateManager& chainman);

/**
 * Waits until the notified tip is known and differs from `current_tip`, or
 * `timeout_ms` passes, and returns the active tip then (after a timeout the
 * same one). Nothing when the manager's interrupt is raised or `interrupt`
 * is set; `interrupt` is then cleared. The wait for the first notified tip
 * has no deadline. `interrupt` is guarded by the notifications' tip mutex.
 * Must not be called with cs_main or the tip mutex held.
 */
std::optional<interfaces::BlockRef> WaitForTipChangeUntil(ChainstateManager& chainman,
                                                          KernelNotifications& notifications,
                                                          const uint256& current_tip, double timeout_ms,
                                                          bool& interrupt);

/** Under the tip mutex sets `interrupt`, then wakes every waiter. */
void InterruptTipWait(KernelNotifications& notifications, bool& interrupt);

/**
 * Waits for a template better than `current`: one on a new tip (returned
 * whatever its fees), or, when `fee_threshold` is below MAX_MONEY, one whose
 * fees exceed those of `current` by at least the threshold, checked once per
 * second. On a network that allows minimum-difficulty blocks a tip older
 * than 20 minutes (by the wall clock) counts as new. Null after `timeout_ms`
 * (at least one round runs), on interrupt (then cleared) or shutdown.
 * `options` must already be completed. Must not be called with cs_main or
 * the tip mutex held.
 */
std::unique_ptr<CBlockTemplate>
WaitForBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications,
                      const CTxMemPool* mempool, const CBlockTemplate& current, double timeout_ms,
                      CAmount fee_threshold, const BlockAssemblyOptions& options, bool& interrupt);

} // namespace node

#endif // ZARNOCK_NODE_INIT_MINING_WAITS_H
