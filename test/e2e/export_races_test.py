"""Exports whose destination is moved about by another program while they
run: the folder the export judged is the one it writes into, and a folder
exchanged in or out meanwhile makes it stop with nothing written, so that
no file of another node's is replaced and nothing goes into its folders."""

import os
import unittest

from framework import io_fault
from framework.exchange import exchange
from framework.node import RpcError
from framework.testcase import NodeTestCase
from utxo_rpc_test import CHAIN


def tree(at):
    """Every entry below `at` with its bytes (None for a folder) and its
    identity, so that a file replaced by one of the same bytes shows too."""
    entries = {}
    for folder, folders, files in os.walk(at):
        for name in folders + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            content = None
            if name in files:
                with open(path, "rb") as f:
                    content = f.read()
            entries[os.path.relpath(path, at)] = (content, status.st_dev, status.st_ino)
    return entries


# The commands that write a file the user names, with their refusal when
# the destination's folder came to lie in another node's data folder (%s:
# the destination, then the cause).
ABOVE_MOVED_CASES = [
    ("exportasmap", [], "Cannot write %s: %s. Nothing of it is left on disk."),
    ("dumptxoutset", ["latest"], "The snapshot is not written to %s: %s. Nothing of it is left on disk."),
    ("backupwallet", [],
     "Error: Wallet backup failed! Cannot write %s: %s; nothing of the copy is left on disk. Choose another path."),
    ("exportwatchonlywallet", [], "Cannot write %s: %s; nothing of the copy is left on disk. Choose another path."),
]


class ExportRacesTest(NodeTestCase):
    def folders(self, node):
        """The user's destination folder, another node's data folder (told
        by its lock file) and a folder in it holding a file of that node's."""
        users = os.path.join(node.datadir, "u", "X")
        other = os.path.join(node.datadir, "a", "regtest")
        theirs = os.path.join(other, "wallets")
        os.makedirs(users)
        os.makedirs(theirs)
        with open(os.path.join(other, ".lock"), "wb"):
            pass
        with open(os.path.join(theirs, "notes"), "wb") as f:
            f.write(b"the other node's notes")
        return users, other, theirs

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_dump_into_a_folder_exchanged_back_to_another_node_is_refused(self):
        # Another node's data folder, told by its lock file, with a folder in
        # it; that folder is exchanged with the user's destination folder
        # before the dump, so that the dump judges it where the user's was,
        # and exchanged back once the dump has judged it (held at the making
        # of the snapshot's file): the snapshot must not go into it.
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        users, other, theirs = self.folders(node)
        before = tree(other)
        exchange(users, theirs)
        hold = io_fault.Hold("unnamed", "/u/X", os.path.join(node.datadir, "unnamed_gate"))
        hold.start(node)
        target = os.path.join(users, "snap.dat")
        thread, outcome = self.call_in_thread(node, "dumptxoutset", target, "latest")
        hold.wait_held()
        exchange(users, theirs)
        hold.release()
        thread.join(300)
        self.assertFalse(thread.is_alive())
        self.assertIsInstance(outcome[0], RpcError, outcome[0])
        self.assertEqual(outcome[0].message,
                         "The snapshot is not written to %s: it lies in the data folder '%s' of another node (the "
                         "folder holds its .lock file). Nothing of it is left on disk." % (target, other))
        self.assertEqual(tree(other), before)
        self.assertEqual(os.listdir(users), [])
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_without_unnamed_files_a_dump_whose_folder_went_into_another_node_is_refused(self):
        # Where the file system makes no unnamed files the snapshot is
        # written under a temporary name: once the dump has judged the
        # user's folder (held at the making of that file), the folder is
        # exchanged with one in another node's data folder. Neither the
        # temporary file nor the snapshot may go where the path leads now,
        # nor into the user's folder where it lies now, in the other node's.
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        users, other, theirs = self.folders(node)
        before = tree(other)
        target = os.path.join(users, "snap.dat")
        hold = io_fault.Hold("open", "/snap.dat.incomplete", os.path.join(node.datadir, "open_gate"))
        hold.start(node, fault="no-unnamed-files:/u/X")
        thread, outcome = self.call_in_thread(node, "dumptxoutset", target, "latest")
        hold.wait_held()
        exchange(users, theirs)
        hold.release()
        thread.join(300)
        self.assertFalse(thread.is_alive())
        exchange(users, theirs)
        self.assertIsInstance(outcome[0], RpcError, outcome[0])
        self.assertEqual(outcome[0].message,
                         "The snapshot is not written to %s: it lies in the data folder '%s' of another node (the "
                         "folder holds its .lock file). Nothing of it is left on disk." % (target, other))
        self.assertEqual(tree(other), before)
        self.assertEqual(os.listdir(users), [])
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_file_moved_onto_the_maps_temporary_name_is_not_exported_over_the_earlier_one(self):
        # The finished map has a temporary name beside the destination; held
        # at its exchange with the earlier export, another node's file is
        # moved onto that name. The map is known by its descriptor: that
        # file is not installed as the map, the earlier export stays, and
        # the other node's file is whole and the same file where it was put.
        node = self.new_node()
        users, other, _ = self.folders(node)
        target = os.path.join(users, "map.asmap")
        with open(target, "wb") as f:
            f.write(b"EARLIER")
        theirs = os.path.join(other, "peers.dat")
        with open(theirs, "wb") as f:
            f.write(b"the other node's peers")
        identity = (os.stat(theirs).st_dev, os.stat(theirs).st_ino)
        hold = io_fault.Hold("name", "/u/X/map.asmap", os.path.join(node.datadir, "name_gate"))
        hold.start(node)
        thread, outcome = self.call_in_thread(node, "exportasmap", target)
        hold.wait_held()
        temps = [name for name in os.listdir(users) if name != "map.asmap"]
        self.assertEqual(len(temps), 1, temps)
        temp = os.path.join(users, temps[0])
        os.rename(theirs, temp)
        hold.release()
        thread.join(300)
        self.assertFalse(thread.is_alive())
        self.assertIsInstance(outcome[0], RpcError, outcome[0])
        self.assertEqual(outcome[0].message,
                         "Cannot write %s: what was there changed while it was written; nothing was removed. "
                         "Try again." % target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"EARLIER")
        with open(temp, "rb") as f:
            self.assertEqual(f.read(), b"the other node's peers")
        self.assertEqual((os.stat(temp).st_dev, os.stat(temp).st_ino), identity)
        self.assertEqual(node.stop(), 0)

    def above_moved_while_held(self, call, prefix, cases):
        """Each case (method, extra params, refusal text with %s for the
        target) writes to <datadir>/<prefix><n>/x/u/f, held at `call`
        (an io_fault hold kind: "unnamed" holds at the folder u, "name" at
        the file f); meanwhile the folder x above the destination's is moved
        into another node's data folder. Each command is refused with its
        text, nothing lies in the moved folder, and the other node's folder
        is as it was."""
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        _, other, _ = self.folders(node)
        before = tree(other)
        refusal = "it lies in the data folder '%s' of another node (the folder holds its .lock file)" % other
        ending = "/x/u" if call == "unnamed" else "/x/u/f"
        holds = [io_fault.Hold(call, "/%s%d%s" % (prefix, index, ending),
                               os.path.join(node.datadir, "%s_gate%d" % (prefix, index)))
                 for index in range(len(cases))]
        io_fault.start_with_holds(node, holds)
        # The wallet commands go to the only wallet loaded, "w".
        node.rpc().call("createwallet", "w")
        for index, (method, extra, text) in enumerate(cases):
            with self.subTest(method):
                above = os.path.join(node.datadir, "%s%d" % (prefix, index), "x")
                target = os.path.join(above, "u", "f")
                os.makedirs(os.path.dirname(target))
                thread, outcome = self.call_in_thread(node, method, target, *extra)
                holds[index].wait_held()
                moved = os.path.join(other, "%s%d" % (prefix, index))
                os.rename(above, moved)
                holds[index].release()
                thread.join(300)
                self.assertFalse(thread.is_alive())
                self.assertIsInstance(outcome[0], RpcError, outcome[0])
                self.assertEqual(outcome[0].message, text % (target, refusal))
                self.assertEqual(os.listdir(os.path.join(moved, "u")), [])
                os.rename(moved, above)
        self.assertEqual(tree(other), before)
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_folder_above_the_destination_moved_into_another_node_gets_nothing(self):
        # Held at the making of the file without a name in the destination's
        # folder, the folder ABOVE it is moved into another node's data
        # folder: the destination's folder itself keeps its stamps, so only
        # a look at where it lies now tells. Nothing is written there, and
        # each command says why.
        self.above_moved_while_held("unnamed", "anc", ABOVE_MOVED_CASES)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_folder_above_the_destination_moved_at_the_naming_keeps_no_file(self):
        # Held at the very naming of the finished file, after the last look
        # before it, the folder above the destination's is moved into
        # another node's data folder: the file goes again from where it went.
        self.above_moved_while_held("name", "nm", [case for case in ABOVE_MOVED_CASES
                                                   if case[0] != "exportwatchonlywallet"])

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_dump_whose_folder_is_removed_says_so(self):
        # Held at the making of the snapshot's file without a name, the
        # user removes the (empty) destination folder: the refusal says the
        # folder went, not the system's permission error.
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        folder = os.path.join(node.datadir, "rm", "u")
        os.makedirs(folder)
        hold = io_fault.Hold("unnamed", "/rm/u", os.path.join(node.datadir, "rm_gate"))
        hold.start(node)
        target = os.path.join(folder, "s.dat")
        thread, outcome = self.call_in_thread(node, "dumptxoutset", target, "latest")
        hold.wait_held()
        os.rmdir(folder)
        hold.release()
        thread.join(300)
        self.assertFalse(thread.is_alive())
        self.assertIsInstance(outcome[0], RpcError, outcome[0])
        self.assertEqual(outcome[0].message,
                         "Couldn't open a new file in the folder %s for writing: the folder %s was removed while the "
                         "snapshot was written. The snapshot file %s was not written." % (folder, folder, target))
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
