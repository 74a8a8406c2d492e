/*
 * Keeps a cluster's ancestor and descendant sets transitively closed while transactions come and
 * go, so that questions about reachability become operations on whole sets. Adding and removing
 * together keep the last entry in use, while holes below it wait to be refilled. The free
 * functions read the graph through those sets: a stack-like merge cuts a linearization into
 * chunks, and RefineLinearization improves an order in two passes over one slot array, which each
 * pass initialises again as it goes.
 */
#include <node/txgraph/depgraph.h>

#include <util/base/check.h>
#include <util/base/memusage.h>

#include <limits>

ClusterPosition DepGraph::AddTransaction(const FeeFrac& feerate)
{
    // RemoveTransactions trims unused entries off the end, so the lowest free position is either a
    // hole or exactly one past the last entry.
    const unsigned pos{m_used.FirstAbsent()};
    Assert(pos < SetType::Size());
    const Entry entry{feerate, SetType::Singleton(pos), SetType::Singleton(pos)};
    if (pos == m_entries.size()) {
        m_entries.push_back(entry);
    } else {
        m_entries[pos] = entry;
    }
    m_used.Set(pos);
    return pos;
}

void DepGraph::AddDependencies(const SetType& parents, ClusterPosition child)
{
    const SetType new_parents{parents - m_entries[child].ancestors};
    if (new_parents.None()) return;
    SetType added_ancestors;
    for (const unsigned p : new_parents)
        added_ancestors |= m_entries[p].ancestors;
    added_ancestors -= m_entries[child].ancestors;
    const SetType child_descendants{m_entries[child].descendants};
    // With 0 -> 1 and 2 -> 3 in place, making 1 a parent of 2 gives added_ancestors {0, 1} and
    // child_descendants {2, 3}. Then 0 and 1 gain the descendants {2, 3}, and 2 and 3 gain the
    // ancestors {0, 1}. Both sides need the update, or the sets would no longer mirror each other.
    for (const unsigned a : added_ancestors)
        m_entries[a].descendants |= child_descendants;
    for (const unsigned d : child_descendants)
        m_entries[d].ancestors |= added_ancestors;
}

void DepGraph::RemoveTransactions(const SetType& del)
{
    m_used -= del;
    // Older holes that come to lie at the end go too: with entries 0 to 4 and a hole at 3,
    // removing 4 drops both and leaves three entries.
    while (!m_entries.empty() && !m_used[m_entries.size() - 1])
        m_entries.pop_back();
    for (const unsigned pos : m_used) {
        // The sets are masked, not rebuilt from edges, so removing the middle of 0 -> 1 -> 2
        // leaves 0 an ancestor of 2.
        m_entries[pos].ancestors &= m_used;
        m_entries[pos].descendants &= m_used;
    }
}

SetType DepGraph::ReducedParents(ClusterPosition pos) const noexcept
{
    SetType parents{m_entries[pos].ancestors};
    parents.Reset(pos);
    for (const unsigned cand : parents) {
        // A removed member needs no visit, because whatever removed it took out all of its
        // ancestors as well. For the chain 0 -> 1 -> 2 -> pos, {0, 1, 2} shrinks to {1, 2} at 1
        // and to {2} at 2.
        if (parents[cand]) {
            parents -= m_entries[cand].ancestors;
            parents.Set(cand);
        }
    }
    return parents;
}

FeeFrac DepGraph::FeeRateOf(const SetType& set) const noexcept
{
    FeeFrac ret;
    for (const unsigned pos : set)
        ret += m_entries[pos].feerate;
    return ret;
}

SetType DepGraph::FindConnectedComponent(const SetType& within) const noexcept
{
    SetType component{SetType::Singleton(within.First())};
    SetType frontier{component};
    while (frontier.Any()) {
        SetType reached;
        // The closed sets also carry links through positions outside `within`: in 0 -> 1 -> 2, the
        // set {0, 2} is connected. Two children of an excluded parent are not joined by it.
        for (const unsigned pos : frontier)
            reached |= m_entries[pos].ancestors | m_entries[pos].descendants;
        frontier = (reached & within) - component;
        component |= frontier;
    }
    return component;
}

bool DepGraph::IsConnected(const SetType& set) const noexcept
{
    return set.None() || FindConnectedComponent(set) == set;
}

bool DepGraph::IsAcyclic() const noexcept
{
    for (const unsigned pos : m_used) {
        if ((m_entries[pos].ancestors & m_entries[pos].descendants) != SetType::Singleton(pos)) return false;
    }
    return true;
}

size_t DepGraph::DynamicMemoryUsage() const noexcept { return memusage::DynamicUsage(m_entries); }

void DepGraph::ShrinkToFit() noexcept
{
    try {
        m_entries.shrink_to_fit();
    } catch (...) {
        // Spare capacity is only memory; the entries are intact.
    }
}

bool operator==(const DepGraph& a, const DepGraph& b) noexcept
{
    if (a.m_used != b.m_used) return false;
    // Holes are skipped, so their stale entries cannot make equal graphs differ.
    for (const unsigned pos : a.m_used) {
        const auto& ea{a.m_entries[pos]};
        const auto& eb{b.m_entries[pos]};
        if (ea.feerate != eb.feerate || ea.ancestors != eb.ancestors || ea.descendants != eb.descendants) {
            return false;
        }
    }
    return true;
}

std::vector<SetInfo> ChunkLinearizationInfo(const DepGraph& depgraph,
                                            std::span<const ClusterPosition> linearization)
{
    std::vector<SetInfo> chunks;
    chunks.reserve(linearization.size());
    for (const ClusterPosition pos : linearization) {
        SetInfo add{pos, depgraph.FeeRate(pos)};
        // The merged set may still beat the chunk before it, hence the loop. Fees and sizes 1/1,
        // 3/1, 2/1 give 4/2 first, and 2/1 then stays apart because the rates are equal. A chunk
        // is popped at most once, so the work stays linear.
        while (!chunks.empty() && HigherFeerate(add.feerate, chunks.back().feerate)) {
            add += chunks.back();
            chunks.pop_back();
        }
        chunks.push_back(add);
    }
    return chunks;
}

std::vector<FeeFrac> ChunkLinearization(const DepGraph& depgraph,
                                        std::span<const ClusterPosition> linearization)
{
    std::vector<FeeFrac> chunks;
    chunks.reserve(linearization.size());
    for (const ClusterPosition pos : linearization) {
        FeeFrac add{depgraph.FeeRate(pos)};
        while (!chunks.empty() && HigherFeerate(add, chunks.back())) {
            add += chunks.back();
            chunks.pop_back();
        }
        chunks.push_back(add);
    }
    return chunks;
}

namespace {

// One slot of the refinement's working array. Slot 0 is the sentinel of the
// circular group list; the transaction at position p uses slot p + 1. Only
// the slot of a group's last transaction (its tail) carries valid group
// data.
struct GroupSlot
{
    uint32_t prev_tx{0};
    uint32_t first_tx{0};
    uint32_t prev_group{0};
    SetType group;
    SetType deps;
    FeeFrac feerate;
};

int64_t NegatedFee(int64_t fee) noexcept
{
    // Negating the minimum would overflow, so it becomes the maximum, one short of the exact
    // value.
    return fee == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -fee;
}

// One pass of refinement. The backward pass visits the linearization from
// the end with negated fees and descendant sets, which turns "moves later"
// into "moves earlier" in the reversed problem; the forward pass visits it
// from the front with ancestor sets.
void RefinePass(const DepGraph& depgraph, std::span<ClusterPosition> linearization,
                std::vector<GroupSlot>& slots, bool backward)
{
    slots[0].prev_group = 0;
    const size_t count{linearization.size()};
    for (size_t i = 0; i < count; ++i) {
        const ClusterPosition pos{linearization[backward ? count - 1 - i : i]};
        const uint32_t e{pos + 1};
        GroupSlot& slot{slots[e]};
        slot.group = SetType::Singleton(pos);
        slot.deps = backward ? depgraph.Descendants(pos) : depgraph.Ancestors(pos);
        slot.feerate = depgraph.FeeRate(pos);
        if (backward) slot.feerate.fee = NegatedFee(slot.feerate.fee);
        slot.prev_tx = 0;
        slot.first_tx = e;
        slot.prev_group = slots[0].prev_group;
        slots[0].prev_group = e;

        const uint32_t cur{e};
        uint32_t next{0};
        uint32_t prev{slots[cur].prev_group};
        // There is no test for slot 0 here; the walk relies on nothing counting as higher than the
        // sentinel's default feerate.
        while (HigherFeerate(slots[cur].feerate, slots[prev].feerate)) {
            if (slots[cur].deps.Overlaps(slots[prev].group)) {
                // cur depends on prev: absorb it, keeping prev's transactions first.
                slots[cur].group |= slots[prev].group;
                slots[cur].deps |= slots[prev].deps;
                slots[cur].feerate += slots[prev].feerate;
                // Linking prev's tail before cur's first transaction joins the two chains. cur
                // stays the tail of the result, so the link from `next` remains valid.
                slots[slots[cur].first_tx].prev_tx = prev;
                slots[cur].first_tx = slots[prev].first_tx;
                slots[cur].prev_group = slots[prev].prev_group;
                prev = slots[cur].prev_group;
            } else {
                // Independent neighbours: move cur in front of prev.
                const uint32_t pp{slots[prev].prev_group};
                // Turns the order pp, prev, cur, next into pp, cur, prev, next. When cur was the
                // last group, `next` is 0 and this write updates the sentinel's link to the new
                // last group.
                slots[next].prev_group = prev;
                slots[prev].prev_group = cur;
                slots[cur].prev_group = pp;
                next = prev;
                prev = pp;
            }
        }
    }

    // Write the groups back, last group first, each from its tail.
    size_t front{0};
    size_t back{count};
    for (uint32_t group = slots[0].prev_group; group != 0; group = slots[group].prev_group) {
        // The chains run from last to first in visiting order. The backward pass visited the list
        // reversed, so its walk yields the result from the front, while the forward pass has to
        // fill from the back.
        for (uint32_t tx = group; tx != 0; tx = slots[tx].prev_tx) {
            if (backward) {
                linearization[front++] = tx - 1;
            } else {
                linearization[--back] = tx - 1;
            }
        }
    }
    Assert(backward ? front == count : back == 0);
}

} // namespace

void RefineLinearization(const DepGraph& depgraph, std::span<ClusterPosition> linearization)
{
    if (linearization.size() <= 1) return;
    // Slots are indexed by position, not by place in the list, so the array has to span holes as
    // well.
    std::vector<GroupSlot> slots(depgraph.PositionRange() + 1);
    RefinePass(depgraph, linearization, slots, /*backward=*/true);
    RefinePass(depgraph, linearization, slots, /*backward=*/false);
}

bool IsTopological(const DepGraph& depgraph, std::span<const ClusterPosition> linearization) noexcept
{
    if (linearization.size() != depgraph.TxCount()) return false;
    SetType done;
    for (const ClusterPosition pos : linearization) {
        if (pos >= depgraph.PositionRange() || !depgraph.Positions()[pos] || done[pos]) return false;
        // The ancestors of pos include pos itself, so it has to be in `done` before the superset
        // test.
        done.Set(pos);
        if (!done.IsSupersetOf(depgraph.Ancestors(pos))) return false;
    }
    return true;
}
