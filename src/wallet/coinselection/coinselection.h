// The records coin selection works on: a spendable coin, a group of coins
// spent together, the pools of groups by output type, the filter of one
// selection attempt, the outcome of one selection with its waste score and
// its ordering, and the per-transaction parameters the algorithms read.
#ifndef ZARNOCK_WALLET_COINSELECTION_COINSELECTION_H
#define ZARNOCK_WALLET_COINSELECTION_COINSELECTION_H

#include <common/keys/outputtype.h>
#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <util/base/result.h>
#include <util/random/random.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

//! The smallest change target, and the extra amount the random draw asks for
//! on top of its target so that it leaves change worth keeping.
static constexpr CAmount CHANGE_LOWER{50000};
//! The largest change target.
static constexpr CAmount CHANGE_UPPER{1000000};
//! Payments up to this amount get the smallest change target.
static constexpr CAmount SMALL_PAYMENT_LIMIT{25000};

//! Fisher-Yates shuffle of `items` in place with draws of `rng`, so a
//! deterministic context gives a reproducible order.
template<typename Container> void ShuffleRange(Container& items, FastRandomContext& rng)
{
    for (size_t i = items.size(); i > 1; --i) {
        const size_t j{static_cast<size_t>(rng.UniformBelow(i))};
        if (j != i - 1) std::swap(items[i - 1], items[j]);
    }
}

/** One spendable wallet coin, shared by pointer between the groups, pools and
 *  results of one selection call. */
struct COutput
{
    //! Value minus fee; unset when no fee rate was given.
    std::optional<CAmount> effective_value;
    //! Fee to spend the coin at the target rate, plus its ancestor bump fee.
    std::optional<CAmount> fee;
    // The members are ordered so that the 4-byte and 1-byte ones fill the
    // gaps beside the outpoint and the output instead of padding: a search
    // of a large wallet writes one record per coin.
    COutPoint outpoint;
    //! Confirmations: positive in the chain, 0 unconfirmed, negative when a
    //! conflicting transaction is confirmed.
    int32_t depth;
    CTxOut txout;
    //! Virtual size of the signed spending input; -1 when unknown.
    int32_t input_vsize;
    bool solvable;
    //! May fund new transactions without the caller allowing unsafe inputs.
    bool safe;
    //! The transaction holding the coin was sent by this wallet.
    bool from_wallet;
    int64_t time;
    //! Fee to spend the coin at the long-term rate; written by AddCoin.
    CAmount future_fee{0};
    //! Fee that raises the coin's unconfirmed ancestors to the target rate.
    CAmount bump_fee{0};

    //! With a rate the fee is the rate's fee for input_vsize bytes (0 for an
    //! unknown size) and the effective value follows; without one both stay
    //! unset.
    COutput(const COutPoint& outpoint, const CTxOut& txout, int32_t depth, int32_t input_vsize, bool solvable,
            bool safe, int64_t time, bool from_wallet, const std::optional<CFeeRate>& feerate = std::nullopt);

    //! Both require the value to be set (assertion).
    CAmount EffectiveValue() const;
    CAmount Fee() const;

    //! Records the ancestor bump fee (>= 0, with the fee set) and adds it to
    //! the fee.
    void AddAncestorBump(CAmount bump_fee);
};

/** Orders coin pointers by outpoint; two coins with one outpoint are one coin
 *  in every set. */
struct OutputPtrComparator
{
    bool operator()(const std::shared_ptr<COutput>& a, const std::shared_ptr<COutput>& b) const
    {
        return a->outpoint < b->outpoint;
    }
};

using OutputSet = std::set<std::shared_ptr<COutput>, OutputPtrComparator>;

struct SelectionParams;

/** The conditions of one selection attempt. */
struct EligibilityFilter
{
    //! Least depth of a group whose coins were all sent by the wallet.
    int32_t min_conf_own;
    //! Least depth of any other group.
    int32_t min_conf_other;
    uint64_t ancestor_limit;
    uint64_t cluster_limit;
    //! Read by the selection drivers only.
    bool allow_partial_groups{false};
};

/** Coins that are always selected together. */
struct OutputGroup
{
    std::vector<std::shared_ptr<COutput>> coins;
    bool all_from_wallet{true};
    CAmount total_value{0};
    int32_t min_depth{999};
    //! Sum of the ancestor counts given with each coin (overstates shared
    //! ancestry).
    uint64_t ancestor_count{0};
    uint64_t largest_cluster{0};
    CAmount total_effective_value{0};
    CAmount total_fee{0};
    CAmount total_future_fee{0};
    //! Long-term rate the coins' future fees are computed at.
    CFeeRate future_feerate{0};
    //! The fee comes from the recipients, so real values are counted.
    bool fee_from_outputs{false};
    //! Sum of 4 x input_vsize over the coins of known size.
    int32_t total_weight{0};

    OutputGroup() = default;
    explicit OutputGroup(const SelectionParams& params);

    //! Adds a coin built with a fee rate (assertion otherwise) and writes its
    //! future fee at this group's long-term rate.
    void AddCoin(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t cluster_count);
    //! The amount every algorithm measures the group by.
    CAmount SelectionAmount() const { return fee_from_outputs ? total_value : total_effective_value; }
    bool PassesFilter(const EligibilityFilter& filter) const;
};

/** Groups of positive selection amount, and groups of any amount. */
struct GroupPools
{
    std::vector<OutputGroup> positive_pool;
    std::vector<OutputGroup> mixed_pool;
};

/** The pools per output type, and one pool of every group. */
struct OutputGroupsByType
{
    std::map<OutputType, GroupPools> by_type;
    GroupPools all;

    //! Ignores a group without coins. Otherwise the type's entry exists from
    //! now on (its count is the number of types present), and a copy goes to
    //! the positive pools when asked and its amount is above 0, and to the
    //! mixed pools when asked.
    void Add(const OutputGroup& group, OutputType type, bool to_positive, bool to_mixed);
};

/** The parameters of one transaction build. Transaction creation fills every
 *  field; coin selection reads them. */
struct SelectionParams
{
    FastRandomContext& rng;
    int32_t change_output_size{0};
    int32_t change_spend_size{0};
    CAmount change_target{0};
    //! The smallest change worth creating.
    CAmount smallest_change{0};
    //! Fee of the change output at the target rate.
    CAmount change_output_fee{0};
    //! Cost of creating the change output now and spending it later.
    CAmount change_cost{0};
    CFeeRate target_feerate{};
    //! The long-term fee rate.
    CFeeRate future_feerate{};
    CFeeRate discard_feerate{};
    int32_t size_without_inputs{0};
    bool subtract_fee_from_outputs{false};
    bool no_partial_spends{false};
    bool include_unsafe{false};
    uint32_t tx_version{2};
    std::optional<int> max_weight;

    explicit SelectionParams(FastRandomContext& generator) : rng{generator} {}
};

/** The algorithm that produced a result. */
enum class SelectionAlgo : uint8_t {
    BranchAndBound = 0,
    Knapsack = 1,
    RandomDraw = 2,
    LowestWeight = 3,
    Manual = 4,
};

//! "bnb", "knapsack", "srd", "cg" or "manual"; another value is an assertion.
std::string SelectionAlgoName(SelectionAlgo algo);

/** The outcome of one selection. */
class SelectionResult
{
public:
    SelectionResult(CAmount target, SelectionAlgo algo) : m_target{target}, m_algo_kind{algo} {}

    //! The adding operations throw std::runtime_error with the internal-bug
    //! text "Shared UTXOs among selection results" when a coin is already
    //! present (the coins not yet present stay inserted).
    void AddGroup(const OutputGroup& group);
    void AddCoins(const OutputSet& coins, bool fee_from_outputs);
    //! Merges an automatic selection into preselected inputs: coins, target
    //! and weight add up, a Manual result takes the other's algorithm; waste,
    //! discount, completion and tries stay.
    void Combine(const SelectionResult& other);
    //! Empties the selection and its waste and weight.
    void Reset();

    //! Requires discount >= 0 (assertion).
    void SetAncestorFeeDiscount(CAmount discount);
    void SetSearchComplete(bool complete) { m_search_complete = complete; }
    bool SearchComplete() const { return m_search_complete; }
    void SetTriesUsed(uint64_t tries) { m_tries_used = tries; }
    uint64_t TriesUsed() const { return m_tries_used; }

    CAmount SelectedValue() const;
    //! Effective values plus the ancestor fee discount.
    CAmount SelectedEffectiveValue() const;
    //! Bump fees minus the ancestor fee discount.
    CAmount TotalBumpFees() const;

    //! The change left after the target (and the change output's fee when
    //! effective values count); 0 below `smallest_change`.
    CAmount ChangeAmount(CAmount smallest_change, CAmount change_output_fee) const;
    //! Sets the waste: the inputs' fee now minus at the long-term rate, less
    //! the discount, plus the change cost with change or the excess over the
    //! target without. The selection must not be empty (assertion).
    void ComputeWaste(CAmount smallest_change, CAmount change_cost, CAmount change_output_fee);
    //! Internal check failure when the waste is unset.
    CAmount GetWaste() const;

    const OutputSet& InputSet() const { return m_selected_inputs; }
    //! The coins in an order drawn from a fresh system-seeded generator.
    std::vector<std::shared_ptr<COutput>> ShuffledInputs() const;
    CAmount GetTarget() const { return m_target; }
    SelectionAlgo GetAlgo() const { return m_algo_kind; }
    int32_t GetWeight() const { return m_input_weight; }

    //! Less waste first; on equal waste, more coins first. Both wastes must be
    //! set (internal checks).
    bool operator<(SelectionResult other) const;

private:
    template<typename Coins> void InsertInputs(const Coins& coins);

    OutputSet m_selected_inputs;
    CAmount m_target;
    SelectionAlgo m_algo_kind;
    bool m_effective_values{false};
    std::optional<CAmount> m_waste;
    bool m_search_complete{true};
    //! Set by the exhaustive searches; 0 elsewhere.
    uint64_t m_tries_used{0};
    int32_t m_input_weight{0};
    CAmount m_ancestor_fee_discount{0};
};

//! A change target in [change_fee + 50000, change_fee + min(2 x payment,
//! 1000000)), or exactly change_fee + 50000 for payments up to 25000.
CAmount DrawChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng);

//! The error of a selection that failed because of the weight limit.
util::Error MaxWeightError();

} // namespace wallet

#endif // ZARNOCK_WALLET_COINSELECTION_COINSELECTION_H
