// The two depth-first selection searches: the changeless search, which keeps
// the least-waste set whose amount needs no change output, and the
// weight-minimising search, which keeps the lightest set that leaves change
// of at least the change target.
#ifndef ZARNOCK_WALLET_COINSELECTION_SEARCHES_H
#define ZARNOCK_WALLET_COINSELECTION_SEARCHES_H

#include <consensus/amount/amount.h>
#include <util/base/result.h>
#include <wallet/coinselection/coinselection.h>

#include <cstdint>
#include <vector>

namespace wallet {

//! Selections either search evaluates before it returns its best so far.
static constexpr uint64_t SEARCH_TRY_LIMIT{100000};

/** The changeless search's order, which the knapsack solver shares: larger
 *  selection amount first; on equal amounts, less fee minus future fee
 *  first (the group that wastes less). */
bool ChangelessSearchOrder(const OutputGroup& a, const OutputGroup& b);

/** Finds the groups whose selection amount lies in [target, target +
 *  cost_of_change] with the least waste (fees now minus at the long-term
 *  rate, plus the excess over the target), under `max_weight`. Sorts `pool`
 *  in place (amount descending, then fee minus future fee ascending). Every
 *  group must have a positive selection amount and the target must be above
 *  0. The result carries the tries used and whether the search finished
 *  below the try limit; its waste is not set. Fails without a message when
 *  nothing fits, or with MaxWeightError when weight was what stood in the
 *  way. */
util::Result<SelectionResult> BranchAndBoundSearch(std::vector<OutputGroup>& pool, CAmount target,
                                                   CAmount cost_of_change, int32_t max_weight);

/** Finds the lightest set of groups whose selection amount reaches target +
 *  change_target, under `max_weight`; among equally light sets the smallest
 *  amount, then the first found. Sorts `pool` in place (amount descending,
 *  then weight ascending). Same preconditions, result and failures as
 *  BranchAndBoundSearch; the result's target is `target`. */
util::Result<SelectionResult> LowestWeightSearch(std::vector<OutputGroup>& pool, CAmount target,
                                                 CAmount change_target, int32_t max_weight);

} // namespace wallet

#endif // ZARNOCK_WALLET_COINSELECTION_SEARCHES_H
