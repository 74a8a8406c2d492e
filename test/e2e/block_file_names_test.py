"""Block, undo and filter files with more than one name (hard links): a node
never writes a file it shares with another node or with a linked copy of its
folder, and says which file and why; a linked copy made of a running node's
folder does not keep that node from writing and flushing its blocks. Block
write failures name the file and the cause, and a start that finds no block
index names the blocks folder and the ways out."""

import hashlib
import os
import re
import signal
import shutil
import subprocess
import tempfile
import unittest

from framework import mining
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_fault, start_with_holds
from framework.rpc import RpcError
from framework.testcase import NodeTestCase, wait_until

ADDRESS = mining.P2WSH_TRUE_ADDRESS

START_REFUSAL = ("Cannot use the %s '%s': it has %d names (hard links): the folder was copied with its files "
                 "linked (as cp -al does), or another node's file was linked in, so it is another node's or "
                 "copy's file too, and what this node writes would change that one's; nothing is written "
                 "there. Copy the folder again without linking (cp -a), or remove the linked copy, and start "
                 "again.")

WRITE_REFUSAL = ("cannot write %s: it has %d names (hard links): another node, or a copy of the folder made "
                 "with its files linked (as cp -al makes), shares it, and what this node writes would change "
                 "that one's file too; nothing was written to it. Copy the folder again without linking "
                 "(cp -a), or remove the linked copy")

FATAL = "Error: A fatal internal error occurred, see debug.log for details: "

PRUNE = ["-prune=1", "-fastprune"]

# The way out for a block or undo file lost on a node that has pruned, after
# "Put it back at '<path>": -reindex would remove the block files there.
PLAIN_START = ("' and start the node again without -reindex: the node then has its blocks as of its last flush "
               "to disk, and the blocks after that come again from its peers. This node has pruned blocks: "
               "-reindex would remove all its block files and download the whole chain again from peers")


def files_of(folder):
    """Each regular file below `folder`: its inode and content hash."""
    state = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                state[os.path.relpath(path, folder)] = (os.lstat(path).st_ino, hashlib.sha256(f.read()).hexdigest())
    return state


# How a blocks folder moved away while the node ran is started again once
# moved back: its block index could not record the newest blocks, so they
# are read back from the files, unless the node pruned its first files.
REINDEX_AFTER_MOVE_BACK = (" with -reindex (the block index in that folder could not record the newest blocks: -reindex "
                           "reads every block back from the files)")
PLAIN_AFTER_MOVE_BACK = (" without -reindex (this node has pruned its first block files, so -reindex would remove the "
                         "block files left and download the whole chain again: the plain start has the blocks as of "
                         "its last flush to disk, and those after it come again from its peers)")

class BlockFileNamesTest(NodeTestCase):
    def stopped_node_with_blocks(self, count, extra_args=None):
        node = self.started_node(extra_args)
        node.rpc().call("generatetoaddress", count, ADDRESS)
        self.assertEqual(node.stop(), 0, node.stderr())
        return node

    def pruned_node(self, extra_args=None):
        """A running node that mined 600 blocks and pruned those below 400
        (the first block files removed); its tip."""
        node = self.started_node(PRUNE + list(extra_args or []))
        node.rpc().call("generatetoaddress", 600, ADDRESS)
        if "-blockfilterindex" in (extra_args or []):
            wait_until(lambda: node.rpc().call("getindexinfo")["basic block filter index"]["synced"],
                       what="the filter index at the tip")
        self.assertGreater(node.rpc().call("pruneblockchain", 400), 0)
        self.assertFalse(os.path.exists(os.path.join(node.netdir, "blocks", "blk00000.dat")))
        return node, node.rpc().call("getbestblockhash")

    def assert_has_the_chain(self, node, count, tip):
        """The started node has `count` blocks, `tip` at height 600 among
        them, and goes on."""
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), count)
        self.assertEqual(node.rpc().call("getblockhash", 600), tip)
        self.assertTrue(node.rpc().call("verifychain", 4, 100))
        node.rpc().call("generatetoaddress", 5, ADDRESS)
        self.assertEqual(node.rpc().call("getblockcount"), count + 5)
        self.assertEqual(node.stop(), 0, node.stderr())

    def assert_refused_at_start(self, node, text, extra_args=None):
        node.start(extra_args)
        self.assertNotEqual(node.wait_for_exit(), 0)
        self.assertIn(text, node.stderr())

    def test_a_linked_copy_with_fresh_lock_files_and_its_original_are_refused_at_start(self):
        # The user copies a stopped node's folder with cp -al and replaces the
        # copy's lock files by fresh ones, so that they have one name: the
        # block files stay shared, and neither node writes them.
        original = self.stopped_node_with_blocks(5)
        before = files_of(original.netdir)
        copy = self.new_node()
        subprocess.run(["cp", "-al", original.netdir, copy.netdir], check=True)
        for name in (".lock", os.path.join("blocks", ".lock"), "debug.log"):
            os.remove(os.path.join(copy.netdir, name))
        open(os.path.join(copy.netdir, "blocks", ".lock"), "w").close()

        for node in (copy, original):
            with self.subTest(node="copy" if node is copy else "original"):
                self.assert_refused_at_start(
                    node, START_REFUSAL % ("block file", os.path.join(node.netdir, "blocks", "blk00000.dat"), 2))
                self.assertEqual(files_of(original.netdir), before)

        # The linked copy removed, the original starts on its blocks.
        shutil.rmtree(copy.netdir)
        original.start()
        original.wait_until_ready()
        self.assertEqual(original.rpc().call("getblockcount"), 5)
        self.assertEqual(original.stop(), 0, original.stderr())

    def test_hard_links_of_another_nodes_files_at_a_fresh_nodes_names_are_refused_at_start(self):
        other = self.stopped_node_with_blocks(3, ["-blockfilterindex"])
        for kind, relative in (("undo file", os.path.join("blocks", "rev00000.dat")),
                               ("filter file", os.path.join("indexes", "blockfilter", "basic", "fltr00000.dat"))):
            with self.subTest(kind=kind):
                before = files_of(other.netdir)
                fresh = self.new_node(["-blockfilterindex"])
                name = os.path.join(fresh.netdir, relative)
                os.makedirs(os.path.dirname(name))
                os.link(os.path.join(other.netdir, relative), name)
                self.assert_refused_at_start(fresh, START_REFUSAL % (kind, name, 2))
                self.assertEqual(files_of(other.netdir), before)

    def test_a_linked_copy_of_the_running_node_leaves_it_writing_and_flushing_its_blocks(self):
        # A cp -al of a running node's folder (a quick backup) gives its
        # files a second name: the node still writes and flushes the files
        # it holds, both those it made in this run and those of an earlier
        # run it judged at its start, and keeps its blocks once the copy is
        # removed.
        for row, restart in (("files made by this run", False), ("files of an earlier run", True)):
            with self.subTest(row=row):
                node = self.started_node()
                node.rpc().call("generatetoaddress", 3, ADDRESS)
                if restart:
                    self.assertEqual(node.stop(), 0, node.stderr())
                    node.start()
                    node.wait_until_ready()
                backup = tempfile.mkdtemp(prefix="zarnock_e2e_backup_")
                self.addCleanup(shutil.rmtree, backup, True)
                subprocess.run(["cp", "-al", node.netdir, os.path.join(backup, "regtest")], check=True)
                hashes = node.rpc().call("generatetoaddress", 2, ADDRESS)
                self.assertEqual(node.rpc().call("getblockcount"), 5)
                self.assertEqual(node.stop(), 0, node.stderr())
                log = "\n".join(node.log_lines())
                self.assertNotIn("Unable to open file", log)
                self.assertNotIn("Failed to flush", log)

                shutil.rmtree(backup)
                node.start()
                node.wait_until_ready()
                self.assertEqual(node.rpc().call("getblockcount"), 5)
                self.assertEqual(node.rpc().call("getbestblockhash"), hashes[-1])
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_hard_link_at_a_running_nodes_next_file_name_is_not_written(self):
        # A fresh running node has written its genesis block only; a second
        # name of another node's file is put at the name of the next file it
        # writes. The block that would go there is not accepted, the RPC
        # error and the fatal error name the file and the cause, the node
        # stops, and the other node's file is unchanged.
        other = self.stopped_node_with_blocks(3)
        for row, theirs, ours, blocks, extra, what in (
                ("undo file", "rev00000.dat", "rev00000.dat", 1, [], "Failed to write undo data: "),
                # 64 KiB block files: a few hundred blocks fill the first.
                ("block file", "blk00000.dat", "blk00001.dat", 600, ["-fastprune"], "Failed to write block: ")):
            with self.subTest(row=row):
                node = self.started_node(extra)
                other_file = os.path.join(other.netdir, "blocks", theirs)
                name = os.path.join(node.netdir, "blocks", ours)
                before = files_of(other.netdir)
                os.link(other_file, name)
                with self.assertRaises(RpcError) as ctx:
                    node.rpc().call("generatetoaddress", blocks, ADDRESS)
                cause = what + WRITE_REFUSAL % (name, 2)
                self.assertEqual(ctx.exception.message, "ProcessNewBlock, block not accepted: " + cause)
                self.assertNotEqual(node.wait_for_exit(), 0)
                self.assertIn(FATAL + cause + "\n", node.stderr())
                self.assertTrue(any("Unable to open file %s: it has 2 names (hard links)" % name in line
                                    for line in node.log_lines()))
                self.assertEqual(files_of(other.netdir), before)

    def test_a_hard_link_of_the_running_nodes_own_file_at_its_next_name_is_not_written(self):
        # The user gives the running node's own current block file a second
        # name at the next block file's name. At the roll-over the node does
        # not write its blocks over the ones it holds: the block is refused
        # with a text naming both files, the node stops, and once the extra
        # name is removed it starts with every block it had, all readable.
        node = self.started_node(["-fastprune"])
        node.rpc().call("generatetoaddress", 10, ADDRESS)
        own = os.path.join(node.netdir, "blocks", "blk00000.dat")
        name = os.path.join(node.netdir, "blocks", "blk00001.dat")
        os.link(own, name)
        with self.assertRaises(RpcError) as ctx:
            # 64 KiB block files: a few hundred blocks fill the first.
            for _ in range(60):
                node.rpc().call("generatetoaddress", 10, ADDRESS)
        cause = ("Failed to write block: cannot write %s: it is this node's %s under a second name (a link made "
                 "to it); nothing was written to it. Remove the name '%s'" % (name, own, name))
        self.assertEqual(ctx.exception.message, "ProcessNewBlock, block not accepted: " + cause)
        self.assertNotEqual(node.wait_for_exit(), 0)
        self.assertIn(FATAL + cause + "\n", node.stderr())

        # A start with the second name still there is refused, and the text
        # tells which name to remove: the one the user made.
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Error: Cannot use the block file '%s': it is a second name of this node's block file '%s' "
                      "in its own blocks folder (a link made to it there, not a copy of the folder), and holds "
                      "nothing of its own. Remove the name '%s' (keep '%s': it holds this node's data) and "
                      "start again.\n" % (name, own, name, own), node.stderr())

        os.remove(name)
        node.start()
        node.wait_until_ready()
        count = node.rpc().call("getblockcount")
        self.assertGreater(count, 10)
        for height in range(count + 1):
            node.rpc().call("getblock", node.rpc().call("getblockhash", height), 0)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_the_running_nodes_block_file_moved_away_is_not_made_anew(self):
        # The user moves the running node's current block file away. The next
        # block is not written into a new file at its name (which would hold
        # only the new blocks, past a hole, and lose the ones moved away):
        # the write is refused with the file, what it held and the way out,
        # the node stops, and nothing is made at the name. Put back, and
        # started with -reindex as the text says, the node has every block it
        # had, all readable, though its index on disk never recorded them
        # (the stop cannot flush without the file).
        node = self.started_node(["-fastprune"])
        node.rpc().call("generatetoaddress", 20, ADDRESS)
        # What the node wrote to the file: each block with its 8-byte header.
        held = sum(node.rpc().call("getblock", node.rpc().call("getblockhash", height), 1)["size"] + 8
                   for height in range(21))
        own = os.path.join(node.netdir, "blocks", "blk00000.dat")
        moved = os.path.join(node.datadir, "moved_blk.dat")
        os.rename(own, moved)
        with self.assertRaises(RpcError) as ctx:
            node.rpc().call("generatetoaddress", 5, ADDRESS)
        cause = ("Failed to write block: cannot write %s: it was removed or moved away while the node ran (it held "
                 "%d bytes of this node's blocks); nothing was written. Put it back at '%s' and start the node "
                 "again with -reindex (without the file the node could not record its newest blocks in its block "
                 "index; -reindex reads every block back from the files)" % (own, held, own))
        self.assertEqual(ctx.exception.message, "ProcessNewBlock, block not accepted: " + cause)
        self.assertNotEqual(node.wait_for_exit(), 0)
        self.assertIn(FATAL + cause + "\n", node.stderr())
        self.assertFalse(os.path.lexists(own), "nothing is made at the name")

        os.rename(moved, own)
        node.start(["-fastprune", "-reindex"])
        node.wait_until_ready()
        # The rebuild goes on after the node answers.
        wait_until(lambda: node.rpc().call("getblockcount") == 20, what="the rebuilt chain's 20 blocks")
        node.stop()
        node.start(["-fastprune"])
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 20)
        for height in range(21):
            node.rpc().call("getblock", node.rpc().call("getblockhash", height), 0)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        node.rpc().call("generatetoaddress", 5, ADDRESS)
        self.assertEqual(node.rpc().call("getblockcount"), 25)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_store_folder_moved_away_while_the_node_ran_stops_its_writes_until_moved_back(self):
        # A "backup while running": the user moves the running node's blocks
        # folder (or its chainstate) away and puts a copy (cp -a) at its name.
        # The node writes no new file, no flush and no batch there: the write
        # that would is refused with a text naming the folder, where it is
        # now and the way out, and the node stops. Following the way out (the
        # copy moved aside, the folder moved back), the node comes up with
        # every block it stored, all readable: with the blocks folder moved,
        # its block index could not record the blocks stored since its last
        # flush, and the way out's -reindex reads them back from the files;
        # with the chainstate moved, the block index recorded them before
        # the coins were refused.
        for folder, mined, refused_by, start, count in (
                # 64 KiB block files: the next file's roll-over flushes the
                # old one within a few hundred blocks.
                ("blocks", 600, "Flushing block file to disk failed: cannot write %s: %s.", ["-reindex"], None),
                # The coins are written only at a flush: the stop's.
                ("chainstate", 10, "System error while flushing: Fatal LevelDB error: IO error: %.0s%s", [], 30)):
            with self.subTest(folder=folder):
                node = self.started_node(["-fastprune"])
                node.rpc().call("generatetoaddress", 20, ADDRESS)
                # Scanning the coins writes them all to disk first: the
                # node's folders on disk hold the 20 blocks.
                node.rpc().call("scantxoutset", "start", ["addr(%s)" % ADDRESS])
                hashes = [node.rpc().call("getblockhash", height) for height in range(21)]
                place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_moved_"))
                self.addCleanup(shutil.rmtree, place, True)
                own = os.path.join(node.netdir, folder)
                moved = os.path.join(place, folder + ".bak")
                os.rename(own, moved)
                subprocess.run(["cp", "-a", moved, own], check=True)
                copy_before = files_of(own)

                if folder == "blocks":
                    with self.assertRaises(RpcError):
                        node.rpc().call("generatetoaddress", mined, ADDRESS)
                else:
                    node.rpc().call("generatetoaddress", mined, ADDRESS)
                    node.rpc().call("stop")
                self.assertNotEqual(node.wait_for_exit(), 0)
                cause = ("the folder '%s' was replaced while the node ran: this node's folder is at '%s' now and "
                         "holds its data up to now, and the node writes nothing more there. Stop the node, move "
                         "what is at '%s' out of the way (a copy put there is not what the node wrote), move '%s' "
                         "back to '%s' and start it again" % (own, moved, own, moved, own))
                if folder == "blocks":
                    cause += REINDEX_AFTER_MOVE_BACK
                text = refused_by % (os.path.join(moved, "blk00000.dat"), cause)
                self.assertIn(FATAL + text + "\n", node.stderr())
                self.assertEqual(files_of(own), copy_before, "the copy at the name is not written")

                # The blocks the node stored since the move, before the
                # refusal: each block's line in the log.
                stored = max(int(line.split(" height=")[1].split()[0]) for line in node.log_lines()
                             if ": new best=" in line and " height=" in line)
                self.assertGreater(stored, 20)
                if count is None:
                    count = stored
                shutil.rmtree(own)
                os.rename(moved, own)
                node.start(["-fastprune"] + start)
                node.wait_until_ready()
                # The blocks stored but not yet connected are connected after
                # the node answers.
                wait_until(lambda: node.rpc().call("getblockcount") == count, what="%d blocks" % count, timeout=600)
                for height in range(21):
                    self.assertEqual(node.rpc().call("getblockhash", height), hashes[height])
                for height in range(count + 1):
                    node.rpc().call("getblock", node.rpc().call("getblockhash", height), 0)
                self.assertTrue(node.rpc().call("verifychain", 4, 0))
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_blocks_folder_moved_away_is_started_as_its_files_allow(self):
        # A node that prunes but has not pruned yet has every block file: the
        # way out's -reindex reads every block back. One that pruned its
        # first files is told the plain start (its -reindex would remove the
        # files left), which keeps the blocks of its last flush (the prune's).
        for pruned in (False, True):
            with self.subTest(pruned=pruned):
                if pruned:
                    node, tip = self.pruned_node()
                else:
                    node = self.started_node(PRUNE)
                    node.rpc().call("generatetoaddress", 200, ADDRESS)
                    tip = node.rpc().call("getblockhash", 200)
                own = os.path.join(node.netdir, "blocks")
                moved = os.path.join(node.datadir, "blocks.moved")
                os.rename(own, moved)
                with self.assertRaises(RpcError):
                    node.rpc().call("generatetoaddress", 600, ADDRESS)
                self.assertNotEqual(node.wait_for_exit(), 0)
                stored = max(int(line.split(" height=")[1].split()[0]) for line in node.log_lines()
                             if ": new best=" in line and " height=" in line)
                self.assertIn("the folder '%s' was moved away while the node ran: it is at '%s' now and holds this "
                              "node's data up to now, and the node writes nothing more there. Stop the node, move "
                              "'%s' back to '%s' and start it again%s" % (
                                  own, moved, moved, own, PLAIN_AFTER_MOVE_BACK if pruned else REINDEX_AFTER_MOVE_BACK),
                              node.stderr())
                os.rename(moved, own)
                node.start(PRUNE + ([] if pruned else ["-reindex"]))
                node.wait_until_ready()
                if pruned:
                    self.assertGreaterEqual(node.rpc().call("getblockcount"), 600)
                    self.assertEqual(node.rpc().call("getblockhash", 600), tip)
                else:
                    wait_until(lambda: node.rpc().call("getblockcount") == stored, what="%d blocks" % stored,
                               timeout=600)
                    self.assertEqual(node.rpc().call("getblockhash", 200), tip)
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_an_index_folder_moved_away_while_the_node_ran_is_told_with_the_way_out(self):
        # The txindex folder moved away and a copy put back while the node
        # runs: the index writes nothing more there, the node stops, and the
        # text gives the way out (move it back), not a rebuild, which would
        # leave the index's data in the folder moved away. Moved back, the
        # index goes on from where it was.
        node = self.started_node(["-txindex"])
        node.rpc().call("generatetoaddress", 20, ADDRESS)
        wait_until(lambda: node.rpc().call("getindexinfo")["txindex"]["best_block_height"] == 20,
                   what="the txindex at 20 blocks")
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_moved_"))
        self.addCleanup(shutil.rmtree, place, True)
        own = os.path.join(node.netdir, "indexes", "txindex")
        moved = os.path.join(place, "txindex.bak")
        os.rename(own, moved)
        subprocess.run(["cp", "-a", moved, own], check=True)
        copy_before = files_of(own)
        try:
            # The index writes the block after it is connected, and stops the
            # node: the answer may be cut short by the stop.
            node.rpc().call("generatetoaddress", 1, ADDRESS)
        except (RpcError, OSError):
            pass
        self.assertNotEqual(node.wait_for_exit(), 0)
        cause = ("the folder '%s' was replaced while the node ran: this node's folder is at '%s' now and holds its "
                 "data up to now, and the node writes nothing more there. Stop the node, move what is at '%s' out "
                 "of the way (a copy put there is not what the node wrote), move '%s' back to '%s' and start it "
                 "again" % (own, moved, own, moved, own))
        line = ("The txindex cannot be written: its folder is no longer where the node keeps it: Fatal LevelDB "
                "error: IO error: " + cause)
        self.assertTrue(any(entry.endswith(line) for entry in node.log_lines()), "\n".join(node.log_lines()))
        self.assertEqual(files_of(own), copy_before, "the copy at the name is not written")

        shutil.rmtree(own)
        os.rename(moved, own)
        node.start(["-txindex"])
        node.wait_until_ready()
        count = node.rpc().call("getblockcount")
        self.assertGreaterEqual(count, 20)
        wait_until(lambda: node.rpc().call("getindexinfo")["txindex"] == {"synced": True, "best_block_height": count},
                   what="the txindex synced")

    def test_a_pruned_nodes_file_moved_away_while_it_runs_is_put_back_and_every_block_kept(self):
        # On a node that has pruned, -reindex reads no block back (the first
        # files are gone) and removes the files that are left: the way out
        # for its current block, undo or filter file moved away is the plain
        # start, and followed, the node has every block it had (and the block
        # that failed only on its undo data or its filter: it was in its
        # block file).
        index_way = "' and start the node again: the index goes on from the last block it recorded"
        rows = (("blk", [], "blocks", "Failed to write block: ", PLAIN_START, 600),
                ("rev", [], "blocks", "Failed to write undo data: ", PLAIN_START, 601),
                ("fltr", ["-blockfilterindex"], os.path.join("indexes", "blockfilter", "basic"),
                 " to index database: ", index_way, 601))
        for prefix, extra_args, folder, failure, way_out, kept in rows:
            with self.subTest(file=prefix):
                node, tip = self.pruned_node(extra_args)
                blocks = os.path.join(node.netdir, folder)
                own = os.path.join(blocks, max(n for n in os.listdir(blocks) if n.startswith(prefix)))
                moved = os.path.join(node.datadir, "moved.dat")
                os.rename(own, moved)
                try:
                    node.rpc().call("generatetoaddress", 1, ADDRESS)
                except RpcError:
                    pass
                self.assertNotEqual(node.wait_for_exit(), 0)
                stderr = node.stderr()
                self.assertIn("%scannot write %s: it was removed or moved away while the node ran (it held "
                              % (failure, own), stderr)
                self.assertIn("); nothing was written. Put it back at '%s%s\n" % (own, way_out), stderr)

                os.rename(moved, own)
                node.start()
                if extra_args:
                    node.wait_until_ready()
                    wait_until(lambda: node.rpc().call("getindexinfo")["basic block filter index"]["synced"],
                               what="the filter index at the tip")
                    node.rpc().call("getblockfilter", node.rpc().call("getbestblockhash"))
                self.assert_has_the_chain(node, kept, tip)

    def test_a_block_or_undo_file_missing_at_the_start_is_named_with_the_way_out(self):
        # The user moved a block or undo file away while the node was
        # stopped. The start names the file and the way out (on a node that
        # has pruned, without -reindex, and with no rebuild offered); put
        # back, the node starts with every block.
        unpruned = ("Put it back at '%s' and start the node again, or write the undo data again from the blocks "
                    "(start with -reindex: it reads every block back from the block files)."
                    "\nPlease restart with -reindex or -reindex-chainstate to recover.\n")
        for prefix, pruned in (("rev", False), ("rev", True), ("blk", True)):
            with self.subTest(file=prefix, pruned=pruned):
                if pruned:
                    node, tip = self.pruned_node()
                    self.assertEqual(node.stop(), 0, node.stderr())
                else:
                    node = self.stopped_node_with_blocks(20)
                    tip = None
                blocks = os.path.join(node.netdir, "blocks")
                name = min(n for n in os.listdir(blocks) if n.startswith(prefix))
                own = os.path.join(blocks, name)
                moved = os.path.join(node.datadir, "moved.dat")
                os.rename(own, moved)
                node.start()
                self.assertNotEqual(node.wait_for_exit(), 0)
                stderr = node.stderr()
                self.assertIn("Error loading block database: the blocks folder '%s' lacks '%s', which this node's "
                              "block index records (%s" % (blocks, name, "the undo data of " if prefix == "rev" else ""),
                              stderr)
                if not pruned:
                    self.assertIn("(the undo data of 20 blocks). " + unpruned % own, stderr)
                else:
                    # The folder holds the other files: no other blocks folder is offered.
                    self.assertIn(" blocks). Put it back at '%s%s\n" % (own, PLAIN_START), stderr)
                if pruned:
                    self.assertNotIn("-reindex to recover", stderr)

                os.rename(moved, own)
                node.start()
                if pruned:
                    self.assert_has_the_chain(node, 600, tip)
                else:
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("getblockcount"), 20)
                    self.assertEqual(node.stop(), 0, node.stderr())

    def filter_of(self, node, block_hash):
        """The block's filter, once the index has it."""
        wait_until(lambda: self.filter_or_none(node, block_hash) is not None, what="the filter of " + block_hash)
        return self.filter_or_none(node, block_hash)

    @staticmethod
    def filter_or_none(node, block_hash):
        try:
            return node.rpc().call("getblockfilter", block_hash)
        except RpcError as e:
            if "still in the process of being indexed" not in e.message:
                raise
            return None

    def test_a_filter_file_missing_is_named_at_the_start_and_by_a_read(self):
        # Moved away while the node runs, a read names the file, and put back
        # it is read again; moved away while it is stopped, the start names
        # it and the way out, which keeps every filter.
        node = self.started_node(["-blockfilterindex"])
        node.rpc().call("generatetoaddress", 20, ADDRESS)
        tip = node.rpc().call("getbestblockhash")
        wanted = self.filter_of(node, tip)
        folder = os.path.join(node.netdir, "indexes", "blockfilter", "basic")
        own = os.path.join(folder, "fltr00000.dat")
        moved = os.path.join(node.datadir, "moved.dat")
        put_back = "Put it back at '%s'" % own
        lacks = "its folder '%s' lacks 'fltr00000.dat', which the index records. " % folder
        os.rename(own, moved)
        with self.assertRaises(RpcError) as ctx:
            node.rpc().call("getblockfilter", tip)
        self.assertEqual(ctx.exception.message, "Filter not found. The basic block filter index cannot read it: "
                         + lacks + put_back + "; the filters are read from it again then.")
        os.rename(moved, own)
        self.assertEqual(node.rpc().call("getblockfilter", tip), wanted)
        self.assertEqual(node.stop(), 0, node.stderr())

        os.rename(own, moved)
        node.start()
        self.assertNotEqual(node.wait_for_exit(), 0)
        self.assertIn("The basic block filter index cannot be started: " + lacks + put_back + " and start the node "
                      "again: the index goes on from the last block it recorded (if the file is lost, remove the "
                      "folder %s and restart to rebuild this index alone).\n" % folder, node.stderr())
        os.rename(moved, own)
        node.start()
        node.wait_until_ready()
        self.assertEqual(self.filter_of(node, tip), wanted)
        node.rpc().call("generatetoaddress", 1, ADDRESS)
        self.filter_of(node, node.rpc().call("getbestblockhash"))
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_filter_file_cut_short_is_named_at_the_start(self):
        # Cut while the node is stopped, the start names the file, what it
        # holds and the ways out; the whole file put back, every filter is
        # served again.
        node = self.started_node(["-blockfilterindex"])
        node.rpc().call("generatetoaddress", 20, ADDRESS)
        tip = node.rpc().call("getbestblockhash")
        wanted = self.filter_of(node, tip)
        self.assertEqual(node.stop(), 0, node.stderr())
        folder = os.path.join(node.netdir, "indexes", "blockfilter", "basic")
        own = os.path.join(folder, "fltr00000.dat")
        whole = os.path.join(node.datadir, "whole.dat")
        shutil.copyfile(own, whole)
        used = os.path.getsize(own)
        with open(own, "r+b") as f:
            # Past every filter written: the file is kept at its preallocated size otherwise.
            data = f.read()
            end = len(data.rstrip(b"\0"))
            f.truncate(end // 2)
        self.assertLess(end // 2, used)
        cut = ("its file '%s' holds %d bytes, fewer than the %%d the index records (it was cut short). Put the "
               "whole file back at '%s'" % (own, end // 2, own))
        node.start()
        self.assertNotEqual(node.wait_for_exit(), 0)
        err = node.stderr()
        self.assertRegex(err, "The basic block filter index cannot be started: " + re.escape(cut).replace("%d", r"\d+")
                         + re.escape(" and start the node again: the index goes on from the last block it recorded "
                                     "(if the file is lost, remove the folder %s and restart to rebuild this index "
                                     "alone).\n" % folder))
        shutil.copyfile(whole, own)
        node.start()
        node.wait_until_ready()
        self.assertEqual(self.filter_of(node, tip), wanted)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_pruned_node_killed_after_its_prune_resumes_its_filter_index(self):
        # The filter index writes its place once the prune's flush is told
        # to it on another thread: a node killed right after the prune
        # resumes the index from the place written, and the blocks after it
        # are still there to be read.
        node, tip = self.pruned_node(["-blockfilterindex"])
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -9)
        node.start(PRUNE + ["-blockfilterindex"])
        node.wait_until_ready()
        wait_until(lambda: node.rpc().call("getindexinfo")["basic block filter index"]["synced"],
                   what="the filter index at the tip after the kill")
        self.assertFalse(os.path.exists(os.path.join(node.netdir, "blocks", "blk00000.dat")))
        self.assertEqual(node.rpc().call("getblockhash", 600), tip)
        self.filter_of(node, tip)
        self.assertEqual(node.stop(), 0, node.stderr())

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_pruned_node_that_loses_power_right_after_its_prune_starts_again(self):
        # What a store writes without a sync is lost with the power: the
        # filter index's place, or the coins, written by the prune's flush
        # must reach the disk before the blocks the older ones need are
        # removed, else the start is refused until the whole chain is
        # downloaded again.
        for store, extra in (("indexes/", ["-blockfilterindex"]), ("chainstate/", [])):
            with self.subTest(store=store):
                node = self.started_node(PRUNE + extra)
                node.rpc().call("generatetoaddress", 600, ADDRESS)
                if extra:
                    wait_until(lambda: node.rpc().call("getindexinfo")["basic block filter index"]["synced"],
                               what="the filter index at the tip")
                self.assertEqual(node.stop(), 0, node.stderr())
                start_with_fault(node, "lose-unsynced:" + store, PRUNE + extra)
                node.rpc().call("generatetoaddress", 900, ADDRESS)
                tip = node.rpc().call("getbestblockhash")
                # Past the blocks after the place written before (600).
                self.assertGreater(node.rpc().call("pruneblockchain", 1210), 700)
                node.send_signal(signal.SIGKILL)
                self.assertEqual(node.wait_for_exit(), -9)
                self.assertFalse(os.path.exists(os.path.join(node.netdir, "blocks", "blk00000.dat")))
                node.start(PRUNE + extra)
                node.wait_until_ready()
                self.assertEqual(node.rpc().call("getbestblockhash"), tip)
                if extra:
                    wait_until(lambda: node.rpc().call("getindexinfo")["basic block filter index"]["synced"],
                               what="the filter index at the tip after the power loss")
                    self.filter_of(node, tip)
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_pruned_nodes_damaged_filters_are_told_a_way_out_that_keeps_its_blocks(self):
        # A rebuild of the filter index alone (its folder removed) would read
        # blocks this node has pruned, so its start is refused: a filter that
        # cannot be read is told with the way out that goes on without the
        # index, and followed, the node has every block it kept.
        node, tip = self.pruned_node(["-blockfilterindex"])
        filters = os.path.join(node.netdir, "indexes", "blockfilter", "basic", "fltr00000.dat")
        os.truncate(filters, 0)
        ways = ("This node has pruned blocks, which a rebuild of this index (its folder removed) would read, so its "
                "start would be refused: start with -blockfilterindex=0 to go on without it; -reindex would remove "
                "the block files and download the whole chain again from peers.")
        with self.assertRaises(RpcError) as ctx:
            node.rpc().call("getblockfilter", tip)
        self.assertEqual(ctx.exception.message, "Filter not found. This error is unexpected and indicates index "
                                                "corruption. " + ways)
        with self.assertRaises(RpcError) as ctx:
            node.rpc().call("scanblocks", "start", ["raw(51)"], 500, 600)
        self.assertEqual(ctx.exception.message, "Unable to read the block filters of heights 500 to 600 from basic "
                                                "block filter index; its files may be damaged or removed. " + ways)
        self.assertEqual(node.stop(), 0, node.stderr())
        node.start(PRUNE + ["-blockfilterindex=0"])
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockhash", 600), tip)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_pruned_nodes_lost_filter_file_is_told_a_way_out_that_keeps_its_blocks(self):
        # On a node that has pruned, a rebuild of the filter index alone
        # would read blocks it no longer has (its start then refuses and
        # offers -reindex, which removes the block files): a filter file
        # lost while the node was stopped is told with the way out that goes
        # on without the index, and followed, the node has every block.
        node, tip = self.pruned_node(["-blockfilterindex"])
        self.assertEqual(node.stop(), 0, node.stderr())
        folder = os.path.join(node.netdir, "indexes", "blockfilter", "basic")
        own = os.path.join(folder, "fltr00000.dat")
        os.remove(own)
        node.start(PRUNE + ["-blockfilterindex"])
        self.assertNotEqual(node.wait_for_exit(), 0)
        self.assertIn("The basic block filter index cannot be started: its folder '%s' lacks 'fltr00000.dat', which "
                      "the index records. Put it back at '%s' and start the node again: the index goes on from the "
                      "last block it recorded (if the file is lost: this node has pruned blocks, which a rebuild of "
                      "this index would read, so start with -blockfilterindex=0 to go on without it; -reindex would "
                      "remove the block files and download the whole chain again from peers).\n" % (folder, own),
                      node.stderr())
        node.start(PRUNE + ["-blockfilterindex=0"])
        self.assert_has_the_chain(node, 600, tip)

    def test_a_copy_started_with_an_empty_blocks_folder_is_told_which_file_is_missing(self):
        # The user copies a stopped node's data folder (its blocks in it) and
        # starts the copy with its own, empty, -blocksdir: the block index
        # records block files that are not there. The start names the
        # folder, the file, how many blocks it holds, and the ways out.
        original = self.stopped_node_with_blocks(3)
        place = tempfile.mkdtemp(prefix="zarnock_e2e_copy_")
        self.addCleanup(shutil.rmtree, place, True)
        copy = self.new_node(datadir=os.path.join(place, "copy"))
        subprocess.run(["cp", "-a", original.datadir, copy.datadir], check=True)
        blocksdir = os.path.join(place, "blocks_of_copy")
        os.mkdir(blocksdir)
        self.assert_refused_at_start(
            copy, "Error loading block database: the blocks folder '%s' lacks 'blk00000.dat', which this "
            "node's block index records (4 blocks). This folder holds none of the block files the index "
            "records: if the node's blocks folder is elsewhere now, start with -blocksdir=<dir>, where "
            "<dir>/regtest/blocks holds all of them and the key file 'xor.dat' they are stored with. If that "
            "folder was missing at this start (a disk not mounted), the node made an empty one at '%s': move "
            "that one aside, put the node's own back, and start again. Put the file back at '%s' and start the "
            "node again. Only if the file is lost, start with -reindex: it starts the chain from nothing, and "
            "every block is downloaded again from peers.\n"
            % (os.path.join(blocksdir, "regtest", "blocks"), os.path.join(blocksdir, "regtest", "blocks"),
               os.path.join(blocksdir, "regtest", "blocks", "blk00000.dat")),
            ["-blocksdir=" + blocksdir])

    def test_an_unpruned_nodes_block_file_moved_away_is_told_ways_that_keep_every_block(self):
        # The user moved the second block file of a node that never pruned
        # into a folder of its own while the node was stopped. The start
        # tells to put it back; a start with that folder as -blocksdir (with
        # the data folder's record of its blocks folder, or an earlier
        # build's without one) is told the files are this node's and how to
        # bring them together; nothing is removed, and followed, the node
        # has every block.
        node = self.stopped_node_with_blocks(300, ["-fastprune"])
        blocks = os.path.join(node.netdir, "blocks")
        own = os.path.join(blocks, "blk00001.dat")
        self.assertTrue(os.path.exists(own))
        node.start(["-fastprune"])
        node.wait_until_ready()
        tip = node.rpc().call("getbestblockhash")
        self.assertEqual(node.stop(), 0, node.stderr())
        data_lock = os.path.join(node.netdir, ".lock")
        index = os.path.join(blocks, "index")
        place = tempfile.mkdtemp(prefix="zarnock_e2e_moved_")
        self.addCleanup(shutil.rmtree, place, True)
        elsewhere = os.path.join(place, "regtest", "blocks")
        os.makedirs(elsewhere)
        moved = os.path.join(elsewhere, "blk00001.dat")
        for recorded in (True, False):
            with self.subTest(data_folder_record=recorded):
                if not os.path.exists(own):
                    os.rename(moved, own)  # left moved by a failed row
                os.rename(own, moved)
                self.assert_refused_at_start(
                    node, "Error loading block database: the blocks folder '%s' lacks 'blk00001.dat', which this "
                    "node's block index records (" % blocks, ["-fastprune"])
                self.assertIn(" blocks). Put the file back at '%s' and start the node again. Only if the file is "
                              "lost, start with -reindex: it rebuilds the block index from the block files before "
                              "'blk00001.dat', and the blocks from that file on are downloaded again from peers.\n"
                              % own, node.stderr())
                self.assertNotIn("-blocksdir", node.stderr())

                if not recorded:
                    open(data_lock, "w").close()
                # The block index store is read (which may rewrite its log); the files around it are kept.
                def block_files():
                    return {(folder, name): state for folder in (blocks, elsewhere)
                            for name, state in files_of(folder).items() if not name.startswith("index")}
                before = block_files()
                way = ("Move the block files of this directory back into the blocks directory '%s' that this "
                       "node's data folder records, and start without this -blocksdir" % blocks if recorded else
                       "Start with the blocks directory that holds all of them, or put the missing ones into '%s' "
                       "and start again" % elsewhere)
                self.assert_refused_at_start(
                    node, "Error: Cannot use the blocks directory '%s': it lacks 'blk00000.dat', which this node's "
                    "block index '%s' records (and the key file 'xor.dat' they are stored with, of '%s'), and the "
                    "block files it holds agree with what that index records for them, so they are this node's; "
                    "nothing was removed or written there. %s.\n"
                    % (elsewhere, index, blocks, way), ["-fastprune", "-blocksdir=" + place])
                self.assertNotIn("remove ", node.stderr())
                self.assertEqual(block_files(), before)

                os.rename(moved, own)
                node.start(["-fastprune"])
                node.wait_until_ready()
                self.assertEqual(node.rpc().call("getblockcount"), 300)
                self.assertEqual(node.rpc().call("getbestblockhash"), tip)
                self.assertTrue(node.rpc().call("verifychain", 4, 0))
                self.assertEqual(node.stop(), 0, node.stderr())

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_failed_flush_of_a_block_file_names_the_file_and_the_cause(self):
        # The disk fails to sync the block file: the log names the file and
        # the system's cause, not only its number.
        node = self.new_node()
        start_with_fault(node, "fail-sync:/blocks/blk00000.dat")
        node.rpc().call("generatetoaddress", 3, ADDRESS)
        # The shutdown flushes the block file.
        node.stop()
        path = os.path.join(node.netdir, "blocks", "blk00000.dat")
        self.assertTrue(any("Flush: failed to commit file 0 (%s): Input/output error (5)" % path in line
                            for line in node.log_lines()), "\n".join(node.log_lines()))

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_the_blocks_folder_removed_while_the_first_block_file_is_opened(self):
        node = self.new_node()
        hold = Hold("open", "blk00000.dat", os.path.join(node.datadir, "gate"))
        start_with_holds(node, [hold], wait=False)
        hold.wait_held()
        blocks = os.path.join(node.netdir, "blocks")
        shutil.rmtree(blocks)
        hold.release()
        self.assertNotEqual(node.wait_for_exit(), 0)
        stderr = node.stderr()
        self.assertIn(FATAL + "Failed to write block: cannot write %s: its folder '%s' was removed while the node "
                      "was running\n" % (os.path.join(blocks, "blk00000.dat"), blocks), stderr)
        self.assertIn("Error initializing block database: the genesis block cannot be stored in the blocks "
                      "folder '%s'" % blocks, stderr)
        self.assertFalse(os.path.exists(blocks), "nothing is made at the removed folder's name")

    def test_block_files_moved_into_another_folder_are_followed_there_with_every_block(self):
        # The user moved every block, undo and key file of a stopped node into
        # a folder of its own. The start offers that folder as -blocksdir;
        # started so, the files are told to be this node's, and the texts
        # followed, the node has every block there.
        node = self.stopped_node_with_blocks(300, ["-fastprune"])
        node.start(["-fastprune"])
        node.wait_until_ready()
        tip = node.rpc().call("getbestblockhash")
        self.assertEqual(node.stop(), 0, node.stderr())
        blocks = os.path.join(node.netdir, "blocks")
        place = tempfile.mkdtemp(prefix="zarnock_e2e_moved_")
        self.addCleanup(shutil.rmtree, place, True)
        elsewhere = os.path.join(place, "regtest", "blocks")
        os.makedirs(elsewhere)
        for name in os.listdir(blocks):
            if name.endswith(".dat"):
                os.rename(os.path.join(blocks, name), os.path.join(elsewhere, name))
        self.assertTrue(os.path.exists(os.path.join(elsewhere, "blk00001.dat")))
        self.assert_refused_at_start(
            node, " which this node's block index records (", ["-fastprune"])
        self.assertIn(" blocks). This folder holds none of the block files the index records: if the node's blocks "
                      "folder is elsewhere now, start with -blocksdir=<dir>, where <dir>/regtest/blocks holds all of "
                      "them and the key file 'xor.dat' they are stored with. If that folder was missing at this start "
                      "(a disk not mounted), the node made an empty one at '%s': move that one aside, put the node's "
                      "own back, and start again. Put the file back at '%s' and start the node again. Only if the "
                      "file is lost, start with -reindex: it starts the chain from nothing, and every block is "
                      "downloaded again from peers" % (blocks, os.path.join(blocks, "blk00000.dat")),
                      node.stderr())
        data_lock = os.path.join(node.netdir, ".lock")
        self.assert_refused_at_start(
            node, "Error: Cannot use the blocks directory '%s': its lock file '%s' names no node, and its block files "
            "are the ones this node's block index '%s' records, but this node's data folder records its blocks in "
            "the blocks directory '%s', not this one; nothing was removed or written there. If this node's block "
            "files were moved here from there, remove the lock file '%s' of this node's data folder, which records "
            "that directory, and start again; else start without this -blocksdir.\n"
            % (elsewhere, os.path.join(elsewhere, ".lock"), os.path.join(blocks, "index"), blocks, data_lock),
            ["-fastprune", "-blocksdir=" + place])
        os.remove(data_lock)
        node.start(["-fastprune", "-blocksdir=" + place])
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 300)
        self.assertEqual(node.rpc().call("getbestblockhash"), tip)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_missing_blocks_folder_is_named_at_the_next_start(self):
        # The stopped node's blocks folder moved away or removed: the start
        # names it missing. Put back (the empty folder made at its name moved
        # aside), the node has every block; only for one that is gone,
        # -reindex, which starts the chain from nothing.
        for how in ("moved", "removed"):
            with self.subTest(how=how):
                node = self.stopped_node_with_blocks(3)
                blocks = os.path.join(node.netdir, "blocks")
                moved = os.path.join(node.datadir, "blocks_moved")
                if how == "moved":
                    os.rename(blocks, moved)
                else:
                    shutil.rmtree(blocks)
                self.assert_refused_at_start(
                    node, "Error initializing block database: the blocks folder '%s' is missing (moved away or "
                    "removed while the node was stopped): an empty folder is at its name now, with no block index "
                    "and no block files. Move that empty folder aside, put the node's blocks folder back at '%s' "
                    "and start the node again. Only if the blocks are lost, start with -reindex: it starts the "
                    "chain from nothing, and every block is downloaded again from peers" % (blocks, blocks))
                self.assertFalse(any(n.startswith("blk") for n in os.listdir(blocks)), os.listdir(blocks))
                if how == "moved":
                    os.rename(blocks, os.path.join(node.datadir, "empty_blocks"))
                    os.rename(moved, blocks)
                    node.start()
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("getblockcount"), 3)
                else:
                    node.start(["-reindex"])
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("getblockcount"), 0)
                self.assertEqual(node.stop(), 0, node.stderr())


if __name__ == "__main__":
    unittest.main()
