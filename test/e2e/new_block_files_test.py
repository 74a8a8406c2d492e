"""Blocks the node stores while -reindex reads its block files back (mined,
or from a peer) go into a block file of their own, past the files the
rebuild reads: those keep every block, and the rebuilt chain has them all."""

import os
import unittest

from framework import mining
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_holds
from framework.testcase import NodeTestCase, wait_until

ADDRESS = mining.P2WSH_TRUE_ADDRESS
# 64 KiB block files: a few hundred blocks fill several.
SMALL_FILES = ["-fastprune"]


@unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
class ReindexNewBlocksTest(NodeTestCase):
    def test_a_block_mined_while_the_files_are_reindexed_goes_over_none_of_them(self):
        node = self.started_node(SMALL_FILES)
        node.rpc().call("generatetoaddress", 700, ADDRESS)
        hashes = [node.rpc().call("getblockhash", height) for height in range(701)]
        self.assertEqual(node.stop(), 0, node.stderr())
        blocks = os.path.join(node.netdir, "blocks")
        on_disk = sorted(name for name in os.listdir(blocks) if name.startswith("blk"))
        self.assertGreaterEqual(len(on_disk), 3, "the chain fills several block files")

        # The rebuild is held as it opens the second file: it has read the
        # first one, the rest not yet. A block mined then (on the tip the
        # node has connected so far) used to go where the rebuild's records
        # ended: past the full first file, at the start of the second, over
        # blocks the rebuild had not read.
        hold = Hold("open", "blk00001.dat", os.path.join(node.datadir, "gate"))
        start_with_holds(node, [hold], SMALL_FILES + ["-reindex"])
        hold.wait_held()
        mined = node.rpc().call("generatetoaddress", 1, ADDRESS)[0]
        hold.release()
        # The rebuild reads the rest; the mined block is not on the chain
        # it rebuilds (a side branch at the height it was mined on).
        wait_until(lambda: node.rpc().call("getblockcount") == 700, what="the rebuilt chain's 700 blocks")
        self.assertEqual([node.rpc().call("getblockhash", height) for height in range(701)], hashes)
        self.assertEqual(node.rpc().call("getblock", mined, 1)["hash"], mined)
        self.assertTrue(any("Storing new blocks in block file" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0, node.stderr())

        # Started again plainly: every block is read from where the index
        # says, and new blocks follow.
        node.start(SMALL_FILES)
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 700)
        for block_hash in hashes + [mined]:
            node.rpc().call("getblock", block_hash, 0)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        node.rpc().call("generatetoaddress", 3, ADDRESS)
        self.assertEqual(node.rpc().call("getblockcount"), 703)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_node_killed_after_such_a_block_rebuilds_every_block_at_its_next_start(self):
        # Killed while the rebuild is still held, after the block mined
        # beside it: the next start goes on with the rebuild (its flag is
        # still stored), reads every file, the one of the new block too,
        # and the chain has all its blocks.
        node = self.started_node(SMALL_FILES)
        node.rpc().call("generatetoaddress", 700, ADDRESS)
        hashes = [node.rpc().call("getblockhash", height) for height in range(701)]
        self.assertEqual(node.stop(), 0, node.stderr())
        hold = Hold("open", "blk00001.dat", os.path.join(node.datadir, "gate"))
        start_with_holds(node, [hold], SMALL_FILES + ["-reindex"])
        hold.wait_held()
        node.rpc().call("generatetoaddress", 1, ADDRESS)
        node.process.kill()
        self.assertEqual(node.wait_for_exit(), -9)

        node.start(SMALL_FILES)
        node.wait_until_ready()
        wait_until(lambda: node.rpc().call("getblockcount") == 700, what="the rebuilt chain's 700 blocks")
        self.assertEqual([node.rpc().call("getblockhash", height) for height in range(701)], hashes)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())


if __name__ == "__main__":
    unittest.main()
