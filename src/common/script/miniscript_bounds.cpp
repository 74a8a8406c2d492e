#include <common/script/miniscript_bounds.h>

#include <util/base/check.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace miniscript::internal {

namespace {

//! Below this many children the table itself is as quick.
constexpr size_t DIRECT_MIN_CHILDREN = 64;

/** Sums of the largest values of a changing set of numbers: a Fenwick tree
 *  over the numbers' ranks, largest first. */
class TopSums
{
public:
    explicit TopSums(size_t n) : m_count(n + 1, 0), m_sum(n + 1, 0)
    {
        while (m_step * 2 <= n)
            m_step *= 2;
    }
    void Insert(size_t rank, int64_t value)
    {
        for (size_t i = rank + 1; i < m_count.size(); i += i & (~i + 1)) {
            m_count[i] += 1;
            m_sum[i] += value;
        }
    }
    //! The sum of the t largest present values (t at most how many are).
    int64_t Largest(size_t t) const
    {
        size_t pos = 0;
        int64_t sum = 0;
        for (size_t step = m_step; step > 0; step /= 2) {
            if (pos + step < m_count.size() && m_count[pos + step] <= t) {
                pos += step;
                t -= m_count[pos];
                sum += m_sum[pos];
            }
        }
        return sum;
    }
    //! How many present values have a rank below rank.
    size_t CountBelow(size_t rank) const
    {
        size_t count = 0;
        for (size_t i = rank; i > 0; i -= i & (~i + 1))
            count += m_count[i];
        return count;
    }

private:
    std::vector<size_t> m_count;
    std::vector<int64_t> m_sum;
    size_t m_step{1};
};

/** The children split by which of their two figures exist: forced in (only
 *  satisfy), forced out (only dissatisfy), free (both), impossible
 *  (neither). */
enum class Choice { FREE, FORCED_IN, FORCED_OUT, IMPOSSIBLE };

template<typename T> Choice Classify(const ChildFigures<T>& c)
{
    if (!c.first.valid && !c.second.valid) return Choice::IMPOSSIBLE;
    if (!c.second.valid) return Choice::FORCED_IN;
    if (!c.first.valid) return Choice::FORCED_OUT;
    return Choice::FREE;
}

/** The largest sum over the children with exactly j satisfied, each child
 *  contributing value(child, satisfied); nothing when no such choice
 *  exists. */
template<typename T, typename Value>
std::optional<int64_t> BestSum(std::span<const ChildFigures<T>> children, uint32_t j, Value value)
{
    size_t forced = 0;
    int64_t base = 0;
    std::vector<int64_t> gains;
    for (const auto& c : children) {
        switch (Classify(c)) {
        case Choice::IMPOSSIBLE:
            return std::nullopt;
        case Choice::FORCED_IN:
            ++forced;
            base += value(c, true);
            break;
        case Choice::FORCED_OUT:
            base += value(c, false);
            break;
        case Choice::FREE:
            base += value(c, false);
            gains.push_back(value(c, true) - value(c, false));
            break;
        }
    }
    if (j < forced || j > forced + gains.size()) return std::nullopt;
    const size_t take = j - forced;
    std::nth_element(gains.begin(), gains.begin() + take, gains.end(), std::greater<>{});
    for (size_t i = 0; i < take; ++i)
        base += gains[i];
    return base;
}

} // namespace

std::pair<CheckedCount, CheckedCount> ThreshCountTable(std::span<const ChildFigures<CheckedCount>> children,
                                                       uint32_t k)
{
    std::vector<CheckedCount> sats{CheckedCount{0}};
    for (const auto& [cs, cd] : children) {
        // In place from the top down: entry j still holds the previous row
        // when j and j - 1 are read.
        sats.push_back(sats.back() + cs);
        for (size_t j = sats.size() - 2; j > 0; --j)
            sats[j] = MaxCheckedCounts(sats[j] + cd, sats[j - 1] + cs);
        sats[0] = sats[0] + cd;
    }
    Assert(k < sats.size());
    return {sats[k], sats[0]};
}

std::pair<CheckedCount, CheckedCount> ThreshCounts(std::span<const ChildFigures<CheckedCount>> children,
                                                   uint32_t k)
{
    // The table's sums wrap modulo 2^32; the direct choice agrees with it
    // only while no sum can reach that.
    uint64_t most = 0;
    for (const auto& [cs, cd] : children)
        most += std::max(cs.valid ? cs.value : 0, cd.valid ? cd.value : 0);
    if (children.size() < DIRECT_MIN_CHILDREN || most > std::numeric_limits<uint32_t>::max()) {
        return ThreshCountTable(children, k);
    }
    return ThreshCountsDirect(children, k);
}

std::pair<CheckedCount, CheckedCount> ThreshCountsDirect(std::span<const ChildFigures<CheckedCount>> children,
                                                         uint32_t k)
{
    Assert(k <= children.size());
    const auto value = [](const ChildFigures<CheckedCount>& c, bool sat) -> int64_t {
        return sat ? c.first.value : c.second.value;
    };
    const auto entry = [&](uint32_t j) {
        const auto best = BestSum(children, j, value);
        return best ? CheckedCount{static_cast<uint32_t>(*best)} : CheckedCount{};
    };
    return {entry(k), entry(0)};
}

std::pair<StackEffect, StackEffect> ThreshEffectTable(std::span<const ChildFigures<StackEffect>> children,
                                                      uint32_t k)
{
    std::vector<StackEffect> sats{StackEffect{0, 0}};
    for (size_t i = 0; i < children.size(); ++i) {
        const StackEffect add = i == 0 ? StackEffect{0, 0} : StackEffect{1, 1};
        const auto& [cs, cd] = children[i];
        sats.push_back(sats.back() + cs + add);
        for (size_t j = sats.size() - 2; j > 0; --j)
            sats[j] = UnionStackSizes(sats[j] + cd, sats[j - 1] + cs) + add;
        sats[0] = sats[0] + cd + add;
    }
    Assert(k < sats.size());
    return {sats[k], sats[0]};
}

namespace {

/** One child with its OP_ADD: the effect when satisfied or not. */
struct Step
{
    Choice choice;
    int64_t net[2];
    int64_t peak[2];
};

/** Entry j of the effect table. Each entry is the largest net and the
 *  largest peak over the choices of exactly j satisfied children (the
 *  table's maxima are taken figure by figure, and both figures only grow
 *  with their parts). A choice's peak is the larger of its whole net and,
 *  over every child, that child's peak plus the nets of the children after
 *  it; the best nets after a child come from the largest gains among them. */
StackEffect EffectEntry(const std::vector<Step>& steps, uint32_t j)
{
    const size_t n = steps.size();
    size_t forced_total = 0;
    size_t free_total = 0;
    std::vector<std::pair<int64_t, size_t>> ranked; // (gain, child) of free children
    for (size_t i = 0; i < n; ++i) {
        if (steps[i].choice == Choice::IMPOSSIBLE) return {};
        if (steps[i].choice == Choice::FORCED_IN) ++forced_total;
        if (steps[i].choice == Choice::FREE) {
            ++free_total;
            ranked.emplace_back(steps[i].net[1] - steps[i].net[0], i);
        }
    }
    if (j < forced_total || j > forced_total + free_total) return {};
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<size_t> rank_of(n, 0);
    size_t positive = 0;
    for (size_t r = 0; r < ranked.size(); ++r) {
        rank_of[ranked[r].second] = r;
        if (ranked[r].first > 0) positive = r + 1;
    }

    // The whole net: the base of every child plus the best gains.
    int64_t base_total = 0;
    for (const auto& s : steps)
        base_total += s.choice == Choice::FORCED_IN ? s.net[1] : s.net[0];
    std::vector<int64_t> gains;
    for (const auto& [gain, child] : ranked)
        gains.push_back(gain);
    int64_t best_net = base_total;
    for (size_t t = 0; t < j - forced_total; ++t)
        best_net += gains[t];
    int64_t best_peak = best_net;

    TopSums suffix{ranked.size()};
    size_t forced_suffix = 0;
    size_t free_suffix = 0;
    int64_t base_suffix = 0;
    for (size_t i = n; i > 0; --i) {
        const Step& s = steps[i - 1];
        const size_t forced_prefix = forced_total - forced_suffix - (s.choice == Choice::FORCED_IN ? 1 : 0);
        const size_t free_prefix = free_total - free_suffix - (s.choice == Choice::FREE ? 1 : 0);
        for (int sat = 0; sat < 2; ++sat) {
            if (sat == 1 && s.choice == Choice::FORCED_OUT) continue;
            if (sat == 0 && s.choice == Choice::FORCED_IN) continue;
            // Satisfied children after this one: m, with j - sat - m before.
            const int64_t want = static_cast<int64_t>(j) - sat;
            const int64_t lo = std::max<int64_t>(want - static_cast<int64_t>(forced_prefix + free_prefix),
                                                 static_cast<int64_t>(forced_suffix));
            const int64_t hi = std::min<int64_t>(want - static_cast<int64_t>(forced_prefix),
                                                 static_cast<int64_t>(forced_suffix + free_suffix));
            if (lo > hi) continue;
            // The best sum grows while gains are positive: take as many of
            // those as the range allows.
            const int64_t unconstrained = static_cast<int64_t>(forced_suffix + suffix.CountBelow(positive));
            const int64_t m = std::clamp(unconstrained, lo, hi);
            const int64_t after = base_suffix + suffix.Largest(static_cast<size_t>(m) - forced_suffix);
            best_peak = std::max(best_peak, s.peak[sat] + after);
        }
        // This child joins the children after the next one.
        if (s.choice == Choice::FORCED_IN) {
            ++forced_suffix;
            base_suffix += s.net[1];
        } else {
            base_suffix += s.net[0];
            if (s.choice == Choice::FREE) {
                ++free_suffix;
                suffix.Insert(rank_of[i - 1], s.net[1] - s.net[0]);
            }
        }
    }
    return StackEffect{static_cast<int32_t>(best_net), static_cast<int32_t>(best_peak)};
}

} // namespace

std::pair<StackEffect, StackEffect> ThreshEffects(std::span<const ChildFigures<StackEffect>> children,
                                                  uint32_t k)
{
    if (children.size() < DIRECT_MIN_CHILDREN) return ThreshEffectTable(children, k);
    return ThreshEffectsDirect(children, k);
}

std::pair<StackEffect, StackEffect> ThreshEffectsDirect(std::span<const ChildFigures<StackEffect>> children,
                                                        uint32_t k)
{
    Assert(k <= children.size());
    std::vector<Step> steps;
    steps.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
        const StackEffect add = i == 0 ? StackEffect{0, 0} : StackEffect{1, 1};
        const ChildFigures<StackEffect>& c = children[i];
        Step step{Classify(c), {0, 0}, {0, 0}};
        const StackEffect with[2] = {c.second + add, c.first + add};
        for (int sat = 0; sat < 2; ++sat) {
            step.net[sat] = with[sat].net;
            step.peak[sat] = with[sat].peak;
        }
        steps.push_back(step);
    }
    return {EffectEntry(steps, k), EffectEntry(steps, 0)};
}

} // namespace miniscript::internal
