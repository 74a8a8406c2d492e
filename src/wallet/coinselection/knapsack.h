// The two randomised selections: the random draw, which takes groups in
// random order until the target plus a change margin is covered, and the
// knapsack solver, which looks for an exact match, then for the subset of the
// smaller groups that comes closest above the target, then for the single
// smallest larger group.
#ifndef ZARNOCK_WALLET_COINSELECTION_KNAPSACK_H
#define ZARNOCK_WALLET_COINSELECTION_KNAPSACK_H

#include <consensus/amount/amount.h>
#include <util/base/result.h>
#include <util/random/random.h>
#include <wallet/coinselection/coinselection.h>

#include <cstdint>
#include <vector>

namespace wallet {

//! Rounds of the knapsack solver's subset approximation.
static constexpr int SUBSET_SEARCH_ROUNDS{1000};

/** Draws groups of `pool` in random order until their selection amount
 *  reaches target + change_output_fee + CHANGE_LOWER, dropping the smallest
 *  groups (the heaviest first among equal amounts) whenever the weight passes
 *  `max_weight`. Fails without a message when the pool runs out, or with
 *  MaxWeightError when the weight limit was passed on the way. */
util::Result<SelectionResult> RandomDrawSelection(const std::vector<OutputGroup>& pool, CAmount target,
                                                  CAmount change_output_fee, FastRandomContext& rng,
                                                  int32_t max_weight);

/** Shuffles `pool` in place and returns a group worth exactly the target, or
 *  the smaller groups (below target + change_target) together when they sum
 *  to the target, or the subset of them that comes closest above the target
 *  (or above target + change_target when they can reach it), unless the
 *  smallest larger group is as good. Groups heavier than `max_weight` are
 *  left out. Logs the subset it found in the "selectcoins" category. */
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& pool, const CAmount& target,
                                             CAmount change_target, FastRandomContext& rng,
                                             int32_t max_weight);

/** Randomised subset-sum approximation over `groups` (sorted, their amounts
 *  summing to `total`): starts from all groups and, for up to
 *  SUBSET_SEARCH_ROUNDS rounds while the best sum differs from `target`,
 *  includes groups at random (then the rest in order) and keeps the smallest
 *  sum that reaches the target within `max_weight`. Writes one flag per group
 *  into `best_flags` and the sum into `best`. */
void RandomSubsetSearch(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total,
                        CAmount target, std::vector<char>& best_flags, CAmount& best, int32_t max_weight);

} // namespace wallet

#endif // ZARNOCK_WALLET_COINSELECTION_KNAPSACK_H
