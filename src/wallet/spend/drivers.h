// From the coins a wallet may spend to one chosen input set: the preset
// inputs as coins, groups of coins, a ladder of ever looser eligibility
// stages, the selection algorithms inside a weight budget with their fees
// corrected for shared unconfirmed ancestry, and the preset inputs joined to
// the automatic choice.
#ifndef ZARNOCK_WALLET_SPEND_DRIVERS_H
#define ZARNOCK_WALLET_SPEND_DRIVERS_H

#include <consensus/amount/amount.h>
#include <util/base/result.h>
#include <wallet/coinselection/coinselection.h>
#include <wallet/spend/available.h>
#include <wallet/wallet/wallet.h>

#include <map>
#include <tuple>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CCoinControl;
class CWallet;

//! Coins of one script grouped together number at most this.
static constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};
//! Weight limit of a transaction unless the caller sets one.
static constexpr int DEFAULT_MAX_TX_WEIGHT{400000};
//! Weight limit of a version-3 transaction that spends unconfirmed coins.
static constexpr int TRUC_CHILD_MAX_WEIGHT{4000};

/** One step of the stage ladder. */
struct SelectionStage
{
    EligibilityFilter eligibility;
    //! When no single output type pays, all types may be tried together.
    bool mixing_allowed;
};

/** Filters compared field by field, so that only exact values match. */
struct EligibilityFilterLess
{
    bool operator()(const EligibilityFilter& a, const EligibilityFilter& b) const
    {
        return std::tie(a.min_conf_own, a.min_conf_other, a.ancestor_limit, a.cluster_limit,
                        a.allow_partial_groups) < std::tie(b.min_conf_own, b.min_conf_other, b.ancestor_limit,
                                                           b.cluster_limit, b.allow_partial_groups);
    }
};

using GroupsByFilter = std::map<EligibilityFilter, OutputGroupsByType, EligibilityFilterLess>;

/** The coin control's preset inputs as coins, all under the type "unknown",
 *  with fees and ancestor bump fees at the target rate. */
util::Result<CoinsResult> CollectPresetInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                              const SelectionParams& params) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The groups of `coins` that each stage accepts; groups no stage accepts go
 *  to `discarded`. */
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const CoinsResult& coins,
                                 const SelectionParams& params, const std::vector<SelectionStage>& stages,
                                 std::vector<OutputGroup>& discarded);
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const CoinsResult& coins,
                                 const SelectionParams& params, const std::vector<SelectionStage>& stages);

/** The least-waste result of the algorithms over one pair of pools. */
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target,
                                                     GroupPools& pools, const SelectionParams& params);

/** The best result of any single output type, else of all types together
 *  when mixing is allowed. */
util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, CAmount target,
                                                  OutputGroupsByType& groups, const SelectionParams& params,
                                                  bool mixing_allowed);

/** The ladder of stages for this wallet and these parameters. */
std::vector<SelectionStage> SelectionLadder(const CWallet& wallet, const SelectionParams& params);

/** Selection over the stage ladder, the first stage that finds a result
 *  winning. */
util::Result<SelectionResult> SelectAutomatically(const CWallet& wallet, CoinsResult& coins, CAmount target,
                                                  const SelectionParams& params);

/** The whole selection: the preset coins, and the automatic choice for what
 *  they leave of `target`. */
util::Result<SelectionResult> ChooseInputs(const CWallet& wallet, CoinsResult& coins,
                                           const CoinsResult& presets, CAmount target,
                                           const CCoinControl& coin_control, const SelectionParams& params);

} // namespace wallet

#endif // ZARNOCK_WALLET_SPEND_DRIVERS_H
