"""A blocks folder whose lock file names no node: an earlier build's, one
whose lock file was emptied or removed, or one a kill at the record's write
would have left. Such a folder holding another node's block files is
refused to a node whose data folder records another blocks folder, or
whose block index records other block files, with -reindex -prune too, and
nothing there is removed or written; a start that is refused or fails
writes no record; the folders of an earlier build (neither record there)
still start, and both records are written then; a kill during the record's
write leaves the old record; a data folder restored from a copy at its own
path is told so, and the way out the text gives works; a copy of a data folder does not take
the blocks folder of the node it was copied from, and a new data folder
does not take one with -reindex; an older copy of a data folder restored in
its place does not write over the newer blocks, nor does a copy made while
the node ran, put back at the data folder's identity; a node killed while it
mines starts again."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from framework import messages as m
from framework import mining
from framework import snapshot_chain
from framework.deadline import deadline_after
from framework.io_fault import IO_FAULT_SHIM, start_with_fault
from framework.testcase import NodeTestCase

# A's blocks pay another script than B's, so the two chains differ.
OTHER_ADDRESS = mining.segwit_v0_address(hashlib.sha256(b"\x51\x51").digest())
PRUNE = ["-prune=1", "-fastprune"]


def folder_state(folder):
    """Every file of `folder` with its identity, times and bytes (by their
    digest, so that a failure reads short): what shows
    that nothing there was removed, made or written."""
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            st = os.lstat(path)
            with open(path, "rb") as f:
                state[name] = (st.st_ino, st.st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
    return state


def block_records(blocks, name):
    """The (data position, block hash) of every block stored in the block
    file `name` of the blocks folder `blocks`, and the bytes they use,
    read through the folder's key."""
    try:
        with open(os.path.join(blocks, "xor.dat"), "rb") as f:
            key = f.read()
    except FileNotFoundError:
        key = bytes(8)
    with open(os.path.join(blocks, name), "rb") as f:
        raw = f.read()
    data = bytes(b ^ key[i % 8] for i, b in enumerate(raw))
    records, at = [], 0
    # The space after the last block is preallocated, as zeros on disk.
    while at + 8 <= len(data) and raw[at:at + 4] != bytes(4):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        header = data[at + 8:at + 88]
        records.append((at + 8, m.hash_to_hex(m.sha256d(header))))
        at += 8 + size
    return records, at


def read(path):
    with open(path, "rb") as f:
        return f.read()


def put_back_into(folder, copy):
    """Puts the content of the folder `copy` back into `folder`, which keeps
    its identity (as a data folder restored into itself, or one the file
    system gave a removed folder's identity)."""
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    subprocess.check_call(["cp", "-a", copy + "/.", folder])


class BlocksFolderNoRecordTest(NodeTestCase):
    def base(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_norecord_")
        self.addCleanup(shutil.rmtree, base, True)
        return base

    def stopped_owner(self, blocksdir, pruned, count):
        """B, stopped, that ran with -blocksdir=`blocksdir` and mined `count`
        blocks (pruned below its last 200 with `pruned`); its tip."""
        os.makedirs(blocksdir, exist_ok=True)
        node = self.started_node(["-blocksdir=" + blocksdir] + (PRUNE if pruned else []))
        rpc = node.rpc()
        rpc.call("generatetoaddress", count, mining.P2WSH_TRUE_ADDRESS)
        if pruned:
            self.assertGreater(rpc.call("pruneblockchain", count - 200), 0)
        tip = rpc.call("getbestblockhash")
        self.assertEqual(node.stop(), 0, node.stderr())
        return node, tip

    def node_with_own_index(self, earlier_build):
        """A, stopped, with a chain of 30 blocks of its own in its own
        blocks folder; with `earlier_build` its data folder's lock file holds
        no record, as an earlier build left it."""
        node = self.started_node()
        node.rpc().call("generatetoaddress", 30, OTHER_ADDRESS)
        self.assertEqual(node.stop(), 0, node.stderr())
        if earlier_build:
            open(os.path.join(node.netdir, ".lock"), "w").close()
        return node

    def refusal(self, blocks, node, differs, way_out):
        return ("Error: Cannot use the blocks directory '%s': its lock file '%s' names no node, and its block "
                "files are not the ones this node's block index '%s' records (%s), so they are another node's; "
                "nothing was removed or written there. Choose another directory with -blocksdir=<dir>. If they "
                "are this node's, %s\n" % (blocks, os.path.join(blocks, ".lock"),
                                          os.path.join(node.netdir, "blocks", "index"), differs, way_out))

    def test_another_nodes_folder_without_a_record_is_refused_with_reindex_prune(self):
        # B pruned, stopped; its blocks folder's lock file emptied or removed.
        # A, with an index of its own (recording its blocks folder, or, as
        # an earlier build's, not), starts on it with -reindex -prune: it is
        # refused before B's block files are removed, and B starts again.
        base = self.base()
        blocksdir = os.path.join(base, "Bblk")
        owner, tip = self.stopped_owner(blocksdir, pruned=True, count=600)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        other = self.node_with_own_index(earlier_build=False)
        other_lock = os.path.join(other.netdir, ".lock")
        recorded = read(other_lock)
        index = os.path.join(other.netdir, "blocks", "index")
        chainstate = os.path.join(other.netdir, "chainstate")
        _, used = block_records(os.path.join(other.netdir, "blocks"), "blk00000.dat")
        for lock_row in ("empty", "absent"):
            for earlier_build in (False, True):
                with self.subTest(lock=lock_row, earlier_build=earlier_build):
                    if lock_row == "empty":
                        open(lock, "w").close()
                    elif os.path.exists(lock):
                        os.remove(lock)
                    with open(other_lock, "wb") as f:
                        f.write(b"" if earlier_build else recorded)
                    before = folder_state(blocks)
                    self.assertNotIn("blk00000.dat", before)
                    other_before = read(other_lock)
                    other.start(["-blocksdir=" + blocksdir, "-reindex"] + PRUNE)
                    self.assertEqual(other.wait_for_exit(), 1)
                    if earlier_build:
                        differs = ("it records %d bytes of blocks in 'blk00000.dat', which this directory does "
                                   "not hold" % used)
                        way_out = ("no block index can be rebuilt from them (they do not start at "
                                   "'blk00000.dat', as a pruned node's do): to download the chain anew, move its "
                                   "block index '%s', its chain state '%s' and these block files away (keep them "
                                   "until the node has its chain again), and start again." % (index, chainstate))
                    else:
                        differs = ("this node's data folder records its blocks in the blocks directory '%s', "
                                   "not this one" % os.path.join(other.netdir, "blocks"))
                        way_out = ("remove the lock file '%s' of this node's data folder, which records that "
                                   "directory, and start again." % other_lock)
                    self.assertIn(self.refusal(blocks, other, differs, way_out), other.stderr())
                    self.assertEqual(folder_state(blocks), before)
                    self.assertEqual(read(other_lock), other_before)
                    self.assertTrue(os.path.isdir(index))
        owner.start()
        owner.wait_until_ready()
        self.assertEqual(owner.rpc().call("getbestblockhash"), tip)
        self.assertEqual(owner.stop(), 0, owner.stderr())
        self.a_start_that_fails_writes_no_record(base, owner, tip, blocks)

    def a_start_that_fails_writes_no_record(self, base, owner, tip, blocks):
        # B (pruned) with its data folder moved, so that the record names it
        # by its old path: a start of B without -prune fails at its block
        # index, and the record is left as it was; a start that goes on
        # writes it.
        lock = os.path.join(blocks, ".lock")
        recorded = read(lock)
        moved = os.path.join(base, "B_moved")
        shutil.move(owner.datadir, moved)
        node = self.new_node(owner.extra_args[:1], datadir=moved)
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("You need to rebuild the database using -reindex to go back to unpruned mode.",
                      node.stderr())
        self.assertEqual(read(lock), recorded)
        node.start(PRUNE)
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getbestblockhash"), tip)
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertTrue(read(lock).split(b"\n")[0].endswith((" %s" % node.netdir).encode()))

    def test_an_earlier_builds_index_of_other_blocks_is_refused_by_its_tip(self):
        # B unpruned, its lock file emptied. A's index (an earlier build's
        # data folder: no record of its own) records blocks the folder's
        # first block file does not hold at their places: -reindex is
        # refused by A's tip block, and the way out for a node's own
        # blocks is a rebuild from them.
        base = self.base()
        blocksdir = os.path.join(base, "Bblk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=60)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        open(os.path.join(blocks, ".lock"), "w").close()
        before = folder_state(blocks)
        other = self.node_with_own_index(earlier_build=True)
        records, _ = block_records(os.path.join(other.netdir, "blocks"), "blk00000.dat")
        position, other_tip = records[-1]
        other.start(["-blocksdir=" + blocksdir, "-reindex"])
        self.assertEqual(other.wait_for_exit(), 1)
        index = os.path.join(other.netdir, "blocks", "index")
        chainstate = os.path.join(other.netdir, "chainstate")
        differs = ("its block %s at height 30 is recorded at byte %d of 'blk00000.dat', which holds another "
                   "block there" % (other_tip, position))
        way_out = ("move its block index '%s' and its chain state '%s' away (keep them until the node has its "
                   "chain again), and start with -reindex to rebuild them from these block files." % (index, chainstate))
        self.assertIn(self.refusal(blocks, other, differs, way_out), other.stderr())
        self.assertEqual(folder_state(blocks), before)
        owner.start()
        owner.wait_until_ready()
        self.assertEqual(owner.rpc().call("getbestblockhash"), tip)
        self.assertEqual(owner.stop(), 0, owner.stderr())

    def test_the_folders_of_an_earlier_build_start_and_get_both_records(self):
        # Neither lock file holds a record (an earlier build's folders): the
        # owner starts on its blocks and records both. A fresh data folder
        # does not take an earlier build's folder, with -reindex neither; it
        # takes a copy of it put into its own data folder, with -reindex.
        for row in ("owner", "fresh -reindex"):
            with self.subTest(row=row):
                base = self.base()
                blocksdir = os.path.join(base, "Bblk")
                owner, tip = self.stopped_owner(blocksdir, pruned=False, count=20)
                blocks = os.path.join(blocksdir, "regtest", "blocks")
                open(os.path.join(blocks, ".lock"), "w").close()
                open(os.path.join(owner.netdir, ".lock"), "w").close()
                if row == "owner":
                    node = owner
                    node.start()
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("getbestblockhash"), tip)
                else:
                    node = self.new_node()
                    before = folder_state(blocks)
                    node.start(["-blocksdir=" + blocksdir, "-reindex"])
                    self.assertEqual(node.wait_for_exit(), 1)
                    own_blocks = os.path.join(node.netdir, "blocks")
                    self.assertIn(
                        "Error: Cannot use the blocks directory '%s': its lock file '%s' names no node, it holds "
                        "block files, and this node's data folder '%s' has no block index of its own and does "
                        "not record that directory, so the blocks are another node's (a -reindex would take "
                        "them and write into their files); nothing was removed or written there. Choose another "
                        "directory with -blocksdir=<dir>, or start their node on it. If they are to be this "
                        "node's blocks, copy that directory into this node's data folder as '%s' (cp -a), and "
                        "start without -blocksdir and with -reindex.\n"
                        % (blocks, os.path.join(blocks, ".lock"), node.netdir, own_blocks), node.stderr())
                    self.assertEqual(folder_state(blocks), before)
                    # The way out the text gives.
                    os.makedirs(node.netdir, exist_ok=True)
                    subprocess.check_call(["cp", "-a", blocks, own_blocks])
                    node.start(["-reindex"])
                    node.wait_until_ready()
                    self.wait_for_tip(node, 20, tip)
                    blocks = own_blocks
                self.assertEqual(node.stop(), 0, node.stderr())
                blocks_id = os.stat(blocks)
                data_id = os.stat(node.netdir)
                # The stop wrote the index, and the record tells how far it got.
                _, used = block_records(blocks, "blk00000.dat")
                self.assertEqual(read(os.path.join(blocks, ".lock")).decode(),
                                 "blocks of the node of data folder %d:%d %s\nstart number 1\n"
                                 "block index recorded up to file and byte 0 %d\n"
                                 % (data_id.st_dev, data_id.st_ino, node.netdir, used))
                self.assertEqual(read(os.path.join(node.netdir, ".lock")).decode(),
                                 "blocks folder of this node %d:%d %s\n"
                                 "written for the data folder %d:%d %s\nstart number 1\n"
                                 % (blocks_id.st_dev, blocks_id.st_ino, blocks,
                                    data_id.st_dev, data_id.st_ino, node.netdir))

    def test_a_refused_start_writes_no_record(self):
        # B's lock file emptied; A (own index) without -reindex: refused,
        # and B's lock file stays empty, so B itself starts again.
        base = self.base()
        blocksdir = os.path.join(base, "Bblk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=20)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        open(lock, "w").close()
        other = self.node_with_own_index(earlier_build=False)
        other.start(["-blocksdir=" + blocksdir])
        self.assertEqual(other.wait_for_exit(), 1)
        self.assertIn("names no node", other.stderr())
        self.assertEqual(read(lock), b"")
        owner.start()
        owner.wait_until_ready()
        self.assertEqual(owner.rpc().call("getbestblockhash"), tip)
        self.assertEqual(owner.stop(), 0, owner.stderr())

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library (IO_FAULT_SHIM)")
    def test_a_kill_during_the_records_write_leaves_the_old_record(self):
        # B's data folder moved: its start rewrites the record with the new
        # path. Killed at that write, the lock file still holds the old
        # record (not an empty file that names no node); the next start
        # writes the new one.
        base = self.base()
        blocksdir = os.path.join(base, "Bblk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=20)
        lock = os.path.join(blocksdir, "regtest", "blocks", ".lock")
        recorded = read(lock)
        moved = os.path.join(base, "B_moved")
        shutil.move(owner.datadir, moved)
        node = self.new_node(["-blocksdir=" + blocksdir], datadir=moved)
        start_with_fault(node, "kill-write:blocks/.lock:0", wait=False)
        self.assertEqual(node.wait_for_exit(), -9)
        self.assertEqual(read(lock), recorded)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getbestblockhash"), tip)
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertTrue(read(lock).split(b"\n")[0].endswith((" %s" % node.netdir).encode()))

    def test_a_data_folder_restored_from_a_copy_at_its_own_path(self):
        # B's data folder replaced by a copy of itself (cp -a) at the same
        # path: the text says so, and removing the lock file, the way out it
        # gives, starts B on its blocks.
        base = self.base()
        blocksdir = os.path.join(base, "Bblk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=20)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        copy = owner.datadir + ".bak"
        subprocess.check_call(["cp", "-a", owner.datadir, copy])
        shutil.rmtree(owner.datadir)
        os.rename(copy, owner.datadir)
        before = folder_state(blocks)
        owner.start()
        self.assertEqual(owner.wait_for_exit(), 1)
        self.assertIn("Error: Cannot use the blocks directory '%s': its lock file '%s' records the node of the "
                      "data folder '%s', which is this node's data folder by its path, but not this data "
                      "folder: the data folder there was replaced, or restored from a copy, since it wrote the "
                      "record; nothing is written there. If this data folder is a copy of that node's own, "
                      "remove that lock file and start again (the block files are then checked against this "
                      "node's block index). If that node's data folder is elsewhere now, choose another "
                      "directory with -blocksdir=<dir>.\n" % (blocks, lock, owner.netdir), owner.stderr())
        self.assertEqual(folder_state(blocks), before)
        os.remove(lock)
        owner.start()
        owner.wait_until_ready()
        self.assertEqual(owner.rpc().call("getbestblockhash"), tip)
        self.assertEqual(owner.stop(), 0, owner.stderr())

    def test_a_fresh_node_at_a_moved_nodes_old_path_is_told_the_record(self):
        # B's data folder moved away, a new node started at B's old path on
        # B's blocks folder: it is told the folder's record names the node
        # of that path (the -reindex it was told of before was then refused
        # by that record), and the blocks stay as they were.
        base = self.base()
        blocksdir = os.path.join(base, "Bblk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=20)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        moved = os.path.join(base, "B_moved")
        shutil.move(owner.datadir, moved)
        before = folder_state(blocks)
        os.makedirs(owner.datadir)
        fresh = self.new_node(["-blocksdir=" + blocksdir], datadir=owner.datadir)
        fresh.start()
        self.assertEqual(fresh.wait_for_exit(), 1)
        self.assertIn("Error: Cannot use the blocks directory '%s': its lock file '%s' records the node of the "
                      "data folder '%s', which is this node's data folder by its path, but not this data "
                      "folder" % (blocks, lock, owner.netdir), fresh.stderr())
        self.assertNotIn("-reindex", fresh.stderr())
        self.assertEqual(folder_state(blocks), before)
        # B, moved, still starts on its blocks.
        node = self.new_node(["-blocksdir=" + blocksdir], datadir=moved)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getbestblockhash"), tip)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_new_folder_given_a_removed_data_folders_identity_is_not_taken_for_it(self):
        # B's data folder moved to another disk by a copy and a removal; the
        # file system gives its identity to the next folder made, at B's
        # old path or elsewhere (made so here by writing the new folder's
        # identity into the record, as if the number were given again). A
        # new node there, or a copy of another node's data folder, is not
        # the node the record names: refused, with -reindex too, and
        # nothing is written into B's block files.
        base = self.base()
        blocksdir = os.path.join(base, "Bblk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=20)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        recorded = read(lock).decode()
        self.assertTrue(recorded.startswith("blocks of the node of data folder "), recorded)
        self.assertIn("\nstart number ", recorded)
        subprocess.check_call(["cp", "-a", owner.datadir, os.path.join(base, "B_moved")])
        shutil.rmtree(owner.datadir)
        other = self.started_node()
        self.assertEqual(other.stop(), 0, other.stderr())
        for row in ("new folder", "another node's copy", "new folder started on another blocks folder"):
            with self.subTest(row=row):
                if os.path.exists(owner.datadir):
                    shutil.rmtree(owner.datadir)
                if row == "another node's copy":
                    subprocess.check_call(["cp", "-a", other.datadir, owner.datadir])
                else:
                    os.makedirs(owner.netdir)
                if row == "new folder started on another blocks folder":
                    # Its own record, written for it, names the blocks
                    # folder it started on, not B's.
                    elsewhere = os.path.join(base, "Cblk")
                    os.makedirs(elsewhere)
                    first = self.new_node(["-blocksdir=" + elsewhere], datadir=owner.datadir)
                    first.start()
                    first.wait_until_ready()
                    self.assertEqual(first.stop(), 0, first.stderr())
                facts = os.stat(owner.netdir)
                first, rest = recorded.split("\n", 1)
                path = first.split(" ", 8)[8]
                with open(lock, "w") as f:
                    f.write("blocks of the node of data folder %d:%d %s\n%s" % (facts.st_dev, facts.st_ino, path, rest))
                before = folder_state(blocks)
                node = self.new_node(["-blocksdir=" + blocksdir], datadir=owner.datadir)
                for extra in ([], ["-reindex"]):
                    node.start(extra)
                    self.assertEqual(node.wait_for_exit(), 1)
                    self.assertIn("Error: Cannot use the blocks directory '%s': its lock file '%s' records the node "
                                  "of the data folder '%s', which is this node's data folder by its path, but not "
                                  "this data folder" % (blocks, lock, owner.netdir), node.stderr())
                    self.assertEqual(folder_state(blocks), before)

    def test_a_copy_of_a_data_folder_does_not_take_its_blocks_folder(self):
        # A (-blocksdir) mines, stops; its data folder is copied (cp -a) as
        # C, and A's blocks folder's lock file emptied or removed. C, with
        # -reindex too, is refused: its data folder's record was written for
        # A's. A's block files are unchanged by bytes. The way out for A
        # gone for good (C's lock file removed) starts C on them.
        base = self.base()
        blocksdir = os.path.join(base, "Ablk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=150)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        copy_dir = os.path.join(base, "C")
        subprocess.check_call(["cp", "-a", owner.datadir, copy_dir])
        copy = self.new_node(["-blocksdir=" + blocksdir], datadir=copy_dir)
        copy_lock = os.path.join(copy.netdir, ".lock")
        refusal = (
            "Error: Cannot use the blocks directory '%s': its lock file '%s' names no node, and this node's data "
            "folder '%s' is a copy of the data folder '%s' (its lock file '%s' was written for that folder), so "
            "these blocks are that node's; a copy of a data folder never takes its blocks directory, as both "
            "nodes would write into its block files; nothing was removed or written there. Start that node on "
            "it, or give this node a blocks directory of its own with -blocksdir=<dir>. Only if that data "
            "folder is gone for good and this copy is to take its blocks, remove this data folder's lock file "
            "'%s' and start again.\n" % (blocks, lock, copy.netdir, owner.netdir, copy_lock, copy_lock))
        for lock_row in ("empty", "absent"):
            for extra in ([], ["-reindex"]):
                with self.subTest(lock=lock_row, extra=extra):
                    if lock_row == "empty":
                        open(lock, "w").close()
                    elif os.path.exists(lock):
                        os.remove(lock)
                    before = folder_state(blocks)
                    copy.start(extra)
                    self.assertEqual(copy.wait_for_exit(), 1)
                    self.assertIn(refusal, copy.stderr())
                    self.assertEqual(folder_state(blocks), before)
        os.remove(copy_lock)
        copy.start()
        copy.wait_until_ready()
        self.assertEqual(copy.rpc().call("getbestblockhash"), tip)
        self.assertEqual(copy.stop(), 0, copy.stderr())
        self.assertTrue(read(lock).split(b"\n")[0].endswith((" %s" % copy.netdir).encode()))

    def test_a_copy_with_a_copy_of_its_blocks_folder_is_told_they_match(self):
        # A's data folder and blocks folder both copied (cp -a), the blocks
        # copy's lock file removed: the copy started on the blocks copy is
        # told they are the files its index records (not another node's),
        # and the way out it gives starts it there; A's blocks are untouched.
        base = self.base()
        blocksdir = os.path.join(base, "Ablk")
        owner, tip = self.stopped_owner(blocksdir, pruned=False, count=30)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        copy_blocksdir = os.path.join(base, "Ablk.copy")
        subprocess.check_call(["cp", "-a", blocksdir, copy_blocksdir])
        copy_blocks = os.path.join(copy_blocksdir, "regtest", "blocks")
        os.remove(os.path.join(copy_blocks, ".lock"))
        copy_dir = os.path.join(base, "C")
        subprocess.check_call(["cp", "-a", owner.datadir, copy_dir])
        copy = self.new_node(["-blocksdir=" + copy_blocksdir], datadir=copy_dir)
        copy_lock = os.path.join(copy.netdir, ".lock")
        before = folder_state(blocks)
        copy.start()
        self.assertEqual(copy.wait_for_exit(), 1)
        self.assertIn(
            "Error: Cannot use the blocks directory '%s': its lock file '%s' names no node, and its block files "
            "are the ones this node's block index '%s' records, but this node's data folder is a copy of another "
            "data folder and records its blocks in the blocks directory '%s', not this one; nothing was removed "
            "or written there. If these block files were copied here to be this copy's own, remove the lock file "
            "'%s' of this node's data folder, which records that directory, and start again; else start without "
            "this -blocksdir.\n" % (copy_blocks, os.path.join(copy_blocks, ".lock"),
                                    os.path.join(copy.netdir, "blocks", "index"), blocks, copy_lock),
            copy.stderr())
        os.remove(copy_lock)
        copy.start()
        copy.wait_until_ready()
        self.assertEqual(copy.rpc().call("getbestblockhash"), tip)
        self.assertEqual(copy.stop(), 0, copy.stderr())
        self.assertEqual(folder_state(blocks), before)

    def test_an_older_copy_restored_in_place_keeps_the_newer_blocks(self):
        # A (-blocksdir) mines 150, a copy of its data folder is kept, A
        # mines 30 more, and the copy is put back in its place (made before
        # the folder is removed, so it never gets that folder's identity
        # back). Its start is refused as a restored copy; with that lock
        # file removed, as the text says, it is refused for the 30 blocks
        # its index does not record; -reindex, as that text says, keeps all
        # 180, and the node goes on from there.
        base = self.base()
        blocksdir = os.path.join(base, "Ablk")
        owner, _ = self.stopped_owner(blocksdir, pruned=False, count=150)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        _, recorded = block_records(blocks, "blk00000.dat")
        backup = os.path.join(base, "A.bak")
        subprocess.check_call(["cp", "-a", owner.datadir, backup])
        owner.start()
        owner.wait_until_ready()
        owner.rpc().call("generatetoaddress", 30, mining.P2WSH_TRUE_ADDRESS)
        tip = owner.rpc().call("getbestblockhash")
        self.assertEqual(owner.stop(), 0, owner.stderr())
        restored = os.path.join(base, "A.restored")
        subprocess.check_call(["cp", "-a", backup, restored])
        shutil.rmtree(owner.datadir)
        os.rename(restored, owner.datadir)
        before = folder_state(blocks)
        owner.start()
        self.assertEqual(owner.wait_for_exit(), 1)
        self.assertIn("restored from a copy", owner.stderr())
        os.remove(lock)
        before = folder_state(blocks)
        owner.start()
        self.assertEqual(owner.wait_for_exit(), 1)
        index = os.path.join(owner.netdir, "blocks", "index")
        self.assertIn(
            "Error: Cannot use the blocks directory '%s': its lock file '%s' names no node, and its block files "
            "hold blocks that this node's block index '%s' does not record ('blk00000.dat' holds blocks past "
            "the %d bytes it records there): the data folder is an older copy of the one that wrote them, and "
            "its next blocks would be written over them; nothing was removed or written there. Start with "
            "-reindex to rebuild the block index from every block in these files, the newer ones too.\n"
            % (blocks, lock, index, recorded), owner.stderr())
        self.assertEqual(folder_state(blocks), before)
        owner.start(["-reindex"])
        owner.wait_until_ready()
        self.wait_for_tip(owner, 180, tip)
        owner.rpc().call("generatetoaddress", 5, OTHER_ADDRESS)
        self.assertEqual(owner.stop(), 0, owner.stderr())
        owner.start()
        owner.wait_until_ready()
        rpc = owner.rpc()
        self.assertEqual(rpc.call("getblockcount"), 185)
        self.assertEqual(rpc.call("getblockhash", 180), tip)
        self.assertTrue(rpc.call("verifychain", 4, 0))
        self.assertEqual(owner.stop(), 0, owner.stderr())

    def test_an_older_copy_put_back_into_the_same_folder_keeps_the_newer_blocks(self):
        # As above, but the copy's content is put back into the data folder
        # itself, which so keeps its identity: the blocks folder's record
        # names it, and only the start numbers of the two records tell that
        # the data folder is older. Refused; -reindex, as the text says,
        # keeps all the blocks.
        base = self.base()
        blocksdir = os.path.join(base, "Ablk")
        owner, _ = self.stopped_owner(blocksdir, pruned=False, count=60)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        _, recorded = block_records(blocks, "blk00000.dat")
        backup = os.path.join(base, "A.bak")
        subprocess.check_call(["cp", "-a", owner.netdir, backup])
        owner.start()
        owner.wait_until_ready()
        owner.rpc().call("generatetoaddress", 30, mining.P2WSH_TRUE_ADDRESS)
        tip = owner.rpc().call("getbestblockhash")
        self.assertEqual(owner.stop(), 0, owner.stderr())
        identity = os.stat(owner.netdir).st_ino
        put_back_into(owner.netdir, backup)
        self.assertEqual(os.stat(owner.netdir).st_ino, identity)
        before = folder_state(blocks)
        owner.start()
        self.assertEqual(owner.wait_for_exit(), 1)
        self.assertIn(
            "Error: Cannot use the blocks directory '%s': its lock file '%s' records start 2 of this node, and "
            "this node's data folder '%s' records start 1 in its lock file '%s': the data folder was put back "
            "from an older copy, and its block files hold blocks that its block index '%s' does not record "
            "('blk00000.dat' holds blocks past the %d bytes it records there); its next blocks would be written "
            "over them; nothing was removed or written there. Start with -reindex to rebuild the block index "
            "from every block in these files, the newer ones too.\n"
            % (blocks, os.path.join(blocks, ".lock"), owner.netdir, os.path.join(owner.netdir, ".lock"),
               os.path.join(owner.netdir, "blocks", "index"), recorded), owner.stderr())
        self.assertEqual(folder_state(blocks), before)
        owner.start(["-reindex"])
        owner.wait_until_ready()
        self.wait_for_tip(owner, 90, tip)
        self.assertEqual(owner.stop(), 0, owner.stderr())

    def test_a_copy_made_while_the_node_ran_put_back_at_its_identity_keeps_the_newer_blocks(self):
        # A copy of A's data folder made while A ran carries the lock file of
        # that start (the same start number as the blocks folder's record)
        # and an index older than the blocks A went on to store. Its content
        # put back into the data folder itself, which keeps its identity (as
        # a file system gives a removed folder's identity to the next one
        # made): only how far the blocks folder's record says A's index got
        # tells it is older. Refused; -reindex, as the text says, keeps all
        # the blocks.
        base = self.base()
        blocksdir = os.path.join(base, "Ablk")
        owner, _ = self.stopped_owner(blocksdir, pruned=False, count=40)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        lock = os.path.join(blocks, ".lock")
        owner.start()
        owner.wait_until_ready()
        owner.rpc().call("generatetoaddress", 10, mining.P2WSH_TRUE_ADDRESS)
        hot = os.path.join(base, "A.hot")
        subprocess.check_call(["cp", "-a", owner.netdir, hot])
        # The copy holds the running node's PID file, which the start would
        # not replace; the user removes it, as its text says.
        os.remove(os.path.join(hot, "zarnockd.pid"))
        owner.rpc().call("generatetoaddress", 30, mining.P2WSH_TRUE_ADDRESS)
        tip = owner.rpc().call("getbestblockhash")
        self.assertEqual(owner.stop(), 0, owner.stderr())
        _, used = block_records(blocks, "blk00000.dat")
        # Its stop wrote the index, and the record tells how far it got.
        self.assertIn("block index recorded up to file and byte 0 %d\n" % used, read(lock).decode())
        identity = os.stat(owner.netdir).st_ino
        put_back_into(owner.netdir, hot)
        self.assertEqual(os.stat(owner.netdir).st_ino, identity)
        before = folder_state(blocks)
        owner.start()
        self.assertEqual(owner.wait_for_exit(), 1)
        index = os.path.join(owner.netdir, "blocks", "index")
        self.assertRegex(
            owner.stderr(),
            re.escape("Error: Cannot use the blocks directory '%s': its lock file '%s' records that this node's "
                      "block index recorded %d bytes of blocks in 'blk00000.dat', and this node's block index '%s' "
                      "records " % (blocks, lock, used, index)) +
            r"only \d+ bytes" +
            re.escape(" there: this data folder '%s', or its block index, is an older copy of the one that wrote "
                      "that record (a copy made while the node ran, or put back from one), and its next blocks "
                      "would be written over newer ones; nothing was removed or written there. If the data folder "
                      "that wrote it was moved elsewhere, start the node on that one instead. Start with -reindex "
                      "to rebuild the block index from every block in these files, the newer ones too.\n"
                      % owner.netdir))
        self.assertEqual(folder_state(blocks), before)
        owner.start(["-reindex"])
        owner.wait_until_ready()
        self.wait_for_tip(owner, 80, tip)
        owner.rpc().call("generatetoaddress", 5, OTHER_ADDRESS)
        self.assertEqual(owner.stop(), 0, owner.stderr())
        owner.start()
        owner.wait_until_ready()
        rpc = owner.rpc()
        self.assertEqual(rpc.call("getblockcount"), 85)
        self.assertEqual(rpc.call("getblockhash", 80), tip)
        self.assertTrue(rpc.call("verifychain", 4, 0))
        self.assertEqual(owner.stop(), 0, owner.stderr())

    def test_a_copy_of_a_snapshot_node_made_before_its_history_came_keeps_the_history_blocks(self):
        # A node that loaded a snapshot writes the blocks above its base into
        # one file and the history below it into another (the first): the
        # record tells what the index recorded of both. A copy made while
        # the node ran, before the history came, put back into its folder
        # (the same identity and start number), is refused for the history
        # blocks its index does not record.
        chain = snapshot_chain.snapshot_chain()
        base_height = 200
        source = self.node_with_chain(chain)
        dump = source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "rollback", {"rollback": base_height})
        with open(dump["path"], "rb") as f:
            snapshot = f.read()
        self.assertEqual(source.stop(), 0, source.stderr())
        base = self.base()
        blocksdir = os.path.join(base, "Nblk")
        os.makedirs(blocksdir)
        node = self.started_node(["-blocksdir=" + blocksdir])
        rpc = node.rpc(timeout=120)
        for block in chain:
            rpc.call("submitheader", block.serialize_header().hex())
        with open(os.path.join(node.netdir, "utxo.dat"), "wb") as f:
            f.write(snapshot)
        self.assertEqual(rpc.call("loadtxoutset", "utxo.dat")["base_height"], base_height)
        for block in chain[base_height:]:
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        hot = os.path.join(base, "N.hot")
        subprocess.check_call(["cp", "-a", node.netdir, hot])
        os.remove(os.path.join(hot, "zarnockd.pid"))
        for block in chain[:120]:
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        self.assertEqual(node.stop(), 0, node.stderr())
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        _, history = block_records(blocks, "blk00000.dat")
        self.assertIn(" 0 %d " % history, read(os.path.join(blocks, ".lock")).decode())
        put_back_into(node.netdir, hot)
        before = folder_state(blocks)
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertRegex(node.stderr(), re.escape(
            "records that this node's block index recorded %d bytes of blocks in 'blk00000.dat', and this node's "
            "block index '%s' records only " % (history, os.path.join(node.netdir, "blocks", "index"))) +
            r"\d+ bytes there: this data folder")
        # Its way out warns that a rebuild drops the loaded snapshot.
        self.assertIn("Start with -reindex to rebuild the block index from every block in these files, the newer "
                      "ones too. This node loaded a UTXO snapshot: a -reindex drops the snapshot's chain state and "
                      "builds the chain from the blocks below its base only (the blocks above it are moved aside); "
                      "load the snapshot again after it, or download the chain's history first.\n", node.stderr())
        self.assertEqual(folder_state(blocks), before)

    def test_a_pruned_nodes_older_copy_is_told_no_rebuild_keeps_its_blocks(self):
        # A pruned node's files do not start at the first one: -reindex would
        # remove them and download the chain anew, so the refusal of an
        # older copy of its data folder does not offer it.
        base = self.base()
        blocksdir = os.path.join(base, "Pblk")
        owner, _ = self.stopped_owner(blocksdir, pruned=True, count=1000)
        blocks = os.path.join(blocksdir, "regtest", "blocks")
        self.assertFalse(os.path.exists(os.path.join(blocks, "blk00000.dat")))
        owner.start(PRUNE)
        owner.wait_until_ready()
        owner.rpc().call("generatetoaddress", 10, mining.P2WSH_TRUE_ADDRESS)
        hot = os.path.join(base, "P.hot")
        subprocess.check_call(["cp", "-a", owner.netdir, hot])
        os.remove(os.path.join(hot, "zarnockd.pid"))
        owner.rpc().call("generatetoaddress", 300, mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(owner.stop(), 0, owner.stderr())
        put_back_into(owner.netdir, hot)
        before = folder_state(blocks)
        owner.start(PRUNE)
        self.assertEqual(owner.wait_for_exit(), 1)
        self.assertIn(
            "No block index can be rebuilt from these files (they do not start at 'blk00000.dat', as a pruned "
            "node's do; -reindex would remove them and download the whole chain again): to download the chain "
            "anew, move this node's block index '%s', its chain state '%s' and these block files away (keep them "
            "until the node has its chain again), and start again.\n"
            % (os.path.join(owner.netdir, "blocks", "index"), os.path.join(owner.netdir, "chainstate")),
            owner.stderr())
        self.assertNotIn("Start with -reindex", owner.stderr())
        self.assertEqual(folder_state(blocks), before)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_node_killed_as_it_records_how_far_its_index_got_starts_again(self):
        # The blocks folder's record is written after the index it tells of:
        # a node killed at that write (its stop's flush) has an index ahead
        # of the record, and starts on it.
        base = self.base()
        blocksdir = os.path.join(base, "Ablk")
        owner, _ = self.stopped_owner(blocksdir, pruned=False, count=40)
        lock = os.path.join(blocksdir, "regtest", "blocks", ".lock")
        # The start's own record is the first write let through.
        start_with_fault(owner, "kill-write:%s:1" % lock)
        owner.rpc().call("generatetoaddress", 20, mining.P2WSH_TRUE_ADDRESS)
        tip = owner.rpc().call("getbestblockhash")
        owner.rpc().call("stop")
        self.assertEqual(owner.wait_for_exit(), -9, owner.stderr())
        owner.start()
        owner.wait_until_ready()
        # Killed between the index's write and the coins', it connects the
        # blocks its index records again.
        self.wait_for_tip(owner, 60, tip)
        owner.rpc().call("generatetoaddress", 5, OTHER_ADDRESS)
        self.assertTrue(owner.rpc().call("verifychain", 4, 0))
        self.assertEqual(owner.stop(), 0, owner.stderr())
        self.assertIn("block index recorded up to file and byte 0 ", read(lock).decode())

    def test_a_node_killed_while_it_mines_starts_again(self):
        # Its last block file may hold blocks its index never recorded; the
        # lock file names the node, so that is no older copy's folder.
        base = self.base()
        blocksdir = os.path.join(base, "Ablk")
        os.makedirs(blocksdir)
        node = self.started_node(["-blocksdir=" + blocksdir])
        node.rpc().call("generatetoaddress", 20, mining.P2WSH_TRUE_ADDRESS)
        # Stopped, so that its index records those 20 blocks; started again,
        # it mines on until it is killed.
        self.assertEqual(node.stop(), 0, node.stderr())
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        thread, _ = self.call_in_thread(node, "generatetoaddress", 2000, mining.P2WSH_TRUE_ADDRESS,
                                        errors=(Exception,))
        deadline = deadline_after(240)
        while rpc.call("getblockcount") < 60:
            self.assertLess(time.monotonic(), deadline, "the mining did not get past 60 blocks")
            time.sleep(0.05)
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -9)
        thread.join()
        stored, _ = block_records(os.path.join(blocksdir, "regtest", "blocks"), "blk00000.dat")
        node.start()
        node.wait_until_ready()
        height = node.rpc().call("getblockcount")
        # The blocks past the index's last flush are in the file, and the
        # node starts on the blocks its index records.
        self.assertGreater(len(stored), height + 1)
        node.rpc().call("generatetoaddress", 10, OTHER_ADDRESS)
        self.assertEqual(node.rpc().call("getblockcount"), height + 10)
        self.assertTrue(node.rpc().call("verifychain", 4, 0))
        self.assertEqual(node.stop(), 0, node.stderr())


if __name__ == "__main__":
    unittest.main()
