// Taproot script trees: a builder that takes the leaves of a tree in
// depth-first order, each with its depth, and yields the merkle root, the
// tweaked output key and, for every leaf it tracks, the control block that
// proves the leaf; and the spend data a signer keeps for one output.
#ifndef ZARNOCK_COMMON_SCRIPT_TAPROOT_H
#define ZARNOCK_COMMON_SCRIPT_TAPROOT_H

#include <consensus/arith/uint256.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

/** Orders byte strings by length, shortest first, then bytewise. */
struct ShortestVectorFirstComparator
{
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

/** What spending a taproot output needs: the internal key, the merkle root
 *  and every known leaf with the control blocks that prove it. */
struct TaprootSpendData
{
    /** All zero when unknown. */
    XOnlyPubKey internal_key;
    /** All zero when the output has no script tree or the root is unknown. */
    uint256 merkle_root;
    /** (script, leaf version) to its control blocks; a script that sits at
     *  several places of one tree has one block per place. */
    std::map<std::pair<std::vector<unsigned char>, int>,
             std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>>
        scripts;

    /** Takes the other's key and root where this record has none, and adds
     *  every control block this record lacks. Conflicting non-zero keys or
     *  roots keep this record's. */
    void Merge(TaprootSpendData other);
};

/** Builds a taproot script tree from its leaves and hidden subtrees given in
 *  depth-first order (left before right), each at its depth.
 *
 *  Use: AddLeaf/AddHiddenNode as the walk goes, IsComplete, Finish once,
 *  then OutputKey, BuildSpendData and ListLeafTuples as often as wanted.
 *  An addition that cannot be part of a depth-first walk makes the builder
 *  invalid for good; the builder reports nothing else, so callers test
 *  IsComplete (or ValidDepths beforehand). Copyable. */
class TaprootBuilder
{
public:
    /** A leaf whose proof the builder keeps. */
    struct TrackedLeaf
    {
        std::vector<unsigned char> script;
        int leaf_version;
        /** Sibling hashes from the leaf up to the root's child. */
        std::vector<uint256> merkle_branch;
    };

    /** A finished subtree waiting for its sibling. */
    struct BranchNode
    {
        uint256 hash;
        std::vector<TrackedLeaf> leaves;
    };

    /** Adds the next leaf at depth (0..128 while valid). leaf_version must
     *  have bit 0 clear (assertion, also on an invalid builder). With track
     *  set the builder keeps the script for spend data and tuples. */
    TaprootBuilder& AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version, bool track);
    /** Adds a subtree known only by its hash at depth (0..128 while valid). */
    TaprootBuilder& AddHiddenNode(int depth, const uint256& hash);

    /** Valid, and either empty or closed into one root. */
    bool IsComplete() const { return m_valid && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0])); }

    /** Sets the internal key and computes the output key and its parity.
     *  Needs a complete builder and a key that tweaks (assertions). */
    TaprootBuilder& Finish(const XOnlyPubKey& internal_key);

    /** All zero before Finish. */
    XOnlyPubKey OutputKey() const { return m_output_key; }

    /** The spend data of the finished tree: one control block per tracked
     *  leaf. Needs Finish (assertion). */
    TaprootSpendData BuildSpendData() const;

    /** (depth, leaf version, script) of every tracked leaf, in the reverse
     *  of the order added; fed back to AddLeaf they build the mirror image
     *  of the tree, with the same root. Needs a complete builder. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> ListLeafTuples() const;

    /** Whether leaves at these depths, in depth-first order, close into one
     *  tree (an empty list does). */
    static bool ValidDepths(const std::vector<int>& depths);

private:
    void InsertNode(BranchNode&& node, int depth);
    /** a is the node being inserted, b the one that waited. */
    static BranchNode CombineNodes(BranchNode&& a, BranchNode&& b);

    bool m_valid{true};
    /** Slot d holds a finished subtree at depth d waiting for its sibling. */
    std::vector<std::optional<BranchNode>> m_branch;
    XOnlyPubKey m_internal_key;
    XOnlyPubKey m_output_key;
    bool m_output_parity{false};
};

#endif // ZARNOCK_COMMON_SCRIPT_TAPROOT_H
