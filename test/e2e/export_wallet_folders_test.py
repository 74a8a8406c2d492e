"""Exports and backups never go into another node's wallet folder or wallets
folder: a folder outside every data folder, which no lock file marks, is a
wallet folder when it holds a wallet database in use, and a wallets folder
when a running node marks it as the wallets folder it holds (a wallet
folder found below a folder makes nothing of it). Another running node keeps its wallets in such a
folder (-walletdir); no export of this node's lands in it, no backup makes
a new wallet there for that node to list and load, and a folder above the
destination moved into it while the export is held is refused too."""

import fcntl
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from framework import io_fault
from framework.node import RpcError
from framework.testcase import NodeTestCase
from utxo_rpc_test import CHAIN

# The commands that write a file the user names, their extra parameters,
# and the prefix the command puts before a refusal of the wallet layer.
COMMANDS = [
    ("exportasmap", [], ""),
    ("dumptxoutset", ["latest"], ""),
    ("backupwallet", [], "Error: Wallet backup failed! "),
    ("exportwatchonlywallet", [], ""),
]

# The refusal, then the folder it names ("wallet folder" or "wallets folder").
REFUSAL = ("Cannot write %s: %s; nothing was written there. Choose a path outside the %s.")
# Another node's loaded wallet is told by the lock it holds on its database
# (%s: the folder, then that database).
IN_WALLET_FOLDER = ("it lies in the wallet folder '%s' (another program holds a lock on '%s', as a node does on a "
                    "wallet in use), whose files a wallet's database engine writes")

# A destination named as a side file of a database that no one holds (%s:
# that database), and how each command puts a refusal of its destination.
SIDE_FILE_OF = ("it is named as a side file of '%s', which is a database file (a wallet's, perhaps): its database "
                "engine would take this file as that database's own, and play it back into it or remove it")
PLACE_REFUSALS = {
    "exportasmap": "The asmap export is not written to %s: %s. Choose another path",
    "dumptxoutset": "The snapshot is not written to %s: %s. Choose another path",
    "backupwallet": "Error: Wallet backup failed! Cannot write %s: %s. Choose another path.",
    "exportwatchonlywallet": "Cannot write %s: %s. Choose another path.",
}

# The cause for a wallets folder that a running node holds, told by the
# mark it puts on it (%s: the folder, then the new wallet folder).
MARKED_WHY = ("a running node holds it as its wallets folder, or another program holds the same lock on it: if no "
              "node uses it, end that program and try again")
IN_HELD_WALLETS_FOLDER = ("it lies in the wallets folder '%s' (" + MARKED_WHY + "), whose "
                          "files a wallet's database engine writes")
NEW_IN_HELD_WALLETS_FOLDER = ("it would make '%s' a new wallet folder in the wallets folder '%s' ("
                              + MARKED_WHY + "), whose wallets a node lists and loads")

# The refusals once the destination's folder came to lie in the wallet
# folder at a held step (%s: the destination, then the cause).
MOVED_CASES = [
    ("exportasmap", [], "Cannot write %s: %s. Nothing of it is left on disk."),
    ("dumptxoutset", ["latest"], "The snapshot is not written to %s: %s. Nothing of it is left on disk."),
    ("backupwallet", [],
     "Error: Wallet backup failed! Cannot write %s: %s; nothing of the copy is left on disk. Choose another path."),
    ("exportwatchonlywallet", [], "Cannot write %s: %s; nothing of the copy is left on disk. Choose another path."),
]


def lock_as_a_node_marks(folder):
    """Takes on `folder` the read lock a running node puts on its wallets
    folder, as any other program may: the descriptor that holds it."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    # struct flock: l_type, l_whence, l_start, l_len (the whole file), l_pid.
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
    return fd


# Another program that holds classic record locks (fcntl/lockf), as database
# engines lock their files: on each file named, bytes 1 and 2, exclusively
# where the file is opened for writing, else shared. It says "locked" once
# it holds them all and holds them until its input ends.
RECORD_LOCKER = """
import fcntl, os, sys
fds = []
for path, mode in zip(sys.argv[1::2], sys.argv[2::2]):
    fd = os.open(path, os.O_RDWR if mode == "ex" else os.O_RDONLY)
    fcntl.lockf(fd, fcntl.LOCK_EX if mode == "ex" else fcntl.LOCK_SH, 2, 1)
    fds.append(fd)
print("locked", flush=True)
sys.stdin.read()
"""

HELD_BY_ANOTHER = ("it is a file another running program holds with a lock (a running node's log, PID, cookie, "
                   "settings or configuration file, or a database in use, perhaps)")


def names_below(at):
    """Every entry below `at`, relative to it."""
    found = set()
    for folder, folders, files in os.walk(at):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(folder, name), at))
    return found


class ExportWalletFoldersTest(NodeTestCase):
    def other_node(self):
        """Another running node whose wallet directory lies outside its data
        folder, with its wallet "cw" open there: the wallet directory and
        that wallet's folder."""
        # Beside both data folders, inside neither.
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_wallets_"))
        self.addCleanup(shutil.rmtree, place, True)
        wallets = os.path.join(place, "their_wallets")
        os.makedirs(wallets)
        other = self.started_node(["-walletdir=" + wallets])
        other.rpc().call("createwallet", "cw")
        return other, wallets, os.path.join(wallets, "cw")

    def assert_other_node_untouched(self, other, wallets, before):
        self.assertEqual(names_below(wallets), before)
        self.assertEqual([w["name"] for w in other.rpc().call("listwalletdir")["wallets"]], ["cw"])

    def test_destinations_in_another_nodes_wallet_folders_are_refused(self):
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        other, wallets, theirs = self.other_node()
        loose = os.path.join(wallets, "loose")
        new_folder = os.path.join(wallets, "nw")
        os.makedirs(loose)
        os.makedirs(new_folder)
        before = names_below(wallets)
        database = os.path.join(theirs, "wallet.dat")
        for method, extra, prefix in COMMANDS:
            rows = [
                (os.path.join(theirs, method + ".out"), IN_WALLET_FOLDER % (theirs, database), "wallet folder"),
                (os.path.join(loose, method + ".out"), IN_HELD_WALLETS_FOLDER % wallets, "wallets folder"),
                (os.path.join(new_folder, "wallet.dat"), NEW_IN_HELD_WALLETS_FOLDER % (new_folder, wallets),
                 "wallets folder"),
            ]
            for target, cause, outside in rows:
                with self.subTest(method=method, target=target):
                    with self.assertRaises(RpcError) as ctx:
                        node.rpc().call(method, target, *extra)
                    self.assertEqual(ctx.exception.message, prefix + REFUSAL % (target, cause, outside))
        self.assert_other_node_untouched(other, wallets, before)
        # A folder that is none of those is written into.
        elsewhere = os.path.join(node.datadir, "elsewhere")
        os.makedirs(elsewhere)
        for method, extra, _ in COMMANDS:
            with self.subTest(method=method, target="elsewhere"):
                target = os.path.join(elsewhere, method + ".out")
                node.rpc().call(method, target, *extra)
                self.assertTrue(os.path.isfile(target))
        self.assertEqual(other.stop(), 0)
        self.assertEqual(node.stop(), 0)

    def test_record_locks_of_another_program_and_the_nodes_own_records_are_refused(self):
        """Files another running program holds with record locks (a part of
        each, exclusive or shared) and the records the node reads back at its
        next start (its debug log files' record, its PID file's record) are
        refused by every export and keep their bytes; the node then starts
        again on its records."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_records_"))
        self.addCleanup(shutil.rmtree, place, True)
        held = {os.path.join(place, "pages.db"): "ex", os.path.join(place, "shared.db"): "sh"}
        for path in held:
            with open(path, "wb") as f:
                f.write(b"another program's pages\n")
        args = [item for pair in held.items() for item in pair]
        locker = subprocess.Popen([sys.executable, "-c", RECORD_LOCKER] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(locker.wait)
        self.addCleanup(locker.stdin.close)
        self.assertEqual(locker.stdout.readline(), "locked\n")
        records = [os.path.join(node.netdir, name) for name in ("debuglog.ids", "pidfile.json")]
        # The backup tells a lock on a file that is no database as another
        # program's, naming no database; the watch-only export never writes
        # over any file that exists.
        plain_lock = ("the file '%s' is held with a lock by another running program (a running node's log, PID, "
                      "cookie, settings or configuration file, perhaps)")
        causes = [(path, HELD_BY_ANOTHER, plain_lock % path) for path in held]
        causes += [(path, "it is the node's own file '%s'" % path, None) for path in records]
        for target, cause, backup_cause in causes:
            with open(target, "rb") as f:
                before = f.read()
            for method, extra, _ in COMMANDS:
                with self.subTest(method=method, target=target):
                    with self.assertRaises(RpcError) as ctx:
                        node.rpc().call(method, target, *extra)
                    if method == "exportwatchonlywallet":
                        wanted = "Error: Export destination '%s' already exists" % target
                    elif method == "backupwallet" and backup_cause:
                        wanted = PLACE_REFUSALS[method] % (target, backup_cause)
                    else:
                        wanted = PLACE_REFUSALS[method] % (target, cause)
                    self.assertEqual(ctx.exception.message, wanted)
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(place)), sorted(os.path.basename(path) for path in held))
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), len(CHAIN))
        self.assertEqual(node.stop(), 0)

    def test_a_loaded_wallets_own_files_are_refused_as_the_nodes_own(self):
        """A dump or map export at the database or the journal of a wallet
        this node has loaded is refused as the node's own file, never told to
        move the file out of its way (that would move a live wallet's
        journal)."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        folder = os.path.join(node.datadir, "regtest", "w")
        database = os.path.join(folder, "wallet.dat")
        causes = {
            "wallet.dat": "it is the node's own file '%s'" % database,
            "wallet.dat-journal": "it is named as a side file of '%s', which is open in this program" % database,
        }
        for method, extra in (("exportasmap", []), ("dumptxoutset", ["latest"])):
            for name, cause in causes.items():
                target = os.path.join(folder, name)
                with self.subTest(method=method, target=name):
                    self.assertTrue(os.path.isfile(target))
                    before = os.stat(target).st_ino
                    with self.assertRaises(RpcError) as ctx:
                        node.rpc().call(method, target, *extra)
                    self.assertEqual(ctx.exception.message, PLACE_REFUSALS[method] % (target, cause))
                    self.assertEqual(os.stat(target).st_ino, before)
        self.assertEqual(sorted(os.listdir(folder)), ["wallet.dat", "wallet.dat-journal"])
        self.assertEqual(node.rpc().call("listwallets"), ["w"])
        self.assertEqual(node.stop(), 0)

    def test_a_wallet_loaded_by_its_path_makes_no_wallets_folder_of_the_folder_above(self):
        """Another running node loads a wallet by its path, at <place>/x,
        outside its wallets folder: <place> is no node's wallets folder, so
        exports beside x and deeper below <place> are written, while x itself,
        which holds the wallet's database in use, is refused."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        other, _, _ = self.other_node()
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_by_path_"))
        self.addCleanup(shutil.rmtree, place, True)
        by_path = os.path.join(place, "x")
        other.rpc().call("createwallet", by_path)
        deep = os.path.join(place, "later", "deep")
        os.makedirs(deep)
        database = os.path.join(by_path, "wallet.dat")
        for method, extra, prefix in COMMANDS:
            for folder in (place, deep):
                with self.subTest(method=method, folder=folder):
                    target = os.path.join(folder, method + ".out")
                    node.rpc().call(method, target, *extra)
                    self.assertTrue(os.path.isfile(target))
            with self.subTest(method=method, folder=by_path):
                target = os.path.join(by_path, method + ".out")
                with self.assertRaises(RpcError) as ctx:
                    node.rpc().call(method, target, *extra)
                self.assertEqual(ctx.exception.message,
                                 prefix + REFUSAL % (target, IN_WALLET_FOLDER % (by_path, database), "wallet folder"))
                self.assertFalse(os.path.exists(target))
        self.assertEqual(other.stop(), 0)
        self.assertEqual(node.stop(), 0)

    def test_no_file_is_put_at_a_side_file_name_of_another_nodes_unloaded_wallet(self):
        """Another node's wallet in its external wallets folder is unloaded,
        then that node stops: its database is held by no one, and nothing
        marks the folder. A file of this node's named as that database's
        journal, log or shared memory would be taken by the other node's next
        load as its own (played back into its wallet, or removed): each
        command refuses it in both states, and that wallet loads again with
        its own keys."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        other, wallets, theirs = self.other_node()
        address = other.rpc().call("getnewaddress")
        other.rpc().call("unloadwallet", "cw")
        before = names_below(wallets)
        database = os.path.join(theirs, "wallet.dat")
        for state in ("running", "stopped"):
            if state == "stopped":
                self.assertEqual(other.stop(), 0)
            for method, extra, _ in COMMANDS:
                for side in ("wallet.dat-journal", "wallet.dat-wal", "wallet.dat-shm"):
                    with self.subTest(state=state, method=method, side=side):
                        target = os.path.join(theirs, side)
                        with self.assertRaises(RpcError) as ctx:
                            node.rpc().call(method, target, *extra)
                        self.assertEqual(ctx.exception.message,
                                         PLACE_REFUSALS[method] % (target, SIDE_FILE_OF % database))
            self.assertEqual(names_below(wallets), before)
        other.start()
        other.wait_until_ready()
        self.assertEqual(other.rpc().call("loadwallet", "cw")["name"], "cw")
        self.assertTrue(other.rpc().call("getaddressinfo", address)["ismine"])
        self.assertEqual(other.stop(), 0)
        self.assertEqual(node.stop(), 0)

    def test_a_users_backups_named_as_a_wallets_database_mark_no_folder(self):
        """A backup the user named "wallet.dat" is a copy no node holds: the
        folders around it take further backups and exports, and so do the
        folders beside this node's wallet that it does not have loaded."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_backups_"))
        self.addCleanup(shutil.rmtree, place, True)
        backups = os.path.join(place, "backups")
        os.makedirs(os.path.join(backups, "2026"))
        node.rpc().call("backupwallet", os.path.join(backups, "2026", "wallet.dat"))
        node.rpc().call("backupwallet", os.path.join(place, "wallet.dat"))
        documents = os.path.join(place, "Documents")
        os.makedirs(documents)
        for method, extra, _ in COMMANDS:
            for folder in (backups, os.path.join(backups, "2026"), documents):
                with self.subTest(method=method, folder=folder):
                    target = os.path.join(folder, method + "-2027.out")
                    node.rpc().call(method, target, *extra)
                    self.assertTrue(os.path.isfile(target))
        self.assertEqual(node.stop(), 0)

    def test_a_folder_another_program_locks_as_a_node_marks_is_written_once_it_ends(self):
        """A program that is no node takes the lock a node marks its wallets
        folder with on a user's folder: the refusal says it may be such a
        program, and once it ends the same command writes there."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_user_"))
        self.addCleanup(shutil.rmtree, place, True)
        documents = os.path.join(place, "Documents")
        os.makedirs(os.path.join(documents, "sub"))
        for method, extra, prefix in COMMANDS:
            target = os.path.join(documents, "sub", method + ".out")
            with self.subTest(method=method):
                held = lock_as_a_node_marks(documents)
                try:
                    with self.assertRaises(RpcError) as ctx:
                        node.rpc().call(method, target, *extra)
                    self.assertEqual(ctx.exception.message,
                                     prefix + REFUSAL % (target, IN_HELD_WALLETS_FOLDER % documents, "wallets folder"))
                    self.assertFalse(os.path.lexists(target))
                finally:
                    os.close(held)
                node.rpc().call(method, target, *extra)
                self.assertTrue(os.path.isfile(target))
        self.assertEqual(node.stop(), 0)

    def test_a_running_nodes_empty_wallets_folder_gets_no_wallet(self):
        """Another running node holds an external wallets folder with no
        wallet in it yet, and a link in it to an empty folder elsewhere. No
        command of this node puts a file there (the new folder's wallet.dat
        would be a wallet that node lists and loads, and shares with this
        one), through the link neither; this node's own backups into its
        own wallets folder are still written."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_wallets_"))
        self.addCleanup(shutil.rmtree, place, True)
        wallets = os.path.join(place, "their_wallets")
        linked = os.path.join(place, "x")
        os.makedirs(os.path.join(wallets, "nw"))
        os.makedirs(linked)
        os.symlink(linked, os.path.join(wallets, "ln"))
        other = self.started_node(["-walletdir=" + wallets])
        self.assertEqual(other.rpc().call("listwalletdir")["wallets"], [])
        before = names_below(wallets)
        for method, extra, prefix in COMMANDS:
            rows = [
                (os.path.join(wallets, "nw", "wallet.dat"),
                 NEW_IN_HELD_WALLETS_FOLDER % (os.path.join(wallets, "nw"), wallets)),
                (os.path.join(wallets, "nw", method + ".out"), IN_HELD_WALLETS_FOLDER % wallets),
                (os.path.join(wallets, "ln", "wallet.dat"),
                 NEW_IN_HELD_WALLETS_FOLDER % (os.path.join(wallets, "ln"), wallets)),
            ]
            for target, cause in rows:
                with self.subTest(method=method, target=target):
                    with self.assertRaises(RpcError) as ctx:
                        node.rpc().call(method, target, *extra)
                    self.assertEqual(ctx.exception.message, prefix + REFUSAL % (target, cause, "wallets folder"))
        self.assertEqual(names_below(wallets), before)
        self.assertEqual(os.listdir(linked), [])
        self.assertEqual(other.rpc().call("listwalletdir")["wallets"], [])
        # This node's own wallets folder, which it holds and marks itself,
        # takes its backups beside its wallet and in a folder of its own.
        own = os.path.join(node.netdir, "wallets")
        if not os.path.isdir(own):
            # A data folder made without a wallets folder keeps its wallets
            # at its network folder's top.
            own = node.netdir
        os.makedirs(os.path.join(own, "bk"))
        for target in (os.path.join(own, "bk", "b.dat"), os.path.join(own, "w", "b.dat")):
            with self.subTest(own=target):
                node.rpc().call("backupwallet", target)
                self.assertTrue(os.path.isfile(target))
        self.assertEqual(other.stop(), 0)
        self.assertEqual(node.stop(), 0)

    def test_a_wallet_loaded_here_in_another_nodes_wallets_folder_gets_no_copy_in_it(self):
        """This node made a wallet by its path in a folder no node held, and
        keeps it loaded; then another node starts with that folder as its
        wallets folder and lists the wallet. The folder of this node's own
        wallet lies in that node's wallets folder now: no command of this
        node's puts a file there (a backup there would be a second copy of
        the loaded wallet that the other node lists and loads)."""
        node = self.node_with_chain(CHAIN)
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_wallets_"))
        self.addCleanup(shutil.rmtree, place, True)
        wallets = os.path.join(place, "their_wallets")
        mine = os.path.join(wallets, "e")
        os.makedirs(wallets)
        node.rpc().call("createwallet", mine)
        os.makedirs(os.path.join(mine, "nw"))
        other = self.started_node(["-walletdir=" + wallets])
        listed = [entry["name"] for entry in other.rpc().call("listwalletdir")["wallets"]]
        self.assertEqual(listed, ["e"])
        before = names_below(wallets)
        for method, extra, prefix in COMMANDS:
            for target in (os.path.join(mine, "nw", "wallet.dat"), os.path.join(mine, method + ".out")):
                with self.subTest(method=method, target=target):
                    with self.assertRaises(RpcError) as ctx:
                        node.rpc().call(method, target, *extra)
                    self.assertEqual(ctx.exception.message,
                                     prefix + REFUSAL % (target, IN_HELD_WALLETS_FOLDER % wallets, "wallets folder"))
        self.assertEqual(names_below(wallets), before)
        listed = [entry["name"] for entry in other.rpc().call("listwalletdir")["wallets"]]
        self.assertEqual(listed, ["e"])
        self.assertEqual(other.stop(), 0)
        # With no node holding the folder, it is the user's again, and the
        # backup goes beside this node's own wallet.
        beside = os.path.join(mine, "b.dat")
        node.rpc().call("backupwallet", beside)
        self.assertTrue(os.path.isfile(beside))
        self.assertEqual(node.stop(), 0)

    def moved_into_wallet_folder_while_held(self, call, prefix, cases):
        """Each case writes to <datadir>/<prefix><n>/x/u/f, held at `call`
        (an io_fault hold kind: "unnamed" holds at the folder u, "name" at
        the file f); meanwhile the folder x above the destination's is moved
        into the other node's open wallet's folder. Each command is refused
        with its text, nothing lies in the moved folder, and the other node
        lists no new wallet."""
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        ending = "/x/u" if call == "unnamed" else "/x/u/f"
        holds = [io_fault.Hold(call, "/%s%d%s" % (prefix, index, ending),
                               os.path.join(node.datadir, "%s_gate%d" % (prefix, index)))
                 for index in range(len(cases))]
        io_fault.start_with_holds(node, holds)
        node.rpc().call("createwallet", "w")
        other, wallets, theirs = self.other_node()
        cause = IN_WALLET_FOLDER % (theirs, os.path.join(theirs, "wallet.dat"))
        before = names_below(wallets)
        for index, (method, extra, text) in enumerate(cases):
            with self.subTest(method):
                above = os.path.join(os.path.realpath(node.datadir), "%s%d" % (prefix, index), "x")
                target = os.path.join(above, "u", "f")
                os.makedirs(os.path.dirname(target))
                thread, outcome = self.call_in_thread(node, method, target, *extra)
                holds[index].wait_held()
                moved = os.path.join(theirs, "%s%d" % (prefix, index))
                os.rename(above, moved)
                holds[index].release()
                thread.join(300)
                self.assertFalse(thread.is_alive())
                self.assertIsInstance(outcome[0], RpcError, outcome[0])
                self.assertEqual(outcome[0].message, text % (target, cause))
                self.assertEqual(os.listdir(os.path.join(moved, "u")), [])
                os.rename(moved, above)
        self.assert_other_node_untouched(other, wallets, before)
        self.assertEqual(other.stop(), 0)
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_folder_above_moved_into_a_wallet_folder_at_the_naming_keeps_no_file(self):
        self.moved_into_wallet_folder_while_held("name", "nm", [case for case in MOVED_CASES
                                                                if case[0] != "exportwatchonlywallet"])

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_folder_above_moved_into_a_wallet_folder_during_the_write_gets_nothing(self):
        self.moved_into_wallet_folder_while_held("unnamed", "anc", MOVED_CASES)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_folder_moved_at_the_naming_keeps_no_file(self):
        """Each command writes into <datadir>/mv<n>, held at the very naming
        of its file (or at the making of it without a name); meanwhile the
        user moves that folder into this node's own wallets folder (where a
        "wallet.dat" would be one more loadable copy of the wallet), or
        renames it (where a success would name a file that is not there).
        Each is refused with where the folder went, and nothing is left at
        either place."""
        node = self.node_with_chain(CHAIN)
        self.assertEqual(node.stop(), 0)
        datadir = os.path.realpath(node.datadir)
        wallets = os.path.join(os.path.realpath(node.netdir), "wallets")
        if not os.path.isdir(wallets):
            # A data folder made without a wallets folder keeps its wallets
            # at its network folder's top.
            wallets = os.path.realpath(node.netdir)
        into_wallets = ("its folder was moved into the wallet directory '%s' while it was written (it is now at "
                        "'%%s'), where the copy would be a wallet's database file" % wallets)
        renamed = "its folder '%s' was moved while it was written (it is now at '%s')"
        backup = "Error: Wallet backup failed! Cannot write %s: %s; nothing of the copy is left on disk. "
        watch_only = "Cannot write %s: %s; nothing of the copy is left on disk. "
        asmap = "Cannot write %s: %s. Nothing of it is left on disk. Try again."
        snapshot = "The snapshot is not written to %s: %s. Nothing of it is left on disk."
        # (held call, method, extra params, file name, moved into the
        # wallets folder, refusal with %s for the target and the cause)
        cases = [
            ("name", "backupwallet", [], "wallet.dat", True, backup + "Choose another path."),
            ("name", "exportwatchonlywallet", [], "wallet.dat", True, watch_only + "Choose another path."),
            ("name", "backupwallet", [], "w.bak", False, backup + "Try again."),
            ("name", "exportwatchonlywallet", [], "w.bak", False, watch_only + "Try again."),
            ("name", "exportasmap", [], "w.bak", False, asmap),
            ("name", "dumptxoutset", ["latest"], "w.bak", False, snapshot),
            ("unnamed", "backupwallet", [], "w.bak", False, backup + "Try again."),
            ("unnamed", "exportasmap", [], "w.bak", False, asmap),
            ("unnamed", "dumptxoutset", ["latest"], "w.bak", False, snapshot),
        ]
        holds = [io_fault.Hold(call, "/mv%d" % index + ("/" + name if call == "name" else ""),
                               os.path.join(datadir, "mv_gate%d" % index))
                 for index, (call, _, _, name, _, _) in enumerate(cases)]
        io_fault.start_with_holds(node, holds)
        node.rpc().call("createwallet", "w")
        for index, (call, method, extra, name, into, text) in enumerate(cases):
            with self.subTest(call=call, method=method, into_wallets=into):
                folder = os.path.join(datadir, "mv%d" % index)
                os.makedirs(folder)
                target = os.path.join(folder, name)
                moved = os.path.join(wallets, "mv%d" % index) if into else folder + ".old"
                thread, outcome = self.call_in_thread(node, method, target, *extra)
                holds[index].wait_held()
                try:
                    os.rename(folder, moved)
                finally:
                    holds[index].release()
                thread.join(300)
                self.assertFalse(thread.is_alive())
                self.assertIsInstance(outcome[0], RpcError, outcome[0])
                cause = into_wallets % moved if into else renamed % (folder, moved)
                self.assertEqual(outcome[0].message, text % (target, cause))
                self.assertEqual(os.listdir(moved), [])
                self.assertFalse(os.path.exists(target))
                os.rmdir(moved)
        self.assertEqual([w["name"] for w in node.rpc().call("listwalletdir")["wallets"]], ["w"])
        self.assertEqual(node.stop(), 0)

    def test_a_folder_moved_at_its_last_look_with_a_link_left_gets_no_copy(self):
        """Each backup and watch-only export is held at each look at its
        folder's path in turn (the N-th open of it); at every look made once
        the copy has its name, the user moves the folder into this node's
        wallets folder and leaves a link at its old path (which then leads
        to it still). The copy would be a second loadable copy of the wallet
        there: each such call is refused, nothing is left in the wallets
        folder, and the node lists no new wallet."""
        node = self.node_with_chain(CHAIN)
        node.rpc().call("createwallet", "w")
        self.assertEqual(node.stop(), 0)
        datadir = os.path.realpath(node.datadir)
        wallets = os.path.join(os.path.realpath(node.netdir), "wallets")
        if not os.path.isdir(wallets):
            wallets = os.path.realpath(node.netdir)
        for method in ("backupwallet", "exportwatchonlywallet"):
            named_looks = 0
            for look in range(60):
                folder = os.path.join(datadir, "lk_%s_%d" % (method, look))
                os.makedirs(folder)
                target = os.path.join(folder, "wallet.dat")
                gate = os.path.join(datadir, "lk_gate_%s_%d" % (method, look))
                hold = io_fault.Hold("open", "/" + os.path.basename(folder), gate, after=look)
                hold.start(node)
                node.wait_until_ready()
                if "w" not in node.rpc().call("listwallets"):
                    node.rpc().call("loadwallet", "w")
                thread, outcome = self.call_in_thread(node, method, target)
                deadline = time.monotonic() + 300
                while not os.path.exists(gate + ".held") and thread.is_alive():
                    self.assertLess(time.monotonic(), deadline, "the call neither ended nor was held")
                    time.sleep(0.05)
                held = os.path.exists(gate + ".held")
                moved = os.path.join(wallets, os.path.basename(folder))
                with self.subTest(method=method, look=look):
                    if held and os.path.exists(target):
                        named_looks += 1
                        os.rename(folder, moved)
                        os.symlink(moved, folder)
                    if held:
                        hold.release()
                    thread.join(300)
                    self.assertFalse(thread.is_alive())
                    if os.path.islink(folder):
                        self.assertIsInstance(outcome[0], RpcError, outcome[0])
                        self.assertEqual(os.listdir(moved), [])
                    self.assertEqual([w["name"] for w in node.rpc().call("listwalletdir")["wallets"]], ["w"])
                self.assertEqual(node.stop(), 0)
                if not held:
                    break
            # The sweep reached the looks made once the copy was named.
            self.assertGreater(named_looks, 0, method)


if __name__ == "__main__":
    unittest.main()
