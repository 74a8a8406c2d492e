"""migratewallet on a legacy wallet whose entry in the wallets folder is a
link to the wallet's folder, the link re-pointed during the migration at a
second node's folder holding that node's legacy wallet. The I/O library
holds the migration as its backup gets its name (the legacy file has been
read and copied, nothing set aside yet) while the link is turned, so the
steps overlap the same way on every run. The migration works on in the
folder it reached at the start: the second node's folder stays byte for
byte as it was, its wallet is still legacy and migrates on that node, and
the first node's wallet is migrated in its own folder (its reload by the
re-pointed name is refused, which the reply says). Needs the I/O
library."""

import os
import shutil
import subprocess
import tempfile
import unittest

import wallet_rpc_test as wr
from framework.exchange import exchange
from framework.io_fault import IO_FAULT_SHIM, Hold
from framework.testcase import NodeTestCase
from wallet_create_race_test import InBackground
from wallet_migrate_race_test import migration_killed_at

TOOL = os.environ.get("LEGACY_WALLET_TOOL")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "legacy_wallet.dat")
SQLITE_MAGIC = b"SQLite format 3\x00"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def folder_state(folder):
    """Each entry of `folder` with its identity and bytes."""
    state = {}
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        info = os.lstat(path)
        state[entry] = (info.st_dev, info.st_ino, read(path) if os.path.isfile(path) else None)
    return state


@unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
class WalletMigrateLinkTest(NodeTestCase):
    def test_a_link_re_pointed_during_the_migration_leaves_the_other_folder_alone(self):
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_miglink_")
        self.addCleanup(shutil.rmtree, scratch, True)
        # Node B's wallets folder, with its legacy wallet "w".
        wallets_b = os.path.join(scratch, "wallets_b")
        other = os.path.join(wallets_b, "w")
        os.makedirs(other)
        shutil.copyfile(FIXTURE, os.path.join(other, "wallet.dat"))
        # Node A's legacy wallet "w" lies elsewhere; its wallets folder holds
        # a link to it.
        own = os.path.join(scratch, "place", "w")
        os.makedirs(own)
        shutil.copyfile(FIXTURE, os.path.join(own, "wallet.dat"))
        wallets_a = os.path.join(scratch, "wallets_a")
        os.makedirs(wallets_a)
        link = os.path.join(wallets_a, "w")
        os.symlink(own, link)

        node_b = self.started_node(["-walletdir=" + wallets_b])
        other_before = folder_state(other)
        node_a = self.new_node(["-walletdir=" + wallets_a])
        hold = Hold("name", ".legacy.bak", os.path.join(scratch, "gate"))
        hold.start(node_a)
        rpc_a = node_a.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "w"))
        hold.wait_held()
        os.unlink(link)
        os.symlink(other, link)
        hold.release()
        migrated = migration.result()

        # Nothing of node B's folder was read, moved, written or removed.
        self.assertEqual(folder_state(other), other_before)
        # Node A's wallet migrated in its own folder, from its own file; the
        # reload after the commit goes by the name, whose link now leads to
        # node B's legacy wallet, and is refused: the reply says the wallet
        # was migrated and how to load it.
        backups = [entry for entry in os.listdir(wallets_a) if entry.endswith(".legacy.bak")]
        self.assertEqual(len(backups), 1, backups)
        backup = os.path.join(wallets_a, backups[0])
        self.assertEqual(migrated, (
            "error", -4, "Wallet w was migrated (its backup is %s), but loading the migrated wallets failed; nothing "
            "was rolled back. Wallet w: Wallet file verification failed. Failed to open database path '%s'. The "
            "wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the "
            "GUI option). Load them with loadwallet once the cause is removed." % (backup, link)))
        self.assertEqual(read(backup), read(FIXTURE))
        self.assertEqual(read(os.path.join(own, "wallet.dat"))[:16], SQLITE_MAGIC)
        self.assertEqual(sorted(os.listdir(own)), ["wallet.dat"])
        # Node B's wallet is still its legacy wallet: it migrates there.
        result_b = wr.outcome_on(node_b.rpc(), "/", "migratewallet", "w")
        self.assertEqual(result_b[0], "ok", result_b)
        self.assertEqual(result_b[1]["wallet_name"], "w")

    @unittest.skipUnless(TOOL, "LEGACY_WALLET_TOOL not set")
    def test_an_extra_wallets_name_made_a_link_while_its_folder_is_made_is_refused(self):
        # The migration of "m" (it has a watched address, so it makes
        # m_watchonly) is held at the making of m_watchonly's folder while
        # that name is made a link: into a running second node's wallets
        # folder, or to a user's folder. Nothing is written where the link
        # leads; the migration is rolled back and says why.
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_migextra_")
        self.addCleanup(shutil.rmtree, scratch, True)
        wallets_b = os.path.join(scratch, "wallets_b")
        os.makedirs(os.path.join(wallets_b, "emptyB"))
        node_b = self.started_node(["-walletdir=" + wallets_b])
        user = os.path.join(scratch, "userdir")
        os.makedirs(user)
        with open(os.path.join(user, "notes.txt"), "w") as f:
            f.write("user notes")
        for row, target in enumerate([os.path.join(wallets_b, "emptyB"), user]):
            with self.subTest(target=target):
                wallets_a = os.path.join(scratch, "wallets_a%d" % row)
                legacy = os.path.join(wallets_a, "m")
                os.makedirs(legacy)
                subprocess.run([TOOL, legacy], input="\n", capture_output=True, text=True, check=True)
                original = read(os.path.join(legacy, "wallet.dat"))
                target_before = folder_state(target)
                node_a = self.new_node(["-walletdir=" + wallets_a])
                hold = Hold("mkdir", "m_watchonly", os.path.join(scratch, "gate%d" % row))
                hold.start(node_a)
                rpc_a = node_a.rpc()
                migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "m"))
                hold.wait_held()
                extra = os.path.join(wallets_a, "m_watchonly")
                os.symlink(target, extra)
                hold.release()
                migrated = migration.result()

                self.assertEqual(migrated, (
                    "error", -4, "Wallet file creation failed: The name %s of the migration's new wallet "
                    "m_watchonly is a link (to %s); the migration makes its wallets only in folders of its own and "
                    "follows no link there, so nothing was written where the link leads, and the migration was "
                    "undone. Remove the link (or move it out of the wallets directory), then migrate again."
                    % (extra, target)))
                self.assertEqual(folder_state(target), target_before)
                self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
                self.assertEqual(sorted(os.listdir(legacy)), ["wallet.dat"])
                self.assertEqual(rpc_a.call("listwallets"), [])
                node_a.stop()
        # Node B has no wallet under the name its folder had for nothing.
        result_b = wr.outcome_on(node_b.rpc(), "/", "loadwallet", "emptyB")
        self.assertEqual(result_b[0], "error", result_b)
        self.assertEqual(os.listdir(os.path.join(wallets_b, "emptyB")), [])

    @unittest.skipUnless(TOOL, "LEGACY_WALLET_TOOL not set")
    def test_an_extra_folder_exchanged_with_another_nodes_folder_as_its_file_is_made_is_written_nowhere(self):
        # The migration of "m" is held at the open of its extra wallet's new
        # file while the user exchanges the folder the migration made for it
        # with a folder of a running second node: an empty wallet folder, or
        # the folder of a wallet that node has loaded. Nothing is written in
        # either folder; the migration is rolled back and names the folder.
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_migxchg_")
        self.addCleanup(shutil.rmtree, scratch, True)
        wallets_b = os.path.join(scratch, "wallets_b")
        os.makedirs(wallets_b)
        node_b = self.started_node(["-walletdir=" + wallets_b])
        rpc_b = node_b.rpc()
        self.assertEqual(wr.outcome_on(rpc_b, "/", "createwallet", "bw")[0], "ok")
        for folder in ("emptyB0", "emptyB2"):
            os.makedirs(os.path.join(wallets_b, folder))
        rows = [("m_watchonly", "emptyB0", []), ("m_watchonly", "bw", []), ("m_solvables", "emptyB2", ["solvable"])]
        for row, (extra_name, theirs_name, kind) in enumerate(rows):
            with self.subTest(extra=extra_name, theirs=theirs_name):
                wallets_a = os.path.join(scratch, "wallets_a%d" % row)
                legacy = os.path.join(wallets_a, "m")
                os.makedirs(legacy)
                subprocess.run([TOOL, legacy] + kind, input="\n", capture_output=True, text=True, check=True)
                original = read(os.path.join(legacy, "wallet.dat"))
                theirs = os.path.join(wallets_b, theirs_name)
                theirs_identity = (os.lstat(theirs).st_dev, os.lstat(theirs).st_ino)
                theirs_before = folder_state(theirs)
                node_a = self.new_node(["-walletdir=" + wallets_a])
                hold = Hold("open", extra_name + "/wallet.dat", os.path.join(scratch, "xgate%d" % row))
                hold.start(node_a)
                rpc_a = node_a.rpc()
                migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "m"))
                hold.wait_held()
                extra = os.path.join(wallets_a, extra_name)
                exchange(extra, theirs)
                hold.release()
                migrated = migration.result()

                self.assertEqual(migrated, (
                    "error", -4, "Error: The folder '%s' made for wallet %s was moved or replaced while the "
                    "migration wrote it; nothing was written where it now leads, and the migration was undone. "
                    "Move what is at that name now out of the wallets directory (or rename it), then migrate "
                    "again." % (extra, extra_name)))
                # The other node's folder, now at the extra's name, is the same
                # folder with the same files; the folder the migration made,
                # now at the other node's name, holds nothing.
                self.assertEqual((os.lstat(extra).st_dev, os.lstat(extra).st_ino), theirs_identity)
                self.assertEqual(folder_state(extra), theirs_before)
                self.assertEqual(os.listdir(theirs), [])
                self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
                self.assertEqual(sorted(os.listdir(legacy)), ["wallet.dat"])
                self.assertEqual(rpc_a.call("listwallets"), [])
                node_a.stop()
                # The other node's folder goes back to its name.
                exchange(extra, theirs)
        # Node B has no wallet of node A's: its empty folders are still
        # empty, and its loaded wallet is still its own.
        for folder in ("emptyB0", "emptyB2"):
            self.assertEqual(os.listdir(os.path.join(wallets_b, folder)), [])
            self.assertEqual(wr.outcome_on(rpc_b, "/", "loadwallet", folder)[0], "error")
        self.assertEqual(sorted(rpc_b.call("listwallets")), ["bw"])
        self.assertEqual(wr.outcome_on(rpc_b, "/wallet/bw", "getwalletinfo")[1]["walletname"], "bw")

    def test_a_single_file_wallets_new_folder_exchanged_as_its_file_is_made_is_written_nowhere(self):
        # A legacy wallet that is a single file gets a folder in its place;
        # the migration is held at the open of the new database file in it
        # while the user exchanges that folder with a running second node's
        # empty wallet folder. Nothing is written in either folder, and the
        # legacy file stays aside (its name is taken by the other node's
        # folder now), which the reply says.
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_migsingle_")
        self.addCleanup(shutil.rmtree, scratch, True)
        wallets_b = os.path.join(scratch, "wallets_b")
        theirs = os.path.join(wallets_b, "emptyB")
        os.makedirs(theirs)
        node_b = self.started_node(["-walletdir=" + wallets_b])
        theirs_identity = (os.lstat(theirs).st_dev, os.lstat(theirs).st_ino)
        wallets_a = os.path.join(scratch, "wallets_a")
        os.makedirs(wallets_a)
        legacy = os.path.join(wallets_a, "m.dat")
        shutil.copyfile(FIXTURE, legacy)
        node_a = self.new_node(["-walletdir=" + wallets_a])
        hold = Hold("open", os.path.join(legacy, "wallet.dat"), os.path.join(scratch, "gate"))
        hold.start(node_a)
        rpc_a = node_a.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "m.dat"))
        hold.wait_held()
        exchange(legacy, theirs)
        hold.release()
        migrated = migration.result()

        self.assertEqual(migrated, (
            "error", -4, "Failed to create database path '%s': the folder was moved or replaced while the database "
            "was made in it; nothing was written in it. The legacy wallet file stays at %s: it could not be moved "
            "back to %s: File exists" % (legacy, legacy + ".migrating", legacy)))
        self.assertEqual((os.lstat(legacy).st_dev, os.lstat(legacy).st_ino), theirs_identity)
        self.assertEqual(os.listdir(legacy), [])
        self.assertEqual(os.listdir(theirs), [])
        self.assertEqual(read(legacy + ".migrating"), read(FIXTURE))
        self.assertEqual(wr.outcome_on(node_b.rpc(), "/", "loadwallet", "emptyB")[0], "error")
        self.assertEqual(os.listdir(theirs), [])

    def test_a_new_wallets_folder_exchanged_as_its_file_is_made_is_written_nowhere(self):
        # createwallet makes its folders as a migration makes the folder of a
        # single-file wallet, and is held at the open of the new file the
        # same way while its folder is exchanged with a running second
        # node's empty wallet folder: nothing is written in either.
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_newxchg_")
        self.addCleanup(shutil.rmtree, scratch, True)
        wallets_b = os.path.join(scratch, "wallets_b")
        theirs = os.path.join(wallets_b, "emptyB")
        os.makedirs(theirs)
        self.started_node(["-walletdir=" + wallets_b])
        theirs_identity = (os.lstat(theirs).st_dev, os.lstat(theirs).st_ino)
        wallets_a = os.path.join(scratch, "wallets_a")
        os.makedirs(wallets_a)
        new = os.path.join(wallets_a, "c")
        node_a = self.new_node(["-walletdir=" + wallets_a])
        hold = Hold("open", os.path.join(new, "wallet.dat"), os.path.join(scratch, "gate"))
        hold.start(node_a)
        rpc_a = node_a.rpc()
        creation = InBackground(lambda: wr.outcome_on(rpc_a, "/", "createwallet", "c"))
        hold.wait_held()
        exchange(new, theirs)
        hold.release()
        created = creation.result()

        self.assertEqual(created, (
            "error", -4, "Wallet file verification failed. Failed to create database path '%s': the folder was moved "
            "or replaced while the database was made in it; nothing was written in it." % new))
        self.assertEqual((os.lstat(new).st_dev, os.lstat(new).st_ino), theirs_identity)
        self.assertEqual(os.listdir(new), [])
        self.assertEqual(os.listdir(theirs), [])
        self.assertEqual(rpc_a.call("listwallets"), [])

    @unittest.skipUnless(TOOL, "LEGACY_WALLET_TOOL not set")
    def test_an_extra_wallets_name_a_link_leading_nowhere_is_named_as_a_link(self):
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_migdangle_")
        self.addCleanup(shutil.rmtree, scratch, True)
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "m")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        original = read(os.path.join(legacy, "wallet.dat"))
        extra = os.path.join(wallets, "m_solvables")
        gone = os.path.join(scratch, "gone")
        os.symlink(gone, extra)
        node = self.started_node(["-walletdir=" + wallets])
        self.assertEqual(wr.outcome_on(node.rpc(), "/", "migratewallet", "m"), (
            "error", -4, "Wallet file creation failed: The name %s of the migration's new wallet m_solvables is a link (to %s); the migration "
            "makes its wallets only in folders of its own and follows no link there, so nothing was written where "
            "the link leads, and the migration was undone. Remove the link (or move it out of the wallets "
            "directory), then migrate again." % (extra, gone)))
        self.assertFalse(os.path.lexists(gone))
        self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
        self.assertEqual(sorted(os.listdir(legacy)), ["wallet.dat"])
        self.assertFalse(os.path.exists(os.path.join(wallets, "m_watchonly")))

    @unittest.skipUnless(TOOL, "LEGACY_WALLET_TOOL not set")
    def test_an_extra_of_a_killed_migration_stays_its_own_when_the_wallets_folder_moved(self):
        # "w" is a link to the legacy wallet's folder; its migration is killed
        # as w_solvables is made (w_watchonly is begun). The user then moves
        # the wallet's folder, re-points the link or removes it: w_watchonly
        # is still not loaded, and the refusal says why and how to take the
        # migration back, which loading w does once its folder is back.
        for change in ["move the folder", "re-point the link", "remove the link"]:
            with self.subTest(change=change):
                scratch = tempfile.mkdtemp(prefix="zarnock_e2e_migmoved_")
                self.addCleanup(shutil.rmtree, scratch, True)
                own = os.path.join(scratch, "place", "w")
                other = os.path.join(scratch, "elsewhere", "w")
                for folder in (own, other):
                    os.makedirs(folder)
                    subprocess.run([TOOL, folder, "solvable"], input="\n", capture_output=True, text=True,
                                   check=True)
                original = read(os.path.join(own, "wallet.dat"))
                wallets = os.path.join(scratch, "wallets")
                os.makedirs(wallets)
                link = os.path.join(wallets, "w")
                os.symlink(own, link)
                node = self.new_node(["-walletdir=" + wallets])
                migration_killed_at(self, node, Hold("mkdir", "w_solvables", os.path.join(scratch, "gate")), "w")
                extra = os.path.join(wallets, "w_watchonly", "wallet.dat")
                self.assertTrue(os.path.exists(extra))
                if change == "move the folder":
                    os.rename(own, own + "_moved")
                else:
                    os.unlink(link)
                    if change == "re-point the link":
                        os.symlink(other, link)
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                # A name that leads to another legacy wallet now may also be
                # the wallet taken back elsewhere: the text gives both ways.
                refusal = (
                    "Wallet loading failed. Wallet w_watchonly was begun by an interrupted migration of wallet w "
                    "and is not loaded. Wallet w at its name (%s) is a legacy wallet with no record of that "
                    "migration beside it. If that migration was taken back elsewhere (its folder loaded in "
                    "another wallets folder, say), nothing takes w_watchonly back any more: it holds only what "
                    "that migration copied from wallet w, so move the folder '%s' out of the wallets directory "
                    "(or remove it), then migrate wallet w again. If the name leads to another wallet's folder "
                    "now, put the folder holding that migration's files (wallet.dat.migrating and its record) "
                    "back where the name leads, then load wallet w: that takes the migration back."
                    % (link, os.path.dirname(extra))
                    if change == "re-point the link" else
                    "Wallet loading failed. Wallet w_watchonly was begun by an interrupted migration "
                    "of wallet w and is not loaded. That migration's files are not where the name of wallet w "
                    "leads now (%s: its folder was moved, or a link on its path re-pointed or removed, say), so "
                    "it cannot be taken back from here. Put the folder of wallet w back where its name leads, then "
                    "load wallet w: that takes the migration back." % link)
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w_watchonly"), ("error", -4, refusal))
                self.assertEqual(rpc.call("listwallets"), [])
                # Put back, the folder is found again, and loading w takes the
                # migration back.
                if change == "move the folder":
                    os.rename(own + "_moved", own)
                else:
                    if os.path.lexists(link):
                        os.unlink(link)
                    os.symlink(own, link)
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w")[:2], ("error", -18))
                self.assertFalse(os.path.exists(os.path.join(wallets, "w_watchonly")))
                self.assertEqual(read(os.path.join(own, "wallet.dat")), original)
                node.stop()


if __name__ == "__main__":
    unittest.main()
