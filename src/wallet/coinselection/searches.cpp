#include <wallet/coinselection/searches.h>

#include <algorithm>
#include <limits>

namespace wallet {
namespace {

//! Where the search goes after evaluating the current selection.
enum class Outcome {
    Deeper, //!< add the next group
    Shift,  //!< drop the last group and try its successor instead
    Cut,    //!< drop the tail, then shift: no sibling of the tail can help
};

/** The pool as the searches read it, with the current selection as a stack of
 *  increasing pool positions and its running sums. */
class SearchState
{
public:
    explicit SearchState(const std::vector<OutputGroup>& pool)
    {
        m_amounts.reserve(pool.size());
        m_weights.reserve(pool.size());
        m_wastes.reserve(pool.size());
        for (const OutputGroup& group : pool) {
            m_amounts.push_back(group.SelectionAmount());
            m_weights.push_back(group.total_weight);
            m_wastes.push_back(group.total_fee - group.total_future_fee);
        }
    }

    size_t Size() const { return m_amounts.size(); }
    CAmount AmountAt(size_t pos) const { return m_amounts[pos]; }
    int32_t WeightAt(size_t pos) const { return m_weights[pos]; }

    void Select(size_t pos)
    {
        m_selection.push_back(pos);
        m_amount += m_amounts[pos];
        m_weight += m_weights[pos];
        m_waste += m_wastes[pos];
        ++m_tries;
    }
    void DropLast()
    {
        const size_t pos{m_selection.back()};
        m_selection.pop_back();
        m_amount -= m_amounts[pos];
        m_weight -= m_weights[pos];
        m_waste -= m_wastes[pos];
    }

    const std::vector<size_t>& Selection() const { return m_selection; }
    size_t Tail() const { return m_selection.back(); }
    CAmount Amount() const { return m_amount; }
    int64_t Weight() const { return m_weight; }
    //! Sum of fee minus future fee over the selection.
    CAmount Waste() const { return m_waste; }
    uint64_t Tries() const { return m_tries; }

private:
    std::vector<CAmount> m_amounts;
    std::vector<int32_t> m_weights;
    std::vector<CAmount> m_wastes;
    std::vector<size_t> m_selection;
    CAmount m_amount{0};
    int64_t m_weight{0};
    CAmount m_waste{0};
    uint64_t m_tries{0};
};

/** The depth-first walk both searches share. `evaluate` judges the current
 *  selection (and records it when it is the best so far). Returns whether
 *  the walk finished before the try limit. */
template<typename Evaluate> bool Walk(SearchState& state, Evaluate&& evaluate)
{
    const size_t n{state.Size()};
    size_t next{0};
    while (true) {
        state.Select(next);
        Outcome outcome{evaluate(state)};
        if (state.Tries() >= SEARCH_TRY_LIMIT) return false;
        next = state.Tail() + 1;
        if (next == n) outcome = Outcome::Cut;
        if (outcome == Outcome::Deeper) continue;
        if (outcome == Outcome::Cut) state.DropLast();
        while (true) {
            if (state.Selection().empty()) return true;
            next = state.Selection().back() + 1;
            state.DropLast();
            // Equal amounts sort next to each other, the better first: an
            // omitted group's clones can only repeat or worsen what was
            // already explored with it.
            bool exhausted{false};
            while (state.AmountAt(next - 1) == state.AmountAt(next)) {
                if (next >= n - 1) {
                    exhausted = true;
                    break;
                }
                ++next;
            }
            if (!exhausted) break;
        }
    }
}

//! tail[i]: the sum of the selection amounts after position i.
std::vector<CAmount> TailSums(const SearchState& state)
{
    std::vector<CAmount> tail(state.Size(), 0);
    for (size_t i = state.Size(); i > 1; --i)
        tail[i - 2] = tail[i - 1] + state.AmountAt(i - 1);
    return tail;
}

CAmount TotalAmount(const std::vector<OutputGroup>& pool)
{
    CAmount total{0};
    for (const OutputGroup& group : pool)
        total += group.SelectionAmount();
    return total;
}

util::Result<SelectionResult> Finish(const std::vector<OutputGroup>& pool, const std::vector<size_t>& best,
                                     CAmount target, SelectionAlgo algo, uint64_t tries, bool complete,
                                     bool weight_exceeded)
{
    if (best.empty()) {
        if (weight_exceeded) return MaxWeightError();
        return util::Error{};
    }
    SelectionResult result{target, algo};
    for (const size_t pos : best)
        result.AddGroup(pool[pos]);
    result.SetTriesUsed(tries);
    result.SetSearchComplete(complete);
    return result;
}

} // namespace

bool ChangelessSearchOrder(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount amount_a{a.SelectionAmount()}, amount_b{b.SelectionAmount()};
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.total_fee - a.total_future_fee < b.total_fee - b.total_future_fee;
}

util::Result<SelectionResult> BranchAndBoundSearch(std::vector<OutputGroup>& pool, CAmount target,
                                                   CAmount cost_of_change, int32_t max_weight)
{
    std::stable_sort(pool.begin(), pool.end(), ChangelessSearchOrder);
    if (pool.empty() || TotalAmount(pool) < target) return util::Error{};

    SearchState state{pool};
    const std::vector<CAmount> tail{TailSums(state)};
    // While fees are above the long-term rate every added input only adds
    // waste, so a selection already worse than the best cannot recover.
    const bool fees_high{pool.front().total_fee > pool.front().total_future_fee};
    CAmount best_waste{MAX_MONEY};
    std::vector<size_t> best;
    bool weight_exceeded{false};

    const bool complete{Walk(state, [&](const SearchState& s) {
        const CAmount amount{s.Amount()};
        if (amount + tail[s.Tail()] < target) return Outcome::Cut;
        if (s.Weight() > max_weight) {
            weight_exceeded = true;
            return Outcome::Shift;
        }
        if (amount > target + cost_of_change) return Outcome::Shift;
        if (fees_high && s.Waste() > best_waste) return Outcome::Shift;
        if (amount >= target) {
            const CAmount candidate{s.Waste() + (amount - target)};
            // A later selection of equal waste replaces the earlier one.
            if (candidate <= best_waste) {
                best = s.Selection();
                best_waste = candidate;
            }
            return Outcome::Shift;
        }
        return Outcome::Deeper;
    })};
    return Finish(pool, best, target, SelectionAlgo::BranchAndBound, state.Tries(), complete,
                  weight_exceeded);
}

util::Result<SelectionResult> LowestWeightSearch(std::vector<OutputGroup>& pool, CAmount target,
                                                 CAmount change_target, int32_t max_weight)
{
    std::stable_sort(pool.begin(), pool.end(), [](const OutputGroup& a, const OutputGroup& b) {
        const CAmount amount_a{a.SelectionAmount()}, amount_b{b.SelectionAmount()};
        if (amount_a != amount_b) return amount_a > amount_b;
        return a.total_weight < b.total_weight;
    });
    const CAmount goal{target + change_target};
    if (pool.empty() || TotalAmount(pool) < goal) return util::Error{};

    SearchState state{pool};
    const std::vector<CAmount> tail{TailSums(state)};
    // min_tail[i]: the lightest group after position i.
    std::vector<int32_t> min_tail(state.Size(), std::numeric_limits<int32_t>::max());
    for (size_t i = state.Size(); i > 1; --i)
        min_tail[i - 2] = std::min(min_tail[i - 1], state.WeightAt(i - 1));

    // A selection of exactly the maximum weight is allowed.
    int64_t best_weight{max_weight};
    CAmount best_amount{MAX_MONEY};
    std::vector<size_t> best;
    bool weight_exceeded{false};

    const bool complete{Walk(state, [&](const SearchState& s) {
        const size_t tail_pos{s.Tail()};
        const CAmount amount{s.Amount()};
        const int64_t weight{s.Weight()};
        // When the tail is no heavier than any later group, every sibling
        // that could replace it weighs at least as much.
        const bool tail_lightest{s.WeightAt(tail_pos) <= min_tail[tail_pos]};
        if (amount + tail[tail_pos] < goal) return Outcome::Cut;
        if (weight > best_weight) {
            if (weight > max_weight) weight_exceeded = true;
            return tail_lightest ? Outcome::Cut : Outcome::Shift;
        }
        if (amount >= goal) {
            if (weight < best_weight || (weight == best_weight && amount < best_amount)) {
                best = s.Selection();
                best_weight = weight;
                best_amount = amount;
            }
            return Outcome::Shift;
        }
        if (!best.empty()) {
            // Every later group is worth at most the tail's amount, so at
            // least `needed` more groups are required, none lighter than the
            // lightest later one. Compared without forming the product:
            // weight + lightest * needed > best_weight.
            const CAmount tail_amount{s.AmountAt(tail_pos)};
            const CAmount needed{(goal - amount + tail_amount - 1) / tail_amount};
            const int64_t lightest{min_tail[tail_pos]};
            if (lightest > 0 && needed > (best_weight - weight) / lightest) {
                return tail_lightest ? Outcome::Cut : Outcome::Shift;
            }
        }
        return Outcome::Deeper;
    })};
    return Finish(pool, best, target, SelectionAlgo::LowestWeight, state.Tries(), complete, weight_exceeded);
}

} // namespace wallet
