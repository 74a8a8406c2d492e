// Recovering the shape of a taproot script tree from the spend data known
// for an output: its leaves with their depths, in depth-first order.
#ifndef ZARNOCK_COMMON_SCRIPT_TAPROOT_TREE_H
#define ZARNOCK_COMMON_SCRIPT_TAPROOT_TREE_H

#include <common/script/taproot.h>
#include <consensus/pubkey/pubkey.h>

#include <optional>
#include <tuple>
#include <vector>

/**
 * The leaves (depth, script, leaf version), depth first and left to right, of
 * the one complete tree that the spend data's control blocks describe.
 *
 * Nothing when the internal key tweaked with the merkle root is not
 * output_key, or when the usable control blocks do not cover one complete
 * tree with that root (a path through a leaf, a path that fits no branch, a
 * leaf on an inner node, a part of the tree no block reaches). Control
 * blocks that are malformed or prove another root are skipped. An all-zero
 * merkle root with a matching key gives an empty list.
 *
 * Where two sibling subtrees are identical only one of them can be reached
 * (their leaves share control blocks); its leaves are then listed for both,
 * also when such pairs nest.
 */
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>>
ReconstructTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output_key);

#endif // ZARNOCK_COMMON_SCRIPT_TAPROOT_TREE_H
