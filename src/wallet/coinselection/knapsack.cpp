#include <wallet/coinselection/knapsack.h>

#include <consensus/amount/moneystr.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <wallet/coinselection/searches.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace wallet {

util::Result<SelectionResult> RandomDrawSelection(const std::vector<OutputGroup>& pool, CAmount target,
                                                  CAmount change_output_fee, FastRandomContext& rng,
                                                  int32_t max_weight)
{
    // Asking for a change margin on top keeps the draw from leaving dust.
    const CAmount goal{target + change_output_fee + CHANGE_LOWER};

    std::vector<size_t> order(pool.size());
    std::iota(order.begin(), order.end(), size_t{0});
    ShuffleRange(order, rng);

    // The top of the heap is the group that goes first when the weight limit
    // is passed: the smallest amount, and the heaviest among equal amounts.
    const auto goes_later = [&pool](size_t a, size_t b) {
        const CAmount amount_a{pool[a].SelectionAmount()}, amount_b{pool[b].SelectionAmount()};
        if (amount_a != amount_b) return amount_a > amount_b;
        return pool[a].total_weight < pool[b].total_weight;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(goes_later)> heap{goes_later};
    CAmount sum{0};
    int64_t weight{0};
    bool weight_exceeded{false};

    for (const size_t pos : order) {
        heap.push(pos);
        sum += pool[pos].SelectionAmount();
        weight += pool[pos].total_weight;
        if (weight > max_weight) {
            weight_exceeded = true;
            do {
                const size_t dropped{heap.top()};
                heap.pop();
                sum -= pool[dropped].SelectionAmount();
                weight -= pool[dropped].total_weight;
            } while (!heap.empty() && weight > max_weight);
        }
        if (sum >= goal) {
            SelectionResult result{target, SelectionAlgo::RandomDraw};
            while (!heap.empty()) {
                result.AddGroup(pool[heap.top()]);
                heap.pop();
            }
            return result;
        }
    }
    if (weight_exceeded) return MaxWeightError();
    return util::Error{};
}

void RandomSubsetSearch(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total,
                        CAmount target, std::vector<char>& best_flags, CAmount& best, int32_t max_weight)
{
    const size_t n{groups.size()};
    best_flags.assign(n, true);
    best = total;
    // Each round walks every group once or twice but reads only two numbers
    // of it: those side by side, rather than a stride through the groups
    // (each with its coins) a thousand times over.
    std::vector<CAmount> amounts(n);
    std::vector<int64_t> weights(n);
    for (size_t i = 0; i < n; ++i) {
        amounts[i] = groups[i].SelectionAmount();
        weights[i] = groups[i].total_weight;
    }
    std::vector<char> included(n);
    for (int round = 0; round < SUBSET_SEARCH_ROUNDS && best != target; ++round) {
        std::fill(included.begin(), included.end(), char{false});
        CAmount sum{0};
        int64_t weight{0};
        bool reached{false};
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            // The first pass draws one bit per group. The generator hands out
            // one stream of bits, lowest first, whatever their grouping, so
            // up to 63 of them drawn at once are the same bits, and leave it
            // in the same state, as the same number drawn one at a time.
            uint64_t draws{0};
            size_t drawn_left{0};
            for (size_t i = 0; i < n; ++i) {
                // The first pass takes a random half; the second adds the rest
                // in order until the target is reached.
                if (pass == 0) {
                    if (drawn_left == 0) {
                        drawn_left = std::min<size_t>(n - i, 63);
                        draws = rng.NextBits(static_cast<int>(drawn_left));
                    }
                    const bool take{(draws & 1) != 0};
                    draws >>= 1;
                    --drawn_left;
                    if (!take) continue;
                } else if (included[i]) {
                    continue;
                }
                sum += amounts[i];
                weight += weights[i];
                included[i] = true;
                if (sum >= target && weight <= max_weight) {
                    reached = true;
                    if (sum < best) {
                        best = sum;
                        best_flags = included;
                    }
                    // Take it out again and look for a closer sum with the
                    // groups after it.
                    sum -= amounts[i];
                    weight -= weights[i];
                    included[i] = false;
                }
            }
        }
    }
}

util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& pool, const CAmount& target,
                                             CAmount change_target, FastRandomContext& rng,
                                             int32_t max_weight)
{
    ShuffleRange(pool, rng);
    SelectionResult result{target, SelectionAlgo::Knapsack};

    std::optional<size_t> lowest_larger;
    std::vector<OutputGroup> applicable;
    CAmount total_lower{0};
    bool weight_exceeded{false};

    for (size_t pos = 0; pos < pool.size(); ++pos) {
        const OutputGroup& group{pool[pos]};
        const CAmount amount{group.SelectionAmount()};
        if (group.total_weight > max_weight) {
            weight_exceeded = true;
        } else if (amount == target) {
            result.AddGroup(group);
            return result;
        } else if (amount < target + change_target) {
            applicable.push_back(group);
            total_lower += amount;
        } else if (!lowest_larger || amount < pool[*lowest_larger].SelectionAmount()) {
            lowest_larger = pos;
        }
    }

    if (total_lower == target) {
        for (const OutputGroup& group : applicable)
            result.AddGroup(group);
        if (result.GetWeight() <= max_weight) return result;
        // Too heavy together: the subset search below starts from this very
        // sum and settles on the larger group, if there is one.
        result.Reset();
    }

    if (total_lower < target) {
        if (lowest_larger) {
            result.AddGroup(pool[*lowest_larger]);
            return result;
        }
        if (weight_exceeded) return MaxWeightError();
        return util::Error{};
    }

    std::stable_sort(applicable.begin(), applicable.end(), ChangelessSearchOrder);

    std::vector<char> flags;
    CAmount best{0};
    RandomSubsetSearch(rng, applicable, total_lower, target, flags, best, max_weight);
    if (best != target && total_lower >= target + change_target) {
        RandomSubsetSearch(rng, applicable, total_lower, target + change_target, flags, best, max_weight);
    }

    if (lowest_larger && ((best != target && best < target + change_target) ||
                          pool[*lowest_larger].SelectionAmount() <= best)) {
        result.AddGroup(pool[*lowest_larger]);
    } else {
        for (size_t i = 0; i < applicable.size(); ++i) {
            if (flags[i]) result.AddGroup(applicable[i]);
        }
        if (result.GetWeight() > max_weight) {
            if (!lowest_larger) return MaxWeightError();
            result.Reset();
            result.AddGroup(pool[*lowest_larger]);
        }

        if (ShouldLogDebug(KzLog::SELECTCOINS)) {
            std::string subset{"Coin selection best subset: "};
            for (size_t i = 0; i < applicable.size(); ++i) {
                if (flags[i])
                    subset += tinyformat::FormatToString("%s ", FormatAmount(applicable[i].total_value));
            }
            LogAtDebug(KzLog::SELECTCOINS, "%stotal %s\n", subset, FormatAmount(best));
        }
    }
    return result;
}

} // namespace wallet
