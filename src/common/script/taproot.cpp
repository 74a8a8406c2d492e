/*
 * Folds leaves and hidden subtrees that arrive in depth-first order into one merkle root, keeping
 * at most one finished subtree per depth while it waits for its sibling. AddLeaf and AddHiddenNode
 * feed InsertNode, which calls CombineNodes for each pair that closes; that step also extends the
 * proof paths of the tracked leaves on both sides. Once a single root is left, Finish tweaks the
 * internal key with it, and BuildSpendData turns the collected paths into control blocks.
 * ValidDepths replays the same insertion without any hashing.
 */
#include <common/script/taproot.h>

#include <util/base/check.h>

#include <algorithm>
#include <iterator>

void TaprootSpendData::Merge(TaprootSpendData other)
{
    const XOnlyPubKey zero_key;
    if (internal_key == zero_key && other.internal_key != zero_key) internal_key = other.internal_key;
    if (merkle_root.IsNull() && !other.merkle_root.IsNull()) merkle_root = other.merkle_root;
    // The argument is this function's own copy, so its sets can be drained without touching the
    // caller's record.
    for (auto& [leaf, blocks] : other.scripts) {
        // Relinks the blocks this record lacks; equal ones stay behind.
        scripts[leaf].merge(blocks);
    }
}

TaprootBuilder& TaprootBuilder::AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version,
                                        bool track)
{
    Assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    if (!m_valid) return *this;
    BranchNode node;
    node.hash = TapLeafHash(static_cast<unsigned char>(leaf_version), script);
    if (track) {
        TrackedLeaf leaf{{script.begin(), script.end()}, leaf_version, {}};
        // The depth is the final length of the branch: one allocation.
        if (depth > 0 && static_cast<size_t>(depth) <= TAPROOT_CONTROL_MAX_NODE_COUNT) {
            leaf.merkle_branch.reserve(static_cast<size_t>(depth));
        }
        node.leaves.push_back(std::move(leaf));
    }
    InsertNode(std::move(node), depth);
    return *this;
}

TaprootBuilder& TaprootBuilder::AddHiddenNode(int depth, const uint256& hash)
{
    if (!m_valid) return *this;
    // No leaves travel with the hash, so this subtree shows up only as a sibling in the paths of
    // tracked leaves.
    InsertNode(BranchNode{hash, {}}, depth);
    return *this;
}

// Depths 1, 2, 2: the first node waits in slot 1 and the second in slot 2; the third joins slot 2,
// moves up to depth 1, joins slot 1 and lands in slot 0 as the root.
void TaprootBuilder::InsertNode(BranchNode&& node, int depth)
{
    Assert(depth >= 0 && (size_t)depth <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    // A node shallower than an unfinished deeper subtree: not a depth-first walk.
    if (static_cast<size_t>(depth) + 1 < m_branch.size()) {
        m_valid = false;
        return;
    }
    // Combine with every waiting sibling on the way up.
    while (m_valid && static_cast<size_t>(depth) < m_branch.size() && m_branch[depth].has_value()) {
        node = CombineNodes(std::move(node), std::move(*m_branch[depth]));
        // The test at the top leaves depth + 1 as the only possible size here, so the slot just
        // used is the last one.
        m_branch.pop_back();
        if (depth == 0) {
            // The root is complete already: it has no sibling.
            m_valid = false;
            break;
        }
        --depth;
    }
    if (m_valid) {
        // Levels skipped on the way down get empty slots, to be filled when their subtrees close.
        if (m_branch.size() <= static_cast<size_t>(depth)) m_branch.resize(static_cast<size_t>(depth) + 1);
        Assert(!m_branch[depth].has_value());
        m_branch[depth] = std::move(node);
    }
}

TaprootBuilder::BranchNode TaprootBuilder::CombineNodes(BranchNode&& a, BranchNode&& b)
{
    for (auto& leaf : a.leaves)
        leaf.merkle_branch.push_back(b.hash);
    for (auto& leaf : b.leaves)
        leaf.merkle_branch.push_back(a.hash);
    BranchNode ret;
    ret.hash = TapBranchHash(a.hash, b.hash);
    // The newer node's leaves go first, which is why the finished list runs against the order of
    // addition.
    ret.leaves = std::move(a.leaves);
    ret.leaves.insert(ret.leaves.end(), std::make_move_iterator(b.leaves.begin()),
                      std::make_move_iterator(b.leaves.end()));
    return ret;
}

TaprootBuilder& TaprootBuilder::Finish(const XOnlyPubKey& internal_key)
{
    Assert(IsComplete());
    m_internal_key = internal_key;
    // An empty builder has no root to commit to, so the tweak covers the internal key alone.
    const auto ret = m_internal_key.TweakForTaproot(m_branch.empty() ? nullptr : &m_branch[0]->hash);
    Assert(ret.has_value());
    std::tie(m_output_key, m_output_parity) = *ret;
    return *this;
}

TaprootSpendData TaprootBuilder::BuildSpendData() const
{
    Assert(IsComplete());
    Assert(m_output_key.IsFullyValid());
    TaprootSpendData spd;
    spd.internal_key = m_internal_key;
    if (m_branch.empty()) return spd;
    spd.merkle_root = m_branch[0]->hash;
    for (const auto& leaf : m_branch[0]->leaves) {
        // The base is 33 bytes and each level adds 32: a leaf at depth 2 gets 33 + 64 = 97 bytes.
        std::vector<unsigned char> control(TAPROOT_CONTROL_BASE_SIZE +
                                           TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
        // AddLeaf's assertion keeps bit 0 of the version clear, so it can carry the parity: 0xc0
        // with an odd output key gives 0xc1.
        control[0] = static_cast<unsigned char>(leaf.leaf_version | (m_output_parity ? 1 : 0));
        std::copy(m_internal_key.begin(), m_internal_key.end(), control.begin() + 1);
        auto out = control.begin() + TAPROOT_CONTROL_BASE_SIZE;
        for (const uint256& node : leaf.merkle_branch)
            out = std::copy(node.begin(), node.end(), out);
        // Identical sibling leaves have identical paths, so their blocks collapse into one entry
        // of the set.
        spd.scripts[{leaf.script, leaf.leaf_version}].insert(std::move(control));
    }
    return spd;
}

std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> TaprootBuilder::ListLeafTuples() const
{
    Assert(IsComplete());
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tuples;
    if (m_branch.empty()) return tuples;
    for (const auto& leaf : m_branch[0]->leaves) {
        // CombineNodes added one hash per level, so the path length is the leaf's depth, and at
        // most 128 it fits a byte.
        Assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
        tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()),
                            static_cast<uint8_t>(leaf.leaf_version), leaf.script);
    }
    return tuples;
}

bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    // The insertion rules of InsertNode, on filled/empty bits instead of nodes.
    std::vector<bool> branch;
    for (int depth : depths) {
        // InsertNode asserts on such a depth; here it is an ordinary "no", so unchecked input can
        // be tested first.
        if (depth < 0 || static_cast<size_t>(depth) > TAPROOT_CONTROL_MAX_NODE_COUNT) return false;
        if (static_cast<size_t>(depth) + 1 < branch.size()) return false;
        while (static_cast<size_t>(depth) < branch.size() && branch[depth]) {
            branch.pop_back();
            if (depth == 0) return false;
            --depth;
        }
        if (branch.size() <= static_cast<size_t>(depth)) branch.resize(static_cast<size_t>(depth) + 1);
        Assert(!branch[depth]);
        branch[depth] = true;
    }
    // Depths 1, 2, 2 end with only slot 0 filled and pass. Depths 2, 2 end with slot 1 filled and
    // slot 0 empty, a tree still lacking its other half.
    return branch.empty() || (branch.size() == 1 && branch[0]);
}
