"""The node's own store folders: a link at one (into a stopped node's store)
is refused at start with a text that names it, and a store folder that does
not exist yet is made in the node's data folder as locked, even after that
folder was moved while the node starts and another node's folder was put
at its old name."""

import hashlib
import os
import shutil
import tempfile
import unittest

from framework import messages as m
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_holds
from framework.testcase import NodeTestCase, recent_chain, wait_until


def tree_of(folder):
    """Every entry below `folder`: each file's inode and content hash, each
    folder's inode, each link's target."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            st = os.lstat(path)
            if os.path.islink(path):
                state[relative] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    state[relative] = (st.st_ino, hashlib.sha256(f.read()).hexdigest())
            else:
                state[relative] = (st.st_ino, None)
    return state


class StoreFolderLinksTest(NodeTestCase):
    def stopped_node_with_chain(self, count, extra_args=()):
        blocks = recent_chain(count)
        node = self.node_with_chain(blocks, extra_args)
        self.assertEqual(node.stop(), 0)
        return node, blocks

    def test_link_at_the_chainstate_folder_is_refused(self):
        stopped, blocks = self.stopped_node_with_chain(5)
        chainstate = os.path.join(stopped.netdir, "chainstate")
        before = tree_of(stopped.datadir)

        fresh = self.new_node()
        os.makedirs(fresh.netdir)
        link = os.path.join(fresh.netdir, "chainstate")
        os.symlink(chainstate, link)
        fresh.start()
        self.assertNotEqual(fresh.wait_for_exit(), 0)
        expected = ("Cannot open the coins database (chainstate): its folder '%s' is a link (to '%s'); the node "
                    "keeps its databases only in folders of its own. Remove the link (move the folder it leads "
                    "to into its place if it is this node's), and start again." % (link, chainstate))
        self.assertIn(expected, fresh.stderr())
        self.assertEqual(tree_of(stopped.datadir), before)

        # The stopped node starts on its own folders and has its chain.
        stopped.start()
        stopped.wait_until_ready()
        rpc = stopped.rpc()
        self.assertEqual(rpc.call("getblockcount"), 5)
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(blocks[-1].hash()))
        self.assertEqual(stopped.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_first_txindex_start_after_a_move_makes_the_index_in_the_moved_folder(self):
        other, _ = self.stopped_node_with_chain(3, ["-txindex"])
        other_indexes = os.path.join(other.netdir, "indexes")
        self.assertTrue(os.path.isdir(os.path.join(other_indexes, "txindex")))

        base = tempfile.mkdtemp(prefix="zarnock_e2e_")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        folder = os.path.join(base, "data")
        moved = os.path.join(base, "moved")
        node = self.new_node(["-txindex"], datadir=folder)
        os.makedirs(node.netdir)
        # The first look at the index folder, after the data folder is locked.
        gate = os.path.join(base, "gate")
        hold = Hold("open", "regtest/indexes", gate)
        start_with_holds(node, [hold], wait=False)
        hold.wait_held()
        os.rename(folder, moved)
        os.rename(other.datadir, folder)
        before = tree_of(folder)
        hold.release()

        moved_log = os.path.join(moved, "regtest", "debug.log")

        def enabled():
            with open(moved_log, errors="replace") as f:
                return "txindex is enabled" in f.read()

        wait_until(lambda: enabled() or node.process.poll() is not None, timeout=240,
                   what="the txindex of the moved node enabled")
        # The node's output files moved with its folder.
        moved_stderr = os.path.join(moved, os.path.basename(node.stderr_path))
        with open(moved_stderr, errors="replace") as f, open(moved_log, errors="replace") as log:
            self.assertIsNone(node.process.poll(), f.read() + "".join(log.readlines()[-30:]))
        self.assertTrue(os.path.isdir(os.path.join(moved, "regtest", "indexes", "txindex")))
        self.assertEqual(tree_of(folder), before)
        node.send_signal(15)
        self.assertEqual(node.wait_for_exit(), 0)
        self.assertEqual(tree_of(folder), before)


if __name__ == "__main__":
    unittest.main()
