"""The completion of a migration killed after its commit, and the take-back
of one killed before it, as a later load meets them: on a pruned node whose
blocks the wallet needs (the load fails, and the next start must not stop at
the extra wallets), and from a second node that names the wallet by its path
in the first node's wallets folder (the extras lie beside the wallet there,
not in the second node's wallets folder), and in a data folder moved while
the node was stopped (the backup is in the moved wallets folder, or beside
the wallet reached by its path). A migration killed while its backup got its
name leaves that backup's temporary copy, which whoever ends the migration's
record removes first, by name or by path. The I/O library holds the
migration at a chosen call, where the node is killed.
Needs the I/O library and the legacy wallet writer."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import wallet_rpc_test as wr
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_holds
from framework.testcase import NodeTestCase
from wallet_create_race_test import InBackground
from wallet_migrate_race_test import migration_killed_at, outcome_until_killed, read

TOOL = os.environ.get("LEGACY_WALLET_TOOL")
EXTRAS = ("w_watchonly", "w_solvables")


def start_up_list(node):
    path = os.path.join(node.netdir, "settings.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f).get("wallet", [])


@unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
def killed_after_commit_beside_a_snapshot(case):
    """For the test `case`: a node that holds the headers of the snapshot
    chain and a legacy wallet w whose migration was killed after its commit,
    started again; and the snapshot of that chain's tip, made by another
    node."""
    from wallet_snapshot_test import CHAIN
    scratch = case.scratch()
    source = case.node_with_chain(CHAIN)
    with open(source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "latest")["path"], "rb") as f:
        snapshot = f.read()
    case.assertEqual(source.stop(), 0)
    node = case.started_node()
    rpc = node.rpc(timeout=120)
    for block in CHAIN:
        rpc.call("submitheader", block.serialize_header().hex())
    case.legacy_wallet(os.path.join(node.netdir, "wallets", "w"))
    case.assertEqual(node.stop(), 0)
    migration_killed_at(case, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
    node.start()
    node.wait_until_ready()
    return node, snapshot


class WalletMigrateCompletionTest(NodeTestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_migdone_")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def killed_after_commit_outside(self):
        """A node whose wallets folder X lies outside its data folder, and
        whose migration of the legacy wallet X/w was killed after its
        commit: X, and that node (stopped)."""
        scratch = self.scratch()
        outside = os.path.join(scratch, "X")
        self.legacy_wallet(os.path.join(outside, "w"))
        node = self.new_node(["-walletdir=" + outside])
        migration_killed_at(self, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
        return outside, node

    def killed_naming_backup_outside(self):
        """A node whose wallets folder X lies outside its data folder, and
        whose migration of the legacy wallet X/w was killed while its
        backup got its name: X, that node (stopped), the wallet's
        addresses and its legacy file's bytes. The backup's temporary copy
        (the legacy wallet whole, keys included) is left in X, named by the
        migration's record."""
        scratch = self.scratch()
        outside = os.path.join(scratch, "X")
        addresses = self.legacy_wallet(os.path.join(outside, "w"))
        original = read(os.path.join(outside, "w", "wallet.dat"))
        node = self.new_node(["-walletdir=" + outside])
        migration_killed_at(self, node, Hold("name", ".legacy.bak", os.path.join(scratch, "gate")), "w")
        copies = self.backup_copies(outside)
        self.assertEqual(len(copies), 1, os.listdir(outside))
        self.assertEqual(read(copies[0]), original)
        self.assertTrue(os.path.exists(os.path.join(outside, "w", "wallet.dat.migrating.record")))
        return outside, node, addresses, original

    def backup_copies(self, folder):
        """The backups' temporary copies in `folder`."""
        return [os.path.join(folder, entry) for entry in os.listdir(folder)
                if entry.startswith(".w_") and entry.endswith(".tmp") and ".legacy.bak." in entry]

    def assert_first_node_migrates_with_its_keys(self, outside, node_a, addresses, original):
        """The first node finds the legacy wallet back and no copy left,
        and its migration keeps the spendable key."""
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        rpc_a = node_a.rpc()
        loaded = wr.outcome_on(rpc_a, "/", "loadwallet", "w")
        self.assertEqual(loaded[0:2], ("error", -18), loaded)
        self.assertEqual(self.backup_copies(outside), [])
        self.assertEqual(read(os.path.join(outside, "w", "wallet.dat")), original)
        migrated = wr.outcome_on(rpc_a, "/", "migratewallet", "w")
        self.assertEqual(migrated[0], "ok", migrated)
        self.assertTrue(wr.call_on(rpc_a, "/wallet/w", "getaddressinfo", addresses[0])["ismine"])
        self.assertEqual(self.backup_copies(outside), [])
        self.assertEqual(node_a.stop(), 0)

    def legacy_wallet(self, folder):
        """A legacy wallet at `folder` with a spendable key, a watched and a
        solvable script: their addresses."""
        os.makedirs(folder)
        made = subprocess.run([TOOL, folder, "solvable"], input="\n", capture_output=True, text=True, check=True)
        return made.stdout.split()

    def test_a_completion_whose_load_fails_on_pruned_blocks_leaves_the_node_able_to_start(self):
        scratch = self.scratch()
        node = self.started_node(["-fallbackfee=0.0002"])
        rpc = node.rpc()
        rpc.call("createwallet", "miner")
        mine = wr.call_on(rpc, "/wallet/miner", "getnewaddress")
        rpc.call("generatetoaddress", 110, mine)
        wallets = os.path.join(node.netdir, "wallets")
        for address in self.legacy_wallet(os.path.join(wallets, "w")):
            wr.call_on(rpc, "/wallet/miner", "sendtoaddress", address, 1)
        rpc.call("generatetoaddress", 1, mine)
        rpc.call("unloadwallet", "miner")
        self.assertEqual(node.stop(), 0)
        # Killed after the commit, at the settings' write (the start writes
        # them once before the migration).
        migration_killed_at(self, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
        self.assertTrue(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating.record")))
        # A node started without its wallets knows of no migration waiting
        # for its completion: its prune removes the blocks they need.
        node.start(["-prune=1", "-fastprune", "-disablewallet"])
        node.wait_until_ready()
        node.rpc().call("generatetoaddress", 600, mine)
        self.assertGreater(node.rpc().call("pruneblockchain", 500), 0)
        self.assertEqual(node.stop(), 0)
        node.start(["-prune=1", "-fastprune"])
        node.wait_until_ready()
        rpc = node.rpc()
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "error", outcome)
        self.assertIn("Prune:", outcome[2])
        # The answer says what was completed and which extras exist, and
        # never that they are listed.
        self.assertIn("Migration of wallet w had completed, but the node stopped before its wallets "
                      "w_watchonly, w_solvables were loaded. Load them with loadwallet.", outcome[2])
        self.assertNotIn("listed for start-up", outcome[2])
        self.assertEqual([e for e in start_up_list(node) if e in EXTRAS], [])
        self.assertEqual(node.stop(), 0)
        # Plain starts go on starting.
        for _ in range(2):
            node.start(["-prune=1", "-fastprune"])
            node.wait_until_ready()
            self.assertEqual([w for w in node.rpc().call("listwallets") if w in EXTRAS], [])
            self.assertEqual(node.stop(), 0)

    def test_a_completion_whose_load_fails_below_a_snapshot_leaves_the_node_able_to_start(self):
        from wallet_snapshot_test import LOAD_REFUSAL
        node, snapshot = killed_after_commit_beside_a_snapshot(self)
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(snapshot)
        # A node started without its wallets knows of no migration waiting
        # for its completion: it loads the snapshot.
        self.assertEqual(node.stop(), 0)
        node.start(["-disablewallet"])
        node.wait_until_ready()
        node.rpc(timeout=120).call("loadtxoutset", path)
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "error", outcome)
        self.assertIn(LOAD_REFUSAL, outcome[2])
        self.assertIn("Migration of wallet w had completed, but the node stopped before its wallets "
                      "w_watchonly, w_solvables were loaded. Load them with loadwallet.", outcome[2])
        # The refusal, which ends with the height, ends its sentence before
        # the completion's text begins.
        self.assertRegex(outcome[2], r"reaches height \d+\. Migration of wallet w had completed")
        self.assertEqual([e for e in start_up_list(node) if e in EXTRAS], [])
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.assertEqual([w for w in node.rpc().call("listwallets") if w in EXTRAS], [])
        self.assertEqual(node.stop(), 0)

    def test_a_completion_from_another_node_by_path_names_the_extras_and_clears_their_notes(self):
        outside, node_a = self.killed_after_commit_outside()
        notes = [os.path.join(outside, ".%s.migration-extra" % extra) for extra in EXTRAS]
        self.assertTrue(all(os.path.exists(note) for note in notes), os.listdir(outside))
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        wallet = os.path.join(outside, "w")
        outcome = wr.outcome_on(rpc_b, "/", "loadwallet", wallet)
        self.assertEqual(outcome[0], "ok", outcome)
        # The extras are named by the paths this node reaches them by.
        shown = ", ".join(os.path.join(outside, extra) for extra in EXTRAS)
        self.assertIn("Migration of wallet %s had completed, but the node stopped before its wallets %s "
                      "were loaded" % (wallet, shown), " ".join(outcome[1].get("warnings", [])))
        # Not loaded by this node, the extras are still named by the record.
        self.assertTrue(os.path.exists(os.path.join(wallet, "wallet.dat.migrating.record")))
        # Listed by no node but the one whose wallets folder holds them.
        self.assertEqual([entry for entry in start_up_list(node_b) if "w_" in entry], [])
        # The extras load as wallets of their own, by those paths; the
        # record keeps the blocks of the node whose wallets folder holds
        # them, so it stays until that node has loaded them.
        for extra in EXTRAS:
            loaded = wr.outcome_on(rpc_b, "/", "loadwallet", os.path.join(outside, extra))
            self.assertEqual(loaded[0], "ok", loaded)
            rpc_b.call("unloadwallet", os.path.join(outside, extra))
        self.assertTrue(os.path.exists(os.path.join(wallet, "wallet.dat.migrating.record")))
        self.assertEqual(node_b.stop(), 0)
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        rpc_a = node_a.rpc()
        for extra in EXTRAS:
            loaded = wr.outcome_on(rpc_a, "/", "loadwallet", extra)
            self.assertEqual(loaded[0], "ok", loaded)
        # The last one's load ends the record and its notes.
        self.assertEqual([note for note in notes if os.path.exists(note)], [])
        self.assertFalse(os.path.exists(os.path.join(wallet, "wallet.dat.migrating.record")))
        self.assertEqual(node_a.stop(), 0)

    def test_a_completion_lists_no_extra_another_node_has_loaded(self):
        outside, node_a = self.killed_after_commit_outside()
        record = os.path.join(outside, "w", "wallet.dat.migrating.record")
        # A second node loads an extra by its path before the first node
        # completes the migration.
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        held_path = os.path.join(outside, "w_watchonly")
        held = wr.outcome_on(rpc_b, "/", "loadwallet", held_path)
        self.assertEqual(held[0], "ok", held)
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        rpc_a = node_a.rpc()
        outcome = wr.outcome_on(rpc_a, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        told = " ".join(outcome[1].get("warnings", []))
        # The other extra is loaded and listed, as the migration does; the
        # held one is named with the cause and the way out, and the record
        # stays for it.
        self.assertIn("Migration of wallet w had completed, but the node stopped before its wallets "
                      "w_solvables were loaded; they are loaded now and listed for start-up.", told)
        self.assertIn("Wallet w_watchonly is loaded by another program or node, so it was not loaded here "
                      "and is not listed for start-up, and the migration's record stays: once that program "
                      "or node has unloaded it, load it with loadwallet \"w_watchonly\"", told)
        self.assertIn("Wallet w_watchonly is loaded by another program or node: the migration's mark stays",
                      "\n".join(node_a.log_lines()))
        self.assertTrue(os.path.exists(record))
        self.assertEqual([entry for entry in start_up_list(node_a) if "w_" in entry], ["w_solvables"])
        self.assertIn("w_solvables", rpc_a.call("listwallets"))
        # Its next start comes up while the other node still has the extra.
        self.assertEqual(node_a.stop(), 0)
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        rpc_a = node_a.rpc()
        self.assertEqual(sorted(w for w in rpc_a.call("listwallets") if "w_" in w), ["w_solvables"])
        # Released there, it is loaded by the next completion, which names
        # only it; nothing is listed twice, and the record goes.
        rpc_b.call("unloadwallet", held_path)
        again = wr.outcome_on(rpc_a, "/", "loadwallet", "w")
        self.assertEqual(again[0], "ok", again)
        told = " ".join(again[1].get("warnings", []))
        self.assertIn("Migration of wallet w had completed, but the node stopped before its wallets "
                      "w_watchonly were loaded; they are loaded now and listed for start-up.", told)
        self.assertNotIn("w_solvables", told)
        self.assertFalse(os.path.exists(record))
        self.assertEqual([entry for entry in start_up_list(node_a) if "w_" in entry], ["w_solvables", "w_watchonly"])
        self.assertEqual(node_a.stop(), 0)
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        self.assertEqual(sorted(w for w in node_a.rpc().call("listwallets") if "w_" in w), list(sorted(EXTRAS)))
        # A later load of w completes nothing again.
        later = wr.outcome_on(node_a.rpc(), "/", "loadwallet", "w")
        self.assertEqual(later[0], "ok", later)
        self.assertNotIn("had completed", " ".join(later[1].get("warnings", [])))
        self.assertEqual(node_a.stop(), 0)
        self.assertEqual(node_b.stop(), 0)

    def test_an_extra_another_node_loads_during_the_completion_is_never_listed(self):
        outside, node_a = self.killed_after_commit_outside()
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        # The first node's completion is held at its first listing of an
        # extra (the start writes the settings once before the call).
        hold = Hold("name", "settings.json", os.path.join(os.path.dirname(outside), "gate-listing"), after=1)
        hold.start(node_a)
        rpc_a = node_a.rpc()
        completion = InBackground(lambda: wr.outcome_on(rpc_a, "/", "loadwallet", "w"))
        hold.wait_held()
        # The extra is this node's from its load on: the other node cannot
        # load it meanwhile.
        raced = wr.outcome_on(rpc_b, "/", "loadwallet", os.path.join(outside, "w_watchonly"))
        hold.release()
        outcome = completion.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(raced[0], "error", raced)
        self.assertEqual([entry for entry in start_up_list(node_a) if "w_" in entry], list(EXTRAS))
        self.assertEqual(node_a.stop(), 0)
        # The next start loads both while the other node runs.
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        self.assertEqual(sorted(w for w in node_a.rpc().call("listwallets") if "w_" in w), sorted(EXTRAS))
        self.assertEqual(node_a.stop(), 0)
        self.assertEqual(node_b.stop(), 0)

    def test_a_start_that_completes_the_migration_loads_the_extras(self):
        for way in ("-wallet", "settings"):
            with self.subTest(way=way):
                outside, node = self.killed_after_commit_outside()
                args = ["-walletdir=" + outside]
                if way == "-wallet":
                    args.append("-wallet=w")
                else:
                    path = os.path.join(node.netdir, "settings.json")
                    settings = {}
                    if os.path.exists(path):
                        with open(path) as f:
                            settings = json.load(f)
                    settings["wallet"] = ["w"]
                    with open(path, "w") as f:
                        json.dump(settings, f)
                node.start(args)
                node.wait_until_ready()
                self.assertEqual(sorted(w for w in node.rpc().call("listwallets") if "w_" in w), sorted(EXTRAS))
                self.assertEqual([entry for entry in start_up_list(node) if "w_" in entry], list(EXTRAS))
                self.assertIn("were loaded; they are loaded now and listed for start-up.",
                              "\n".join(node.log_lines()))
                self.assertFalse(os.path.exists(os.path.join(outside, "w", "wallet.dat.migrating.record")))
                self.assertEqual(node.stop(), 0)
                node.start(["-walletdir=" + outside])
                node.wait_until_ready()
                self.assertEqual(sorted(w for w in node.rpc().call("listwallets") if "w_" in w), sorted(EXTRAS))
                self.assertEqual(node.stop(), 0)

    def test_a_start_that_completes_the_migration_skips_an_extra_another_node_has_loaded(self):
        outside, node_a = self.killed_after_commit_outside()
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        held_path = os.path.join(outside, "w_watchonly")
        held = wr.outcome_on(rpc_b, "/", "loadwallet", held_path)
        self.assertEqual(held[0], "ok", held)
        node_a.start(["-walletdir=" + outside, "-wallet=w"])
        node_a.wait_until_ready()
        self.assertEqual(sorted(w for w in node_a.rpc().call("listwallets") if "w_" in w), ["w_solvables"])
        self.assertEqual([entry for entry in start_up_list(node_a) if "w_" in entry], ["w_solvables"])
        self.assertIn("Wallet w_watchonly is loaded by another program or node, so it was not loaded here",
                      "\n".join(node_a.log_lines()))
        self.assertTrue(os.path.exists(os.path.join(outside, "w", "wallet.dat.migrating.record")))
        self.assertEqual(node_a.stop(), 0)
        # The start goes on starting while the other node has it.
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        self.assertEqual(node_a.stop(), 0)
        self.assertEqual(node_b.stop(), 0)

    def test_a_start_stopped_at_a_listed_extra_another_node_loaded_names_the_way_out(self):
        outside, node_a = self.killed_after_commit_outside()
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        outcome = wr.outcome_on(node_a.rpc(), "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(node_a.stop(), 0)
        # Stopped, the first node holds them no more: the second loads one.
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        held_path = os.path.join(outside, "w_watchonly")
        self.assertEqual(wr.outcome_on(rpc_b, "/", "loadwallet", held_path)[0], "ok")
        node_a.start(["-walletdir=" + outside])
        self.assertEqual(node_a.wait_for_exit(), 1)
        told = node_a.stderr()
        self.assertIn('Wallet "w_watchonly" is in the start-up list of settings.json, and another program or '
                      "node has it loaded. Unload it there and start again, or start with -nowallet", told)
        self.assertIn('take "w_watchonly" out of the "wallet" list of settings.json while the node is stopped',
                      told)
        node_a.start(["-walletdir=" + outside, "-nowallet"])
        node_a.wait_until_ready()
        self.assertEqual(node_a.stop(), 0)
        # Unloaded there, the plain start comes up again.
        rpc_b.call("unloadwallet", held_path)
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        self.assertEqual(sorted(w for w in node_a.rpc().call("listwallets") if "w_" in w), sorted(EXTRAS))
        self.assertEqual(node_a.stop(), 0)
        self.assertEqual(node_b.stop(), 0)

    def test_a_completion_loads_the_extras_so_a_prune_keeps_their_blocks(self):
        scratch = self.scratch()
        node = self.started_node(["-fallbackfee=0.0002"])
        rpc = node.rpc()
        rpc.call("createwallet", "miner")
        mine = wr.call_on(rpc, "/wallet/miner", "getnewaddress")
        rpc.call("generatetoaddress", 110, mine)
        wallets = os.path.join(node.netdir, "wallets")
        for address in self.legacy_wallet(os.path.join(wallets, "w")):
            wr.call_on(rpc, "/wallet/miner", "sendtoaddress", address, 1)
        rpc.call("generatetoaddress", 1, mine)
        rpc.call("unloadwallet", "miner")
        self.assertEqual(node.stop(), 0)
        migration_killed_at(self, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
        node.start(["-prune=1", "-fastprune"])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("loadwallet", "miner")
        rpc.call("generatetoaddress", 600, mine)
        rpc.call("unloadwallet", "miner")
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        listed = [e for e in start_up_list(node) if e in EXTRAS]
        loaded = [w for w in rpc.call("listwallets") if w in EXTRAS]
        # Loaded, the extras keep the blocks they need from the prune, and
        # the starts that load them from the start-up list come up.
        rpc.call("unloadwallet", "w")
        rpc.call("pruneblockchain", 500)
        self.assertEqual(node.stop(), 0)
        for _ in range(2):
            node.start(["-prune=1", "-fastprune"])
            node.wait_until_ready()
            self.assertEqual(sorted(w for w in node.rpc().call("listwallets") if w in EXTRAS), sorted(EXTRAS))
            self.assertEqual(node.stop(), 0)
        self.assertEqual(sorted(loaded), sorted(EXTRAS))
        self.assertEqual(listed, list(EXTRAS))
        self.assertIn("Migration of wallet w had completed, but the node stopped before its wallets "
                      "w_watchonly, w_solvables were loaded; they are loaded now and listed for start-up.",
                      " ".join(outcome[1].get("warnings", [])))

    def test_a_listed_wallet_behind_pruned_blocks_is_named_at_the_start_with_the_way_off_the_list(self):
        node = self.started_node(["-fallbackfee=0.0002", "-prune=1", "-fastprune"])
        rpc = node.rpc()
        rpc.call("createwallet", "miner")
        mine = wr.call_on(rpc, "/wallet/miner", "getnewaddress")
        rpc.call("generatetoaddress", 110, mine)
        rpc.call("createwallet", "p", False, False, "", False, True, True)
        wr.call_on(rpc, "/wallet/miner", "sendtoaddress", wr.call_on(rpc, "/wallet/p", "getnewaddress"), 1)
        rpc.call("generatetoaddress", 1, mine)
        rpc.call("unloadwallet", "p")
        self.assertIn("p", start_up_list(node))
        rpc.call("generatetoaddress", 600, mine)
        rpc.call("pruneblockchain", 500)
        self.assertEqual(node.stop(), 0)
        # The start names the wallet, where it is listed, and the ways out.
        node.start(["-prune=1", "-fastprune"])
        self.assertEqual(node.wait_for_exit(), 1)
        told = node.stderr()
        self.assertIn('Wallet "p" is in the start-up list of settings.json, and it needs blocks this node has '
                      "pruned. Start with -nowallet", told)
        self.assertIn('take "p" out of the "wallet" list of settings.json while the node is stopped', told)
        # Without wallets it comes up; a load told to take it off the list
        # fails, takes nothing away, and says how to take it off.
        node.start(["-prune=1", "-fastprune", "-nowallet"])
        node.wait_until_ready()
        refused = wr.outcome_on(node.rpc(), "/", "loadwallet", "p", False)
        self.assertEqual(refused[0], "error", refused)
        self.assertIn("Prune:", refused[2])
        self.assertIn('Wallet "p" stays in the start-up list of settings.json (a load that fails changes '
                      'nothing there)', refused[2])
        self.assertIn('take "p" out of the "wallet" list of settings.json while the node is stopped', refused[2])
        self.assertIn("p", start_up_list(node))
        self.assertEqual(node.stop(), 0)
        # The way out the texts name works.
        path = os.path.join(node.netdir, "settings.json")
        with open(path) as f:
            settings = json.load(f)
        settings["wallet"] = [entry for entry in settings["wallet"] if entry != "p"]
        with open(path, "w") as f:
            json.dump(settings, f)
        node.start(["-prune=1", "-fastprune"])
        node.wait_until_ready()
        self.assertNotIn("p", node.rpc().call("listwallets"))
        self.assertEqual(node.stop(), 0)

    def test_a_completion_loads_the_extras_so_a_snapshot_counts_them(self):
        node, snapshot = killed_after_commit_beside_a_snapshot(self)
        rpc = node.rpc(timeout=120)
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertTrue(all(extra in rpc.call("listwallets") for extra in EXTRAS))
        rpc.call("unloadwallet", "w")
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(snapshot)
        # The loaded extras need blocks below the snapshot's base.
        refused = wr.outcome_on(rpc, "/", "loadtxoutset", path)
        self.assertEqual(refused[0], "error", refused)
        self.assertIn('the wallets "w_watchonly", "w_solvables" need blocks up to the snapshot base', refused[2])
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.assertEqual(sorted(w for w in node.rpc().call("listwallets") if w in EXTRAS), sorted(EXTRAS))
        self.assertEqual(node.stop(), 0)

    def test_a_take_back_from_another_node_by_path_finds_the_extras_beside_the_wallet(self):
        scratch = self.scratch()
        outside = os.path.join(scratch, "X")
        self.legacy_wallet(os.path.join(outside, "w"))
        original = read(os.path.join(outside, "w", "wallet.dat"))
        node_a = self.new_node(["-walletdir=" + outside])
        migration_killed_at(self, node_a, Hold("mkdir", "/w_solvables", os.path.join(scratch, "gate")), "w")
        self.assertTrue(os.path.exists(os.path.join(outside, "w_watchonly")))
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        # Wallets of the second node's own that share the extras' names.
        for extra in EXTRAS:
            rpc_b.call("createwallet", extra)
        rpc_b.call("unloadwallet", "w_solvables")
        wallet = os.path.join(outside, "w")
        refused = wr.outcome_on(rpc_b, "/", "loadwallet", os.path.join(outside, "w_watchonly"))
        self.assertEqual(refused[0], "error", refused)
        self.assertIn("loading wallet %s takes that migration back" % wallet, refused[2])
        self.assertNotIn("its folder was moved", refused[2])
        outcome = wr.outcome_on(rpc_b, "/", "loadwallet", wallet)
        # The legacy wallet is back; the loaded wallet of the same name in
        # this node's folder neither blocks the take-back nor is named.
        self.assertEqual(outcome[0:2], ("error", -18), outcome)
        self.assertIn("The interrupted migration of wallet %s was taken back" % wallet, outcome[2])
        self.assertNotIn("Kept:", outcome[2])
        self.assertEqual(read(os.path.join(wallet, "wallet.dat")), original)
        self.assertEqual(sorted(e for e in os.listdir(outside) if any(x in e for x in EXTRAS)), [])
        for extra in EXTRAS:
            self.assertTrue(os.path.exists(os.path.join(node_b.netdir, "wallets", extra, "wallet.dat")), extra)
        self.assertEqual(node_b.stop(), 0)
        # The first node migrates it again.
        node_a.start()
        node_a.wait_until_ready()
        migrated = wr.outcome_on(node_a.rpc(), "/", "migratewallet", "w")
        self.assertEqual(migrated[0], "ok", migrated)
        self.assertEqual(node_a.stop(), 0)

    def assert_migration_own_names_refused(self, rpc, copy, record, backup):
        """The backup's copy `copy` and the record `record` (their names in
        the wallets folder) are listed by no listing, and no load,
        migration, creation or restore takes them for a wallet: each is
        told what the file is and what removes it."""
        listed = [wallet["name"] for wallet in rpc.call("listwalletdir")["wallets"]]
        self.assertIn("w", listed)
        self.assertNotIn(copy, listed)
        self.assertEqual([name for name in listed if "legacy.bak" in name or "migrating" in name], [])
        copy_text = (
            "Wallet name \"%s\" is that of a file a migration makes for itself (the copy of the legacy wallet w "
            "(its keys included) that a migration of it makes before its backup gets its name), not a wallet: "
            "nothing was done with it. A copy left by a migration that was stopped goes before that migration's "
            "record: load (or migrate) wallet w, which ends the record and removes the copy first." % copy)
        record_text = (
            "Wallet name \"%s\" is that of a file a migration makes for itself (the record of a migration of "
            "wallet w), not a wallet: nothing was done with it. It goes once that migration is completed or "
            "taken back: load wallet w." % record)
        for call, params, text in (("loadwallet", (copy,), copy_text),
                                   ("migratewallet", (copy,), copy_text),
                                   ("createwallet", (copy,), copy_text),
                                   ("restorewallet", (copy, backup), copy_text),
                                   ("loadwallet", (record,), record_text),
                                   ("migratewallet", (record,), record_text)):
            with self.subTest(call=call, name=params[0]):
                outcome = wr.outcome_on(rpc, "/", call, *params)
                self.assertEqual(outcome[0], "error", outcome)
                self.assertIn(text, outcome[2])

    def test_a_copied_folders_steps_leave_the_original_wallets_extras(self):
        """A copy of a wallet's folder made after its migration was killed
        past its commit carries the record naming that wallet's extras: the
        copy's steps say to leave them, and followed, the original's load
        still completes its migration with both extras."""
        scratch = self.scratch()
        node = self.new_node()
        wallets = os.path.join(node.netdir, "wallets")
        self.legacy_wallet(os.path.join(wallets, "w"))
        migration_killed_at(self, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
        shutil.copytree(os.path.join(wallets, "w"), os.path.join(wallets, "wcopy"), symlinks=True)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        refused = wr.outcome_on(rpc, "/", "loadwallet", "wcopy")
        self.assertEqual(refused[0], "error", refused)
        self.assertIn("its files were copied since", refused[2])
        self.assertNotIn("move the folders of the wallets the migration began", refused[2])
        for extra in EXTRAS:
            self.assertIn("Leave '%s' where it is: a migration of wallet w made it and named it after that "
                          "wallet, so it is that wallet's, not this copy's" % os.path.join(wallets, extra),
                          refused[2])
        # The copy's own steps, followed: its new database and record go,
        # its legacy file gets its name back.
        copy = os.path.join(wallets, "wcopy")
        for leftover in ("wallet.dat", "wallet.dat-journal", "wallet.dat.migrating.record"):
            if os.path.exists(os.path.join(copy, leftover)):
                os.remove(os.path.join(copy, leftover))
        os.rename(os.path.join(copy, "wallet.dat.migrating"), os.path.join(copy, "wallet.dat"))
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(sorted(w for w in rpc.call("listwallets") if w.startswith("w_")), sorted(EXTRAS))
        self.assertFalse(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating.record")))
        self.assertEqual(node.stop(), 0)

    def test_a_copy_of_the_data_folder_completes_a_migration_killed_after_its_commit(self):
        """The whole data folder copied (cp -a) after a migration was killed
        past its commit: the copy's files are not the ones the record names,
        yet the migration committed, so the copy's load of the wallet
        completes it there (no take-back by hand, which would leave the
        extras' coins in the legacy wallet too), with both extras."""
        scratch = self.scratch()
        node = self.new_node()
        wallets = os.path.join(node.netdir, "wallets")
        self.legacy_wallet(os.path.join(wallets, "w"))
        migration_killed_at(self, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
        copy_dir = os.path.join(scratch, "copy")
        subprocess.run(["cp", "-a", node.datadir, copy_dir], check=True)
        for leftover in ("zarnockd.pid", ".cookie"):
            if os.path.exists(os.path.join(copy_dir, "regtest", leftover)):
                os.remove(os.path.join(copy_dir, "regtest", leftover))
        copied = self.new_node(datadir=copy_dir)
        copied.start()
        copied.wait_until_ready()
        rpc = copied.rpc()
        copy_wallets = os.path.join(copied.netdir, "wallets")
        self.assertTrue(os.path.exists(os.path.join(copy_wallets, "w", "wallet.dat.migrating.record")))
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertNotIn("by hand", json.dumps(outcome))
        # The extras' folders are copies of the ones the migration made: the
        # completion names each and the load that completes it here.
        for extra in EXTRAS:
            self.assertIn('its folder %s is a copy of the one the migration made. The migration\'s record stays, '
                          'and so do the blocks its wallets need (kept from pruning), until it loads: load it with '
                          'loadwallet "%s"' % (os.path.join(copy_wallets, extra), extra), outcome[1]["warnings"][0])
        for extra in EXTRAS:
            loaded = wr.outcome_on(rpc, "/", "loadwallet", extra)
            self.assertEqual(loaded[0], "ok", loaded)
        self.assertEqual(sorted(rpc.call("listwallets")), sorted(("w",) + EXTRAS))
        self.assertFalse(os.path.exists(os.path.join(copy_wallets, "w", "wallet.dat.migrating.record")))
        # The original folder is left as it was: its own load completes its
        # migration there.
        self.assertTrue(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating.record")))
        self.assertEqual(copied.stop(), 0)

    def test_a_take_back_in_a_folder_copied_with_hard_links_leaves_the_copy(self):
        """A migration killed before its commit with its new database's
        journal hot, then the wallets folder copied with hard links beside
        it: the node's load of the wallet takes the migration back (the new
        database and its journal are the migration's, whatever other names
        they have), every file of the linked copy keeps its bytes, and the
        next migration runs."""
        scratch = self.scratch()
        node = self.new_node()
        wallets = os.path.join(node.netdir, "wallets")
        self.legacy_wallet(os.path.join(wallets, "w"))
        migration_killed_at(self, node, Hold("open", "w_solvables/wallet.dat-journal", os.path.join(scratch, "gate")),
                            "w")
        folder = os.path.join(wallets, "w")
        for left in ("wallet.dat", "wallet.dat-journal", "wallet.dat.migrating", "wallet.dat.migrating.record"):
            self.assertTrue(os.path.exists(os.path.join(folder, left)), left)
        linked = os.path.join(scratch, "wallets.lnk")
        subprocess.run(["cp", "-al", wallets, linked], check=True)

        def contents(top):
            found = {}
            for root, _, files in os.walk(top):
                for name in files:
                    found[os.path.relpath(os.path.join(root, name), top)] = read(os.path.join(root, name))
            return found
        before = contents(linked)
        node.start(["-nowallet"])
        node.wait_until_ready()
        rpc = node.rpc()
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[:2], ("error", -18), outcome)
        self.assertIn("The interrupted migration of wallet w was taken back", outcome[2])
        self.assertEqual(contents(linked), before)
        self.assertFalse(os.path.exists(os.path.join(folder, "wallet.dat-journal")))
        self.assertFalse(os.path.exists(os.path.join(folder, "wallet.dat.migrating.record")))
        migrated = wr.outcome_on(rpc, "/", "migratewallet", "w")
        self.assertEqual(migrated[0], "ok", migrated)
        self.assertEqual(contents(linked), before)
        self.assertEqual(node.stop(), 0)

    def test_a_wallet_folder_named_like_a_migrations_file_is_listed_and_migrates(self):
        """A migration makes only files under its own names: a user's legacy
        wallet folder of such a name is listed and migrates, and a file of
        such a name that is refused is told the way out that works."""
        node = self.started_node()
        rpc = node.rpc()
        wallets = os.path.join(node.netdir, "wallets")
        for name in ("old.migrating", "savings.migrating.record.tmpabc123"):
            with self.subTest(name=name):
                addresses = self.legacy_wallet(os.path.join(wallets, name))
                listed = [wallet["name"] for wallet in rpc.call("listwalletdir")["wallets"]]
                self.assertIn(name, listed)
                migrated = wr.outcome_on(rpc, "/", "migratewallet", name)
                self.assertEqual(migrated[0], "ok", migrated)
                self.assertTrue(wr.call_on(rpc, "/wallet/" + name, "getaddressinfo", addresses[0])["ismine"])
        # A file of such a name stays refused, with the renaming as the way
        # out (no wallet "plain" exists whose load would end anything).
        shutil.copyfile(os.path.join(wallets, "old.migrating", "wallet.dat"), os.path.join(wallets, "p"))
        os.rename(os.path.join(wallets, "p"), os.path.join(wallets, "plain.migrating"))
        refused = wr.outcome_on(rpc, "/", "loadwallet", "plain.migrating")
        self.assertEqual(refused[0], "error", refused)
        self.assertIn("If it is a wallet file of yours, not a migration's, rename it (with no node using it) to a "
                      "name that does not end so, then load or migrate it by that name.", refused[2])
        self.assertEqual(node.stop(), 0)

    def test_the_backups_copy_is_never_a_wallet_and_goes_with_the_load_of_its_wallet(self):
        scratch = self.scratch()
        outside = os.path.join(scratch, "X")
        self.legacy_wallet(os.path.join(outside, "w"))
        original = read(os.path.join(outside, "w", "wallet.dat"))
        node = self.new_node(["-walletdir=" + outside])
        hold = Hold("name", ".legacy.bak", os.path.join(scratch, "gate"))
        hold.start(node)
        rpc = node.rpc()
        # A descriptor wallet's backup, for the restore at the copy's name.
        rpc.call("createwallet", "d")
        backup = os.path.join(scratch, "d.bak")
        wr.call_on(rpc, "/wallet/d", "backupwallet", backup)
        rpc.call("unloadwallet", "d")
        migration = InBackground(lambda: outcome_until_killed(rpc, "migratewallet", "w"))
        hold.wait_held()
        copies = self.backup_copies(outside)
        self.assertEqual(len(copies), 1, os.listdir(outside))
        copy = os.path.basename(copies[0])
        record = "w/wallet.dat.migrating.record"
        # While the migration runs.
        self.assert_migration_own_names_refused(rpc, copy, record, backup)
        node.send_signal(9)
        node.wait_for_exit()
        self.assertIsNone(migration.result())
        # After the kill, at the next start: still never a wallet, and left
        # as it is by the refusals.
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.assert_migration_own_names_refused(rpc, copy, record, backup)
        self.assertEqual(read(copies[0]), original)
        self.assertFalse(any(entry.startswith("." + copy) for entry in os.listdir(outside) if entry != copy))
        # The load of w ends the record, and the copy goes first.
        loaded = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(loaded[0:2], ("error", -18), loaded)
        self.assertEqual(self.backup_copies(outside), [])
        self.assertFalse(os.path.exists(os.path.join(outside, record)))
        self.assertEqual(read(os.path.join(outside, "w", "wallet.dat")), original)
        self.assertEqual([wallet["name"] for wallet in rpc.call("listwalletdir")["wallets"]
                          if wallet["name"] != "d"], ["w"])
        self.assertEqual(node.stop(), 0)

    def test_a_take_back_from_another_node_by_path_removes_the_killed_backup_copy(self):
        outside, node_a, addresses, original = self.killed_naming_backup_outside()
        node_b = self.started_node()
        wallet = os.path.join(outside, "w")
        outcome = wr.outcome_on(node_b.rpc(), "/", "loadwallet", wallet)
        # The legacy file was not set aside yet: the load finds it at its
        # name, and the record's copy goes with the record that named it.
        self.assertEqual(outcome[0:2], ("error", -18), outcome)
        self.assertEqual(self.backup_copies(outside), [])
        self.assertFalse(os.path.exists(os.path.join(wallet, "wallet.dat.migrating.record")))
        self.assertEqual(read(os.path.join(wallet, "wallet.dat")), original)
        self.assertEqual(node_b.stop(), 0)
        self.assert_first_node_migrates_with_its_keys(outside, node_a, addresses, original)

    def test_a_migration_from_another_node_by_path_removes_the_killed_backup_copy(self):
        outside, node_a, addresses, original = self.killed_naming_backup_outside()
        node_b = self.started_node()
        rpc_b = node_b.rpc()
        wallet = os.path.join(outside, "w")
        migrated = wr.outcome_on(rpc_b, "/", "migratewallet", wallet)
        self.assertEqual(migrated[0], "ok", migrated)
        self.assertEqual(self.backup_copies(outside), [])
        self.assertFalse(os.path.exists(os.path.join(wallet, "wallet.dat.migrating.record")))
        # The second node's migration keeps the spendable key, and its own
        # backup holds the legacy wallet.
        self.assertEqual(read(migrated[1]["backup_path"]), original)
        self.assertTrue(wr.call_on(rpc_b, "/wallet/" + wallet, "getaddressinfo", addresses[0])["ismine"])
        self.assertEqual(node_b.stop(), 0)
        # The first node's later loads find the migrated wallet, no copy.
        node_a.start(["-walletdir=" + outside])
        node_a.wait_until_ready()
        rpc_a = node_a.rpc()
        loaded = wr.outcome_on(rpc_a, "/", "loadwallet", "w")
        self.assertEqual(loaded[0], "ok", loaded)
        self.assertTrue(wr.call_on(rpc_a, "/wallet/w", "getaddressinfo", addresses[0])["ismine"])
        self.assertEqual(self.backup_copies(outside), [])
        self.assertEqual(node_a.stop(), 0)

    def test_a_completion_by_path_in_a_wallets_folder_moved_since_finds_the_backup_beside_the_wallet(self):
        outside, node_a = self.killed_after_commit_outside()
        moved = outside + "2"
        shutil.move(outside, moved)
        node_b = self.started_node()
        wallet = os.path.join(moved, "w")
        outcome = wr.outcome_on(node_b.rpc(), "/", "loadwallet", wallet)
        self.assertEqual(outcome[0], "ok", outcome)
        warnings = " ".join(outcome[1].get("warnings", []))
        self.assertIn("Migration of wallet %s had completed" % wallet, warnings)
        self.assertNotIn("no backup that migration made holds its bytes", warnings)
        # The legacy file set aside went, as the backup beside the wallet's
        # folder holds it.
        self.assertFalse(os.path.exists(os.path.join(wallet, "wallet.dat.migrating")))
        self.assertEqual(len([e for e in os.listdir(moved) if e.startswith("w_") and e.endswith(".legacy.bak")]), 1)
        self.assertEqual(node_b.stop(), 0)

    def test_a_completion_in_a_data_folder_moved_since_finds_the_migrations_backup(self):
        scratch = self.scratch()
        first = os.path.join(scratch, "first")
        os.makedirs(first)
        node = self.new_node(datadir=first)
        self.legacy_wallet(os.path.join(node.netdir, "wallets", "w"))
        migration_killed_at(self, node, Hold("name", "settings.json", os.path.join(scratch, "gate"), after=1), "w")
        moved = os.path.join(scratch, "moved")
        shutil.move(first, moved)
        node = self.new_node(datadir=moved)
        node.start()
        node.wait_until_ready()
        outcome = wr.outcome_on(node.rpc(), "/", "loadwallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        warnings = " ".join(outcome[1].get("warnings", []))
        self.assertIn("Migration of wallet w had completed", warnings)
        self.assertNotIn("no backup that migration made holds its bytes", warnings)
        # The legacy file set aside went, as its backup holds it.
        aside = os.path.join(node.netdir, "wallets", "w", "wallet.dat.migrating")
        self.assertFalse(os.path.exists(aside))
        self.assertEqual(node.stop(), 0)

    def paid_legacy_wallet_on_pruning_node(self):
        """A stopped node started with -prune=1 -fastprune, whose legacy
        wallet w was paid and then buried under 600 blocks (more than the
        prune of height 500 below keeps)."""
        node = self.started_node(["-prune=1", "-fastprune", "-fallbackfee=0.0002"])
        rpc = node.rpc()
        rpc.call("createwallet", "miner")
        mine = wr.call_on(rpc, "/wallet/miner", "getnewaddress")
        rpc.call("generatetoaddress", 110, mine)
        for address in self.legacy_wallet(os.path.join(node.netdir, "wallets", "w")):
            wr.call_on(rpc, "/wallet/miner", "sendtoaddress", address, 1)
        rpc.call("generatetoaddress", 601, mine)
        rpc.call("unloadwallet", "miner")
        self.assertEqual(node.stop(), 0)
        return node

    def test_a_prune_during_a_migration_keeps_the_blocks_its_new_wallets_need(self):
        """The migration is held before its commit (as it makes the solvables
        wallet's folder) while the user prunes up to height 500: the prune
        keeps the blocks the new wallets will read, which then all load
        with their coins, also after a restart."""
        scratch = self.scratch()
        node = self.paid_legacy_wallet_on_pruning_node()
        hold = Hold("mkdir", os.sep + "w_solvables", os.path.join(scratch, "gate"))
        start_with_holds(node, [hold], ["-prune=1", "-fastprune"])
        rpc = node.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "w"))
        hold.wait_held()
        try:
            pruned = wr.outcome_on(rpc, "/", "pruneblockchain", 500)
        finally:
            hold.release()
        self.assertEqual(pruned[0], "ok", pruned)
        outcome = migration.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(sorted(rpc.call("listwallets")), ["w", "w_solvables", "w_watchonly"])
        self.assertGreater(wr.call_on(rpc, "/wallet/w", "getbalances")["mine"]["trusted"], 0)
        self.assertEqual(node.stop(), 0)
        node.start(["-prune=1", "-fastprune"])
        node.wait_until_ready()
        rpc = node.rpc()
        # The extras are listed for start-up; the migrated wallet, never
        # loaded before, loads as it was left.
        self.assertEqual(sorted(rpc.call("listwallets")), ["w_solvables", "w_watchonly"])
        rpc.call("pruneblockchain", 500)
        self.assertEqual(rpc.call("loadwallet", "w")["name"], "w")
        self.assertGreater(wr.call_on(rpc, "/wallet/w", "getbalances")["mine"]["trusted"], 0)
        self.assertEqual(node.stop(), 0)

    def test_a_migration_whose_wallets_could_not_load_on_pruned_blocks_changes_nothing(self):
        """Pruned past the legacy wallet's blocks before the migration, the
        migration is refused before the legacy file or anything beside it
        is touched, with the refusal the load gives."""
        node = self.paid_legacy_wallet_on_pruning_node()
        wallets = os.path.join(node.netdir, "wallets")
        original = read(os.path.join(wallets, "w", "wallet.dat"))
        node.start(["-prune=1", "-fastprune"])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("pruneblockchain", 500)
        outcome = wr.outcome_on(rpc, "/", "migratewallet", "w")
        self.assertEqual(outcome[:2], ("error", -4), outcome)
        self.assertTrue(outcome[2].startswith(
            "Error: Wallet w was not migrated, and nothing was changed: its migrated wallets could not be "
            "loaded. Prune: last wallet synchronisation goes beyond pruned data."), outcome)
        self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
        self.assertEqual(sorted(os.listdir(wallets)), ["miner", "w"])
        self.assertEqual(os.listdir(os.path.join(wallets, "w")), ["wallet.dat"])
        self.assertEqual(node.stop(), 0)

    def node_with_headers_and_snapshot(self):
        """A stopped node with the snapshot chain's headers, its legacy
        wallet w, and the path of that chain's snapshot file in its data
        folder."""
        from wallet_snapshot_test import CHAIN
        source = self.node_with_chain(CHAIN)
        with open(source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "latest")["path"], "rb") as f:
            snapshot = f.read()
        self.assertEqual(source.stop(), 0)
        node = self.started_node()
        rpc = node.rpc(timeout=120)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        self.legacy_wallet(os.path.join(node.netdir, "wallets", "w"))
        self.assertEqual(node.stop(), 0)
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(snapshot)
        return node, path

    def test_a_snapshot_is_refused_while_a_migration_runs(self):
        """Held before its commit, a running migration keeps a snapshot from
        being loaded, as a loaded wallet does: its new wallets would need
        the blocks below the base. Released, the migration completes."""
        scratch = self.scratch()
        node, path = self.node_with_headers_and_snapshot()
        hold = Hold("mkdir", os.sep + "w_solvables", os.path.join(scratch, "gate"))
        hold.start(node)
        rpc = node.rpc(timeout=120)
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "w"))
        hold.wait_held()
        try:
            loaded = wr.outcome_on(rpc, "/", "loadtxoutset", path)
        finally:
            hold.release()
        self.assertEqual(loaded[0], "error", loaded)
        self.assertTrue(loaded[2].startswith(
            'Unable to load UTXO snapshot: the migration of the wallet "w" is running, and its new wallets need '
            "blocks up to the snapshot base"), loaded)
        outcome = migration.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(sorted(rpc.call("listwallets")), ["w", "w_solvables", "w_watchonly"])
        self.assertEqual(rpc.call("getchainstates")["chainstates"][-1].get("snapshot_blockhash"), None)
        self.assertEqual(node.stop(), 0)

    def test_a_migration_under_an_unvalidated_snapshot_changes_nothing(self):
        """With a snapshot active whose history below the legacy wallet's
        blocks is not validated yet, the migration is refused before the
        legacy file is touched, with the refusal the load gives."""
        from wallet_snapshot_test import LOAD_REFUSAL
        node, path = self.node_with_headers_and_snapshot()
        wallets = os.path.join(node.netdir, "wallets")
        original = read(os.path.join(wallets, "w", "wallet.dat"))
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        rpc.call("loadtxoutset", path)
        outcome = wr.outcome_on(rpc, "/", "migratewallet", "w")
        self.assertEqual(outcome[:2], ("error", -4), outcome)
        self.assertTrue(outcome[2].startswith(
            "Error: Wallet w was not migrated, and nothing was changed: its migrated wallets could not be "
            "loaded. Error loading wallet."), outcome)
        self.assertIn(LOAD_REFUSAL, outcome[2])
        self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
        self.assertEqual(os.listdir(wallets), ["w"])
        self.assertEqual(os.listdir(os.path.join(wallets, "w")), ["wallet.dat"])
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
