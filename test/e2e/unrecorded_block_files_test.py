"""Block and undo files at numbers the node's block index records nothing in
(another node's, moved in while the node was stopped, or the node's own
stored after its index was last written) are moved aside at a plain start
and kept, never written over; the node makes its own files at those numbers,
so the numbering keeps no gap and a later -reindex reads every block. An
entry at a block file's name that is no regular file (a named pipe, a link
to nothing, a folder) is never waited on: -reindex names it and the way out."""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from framework import mining
from framework.chain_rpc import GENESIS_HASH
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_fault, start_with_holds
from framework.testcase import NodeTestCase, wait_until

ADDRESS = mining.P2WSH_TRUE_ADDRESS
# 64 KiB block files: a few hundred blocks fill several.
SMALL_FILES = ["-fastprune"]
# Pruned, with a budget the test's blocks never reach: nothing is pruned.
PRUNED = ["-prune=550"] + SMALL_FILES
FATAL = "Error: A fatal internal error occurred, see debug.log for details: "
INDEXES = ["-txindex", "-blockfilterindex=1", "-coinstatsindex"]
INDEX_NAMES = ("txindex", "basic block filter index", "coinstatsindex")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def block_files(blocks):
    return sorted(name for name in os.listdir(blocks) if name.startswith("blk") and name.endswith(".dat"))


class UnrecordedBlockFilesTest(NodeTestCase):
    def stopped_node_with_blocks(self, count):
        node = self.started_node(SMALL_FILES)
        node.rpc().call("generatetoaddress", count, ADDRESS)
        self.assertEqual(node.stop(), 0, node.stderr())
        return node

    def wait_for_imported_chain(self, node):
        """Waits until the started node has rebuilt its index and connected
        the chain of its block files: the saved mempool is loaded only after
        that."""
        wait_until(lambda: any("Reindexing finished" in line for line in node.log_lines()),
                   timeout=600, what="the end of the -reindex")
        wait_until(lambda: node.rpc().call("getmempoolinfo")["loaded"], timeout=600,
                   what="the chain connected after the -reindex")

    def assert_reindex_keeps(self, node, count):
        """A -reindex of the stopped node rebuilds a chain of `count` blocks
        from its block files, which a plain start then keeps. (The chain is
        connected after the node answers: waited for.)"""
        node.start(SMALL_FILES + ["-reindex"])
        node.wait_until_ready()
        self.wait_for_imported_chain(node)
        self.assertEqual(node.rpc().call("getblockcount"), count)
        self.assertEqual(node.stop(), 0, node.stderr())
        node.start(SMALL_FILES)
        node.wait_until_ready()
        wait_until(lambda: node.rpc().call("getmempoolinfo")["loaded"], timeout=600,
                   what="the chain connected after a plain start")
        self.assertEqual(node.rpc().call("getblockcount"), count)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())

    def wait_for_indexes_at(self, node, height):
        """Waits until each index of INDEXES is synced at `height`."""
        for name in INDEX_NAMES:
            wait_until(lambda: node.rpc().call("getindexinfo").get(name) == {"synced": True,
                                                                              "best_block_height": height},
                       timeout=600, what="%s synced at %d" % (name, height))

    def killed_right_after_a_rebuilds_wipe(self, count, fresh_copy=True):
        """A node of `count` blocks with its indexes, with `fresh_copy`
        copied (cp -a) to a new path, and started (there for the first time)
        with -reindex; killed after the rebuild wiped the block index and
        before the new one held anything (held as the new store opens its
        first log file: one the old store no longer has), and the marker of
        the rebuild removed, as the user does when told it cannot be read.
        The node and its block and undo files by name with their digests."""
        original = self.started_node(SMALL_FILES + INDEXES)
        if count:
            original.rpc().call("generatetoaddress", count, ADDRESS)
        self.wait_for_indexes_at(original, count)
        self.assertEqual(original.stop(), 0, original.stderr())
        # A second start moves the store past its first log file.
        original.start()
        original.wait_until_ready()
        self.assertEqual(original.stop(), 0, original.stderr())
        node = original
        if fresh_copy:
            copy = tempfile.mkdtemp(prefix="zarnock_e2e_copy_")
            self.addCleanup(shutil.rmtree, copy, True)
            subprocess.check_call(["cp", "-a", original.datadir + "/.", copy])
            node = self.new_node(SMALL_FILES + INDEXES, datadir=copy)
        index = os.path.join(node.netdir, "blocks", "index")
        self.assertNotIn("000003.log", os.listdir(index))
        hold = Hold("open", os.path.join("blocks", "index", "000003.log"), os.path.join(node.datadir, "gate"))
        start_with_holds(node, [hold], ["-reindex"], wait=False)
        hold.wait_held()
        self.assertTrue(any("Wiping LevelDB in " + index in line for line in node.log_lines()))
        node.send_signal(signal.SIGKILL)
        node.wait_for_exit()
        os.remove(os.path.join(node.netdir, "reindex-pending"))
        blocks = os.path.join(node.netdir, "blocks")
        files = {name: digest(os.path.join(blocks, name)) for name in os.listdir(blocks)
                 if name.startswith(("blk", "rev")) and name.endswith(".dat")}
        return node, files

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_plain_start_on_an_index_a_killed_rebuild_wiped_moves_nothing_and_gives_reindex(self):
        # The block index records no block, while the blocks folder holds
        # them: nothing tells the node's own files from another node's. The
        # start used to move them all aside (where no rebuild reads them),
        # then call the blocks folder missing, and the -reindex it gave came
        # up at height 0 with every index at 0. A fresh copy's first start
        # met it most often; its own folder in place meets it the same.
        for row in ("fresh copy", "in place"):
            with self.subTest(row=row):
                self.check_wiped_index_start_moves_nothing(fresh_copy=row == "fresh copy")

    def check_wiped_index_start_moves_nothing(self, fresh_copy):
        node, files = self.killed_right_after_a_rebuilds_wipe(300, fresh_copy)
        self.assertIn("blk00001.dat", files)
        blocks = os.path.join(node.netdir, "blocks")
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        stderr = node.stderr()
        self.assertIn("Error loading block database: this node's block index '%s' records no block, while the "
                      "blocks folder '%s' holds block files ('blk00000.dat', ...); nothing was moved or written "
                      "there. A rebuild of the block index (-reindex) stopped after it wiped the index leaves it "
                      "so, once the marker of that rebuild is removed. Start with -reindex to rebuild the block "
                      "index from these files, where they are." %
                      (os.path.join(blocks, "index"), blocks), stderr)
        self.assertNotIn("missing", stderr)
        self.assertEqual({name: digest(os.path.join(blocks, name)) for name in files}, files)
        self.assertEqual([name for name in os.listdir(blocks) if ".unrecorded" in name], [])
        self.assertFalse([line for line in node.log_lines() if "moved aside" in line])

        # The way out given: the chain and the indexes come back whole.
        node.start(["-reindex"])
        node.wait_until_ready()
        self.wait_for_imported_chain(node)
        self.assertEqual(node.rpc().call("getblockcount"), 300)
        self.wait_for_indexes_at(node, 300)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())
        # No block file was kept from the rebuild. The wiped index told no
        # undo file as the node's: the rebuild wrote the undo data again and
        # kept the old files aside whole.
        for name in os.listdir(blocks):
            if ".unrecorded" in name:
                self.assertTrue(name.startswith("rev"), name)
                self.assertEqual(digest(os.path.join(blocks, name)), files[name.split(".unrecorded")[0]], name)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_start_that_moved_files_aside_names_them_and_the_way_back_when_the_chain_tip_is_not_indexed(self):
        # A node of the genesis block alone: its first block file holds only
        # what a first start stores before the index's first write, so the
        # plain start on the wiped index moves it aside. The coins database's
        # best block is then in no index: the refusal used to call the
        # blocks folder missing and empty, with a way out that could not be
        # followed.
        node, files = self.killed_right_after_a_rebuilds_wipe(0)
        blocks = os.path.join(node.netdir, "blocks")
        self.assertEqual(sorted(files), ["blk00000.dat"])
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        stderr = node.stderr()
        first = os.path.join(blocks, "blk00000.dat")
        self.assertIn("Error initializing block database: this node's block index lacks block %s, the best block "
                      "of the coins database, and this start moved aside the block and undo files that the index "
                      "does not record: '%s' to '%s.unrecorded'. If they are this node's own (the index was wiped by a rebuild "
                      "that did not finish, say), rename each back to its name and start with -reindex to rebuild "
                      "the block index from them." % (GENESIS_HASH, first, first), stderr)
        self.assertNotIn("missing", stderr)
        self.assertNotIn("empty folder", stderr)
        # A rebuild of the chainstate alone is no way out: it reads no block
        # the index lacks, and writes a new first file at the moved one's name.
        self.assertIn("Please restart with -reindex to recover.", stderr)
        self.assertNotIn("-reindex-chainstate", stderr)
        self.assertEqual(digest(first + ".unrecorded"), files["blk00000.dat"])

        # The way back given.
        os.rename(first + ".unrecorded", first)
        node.start(["-reindex"])
        node.wait_until_ready()
        self.wait_for_imported_chain(node)
        self.assertEqual(node.rpc().call("getbestblockhash"), GENESIS_HASH)
        self.wait_for_indexes_at(node, 0)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_another_nodes_files_at_the_next_numbers_are_kept_aside_and_the_node_writes_its_own(self):
        other = self.stopped_node_with_blocks(800)
        node = self.stopped_node_with_blocks(300)
        other_blocks = os.path.join(other.netdir, "blocks")
        blocks = os.path.join(node.netdir, "blocks")
        self.assertEqual(block_files(blocks), ["blk00000.dat", "blk00001.dat"])
        self.assertIn("blk00003.dat", block_files(other_blocks))
        moved = {}
        for name in ("blk00002.dat", "rev00002.dat", "blk00003.dat", "rev00003.dat"):
            os.rename(os.path.join(other_blocks, name), os.path.join(blocks, name))
            moved[name] = digest(os.path.join(blocks, name))
        # One name already taken by something of the user's: the next one is
        # chosen, and the user's file is left as it is.
        taken = os.path.join(blocks, "blk00002.dat.unrecorded")
        with open(taken, "wb") as f:
            f.write(b"the user's")

        node.start(SMALL_FILES)
        node.wait_until_ready()
        node.rpc().call("generatetoaddress", 500, ADDRESS)
        self.assertEqual(node.rpc().call("getblockcount"), 800)
        lines = node.log_lines()
        self.assertEqual(block_files(blocks)[:4], ["blk00000.dat", "blk00001.dat", "blk00002.dat", "blk00003.dat"])
        for name, before in moved.items():
            aside = name + (".unrecorded.1" if name == "blk00002.dat" else ".unrecorded")
            self.assertEqual(digest(os.path.join(blocks, aside)), before, aside)
            contents = "blocks" if name.startswith("blk") else "undo data"
            warning = ("The blocks folder held '%s', which holds %s this node's block index does not record: it "
                       "was moved aside to '%s' and is kept there. It is another node's file, or %s this node "
                       "stored after its block index was last written, which it %s again. The node stores "
                       "its own file at that number." % (os.path.join(blocks, name), contents,
                                                          os.path.join(blocks, aside), contents,
                                                          "downloads" if name.startswith("blk")
                                                          else "writes as it connects those blocks"))
            self.assertTrue(any(warning in line for line in lines), warning)
        with open(taken, "rb") as f:
            self.assertEqual(f.read(), b"the user's")
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())

        # The numbering has no gap: a rebuild reads every block of the node's.
        self.assert_reindex_keeps(node, 800)

        # The other node takes its files back and has all its blocks.
        for name in moved:
            aside = name + (".unrecorded.1" if name == "blk00002.dat" else ".unrecorded")
            os.rename(os.path.join(blocks, aside), os.path.join(other_blocks, name))
        other.start(SMALL_FILES)
        other.wait_until_ready()
        wait_until(lambda: other.rpc().call("getblockcount") >= 800, timeout=600, what="the other node's chain")
        self.assertEqual(other.rpc().call("getblockcount"), 800)
        self.assertTrue(other.rpc().call("verifychain", 4, 0))
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_own_blocks_stored_after_the_last_index_write_are_kept_aside_after_a_kill(self):
        node = self.started_node(SMALL_FILES)
        blocks = os.path.join(node.netdir, "blocks")
        node.rpc().call("generatetoaddress", 100, ADDRESS)
        # Mined on until a new block file holds blocks; killed then, before
        # the block index records that file.
        while not os.path.exists(os.path.join(blocks, "blk00001.dat")):
            node.rpc().call("generatetoaddress", 20, ADDRESS)
        node.rpc().call("generatetoaddress", 5, ADDRESS)
        node.send_signal(signal.SIGKILL)
        node.wait_for_exit()
        killed = digest(os.path.join(blocks, "blk00001.dat"))

        node.start(SMALL_FILES)
        node.wait_until_ready()
        aside = os.path.join(blocks, "blk00001.dat.unrecorded")
        self.assertTrue(os.path.exists(aside), os.listdir(blocks))
        self.assertEqual(digest(aside), killed)
        node.rpc().call("generatetoaddress", 400, ADDRESS)
        count = node.rpc().call("getblockcount")
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assert_reindex_keeps(node, count)

    def test_own_files_after_a_lost_one_are_kept_aside_by_the_reindex_that_cannot_read_them(self):
        # The way out for a lost block file: -reindex rebuilds from the files
        # before it. The files after it are not read; new blocks used to be
        # written over them.
        node = self.stopped_node_with_blocks(800)
        blocks = os.path.join(node.netdir, "blocks")
        self.assertIn("blk00003.dat", block_files(blocks))
        os.remove(os.path.join(blocks, "blk00001.dat"))
        later = {name: digest(os.path.join(blocks, name))
                 for name in ("blk00002.dat", "rev00002.dat", "blk00003.dat", "rev00003.dat")}
        node.start(SMALL_FILES + ["-reindex"])
        node.wait_until_ready()
        self.wait_for_imported_chain(node)
        count = node.rpc().call("getblockcount")
        self.assertLess(count, 800)
        node.rpc().call("generatetoaddress", 800 - count, ADDRESS)
        self.assertIn("blk00003.dat", block_files(blocks))
        for name, before in later.items():
            self.assertEqual(digest(os.path.join(blocks, name + ".unrecorded")), before, name)
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assert_reindex_keeps(node, 800)

    def test_a_pruned_nodes_reindex_keeps_another_nodes_files_aside_instead_of_removing_them(self):
        other = self.stopped_node_with_blocks(800)
        node = self.started_node(["-prune=1"] + SMALL_FILES)
        node.rpc().call("generatetoaddress", 600, ADDRESS)
        self.assertGreater(node.rpc().call("pruneblockchain", 400), 0)
        self.assertEqual(node.stop(), 0, node.stderr())
        blocks = os.path.join(node.netdir, "blocks")
        self.assertNotIn("blk00000.dat", block_files(blocks))
        following = int(block_files(blocks)[-1][3:8]) + 1
        moved = {}
        for prefix in ("blk", "rev"):
            name = "%s%05d.dat" % (prefix, following)
            os.rename(os.path.join(other.netdir, "blocks", name), os.path.join(blocks, name))
            moved[name] = digest(os.path.join(blocks, name))

        # The rebuild of a pruned node removes its own block files (it cannot
        # read from the first one on); the other node's are not its own.
        node.start(["-prune=1", "-reindex"] + SMALL_FILES)
        node.wait_until_ready()
        wait_until(lambda: any("Reindexing finished" in line for line in node.log_lines()),
                   timeout=600, what="the end of the -reindex")
        for name, before in moved.items():
            aside = os.path.join(blocks, name + ".unrecorded")
            self.assertTrue(os.path.exists(aside), sorted(os.listdir(blocks)))
            self.assertEqual(digest(aside), before)
            contents = "blocks" if name.startswith("blk") else "undo data"
            warning = ("The blocks folder held '%s', which holds %s this node's block index did not record: it was "
                       "moved aside to '%s' and is kept there, not read by -reindex nor removed."
                       % (os.path.join(blocks, name), contents, aside))
            self.assertTrue(any(warning in line for line in node.log_lines()), warning)
        self.assertEqual(node.stop(), 0, node.stderr())

    def other_nodes_files_at_pruned_numbers(self, names):
        """A stopped pruned node and another stopped node, both without a key
        for their block files (so that no key tells their files apart), the
        other node's files `names` moved into the pruned node's blocks
        folder at numbers it has pruned: (node, other, {name: digest},
        the pruned node's tip)."""
        unkeyed = ["-blocksxor=0"] + SMALL_FILES
        other = self.started_node(unkeyed)
        other.rpc().call("generatetoaddress", 800, ADDRESS)
        self.assertEqual(other.stop(), 0, other.stderr())
        node = self.started_node(["-prune=1"] + unkeyed)
        node.rpc().call("generatetoaddress", 800, ADDRESS)
        self.assertGreater(node.rpc().call("pruneblockchain", 550), 0)
        tip = node.rpc().call("getbestblockhash")
        self.assertEqual(node.stop(), 0, node.stderr())
        blocks = os.path.join(node.netdir, "blocks")
        moved = {}
        for name in names:
            self.assertFalse(os.path.exists(os.path.join(blocks, name)), name)
            os.rename(os.path.join(other.netdir, "blocks", name), os.path.join(blocks, name))
            moved[name] = digest(os.path.join(blocks, name))
        return node, other, moved, tip

    def assert_kept_aside(self, node, moved, warning):
        blocks = os.path.join(node.netdir, "blocks")
        for name, before in moved.items():
            aside = os.path.join(blocks, name + ".unrecorded")
            self.assertTrue(os.path.exists(aside), sorted(os.listdir(blocks)))
            self.assertEqual(digest(aside), before)
            contents = "blocks" if name.startswith("blk") else "undo data"
            text = warning % {"path": os.path.join(blocks, name), "contents": contents, "aside": aside}
            self.assertTrue(any(text in line for line in node.log_lines()), text)

    def assert_reindex_keeps_them_for_the_other_node(self, node, other, moved, prune):
        """A -reindex of the pruned node (with `prune`) keeps the other
        node's files `moved` aside byte for byte, and the other node, given
        them back, has its 800 blocks and a sound chain."""
        node.start(prune + ["-blocksxor=0", "-reindex"] + SMALL_FILES)
        node.wait_until_ready()
        wait_until(lambda: any("Reindexing finished" in line for line in node.log_lines()),
                   timeout=600, what="the end of the -reindex")
        self.assert_kept_aside(node, moved, "The blocks folder held '%(path)s', which holds %(contents)s this "
                                            "node's block index did not record: it was moved aside to '%(aside)s' "
                                            "and is kept there, not read by -reindex nor removed.")
        self.assertEqual(node.stop(), 0, node.stderr())
        blocks = os.path.join(node.netdir, "blocks")
        for name in moved:
            os.rename(os.path.join(blocks, name + ".unrecorded"), os.path.join(other.netdir, "blocks", name))
        other.start(["-blocksxor=0"] + SMALL_FILES)
        other.wait_until_ready()
        self.assertEqual(other.rpc().call("getblockcount"), 800)
        self.assertTrue(other.rpc().call("verifychain", 4, 0))
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_another_nodes_files_at_a_pruned_number_are_kept_aside_by_a_plain_start(self):
        # The pruned node's start keeps the other node's files at a number it
        # has pruned, and has its own chain.
        node, _, moved, tip = self.other_nodes_files_at_pruned_numbers(["blk00000.dat", "rev00000.dat"])
        node.start(["-prune=1", "-blocksxor=0"] + SMALL_FILES)
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getbestblockhash"), tip)
        self.assert_kept_aside(node, moved, "The blocks folder held '%(path)s' at a number whose blocks this node "
                                            "has pruned: it was moved aside to '%(aside)s' and is kept there.")
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_another_nodes_files_at_pruned_numbers_are_kept_aside_by_a_pruned_reindex(self):
        # The rebuild of a pruned node would read a block file at its first
        # pruned number as its own (the other node's chain taken, the file
        # pruned later), and remove the ones past the first gap: they are
        # kept aside, and the other node has its chain back with them.
        names = ["blk00000.dat", "rev00000.dat", "blk00001.dat", "rev00001.dat"]
        node, other, moved, _ = self.other_nodes_files_at_pruned_numbers(names)
        self.assert_reindex_keeps_them_for_the_other_node(node, other, moved, ["-prune=1"])

    def test_another_nodes_files_at_a_pruned_number_are_kept_aside_by_the_reindex_back_to_unpruned_mode(self):
        # "-prune=0 -reindex", the way back to unpruned mode, would read the
        # other node's file at the first pruned number as the node's first.
        names = ["blk00000.dat", "rev00000.dat"]
        node, other, moved, _ = self.other_nodes_files_at_pruned_numbers(names)
        self.assert_reindex_keeps_them_for_the_other_node(node, other, moved, ["-prune=0"])
        self.assertFalse(any("Reindexing block file blk00000.dat" in line for line in node.log_lines()))

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_pruned_reindex_that_cannot_move_another_nodes_file_aside_keeps_it_and_refuses(self):
        # On a file system without the exclusive rename (nor hard links) the
        # other node's file at a pruned number cannot be moved aside: it is
        # kept where it is, never removed, and the start is refused with the
        # file and the way out named.
        names = ["blk00000.dat", "rev00000.dat"]
        node, other, moved, _ = self.other_nodes_files_at_pruned_numbers(names)
        start_with_fault(node, "no-exclusive-rename:/regtest/blocks/",
                         ["-prune=1", "-blocksxor=0", "-reindex"] + SMALL_FILES, wait=False)
        self.assertNotEqual(node.wait_for_exit(timeout=300), 0)
        blocks = os.path.join(node.netdir, "blocks")
        path = os.path.join(blocks, "blk00000.dat")
        self.assertRegex(node.stderr(), "'%s' holds blocks that this node's block index did not record, and it "
                         "cannot be moved aside \\(.+\\); -reindex would take it for the node's own. Move it "
                         "out of the blocks folder and start the node again" % path)
        self.assertFalse(any("it is removed for -reindex with -prune" in line for line in node.log_lines()))
        for name, before in moved.items():
            self.assertEqual(digest(os.path.join(blocks, name)), before, name)
        # The way out followed: the other node has its chain back with them.
        for name in names:
            os.rename(os.path.join(blocks, name), os.path.join(other.netdir, "blocks", name))
        other.start(["-blocksxor=0"] + SMALL_FILES)
        other.wait_until_ready()
        self.assertEqual(other.rpc().call("getblockcount"), 800)
        self.assertEqual(other.stop(), 0, other.stderr())

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_pruned_reindex_after_a_killed_one_keeps_another_nodes_files_aside(self):
        # A killed rebuild leaves no record of which files are the node's:
        # the rebuild that follows used to go by the numbering alone and
        # remove every undo file and the block files past a gap.
        other = self.stopped_node_with_blocks(800)
        other_blocks = os.path.join(other.netdir, "blocks")
        self.assertIn("blk00003.dat", block_files(other_blocks))
        for number in (2, 3):  # the next number, and one past it (a gap)
            with self.subTest(number=number):
                node = self.started_node(PRUNED)
                node.rpc().call("generatetoaddress", 300, ADDRESS)
                self.assertEqual(node.stop(), 0, node.stderr())
                blocks = os.path.join(node.netdir, "blocks")
                self.assertEqual(block_files(blocks), ["blk00000.dat", "blk00001.dat"])
                hold = Hold("open", "blk00001.dat", os.path.join(node.datadir, "gate"))
                start_with_holds(node, [hold], PRUNED + ["-reindex"], wait=False)
                hold.wait_held()
                node.wait_for_log("Reindexing block file blk00000.dat")
                node.send_signal(signal.SIGKILL)
                node.wait_for_exit()
                self.assertFalse(any("Reindexing finished" in line for line in node.log_lines()))

                moved = {}
                for prefix in ("blk", "rev"):
                    name = "%s%05d.dat" % (prefix, number)
                    os.rename(os.path.join(other_blocks, name), os.path.join(blocks, name))
                    moved[name] = digest(os.path.join(blocks, name))
                node.start(PRUNED + ["-reindex"])
                node.wait_until_ready()
                self.wait_for_imported_chain(node)
                self.assertEqual(node.rpc().call("getblockcount"), 300)
                lines = node.log_lines()
                for name, before in moved.items():
                    aside = os.path.join(blocks, name + ".unrecorded")
                    self.assertTrue(os.path.exists(aside), sorted(os.listdir(blocks)))
                    self.assertEqual(digest(aside), before, name)
                    told = ["The blocks folder held '%s'" % os.path.join(blocks, name),
                            "it was moved aside to '%s' and is kept there" % aside]
                    self.assertTrue(any(all(part in line for part in told) for line in lines), told)
                self.assertTrue(node.rpc().call("verifychain", 4, 0))
                self.assertEqual(node.stop(), 0, node.stderr())
                for name in moved:
                    os.rename(os.path.join(blocks, name + ".unrecorded"), os.path.join(other_blocks, name))
        # The other node has every block of its own back.
        other.start(SMALL_FILES)
        other.wait_until_ready()
        wait_until(lambda: other.rpc().call("getblockcount") >= 800, timeout=600, what="the other node's chain")
        self.assertTrue(other.rpc().call("verifychain", 4, 0))
        self.assertEqual(other.stop(), 0, other.stderr())

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_rebuild_killed_right_after_the_wipe_keeps_to_the_record_of_the_index_it_wiped(self):
        # Killed after the old index was wiped and before the rebuilt one
        # held anything: the start that takes the rebuild up again knows the
        # node's files by the record kept with the rebuild's marker, so
        # another node's files moved in meanwhile (both nodes without a key,
        # so that none tells their files apart) are kept aside, neither read
        # as the node's nor removed: unpruned at the next number, pruned at
        # a number the node pruned.
        unkeyed = ["-blocksxor=0"] + SMALL_FILES
        other = self.started_node(unkeyed)
        other.rpc().call("generatetoaddress", 800, ADDRESS)
        self.assertEqual(other.stop(), 0, other.stderr())
        for row, args, count, names in (("unpruned", unkeyed, 300, ("blk00002.dat", "rev00002.dat")),
                                        ("pruned", ["-prune=1"] + unkeyed, 800, ("blk00000.dat", "rev00000.dat"))):
            with self.subTest(row=row):
                node = self.started_node(args)
                node.rpc().call("generatetoaddress", count, ADDRESS)
                if row == "pruned":
                    self.assertGreater(node.rpc().call("pruneblockchain", 550), 0)
                tip = node.rpc().call("getbestblockhash")
                self.assertEqual(node.stop(), 0, node.stderr())
                blocks = os.path.join(node.netdir, "blocks")
                for name in names:
                    self.assertFalse(os.path.exists(os.path.join(blocks, name)), name)
                hold = Hold("mkdir", "blocks/index", os.path.join(node.datadir, "gate"))
                start_with_holds(node, [hold], args + ["-reindex"], wait=False)
                hold.wait_held()
                self.assertTrue(any("Wiping LevelDB in" in line for line in node.log_lines()))
                node.send_signal(signal.SIGKILL)
                node.wait_for_exit()
                self.assertFalse(os.path.exists(os.path.join(blocks, "index")))
                moved = {}
                for name in names:
                    shutil.copyfile(os.path.join(other.netdir, "blocks", name), os.path.join(blocks, name))
                    moved[name] = digest(os.path.join(blocks, name))
                node.start(args)
                node.wait_until_ready()
                self.wait_for_imported_chain(node)
                lines = node.log_lines()
                self.assertTrue(any("A rebuild of the block index was asked for and not yet begun; rebuilding"
                                    in line for line in lines))
                self.assertFalse([line for line in lines if "Reindexing block file %s" % names[0] in line])
                if row == "pruned":
                    # A pruned node downloads its chain again (no peer here):
                    # nothing of the other node's chain was read.
                    self.assertEqual(node.rpc().call("getblockcount"), 0)
                else:
                    self.assertEqual(node.rpc().call("getbestblockhash"), tip)
                self.assertTrue(node.rpc().call("verifychain", 4, 0))
                self.assertEqual(node.stop(), 0, node.stderr())
                for name, before in moved.items():
                    aside = os.path.join(blocks, name + ".unrecorded")
                    self.assertTrue(os.path.exists(aside), sorted(os.listdir(blocks)))
                    self.assertEqual(digest(aside), before, name)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_rebuild_marker_that_cannot_be_read_stops_the_start_with_the_way_out(self):
        # The marker holds the only record of the wiped index: one that is a
        # link (never written through: the user's file it leads to stays as
        # it is) or holds bytes that are no record stops the start, naming
        # it, instead of a rebuild that reads every file as the node's.
        node = self.stopped_node_with_blocks(300)
        tip_count = 300
        marker = os.path.join(node.netdir, "reindex-pending")
        users = os.path.join(node.datadir, "users-file")
        with open(users, "wb") as f:
            f.write(b"the user's own bytes\n")
        for row in ("link", "garbage"):
            with self.subTest(row=row):
                if row == "link":
                    os.symlink(users, marker)
                    node.start(SMALL_FILES + ["-reindex"])
                    why = "it is a link, not the node's own file"
                else:
                    hold = Hold("mkdir", "blocks/index", os.path.join(node.datadir, "gate-" + row))
                    start_with_holds(node, [hold], SMALL_FILES + ["-reindex"], wait=False)
                    hold.wait_held()
                    node.send_signal(signal.SIGKILL)
                    node.wait_for_exit()
                    with open(marker, "r+b") as f:
                        f.truncate(3)
                    node.start(SMALL_FILES)
                    why = None
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertIn("The rebuild of the block index an earlier start began is recorded in '%s', which "
                              "cannot be read (" % marker, node.stderr())
                self.assertIn("without that record the rebuild cannot tell this node's block and undo files from "
                              "another node's. Move any block or undo files that are not this node's out of '%s', "
                              "then remove '%s' and start with -reindex." % (os.path.join(node.netdir, "blocks"),
                                                                             marker), node.stderr())
                if why:
                    self.assertIn("cannot be read (%s)" % why, node.stderr())
                with open(users, "rb") as f:
                    self.assertEqual(f.read(), b"the user's own bytes\n")
                # The way out given.
                os.remove(marker)
                node.start(SMALL_FILES + ["-reindex"])
                node.wait_until_ready()
                self.wait_for_imported_chain(node)
                self.assertEqual(node.rpc().call("getblockcount"), tip_count)
                self.assertEqual(node.stop(), 0, node.stderr())

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_blocks_mined_while_a_rebuild_reads_keep_their_undo_data(self):
        # Blocks the node stores and connects while the rebuild reads the
        # files go to the first file past the ones it reads, with their
        # undo data: that undo file is the node's own (its own chain read
        # from the files then disconnects those blocks with it), never moved
        # aside as one the wiped index did not record.
        node = self.stopped_node_with_blocks(300)
        blocks = os.path.join(node.netdir, "blocks")
        self.assertEqual(block_files(blocks), ["blk00000.dat", "blk00001.dat"])
        hold = Hold("open", "blk00001.dat", os.path.join(node.datadir, "gate"))
        start_with_holds(node, [hold], SMALL_FILES + ["-reindex"], wait=False)
        hold.wait_held()
        node.wait_until_ready()
        node.rpc().call("generatetoaddress", 3, ADDRESS)
        self.assertTrue(os.path.exists(os.path.join(blocks, "rev00002.dat")))
        hold.release()
        self.wait_for_imported_chain(node)
        self.assertEqual(node.rpc().call("getblockcount"), 300)
        self.assertFalse(os.path.exists(os.path.join(blocks, "rev00002.dat.unrecorded")), sorted(os.listdir(blocks)))
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertNotIn("fatal internal error", node.stderr())
        node.start(SMALL_FILES)
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 300)
        self.assertEqual(node.stop(), 0, node.stderr())

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_rebuild_resumed_after_a_kill_and_a_stop_keeps_to_the_record_of_the_index_it_wiped(self):
        # The -reindex wiped a complete index and was killed while it read;
        # another node's files were then moved in at the next number. The
        # rebuild resumed by a plain start (stopped cleanly while it reads)
        # and by -reindex again keeps them aside before it reads any file,
        # and the node's own undo files stay its own after the rebuild.
        other = self.stopped_node_with_blocks(800)
        other_blocks = os.path.join(other.netdir, "blocks")
        node = self.stopped_node_with_blocks(300)
        blocks = os.path.join(node.netdir, "blocks")
        self.assertEqual(block_files(blocks), ["blk00000.dat", "blk00001.dat"])
        own_undo = sorted(name for name in os.listdir(blocks) if name.startswith("rev"))
        self.assertEqual(own_undo, ["rev00000.dat", "rev00001.dat"])
        own_digests = {name: digest(os.path.join(blocks, name)) for name in own_undo}

        hold = Hold("open", "blk00001.dat", os.path.join(node.datadir, "gate1"))
        start_with_holds(node, [hold], SMALL_FILES + ["-reindex"], wait=False)
        hold.wait_held()
        node.wait_for_log("Reindexing block file blk00000.dat")
        node.send_signal(signal.SIGKILL)
        node.wait_for_exit()
        moved = {}
        for name in ("blk00002.dat", "rev00002.dat"):
            os.rename(os.path.join(other_blocks, name), os.path.join(blocks, name))
            moved[name] = digest(os.path.join(blocks, name))

        def assert_kept_aside():
            for name, before in moved.items():
                aside = os.path.join(blocks, name + ".unrecorded")
                self.assertFalse(os.path.exists(os.path.join(blocks, name)), sorted(os.listdir(blocks)))
                self.assertTrue(os.path.exists(aside), sorted(os.listdir(blocks)))
                self.assertEqual(digest(aside), before, name)
            self.assertFalse(any("Reindexing block file blk00002.dat" in line
                                 for line in node.log_lines(all_runs=True)))

        # Resumed by a plain start, and stopped cleanly while it reads.
        hold = Hold("open", "blk00001.dat", os.path.join(node.datadir, "gate2"))
        start_with_holds(node, [hold], SMALL_FILES, wait=False)
        hold.wait_held()
        node.wait_for_log("Reindexing block file blk00000.dat")
        text = ("The blocks folder held '%s', which holds blocks this node's block index did not record: it was "
                "moved aside to '%s' and is kept there, not read by -reindex nor removed."
                % (os.path.join(blocks, "blk00002.dat"), os.path.join(blocks, "blk00002.dat.unrecorded")))
        self.assertTrue(any(text in line for line in node.log_lines()), text)
        assert_kept_aside()
        node.wait_until_ready()
        node.rpc().call("stop")
        hold.release()
        self.assertEqual(node.wait_for_exit(timeout=300), 0, node.stderr())
        self.assertFalse(any("Reindexing finished" in line for line in node.log_lines()))

        # Begun again with -reindex, now to its end.
        node.start(SMALL_FILES + ["-reindex"])
        node.wait_until_ready()
        self.wait_for_imported_chain(node)
        self.assertEqual(node.rpc().call("getblockcount"), 300)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())
        assert_kept_aside()
        # No copy of the node's own undo data was put aside in any round.
        for name, before in own_digests.items():
            self.assertFalse([entry for entry in os.listdir(blocks) if entry.startswith(name + ".")],
                             sorted(os.listdir(blocks)))
            self.assertTrue(os.path.exists(os.path.join(blocks, name)), name)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_another_nodes_undo_file_at_a_number_without_undo_data_is_kept_aside_by_a_reindex(self):
        # Killed at its first open of rev00002.dat: the node has blocks in
        # blk00002.dat and no undo file there. The rebuilt index records no
        # undo data at all, and the other node's undo file moved in at that
        # number used to be taken for the node's own and written over as the
        # chain connected.
        other = self.stopped_node_with_blocks(800)
        other_blocks = os.path.join(other.netdir, "blocks")
        node = self.new_node(SMALL_FILES)
        blocks = os.path.join(node.netdir, "blocks")
        hold = Hold("open", "rev00002.dat", os.path.join(node.datadir, "gate"))
        hold.start(node)
        mined = []

        def mine():
            # One block a call: every call that returns was connected; the
            # one held never returns.
            try:
                while True:
                    mined.extend(node.rpc().call("generatetoaddress", 1, ADDRESS))
            except Exception:
                pass

        miner = threading.Thread(target=mine, daemon=True)
        miner.start()
        hold.wait_held()
        node.send_signal(signal.SIGKILL)
        node.wait_for_exit()
        miner.join()
        self.assertIn("blk00002.dat", block_files(blocks))
        self.assertNotIn("rev00002.dat", os.listdir(blocks))

        name = "rev00002.dat"
        os.rename(os.path.join(other_blocks, name), os.path.join(blocks, name))
        before = digest(os.path.join(blocks, name))
        node.start(SMALL_FILES + ["-reindex"])
        node.wait_until_ready()
        self.wait_for_imported_chain(node)
        # Every block connected before the kill, and the held one when its
        # bytes reached the block file.
        self.assertIn(node.rpc().call("getblockcount"), (len(mined), len(mined) + 1))
        self.assertEqual(node.rpc().call("getblockhash", len(mined)), mined[-1])
        aside = os.path.join(blocks, name + ".unrecorded")
        self.assertTrue(os.path.exists(aside), sorted(os.listdir(blocks)))
        self.assertEqual(digest(aside), before)
        warning = ("The blocks folder held '%s', which holds undo data this node's block index does not record: "
                   "it was moved aside to '%s' and is kept there." % (os.path.join(blocks, name), aside))
        self.assertTrue(any(warning in line for line in node.log_lines()), warning)
        # The node's own undo data, written afresh, takes its chain back.
        node.rpc().call("generatetoaddress", 100, ADDRESS)
        tip = node.rpc().call("getblockcount")
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        block = node.rpc().call("getblockhash", 10)
        node.rpc().call("invalidateblock", block)
        self.assertEqual(node.rpc().call("getblockcount"), 9)
        node.rpc().call("reconsiderblock", block)
        self.assertEqual(node.rpc().call("getblockcount"), tip)
        self.assertEqual(node.stop(), 0, node.stderr())

        # The other node takes its undo file back and reads all of it.
        os.rename(aside, os.path.join(other_blocks, name))
        other.start(SMALL_FILES)
        other.wait_until_ready()
        self.assertEqual(other.rpc().call("getblockcount"), 800)
        self.assertTrue(other.rpc().call("verifychain", 4, 0))
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_a_clean_nodes_reindex_moves_none_of_its_own_files_aside(self):
        # The rebuilt index records no undo data until the chain connects
        # again: the node's undo files used to be taken for unrecorded ones,
        # one more kept copy at every -reindex.
        node = self.stopped_node_with_blocks(700)
        blocks = os.path.join(node.netdir, "blocks")
        self.assertIn("rev00002.dat", os.listdir(blocks))
        for _ in range(2):
            self.assert_reindex_keeps(node, 700)
        self.assertEqual([name for name in os.listdir(blocks) if ".unrecorded" in name], [])
        self.assertFalse([line for line in node.log_lines(all_runs=True) if "moved aside" in line])
        # The undo data written again is whole: the chain is taken back and
        # connected again with it.
        node.start(SMALL_FILES)
        node.wait_until_ready()
        block = node.rpc().call("getblockhash", 301)
        node.rpc().call("invalidateblock", block)
        self.assertEqual(node.rpc().call("getblockcount"), 300)
        node.rpc().call("reconsiderblock", block)
        self.assertEqual(node.rpc().call("getblockcount"), 700)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_an_entry_that_is_no_block_file_stops_a_reindex_with_its_kind_and_the_way_out(self):
        # A named pipe used to hold the rebuild in its open for good.
        removable = (", and start the node again. If no block file of this node's has this number, move it "
                     "away and start the node again: no block file follows it")
        cases = [
            ("a named pipe", os.mkfifo,
             "it is a named pipe, not a block file; nothing was read from it. If this node has a block file of "
             "this number, move it away and put this node's block file in its place" + removable),
            ("a link to nothing", lambda path: os.symlink(path + ".gone", path),
             "it is a symbolic link to '{path}.gone', where there is no file, not a block file; nothing was read "
             "from it. If this node has a block file of this number, put this node's block file back at "
             "'{path}.gone' (where the link leads) or in place of the link" + removable),
            ("a folder", os.mkdir,
             "it is a folder, not a block file; nothing was read from it. If this node has a block file of this "
             "number, move it away and put this node's block file in its place" + removable),
        ]
        for kind, make, cause in cases:
            with self.subTest(kind=kind):
                node = self.stopped_node_with_blocks(300)
                blocks = os.path.join(node.netdir, "blocks")
                path = os.path.join(blocks, "blk00002.dat")
                make(path)
                node.start(SMALL_FILES + ["-reindex"])
                # Bounds a hang only: the refusal comes at once.
                self.assertNotEqual(node.wait_for_exit(timeout=300), 0)
                text = FATAL + "Failed to open block file %s for reindexing: %s" % (path, cause.format(path=path))
                self.assertIn(text, node.stderr())
                # Followed: nothing of the node's has that number.
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.remove(path)
                self.assert_reindex_keeps(node, 300)

    def test_a_link_to_nothing_in_the_middle_is_told_with_a_way_out_that_keeps_the_later_blocks(self):
        node = self.stopped_node_with_blocks(800)
        blocks = os.path.join(node.netdir, "blocks")
        self.assertIn("blk00003.dat", block_files(blocks))
        path = os.path.join(blocks, "blk00001.dat")
        # The file went with a disk that is not there now; its link is left.
        elsewhere = os.path.join(node.datadir, "disk", "blk00001.dat")
        os.makedirs(os.path.dirname(elsewhere))
        os.rename(path, os.path.join(node.datadir, "kept_blk00001.dat"))
        os.symlink(elsewhere, path)
        node.start(SMALL_FILES + ["-reindex"])
        self.assertNotEqual(node.wait_for_exit(timeout=300), 0)
        self.assertIn(FATAL + "Failed to open block file %s for reindexing: it is a symbolic link to '%s', where "
                      "there is no file, not a block file; nothing was read from it. If this node has a block "
                      "file of this number, put this node's block file back at '%s' (where the link leads) or in "
                      "place of the link, and start the node again. Do not only remove it: the files are read in "
                      "their order up to the first number without one, so 'blk00002.dat' and the files after it "
                      "would not be read" % (path, elsewhere, elsewhere), node.stderr())
        # Followed: the file put back where the link leads.
        os.rename(os.path.join(node.datadir, "kept_blk00001.dat"), elsewhere)
        self.assert_reindex_keeps(node, 800)


if __name__ == "__main__":
    unittest.main()
