"""A pruned regtest node (-prune=1 -fastprune, real block files) shown a
chain with more work: when that chain forks below the blocks the node still
keeps it stays on its own chain, warns in its log and in getblockchaininfo,
and starts again as before; preciousblock and reconsiderblock of the other
chain are refused, naming the fork height and the pruned height, and move
nothing; a branch with only as much work gets no warning, also when it is
asked to be preferred; a chain that forks above the pruned height is still
followed. A damaged block index of a pruned node is told with the full
download its rebuild takes, and the rebuild says why it sets the kept block
files aside."""

import os
import time

from framework.rpc import RpcError

from framework import messages as m
from framework.testcase import NodeTestCase

PRUNE_ARGS = ["-prune=1", "-fastprune"]
CHAIN = 400


def padded_branch(parent_hash, parent_height, start_time, count, tag, pad=6000):
    """`count` blocks on `parent_hash` whose coinbases carry an unspendable
    output of `pad` bytes of `tag` (so that two branches differ), one second
    apart from `start_time` on."""
    blocks = []
    tip = parent_hash
    for i in range(1, count + 1):
        height = parent_height + i
        coinbase = m.coinbase_transaction(height, bytes([m.OP_TRUE]))
        data = bytes([tag]) * pad
        coinbase.vout.append(m.TxOut(0, bytes([m.OP_RETURN, 0x4D]) + len(data).to_bytes(2, "little") + data))
        block = m.Block(0x20000000, tip, b"\x00" * 32, start_time + i, m.REGTEST_BITS, 0, txs=[coinbase])
        blocks.append(block.solve())
        tip = block.hash()
    return blocks


class PrunedForkTest(NodeTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_time = int(time.time()) - 4 * CHAIN - 60
        cls.blocks = padded_branch(m.genesis_block().hash(), 0, cls.start_time, CHAIN, 1)

    def fork_at(self, height, count, tag):
        """`count` blocks on block `height` of the test's chain, later in
        time than the whole chain."""
        parent = self.blocks[height - 1]
        return padded_branch(parent.hash(), height, self.start_time + 2 * CHAIN, count, tag)

    def pruned_node(self):
        node = self.node_with_chain(self.blocks, PRUNE_ARGS)
        pruned = node.rpc().call("pruneblockchain", CHAIN - 10)
        self.assertGreater(pruned, 60)
        return node, pruned

    def submit_all(self, rpc, blocks):
        for block in blocks:
            rpc.call("submitblock", block.serialize().hex())

    def assert_at_own_tip(self, rpc):
        self.assertEqual(rpc.call("getblockcount"), CHAIN)
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(self.blocks[-1].hash()))

    def assert_switch_refused(self, rpc, method, block_hash, tip_height, fork_height, pruned_height):
        with self.assertRaises(RpcError) as ctx:
            rpc.call(method, block_hash)
        self.assertIn("it forks from this node's chain at height %d, below its pruned height %d, and the node "
                      "cannot go back to it without its pruned blocks" % (fork_height, pruned_height),
                      ctx.exception.message)
        self.assertIn("(height %d)" % tip_height, ctx.exception.message)

    def more_work_warnings(self, rpc):
        return [w for w in rpc.call("getblockchaininfo")["warnings"] if "A chain with more work" in w]

    def test_an_equal_work_branch_forking_below_the_pruned_height_cannot_be_preferred(self):
        node, pruned = self.pruned_node()
        rpc = node.rpc()
        fork = self.fork_at(50, CHAIN - 50, 2)
        self.submit_all(rpc, fork)
        self.assert_at_own_tip(rpc)
        fork_tip = m.hash_to_hex(fork[-1].hash())
        own_tip = m.hash_to_hex(self.blocks[-1].hash())
        self.assertEqual(rpc.call("getblockheader", fork_tip)["chainwork"],
                         rpc.call("getblockheader", own_tip)["chainwork"])
        self.assertEqual(self.more_work_warnings(rpc), [])

        self.assert_switch_refused(rpc, "preciousblock", fork_tip, CHAIN, 50, pruned + 1)
        self.assert_at_own_tip(rpc)
        self.assertEqual(self.more_work_warnings(rpc), [])
        self.assertFalse(any("has more work than this node's chain" in line for line in node.log_lines()))
        tips = {t["hash"]: t for t in rpc.call("getchaintips")}
        self.assertNotIn(tips[fork_tip]["status"], ("active", "invalid"))
        # The node's own tip stays preferable, and the refusal left nothing
        # a later preference would turn into a warning.
        rpc.call("preciousblock", own_tip)
        self.assert_at_own_tip(rpc)
        self.assertEqual(self.more_work_warnings(rpc), [])
        self.assertEqual(node.stop(), 0)

    def test_a_more_work_chain_forking_below_the_pruned_height_is_set_aside(self):
        node, pruned = self.pruned_node()
        rpc = node.rpc()
        fork = self.fork_at(50, CHAIN - 50 + 5, 2)
        self.submit_all(rpc, fork)
        self.assert_at_own_tip(rpc)
        fork_tip = m.hash_to_hex(fork[-1].hash())
        self.assertEqual(rpc.call("getblockheader", fork_tip)["height"], CHAIN + 5)
        warning = ("Warning: A chain with more work (height %d) forks from this node's chain at height 50, below "
                   "its pruned height %d. The node cannot follow it without its pruned blocks and stays on its "
                   "chain. Restart with -reindex to download the chain anew and follow it." % (CHAIN + 5, pruned + 1))
        self.assertIn(warning, rpc.call("getblockchaininfo")["warnings"])
        self.assertTrue(any("forks from it at height 50, below the blocks this node keeps (from height %d on"
                            % (pruned + 1) in line for line in node.log_lines()))
        # The branch is not marked invalid: it is only out of reach.
        self.assertNotIn("invalid", [t["status"] for t in rpc.call("getchaintips") if t["hash"] == fork_tip])

        # Preferring or reconsidering the other chain is refused and
        # disconnects nothing.
        for method in ("preciousblock", "reconsiderblock"):
            self.assert_switch_refused(rpc, method, fork_tip, CHAIN + 5, 50, pruned + 1)
            self.assert_at_own_tip(rpc)
            self.assertIn(warning, rpc.call("getblockchaininfo")["warnings"])
        self.assert_switch_refused(rpc, "reconsiderblock", m.hash_to_hex(fork[0].hash()), CHAIN + 5, 50, pruned + 1)
        # More blocks of the branch leave the node where it is.
        more = padded_branch(fork[-1].hash(), CHAIN + 5, self.start_time + 4 * CHAIN, 3, 2)
        self.submit_all(rpc, more)
        self.assert_at_own_tip(rpc)
        self.assertEqual(node.stop(), 0)

        # The start sees the branch again and stays on the node's chain.
        node.start(PRUNE_ARGS)
        node.wait_until_ready()
        rpc = node.rpc()
        self.assert_at_own_tip(rpc)
        self.assertTrue(any("forks from this node's chain at height 50" in w
                            for w in rpc.call("getblockchaininfo")["warnings"]))
        # The node's own chain still grows.
        own = padded_branch(self.blocks[-1].hash(), CHAIN, self.start_time + 6 * CHAIN, 10, 1)
        self.submit_all(rpc, own)
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(own[-1].hash()))
        # With as much work as the branch the warning goes.
        self.assertFalse(any("forks from this node's chain" in w for w in rpc.call("getblockchaininfo")["warnings"]))
        self.assertEqual(node.stop(), 0)
        node.start(PRUNE_ARGS)
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), CHAIN + 10)
        self.assertEqual(node.stop(), 0)

    def test_a_set_aside_chain_has_no_coin_statistics_and_its_invalidation_changes_the_way_out(self):
        node = self.node_with_chain(self.blocks, PRUNE_ARGS + ["-coinstatsindex"])
        rpc = node.rpc()
        pruned = rpc.call("pruneblockchain", CHAIN - 10)
        fork = self.fork_at(50, CHAIN - 50 + 10, 2)
        self.submit_all(rpc, fork)
        self.assert_at_own_tip(rpc)
        # A block of the set-aside chain was never connected: no damaged
        # UTXO set, and the words of getblockfilter for the case.
        for block in (fork[0], fork[200], fork[-1]):
            with self.assertRaises(RpcError) as ctx:
                rpc.call("gettxoutsetinfo", "muhash", m.hash_to_hex(block.hash()), True)
            self.assertEqual((ctx.exception.code, ctx.exception.message),
                             (-5, "Coin statistics not found. Block was not connected to active chain."))
        self.assertEqual(rpc.call("gettxoutsetinfo", "muhash", CHAIN)["height"], CHAIN)

        # The user marks a block of that chain invalid; the part below it
        # still has more work, but -reindex would forget the mark and follow
        # the invalidated block, so it is no longer offered.
        invalidated = m.hash_to_hex(fork[-5].hash())
        rpc.call("invalidateblock", invalidated)
        self.assert_at_own_tip(rpc)
        warnings = self.more_work_warnings(rpc)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("A chain with more work (height %d) forks from this node's chain at height 50, below its "
                      "pruned height %d." % (CHAIN + 5, pruned + 1), warnings[0])
        self.assertNotIn("-reindex to download", warnings[0])
        self.assertIn("Blocks with more work than that chain are marked invalid (from block %s at height %d on), "
                      "and -reindex would not lead to it" % (invalidated, CHAIN + 6), warnings[0])
        self.assertEqual(node.stop(), 0)

    def kill_and_restart(self, node):
        node.process.kill()
        self.assertEqual(node.wait_for_exit(), -9)
        node.start(PRUNE_ARGS)
        node.wait_until_ready()
        return node.rpc()

    def test_an_answered_invalidation_and_reconsideration_survive_a_kill(self):
        node, _ = self.pruned_node()
        rpc = node.rpc()
        marked = m.hash_to_hex(self.blocks[CHAIN - 3].hash())
        # Killed right after the answer: what the answer told is on disk.
        self.assertIsNone(rpc.call("invalidateblock", marked))
        self.assertEqual(rpc.call("getblockcount"), CHAIN - 3)
        rpc = self.kill_and_restart(node)
        self.assertEqual(rpc.call("getblockcount"), CHAIN - 3)
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(self.blocks[CHAIN - 4].hash()))
        self.assertIn({"height": CHAIN, "hash": m.hash_to_hex(self.blocks[-1].hash()), "branchlen": 3,
                       "status": "invalid"}, rpc.call("getchaintips"))

        self.assertIsNone(rpc.call("reconsiderblock", marked))
        self.assertEqual(rpc.call("getblockcount"), CHAIN)
        rpc = self.kill_and_restart(node)
        self.assertEqual(rpc.call("getchaintips"), [{"height": CHAIN, "hash": m.hash_to_hex(self.blocks[-1].hash()),
                                                     "branchlen": 0, "status": "active"}])
        self.assertEqual(node.stop(), 0)

    def test_a_damaged_block_index_of_a_pruned_node_tells_the_full_download_of_its_rebuild(self):
        node, pruned = self.pruned_node()
        self.assertEqual(node.stop(), 0)
        index = os.path.join(node.netdir, "blocks", "index")
        with open(os.path.join(index, "CURRENT"), "w") as f:
            f.write("garbage\n")
        node.start(PRUNE_ARGS)
        self.assertEqual(node.wait_for_exit(), 1)
        stderr = node.stderr()
        self.assertIn("Error opening block database '%s' (" % index, stderr)
        self.assertIn("the chainstate cannot be rebuilt without the block index, only both together", stderr)
        self.assertIn("as on a pruned node: a rebuild with -reindex reads none of the kept block files and downloads "
                      "the whole chain again", stderr)
        self.assertIn("Please restart with -reindex to recover.", stderr)

        # Following it: the kept files are set aside, for the reason that
        # the old index could not be read.
        blocks = os.path.join(node.netdir, "blocks")
        kept = sorted(name for name in os.listdir(blocks) if name.startswith("blk"))
        self.assertNotIn("blk00000.dat", kept)
        node.start(PRUNE_ARGS + ["-reindex"])
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 0)
        self.assertEqual(node.stop(), 0)
        lines = [line for line in node.log_lines() if "moved aside to" in line and "/blk" in line]
        self.assertEqual(sorted(os.path.basename(line.split("'")[1]) for line in lines), kept)
        for line in lines:
            self.assertIn("The old block index could not be read (damaged)", line)
            self.assertNotIn("another node's file", line)
        for name in kept:
            self.assertTrue(os.path.exists(os.path.join(blocks, name + ".unrecorded")), name)

    def test_a_more_work_chain_forking_above_the_pruned_height_is_followed(self):
        node, pruned = self.pruned_node()
        rpc = node.rpc()
        fork = self.fork_at(CHAIN - 50, 55, 3)
        self.submit_all(rpc, fork)
        self.assertEqual(rpc.call("getblockcount"), CHAIN + 5)
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(fork[-1].hash()))
        self.assertFalse(any("forks from this node's chain" in w for w in rpc.call("getblockchaininfo")["warnings"]))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
