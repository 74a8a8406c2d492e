"""A pruned regtest node (-prune=1 -fastprune, real block files) with the
basic block filter index and the coin statistics index, whose indexes are
left above the active chain: by
invalidateblock of the lowest block the node keeps (the tip moves onto a
pruned block), and by a chain that forks at the highest pruned block and is
followed while the indexes are off (as after a kill before the indexes
commit a reorganisation). Each restart with the indexes comes up, winds them
back to the fork point (the filter index holds its filter and reads nothing;
the coin statistics index reads the undo data of the blocks it removes, which
the node keeps) and syncs them forward; every filter, filter header and
coin statistics hash then equals those of a node that never pruned."""

import time

from framework import messages as m
from framework.deadline import deadline_after
from framework.testcase import NodeTestCase
from pruned_fork_test import padded_branch

PRUNE_ARGS = ["-prune=1", "-fastprune"]
INDEXES = ("basic block filter index", "coinstatsindex")
INDEX_ARGS = ["-blockfilterindex=1", "-coinstatsindex=1"]
CHAIN = 400


class PrunedIndexRestartTest(NodeTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_time = int(time.time()) - 4 * CHAIN - 60
        cls.blocks = padded_branch(m.genesis_block().hash(), 0, cls.start_time, CHAIN, 1)

    def wait_index(self, rpc, height, timeout=240):
        """Waits until both indexes are synced at `height`."""
        deadline = deadline_after(timeout)
        synced = {"synced": True, "best_block_height": height}
        while True:
            info = rpc.call("getindexinfo")
            if all(info.get(name) == synced for name in INDEXES):
                return
            self.assertLess(time.monotonic(), deadline, "indexes not synced at %d: %s" % (height, info))
            time.sleep(0.05)

    def pruned_node(self):
        """A node that imported the chain with both indexes, pruned as far
        as `pruneblockchain` allows below the last 10 blocks; the height of
        the lowest block it keeps."""
        node = self.node_with_chain(self.blocks, PRUNE_ARGS + INDEX_ARGS)
        rpc = node.rpc()
        self.wait_index(rpc, CHAIN)
        rpc.call("pruneblockchain", CHAIN - 10)
        kept = rpc.call("getblockchaininfo")["pruneheight"]
        self.assertGreater(kept, 60)
        return node, kept

    def reference_node(self, branches):
        """A node that never pruned, with both indexes, shown the chain and
        then each of `branches`."""
        node = self.node_with_chain(self.blocks, INDEX_ARGS)
        rpc = node.rpc()
        for branch in branches:
            for block in branch:
                rpc.call("submitblock", block.serialize().hex())
        return node

    def assert_filters_equal(self, rpc, reference, low, high):
        """Every filter, filter header and coin statistics hash from `low` to
        `high` of the active chains, which must be the same, equals the
        reference's."""
        self.assertEqual(rpc.call("getbestblockhash"), reference.call("getbestblockhash"))
        for height in range(low, high + 1):
            block_hash = rpc.call("getblockhash", height)
            self.assertEqual(block_hash, reference.call("getblockhash", height), height)
            self.assertEqual(rpc.call("getblockfilter", block_hash), reference.call("getblockfilter", block_hash),
                             height)
            self.assertEqual(rpc.call("gettxoutsetinfo", "muhash", height),
                             reference.call("gettxoutsetinfo", "muhash", height), height)

    def restart(self, node, args):
        self.assertEqual(node.stop(), 0)
        node.start(args)
        node.wait_until_ready()
        return node.rpc()

    def test_invalidating_the_lowest_kept_block_then_restarting(self):
        args = PRUNE_ARGS + INDEX_ARGS
        node, kept = self.pruned_node()
        rpc = node.rpc()
        lowest = m.hash_to_hex(self.blocks[kept - 1].hash())
        rpc.call("invalidateblock", lowest)
        self.assertEqual(rpc.call("getblockcount"), kept - 1)

        # The start winds the indexes back to the tip, a pruned block: the
        # filter index holds its filter, the coin statistics index reads the
        # undo data of the kept blocks it removes.
        rpc = self.restart(node, args)
        self.assertFalse(any("goes beyond pruned data" in line for line in node.log_lines()))
        self.assertEqual(rpc.call("getblockcount"), kept - 1)
        self.wait_index(rpc, kept - 1)
        reference = self.reference_node([]).rpc()
        tip_hash = rpc.call("getbestblockhash")
        self.assertEqual(rpc.call("getblockfilter", tip_hash), reference.call("getblockfilter", tip_hash))
        self.assertEqual(rpc.call("gettxoutsetinfo", "muhash", kept - 1),
                         reference.call("gettxoutsetinfo", "muhash", kept - 1))

        # A block on the pruned tip is connected and indexed.
        other = padded_branch(self.blocks[kept - 2].hash(), kept - 1, self.start_time + 2 * CHAIN, 1, 4)
        rpc.call("submitblock", other[0].serialize().hex())
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(other[0].hash()))
        self.wait_index(rpc, kept)

        # reconsiderblock brings the node's chain back; after a restart the
        # indexes are at its tip and equals the never-pruned node's.
        rpc.call("reconsiderblock", lowest)
        self.assertEqual(rpc.call("getblockcount"), CHAIN)
        self.wait_index(rpc, CHAIN)
        rpc = self.restart(node, args)
        self.wait_index(rpc, CHAIN)
        self.assert_filters_equal(rpc, reference, kept - 1, CHAIN)
        self.assertEqual(node.stop(), 0)

    def test_a_fork_at_the_highest_pruned_block_followed_while_the_index_was_off(self):
        args = PRUNE_ARGS + INDEX_ARGS
        node, kept = self.pruned_node()
        fork = padded_branch(self.blocks[kept - 2].hash(), kept - 1, self.start_time + 2 * CHAIN,
                             CHAIN - kept + 3, 2)
        fork_tip = kept - 1 + len(fork)

        # Without the indexes the node follows the fork; they stay on the
        # node's old chain at CHAIN.
        rpc = self.restart(node, PRUNE_ARGS + ["-blockfilterindex=0", "-coinstatsindex=0"])
        for block in fork:
            rpc.call("submitblock", block.serialize().hex())
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(fork[-1].hash()))

        # The indexes wind back to the fork point and sync the fork.
        rpc = self.restart(node, args)
        self.assertFalse(any("goes beyond pruned data" in line for line in node.log_lines()))
        self.wait_index(rpc, fork_tip)
        reference = self.reference_node([fork]).rpc()
        self.assert_filters_equal(rpc, reference, kept - 1, fork_tip)

        # And starts again at the fork's tip.
        rpc = self.restart(node, args)
        self.wait_index(rpc, fork_tip)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
