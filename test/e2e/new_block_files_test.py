"""A new block file is made only at a number no file has: blocks the node
stores while -reindex reads its block files back (mined, or from a peer) go
into a file of their own, so the files the rebuild has not read yet keep
every block; and block files in the folder that the block index records
nothing in (another node's, moved in while the node was stopped) are left
as they are."""

import hashlib
import os
import shutil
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


class UnknownBlockFilesTest(NodeTestCase):
    def test_block_files_the_index_does_not_know_are_never_written(self):
        # Another node's later block and undo files, moved into this node's
        # blocks folder while both were stopped, sit at the numbers this
        # node would take next: its new blocks go past them, and their
        # bytes stay as they were.
        other = self.started_node(SMALL_FILES)
        other.rpc().call("generatetoaddress", 700, ADDRESS)
        self.assertEqual(other.stop(), 0, other.stderr())
        node = self.started_node(SMALL_FILES)
        node.rpc().call("generatetoaddress", 100, ADDRESS)
        self.assertEqual(node.stop(), 0, node.stderr())
        blocks = os.path.join(node.netdir, "blocks")
        self.assertEqual(sorted(n for n in os.listdir(blocks) if n.startswith("blk")), ["blk00000.dat"])
        moved = {}
        for name in ("blk00001.dat", "rev00001.dat", "blk00002.dat", "rev00002.dat"):
            shutil.copyfile(os.path.join(other.netdir, "blocks", name), os.path.join(blocks, name))
            with open(os.path.join(blocks, name), "rb") as f:
                moved[name] = hashlib.sha256(f.read()).hexdigest()

        node.start(SMALL_FILES)
        node.wait_until_ready()
        node.rpc().call("generatetoaddress", 400, ADDRESS)
        self.assertEqual(node.rpc().call("getblockcount"), 500)
        for name, digest in moved.items():
            with open(os.path.join(blocks, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
        self.assertTrue(any("The blocks folder holds blk00001.dat or rev00001.dat, which this node's block index "
                            "records no blocks in: it is left as it is" in line for line in node.log_lines()))
        self.assertTrue(os.path.exists(os.path.join(blocks, "blk00003.dat")))
        self.assertEqual(node.stop(), 0, node.stderr())

        node.start(SMALL_FILES)
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 500)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())


if __name__ == "__main__":
    unittest.main()
