"""What a dump does with the places around its output that the user may
hold: the rollback's temporary database folder beside the output, made
while a link or a folder of the user's comes under its name, and, where
the file system has no unnamed files, the temporary name of the output.
Whatever the user has there stays with every byte."""

import fcntl
import os
import unittest

from framework import io_fault
from framework.node import RpcError
from framework.testcase import NodeTestCase
import wallet_rpc_test as wr
from utxo_rpc_test import CHAIN, ENTRIES

# A folder of the user's, with names a database uses and a file of its own.
USERS_FILES = {
    "CURRENT": b"MANIFEST-000002\n",
    "LOG": b"a log",
    "000003.log": b"a journal",
    "000005.ldb": b"a table",
    "MANIFEST-000002": b"a manifest",
    "notes.txt": b"my notes",
}


def put_users_folder(at):
    os.makedirs(at)
    for name, content in USERS_FILES.items():
        with open(os.path.join(at, name), "wb") as f:
            f.write(content)


def folder_files(at):
    files = {}
    for name in os.listdir(at):
        with open(os.path.join(at, name), "rb") as f:
            files[name] = f.read()
    return files



# A dump whose folder's path no longer leads to the folder written into (%s:
# the destination, the folder as given, where the folder written into is).
MOVED_AWAY = ("The snapshot is not written to %s: its folder '%s' was moved while it was written and another "
              "folder is at that path now (the folder written into is at '%s'). Nothing of it is left on disk.")

class UtxoDumpPlacesTest(NodeTestCase):
    def held_rollback(self, node, hold, path, meanwhile):
        """A rollback dump to `path` with `hold` armed: `meanwhile()` runs
        while the node is held there. The dump's answer, or its RpcError."""
        hold.start(node)
        thread, outcome = self.call_in_thread(node, "dumptxoutset", path, "", {"rollback": 110})
        hold.wait_held()
        meanwhile()
        hold.release()
        thread.join(300)
        self.assertFalse(thread.is_alive())
        return outcome[0]

    def test_no_snapshot_goes_into_the_nodes_folders(self):
        node = self.node_with_chain(CHAIN)
        rpc = node.rpc()
        netdir = node.netdir
        for name, folder in (("chainstate/snap.dat", "chainstate"), ("blocks/snap.dat", "blocks"),
                             ("blocks/index/snap.dat", "blocks")):
            path = os.path.join(netdir, name)
            with self.assertRaises(RpcError) as ctx:
                rpc.call("dumptxoutset", name, "latest")
            self.assertEqual((ctx.exception.code, ctx.exception.message),
                             (-8, "The snapshot is not written to %s: it lies in the node's own folder '%s'. "
                                  "Choose another path" % (path, os.path.join(netdir, folder))))
            self.assertFalse(os.path.lexists(path))
        # The names of the node's own folders that are not made yet: a file
        # there would stop a later start that makes the folder.
        for name in ("indexes", "chainstate_snapshot"):
            path = os.path.join(netdir, name)
            self.assertFalse(os.path.lexists(path))
            with self.assertRaises(RpcError) as ctx:
                rpc.call("dumptxoutset", name, "latest")
            self.assertEqual((ctx.exception.code, ctx.exception.message),
                             (-8, "The snapshot is not written to %s: it is the name of the node's own folder '%s'. "
                                  "Choose another path" % (path, path)))
            with self.assertRaises(RpcError) as ctx:
                rpc.call("exportasmap", path)
            self.assertIn("it is the name of the node's own folder '%s'" % path, ctx.exception.message)
            self.assertFalse(os.path.lexists(path))
        # The wallet exports refuse those names as the node's exports do:
        # a backup left there stopped the next start with -txindex, and a
        # start beside it called the user's backup a leftover folder.
        rpc.call("createwallet", "w")
        for name in ("indexes", "chainstate_snapshot"):
            path = os.path.join(netdir, name)
            for method in ("backupwallet", "exportwatchonlywallet"):
                with self.subTest(method=method, name=name):
                    with self.assertRaises(RpcError) as ctx:
                        wr.call_on(rpc, "/wallet/w", method, path)
                    self.assertIn("it is the name of the node's own folder '%s'" % path, ctx.exception.message)
                    self.assertFalse(os.path.lexists(path))
        self.assertEqual(node.stop(), 0)

    def test_a_path_that_ends_in_a_folder_is_refused_and_nothing_is_made_there(self):
        """A snapshot path (or an export path) that ends in a folder, with a
        slash, "." or "..", names no file: refused before anything is written,
        never a hidden temporary left inside that folder, and a user's file
        there kept."""
        node = self.node_with_chain(CHAIN)
        rpc = node.rpc()
        folder = os.path.join(node.datadir, "dumps")
        os.makedirs(os.path.join(folder, "sub"))
        with open(os.path.join(folder, ".incomplete"), "wb") as f:
            f.write(b"the user's own")
        for given, suggested in ((folder + "/", os.path.join(folder, "<file>")),
                                 (folder + "/.", os.path.join(folder, "<file>")),
                                 (os.path.join(folder, "sub") + "/..", os.path.join(folder, "<file>")),
                                 ("./", "<file>")):
            for method, what, args in (("dumptxoutset", "Snapshot path", ["latest"]),
                                       ("exportasmap", "Export path", [])):
                with self.subTest(given=given, method=method):
                    with self.assertRaises(RpcError) as ctx:
                        rpc.call(method, given, *args)
                    self.assertEqual(ctx.exception.message,
                                     "%s '%s' ends in a folder, not a file name: give the path of the file to "
                                     "write, its name after the folder ('%s')" % (what, given, suggested))
        self.assertEqual(sorted(os.listdir(folder)), [".incomplete", "sub"])
        self.assertEqual(os.listdir(os.path.join(folder, "sub")), [])
        with open(os.path.join(folder, ".incomplete"), "rb") as f:
            self.assertEqual(f.read(), b"the user's own")
        self.assertFalse(any(name.endswith(".incomplete") for name in os.listdir(node.netdir)))
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_folder_link_re_pointed_during_the_dump_leads_the_snapshot_nowhere_else(self):
        # The destination's folder is named through a link of the user's; at
        # the naming of the finished snapshot the link is re-pointed at
        # another node's data folder (told by its lock file). Nothing goes
        # into the other, and the snapshot named where the folder was judged
        # is taken away again: the path given no longer leads to it, so a
        # success would name a file that is not there.
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        users = os.path.join(node.datadir, "u", "X")
        other = os.path.join(node.datadir, "a", "regtest")
        os.makedirs(users)
        os.makedirs(other)
        with open(os.path.join(other, ".lock"), "wb"):
            pass
        link = os.path.join(node.datadir, "u", "lx")
        os.symlink(users, link)
        hold = io_fault.Hold("name", "/snap.dat", os.path.join(node.datadir, "name_gate"))
        hold.start(node)
        thread, outcome = self.call_in_thread(node, "dumptxoutset", os.path.join(link, "snap.dat"), "latest")
        hold.wait_held()
        os.symlink(other, link + ".new")
        os.rename(link + ".new", link)
        hold.release()
        thread.join(300)
        self.assertFalse(thread.is_alive())
        self.assertIsInstance(outcome[0], RpcError, outcome[0])
        self.assertEqual(outcome[0].message, MOVED_AWAY % (os.path.join(link, "snap.dat"), link, users))
        self.assertEqual(sorted(os.listdir(other)), [".lock"])
        self.assertEqual(os.listdir(users), [])
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_link_put_where_the_folder_is_being_made_is_refused(self):
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        netdir = node.netdir
        folder = os.path.join(netdir, "temp_utxo_110")
        users = os.path.join(node.datadir, "E")
        put_users_folder(users)

        # The link comes between the look at the name and the making.
        hold = io_fault.Hold("mkdir", "/temp_utxo_110", os.path.join(node.datadir, "mkdir_gate"))
        outcome = self.held_rollback(node, hold, "r.dat", lambda: os.symlink(users, folder))
        self.assertIsInstance(outcome, RpcError, outcome)
        self.assertEqual((outcome.code, outcome.message),
                         (-8, folder + " exists and was not created by dumptxoutset"))
        self.assertEqual(folder_files(users), USERS_FILES)
        self.assertTrue(os.path.islink(folder))
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_folder_put_under_the_name_while_the_dump_runs_keeps_its_files(self):
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        netdir = node.netdir

        def swap_folder(parent):
            os.rename(os.path.join(parent, "temp_utxo_110"), os.path.join(parent, "node_moved"))
            put_users_folder(os.path.join(parent, "temp_utxo_110"))
            # Where the user's folder is, and where the dump's own went.
            return os.path.join(parent, "temp_utxo_110"), os.path.join(parent, "node_moved")

        def swap_parent_for_a_link(parent):
            os.rename(parent, parent + "_moved")
            put_users_folder(os.path.join(parent + "_elsewhere", "temp_utxo_110"))
            os.symlink(parent + "_elsewhere", parent)
            return os.path.join(parent + "_elsewhere", "temp_utxo_110"), os.path.join(parent + "_moved", "temp_utxo_110")

        # The folder of the snapshot itself moved (the dump's own folder
        # below it judged as it goes), or the path given no longer leading to
        # the folder written into: that one is refused, the snapshot taken
        # away again.
        cases = [
            ("the folder moved and another put under its name", swap_folder, False, False),
            ("the folder above replaced by a link", swap_parent_for_a_link, False, True),
            ("the folder moved, then a stop", swap_folder, True, False),
        ]
        for index, (name, swap, stop, refused) in enumerate(cases):
            with self.subTest(name):
                parent = os.path.join(netdir, "X%d" % index)
                os.makedirs(parent)
                places = []

                def meanwhile():
                    places.extend(swap(parent))
                    if stop:
                        node.rpc().call("stop")

                # Held once the folder is there, as its marker is written.
                hold = io_fault.Hold("open", "dumptxoutset.marker", os.path.join(node.datadir, "gate%d" % index))
                try:
                    outcome = self.held_rollback(node, hold, os.path.join(parent, "r.dat"), meanwhile)
                    users, own = places
                    self.assertEqual(folder_files(users), USERS_FILES)
                    if stop:
                        self.assertIsInstance(outcome, RpcError, outcome)
                        self.assertEqual((outcome.code, outcome.message), (-9, "Shutting down"))
                    elif refused:
                        self.assertIsInstance(outcome, RpcError, outcome)
                        self.assertEqual(outcome.message, MOVED_AWAY % (os.path.join(parent, "r.dat"), parent,
                                                                        parent + "_moved"))
                        for folder in (parent + "_moved", parent + "_elsewhere"):
                            self.assertFalse(os.path.exists(os.path.join(folder, "r.dat")))
                    else:
                        self.assertIsInstance(outcome, dict, outcome)
                        self.assertEqual((outcome["base_hash"], outcome["txoutset_hash"]),
                                         (ENTRIES[110][1], ENTRIES[110][3]))
                    # The dump's own folder, wherever it went, was emptied.
                    self.assertEqual(os.listdir(own), [])
                    self.assertTrue(any("was moved or replaced while the rollback ran" in line
                                        for line in node.log_lines()))
                finally:
                    self.assertEqual(node.wait_for_exit() if stop else node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_without_unnamed_files_no_file_at_the_temporary_name_is_taken(self):
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        netdir = node.netdir
        io_fault.start_with_fault(node, "no-unnamed-files:" + netdir)
        rpc = node.rpc(timeout=300)

        # A finished snapshot that the user asked to have under a name that
        # ends in ".incomplete".
        finished = rpc.call("dumptxoutset", "t.dat.incomplete", "latest")
        self.assertEqual(finished["path"], os.path.join(netdir, "t.dat.incomplete"))
        with open(finished["path"], "rb") as f:
            snapshot = f.read()
        self.assertFalse(os.path.exists(os.path.join(netdir, "t.dat.incomplete.incomplete")))

        with open(os.path.join(netdir, "n.dat.incomplete"), "wb") as f:
            f.write(b"my notes\n")
        with open(os.path.join(netdir, "l.dat.incomplete"), "wb") as f:
            f.write(snapshot[:100])
        # A lock of the user's own on a file of that name.
        locked = open(os.path.join(netdir, "l.dat.incomplete"), "rb")
        fcntl.flock(locked, fcntl.LOCK_EX)
        try:
            for name, before in [("t", snapshot), ("n", b"my notes\n"), ("l", snapshot[:100])]:
                with self.subTest(name):
                    temporary = os.path.join(netdir, name + ".dat.incomplete")
                    with self.assertRaises(RpcError) as raised:
                        rpc.call("dumptxoutset", name + ".dat", "latest")
                    self.assertEqual((raised.exception.code, raised.exception.message), (
                        -8, "The file %s already exists and is left as it is: it may be a finished snapshot, "
                            "what a dump that was killed left, or a file of someone else's. Move or remove it, "
                            "or choose another path." % temporary))
                    with open(temporary, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertFalse(os.path.exists(os.path.join(netdir, name + ".dat")))
        finally:
            locked.close()

        # Where nothing is under the temporary name the dump is written.
        fresh = rpc.call("dumptxoutset", "f.dat", "latest")
        with open(fresh["path"], "rb") as f:
            self.assertEqual(f.read(), snapshot)
        self.assertFalse(os.path.exists(fresh["path"] + ".incomplete"))

        # A rollback refused for what is at its temporary database folder's
        # name comes after its output file was made under the temporary
        # name: that file goes with the refusal, and the retry once the
        # user moved the entry away is written.
        folder = os.path.join(netdir, "temp_utxo_110")
        users = os.path.join(netdir, "users_folder")
        os.makedirs(users)
        for kind, put in [("folder", lambda: put_users_folder(folder)),
                          ("link to a folder", lambda: os.symlink(users, folder)),
                          ("link to chainstate", lambda: os.symlink(os.path.join(netdir, "chainstate"), folder)),
                          ("file", lambda: open(folder, "wb").close())]:
            with self.subTest(kind):
                put()
                output = os.path.join(netdir, "r.dat")
                try:
                    with self.assertRaises(RpcError) as raised:
                        rpc.call("dumptxoutset", "r.dat", "", {"rollback": 110})
                    self.assertEqual((raised.exception.code, raised.exception.message),
                                     (-8, folder + " exists and was not created by dumptxoutset"))
                    self.assertEqual(sorted(n for n in os.listdir(netdir) if n.startswith("r.dat")), [])
                finally:
                    if os.path.isdir(folder) and not os.path.islink(folder):
                        self.assertEqual(folder_files(folder), USERS_FILES)
                        os.rename(folder, os.path.join(netdir, "kept_folder"))
                    else:
                        os.remove(folder)
                    if os.path.exists(output + ".incomplete"):
                        os.remove(output + ".incomplete")
                retried = rpc.call("dumptxoutset", "r.dat", "", {"rollback": 110})
                self.assertEqual(retried["base_hash"], ENTRIES[110][1])
                self.assertFalse(os.path.exists(output + ".incomplete"))
                os.remove(output)
        self.assertEqual(folder_files(os.path.join(netdir, "kept_folder")), USERS_FILES)
        self.assertEqual(node.stop(), 0)

        # Only a file that a dump of this node is still writing is called so.
        hold = io_fault.Hold("mkdir", "/temp_utxo_110", os.path.join(node.datadir, "writing_gate"))
        hold.start(node, fault="no-unnamed-files:" + netdir)
        thread, outcome = self.call_in_thread(node, "dumptxoutset", "w.dat", "", {"rollback": 110})
        hold.wait_held()
        temporary = os.path.join(netdir, "w.dat.incomplete")
        with self.assertRaises(RpcError) as raised:
            node.rpc().call("dumptxoutset", "w.dat", "latest")
        self.assertEqual((raised.exception.code, raised.exception.message), (
            -8, "A snapshot is being written to %s by a dump that is still running; wait for it to end or choose "
                "another path." % temporary))
        hold.release()
        thread.join(300)
        self.assertEqual(outcome[0]["base_hash"], ENTRIES[110][1])
        self.assertFalse(os.path.exists(temporary))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
