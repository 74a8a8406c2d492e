"""migratewallet while the wallets folder is exchanged with another running
node's, and the load of an extra wallet a killed migration was making. The
I/O library holds the migration as its backup's copy is opened (the wallets
folder already judged), and kills a migration at the first write into its
watch-only wallet's file, so the steps meet the same way on every run. A
migration killed at each step of the making of its extra wallets, whose
legacy wallet's folder the user then moves away: the start-up list naming
the extras never stops the start, and the load of the wallet moved back
takes the migration back and says so.
Needs the I/O library and the legacy wallet writer."""

import glob
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

import wallet_rpc_test as wr
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_fault
from framework.testcase import NodeTestCase
from wallet_create_race_test import InBackground
from wallet_migrate_link_test import exchange, folder_state, read
from wallet_migrate_race_test import migration_killed_at, outcome_until_killed
from wallets_folder_held_test import not_held_text

TOOL = os.environ.get("LEGACY_WALLET_TOOL")


@unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
class WalletMigrateHeldFoldersTest(NodeTestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_migheld_")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_the_backup_stays_in_the_wallets_folder_held(self):
        scratch = self.scratch()
        wallets_a = os.path.join(scratch, "wallets_a")
        wallets_b = os.path.join(scratch, "wallets_b")
        os.makedirs(wallets_b)
        legacy = os.path.join(wallets_a, "m")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy], input="\n", capture_output=True, text=True, check=True)
        original = read(os.path.join(legacy, "wallet.dat"))
        node_b = self.started_node(["-walletdir=" + wallets_b])
        node_b.rpc().call("createwallet", "bw")
        b_before = folder_state(wallets_b)
        node_a = self.new_node(["-walletdir=" + wallets_a])
        hold = Hold("open", ".tmp", os.path.join(scratch, "gate"))
        hold.start(node_a)
        rpc_a = node_a.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "m"))
        hold.wait_held()
        # The two wallets folders exchanged as the backup's copy is made,
        # and back once the call answered.
        exchange(wallets_a, wallets_b)
        hold.release()
        outcome = migration.result()
        exchange(wallets_a, wallets_b)
        self.assertEqual(folder_state(wallets_b), b_before, outcome)
        # The backup, with the wallet's private keys, is in A's own folder.
        backups = glob.glob(os.path.join(wallets_a, "m_*.legacy.bak"))
        self.assertEqual(len(backups), 1, (os.listdir(wallets_a), outcome))
        self.assertEqual(read(backups[0]), original)
        self.assertEqual(node_a.stop(), 0)
        self.assertEqual(node_b.stop(), 0)

    def test_the_extras_a_refused_migration_left_are_told_as_its_own(self):
        """A migration refused because the wallets folder was exchanged as
        its watch-only wallet's journal was opened leaves that wallet (and
        an empty folder for the other extra) in the node's folder. The next
        migration tells the wallet in its way as one an earlier migration of
        the same wallet began, names both folders, and moving them out is a
        way out that works."""
        scratch = self.scratch()
        wallets_a = os.path.join(scratch, "wallets_a")
        wallets_b = os.path.join(scratch, "wallets_b")
        for wallets in (wallets_a, wallets_b):
            legacy = os.path.join(wallets, "m")
            os.makedirs(legacy)
            # With solvable scripts: the migration makes both extra wallets.
            subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        node = self.new_node(["-walletdir=" + wallets_a])
        hold = Hold("open", "m_watchonly/wallet.dat-journal", os.path.join(scratch, "gate"))
        hold.start(node)
        rpc = node.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "m"))
        hold.wait_held()
        exchange(wallets_a, wallets_b)
        hold.release()
        first = migration.result()
        exchange(wallets_a, wallets_b)
        self.assertEqual(first[0], "error", first)
        self.assertTrue(os.path.exists(os.path.join(wallets_a, "m_watchonly", "wallet.dat")),
                        (os.listdir(wallets_a), first))
        again = wr.outcome_on(rpc, "/", "migratewallet", "m")
        self.assertEqual(again[0], "error", again)
        self.assertIn(
            "Failed to create database path '%s'. Database already exists. The wallet m_watchonly there was "
            "begun by an earlier migration of wallet m that did not complete (it holds only what that migration "
            "copied from the legacy wallet, which is still there) and is left as it is; the migration needs its "
            "name for a wallet of its own. Move that wallet's folder, and any other folder that migration left "
            "(m_watchonly, m_solvables), out of the wallets directory, then migrate again."
            % os.path.join(wallets_a, "m_watchonly"), again[2])
        aside = os.path.join(scratch, "aside")
        os.makedirs(aside)
        for extra in ("m_watchonly", "m_solvables"):
            if os.path.exists(os.path.join(wallets_a, extra)):
                shutil.move(os.path.join(wallets_a, extra), aside)
        migrated = rpc.call("migratewallet", "m")
        self.assertEqual((migrated["watchonly_name"], migrated["solvables_name"]), ("m_watchonly", "m_solvables"))
        self.assertEqual(node.stop(), 0)

    def test_a_migration_whose_wallets_folder_moved_says_so_and_leaves_no_folder_of_its_own(self):
        """The wallets folder is moved away as the migration makes its
        watch-only wallet's folder (made in the held folder): the reply
        tells the wallets folder moved, the empty folder the migration made
        goes with its rollback, and once the folder is back the migration
        works."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "m")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        original = read(os.path.join(legacy, "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        hold = Hold("mkdir", "wallets/m_watchonly", os.path.join(scratch, "gate"))
        hold.start(node)
        rpc = node.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "m"))
        hold.wait_held()
        moved = wallets + ".old"
        os.rename(wallets, moved)
        hold.release()
        first = migration.result()
        self.assertEqual(first, ("error", -4, not_held_text("Cannot migrate the wallet \"m\": ", wallets, moved)))
        self.assertFalse(os.path.lexists(os.path.join(moved, "m_watchonly")), os.listdir(moved))
        self.assertEqual(read(os.path.join(moved, "m", "wallet.dat")), original)
        os.rename(moved, wallets)
        migrated = rpc.call("migratewallet", "m")
        self.assertEqual((migrated["watchonly_name"], migrated["solvables_name"]), ("m_watchonly", "m_solvables"))
        self.assertEqual(node.stop(), 0)

    def test_an_extra_killed_while_made_leads_to_its_migration(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "m")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy], input="\n", capture_output=True, text=True, check=True)
        node = self.new_node(["-walletdir=" + wallets])
        start_with_fault(node, "kill-write:m_watchonly/wallet.dat:0")
        self.assertIsNone(outcome_until_killed(node.rpc(), "migratewallet", "m"))
        node.wait_for_exit()
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "m_watchonly")
        self.assertEqual(outcome[0], "error", outcome)
        self.assertNotIn("createwallet", outcome[2])
        self.assertIn(
            "Wallet m_watchonly was begun by an interrupted migration of wallet m, which stopped while that "
            "wallet was made, so it holds no wallet yet and is not loaded. Do not create a wallet in its place: "
            "loading wallet m takes that migration back (and removes what it made of m_watchonly), and "
            "migratewallet m then migrates it again.", outcome[2])
        # A wallet created in its place would be taken for the migration's
        # and keep m from being taken back: the creation is refused and
        # makes nothing.
        before = folder_state(wallets)
        self.assertEqual(wr.outcome_on(rpc, "/", "createwallet", "m_watchonly"), (
            "error", -4, "Cannot create the wallet \"m_watchonly\": an interrupted "
            "migration of wallet m began a wallet of that name and stopped while it was made; a wallet created "
            "there would be taken for that migration's and keep wallet m from being taken back. Nothing was "
            "made. Load wallet m first: that takes the migration back (and removes what it made of "
            "m_watchonly); then create the wallet \"m_watchonly\", or migrate wallet m again."))
        self.assertEqual(folder_state(wallets), before)
        # The way the text gives works: the load takes the migration back
        # (the legacy wallet itself is not loaded), and the migration then
        # makes the watch-only wallet.
        loaded = wr.outcome_on(rpc, "/", "loadwallet", "m")
        self.assertEqual(loaded[0], "error", loaded)
        self.assertFalse(os.path.exists(os.path.join(wallets, "m_watchonly")), os.listdir(wallets))
        migrated = rpc.call("migratewallet", "m")
        self.assertEqual(migrated["watchonly_name"], "m_watchonly")
        self.assertEqual(sorted(rpc.call("listwallets")), ["m", "m_watchonly"])
        self.assertEqual(node.stop(), 0)

    def test_an_extra_left_by_a_migration_taken_back_elsewhere_has_a_way_out(self):
        scratch = self.scratch()
        wallets_a = os.path.join(scratch, "wallets_a")
        wallets_b = os.path.join(scratch, "wallets_b")
        os.makedirs(wallets_b)
        legacy = os.path.join(wallets_a, "m")
        node_a, original = killed_migration_of_m(self, wallets_a)
        # The wallet's folder is taken to another node, whose load takes the
        # migration back there, and brought back.
        node_b = self.started_node(["-walletdir=" + wallets_b])
        shutil.move(legacy, os.path.join(wallets_b, "m"))
        self.assertEqual(wr.outcome_on(node_b.rpc(), "/", "loadwallet", "m")[0], "error")
        self.assertEqual(node_b.stop(), 0)
        shutil.move(os.path.join(wallets_b, "m"), legacy)
        self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
        node_a.start()
        node_a.wait_until_ready()
        rpc = node_a.rpc()
        extra = os.path.join(wallets_a, "m_watchonly")
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "m_watchonly")
        self.assertEqual(outcome[0], "error", outcome)
        self.assertIn(
            "Wallet m_watchonly was begun by an interrupted migration of wallet m and is not loaded. Wallet m at "
            "its name (%s) is a legacy wallet with no record of that migration beside it. If that migration was "
            "taken back elsewhere (its folder loaded in another wallets folder, say), nothing takes m_watchonly "
            "back any more: it holds only what that migration copied from wallet m, so move the folder '%s' out "
            "of the wallets directory (or remove it), then migrate wallet m again. If the name leads to another "
            "wallet's folder now, put the folder holding that migration's files (wallet.dat.migrating and its "
            "record) back where the name leads, then load wallet m: that takes the migration back."
            % (legacy, extra), outcome[2])
        # The way out works: with the folder moved out (and the solvables
        # wallet's leftover too, as the migration's refusal names it), the
        # wallet migrates.
        shutil.move(extra, os.path.join(scratch, "m_watchonly.old"))
        refused = wr.outcome_on(rpc, "/", "migratewallet", "m")
        if refused[0] == "error":
            self.assertIn("m_solvables", refused[2])
            shutil.move(os.path.join(wallets_a, "m_solvables"), os.path.join(scratch, "m_solvables.old"))
            migrated = rpc.call("migratewallet", "m")
        else:
            migrated = refused[1]
        self.assertEqual(migrated["watchonly_name"], "m_watchonly")
        self.assertEqual(migrated["solvables_name"], "m_solvables")
        self.assertEqual(node_a.stop(), 0)

    def test_a_restored_legacy_backup_stays_for_its_migration(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "m")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy], input="\n", capture_output=True, text=True, check=True)
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        backup = rpc.call("migratewallet", "m")["backup_path"]
        outcome = wr.outcome_on(rpc, "/", "restorewallet", "r", backup)
        self.assertEqual(outcome[0], "error", outcome)
        restored = os.path.join(wallets, "r", "wallet.dat")
        self.assertIn("please use the wallet migration tool", outcome[2])
        self.assertTrue(outcome[2].endswith(
            " The restored legacy wallet file stays at '%s': migratewallet \"r\" migrates it." % restored),
            outcome)
        self.assertEqual(read(restored), read(backup))
        # The advice works.
        migrated = rpc.call("migratewallet", "r")
        self.assertEqual(migrated["wallet_name"], "r")
        self.assertIn("r", rpc.call("listwallets"))
        self.assertEqual(node.stop(), 0)

    def test_a_killed_migration_whose_files_were_copied_names_the_way_back(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "m")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        original = read(os.path.join(legacy, "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        start_with_fault(node, "kill-write:m_solvables/wallet.dat:0")
        self.assertIsNone(outcome_until_killed(node.rpc(), "migratewallet", "m"))
        node.wait_for_exit()
        # The wallets folder moved to another disk the usual way: copied,
        # the original removed, the copy renamed to its name.
        shutil.copytree(wallets, wallets + ".new", symlinks=True)
        shutil.rmtree(wallets)
        os.rename(wallets + ".new", wallets)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        made = os.path.join(legacy, "wallet.dat")
        aside = made + ".migrating"
        record = aside + ".record"
        steps = (
            "The migration of wallet m was interrupted, and its files were copied since (to another disk, say): "
            "they are no longer the files its record '%s' names, so the migration is not taken back by itself. "
            "The legacy wallet is whole in '%s'. To take the migration back by hand, with the node not using "
            "wallet m: remove '%s' (and its -journal) and '%s', move the folders of the wallets the migration "
            "began ('%s', '%s') out of the wallets directory, rename '%s' to '%s', then load or migrate wallet "
            "m again." % (record, aside, made, record, os.path.join(wallets, "m_watchonly"),
                          os.path.join(wallets, "m_solvables"), aside, made))
        for call, name, text in (("loadwallet", "m", "Wallet loading failed. " + steps),
                                 ("loadwallet", "m_watchonly",
                                  "Wallet m_watchonly was begun by an interrupted migration of wallet m and is "
                                  "not loaded. " + steps),
                                 ("migratewallet", "m", "Error: " + steps)):
            with self.subTest(call=call, name=name):
                outcome = wr.outcome_on(rpc, "/", call, name)
                self.assertEqual(outcome[0], "error", outcome)
                self.assertIn(text, outcome[2])
        self.assertEqual(read(aside), original)
        # The steps lead out.
        os.remove(made)
        if os.path.exists(made + "-journal"):
            os.remove(made + "-journal")
        os.remove(record)
        for extra in ("m_watchonly", "m_solvables"):
            shutil.move(os.path.join(wallets, extra), os.path.join(scratch, extra + ".old"))
        os.rename(aside, made)
        migrated = rpc.call("migratewallet", "m")
        self.assertEqual(migrated["watchonly_name"], "m_watchonly")
        self.assertEqual(migrated["solvables_name"], "m_solvables")
        self.assertEqual(node.stop(), 0)

    def test_an_empty_extra_of_a_copied_killed_migration_is_told_the_steps_by_hand(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "m")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        original = read(os.path.join(legacy, "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        # Killed as the solvables wallet's file is made: its folder is
        # there, empty, and the watch-only wallet is whole.
        migration_killed_at(self, node, Hold("open", "/m_solvables/wallet.dat", os.path.join(scratch, "gate")), "m")
        self.assertEqual(os.listdir(os.path.join(wallets, "m_solvables")), [])
        self.assertTrue(os.path.exists(os.path.join(wallets, "m_watchonly", "wallet.dat")))
        copy = os.path.join(scratch, "copy")
        shutil.copytree(wallets, copy, symlinks=True)
        node_b = self.started_node(["-walletdir=" + copy])
        rpc = node_b.rpc()
        made = os.path.join(copy, "m", "wallet.dat")
        aside = made + ".migrating"
        record = aside + ".record"
        steps = (
            "The migration of wallet m was interrupted, and its files were copied since (to another disk, say): "
            "they are no longer the files its record '%s' names, so the migration is not taken back by itself. "
            "The legacy wallet is whole in '%s'. To take the migration back by hand, with the node not using "
            "wallet m: remove '%s' (and its -journal) and '%s', move the folders of the wallets the migration "
            "began ('%s', '%s') out of the wallets directory, rename '%s' to '%s', then load or migrate wallet "
            "m again." % (record, aside, made, record, os.path.join(copy, "m_watchonly"),
                          os.path.join(copy, "m_solvables"), aside, made))
        # One text for both extras: the steps by hand, not the load of m
        # (which is refused here).
        for extra in ("m_solvables", "m_watchonly"):
            with self.subTest(extra=extra):
                outcome = wr.outcome_on(rpc, "/", "loadwallet", extra)
                self.assertEqual(outcome[0], "error", outcome)
                self.assertIn("Wallet %s was begun by an interrupted migration of wallet m and is not loaded. %s"
                              % (extra, steps), outcome[2])
                self.assertNotIn("takes that migration back", outcome[2])
        self.assertEqual(read(aside), original)
        # The steps lead out.
        os.remove(made)
        if os.path.exists(made + "-journal"):
            os.remove(made + "-journal")
        os.remove(record)
        for extra in ("m_watchonly", "m_solvables"):
            shutil.move(os.path.join(copy, extra), os.path.join(scratch, extra + ".old"))
        os.rename(aside, made)
        migrated = rpc.call("migratewallet", "m")
        self.assertEqual(migrated["solvables_name"], "m_solvables")
        self.assertEqual(node_b.stop(), 0)

    def test_a_copied_record_never_leads_a_node_into_the_original_folder(self):
        """Killed as its backup got its name, the migration left its backup
        copy under the temporary name; its record names that copy by its
        path in the original folder. A node given a copy of the folder
        takes the migration back and migrates in its own folder, and
        removes, renames or writes nothing in the original one."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(os.path.join(wallets, "m"))
        subprocess.run([TOOL, os.path.join(wallets, "m"), "solvable"], input="\n", capture_output=True, text=True,
                       check=True)
        node = self.new_node(["-walletdir=" + wallets])
        migration_killed_at(self, node, Hold("name", ".legacy.bak", os.path.join(scratch, "gate")), "m")
        self.assertEqual(len(glob.glob(os.path.join(wallets, ".m_*.legacy.bak.*.tmp"))), 1)
        copy = os.path.join(scratch, "copy")
        shutil.copytree(wallets, copy, symlinks=True, copy_function=shutil.copy2)
        original = {os.path.relpath(os.path.join(root, f), wallets): read(os.path.join(root, f))
                    for root, _, files in os.walk(wallets) for f in files}
        node_b = self.started_node(["-walletdir=" + copy])
        rpc = node_b.rpc()
        loaded = wr.outcome_on(rpc, "/", "loadwallet", "m")
        self.assertEqual(loaded[0], "error", loaded)
        self.assertIn("The wallet appears to be a Legacy wallet", loaded[2])
        self.assertEqual(rpc.call("migratewallet", "m")["solvables_name"], "m_solvables")
        self.assertEqual(node_b.stop(), 0)
        after = {os.path.relpath(os.path.join(root, f), wallets): read(os.path.join(root, f))
                 for root, _, files in os.walk(wallets) for f in files}
        self.assertEqual(after, original)
        self.assertEqual([line for line in node_b.log_lines(all_runs=True) if wallets + os.sep in line], [])

    def test_a_take_back_in_a_hard_linked_copy_tells_what_it_removed_and_the_next_migration_runs(self):
        """A folder copied with hard links while a migration waited, killed
        as it made its second extra: the new database, the first extra's
        database and their journals are second names of the original's
        files. The copy's first load takes the migration back (the new
        database judged by a copy of its own), puts the legacy file back
        whole, says what it removed (the original keeps its files), and
        leaves nothing in the next migration's way."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(os.path.join(wallets, "m"))
        subprocess.run([TOOL, os.path.join(wallets, "m"), "solvable"], input="\n", capture_output=True, text=True,
                       check=True)
        legacy_bytes = read(os.path.join(wallets, "m", "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        migration_killed_at(self, node, Hold("mkdir", "m_solvables", os.path.join(scratch, "gate")), "m")
        self.assertTrue(os.path.exists(os.path.join(wallets, "m_watchonly", "wallet.dat-journal")))
        copy = os.path.join(scratch, "copy")
        subprocess.run(["cp", "-al", wallets, copy], check=True)
        original = {os.path.relpath(os.path.join(root, f), wallets): read(os.path.join(root, f))
                    for root, _, files in os.walk(wallets) for f in files}
        node_b = self.started_node(["-walletdir=" + copy])
        rpc = node_b.rpc()
        made = os.path.join(copy, "m", "wallet.dat")
        taken_back = wr.outcome_on(rpc, "/", "loadwallet", "m")
        self.assertEqual(taken_back[0], "error", taken_back)
        self.assertIn("The interrupted migration of wallet m was taken back: its legacy wallet file is back at "
                      "'%s'. Removed what that migration made: its unfinished new database, which stood at that "
                      "name until the legacy file was put back there, wallet m_watchonly." % made, taken_back[2])
        self.assertNotIn("Kept", taken_back[2])
        self.assertEqual(read(made), legacy_bytes)
        self.assertEqual(sorted(os.listdir(os.path.join(copy, "m"))), ["wallet.dat"])
        self.assertFalse(os.path.exists(os.path.join(copy, "m_watchonly")))
        migrated = rpc.call("migratewallet", "m")
        self.assertEqual((migrated["watchonly_name"], migrated["solvables_name"]), ("m_watchonly", "m_solvables"))
        self.assertEqual(read(migrated["backup_path"]), legacy_bytes)
        self.assertEqual(node_b.stop(), 0)
        after = {os.path.relpath(os.path.join(root, f), wallets): read(os.path.join(root, f))
                 for root, _, files in os.walk(wallets) for f in files}
        self.assertEqual(after, original)
        # The original's own take-back then finds its files as they were.
        node.start()
        node.wait_until_ready()
        taken_back = wr.outcome_on(node.rpc(), "/", "loadwallet", "m")
        self.assertIn("The interrupted migration of wallet m was taken back", taken_back[2])
        self.assertEqual(read(os.path.join(wallets, "m", "wallet.dat")), legacy_bytes)
        self.assertFalse(os.path.exists(os.path.join(wallets, "m_watchonly")))
        self.assertEqual(node.stop(), 0)

    def test_a_take_back_in_a_hard_linked_copy_removes_an_extra_made_before_its_record_named_its_file(self):
        """A migration killed as its record was to name the identity of an
        extra's file just made (the watch-only wallet's, then the solvables
        wallet's once the watch-only one is written), the wallets folder
        then copied with hard links: the copy's extra folder is a new one,
        so only the record's folder identity is not its own, while the
        empty file in it is a second name of the original's. The copy's
        take-back removes that extra as the migration's (nothing is kept),
        the next migration there runs, the original's files keep their
        bytes through all of it, and the original's own take-back and
        migration run after it."""
        for after, extra, removed in ((3, "m_watchonly", ["m_watchonly"]),
                                      (6, "m_solvables", ["m_watchonly", "m_solvables"])):
            with self.subTest(after=after):
                scratch = self.scratch()
                wallets = os.path.join(scratch, "wallets")
                os.makedirs(os.path.join(wallets, "m"))
                subprocess.run([TOOL, os.path.join(wallets, "m"), "solvable"], input="\n", capture_output=True,
                               text=True, check=True)
                legacy_bytes = read(os.path.join(wallets, "m", "wallet.dat"))
                node = self.new_node(["-walletdir=" + wallets])
                migration_killed_at(
                    self, node, Hold("name", "wallet.dat.migrating.record", os.path.join(scratch, "gate"),
                                     after=after), "m")
                # The point is the one meant: the extra's file is made, and
                # nothing is written in it yet.
                self.assertEqual(os.listdir(os.path.join(wallets, extra)), ["wallet.dat"])
                self.assertEqual(os.path.getsize(os.path.join(wallets, extra, "wallet.dat")), 0)
                copy = os.path.join(scratch, "copy")
                subprocess.run(["cp", "-al", wallets, copy], check=True)
                original = tree_bytes(wallets)
                node_b = self.started_node(["-walletdir=" + copy])
                rpc = node_b.rpc()
                made = os.path.join(copy, "m", "wallet.dat")
                taken_back = wr.outcome_on(rpc, "/", "loadwallet", "m")
                self.assertEqual(taken_back[0], "error", taken_back)
                self.assertIn("The interrupted migration of wallet m was taken back: its legacy wallet file is "
                              "back at '%s'. Removed what that migration made: its unfinished new database, which "
                              "stood at that name until the legacy file was put back there, %s." %
                              (made, ", ".join("wallet " + name for name in removed)), taken_back[2])
                self.assertNotIn("Kept", taken_back[2])
                self.assertEqual(read(made), legacy_bytes)
                self.assertEqual(sorted(entry for entry in os.listdir(copy) if entry != "m"),
                                 [entry for entry in sorted(os.listdir(wallets))
                                  if entry.endswith(".legacy.bak")])
                self.assertEqual(tree_bytes(wallets), original)
                migrated = wr.outcome_on(rpc, "/", "migratewallet", "m")
                self.assertEqual(migrated[0], "ok", migrated)
                self.assertEqual((migrated[1]["watchonly_name"], migrated[1]["solvables_name"]),
                                 ("m_watchonly", "m_solvables"))
                self.assertEqual(read(migrated[1]["backup_path"]), legacy_bytes)
                self.assertEqual(node_b.stop(), 0)
                self.assertEqual(tree_bytes(wallets), original)
                # The original's own take-back and migration, after the copy's.
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                taken_back = wr.outcome_on(rpc, "/", "loadwallet", "m")
                self.assertIn("The interrupted migration of wallet m was taken back", taken_back[2])
                self.assertNotIn("Kept", taken_back[2])
                self.assertEqual(read(os.path.join(wallets, "m", "wallet.dat")), legacy_bytes)
                self.assertEqual(wr.outcome_on(rpc, "/", "migratewallet", "m")[0], "ok")
                self.assertEqual(node.stop(), 0)


def tree_bytes(top):
    """The bytes of every file under `top`, by its path there."""
    return {os.path.relpath(os.path.join(root, name), top): read(os.path.join(root, name))
            for root, _, files in os.walk(top) for name in files}


def killed_migration_of_m(case, wallets):
    """A legacy wallet m in `wallets` whose migration a node of `case` ran
    and was killed once its watch-only wallet was whole, as its solvables
    wallet was written: (that node, the legacy file's bytes)."""
    legacy = os.path.join(wallets, "m")
    os.makedirs(legacy)
    subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
    original = read(os.path.join(legacy, "wallet.dat"))
    node = case.new_node(["-walletdir=" + wallets])
    start_with_fault(node, "kill-write:m_solvables/wallet.dat:0")
    case.assertIsNone(outcome_until_killed(node.rpc(), "migratewallet", "m"))
    node.wait_for_exit()
    case.assertTrue(os.path.exists(os.path.join(wallets, "m", "wallet.dat.migrating")))
    case.assertTrue(os.path.exists(os.path.join(wallets, "m_watchonly", "wallet.dat")))
    return node, original


def write_start_up_list(node, entries):
    with open(os.path.join(node.netdir, "settings.json"), "w") as f:
        json.dump({"wallet": entries}, f)


#: The application id of a regtest wallet file, as SQLite keeps it.
REGTEST_APPLICATION_ID = int.from_bytes(bytes.fromhex("fabfb5da"), "big", signed=True)


def sqlite_file(scratch, stem, statements):
    """The bytes of an SQLite database that `statements` make."""
    path = os.path.join(scratch, stem + ".sqlite")
    db = sqlite3.connect(path)
    for statement in statements:
        db.execute(statement)
    db.commit()
    db.close()
    return read(path)


def migration_killed(case, node, name, kill):
    """Runs `migratewallet name` on `node` (stopped) until it is killed by
    `kill`: a hold of the I/O library (a call and a path ending), where the
    node is sent SIGKILL, or a fault that kills it at a write."""
    if isinstance(kill, tuple):
        migration_killed_at(case, node, Hold(kill[0], kill[1], os.path.join(node.datadir, "gate-" + name)), name)
        return
    start_with_fault(node, kill)
    case.assertIsNone(outcome_until_killed(node.rpc(), "migratewallet", name))
    node.wait_for_exit()


class WalletMigrateLegacyMovedTest(NodeTestCase):
    def assert_told_and_kept(self, node, wallets, name, migrate_params, told):
        """A load and a migration of the stopped node's wallet `name` are
        refused with `told` and change no byte in the wallets folder; two
        starts that list it skip it with the same text and change nothing."""
        def state():
            return sorted((os.path.relpath(os.path.join(root, entry), wallets), read(os.path.join(root, entry)))
                          for root, _, entries in os.walk(wallets) for entry in entries)

        before = state()
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        for call, params, text in (("loadwallet", (name,), "Wallet loading failed. " + told),
                                   ("migratewallet", (name,) + tuple(migrate_params), "Error: " + told)):
            outcome = wr.outcome_on(rpc, "/", call, *params)
            self.assertEqual(outcome[0], "error", (call, outcome))
            self.assertEqual(outcome[2], text, call)
            self.assertEqual(state(), before, call)
        self.assertEqual(node.stop(), 0)
        write_start_up_list(node, [name])
        for start in range(2):
            node.start()
            node.wait_until_ready()
            self.assertEqual(node.rpc().call("listwallets"), [])
            self.assertIn("Start-up wallet %s is skipped at this start. %s" % (name, told), node.stderr())
            self.assertEqual(node.stop(), 0)
            self.assertEqual(state(), before, start)

    def scratch(self):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_miglegmoved_")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_extras_of_a_killed_migration_whose_wallet_moved_away_never_stop_the_start(self):
        """Killed at each step of the making of an extra wallet (its folder
        made, its file begun, its file part written), before that file
        carries the migration's mark; the user then moves the legacy
        wallet's folder away and lists the extras for start-up. Every start
        comes up and skips them with the way out; with the folder back, the
        load of the wallet takes the migration back and its reply says so
        and what went. Nothing of the migration is left, and it migrates
        again."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        # (the step, how the migration is killed there, whether the extra's
        # file is there then and holds anything)
        rows = []
        for kind in ("watch-only", "solvables"):
            suffix = "_watchonly" if kind == "watch-only" else "_solvables"
            rows += [("the %s wallet's folder made" % kind, ("open", suffix + "/wallet.dat"), None),
                     ("the %s wallet's file begun" % kind, "kill-write:%s/wallet.dat:0" % suffix, False),
                     ("the %s wallet's journal begun" % kind, "kill-write:%s/wallet.dat:3" % suffix, False),
                     ("the %s wallet's first page written" % kind, "kill-write:%s/wallet.dat:4" % suffix, True),
                     ("the %s wallet's next transaction begun" % kind, "kill-write:%s/wallet.dat:8" % suffix,
                      True)]
        names = ["w%d" % index for index in range(len(rows))]
        original = {}
        for name in names:
            os.makedirs(os.path.join(wallets, name))
            subprocess.run([TOOL, os.path.join(wallets, name), "solvable"], input="\n", capture_output=True,
                           text=True, check=True)
            original[name] = read(os.path.join(wallets, name, "wallet.dat"))
        for name, (step, kill, holds) in zip(names, rows):
            with self.subTest(killed_at=step):
                # A node of its own: a row that fails leaves the next rows
                # theirs to tell.
                node = self.new_node(["-walletdir=" + wallets])
                legacy = os.path.join(wallets, name)
                extras = [name + "_watchonly", name + "_solvables"]
                if isinstance(kill, tuple):
                    kill = (kill[0], name + kill[1])
                else:
                    kill = kill.replace("kill-write:", "kill-write:" + name)
                migration_killed(self, node, name, kill)
                self.assertTrue(os.path.exists(os.path.join(legacy, "wallet.dat.migrating")), step)
                begun = [extra for extra in extras if os.path.exists(os.path.join(wallets, extra))]
                self.assertEqual(begun[-1], extras[0 if "watch-only" in step else 1], os.listdir(wallets))
                made = os.path.join(wallets, begun[-1], "wallet.dat")
                if holds is None:
                    self.assertFalse(os.path.exists(made), step)
                else:
                    self.assertEqual(os.path.getsize(made) > 0, holds, step)
                away = os.path.join(scratch, "away-" + name)
                shutil.move(legacy, away)
                write_start_up_list(node, extras)
                for start in range(2):
                    node.start()
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    for extra in begun:
                        self.assertIn(
                            "Start-up wallet %s is skipped at this start. Wallet %s was begun by an interrupted "
                            "migration of wallet %s and is not loaded. That migration's files are not where the "
                            "name of wallet %s leads now (%s: its folder was moved" % (extra, extra, name, name, legacy),
                            node.stderr(), (step, start))
                    self.assertEqual(node.stop(), 0)
                shutil.move(away, legacy)
                write_start_up_list(node, [])
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                outcome = wr.outcome_on(rpc, "/", "loadwallet", name)
                self.assertEqual(outcome[0], "error", outcome)
                self.assertIn("The interrupted migration of wallet %s was taken back: its legacy wallet file is "
                              "back at '%s'. Removed what that migration made: "
                              % (name, os.path.join(legacy, "wallet.dat")), outcome[2])
                for extra in begun:
                    self.assertIn("wallet " + extra, outcome[2].split("Removed what that migration made:")[1])
                self.assertNotIn("Kept:", outcome[2])
                self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original[name])
                self.assertEqual([entry for entry in os.listdir(wallets)
                                  if entry.startswith(name + "_") and not entry.endswith(".legacy.bak")
                                  or entry.startswith("." + name + "_")], [])
                migrated = rpc.call("migratewallet", name)
                self.assertEqual(migrated["solvables_name"], name + "_solvables")
                self.assertEqual([entry for entry in os.listdir(wallets) if entry.startswith(".")], [])
                self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_an_extra_moved_out_of_reach_of_a_take_back_is_skipped_once_its_wallet_migrated_again(self):
        """Killed once the watch-only wallet carries the migration's mark;
        the user moves it out of the wallets folder and lists it by its
        path. The start skips it, the load of the wallet takes the migration
        back (the moved one out of its reach) and the wallet migrates again,
        which lists its own new extras for start-up beside the old entry.
        Every later start skips the moved one, which holds only what the
        interrupted migration copied, and loads the new ones."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "v")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        node = self.new_node(["-walletdir=" + wallets])
        migration_killed(self, node, "v", ("mkdir", "v_solvables"))
        moved = os.path.join(scratch, "moved", "v_watchonly")
        os.makedirs(os.path.dirname(moved))
        shutil.move(os.path.join(wallets, "v_watchonly"), moved)
        write_start_up_list(node, [moved])
        node.start()
        node.wait_until_ready()
        self.assertIn("Start-up wallet %s is skipped at this start. Wallet %s was begun by an interrupted migration "
                      "of wallet v and is not loaded; loading wallet v takes that migration back." % (moved, moved),
                      node.stderr())
        rpc = node.rpc()
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "v")
        self.assertEqual(outcome[0], "error", outcome)
        self.assertIn("The interrupted migration of wallet v was taken back: its legacy wallet file is back at '%s'. "
                      "Removed what that migration made: its unfinished new database, which stood at that name until "
                      "the legacy file was put back there" % os.path.join(legacy, "wallet.dat"), outcome[2])
        self.assertEqual(rpc.call("migratewallet", "v")["watchonly_name"], "v_watchonly")
        self.assertEqual(node.stop(), 0)
        for start in range(2):
            node.start()
            node.wait_until_ready()
            self.assertEqual(sorted(node.rpc().call("listwallets")), ["v_solvables", "v_watchonly"])
            self.assertIn(
                "Start-up wallet %s is skipped at this start. Wallet %s was begun by an interrupted migration of "
                "wallet v and is not loaded. Wallet v at its name (%s) is a descriptor wallet now. If it was "
                "migrated since (that interrupted migration taken back where %s was not), nothing takes %s back "
                "any more: it holds only what that migration copied from wallet v, so move the folder '%s' away "
                "(or remove it). If the name leads to another wallet's folder now, put the folder holding that "
                "migration's files (wallet.dat.migrating and its record) back where the name leads, then load "
                "wallet v: that takes the migration back." % (moved, moved, legacy, moved, moved, moved),
                node.stderr(), start)
            self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_a_migration_killed_as_it_writes_an_extras_note_leaves_nothing_once_taken_back(self):
        """Killed at the first write of the note that names the migration
        beside the watch-only wallet's folder (its temporary just made): the
        load of the wallet takes the migration back, and nothing of the note
        is left in the wallets folder."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "u")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        original = read(os.path.join(legacy, "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        migration_killed(self, node, "u", "kill-write:.u_watchonly.migration-extra:0")
        self.assertEqual([entry for entry in os.listdir(wallets) if entry.startswith(".u_watchonly.")
                          and ".tmp" in entry and len(entry) == len(".u_watchonly.migration-extra.tmp") + 6],
                         [entry for entry in os.listdir(wallets) if entry.startswith(".")])
        self.assertTrue([entry for entry in os.listdir(wallets) if entry.startswith(".")], os.listdir(wallets))
        node.start()
        node.wait_until_ready()
        outcome = wr.outcome_on(node.rpc(), "/", "loadwallet", "u")
        self.assertIn("The interrupted migration of wallet u was taken back", outcome[2])
        self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
        self.assertEqual([entry for entry in os.listdir(wallets) if entry.startswith(".")], [])
        self.assertEqual(node.stop(), 0)


    def test_a_file_copied_in_place_over_a_killed_migrations_extra_is_kept_by_the_take_back(self):
        """Killed once its watch-only wallet was made, the migration of a
        wallet waits; the user copies a file of their own in place over the
        extra's file (the same file, so the same identity): another legacy
        wallet, or a text. The take-back, by the load of the wallet or by a
        start whose list names the extras, keeps that file byte for byte
        and says why, and still puts the legacy wallet back."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        mine = os.path.join(scratch, "mine")
        os.makedirs(mine)
        subprocess.run([TOOL, mine], input="\n", capture_output=True, text=True, check=True)
        theirs = read(os.path.join(mine, "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        # Another program's database, and one with the wallet's id and an
        # empty wallet table beside a table of the user's: SQLite files,
        # but no wallet database as a migration writes it.
        other_program = sqlite_file(scratch, "other", [
            "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)",
            *["INSERT INTO notes(text) VALUES('note %d')" % row for row in range(50)]])
        beside_main = sqlite_file(scratch, "beside", [
            "PRAGMA application_id=%d" % REGTEST_APPLICATION_ID,
            "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
            "CREATE TABLE mine(text TEXT)", "INSERT INTO mine VALUES('kept')"])
        # Another program's key-value store with a table named as the
        # wallet's (no id), and a wallet of a schema version this node does
        # not write (a newer release's).
        key_value = sqlite_file(scratch, "kv", [
            "CREATE TABLE main(key BLOB PRIMARY KEY, value BLOB)",
            *["INSERT INTO main VALUES(x'%02x', 'value %d')" % (row, row) for row in range(50)]])
        newer = sqlite_file(scratch, "newer", [
            "PRAGMA application_id=%d" % REGTEST_APPLICATION_ID, "PRAGMA user_version=1",
            "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
            "INSERT INTO main VALUES(x'01', x'02')"])
        # (the wallet migrated, what the user copies over its extra's file,
        # whether a start with the extras listed takes it back, else a load)
        for name, content, by_start in (("a", theirs, False), ("b", theirs, True),
                                        ("c", b"notes of my own\n", False), ("d", other_program, False),
                                        ("e", beside_main, False), ("f", key_value, False),
                                        ("g", newer, False)):
            with self.subTest(wallet=name, by_start=by_start):
                if node.process is not None:
                    node.stop()  # left running by a failed case before
                legacy = os.path.join(wallets, name)
                os.makedirs(legacy)
                subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
                original = read(os.path.join(legacy, "wallet.dat"))
                migration_killed(self, node, name, "kill-write:%s_solvables/wallet.dat:0" % name)
                extra = os.path.join(wallets, name + "_watchonly", "wallet.dat")
                before = os.stat(extra)
                if os.path.exists(extra + "-journal"):
                    os.remove(extra + "-journal")
                with open(extra, "r+b") as f:
                    f.truncate(0)
                    f.write(content)
                self.assertEqual((os.stat(extra).st_dev, os.stat(extra).st_ino), (before.st_dev, before.st_ino))
                if by_start:
                    node.start(["-wallet=%s_watchonly" % name, "-wallet=%s_solvables" % name])
                else:
                    node.start()
                node.wait_until_ready()
                if not by_start:
                    outcome = wr.outcome_on(node.rpc(), "/", "loadwallet", name)
                    self.assertIn("The interrupted migration of wallet %s was taken back" % name, outcome[2])
                self.assertEqual(read(extra), content)
                self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
                self.assertTrue(any(
                    "Not removing %s: it holds a file the interrupted migration that began wallet %s_watchonly "
                    "did not make (it is no wallet database as a migration writes it); it is kept"
                    % (extra, name) in line
                    for line in node.log_lines()), node.log_lines())
                self.assertEqual(node.stop(), 0)


    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_a_killed_migrations_legacy_file_away_from_its_aside_name_keeps_every_file_and_is_told(self):
        """Killed before its commit, the migration of a wallet has its
        legacy file aside; the user moves that file out of the wallet's
        folder, or copies a file of their own in place over it. A load, a
        migration and a start that lists the wallet remove nothing (the
        record, the extras, the unfinished new database stay), tell where
        the legacy file belongs and name the backup; the start goes on
        without the wallet. Once the legacy file is back, a load takes the
        migration back."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        node = self.new_node(["-walletdir=" + wallets])
        # (the wallet migrated, the kill, what the user does to the file aside)
        for name, kill, how in (("a", "kill-write:a_solvables/wallet.dat:0", "out"),
                                ("b", "kill-write:b_watchonly/wallet.dat:0", "out"),
                                ("c", "kill-write:c_solvables/wallet.dat:0", "text"),
                                ("d", "kill-write:d_solvables/wallet.dat:0", "empty")):
            with self.subTest(wallet=name, how=how):
                if node.process is not None:
                    node.stop()  # left running by a failed case before
                if os.path.isdir(node.netdir):
                    write_start_up_list(node, [])  # left by a failed case before
                legacy = os.path.join(wallets, name)
                os.makedirs(legacy)
                subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
                original = read(os.path.join(legacy, "wallet.dat"))
                migration_killed(self, node, name, kill)
                made = os.path.join(legacy, "wallet.dat")
                aside = made + ".migrating"
                record = aside + ".record"
                backups = glob.glob(os.path.join(wallets, name + "_*.legacy.bak"))
                self.assertEqual(len(backups), 1, os.listdir(wallets))
                self.assertEqual(read(aside), original)
                kept = os.path.join(scratch, "kept-" + name)
                if how == "out":
                    shutil.move(aside, kept)
                    told = ("The migration of wallet %s was interrupted before it finished, and its legacy wallet "
                            "file is not at '%s' (moved away?), so nothing was taken back or removed. Put that "
                            "file back there, then load wallet %s to take the migration back. The migration's "
                            "backup '%s' holds the legacy wallet." % (name, aside, name, backups[0]))
                else:
                    with open(aside, "r+b") as f:
                        f.truncate(0)
                        f.write(b"notes of my own\n" if how == "text" else b"")
                    told = ("The migration of wallet %s was interrupted before it finished, and the file at '%s', "
                            "where it set its legacy wallet file aside, is no legacy wallet file (a file put there "
                            "since?), so it was kept and nothing was taken back or removed. Keep a copy of that "
                            "file elsewhere if it is yours, copy the legacy wallet set aside back over it in "
                            "place, then load wallet %s to take the migration back. The migration's backup '%s' "
                            "holds the legacy wallet." % (name, aside, name, backups[0]))

                self.assert_told_and_kept(node, wallets, name, (), told)
                self.assertTrue(os.path.exists(record))
                # The way out the text gives.
                if how == "out":
                    shutil.move(kept, aside)
                else:
                    with open(aside, "r+b") as f:
                        f.truncate(0)
                        f.write(read(backups[0]))
                write_start_up_list(node, [])
                node.start()
                node.wait_until_ready()
                outcome = wr.outcome_on(node.rpc(), "/", "loadwallet", name)
                self.assertIn("The interrupted migration of wallet %s was taken back: its legacy wallet file is "
                              "back at '%s'." % (name, made), outcome[2])
                self.assertEqual(read(made), original)
                self.assertFalse(os.path.exists(record))
                self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_a_killed_migrations_record_moved_out_never_stops_the_start_and_the_way_back_is_told(self):
        """Killed before its commit, the migration of an encrypted wallet
        leaves its unfinished new database at the wallet's name; the user
        moves the legacy file set aside and its record out of the wallet's
        folder together, or only the record. A load and a migration tell
        the way back and remove nothing; a start that lists the wallet goes
        on without it and tells the same; the way back told works."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        node = self.new_node(["-walletdir=" + wallets])
        passphrase = "moved record passphrase 51c2"
        # (the wallet migrated, the kill, what the user moves out)
        for name, kill, how in (("e", "kill-write:e_solvables/wallet.dat:0", "both"),
                                ("f", "kill-write:f_watchonly/wallet.dat:0", "both"),
                                ("g", "kill-write:g_solvables/wallet.dat:0", "record"),
                                ("h", "kill-write:h_solvables/wallet.dat:0", "link")):
            with self.subTest(wallet=name, how=how):
                if node.process is not None:
                    node.stop()  # left running by a failed case before
                if os.path.isdir(node.netdir):
                    write_start_up_list(node, [])  # left by a failed case before
                legacy = os.path.join(wallets, name)
                os.makedirs(legacy)
                subprocess.run([TOOL, legacy, "encrypted", "solvable"], input=passphrase + "\n",
                               capture_output=True, text=True, check=True)
                original = read(os.path.join(legacy, "wallet.dat"))
                start_with_fault(node, kill)
                self.assertIsNone(outcome_until_killed(node.rpc(), "migratewallet", name, passphrase))
                node.wait_for_exit()
                made = os.path.join(legacy, "wallet.dat")
                aside = made + ".migrating"
                record = aside + ".record"
                backups = glob.glob(os.path.join(wallets, name + "_*.legacy.bak"))
                self.assertEqual(len(backups), 1, os.listdir(wallets))
                self.assertEqual(read(aside), original)
                kept = os.path.join(scratch, "kept-" + name)
                os.makedirs(kept)
                if how != "link":
                    shutil.move(record, kept)
                if how == "link":
                    # The set-aside file moved to another disk and linked back.
                    shutil.move(aside, kept)
                    os.symlink(os.path.join(kept, "wallet.dat.migrating"), aside)
                    told = ("Wallet %s holds the unfinished new database of a migration that was interrupted before "
                            "it finished, at '%s', but at the name of the legacy wallet file that migration set aside "
                            "('%s') is a link, which a take-back never follows, so nothing was taken back or removed. "
                            "Put the legacy wallet file itself there in place of the link (beside its record '%s'), "
                            "then load wallet %s to take the migration back. Or restore the legacy wallet from the "
                            "migration's backup '%s' under another name (restorewallet), then migrate that wallet."
                            % (name, made, aside, record, name, backups[0]))
                elif how == "both":
                    shutil.move(aside, kept)
                    told = ("Wallet %s holds the unfinished new database of a migration that was interrupted before "
                            "it finished, at '%s', but neither the legacy wallet file that migration set aside "
                            "('%s') nor its record ('%s') is in the wallet's folder (moved away?), so nothing was "
                            "taken back or removed. Put both back there, then load wallet %s to take the migration "
                            "back. Or restore the legacy wallet from the migration's backup '%s' under another "
                            "name (restorewallet), then migrate that wallet." % (name, made, aside, record, name,
                                                                                  backups[0]))
                else:
                    told = ("Wallet %s holds a legacy wallet file set aside by a migration that did not finish, kept "
                            "at '%s', but the record of that migration '%s' is missing or not readable, so nothing "
                            "was taken back or removed. To have the legacy wallet back: move the file at '%s' (what "
                            "that migration began, unless it was put there since) out of the wallet's folder, "
                            "rename '%s' to '%s', then load or migrate wallet %s again." % (name, aside, record,
                                                                                          made, aside, made, name))

                self.assert_told_and_kept(node, wallets, name, (passphrase,), told)
                write_start_up_list(node, [])
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                # The ways back the text gives.
                if how == "link":
                    os.remove(aside)
                    shutil.move(os.path.join(kept, "wallet.dat.migrating"), aside)
                    outcome = wr.outcome_on(rpc, "/", "loadwallet", name)
                    self.assertIn("The interrupted migration of wallet %s was taken back: its legacy wallet file is "
                                  "back at '%s'." % (name, made), outcome[2])
                    self.assertFalse(os.path.exists(record))
                elif how == "both":
                    restored = wr.outcome_on(rpc, "/", "restorewallet", "r" + name, backups[0])
                    self.assertIn("migratewallet \"r%s\" migrates it." % name, restored[2])
                    self.assertEqual(read(os.path.join(wallets, "r" + name, "wallet.dat")), original)
                    self.assertEqual(wr.outcome_on(rpc, "/", "migratewallet", "r" + name, passphrase)[0], "ok")
                    shutil.move(os.path.join(kept, "wallet.dat.migrating"), aside)
                    shutil.move(os.path.join(kept, "wallet.dat.migrating.record"), record)
                    outcome = wr.outcome_on(rpc, "/", "loadwallet", name)
                    self.assertIn("The interrupted migration of wallet %s was taken back: its legacy wallet file is "
                                  "back at '%s'." % (name, made), outcome[2])
                    self.assertFalse(os.path.exists(record))
                else:
                    for entry in ("wallet.dat", "wallet.dat-journal"):
                        if os.path.exists(os.path.join(legacy, entry)):
                            shutil.move(os.path.join(legacy, entry), kept)
                    os.rename(aside, made)
                    outcome = wr.outcome_on(rpc, "/", "loadwallet", name)
                    self.assertIn("The wallet appears to be a Legacy wallet", outcome[2])
                self.assertEqual(read(made), original)
                self.assertEqual(node.stop(), 0)

    def migration_killed_after_its_commit_mark(self, scratch, name, passphrase):
        """A node (stopped) and its wallets folder where the migration of the
        encrypted legacy wallet `name` was killed after its record said it
        was committing, at the first write into the new database's journal
        that follows (the commit's transaction begun, nothing of it on the
        disk). That write is found by halves: each try migrates a legacy
        wallet of its own, killed at a later or earlier write."""
        def attempt(writes):
            wallets = os.path.join(scratch, "try-%d" % writes, "wallets")
            legacy = os.path.join(wallets, name)
            os.makedirs(legacy)
            subprocess.run([TOOL, legacy, "encrypted", "solvable"], input=passphrase + "\n",
                           capture_output=True, text=True, check=True)
            node = self.new_node(["-walletdir=" + wallets])
            start_with_fault(node, "kill-write:/%s/wallet.dat-journal:%d" % (name, writes))
            killed = outcome_until_killed(node.rpc(), "migratewallet", name, passphrase) is None
            if killed:
                node.wait_for_exit()
            else:
                # The migration ended; a write of the journal the stop
                # makes (the loaded wallets' last records) may still reach
                # the count and end the node there.
                self.assertIn(node.stop(), (0, -9))
            record = os.path.join(legacy, "wallet.dat.migrating.record")
            # The record's last byte says whether the commit was reached.
            marked = os.path.exists(record) and read(record)[-1:] == b"\x01"
            return node, wallets, killed, marked, os.path.exists(record)

        def past_the_mark(found):
            _, _, killed, marked, recorded = found
            return marked or not killed or not recorded

        below, above = 0, 1024
        found = attempt(above)
        self.assertTrue(past_the_mark(found))
        while above - below > 1:
            middle = (below + above) // 2
            tried = attempt(middle)
            if past_the_mark(tried):
                above, found = middle, tried
            else:
                below = middle
        node, wallets, killed, marked, _ = found
        self.assertTrue(killed and marked, "no write of the journal between the commit's mark and the commit")
        return node, wallets

    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_a_migration_killed_late_or_copied_since_never_stops_the_start_and_is_told(self):
        """The migration of an encrypted wallet killed before its commit:
        after its record says it is committing, the user moving the legacy
        file set aside out of the wallet's folder; or earlier, the user
        moving the wallets folder to another disk (a copy at the same path,
        the original removed). A load, a migration and two starts that list
        the wallet tell the state and the way back and keep every byte; the
        start goes on without the wallet."""
        passphrase = "late kill passphrase 7e3a"
        for case in ("aside moved out after the mark", "wallets folder copied"):
            with self.subTest(case=case):
                scratch = self.scratch()
                name = "w"
                if case == "wallets folder copied":
                    wallets = os.path.join(scratch, "wallets")
                    legacy = os.path.join(wallets, name)
                    os.makedirs(legacy)
                    subprocess.run([TOOL, legacy, "encrypted", "solvable"], input=passphrase + "\n",
                                   capture_output=True, text=True, check=True)
                    node = self.new_node(["-walletdir=" + wallets])
                    start_with_fault(node, "kill-write:%s_solvables/wallet.dat:0" % name)
                    self.assertIsNone(outcome_until_killed(node.rpc(), "migratewallet", name, passphrase))
                    node.wait_for_exit()
                else:
                    node, wallets = self.migration_killed_after_its_commit_mark(scratch, name, passphrase)
                    legacy = os.path.join(wallets, name)
                made = os.path.join(legacy, "wallet.dat")
                aside = made + ".migrating"
                record = aside + ".record"
                original = read(aside)
                backups = glob.glob(os.path.join(wallets, name + "_*.legacy.bak"))
                self.assertEqual(len(backups), 1, os.listdir(wallets))
                kept = os.path.join(scratch, "kept-aside")
                if case == "wallets folder copied":
                    shutil.copytree(wallets, wallets + ".new", symlinks=True)
                    shutil.rmtree(wallets)
                    os.rename(wallets + ".new", wallets)
                    told = (
                        "The migration of wallet %s was interrupted, and its files were copied since (to another "
                        "disk, say): they are no longer the files its record '%s' names, so the migration is not "
                        "taken back by itself. The legacy wallet is whole in '%s'. To take the migration back by "
                        "hand, with the node not using wallet %s: remove '%s' (and its -journal) and '%s', move the "
                        "folders of the wallets the migration began ('%s', '%s') out of the wallets directory, "
                        "rename '%s' to '%s', then load or migrate wallet %s again."
                        % (name, record, aside, name, made, record, os.path.join(wallets, name + "_watchonly"),
                           os.path.join(wallets, name + "_solvables"), aside, made, name))
                else:
                    shutil.move(aside, kept)
                    told = ("The migration of wallet %s was interrupted before it finished, and its legacy wallet "
                            "file is not at '%s' (moved away?), so nothing was taken back or removed. Put that "
                            "file back there, then load wallet %s to take the migration back. The migration's "
                            "backup '%s' holds the legacy wallet." % (name, aside, name, backups[0]))
                self.assert_told_and_kept(node, wallets, name, (passphrase,), told)
                self.assertTrue(os.path.exists(record))
                self.assertEqual(read(backups[0]), original)
                if case != "wallets folder copied":
                    # The way back the text gives.
                    shutil.move(kept, aside)
                    write_start_up_list(node, [])
                    node.start()
                    node.wait_until_ready()
                    outcome = wr.outcome_on(node.rpc(), "/", "loadwallet", name)
                    self.assertIn("The interrupted migration of wallet %s was taken back: its legacy wallet file "
                                  "is back at '%s'." % (name, made), outcome[2])
                    self.assertEqual(read(made), original)
                    self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_a_file_copied_in_place_over_a_completed_migrations_aside_is_kept_by_the_completion(self):
        """Killed after its commit, as the extra wallets' start-up choice is
        written, the migration of a wallet has its legacy file still aside;
        the user copies another legacy wallet of their own in place over it
        (the same file, so the same identity and lock). The completion, by
        the load of the wallet or by a start that lists it, keeps that file
        byte for byte and says why: no backup holds its bytes."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        mine = os.path.join(scratch, "mine")
        os.makedirs(mine)
        subprocess.run([TOOL, mine], input="\n", capture_output=True, text=True, check=True)
        theirs = read(os.path.join(mine, "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        # (the wallet migrated, whether a start that lists it completes the
        # migration, else a load)
        for name, by_start in (("a", False), ("b", True)):
            with self.subTest(wallet=name, by_start=by_start):
                if node.process is not None:
                    node.stop()  # left running by a failed case before
                legacy = os.path.join(wallets, name)
                os.makedirs(legacy)
                subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
                # The start writes the settings once before the migration.
                hold = Hold("name", "settings.json", os.path.join(scratch, "gate-" + name), after=1)
                migration_killed_at(self, node, hold, name)
                aside = os.path.join(legacy, "wallet.dat.migrating")
                self.assertTrue(os.path.exists(aside + ".record"))
                before = os.stat(aside)
                with open(aside, "r+b") as f:
                    f.truncate(0)
                    f.write(theirs)
                self.assertEqual((os.stat(aside).st_dev, os.stat(aside).st_ino), (before.st_dev, before.st_ino))
                # The same file, copied over: no backup holds its bytes, and
                # the text offers no removal of what may be the one copy.
                kept = ("The file %s was kept: no backup that migration made holds its bytes (a backup was "
                        "moved, changed or removed, or a file was copied over this one since), so it may be "
                        "the only copy of a legacy wallet. Keep it: move it out of the wallet's folder only "
                        "to keep it elsewhere." % aside)
                if by_start:
                    node.start(["-wallet=" + name])
                    node.wait_until_ready()
                    self.assertTrue(any(kept in line for line in node.log_lines()), node.log_lines())
                else:
                    node.start()
                    node.wait_until_ready()
                    outcome = wr.outcome_on(node.rpc(), "/", "loadwallet", name)
                    self.assertEqual(outcome[0], "ok", outcome)
                    self.assertTrue(any(kept in warning for warning in outcome[1].get("warnings", [])), outcome)
                self.assertEqual(read(aside), theirs)
                self.assertFalse([line for line in node.log_lines() if "Removed %s" % aside in line])
                self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_a_failed_migration_of_another_wallet_at_the_name_keeps_a_killed_migrations_note(self):
        """The migration of legacy wallet w is killed once its watch-only
        wallet's folder is made, still empty; the user moves w's folder
        away and puts another legacy wallet at w, whose migration then
        fails (that folder is not its own). The note naming the first
        migration stays: a start whose list names the extras comes up and
        skips them, and with the first wallet's folder back its load takes
        that migration back."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        legacy = os.path.join(wallets, "w")
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True, check=True)
        original = read(os.path.join(legacy, "wallet.dat"))
        node = self.new_node(["-walletdir=" + wallets])
        migration_killed(self, node, "w", ("open", "w_watchonly/wallet.dat"))
        self.assertEqual(os.listdir(os.path.join(wallets, "w_watchonly")), [])
        note = os.path.join(wallets, ".w_watchonly.migration-extra")
        noted = read(note)
        away = os.path.join(scratch, "away")
        shutil.move(legacy, away)
        os.makedirs(legacy)
        subprocess.run([TOOL, legacy], input="\n", capture_output=True, text=True, check=True)
        other = read(os.path.join(legacy, "wallet.dat"))
        node.start()
        node.wait_until_ready()
        outcome = wr.outcome_on(node.rpc(), "/", "migratewallet", "w")
        self.assertEqual(outcome[0], "error", outcome)
        self.assertIn("w_watchonly is there already and was not made by this migration", outcome[2])
        self.assertEqual(node.stop(), 0)
        self.assertEqual(read(os.path.join(legacy, "wallet.dat")), other)
        self.assertEqual(read(note), noted)
        shutil.move(legacy, os.path.join(scratch, "other"))
        write_start_up_list(node, ["w_watchonly", "w_solvables"])
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("listwallets"), [])
        self.assertIn("Start-up wallet w_watchonly is skipped at this start. Wallet w_watchonly was begun by an "
                      "interrupted migration of wallet w and is not loaded.", node.stderr())
        self.assertEqual(node.stop(), 0)
        shutil.move(away, legacy)
        write_start_up_list(node, [])
        node.start()
        node.wait_until_ready()
        outcome = wr.outcome_on(node.rpc(), "/", "loadwallet", "w")
        self.assertIn("The interrupted migration of wallet w was taken back", outcome[2])
        self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
        self.assertFalse(os.path.exists(os.path.join(wallets, "w_watchonly")), os.listdir(wallets))
        self.assertEqual([entry for entry in os.listdir(wallets) if entry.startswith(".")], [])
        self.assertEqual(node.stop(), 0)


    @unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
    def test_extras_listed_by_another_spelling_than_their_migrations_never_stop_the_start(self):
        """Killed once its solvables wallet's folder is made, still empty,
        the migration of a wallet waits; the start-up list names the extras
        by another spelling than the migration's (plain names for a
        migration by the wallet's absolute path, a path through a link to
        the wallets folder for one by the plain name), with the legacy
        wallet in place or moved away. Every start comes up and tells the
        extras for that migration's; the load of the wallet then takes it
        back, its legacy file byte for byte."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        link = os.path.join(scratch, "wl")
        os.makedirs(wallets)
        os.symlink(wallets, link)
        # (the wallet, whether the migration names it by its absolute path,
        # the folder the list reaches the extras by, whether its legacy
        # folder is moved away meanwhile)
        rows = [("a", True, None, False), ("b", True, None, True), ("c", False, link, False),
                ("d", False, link, True)]
        for name, absolute, listed_by, moved in rows:
            with self.subTest(wallet=name, absolute=absolute, listed_by=listed_by, moved=moved):
                node = self.new_node(["-walletdir=" + wallets])
                legacy = os.path.join(wallets, name)
                os.makedirs(legacy)
                subprocess.run([TOOL, legacy, "solvable"], input="\n", capture_output=True, text=True,
                               check=True)
                original = read(os.path.join(legacy, "wallet.dat"))
                migrated = legacy if absolute else name
                migration_killed_at(self, node, Hold("open", name + "_solvables/wallet.dat",
                                                     os.path.join(scratch, "gate-" + name)), migrated)
                self.assertEqual(os.listdir(os.path.join(wallets, name + "_solvables")), [])
                entries = [os.path.join(listed_by, extra) if listed_by else extra
                           for extra in (name + "_watchonly", name + "_solvables")]
                away = os.path.join(scratch, "away-" + name)
                if moved:
                    shutil.move(legacy, away)
                write_start_up_list(node, entries)
                for start in range(2):
                    node.start()
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    # In place, the first start takes the migration back
                    # (by the watch-only wallet it marked); moved away, each
                    # skips both extras.
                    if moved:
                        self.assertIn("Start-up wallet %s is skipped at this start. Wallet %s was begun by an "
                                      "interrupted migration of wallet %s" % (entries[1], entries[1], migrated),
                                      node.stderr())
                    elif start == 0:
                        self.assertIn("was begun by an interrupted migration of wallet", node.stderr())
                    self.assertEqual(node.stop(), 0)
                if moved:
                    shutil.move(away, legacy)
                write_start_up_list(node, [])
                node.start()
                node.wait_until_ready()
                wr.outcome_on(node.rpc(), "/", "loadwallet", migrated)
                self.assertEqual(read(os.path.join(legacy, "wallet.dat")), original)
                self.assertFalse(os.path.exists(os.path.join(wallets, name + "_solvables")), os.listdir(wallets))
                self.assertEqual(node.stop(), 0)


class WalletMigrateTakeBackOverlapTest(NodeTestCase):
    """A load that meets the take-back of a killed migration while it runs:
    the take-back is held by the I/O library as it writes its record (the
    migration being taken back from then on), the other load runs to its
    answer meanwhile, then the take-back goes on."""

    def scratch(self):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_migback_")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def held_take_back(self, scratch, node):
        """`node` started with its take-back held at the record's write, and
        the load of m that reached it (running)."""
        hold = Hold("name", "m/wallet.dat.migrating.record", os.path.join(scratch, "gate-takeback"))
        hold.start(node)
        self.addCleanup(hold.release)
        rpc = node.rpc()
        load = InBackground(lambda: wr.outcome_on(rpc, "/", "loadwallet", "m"))
        hold.wait_held()
        return hold, load

    def test_an_extras_load_during_its_migrations_take_back_is_refused(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        node, original = killed_migration_of_m(self, wallets)
        hold, load = self.held_take_back(scratch, node)
        extra = wr.outcome_on(node.rpc(), "/", "loadwallet", "m_watchonly")
        self.assertEqual(extra[0], "error", extra)
        self.assertIn("Wallet m_watchonly was begun by an interrupted migration of wallet m and is not loaded",
                      extra[2])
        hold.release()
        taken_back = load.result()
        self.assertEqual(taken_back[0], "error", taken_back)
        self.assertIn("was taken back", taken_back[2])
        rpc = node.rpc()
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertFalse(os.path.exists(os.path.join(wallets, "m_watchonly")), os.listdir(wallets))
        self.assertEqual(read(os.path.join(wallets, "m", "wallet.dat")), original)
        self.assertFalse([line for line in node.log_lines() if "Unloading wallet m_watchonly" in line])
        self.assertEqual(node.stop(), 0)

    def test_a_migration_on_another_node_while_one_runs_is_told_to_wait(self):
        """Two nodes share a wallets folder; the first one's migration of m
        is held as it makes its second extra (m is no legacy wallet at its
        name then), or as its backup gets its name (m still is): the other
        node's migratewallet m is told that a migration runs, and changes
        nothing."""
        for at in (("mkdir", "m_solvables"), ("name", ".legacy.bak")):
            with self.subTest(at=at):
                scratch = self.scratch()
                wallets = os.path.join(scratch, "wallets")
                os.makedirs(os.path.join(wallets, "m"))
                subprocess.run([TOOL, os.path.join(wallets, "m"), "solvable"], input="\n", capture_output=True,
                               text=True, check=True)
                node_a = self.new_node(["-walletdir=" + wallets])
                hold = Hold(at[0], at[1], os.path.join(scratch, "gate"))
                hold.start(node_a)
                self.addCleanup(hold.release)
                rpc_a = node_a.rpc()
                migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "m"))
                hold.wait_held()
                node_b = self.started_node(["-walletdir=" + wallets])
                before = folder_state(wallets)
                self.assertEqual(wr.outcome_on(node_b.rpc(), "/", "migratewallet", "m"), (
                    "error", -4, "Error: A migration of wallet m is running (in this node or in another sharing "
                    "its wallets folder), and holds its legacy wallet file; nothing was changed here. Wait for "
                    "that migration to finish: wallet m is then a descriptor wallet (the node that migrates "
                    "loads it itself), or its legacy wallet again if that migration fails."))
                self.assertEqual(folder_state(wallets), before)
                hold.release()
                migrated = migration.result()
                self.assertEqual(migrated[0], "ok", migrated)
                self.assertEqual(node_b.rpc().call("listwallets"), [])
                self.assertEqual(node_b.stop(), 0)
                self.assertEqual(node_a.stop(), 0)

    def test_a_load_on_another_node_during_a_completion_is_told_it_is_completed_there(self):
        """Killed after its commit, the migration is completed by the next
        load of its wallet, held here as it compares the legacy file with
        its backup: another node's load meanwhile is told of a completion
        in that process, not of a take-back."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(os.path.join(wallets, "m"))
        subprocess.run([TOOL, os.path.join(wallets, "m"), "solvable"], input="\n", capture_output=True, text=True,
                       check=True)
        node_a = self.new_node(["-walletdir=" + wallets])
        migration_killed_at(self, node_a, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "m")
        hold = Hold("open", ".legacy.bak", os.path.join(scratch, "gate-completion"))
        hold.start(node_a)
        self.addCleanup(hold.release)
        rpc_a = node_a.rpc()
        load = InBackground(lambda: wr.outcome_on(rpc_a, "/", "loadwallet", "m"))
        hold.wait_held()
        node_b = self.started_node(["-walletdir=" + wallets])
        aside = os.path.join(wallets, "m", "wallet.dat.migrating")
        told = ("The migration of wallet m, stopped after its commit, is being completed by another process (a "
                "node sharing this wallets directory), which holds its legacy wallet file '%s' and loads the "
                "migration's wallets itself; nothing of it was changed here. A wallet is loaded by one process "
                "at a time: load wallet m here once that process has unloaded it." % aside)
        self.assertEqual(wr.outcome_on(node_b.rpc(), "/", "loadwallet", "m"),
                         ("error", -4, "Wallet loading failed. " + told))
        hold.release()
        completed = load.result()
        self.assertEqual(completed[0], "ok", completed)
        self.assertEqual(sorted(rpc_a.call("listwallets")), ["m", "m_solvables", "m_watchonly"])
        self.assertEqual(node_b.rpc().call("listwallets"), [])
        self.assertEqual(node_b.stop(), 0)
        self.assertEqual(node_a.stop(), 0)

    def test_a_load_on_another_node_during_a_take_back_is_told_it_runs_there(self):
        """Two nodes share a wallets directory outside both data folders."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        node_a, original = killed_migration_of_m(self, wallets)
        hold, load = self.held_take_back(scratch, node_a)
        node_b = self.started_node(["-walletdir=" + wallets])
        rpc_b = node_b.rpc()
        aside = os.path.join(wallets, "m", "wallet.dat.migrating")
        told = ("The interrupted migration of wallet m is being taken back by another process (a node sharing "
                "this wallets directory), which holds its legacy wallet file '%s'; nothing of it was changed "
                "here. Load wallet m again when that finishes." % aside)
        for method, answer in (("loadwallet", "Wallet loading failed. " + told),
                               ("migratewallet", "Error: " + told)):
            with self.subTest(method=method):
                self.assertEqual(wr.outcome_on(rpc_b, "/", method, "m"), ("error", -4, answer))
        with self.subTest(method="loadwallet of the extra"):
            extra = wr.outcome_on(rpc_b, "/", "loadwallet", "m_watchonly")
            self.assertEqual(extra[0], "error", extra)
            self.assertIn("was begun by an interrupted migration of wallet m and is not loaded", extra[2])
        # A start with the wallet or its extra in its list goes on without
        # it, and says why.
        for listed, skipped in (("m", "Start-up wallet m is skipped at this start. " + told),
                                ("m_watchonly", told)):
            with self.subTest(start_up_list=[listed]):
                node_c = self.new_node(["-walletdir=" + wallets])
                os.makedirs(node_c.netdir)
                write_start_up_list(node_c, [listed])
                node_c.start()
                node_c.wait_until_ready()
                self.assertEqual(node_c.rpc().call("listwallets"), [])
                self.assertIn(skipped, node_c.stderr())
                self.assertIn("Start-up wallet %s is skipped at this start." % listed, node_c.stderr())
                self.assertEqual(node_c.stop(), 0)
        self.assertTrue(os.path.exists(aside))
        hold.release()
        taken_back = load.result()
        self.assertIn("was taken back", taken_back[2])
        self.assertEqual(rpc_b.call("listwallets"), [])
        self.assertEqual(read(os.path.join(wallets, "m", "wallet.dat")), original)
        # The way out the text gives: once the take-back is done, the other
        # node migrates the wallet.
        migrated = rpc_b.call("migratewallet", "m")
        self.assertEqual(migrated["watchonly_name"], "m_watchonly")
        self.assertEqual(node_b.stop(), 0)
        self.assertEqual(node_a.stop(), 0)

    def test_no_wallet_is_made_at_the_name_of_a_migration_taken_back_on_another_node(self):
        """Held as the take-back puts the legacy file back at its name (its
        unfinished new database already removed), another node sharing the
        wallets directory is refused a creation and a restore there: the
        wallet made there kept the legacy file from its name."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        node_a, original = killed_migration_of_m(self, wallets)
        hold = Hold("name", "m/wallet.dat", os.path.join(scratch, "gate-rename"))
        hold.start(node_a)
        self.addCleanup(hold.release)
        rpc_a = node_a.rpc()
        load = InBackground(lambda: wr.outcome_on(rpc_a, "/", "loadwallet", "m"))
        hold.wait_held()
        self.assertFalse(os.path.exists(os.path.join(wallets, "m", "wallet.dat")), os.listdir(os.path.join(wallets, "m")))
        node_b = self.started_node(["-walletdir=" + wallets])
        rpc_b = node_b.rpc()
        rpc_b.call("createwallet", "bk")
        backup = os.path.join(scratch, "bk.bak")
        wr.call_on(rpc_b, "/wallet/bk", "backupwallet", backup)
        aside = os.path.join(wallets, "m", "wallet.dat.migrating")
        for what, call in (("create", lambda: wr.outcome_on(rpc_b, "/", "createwallet", "m")),
                           ("restore", lambda: wr.outcome_on(rpc_b, "/", "restorewallet", "m", backup))):
            with self.subTest(what=what):
                outcome = call()
                self.assertEqual(outcome[0], "error", outcome)
                self.assertIn("Cannot %s the wallet m: its folder holds '%s', the legacy wallet file a migration of "
                              "wallet m set aside" % (what, aside), outcome[2])
                self.assertFalse(os.path.exists(os.path.join(wallets, "m", "wallet.dat")))
        hold.release()
        taken_back = load.result()
        self.assertIn("was taken back", taken_back[2])
        self.assertEqual(read(os.path.join(wallets, "m", "wallet.dat")), original)
        self.assertFalse(os.path.exists(aside))
        self.assertEqual(node_b.stop(), 0)
        self.assertEqual(node_a.stop(), 0)


if __name__ == "__main__":
    unittest.main()
