"""A migration of a legacy wallet killed after its commit waits for the next
load of its wallet, which completes it and loads its extra wallets. Until
then no process holds the blocks those wallets will read: the node keeps
them from pruning, and refuses a snapshot under them, from its start on (or
the load that finds the migration), until the completion has loaded every
extra or the record goes. A creation at an extra's name while a migration
runs is told that the migration runs, not that one was interrupted.
Needs the I/O library and the legacy wallet writer."""

import os
import shutil
import subprocess
import tempfile
import unittest

import wallet_rpc_test as wr
from framework.io_fault import IO_FAULT_SHIM, Hold
from framework.testcase import NodeTestCase
from wallet_create_race_test import InBackground
from wallet_migrate_completion_test import killed_after_commit_beside_a_snapshot
from wallet_migrate_held_folders_test import write_start_up_list
from wallet_migrate_race_test import migration_killed_at

TOOL = os.environ.get("LEGACY_WALLET_TOOL")
EXTRAS = ("w_watchonly", "w_solvables")
PRUNING = ["-prune=1", "-fastprune"]


@unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
class WalletMigrateWaitingTest(NodeTestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_migwait_")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def legacy_wallet(self, folder):
        """A legacy wallet at `folder` with a spendable key, a watched and a
        solvable script: their addresses."""
        os.makedirs(folder)
        made = subprocess.run([TOOL, folder, "solvable"], input="\n", capture_output=True, text=True, check=True)
        return made.stdout.split()

    def record(self, node):
        return os.path.join(node.netdir, "wallets", "w", "wallet.dat.migrating.record")

    def killed_after_commit_on_pruning_node(self, wallets=None, at=("name", "settings.json", 1), earlier=None):
        """A stopped pruning node (its wallets folder `wallets` when given)
        whose legacy wallet w was paid on each of its three scripts and
        buried under 600 blocks, and whose migration of w was killed after
        its commit (at the call `at`: its kind, path ending and calls let
        through first). With `earlier`, called with the node stopped before
        that migration."""
        scratch = self.scratch()
        folder = ["-walletdir=" + wallets] if wallets else []
        if wallets:
            os.makedirs(wallets)
        node = self.started_node(PRUNING + folder + ["-fallbackfee=0.0002"])
        rpc = node.rpc()
        rpc.call("createwallet", "miner")
        mine = wr.call_on(rpc, "/wallet/miner", "getnewaddress")
        rpc.call("generatetoaddress", 110, mine)
        for address in self.legacy_wallet(os.path.join(wallets or os.path.join(node.netdir, "wallets"), "w")):
            wr.call_on(rpc, "/wallet/miner", "sendtoaddress", address, 1)
        rpc.call("generatetoaddress", 601, mine)
        rpc.call("unloadwallet", "miner")
        self.assertEqual(node.stop(), 0)
        if earlier:
            earlier(node)
        migration_killed_at(self, node, Hold(at[0], at[1], os.path.join(scratch, "gate"), after=at[2]), "w")
        self.assertTrue(os.path.exists(os.path.join(wallets or os.path.join(node.netdir, "wallets"), "w",
                                                    "wallet.dat.migrating.record")))
        return node

    def assert_nothing_pruned(self, rpc):
        """A prune up to height 500 is accepted and prunes no block."""
        self.assertLess(rpc.call("pruneblockchain", 500), 1)
        self.assertEqual(rpc.call("getblockchaininfo")["pruneheight"], 0)

    def assert_each_wallet_has_its_coin(self, rpc):
        self.assertEqual(sorted(w for w in rpc.call("listwallets") if w.startswith("w")),
                         sorted(("w",) + EXTRAS))
        for wallet in ("w",) + EXTRAS:
            balances = wr.call_on(rpc, "/wallet/" + wallet, "getbalances")
            self.assertGreater(balances.get("mine", {}).get("trusted", 0) +
                               balances.get("watchonly", {}).get("trusted", 0), 0, (wallet, balances))

    def test_a_prune_before_the_completion_keeps_the_blocks_its_extras_need(self):
        node = self.killed_after_commit_on_pruning_node()
        node.start(PRUNING)
        node.wait_until_ready()
        rpc = node.rpc()
        # Nothing is loaded, yet the blocks of the migration's wallets stay.
        self.assertEqual(rpc.call("listwallets"), [])
        self.assert_nothing_pruned(rpc)
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertIn("Migration of wallet w had completed, but the node stopped before its wallets "
                      "w_watchonly, w_solvables were loaded; they are loaded now and listed for start-up.",
                      " ".join(outcome[1].get("warnings", [])))
        self.assert_each_wallet_has_its_coin(rpc)
        # Every extra loaded: the record and its hold are gone, and a prune
        # with nothing loaded prunes.
        self.assertFalse(os.path.exists(self.record(node)))
        for wallet in ("w",) + EXTRAS:
            rpc.call("unloadwallet", wallet)
        self.assertGreater(rpc.call("pruneblockchain", 500), 0)
        self.assertEqual(node.stop(), 0)

    def test_a_migration_stopped_before_its_commit_keeps_its_blocks_until_its_take_back(self):
        """Killed before its commit (while it made its second extra, or as
        its backup got its name), a migration waits for its take-back,
        which gives the legacy wallet back: the next migration reads the
        same blocks, so a prune meanwhile removes none of them."""
        # The second kill comes before the legacy file was set aside: the
        # load finds it at its name, and the take-back only ends the record.
        for at, told in ((("mkdir", "w_solvables", 0), "The interrupted migration of wallet w was taken back"),
                         (("name", ".legacy.bak", 0), "The wallet appears to be a Legacy wallet")):
            with self.subTest(at=at):
                node = self.killed_after_commit_on_pruning_node(at=at)
                node.start(PRUNING)
                node.wait_until_ready()
                rpc = node.rpc()
                self.assertEqual(rpc.call("listwallets"), [])
                self.assert_nothing_pruned(rpc)
                taken_back = wr.outcome_on(rpc, "/", "loadwallet", "w")
                self.assertEqual(taken_back[0], "error", taken_back)
                self.assertIn(told, taken_back[2])
                self.assertFalse(os.path.exists(self.record(node)))
                migrated = wr.outcome_on(rpc, "/", "migratewallet", "w")
                self.assertEqual(migrated[0], "ok", migrated)
                self.assert_each_wallet_has_its_coin(rpc)
                # With the take-back done and every wallet unloaded, the
                # blocks are no longer held.
                for wallet in ("w",) + EXTRAS:
                    rpc.call("unloadwallet", wallet)
                self.assertGreater(rpc.call("pruneblockchain", 500), 0)
                self.assertEqual(node.stop(), 0)

    def test_the_hold_is_set_at_start_before_the_first_prune(self):
        """A start with the extras listed for start-up loads them before it
        prunes; here nothing is listed, and the wallet loads only later, by
        its name: the start's scan of the wallets folder holds the blocks."""
        node = self.killed_after_commit_on_pruning_node()
        node.start(PRUNING)
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("pruneblockchain", 500)
        self.assertEqual(node.stop(), 0)
        # A second start with the record still there holds again.
        node.start(PRUNING)
        node.wait_until_ready()
        rpc = node.rpc()
        self.assert_nothing_pruned(rpc)
        self.assertEqual(rpc.call("loadwallet", "w")["name"], "w")
        self.assert_each_wallet_has_its_coin(rpc)
        self.assertEqual(node.stop(), 0)

    def test_a_record_kept_for_an_extra_another_node_holds_keeps_its_blocks(self):
        """The completion cannot load an extra another node has loaded: the
        record stays, and so does the hold on the blocks that extra needs,
        until it loads here once released there; then the record goes."""
        outside = os.path.join(self.scratch(), "X")
        node_a = self.killed_after_commit_on_pruning_node(outside)
        record = os.path.join(outside, "w", "wallet.dat.migrating.record")
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        held_path = os.path.join(outside, "w_watchonly")
        self.assertEqual(wr.outcome_on(rpc_b, "/", "loadwallet", held_path)[0], "ok")
        node_a.start(PRUNING + ["-walletdir=" + outside])
        node_a.wait_until_ready()
        rpc_a = node_a.rpc()
        outcome = wr.outcome_on(rpc_a, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertTrue(os.path.exists(record))
        # With nothing of the migration loaded here, its blocks stay.
        rpc_a.call("unloadwallet", "w")
        rpc_a.call("unloadwallet", "w_solvables")
        self.assert_nothing_pruned(rpc_a)
        rpc_b.call("unloadwallet", held_path)
        self.assertEqual(node_b.stop(), 0)
        self.assertEqual(wr.outcome_on(rpc_a, "/", "loadwallet", "w_watchonly")[0], "ok")
        # Every extra loaded now: the next load of w ends the record, and
        # with it the hold.
        self.assertEqual(wr.outcome_on(rpc_a, "/", "loadwallet", "w")[0], "ok")
        self.assertFalse(os.path.exists(record))
        for wallet in ("w", "w_watchonly"):
            rpc_a.call("unloadwallet", wallet)
        self.assertGreater(rpc_a.call("pruneblockchain", 500), 0)
        self.assertEqual(node_a.stop(), 0)

    def test_the_hold_stays_after_another_nodes_completion_by_path_until_the_extras_load(self):
        """Another node completes the migration by the wallet's path, and
        loads no extra (they are the first node's): the record stays naming
        them, and so does the first node's hold, until the first node has
        loaded each; then the hold goes at its next look."""
        outside = os.path.join(self.scratch(), "X")
        record = os.path.join(outside, "w", "wallet.dat.migrating.record")
        node_a = self.killed_after_commit_on_pruning_node(outside)
        node_a.start(PRUNING + ["-walletdir=" + outside])
        node_a.wait_until_ready()
        rpc_a = node_a.rpc()
        self.assert_nothing_pruned(rpc_a)
        node_b = self.started_node()
        completed = wr.outcome_on(node_b.rpc(), "/", "loadwallet", os.path.join(outside, "w"))
        self.assertEqual(completed[0], "ok", completed)
        told = " ".join(completed[1].get("warnings", []))
        self.assertIn("The migration's record stays, and so do the blocks its wallets need (kept from pruning), "
                      "until each of %s, %s is loaded (by the node whose wallets folder holds it)"
                      % tuple(os.path.join(outside, extra) for extra in EXTRAS), told)
        self.assertTrue(os.path.exists(record))
        self.assertEqual(node_b.stop(), 0)
        self.assert_nothing_pruned(rpc_a)
        # Each load takes its extra out of the record; the last one ends it.
        self.assertEqual(wr.outcome_on(rpc_a, "/", "loadwallet", "w_watchonly")[0], "ok")
        self.assertTrue(os.path.exists(record))
        self.assert_nothing_pruned(rpc_a)
        self.assertEqual(wr.outcome_on(rpc_a, "/", "loadwallet", "w_solvables")[0], "ok")
        self.assertFalse(os.path.exists(record))
        for extra in EXTRAS:
            self.assertFalse(os.path.exists(os.path.join(outside, ".%s.migration-extra" % extra)))
            rpc_a.call("unloadwallet", extra)
        # The look runs every ten seconds; a minute bounds a failure.
        node_a.wait_for_log("The record of the migration of wallet w is gone", 60)
        self.assertGreater(rpc_a.call("pruneblockchain", 500), 0)
        self.assertEqual(node_a.stop(), 0)

    def test_a_start_completing_through_a_listed_extra_keeps_the_blocks_of_the_other(self):
        """Killed as it loads its solvables wallet, the migration has listed
        its watch-only wallet: the next start loads that one, which completes
        the migration, but not the solvables wallet, whose blocks stay until
        it loads."""
        node = self.killed_after_commit_on_pruning_node(at=("open", "/w_solvables/wallet.dat", 2))
        node.start(PRUNING)
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(rpc.call("listwallets"), ["w_watchonly"])
        self.assertTrue(os.path.exists(self.record(node)))
        self.assertIn("Migration of wallet w had completed, but the node stopped before its wallets w_solvables "
                      "were loaded. Load them with loadwallet. The migration's record stays",
                      "\n".join(node.log_lines()))
        self.assert_nothing_pruned(rpc)
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w_solvables")[0], "ok")
        self.assertFalse(os.path.exists(self.record(node)))
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w")[0], "ok")
        self.assert_each_wallet_has_its_coin(rpc)
        for wallet in ("w",) + EXTRAS:
            rpc.call("unloadwallet", wallet)
        self.assertGreater(rpc.call("pruneblockchain", 500), 0)
        self.assertEqual(node.stop(), 0)

    def test_a_completion_with_an_extras_folder_away_keeps_its_record_and_blocks(self):
        for away in (EXTRAS, ("w_solvables",)):
            with self.subTest(away=away):
                scratch = self.scratch()
                node = self.killed_after_commit_on_pruning_node()
                wallets = os.path.join(node.netdir, "wallets")
                for extra in away:
                    shutil.move(os.path.join(wallets, extra), os.path.join(scratch, extra))
                node.start(PRUNING)
                node.wait_until_ready()
                rpc = node.rpc()
                outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
                self.assertEqual(outcome[0], "ok", outcome)
                told = " ".join(outcome[1].get("warnings", []))
                for extra in away:
                    self.assertIn(
                        "Wallet %s was not loaded: its folder %s is not the one the migration made (moved away "
                        "or replaced, say). The migration's record stays, and so do the blocks its wallets need "
                        "(kept from pruning): put its folder back, then load it with loadwallet \"%s\""
                        % (extra, os.path.join(wallets, extra), extra), told)
                self.assertTrue(os.path.exists(self.record(node)))
                for wallet in rpc.call("listwallets"):
                    rpc.call("unloadwallet", wallet)
                self.assert_nothing_pruned(rpc)
                # Put back, each loads, and the last one's load ends the record.
                for extra in away:
                    shutil.move(os.path.join(scratch, extra), os.path.join(wallets, extra))
                for extra in away:
                    loaded = wr.outcome_on(rpc, "/", "loadwallet", extra)
                    self.assertEqual(loaded[0], "ok", loaded)
                self.assertFalse(os.path.exists(self.record(node)))
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w")[0], "ok")
                for extra in EXTRAS:
                    if extra not in away:
                        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", extra)[0], "ok")
                self.assert_each_wallet_has_its_coin(rpc)
                self.assertEqual(node.stop(), 0)

    def completed_with_the_solvables_folder_away(self):
        """A completion of the killed migration of w on a running pruning
        node, made while the folder of w_solvables was moved out: the
        node, its RPC, its wallets folder and where that folder lies now."""
        scratch = self.scratch()
        node = self.killed_after_commit_on_pruning_node()
        wallets = os.path.join(node.netdir, "wallets")
        away = os.path.join(scratch, "w_solvables")
        shutil.move(os.path.join(wallets, "w_solvables"), away)
        node.start(PRUNING)
        node.wait_until_ready()
        rpc = node.rpc()
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertTrue(os.path.exists(self.record(node)))
        return node, rpc, wallets, away

    def test_a_creation_or_restore_at_an_extra_the_waiting_record_names_is_refused(self):
        node, rpc, wallets, away = self.completed_with_the_solvables_folder_away()
        rpc.call("createwallet", "other")
        backup = os.path.join(node.datadir, "other.bak")
        wr.call_on(rpc, "/wallet/other", "backupwallet", backup)
        told = ("the record of the committed migration of wallet w still waits for the load of the wallet that "
                "migration made under that name, and keeps the blocks it needs from pruning. Nothing was made. "
                "Put the migration's folder of \"w_solvables\" back, then load it with loadwallet \"w_solvables\" "
                "(its load ends its part of the record); or, if it is gone for good, remove the record %s by "
                "hand, which ends the hold." % self.record(node))
        created = wr.outcome_on(rpc, "/", "createwallet", "w_solvables")
        self.assertEqual(created[0], "error", created)
        self.assertEqual(created[2], 'Cannot create the wallet "w_solvables": ' + told)
        restored = wr.outcome_on(rpc, "/", "restorewallet", "w_solvables", backup)
        self.assertEqual(restored[0], "error", restored)
        self.assertEqual(restored[2], 'Cannot restore the wallet "w_solvables": ' + told)
        self.assertFalse(os.path.lexists(os.path.join(wallets, "w_solvables")))
        # The migration's folder put back loads and ends the record.
        shutil.move(away, os.path.join(wallets, "w_solvables"))
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w_solvables")[0], "ok")
        self.assertFalse(os.path.exists(self.record(node)))
        self.assert_each_wallet_has_its_coin(rpc)
        self.assertEqual(node.stop(), 0)

    def test_a_creation_or_restore_at_an_extra_of_a_committed_migration_is_told_its_load_completes_it(self):
        """Killed after its commit, before its extras' marks were erased: a
        creation at an extra's name is refused with the way that works,
        the load of the migrated wallet, which completes the migration (no
        take-back happens past the commit)."""
        scratch = self.scratch()
        node = self.new_node()
        self.legacy_wallet(os.path.join(node.netdir, "wallets", "w"))
        migration_killed_at(self, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("createwallet", "other")
        backup = os.path.join(scratch, "other.bak")
        wr.call_on(rpc, "/wallet/other", "backupwallet", backup)
        told = ('Cannot create the wallet "w_watchonly": a migration of wallet w made a wallet of that name and '
                "stopped after its commit, before it was done; the next load of wallet w completes that migration, "
                'and the wallet "w_watchonly" is then the migration\'s. Nothing was made. Load wallet w to '
                'complete the migration (wallet "w_watchonly" is loaded with it), then create your wallet under '
                "another name.")
        for call in (("createwallet", "w_watchonly"), ("restorewallet", "w_watchonly", backup)):
            with self.subTest(call=call[0]):
                refused = wr.outcome_on(rpc, "/", *call)
                self.assertEqual(refused[0], "error", refused)
                self.assertEqual(refused[2], told)
        # The way out the text gives works.
        loaded = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(loaded[0], "ok", loaded)
        self.assertIn("Migration of wallet w had completed", " ".join(loaded[1].get("warnings", [])))
        self.assertEqual(sorted(w for w in rpc.call("listwallets") if w.startswith("w")), sorted(("w",) + EXTRAS))
        self.assertFalse(os.path.exists(self.record(node)))
        self.assertEqual(node.stop(), 0)

    def test_a_wallet_put_at_an_extras_name_by_hand_holds_every_block(self):
        """A wallet synchronised to the tip put by hand at the name of the
        extra the record waits for tells nothing of the blocks that extra
        needs: after a restart every block is kept, and the completion says
        what is there and the hand way out."""
        node, rpc, wallets, away = self.completed_with_the_solvables_folder_away()
        rpc.call("createwallet", "other")
        for wallet in rpc.call("listwallets"):
            rpc.call("unloadwallet", wallet)
        self.assertEqual(node.stop(), 0)
        shutil.move(os.path.join(wallets, "other"), os.path.join(wallets, "w_solvables"))
        node.start(PRUNING)
        node.wait_until_ready()
        rpc = node.rpc()
        self.assert_nothing_pruned(rpc)
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertIn(
            "Wallet w_solvables was not loaded: its folder %s is not the one the migration made, and what is "
            "there now is not the migration's wallet (created, restored or put there since, say)."
            % os.path.join(wallets, "w_solvables"), " ".join(outcome[1].get("warnings", [])))
        self.assertIn("remove the record %s by hand, which ends the hold." % self.record(node),
                      " ".join(outcome[1].get("warnings", [])))
        self.assertTrue(os.path.exists(self.record(node)))
        for wallet in rpc.call("listwallets"):
            rpc.call("unloadwallet", wallet)
        self.assert_nothing_pruned(rpc)
        self.assertEqual(node.stop(), 0)

    def test_a_copy_of_an_earlier_attempts_extra_at_its_name_is_told_and_the_way_out_works(self):
        """A copy of the solvables wallet an earlier attempt began (killed
        before its commit, then taken back) put where the committed
        migration's own extra was: its load says what it is and that the
        record names its own extra, at each load and after a restart, and
        the way out it gives (that copy moved away, the migration's folder
        put back) loads the wallet and ends the record."""
        scratch = self.scratch()
        early = os.path.join(scratch, "early")

        def earlier_attempt(node):
            # Held at a late naming of the record, once both extras exist.
            migration_killed_at(self, node, Hold("name", "migrating.record", os.path.join(scratch, "gate0"),
                                                 after=7), "w")
            wallets = os.path.join(node.netdir, "wallets")
            shutil.copytree(os.path.join(wallets, "w_solvables"), early, copy_function=shutil.copy2)
            node.start(PRUNING)
            node.wait_until_ready()
            # The load takes that attempt back (a legacy wallet is not
            # loaded itself): nothing of it is left beside w.
            wr.outcome_on(node.rpc(), "/", "loadwallet", "w")
            self.assertFalse(os.path.exists(self.record(node)))
            self.assertFalse(os.path.exists(os.path.join(wallets, "w_solvables")))
            self.assertEqual(node.stop(), 0)

        node = self.killed_after_commit_on_pruning_node(earlier=earlier_attempt)
        wallets = os.path.join(node.netdir, "wallets")
        folder = os.path.join(wallets, "w_solvables")
        away = os.path.join(scratch, "w_solvables")
        shutil.move(folder, away)
        shutil.copytree(early, folder, copy_function=shutil.copy2)
        node.start(PRUNING)
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w")[0], "ok")
        told = ("Wallet w_solvables was begun by an interrupted migration of wallet w and is not loaded. Its folder "
                "%s holds a copy of a wallet that an earlier attempt at migrating wallet w began (an attempt taken "
                "back since), not the wallet the committed migration of wallet w made under that name: the record "
                "%s names its own extra wallet by its file's identity, and this file is not it. Nothing takes this "
                "copy back, and loading wallet w again does not load it: move the folder '%s' away"
                % (folder, self.record(node), folder))
        for step in ("first", "after w's load again", "after a restart"):
            with self.subTest(step=step):
                if step == "after w's load again":
                    rpc.call("unloadwallet", "w")
                    self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w")[0], "ok")
                if step == "after a restart":
                    rpc = self.restart_listing_the_solvables_wallet(node, told)
                refused = self.assert_solvables_load_refused(rpc, told)
                self.assertNotIn("cannot be taken back from here", refused[2])
                self.assertTrue(os.path.exists(self.record(node)))
        # The way out the text gives: the copy moved away, the migration's
        # folder put back and loaded, which ends the record.
        shutil.move(folder, os.path.join(scratch, "copy"))
        shutil.move(away, folder)
        loaded = wr.outcome_on(rpc, "/", "loadwallet", "w_solvables")
        self.assertEqual(loaded[0], "ok", loaded)
        self.assertFalse(os.path.exists(self.record(node)))
        for wallet in ("w",) + EXTRAS:
            if wallet not in rpc.call("listwallets"):
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", wallet)[0], "ok")
        self.assert_each_wallet_has_its_coin(rpc)
        self.assertEqual(node.stop(), 0)

    def restart_listing_the_solvables_wallet(self, node, told):
        """Restarts `node` with the migration's wallets listed for start-up:
        the start skips the solvables wallet, telling `told`; gives the new
        RPC connection."""
        self.assertEqual(node.stop(), 0)
        write_start_up_list(node, ["w", "w_watchonly", "w_solvables"])
        node.start(PRUNING)
        node.wait_until_ready()
        self.assertIn("Start-up wallet w_solvables is skipped at this start. " + told, "\n".join(node.log_lines()))
        return node.rpc()

    def assert_solvables_load_refused(self, rpc, told):
        """The solvables wallet's load is refused, telling `told`; gives the
        outcome."""
        refused = wr.outcome_on(rpc, "/", "loadwallet", "w_solvables")
        self.assertEqual(refused[0], "error", refused)
        self.assertIn(told, refused[2])
        return refused

    def test_an_extra_away_once_its_record_is_removed_by_hand_is_told_missing_and_kept(self):
        """The record removed by hand, as the completion allows, with the
        solvables wallet's folder still away: its load says the folder is
        missing and to put it back and keep it (it holds the coin of a
        solvable script no other wallet holds), never that the migration
        was interrupted nor to remove it, before and after a restart; put
        back, it loads with its coin."""
        node, rpc, wallets, away = self.completed_with_the_solvables_folder_away()
        os.remove(self.record(node))
        folder = os.path.join(wallets, "w_solvables")
        told = ("Wallet w_solvables is not loaded: there is no folder at its name (%s). The note %s beside that "
                "place names the migration of wallet w that made it, and wallet w at its name (%s) is a "
                "descriptor wallet with no record of that migration beside it: that migration completed (or "
                "wallet w was migrated since), and nothing of it is left to take back. The folder of w_solvables "
                "holds what that migration moved there from wallet w, which may be in no other wallet: keep it, "
                "put it back at %s, then load it with loadwallet \"w_solvables\" to use it."
                % (folder, os.path.join(wallets, ".w_solvables.migration-extra"), os.path.join(wallets, "w"),
                   folder))
        for step in ("running", "after a restart"):
            with self.subTest(step=step):
                if step == "after a restart":
                    rpc = self.restart_listing_the_solvables_wallet(node, told)
                refused = self.assert_solvables_load_refused(rpc, told)
                self.assertNotIn("interrupted", refused[2])
                self.assertNotIn("remove it", refused[2])
        # The way out the text gives: the folder put back loads, with its coin.
        shutil.move(away, folder)
        loaded = wr.outcome_on(rpc, "/", "loadwallet", "w_solvables")
        self.assertEqual(loaded[0], "ok", loaded)
        for wallet in ("w",) + EXTRAS:
            if wallet not in rpc.call("listwallets"):
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", wallet)[0], "ok")
        self.assert_each_wallet_has_its_coin(rpc)
        self.assertEqual(node.stop(), 0)

    def test_an_extra_put_back_as_a_copy_ends_the_record_when_it_loads(self):
        """A copy of the migration's folder (a new file identity, as cp -a
        or a move across file systems makes) is that extra: its load ends
        the record, and with it the hold."""
        node, rpc, wallets, away = self.completed_with_the_solvables_folder_away()
        shutil.copytree(away, os.path.join(wallets, "w_solvables"), copy_function=shutil.copy2)
        loaded = wr.outcome_on(rpc, "/", "loadwallet", "w_solvables")
        self.assertEqual(loaded[0], "ok", loaded)
        self.assertFalse(os.path.exists(self.record(node)))
        self.assertFalse(os.path.exists(os.path.join(wallets, ".w_solvables.migration-extra")))
        self.assert_each_wallet_has_its_coin(rpc)
        for wallet in rpc.call("listwallets"):
            rpc.call("unloadwallet", wallet)
        self.assertGreater(rpc.call("pruneblockchain", 500), 0)
        self.assertEqual(node.stop(), 0)

    def test_a_snapshot_is_refused_while_a_completion_waits(self):
        node, snapshot = killed_after_commit_beside_a_snapshot(self)
        rpc = node.rpc(timeout=120)
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(snapshot)
        refused = wr.outcome_on(rpc, "/", "loadtxoutset", path)
        self.assertEqual(refused[0], "error", refused)
        self.assertTrue(refused[2].startswith(
            'Unable to load UTXO snapshot: the migration of the wallet "w" stopped before its end and waits '
            "for its completion or take-back (a migration stopped after its commit is completed, one stopped "
            "before it is taken back), and its wallets need blocks up to the snapshot base"), refused)
        self.assertIn('Load the wallet "w" (loadwallet), which completes or takes back the migration', refused[2])
        self.assertEqual(rpc.call("getchainstates")["chainstates"][-1].get("snapshot_blockhash"), None)
        # The way out: the completion loads every wallet of the migration.
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(sorted(w for w in rpc.call("listwallets")), sorted(("w",) + EXTRAS))
        self.assertFalse(os.path.exists(self.record(node)))
        self.assertEqual(node.stop(), 0)

    def test_a_creation_at_an_extra_of_a_running_migration_says_it_runs(self):
        scratch = self.scratch()
        node = self.new_node()
        self.legacy_wallet(os.path.join(node.netdir, "wallets", "w"))
        hold = Hold("mkdir", os.sep + "w_solvables", os.path.join(scratch, "gate"))
        hold.start(node)
        rpc = node.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "w"))
        hold.wait_held()
        try:
            created = wr.outcome_on(rpc, "/", "createwallet", "w_solvables")
        finally:
            hold.release()
        self.assertEqual(created[0], "error", created)
        self.assertEqual(created[2], (
            "Cannot create the wallet \"w_solvables\": a migration of wallet w is running (in this node or in "
            "another sharing its wallets folder) and makes a wallet of that name. Nothing was made. Wait for "
            "that migration to finish: the name is then the migration's wallet, so create the wallet under "
            "another name."))
        outcome = migration.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(sorted(rpc.call("listwallets")), sorted(("w",) + EXTRAS))
        self.assertEqual(node.stop(), 0)

    def refused_by_another_node_while_a_migration_runs(self, attempt, holds=None):
        """Held as it makes its solvables wallet's folder, or after its
        commit (or at another of `holds`), the migration of X/w by the first
        node runs: each of the outcomes `attempt(rpc_b, outside)` gives on a
        second node is told that it runs, not as an interrupted migration's,
        and the migration then ends with its three wallets."""
        holds = holds or [("mkdir", os.sep + "w_solvables", 0), ("name", "settings.json", 1)]
        for call, end, after in holds:
            with self.subTest(call=call):
                scratch = self.scratch()
                outside = os.path.join(scratch, "X")
                self.legacy_wallet(os.path.join(outside, "w"))
                node_a = self.new_node(["-walletdir=" + outside])
                # The start writes the settings once before the migration.
                hold = Hold(call, end, os.path.join(scratch, "gate"), after=after)
                hold.start(node_a)
                rpc_a = node_a.rpc()
                node_b = self.started_node()
                migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "w"))
                hold.wait_held()
                try:
                    outcomes = attempt(node_b.rpc(), outside)
                finally:
                    hold.release()
                for refused in outcomes:
                    self.assertEqual(refused[0], "error", refused)
                    self.assertIn("a migration of wallet %s is running" % os.path.join(outside, "w"), refused[2])
                    self.assertIn("Wait for that migration to finish", refused[2])
                    self.assertNotIn("interrupted", refused[2])
                outcome = migration.result()
                self.assertEqual(outcome[0], "ok", outcome)
                self.assertEqual(sorted(rpc_a.call("listwallets")), sorted(("w",) + EXTRAS))
                self.assertEqual(node_b.stop(), 0)
                self.assertEqual(node_a.stop(), 0)

    def test_a_creation_by_another_node_during_a_migration_says_it_runs(self):
        self.refused_by_another_node_while_a_migration_runs(lambda rpc_b, outside: [
            wr.outcome_on(rpc_b, "/", "createwallet", os.path.join(outside, "w_solvables"))])

    def test_a_load_by_another_node_during_a_migration_says_it_runs(self):
        self.refused_by_another_node_while_a_migration_runs(lambda rpc_b, outside: [
            wr.outcome_on(rpc_b, "/", "loadwallet", os.path.join(outside, extra)) for extra in EXTRAS])

    def test_a_load_by_another_node_as_the_migration_opens_its_extra_says_it_runs(self):
        """After its commit, the migration opens its solvables wallet to load
        it: a second node's load of either extra then is told that the
        migration runs, and the migration loads both."""
        self.refused_by_another_node_while_a_migration_runs(lambda rpc_b, outside: [
            wr.outcome_on(rpc_b, "/", "loadwallet", os.path.join(outside, extra)) for extra in EXTRAS],
            holds=[("open", os.sep + os.path.join("w_solvables", "wallet.dat"), 2)])

    def test_a_restore_at_a_dangling_link_already_there_is_told_so(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        backup = os.path.join(node.datadir, "b.bak")
        wr.call_on(rpc, "/wallet/b", "backupwallet", backup)
        nowhere = os.path.join(node.datadir, "nothing-here")
        link = os.path.join(node.netdir, "wallets", "L")
        os.symlink(nowhere, link)
        refused = wr.outcome_on(rpc, "/", "restorewallet", "L", backup)
        self.assertEqual(refused[0], "error", refused)
        self.assertEqual(refused[2], (
            "Failed to restore database path '%s': a link to '%s' (where nothing is) is at its name, and a "
            "restore never follows one; nothing was written there. Remove the link, or restore under another "
            "name." % (link, nowhere)))
        self.assertTrue(os.path.islink(link))
        self.assertFalse(os.path.lexists(nowhere))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
