/*
 * Turns the block and undo flags of a chain's blocks into one height, searching back from the tip.
 */
#include <node/blockstorage/prune_height.h>

#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <util/base/check.h>

namespace node {

std::optional<int> GetPruneHeight(const BlockManager& blockman, const CChain& chain)
{
    if (chain.Height() < 1) return std::nullopt;
    const CBlockIndex& first{*chain[1]};
    const CBlockIndex& tip{*chain.Tip()};
    constexpr uint32_t have_both{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    if ((tip.nStatus & have_both) != have_both) return tip.nHeight;
    const CBlockIndex& first_unpruned{blockman.FindLowestBlockWithStatus(tip, have_both, &first)};
    if (&first_unpruned == &first) return std::nullopt;
    // Data missing up to height 4 makes block 5 first_unpruned, and its parent gives the 4.
    return CHECK_NONFATAL(first_unpruned.pprev)->nHeight;
}

} // namespace node
