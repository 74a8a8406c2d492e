#include <common/script/taproot_tree.h>

#include <consensus/script/interpreter.h>

#include <cstddef>
#include <span>

namespace {

using LeafKey = std::pair<std::vector<unsigned char>, int>;

/** A node of the tree under reconstruction; children are indices into the
 *  node pool, so nothing is freed by recursion. */
struct TreeNode
{
    uint256 hash;                 //!< all zero until a control block supplies it
    size_t sub[2]{0, 0};          //!< children, both set or both 0 (0 is the root, never a child)
    const LeafKey* leaf{nullptr}; //!< set for a leaf
    bool explored{false};         //!< known to be a leaf or to have children
    bool inner{false};            //!< when explored: has children
    bool done{false};             //!< written out in the current pass

    bool HasChildren() const { return sub[0] != 0; }
};

/** The pool of nodes; the root is node 0. */
class PartialTree
{
public:
    explicit PartialTree(const uint256& root)
    {
        m_nodes.emplace_back();
        m_nodes[0].hash = root;
    }

    TreeNode& operator[](size_t i) { return m_nodes[i]; }

    /** Places the leaf along the block's path; false when the path
     *  contradicts what earlier blocks placed. */
    bool AddPath(std::span<const unsigned char> control, const LeafKey& leaf, const uint256& leaf_hash)
    {
        const size_t levels = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
        size_t node = 0;
        for (size_t depth = 0; depth < levels; ++depth) {
            if (m_nodes[node].explored && !m_nodes[node].inner) return false; // through a known leaf
            // The hash next to the root is stored last in the block.
            const uint256 path{
                control.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * (levels - 1 - depth),
                                TAPROOT_CONTROL_NODE_SIZE)};
            if (m_nodes[node].HasChildren()) {
                const auto next = Descend(node, path);
                if (!next) return false;
                node = *next;
            } else {
                m_nodes[node].explored = true;
                m_nodes[node].inner = true;
                const size_t first = m_nodes.size();
                m_nodes.emplace_back();
                m_nodes.emplace_back();
                m_nodes[node].sub[0] = first;
                m_nodes[node].sub[1] = first + 1;
                m_nodes[first + 1].hash = path;
                node = first;
            }
        }
        if (m_nodes[node].HasChildren()) return false; // a leaf on a known inner node
        m_nodes[node].explored = true;
        m_nodes[node].inner = false;
        m_nodes[node].leaf = &leaf;
        m_nodes[node].hash = leaf_hash;
        return true;
    }

    /** Gives every inner node whose hash no block named the hash of its
     *  two children. Children always come after their parent in the pool,
     *  so one backward pass works bottom-up. Without it a subtree made of
     *  two identical halves inside another such pair could not be told
     *  apart from a missing part. */
    void FillInnerHashes()
    {
        for (size_t i = m_nodes.size(); i-- > 0;) {
            TreeNode& node = m_nodes[i];
            if (!node.HasChildren() || !node.hash.IsNull()) continue;
            const uint256& a = m_nodes[node.sub[0]].hash;
            const uint256& b = m_nodes[node.sub[1]].hash;
            if (!a.IsNull() && !b.IsNull()) node.hash = TapBranchHash(a, b);
        }
    }

private:
    /** The child of node that is not the sibling the path names. */
    std::optional<size_t> Descend(size_t node, const uint256& path)
    {
        for (int i = 0; i < 2; ++i) {
            TreeNode& sibling = m_nodes[m_nodes[node].sub[i]];
            const TreeNode& other = m_nodes[m_nodes[node].sub[1 - i]];
            if (sibling.hash == path || (sibling.hash.IsNull() && other.hash != path)) {
                sibling.hash = path;
                return m_nodes[node].sub[1 - i];
            }
        }
        return std::nullopt;
    }

    std::vector<TreeNode> m_nodes;
};

/** A block worth placing for this leaf: the right size, the leaf's version
 *  in its first byte, and a proof of the expected root. */
bool ProvesLeaf(std::span<const unsigned char> control, int leaf_version, const uint256& leaf_hash,
                const uint256& merkle_root)
{
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE) return false;
    if ((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) return false;
    if ((control[0] & TAPROOT_LEAF_MASK) != leaf_version) return false;
    return TaprootMerkleRootFromPath(control, leaf_hash) == merkle_root;
}

} // namespace

std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>>
ReconstructTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output_key)
{
    const bool has_root = !spenddata.merkle_root.IsNull();
    const auto tweaked = spenddata.internal_key.TweakForTaproot(has_root ? &spenddata.merkle_root : nullptr);
    if (!tweaked || tweaked->first != output_key) return std::nullopt;
    std::vector<std::tuple<int, std::vector<unsigned char>, int>> ret;
    if (!has_root) return ret;

    PartialTree tree{spenddata.merkle_root};
    for (const auto& entry : spenddata.scripts) {
        const auto& [script, leaf_version] = entry.first;
        if (leaf_version < 0 || leaf_version > 255 || (leaf_version & 1) != 0) continue;
        const uint256 leaf_hash = TapLeafHash(static_cast<unsigned char>(leaf_version), script);
        for (const auto& control : entry.second) {
            if (!ProvesLeaf(control, leaf_version, leaf_hash, spenddata.merkle_root)) continue;
            if (!tree.AddPath(control, entry.first, leaf_hash)) return std::nullopt;
        }
    }

    tree.FillInnerHashes();

    // Depth first, left before right; the stack's height is the depth.
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        TreeNode& node = tree[stack.back()];
        if (!node.explored) return std::nullopt; // no usable block reaches this part
        if (!node.inner) {
            ret.emplace_back(static_cast<int>(stack.size() - 1), node.leaf->first, node.leaf->second);
            node.done = true;
            stack.pop_back();
            continue;
        }
        TreeNode& first = tree[node.sub[0]];
        TreeNode& second = tree[node.sub[1]];
        if (!first.done) {
            stack.push_back(node.sub[0]);
        } else if (second.done) {
            first.done = false;
            second.done = false;
            node.done = true;
            stack.pop_back();
        } else if (!second.explored && !second.hash.IsNull() &&
                   TapBranchHash(second.hash, second.hash) == node.hash) {
            // Two identical subtrees: the unreachable second one is the
            // first written again.
            first.done = false;
            second.done = true;
        } else {
            stack.push_back(node.sub[1]);
        }
    }
    return ret;
}
