"""Two creations of one wallet under two letter cases at the same moment, on
an exFAT wallet directory (which looks names up whatever their case): by two
nodes sharing the directory, and by two calls to one node. The I/O library
holds one call at a chosen step (the making of its wallet folder, after it
found no wallet there; or the opening of the new file's journal, in the
middle of its creation) while the other goes ahead, so that the calls
overlap the same way on every run. Exactly one creation succeeds; the other
is refused before it writes, and inside one node a creation, load or
restore of the other spelling is refused with "Wallet already loading."
while the first creation runs. The wallet made keeps every address it
handed out, in a file that passes SQLite's check and loads again. The
same holds for two paths to one wallet folder that differ in more than
case: a bind mount of the wallet directory or of the folder. A restore
whose file another node loaded before the restore could says so, and leaves
the file in place; a restore's copy that another node is writing is left
to it, by that node's load and by its restore, which is refused before it
writes. Needs root and the I/O library, and for the letter cases
/dev/fuse, Debian's exfatprogs and exfat-fuse; skipped, saying why, where
any is missing."""

import contextlib
import os
import shutil
import tempfile
import threading
import unittest

import wallet_rpc_test as wr
from framework import mounts
from framework.deadline import scaled
from framework.io_fault import IO_FAULT_SHIM, Hold
from wallet_files_test import MountedWalletsCase, contents, on

ADDRESSES = 5
ALREADY_LOADING = ("error", -4, "Wallet already loading.")


def exists_refusal(wallets, name):
    return ("error", -4, "Wallet file verification failed. Failed to create database path '%s'. Database "
            "already exists." % os.path.join(wallets, name))


def lock_refusal(file):
    return ("error", -4, "Wallet file verification failed. SQLiteDatabase: Unable to obtain an exclusive lock on "
            "the database, is it being used by another instance of Vornalith? The file '%s' is held locked by "
            "another program or another node." % file)


class InBackground:
    """One call run on a thread of its own; `result` waits for its outcome
    (the deadline only bounds a call that never returns)."""

    def __init__(self, call):
        self.outcome = None
        self.thread = threading.Thread(target=self.run, args=(call,))
        self.thread.start()

    def run(self, call):
        self.outcome = call()

    def result(self):
        self.thread.join(scaled(300))
        assert not self.thread.is_alive(), "the call did not return within %.0fs" % scaled(300)
        return self.outcome


@unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
class WalletCreateRaceTest(MountedWalletsCase):
    def gate(self, stack, name):
        directory = tempfile.mkdtemp(prefix="zarnock_e2e_gate_")
        stack.callback(shutil.rmtree, directory, True)
        return os.path.join(directory, name)

    def held_node(self, stack, wallets, call, path_ending, node=None):
        """A node on the wallet directory (`node` restarted, or a new one)
        with one call held; the hold."""
        hold = Hold(call, path_ending, self.gate(stack, "hold"))
        if node is None:
            node = self.new_node(["-walletdir=" + wallets])
        elif node.process is not None:
            node.stop()
        hold.start(node)
        return node, hold

    def create_in_background(self, rpc, name):
        return InBackground(lambda: wr.outcome_on(rpc, "/", "createwallet", name))

    def hand_out(self, rpc, name):
        return [on(rpc, name, "getnewaddress") for _ in range(ADDRESSES)]

    def assert_whole(self, rpc, wallets, name, addresses):
        """The wallet `name` of `rpc` is the only folder there, passes
        SQLite's check unloaded, and loads again owning every address it
        handed out."""
        self.assertEqual(sorted(os.listdir(wallets)), [name])
        rpc.call("unloadwallet", name)
        self.assertEqual(wr.sqlite3(os.path.join(wallets, name, "wallet.dat"), "PRAGMA integrity_check;"), "ok\n")
        self.assertEqual(rpc.call("loadwallet", name)["name"], name)
        for address in addresses:
            self.assertTrue(on(rpc, name, "getaddressinfo", address)["ismine"], address)

    def test_two_nodes_create_one_wallet_under_two_letter_cases(self):
        """Node B finds no wallet "A" and is held before making its folder
        while node A creates "a" and hands out addresses; then B goes on
        and is refused. Next B is held the same way for "B" while A, making
        "b", is held in the middle of its creation with the new file
        locked; B goes on first and is refused, then A finishes."""
        with contextlib.ExitStack() as stack:
            _, wallets = self.exfat_wallets(stack)
            node_a = self.started_node(["-walletdir=" + wallets])
            node_b, hold_b = self.held_node(stack, wallets, "mkdir", os.path.join(wallets, "A"))
            rpc_a, rpc_b = node_a.rpc(), node_b.rpc()
            late = self.create_in_background(rpc_b, "A")
            hold_b.wait_held()
            self.assertEqual(rpc_a.call("createwallet", "a")["name"], "a")
            addresses = self.hand_out(rpc_a, "a")
            hold_b.release()
            self.assertEqual(late.result(), exists_refusal(wallets, "a"))
            self.assertEqual(rpc_b.call("listwallets"), [])
            self.assertEqual(rpc_a.call("listwallets"), ["a"])
            self.assert_whole(rpc_a, wallets, "a", addresses)
            rpc_a.call("unloadwallet", "a")
            shutil.rmtree(os.path.join(wallets, "a"))

            node_b, hold_b = self.held_node(stack, wallets, "mkdir", os.path.join(wallets, "B"), node_b)
            node_a, hold_a = self.held_node(stack, wallets, "open", os.path.join(wallets, "b", "wallet.dat-journal"),
                                            node_a)
            rpc_a, rpc_b = node_a.rpc(), node_b.rpc()
            second = self.create_in_background(rpc_b, "B")
            hold_b.wait_held()
            first = self.create_in_background(rpc_a, "b")
            hold_a.wait_held()
            hold_b.release()
            self.assertEqual(second.result(), lock_refusal(os.path.join(wallets, "b", "wallet.dat")))
            hold_a.release()
            self.assertEqual(first.result(), ("ok", {"name": "b"}))
            self.assertEqual(rpc_b.call("listwallets"), [])
            self.assert_whole(rpc_a, wallets, "b", self.hand_out(rpc_a, "b"))

    def test_two_calls_to_one_node_create_one_wallet_under_two_letter_cases(self):
        """One node: a creation of "C" is held before making its folder
        while "c" is created and hands out addresses; it is then refused.
        Next a creation of "d" is held in the middle (its file made and
        locked): a creation, a load and a restore of "D" are refused as
        already loading, and once released "d" is whole."""
        with contextlib.ExitStack() as stack:
            _, wallets = self.exfat_wallets(stack)
            node, hold = self.held_node(stack, wallets, "mkdir", os.path.join(wallets, "C"))
            rpc = node.rpc()
            late = self.create_in_background(node.rpc(), "C")
            hold.wait_held()
            self.assertEqual(rpc.call("createwallet", "c")["name"], "c")
            addresses = self.hand_out(rpc, "c")
            hold.release()
            self.assertEqual(late.result(), exists_refusal(wallets, "c"))
            self.assertEqual(rpc.call("listwallets"), ["c"])
            self.assert_whole(rpc, wallets, "c", addresses)
            backup = os.path.join(os.path.dirname(wallets), "c.bak")
            self.assertIsNone(on(rpc, "c", "backupwallet", backup))
            rpc.call("unloadwallet", "c")
            shutil.rmtree(os.path.join(wallets, "c"))

            node, hold = self.held_node(stack, wallets, "open", os.path.join(wallets, "d", "wallet.dat-journal"), node)
            rpc = node.rpc()
            first = self.create_in_background(node.rpc(), "d")
            hold.wait_held()
            for method, params in (("createwallet", ("D",)), ("loadwallet", ("D",)),
                                   ("restorewallet", ("D", backup))):
                with self.subTest(while_creating=method):
                    self.assertEqual(wr.outcome_on(rpc, "/", method, *params), ALREADY_LOADING)
            hold.release()
            self.assertEqual(first.result(), ("ok", {"name": "d"}))
            self.assertEqual(rpc.call("listwallets"), ["d"])
            self.assert_whole(rpc, wallets, "d", self.hand_out(rpc, "d"))

    def test_aliases_of_the_wallet_directory_and_folder_wait_for_one_another(self):
        """One node, its wallet directory shown again through a bind mount
        (another path to the same folders, which no comparison of paths can
        tell). A creation of "m" is held in the middle (its folder made, its
        file made and locked): a creation, a load and a restore of the same
        wallet through the mount, and through a bind mount of its folder,
        are refused as already loading, and "m" is whole. Next a restore of
        "r" is held after putting its file in place, as its load opens it:
        a load of "r" through the mount is refused the same way, and the
        restore then loads "r"."""
        with contextlib.ExitStack() as stack:
            scratch = self.scratch_dir(stack)
            wallets = os.path.join(scratch, "wallets")
            os.makedirs(wallets)
            bound = self.mounted(stack, mounts.bind_mount(wallets, os.path.join(scratch, "bound")), "bind mount",
                                 nodes_inside=True)
            node, hold = self.held_node(stack, wallets, "open", os.path.join(wallets, "m", "wallet.dat-journal"))
            rpc = node.rpc()
            backup = self.backup_outside(rpc, scratch)
            first = self.create_in_background(node.rpc(), "m")
            hold.wait_held()
            with contextlib.ExitStack() as folder_stack:
                folder_alias = self.mounted(folder_stack, mounts.bind_mount(os.path.join(wallets, "m"),
                                                                            os.path.join(scratch, "m_alias")),
                                            "bind mount")
                for path in (os.path.join(bound, "m"), folder_alias):
                    for method, params in (("createwallet", (path,)), ("loadwallet", (path,)),
                                           ("restorewallet", (path, backup))):
                        with self.subTest(while_creating=method, through=path):
                            self.assertEqual(wr.outcome_on(rpc, "/", method, *params), ALREADY_LOADING)
            hold.release()
            self.assertEqual(first.result(), ("ok", {"name": "m"}))
            self.assertEqual(rpc.call("listwallets"), ["m"])
            self.assert_whole(rpc, wallets, "m", self.hand_out(rpc, "m"))

            node, hold = self.held_node(stack, wallets, "open", os.path.join(wallets, "r", "wallet.dat"), node)
            rpc = node.rpc()
            restore = InBackground(lambda: wr.outcome_on(rpc, "/", "restorewallet", "r", backup))
            hold.wait_held()
            self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", os.path.join(bound, "r")), ALREADY_LOADING)
            hold.release()
            self.assertEqual(restore.result(), ("ok", {"name": "r"}))
            self.assertEqual(rpc.call("listwallets"), ["r"])

    def test_a_restore_whose_file_another_node_loaded_meanwhile_says_so_and_keeps_it(self):
        """Two nodes share a wallet directory. Node A's restore of "s" is
        held after putting its file in place, as its load opens it, while
        node B loads "s" from that file; A's load then fails on B's lock.
        A's answer says that the restored file stays in place, in use, and
        the file is left to B, which holds the backup's keys in it."""
        with contextlib.ExitStack() as stack:
            scratch, wallets, rpc_b, backup = self.node_b_and_backup(stack)
            s_file = os.path.join(wallets, "s", "wallet.dat")
            node_a, hold = self.held_node(stack, wallets, "open", s_file)
            rpc_a = node_a.rpc()
            restore = InBackground(lambda: wr.outcome_on(rpc_a, "/", "restorewallet", "s", backup))
            hold.wait_held()
            self.assertEqual(rpc_b.call("loadwallet", "s")["name"], "s")
            hold.release()
            self.assertEqual(restore.result(), ("error", lock_refusal(s_file)[1], lock_refusal(s_file)[2] + (
                " The restored wallet file '%s' stays in place: another program or another call has it in use."
                % s_file)))
            self.assertEqual(rpc_a.call("listwallets"), [])
            self.assertTrue(os.path.isfile(s_file))
            source = os.path.join(scratch, "source")
            rpc_b.call("loadwallet", source)
            self.assertEqual(contents(rpc_b, "s")["descriptors"], contents(rpc_b, source)["descriptors"])

    def test_a_restore_copy_being_written_is_left_to_its_writer(self):
        """Two nodes share a wallet directory. Node A's restore of "t" is
        held as it opens the backup, with its copy made beside the wallet
        file and held: node B's load of "t" finds no wallet and leaves the
        copy alone, and B's restore of "t" is refused before it writes.
        Then A goes on and loads "t" with the backup's keys."""
        with contextlib.ExitStack() as stack:
            scratch, wallets, rpc_b, backup = self.node_b_and_backup(stack)
            folder = os.path.join(wallets, "t")
            node_a, hold = self.held_node(stack, wallets, "open", backup)
            rpc_a = node_a.rpc()
            restore = InBackground(lambda: wr.outcome_on(rpc_a, "/", "restorewallet", "t", backup))
            hold.wait_held()
            copies = os.listdir(folder)
            self.assertEqual([name[:len(".restore-wallet.dat.")] for name in copies], [".restore-wallet.dat."])
            for method, params, outcome in (
                    # The folder holds no wallet file yet.
                    ("loadwallet", ("t",), ("error", -18, "Wallet file verification failed. Failed to load database "
                                            "path '%s'. Data is not in recognized format." % folder)),
                    ("restorewallet", ("t", backup), ("error", -36, "Failed to restore wallet. Another restore into "
                                                      "'%s' is running." % folder))):
                with self.subTest(while_restoring=method):
                    self.assertEqual(wr.outcome_on(rpc_b, "/", method, *params), outcome)
                    self.assertEqual(os.listdir(folder), copies)
            hold.release()
            self.assertEqual(restore.result(), ("ok", {"name": "t"}))
            self.assertEqual(rpc_b.call("listwallets"), [])
            self.assertLessEqual(set(os.listdir(folder)), {"wallet.dat", "wallet.dat-journal"})
            source = os.path.join(scratch, "source")
            rpc_a.call("loadwallet", source)
            self.assertEqual(contents(rpc_a, "t")["descriptors"], contents(rpc_a, source)["descriptors"])

    def node_b_and_backup(self, stack):
        """A scratch directory with an empty wallet directory in it, the
        client of node B started on that wallet directory, and a backup
        that B made outside it."""
        scratch = self.scratch_dir(stack)
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(wallets)
        rpc_b = self.started_node(["-walletdir=" + wallets]).rpc()
        return scratch, wallets, rpc_b, self.backup_outside(rpc_b, scratch)

    def backup_outside(self, rpc, scratch):
        """The path of a backup of a new wallet "source" that `rpc` made,
        and unloaded again, outside the wallet directory."""
        source = os.path.join(scratch, "source")
        rpc.call("createwallet", source)
        backup = os.path.join(scratch, "source.bak")
        self.assertIsNone(on(rpc, source, "backupwallet", backup))
        rpc.call("unloadwallet", source)
        return backup


if __name__ == "__main__":
    unittest.main()
