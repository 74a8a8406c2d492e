"""Migrations that overlap, held at chosen steps by the I/O library so that
they overlap the same way on every run:

- two wallets whose names end in the same component ("a/w" and "b/w")
  migrated within one second (the mock time holds the clock still), one
  held after its backup and its lock while the other migrates: each backup
  is a file of its own holding that wallet's bytes, and a migration that
  rolls back gives its wallet its own bytes back;
- two nodes sharing the wallet directory migrating one wallet, the second
  held after its read, before its lock, while the first migrates to the
  end: the second gives up without touching the first's migrated wallet
  (which keeps its file and the address it handed out) and makes no backup
  of it; held holding its lock as it names its backup, the first is refused
  as busy before any change and the second migrates;
- a migration killed after its watch-only and solvables wallets began, and
  a taking back of it killed in turn, recovered by loadwallet,
  migratewallet, start-up with -wallet or restorewallet and a load: the
  next migratewallet succeeds with everything, and nothing of the killed
  run is left loaded or on disk;
- while a migration runs in one node, another node sharing the wallets
  folder creates or restores no wallet at an extra's name, even one the
  migration's record does not name yet, and a load or creation of the
  migrated wallet's name that meets the migration's new database is told
  that the migration runs;
- the watch-only wallet of such a killed migration is not loaded by its
  name, whose refusal names the migration's wallet, whose load takes the
  migration back; listed for start-up, it never stops the start, which
  takes the migration back itself.

Needs the I/O library and the legacy wallet writer."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import wallet_rpc_test as wr
from framework.deadline import deadline_after
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_fault, start_with_holds
from framework.testcase import NodeTestCase
from wallet_create_race_test import InBackground
from wallet_files_test import on
from wallet_migrate_race_test import SQLITE_MAGIC, holdings, migration_killed_at, outcome_until_killed, read

TOOL = os.environ.get("LEGACY_WALLET_TOOL")
MOCK_TIME = 1800000000
ALREADY_DESCRIPTOR = ("error", -4, "Error: This wallet is already a descriptor wallet")


def write_legacy(directory, *options):
    """Writes directory/wallet.dat with the tool; its bytes."""
    os.makedirs(directory, exist_ok=True)
    subprocess.run([TOOL, directory] + list(options), input="\n", capture_output=True, text=True, check=True)
    return read(os.path.join(directory, "wallet.dat"))


def identity(path):
    status = os.stat(path)
    return status.st_dev, status.st_ino


@unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
class WalletMigrateOverlapTest(NodeTestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_migoverlap_")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_wallets_of_one_last_name_migrated_in_one_second_keep_backups_of_their_own(self):
        for a_rolls_back in (True, False):
            with self.subTest(a_rolls_back=a_rolls_back):
                scratch = self.scratch()
                wallets = os.path.join(scratch, "wallets")
                original = {
                    "a/w": write_legacy(os.path.join(wallets, "a", "w"), *(["unidentified"] if a_rolls_back else [])),
                    "b/w": write_legacy(os.path.join(wallets, "b", "w"), "keys=3"),
                }
                self.assertNotEqual(original["a/w"], original["b/w"])
                node = self.new_node(["-walletdir=" + wallets])
                # a/w is held as it sets its legacy file aside: its backup is
                # made and its lock taken.
                hold = Hold("name", os.path.join(wallets, "a", "w", "wallet.dat.migrating"),
                            os.path.join(scratch, "gate"))
                hold.start(node)
                rpc = node.rpc()
                rpc.call("setmocktime", MOCK_TIME)
                first = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "a/w"))
                hold.wait_held()
                second = wr.outcome_on(rpc, "/", "migratewallet", "b/w")
                hold.release()
                first = first.result()

                self.assertEqual(second[0], "ok", second)
                if a_rolls_back:
                    # The rollback gave a/w its own bytes back.
                    self.assertEqual(first[0], "error", first)
                    self.assertEqual(read(os.path.join(wallets, "a", "w", "wallet.dat")), original["a/w"])
                self.assertEqual(read(second[1]["backup_path"]), original["b/w"])
                backups = sorted(glob.glob(os.path.join(wallets, "*.legacy.bak")))
                self.assertEqual([os.path.basename(b) for b in backups],
                                 ["w_%d.2.legacy.bak" % MOCK_TIME, "w_%d.legacy.bak" % MOCK_TIME])
                self.assertEqual(sorted(read(b) for b in backups), sorted(original.values()))
                if a_rolls_back:
                    self.assertEqual(first[0], "error", first)
                    self.assertEqual(read(os.path.join(wallets, "a", "w", "wallet.dat")), original["a/w"])
                    self.assertEqual(sorted(os.listdir(os.path.join(wallets, "a"))), ["w"])
                    self.assertEqual(os.listdir(os.path.join(wallets, "a", "w")), ["wallet.dat"])
                else:
                    self.assertEqual(first[0], "ok", first)
                    self.assertNotEqual(first[1]["backup_path"], second[1]["backup_path"])
                    self.assertEqual(read(first[1]["backup_path"]), original["a/w"])
                node.stop()

    def test_a_second_node_migrating_the_wallet_leaves_the_first_ones_wallet(self):
        # Where the second node is held: as it opens the legacy file for its
        # lock (after one look at whether a migration holds it), or once it
        # holds the lock: at its first reads of the file, whose lock it takes
        # before reading it, or as it names its backup.
        rows = [("before its lock", ("open", "w/wallet.dat"), 1),
                ("holding its lock, at its first read", ("open", "w/wallet.dat"), 2),
                ("holding its lock, reading", ("open", "w/wallet.dat"), 3),
                ("holding its lock, naming its backup", ("name", ".legacy.bak"), 0)]
        for stall, (call, ending), after in rows:
            with self.subTest(stall=stall):
                scratch = self.scratch()
                wallets = os.path.join(scratch, "wallets")
                name = "w"
                original = write_legacy(os.path.join(wallets, name))
                legacy = os.path.join(wallets, name, "wallet.dat")
                first = self.started_node(["-walletdir=" + wallets])
                second = self.new_node(["-walletdir=" + wallets])
                hold = Hold(call, ending, os.path.join(scratch, "gate"), after)
                hold.start(second)
                rpc_a, rpc_b = first.rpc(), second.rpc()
                migration_b = InBackground(lambda: wr.outcome_on(rpc_b, "/", "migratewallet", name))
                hold.wait_held()

                outcome_a = wr.outcome_on(rpc_a, "/", "migratewallet", name)
                if stall == "before its lock":
                    # The first migrates the whole way; the second, resumed,
                    # finds another file than the one it read, and leaves it.
                    self.assertEqual(outcome_a[0], "ok", outcome_a)
                    self.assertEqual(outcome_a[1]["wallet_name"], name)
                    self.assertEqual(read(outcome_a[1]["backup_path"]), original)
                    migrated_file = identity(legacy)
                    address = on(rpc_a, name, "getnewaddress")
                    rpc_a.call("generatetoaddress", 1, address)
                    hold.release()
                    outcome_b = migration_b.result()
                    self.assertEqual(outcome_b, ALREADY_DESCRIPTOR)
                    self.assertEqual(identity(legacy), migrated_file)
                    # No backup of the first's migrated wallet: the only one
                    # is the first's, of the legacy bytes.
                    self.assertEqual(glob.glob(os.path.join(wallets, "*.legacy.bak")), [outcome_a[1]["backup_path"]])
                    owner, other = rpc_a, rpc_b
                else:
                    # The second holds the legacy file's lock: the first is
                    # told that a migration runs, before any change, and the
                    # second migrates.
                    self.assertEqual(outcome_a, (
                        "error", -4, "Error: A migration of wallet w is running (in this node or in another "
                        "sharing its wallets folder), and holds its legacy wallet file; nothing was changed here. "
                        "Wait for that migration to finish: wallet w is then a descriptor wallet (the node that "
                        "migrates loads it itself), or its legacy wallet again if that migration fails."))
                    # Its load of the wallet is told the same, and the
                    # extras' names are not its to create at.
                    loaded = wr.outcome_on(rpc_a, "/", "loadwallet", name)
                    self.assertEqual(loaded[0], "error", loaded)
                    self.assertIn("A migration of wallet w is running", loaded[2])
                    for extra in ["w_watchonly", "w_solvables"]:
                        created = wr.outcome_on(rpc_a, "/", "createwallet", extra)
                        self.assertEqual(created[0], "error", created)
                        self.assertIn("Cannot create the wallet \"%s\": a migration of wallet w is running" % extra,
                                      created[2])
                        self.assertFalse(os.path.exists(os.path.join(wallets, extra)))
                    self.assertEqual(rpc_a.call("listwallets"), [])
                    hold.release()
                    outcome_b = migration_b.result()
                    self.assertEqual(outcome_b[0], "ok", outcome_b)
                    self.assertEqual(glob.glob(os.path.join(wallets, "*.legacy.bak")), [outcome_b[1]["backup_path"]])
                    self.assertEqual(read(outcome_b[1]["backup_path"]), original)
                    address = on(rpc_b, name, "getnewaddress")
                    rpc_b.call("generatetoaddress", 1, address)
                    owner, other = rpc_b, rpc_a
                self.assertEqual(read(legacy)[:16], SQLITE_MAGIC)
                self.assertFalse(os.path.exists(legacy + ".migrating"))
                self.assertFalse(os.path.exists(legacy + ".migrating.record"))
                self.assertEqual(other.call("listwallets"), [])
                # The migrated wallet is whole: reloaded, it still has its
                # address and the coins mined to it.
                owner.call("unloadwallet", name)
                self.assertEqual(owner.call("loadwallet", name)["name"], name)
                self.assertTrue(on(owner, name, "getaddressinfo", address)["ismine"])
                self.assertGreater(on(owner, name, "getbalances")["mine"]["immature"], 0)
                first.stop()
                second.stop()

    def test_no_node_makes_a_wallet_at_an_extras_name_while_the_migration_runs(self):
        # The first node is held as it makes the watch-only wallet's folder:
        # its record names that wallet, not yet the solvables one. Neither
        # name is the second node's to create or restore at meanwhile.
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        write_legacy(os.path.join(wallets, "w"), "solvable")
        first = self.new_node(["-walletdir=" + wallets])
        second = self.started_node(["-walletdir=" + wallets])
        rpc_b = second.rpc()
        rpc_b.call("createwallet", "source")
        backup = os.path.join(scratch, "source.bak")
        on(rpc_b, "source", "backupwallet", backup)
        rpc_b.call("unloadwallet", "source")
        hold = Hold("mkdir", os.path.join(wallets, "w_watchonly"), os.path.join(scratch, "gate"))
        hold.start(first)
        rpc_a = first.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "w"))
        hold.wait_held()
        try:
            for extra in ["w_watchonly", "w_solvables"]:
                for call, params in [("createwallet", [extra]), ("restorewallet", [extra, backup])]:
                    with self.subTest(extra=extra, call=call):
                        outcome = wr.outcome_on(rpc_b, "/", call, *params)
                        self.assertEqual(outcome[0], "error", outcome)
                        self.assertIn("Cannot create the wallet \"%s\": a migration of wallet w is running (in "
                                      "this node or in another sharing its wallets folder) and makes a wallet of "
                                      "that name. Nothing was made." % extra, outcome[2])
                        self.assertFalse(os.path.exists(os.path.join(wallets, extra, "wallet.dat")))
        finally:
            hold.release()
        outcome = migration.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual((outcome[1]["watchonly_name"], outcome[1]["solvables_name"]), ("w_watchonly", "w_solvables"))
        self.assertEqual(rpc_b.call("listwallets"), [])
        first.stop()
        second.stop()

    def test_a_load_or_creation_meeting_the_new_database_of_a_running_migration_is_told_it_runs(self):
        # The first node is held as its new database's journal is first
        # opened: the new, still empty file is at the wallet's name, and holds no wallet
        # yet. The second node's load and creation of the name are told
        # that the migration runs, never to create or load the wallet.
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        write_legacy(os.path.join(wallets, "w"), "solvable")
        first = self.new_node(["-walletdir=" + wallets])
        second = self.started_node(["-walletdir=" + wallets])
        hold = Hold("open", os.path.join(wallets, "w", "wallet.dat-journal"), os.path.join(scratch, "gate"))
        hold.start(first)
        rpc_a, rpc_b = first.rpc(), second.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc_a, "/", "migratewallet", "w"))
        hold.wait_held()
        try:
            self.assertTrue(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating")))
            self.assertNotEqual(read(os.path.join(wallets, "w", "wallet.dat"))[:16], SQLITE_MAGIC)
            for call in ["loadwallet", "createwallet"]:
                with self.subTest(call=call):
                    outcome = wr.outcome_on(rpc_b, "/", call, "w")
                    self.assertEqual(outcome[0], "error", outcome)
                    self.assertIn("a migration of wallet w is running (in this node or in another sharing its "
                                  "wallets folder)", outcome[2].replace("A migration", "a migration"))
                    self.assertIn("Wait for that migration to finish", outcome[2])
                    self.assertNotIn("createwallet", outcome[2])
                    self.assertNotIn("Load wallet w first", outcome[2])
        finally:
            hold.release()
        outcome = migration.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(rpc_b.call("listwallets"), [])
        first.stop()
        second.stop()

    def recover(self, rpc, recovery, name, backup):
        """The first call after the restart (none for the start-up, which
        undid the migration itself); the outcome of migratewallet, or None
        when the node was killed under the calls."""
        if recovery == "loadwallet":
            outcome = outcome_until_killed(rpc, "loadwallet", name)
            if outcome is not None:
                self.assertEqual(outcome[:2], ("error", -18), outcome)
        elif recovery == "restorewallet":
            # The wallet's folder holds a file: the restore is refused, and
            # a load follows.
            outcome = outcome_until_killed(rpc, "restorewallet", name, backup)
            if outcome is not None:
                self.assertEqual(outcome[0], "error", outcome)
                outcome = outcome_until_killed(rpc, "loadwallet", name)
                if outcome is not None:
                    self.assertEqual(outcome[:2], ("error", -18), outcome)
        elif recovery == "migratewallet":
            return outcome_until_killed(rpc, "migratewallet", name)
        return None

    def test_a_migration_killed_after_its_extra_wallets_began(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        rows = [(kill, recovery) for kill in ("after the extras began", "inside the undo")
                for recovery in ("loadwallet", "migratewallet", "start-up", "restorewallet")]
        names = ["k%d" % index for index in range(len(rows))]
        original = {name: write_legacy(os.path.join(wallets, name), "solvable") for name in ["reference"] + names}
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        reference = rpc.call("migratewallet", "reference")
        kinds = ["wallet_name", "watchonly_name", "solvables_name"]
        expected = [holdings(rpc, reference[kind]) for kind in kinds]
        self.assertTrue(all(addresses for addresses, _ in expected), expected)
        for kind in kinds:
            rpc.call("unloadwallet", reference[kind], False)

        for name, (kill, recovery) in zip(names, rows):
            with self.subTest(kill=kill, recovery=recovery):
                folder = os.path.join(wallets, name)
                extras = [name + "_watchonly", name + "_solvables"]
                node.stop()
                # Killed as the solvables wallet's folder is made: the
                # watch-only wallet has its descriptors.
                hold = Hold("mkdir", os.path.join(wallets, extras[1]), os.path.join(scratch, "extras-" + name))
                migration_killed_at(self, node, hold, name)
                self.assertEqual(read(os.path.join(folder, "wallet.dat.migrating")), original[name])
                self.assertTrue(os.path.exists(os.path.join(wallets, extras[0], "wallet.dat")))
                (backup,) = glob.glob(os.path.join(wallets, name + "_*.legacy.bak"))
                args = ["-wallet=" + name] if recovery == "start-up" else []

                if kill == "inside the undo":
                    # Killed again as the undo moves the legacy file back.
                    undo_hold = Hold("name", os.path.join(folder, "wallet.dat"), os.path.join(scratch, "undo-" + name))
                    start_with_holds(node, [undo_hold], args, wait=recovery != "start-up")
                    calls = None
                    if recovery != "start-up":
                        rpc = node.rpc()
                        calls = InBackground(lambda: self.recover(rpc, recovery, name, backup))
                    undo_hold.wait_held()
                    node.send_signal(9)
                    node.wait_for_exit()
                    if calls:
                        self.assertIsNone(calls.result())

                node.start(args)
                node.wait_until_ready()
                rpc = node.rpc()
                result = self.recover(rpc, recovery, name, backup)
                if recovery != "migratewallet":
                    # Nothing of the killed run is left, loaded or on disk.
                    loaded = rpc.call("listwallets")
                    for extra in extras:
                        self.assertNotIn(extra, loaded)
                        self.assertFalse(os.path.exists(os.path.join(wallets, extra)), extra)
                    self.assertEqual(read(os.path.join(folder, "wallet.dat")), original[name])
                    result = wr.outcome_on(rpc, "/", "migratewallet", name)
                self.assertEqual(result[0], "ok", result)
                self.assertEqual([result[1].get(kind) for kind in kinds], [name] + extras)
                self.assertEqual([holdings(rpc, wallet) for wallet in [name] + extras], expected)
                self.assertEqual(read(os.path.join(folder, "wallet.dat"))[:16], SQLITE_MAGIC)
                # Neither the legacy file set aside nor the migration's record
                # is left (the open wallet's journal may be).
                self.assertEqual([f for f in os.listdir(folder) if ".migrating" in f], [])
                for wallet in [name] + extras:
                    rpc.call("unloadwallet", wallet, False)

    def test_an_extra_wallet_of_a_killed_migration_is_not_loaded(self):
        """Killed after the watch-only wallet got its descriptors: that
        wallet is still the migration's, and neither a load by its name nor
        the start-up loads it; each says which migration began it and that
        loading that wallet takes the migration back, which it then does."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        original = write_legacy(os.path.join(wallets, "m"), "solvable")
        node = self.new_node(["-walletdir=" + wallets])
        hold = Hold("mkdir", os.path.join(wallets, "m_solvables"), os.path.join(scratch, "gate"))
        migration_killed_at(self, node, hold, "m")
        extra = os.path.join(wallets, "m_watchonly", "wallet.dat")
        self.assertTrue(os.path.exists(extra))
        made = identity(extra)
        refusal = ("Wallet m_watchonly was begun by an interrupted migration of wallet m and is not "
                   "loaded; loading wallet m takes that migration back.")

        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "m_watchonly"),
                         ("error", -4, "Wallet loading failed. " + refusal))
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual(identity(extra), made)
        node.stop()

        # Listed for start-up, it does not stop the start: the start takes
        # the migration back, as the load of m would.
        node.start(["-wallet=m_watchonly"])
        node.wait_until_ready()
        self.assertIn("Warning: Start-up wallet m_watchonly was begun by an interrupted migration of wallet m, "
                      "which this start took back: wallet m is the legacy wallet it was before that migration. "
                      "Migrate wallet m again with migratewallet.", node.stderr())
        self.assertEqual(node.rpc().call("listwallets"), [])
        self.assertFalse(os.path.exists(os.path.join(wallets, "m_watchonly")))
        self.assertEqual(read(os.path.join(wallets, "m", "wallet.dat")), original)
        node.stop()

        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "m")[:2], ("error", -18))
        self.assertFalse(os.path.exists(os.path.join(wallets, "m_watchonly")))
        self.assertEqual(read(os.path.join(wallets, "m", "wallet.dat")), original)
        node.stop()

    def test_a_start_up_list_naming_extras_of_a_killed_migration_of_their_wallet_starts(self):
        """The user migrates w (its extra wallets listed for start-up),
        moves the migrated wallets away, puts the legacy backup back at w
        and migrates again, killed as it makes its extra wallets. The next
        start, whatever the kill left at the listed names (an empty folder,
        an empty file, a wallet carrying the migration's mark), comes up:
        it takes the migration back, gives w its legacy bytes back and
        loads none of the extras; migrating again then works."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        extras = ["w_watchonly", "w_solvables"]
        rows = [("an empty folder", Hold("open", "w_watchonly/wallet.dat", os.path.join(scratch, "g0"))),
                ("the watch-only file begun", Hold("open", "w_watchonly/wallet.dat-journal", os.path.join(scratch, "g1"))),
                ("a marked wallet", Hold("mkdir", "w_solvables", os.path.join(scratch, "g2")))]
        for index, (left, hold) in enumerate(rows):
            with self.subTest(left=left):
                datadir = os.path.join(scratch, "node%d" % index)
                wallets = os.path.join(datadir, "regtest", "wallets")
                original = write_legacy(os.path.join(wallets, "w"), "solvable")
                node = self.started_node([], datadir=datadir)
                rpc = node.rpc()
                result = rpc.call("migratewallet", "w")
                self.assertEqual([result["watchonly_name"], result["solvables_name"]], extras)
                # Unloaded as they are, the extras stay on the start-up list.
                for wallet in ["w"] + extras:
                    rpc.call("unloadwallet", wallet)
                node.stop()
                with open(os.path.join(datadir, "regtest", "settings.json")) as f:
                    self.assertEqual(json.load(f)["wallet"], extras)
                # Migrated away by hand; the legacy wallet back at w.
                moved = os.path.join(datadir, "migrated")
                os.makedirs(moved)
                (backup,) = glob.glob(os.path.join(wallets, "w_*.legacy.bak"))
                for entry in ["w"] + extras + [os.path.basename(backup)]:
                    shutil.move(os.path.join(wallets, entry), moved)
                os.makedirs(os.path.join(wallets, "w"))
                shutil.copyfile(os.path.join(moved, os.path.basename(backup)), os.path.join(wallets, "w", "wallet.dat"))
                migration_killed_at(self, node, hold, "w")
                self.assertTrue(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating")))
                self.assertTrue(os.path.exists(os.path.join(wallets, "w_watchonly")))

                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                self.assertIn("Start-up wallet w_watchonly was begun by an interrupted migration of wallet w, "
                              "which this start took back", node.stderr())
                self.assertEqual(rpc.call("listwallets"), [])
                self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
                for extra in extras:
                    self.assertFalse(os.path.exists(os.path.join(wallets, extra)), extra)
                result = wr.outcome_on(rpc, "/", "migratewallet", "w")
                self.assertEqual(result[0], "ok", result)
                node.stop()

    def test_a_start_up_list_naming_a_killed_migrations_extra_by_another_spelling_starts(self):
        """The start-up list names an extra wallet of a killed migration by
        its path, with a trailing separator, or where the user moved it out
        of the wallets folder: the start comes up whatever the spelling. In
        the wallets folder it takes the migration back (w has its legacy
        bytes again); moved out, the extra is skipped with the way out, and
        loading w then takes the migration back."""
        scratch = self.scratch()
        # (The spelling, the entry listed, where the migration is killed: as
        # the watch-only file is begun, or once it is a wallet carrying the
        # migration's mark, which is what tells it anywhere.)
        rows = [("its path", lambda wallets, moved: os.path.join(wallets, "w_watchonly"),
                 ("open", "w_watchonly/wallet.dat-journal")),
                ("a trailing separator", lambda wallets, moved: "w_watchonly/", ("open", "w_watchonly/wallet.dat-journal")),
                ("moved out of the wallets folder", lambda wallets, moved: os.path.join(moved, "w_watchonly"),
                 ("mkdir", "w_solvables"))]
        for index, (spelling, listed, (call, ending)) in enumerate(rows):
            with self.subTest(spelling=spelling):
                datadir = os.path.join(scratch, "spelled%d" % index)
                wallets = os.path.join(datadir, "regtest", "wallets")
                moved = os.path.join(datadir, "moved")
                original = write_legacy(os.path.join(wallets, "w"), "solvable")
                node = self.started_node([], datadir=datadir)
                node.stop()
                hold = Hold(call, ending, os.path.join(scratch, "gs%d" % index))
                migration_killed_at(self, node, hold, "w")
                self.assertTrue(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating")))
                if index == 2:
                    os.makedirs(moved)
                    shutil.move(os.path.join(wallets, "w_watchonly"), moved)
                entry = listed(wallets, moved)
                with open(os.path.join(datadir, "regtest", "settings.json"), "w") as f:
                    json.dump({"wallet": [entry]}, f)
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                self.assertEqual(rpc.call("listwallets"), [])
                if index < 2:
                    self.assertIn("Start-up wallet %s was begun by an interrupted migration of wallet w, which "
                                  "this start took back" % entry, node.stderr())
                else:
                    self.assertIn("Start-up wallet %s is skipped at this start. Wallet %s was begun by an "
                                  "interrupted migration of wallet w and is not loaded; loading wallet w takes "
                                  "that migration back." % (entry, entry), node.stderr())
                    outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
                    self.assertEqual(outcome[:2], ("error", -18), outcome)
                self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
                self.assertFalse(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating")))
                result = wr.outcome_on(rpc, "/", "migratewallet", "w")
                self.assertEqual(result[0], "ok", result)
                node.stop()

    def test_a_users_wallet_loaded_at_an_extras_name_is_told_by_the_calls_it_holds_up(self):
        """Killed once its watch-only wallet was made, the migration of w
        waits: the user put a wallet of their own at the extra's name, and
        the start-up list loads it. A take-back never unloads a loaded
        wallet, so loadwallet w and migratewallet w say so and how to go
        on (before, a load answered "Wallet corrupted" and a migration
        "already a descriptor wallet"); once it is unloaded, loading w takes
        the migration back, and the user's wallet is kept."""
        scratch = self.scratch()
        datadir = os.path.join(scratch, "held")
        wallets = os.path.join(datadir, "regtest", "wallets")
        original = write_legacy(os.path.join(wallets, "w"), "solvable")
        node = self.started_node([], datadir=datadir)
        mine = os.path.join(scratch, "mine")
        node.rpc().call("createwallet", mine)
        node.rpc().call("unloadwallet", mine)
        node.stop()
        migration_killed_at(self, node, Hold("mkdir", "w_solvables", os.path.join(scratch, "gu")), "w")
        extra = os.path.join(wallets, "w_watchonly")
        # The user's copy is made before the migration's file goes, so that
        # it is another file (not one given the freed file's number).
        os.makedirs(extra + ".new")
        shutil.copyfile(os.path.join(mine, "wallet.dat"), os.path.join(extra + ".new", "wallet.dat"))
        shutil.rmtree(extra)
        os.rename(extra + ".new", extra)
        users = identity(os.path.join(extra, "wallet.dat"))
        with open(os.path.join(datadir, "regtest", "settings.json"), "w") as f:
            json.dump({"wallet": ["w_watchonly"]}, f)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(rpc.call("listwallets"), ["w_watchonly"])
        refusal = ("The interrupted migration of wallet w was not taken back: a wallet w_watchonly is loaded at the "
                   "name of that migration's extra (it may be another wallet: a take-back never unloads or removes a "
                   "loaded wallet, whoever made it). Unload wallet w_watchonly, then load wallet w again to take the "
                   "migration back.")
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w"), ("error", -4, "Wallet loading failed. " + refusal))
        self.assertEqual(wr.outcome_on(rpc, "/", "migratewallet", "w"), ("error", -4, "Error: " + refusal))
        self.assertTrue(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating")))
        rpc.call("unloadwallet", "w_watchonly")
        outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
        self.assertEqual(outcome[:2], ("error", -18), outcome)
        self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
        # The user's wallet (loaded, so written in) stays where they put it.
        self.assertEqual(identity(os.path.join(extra, "wallet.dat")), users)
        node.stop()

    def test_a_take_back_removes_nothing_through_a_link_at_an_extras_name(self):
        """Killed once its watch-only wallet was made, the migration's extra
        folder is moved elsewhere (another node's wallets folder, say) and a
        link left at its name. The take-back (at the start, the list naming
        the extra, or at a load of w) gives w its legacy bytes back and
        removes nothing where the link leads: those files are kept byte for
        byte."""
        scratch = self.scratch()
        for index, by_start in enumerate((True, False)):
            with self.subTest(by_start=by_start):
                datadir = os.path.join(scratch, "linked%d" % index)
                wallets = os.path.join(datadir, "regtest", "wallets")
                original = write_legacy(os.path.join(wallets, "w"), "solvable")
                node = self.started_node([], datadir=datadir)
                node.stop()
                migration_killed_at(self, node, Hold("mkdir", "w_solvables", os.path.join(scratch, "gl%d" % index)),
                                    "w")
                elsewhere = os.path.join(scratch, "elsewhere%d" % index)
                os.makedirs(elsewhere)
                extra = os.path.join(wallets, "w_watchonly")
                shutil.move(extra, elsewhere)
                os.symlink(os.path.join(elsewhere, "w_watchonly"), extra)
                kept = {name: read(os.path.join(elsewhere, "w_watchonly", name))
                        for name in os.listdir(os.path.join(elsewhere, "w_watchonly"))}
                if by_start:
                    with open(os.path.join(datadir, "regtest", "settings.json"), "w") as f:
                        json.dump({"wallet": ["w_watchonly"]}, f)
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                if not by_start:
                    outcome = wr.outcome_on(rpc, "/", "loadwallet", "w")
                    self.assertEqual(outcome[:2], ("error", -18), outcome)
                self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
                self.assertTrue(any("Not removing wallet w_watchonly, begun by an interrupted migration: %s is a link"
                                    % extra in line for line in node.log_lines()))
                self.assertEqual({name: read(os.path.join(elsewhere, "w_watchonly", name))
                                  for name in os.listdir(os.path.join(elsewhere, "w_watchonly"))}, kept)
                node.stop()

    def test_a_creation_at_the_name_a_killed_migration_began_waits_for_its_take_back(self):
        """Killed as the watch-only wallet's file was made (its identity
        recorded, the file still empty); the user then asks for a wallet of
        that name. A wallet made there would be taken for the migration's, so
        the creation is refused and touches nothing; every later look at the
        migrated wallet takes the migration back: after loadwallet or a
        start-up with -wallet the creation makes a wallet of the user's own,
        and migratewallet completes the migration."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        rows = ["loadwallet", "migratewallet", "start-up"]
        names = ["c%d" % index for index in range(len(rows))]
        original = {name: write_legacy(os.path.join(wallets, name), "solvable") for name in names}
        node = self.started_node(["-walletdir=" + wallets])
        for name, recovery in zip(names, rows):
            with self.subTest(recovery=recovery):
                folder = os.path.join(wallets, name)
                created = name + "_watchonly"
                file = os.path.join(wallets, created, "wallet.dat")
                node.stop()
                # The first open of the new file, still empty.
                hold = Hold("open", file, os.path.join(scratch, "gate-" + name), after=1)
                migration_killed_at(self, node, hold, name)
                self.assertEqual(os.path.getsize(file), 0)
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                begun = identity(file)
                outcome = wr.outcome_on(rpc, "/", "createwallet", created)
                self.assertEqual(outcome[0], "error", outcome)
                self.assertIn('Cannot create the wallet "%s": an interrupted migration of wallet %s began a '
                              "wallet of that name" % (created, name), outcome[2])
                self.assertIn("Load wallet %s first" % name, outcome[2])
                # Nothing was made: the file the migration began is as it was.
                self.assertEqual(identity(file), begun)
                self.assertEqual(os.path.getsize(file), 0)
                self.assertNotIn(created, rpc.call("listwallets"))
                if recovery == "start-up":
                    node.stop()
                    node.start(["-wallet=" + name])
                    node.wait_until_ready()
                    rpc = node.rpc()
                elif recovery == "migratewallet":
                    # The other way out: migrating again takes the killed
                    # migration back and completes, its watch-only wallet at
                    # that name.
                    outcome = wr.outcome_on(rpc, "/", recovery, name)
                    self.assertEqual(outcome[0], "ok", outcome)
                    self.assertEqual(outcome[1]["watchonly_name"], created)
                    self.assertIn(created, rpc.call("listwallets"))
                    for loaded in (name, created, name + "_solvables"):
                        if loaded in rpc.call("listwallets"):
                            rpc.call("unloadwallet", loaded)
                    continue
                else:
                    outcome = wr.outcome_on(rpc, "/", recovery, name)
                    self.assertEqual(outcome[0], "error", outcome)
                # The migration is taken back: the legacy file is in place.
                self.assertEqual(read(os.path.join(folder, "wallet.dat")), original[name])
                # The way out the refusal gave works: the wallet is made now.
                rpc.call("createwallet", created)
                address = on(rpc, created, "getnewaddress")
                self.assertTrue(on(rpc, created, "getaddressinfo", address)["ismine"])
                rpc.call("unloadwallet", created)

    def test_a_second_node_refused_an_extra_as_the_migration_opens_it_to_load_it(self):
        """The migration has committed and opens its watch-only wallet to
        load it, while a second node sharing the wallet directory loads that
        wallet: the second node is told that the migration runs, and the
        migration loads its three wallets."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        write_legacy(os.path.join(wallets, "w"), "solvable")
        migrating = self.new_node(["-walletdir=" + wallets])
        other = self.started_node(["-walletdir=" + wallets])
        hold = Hold("open", os.path.join(wallets, "w_watchonly", "wallet.dat"), os.path.join(scratch, "gate"),
                    after=2)
        hold.start(migrating)
        rpc, rpc_other = migrating.rpc(), other.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "w"))
        hold.wait_held()
        try:
            refused = wr.outcome_on(rpc_other, "/", "loadwallet", "w_watchonly")
        finally:
            hold.release()
        self.assertEqual(refused[0], "error", refused)
        self.assertIn("a migration of wallet w is running", refused[2])
        outcome = migration.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(sorted(rpc.call("listwallets")), ["w", "w_solvables", "w_watchonly"])
        migrating.stop()
        other.stop()

    def test_a_second_node_loading_a_wallet_of_the_migration_before_its_reload(self):
        """The migration has committed and is held before it loads its
        wallets again, while a second node sharing the wallet directory
        loads the migrated wallet, as the reload looks at its name: nothing
        is rolled back, the reply says the wallet was migrated and which
        load failed, every file the migration made stays, and the wallet the
        second node loaded keeps the address it handed out."""
        # (the wallet the second node loads, the held call, the end of the
        # held path, how many such calls go first).
        rows = [("w", "open", os.path.join("w", "wallet.dat.migrating"), 0)]
        for loaded, call, ending, after in rows:
            with self.subTest(loaded=loaded):
                scratch = self.scratch()
                wallets = os.path.join(scratch, "wallets")
                original = write_legacy(os.path.join(wallets, "w"), "solvable")
                migrating = self.new_node(["-walletdir=" + wallets])
                other = self.started_node(["-walletdir=" + wallets])
                hold = Hold(call, os.path.join(wallets, ending), os.path.join(scratch, "gate"), after=after)
                hold.start(migrating)
                rpc, rpc_other = migrating.rpc(), other.rpc()
                migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "w"))
                hold.wait_held()
                self.assertEqual(rpc_other.call("loadwallet", loaded)["name"], loaded)
                address = on(rpc_other, loaded, "getnewaddress") if loaded == "w" else None
                hold.release()
                outcome = migration.result()

                self.assertEqual(outcome[:2], ("error", -4), outcome)
                (backup,) = glob.glob(os.path.join(wallets, "w_*.legacy.bak"))
                self.assertTrue(outcome[2].startswith(
                    "Wallet w was migrated (its backup is %s), but loading the migrated wallets failed; nothing "
                    "was rolled back. Wallet %s: " % (backup, loaded)), outcome)
                self.assertTrue(outcome[2].endswith(" Load them with loadwallet once the cause is removed."),
                                outcome)
                self.assertEqual(read(backup), original)
                for wallet in ("w", "w_watchonly", "w_solvables"):
                    self.assertEqual(read(os.path.join(wallets, wallet, "wallet.dat"))[:16], SQLITE_MAGIC, wallet)
                self.assertEqual([f for f in os.listdir(os.path.join(wallets, "w")) if ".migrating" in f], [])
                self.assertEqual(sorted(rpc.call("listwallets")),
                                 sorted({"w", "w_watchonly", "w_solvables"} - {loaded}))
                rpc_other.call("unloadwallet", loaded)
                self.assertEqual(rpc.call("loadwallet", loaded)["name"], loaded)
                if address:
                    self.assertTrue(on(rpc, "w", "getaddressinfo", address)["ismine"])
                # Done: the next migration of the name finds a descriptor
                # wallet.
                rpc.call("unloadwallet", "w")
                self.assertEqual(wr.outcome_on(rpc, "/", "migratewallet", "w"), ALREADY_DESCRIPTOR)
                migrating.stop()
                other.stop()

    def test_a_second_node_holding_an_extra_wallet_of_a_migration_taken_back(self):
        """A migration that fails before its commit is held as its rollback
        is about to remove the watch-only wallet, while a second node
        sharing the directory loads that wallet: the rollback gives the
        legacy wallet back and keeps its record of the wallet it could not
        remove; a migration meanwhile is refused before anything changes,
        naming that wallet and what to do; once the second node lets it go,
        the next look at the name removes it and nothing of the migration is
        left."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        original = write_legacy(os.path.join(wallets, "w"), "solvable", "unidentified")
        migrating = self.new_node(["-walletdir=" + wallets])
        other = self.started_node(["-walletdir=" + wallets])
        # The watch-only wallet's file is opened at its creation, by the
        # database, and then by the rollback's removal.
        hold = Hold("open", os.path.join(wallets, "w_watchonly", "wallet.dat"), os.path.join(scratch, "gate"),
                    after=2)
        hold.start(migrating)
        rpc, rpc_other = migrating.rpc(), other.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "w"))
        hold.wait_held()
        self.assertEqual(rpc_other.call("loadwallet", "w_watchonly")["name"], "w_watchonly")
        hold.release()
        failed = migration.result()
        self.assertEqual(failed[:2], ("error", -4), failed)
        self.assertIn("cannot be identified to belong to migrated wallets", failed[2])
        self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
        self.assertTrue(os.path.exists(os.path.join(wallets, "w", "wallet.dat.migrating.record")))

        backups = sorted(glob.glob(os.path.join(wallets, "*.legacy.bak")))
        self.assertEqual(wr.outcome_on(rpc, "/", "migratewallet", "w"), (
            "error", -4, "Error: An earlier migration of wallet w was taken back, but its wallets w_watchonly are "
            "still in use (loaded by another process sharing the wallets directory, say) and were not removed; "
            "nothing was changed. Unload them there, then migrate again."))
        self.assertEqual(sorted(glob.glob(os.path.join(wallets, "*.legacy.bak"))), backups)
        self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)

        rpc_other.call("unloadwallet", "w_watchonly")
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w")[:2], ("error", -18))
        self.assertFalse(os.path.exists(os.path.join(wallets, "w_watchonly")))
        self.assertFalse(os.path.exists(os.path.join(wallets, "w_solvables")))
        self.assertEqual(os.listdir(os.path.join(wallets, "w")), ["wallet.dat"])
        self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
        migrating.stop()
        other.stop()

    def test_a_name_the_migration_cannot_take(self):
        """A wallet of the watch-only wallet's name that the migration did
        not make is never touched: the migration gives the legacy wallet
        back and names the wallet in its way and what to do; once it is
        moved the migration succeeds."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        original = write_legacy(os.path.join(wallets, "s"), "solvable")
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        rpc.call("createwallet", "s_watchonly")
        address = on(rpc, "s_watchonly", "getnewaddress")
        rpc.call("unloadwallet", "s_watchonly")
        theirs = os.path.join(wallets, "s_watchonly", "wallet.dat")
        before = identity(theirs)

        outcome = wr.outcome_on(rpc, "/", "migratewallet", "s")
        self.assertEqual(outcome[:2], ("error", -4), outcome)
        self.assertTrue(outcome[2].startswith(
            "Wallet file creation failed: Failed to create database path '%s'. Database already exists. The "
            "wallet s_watchonly there was not made by this migration and is left as it is; the migration needs "
            "its name for a wallet of its own. Move that wallet out of the wallets directory (or rename its "
            "folder), then migrate again." % os.path.join(wallets, "s_watchonly")), outcome)
        self.assertEqual(read(os.path.join(wallets, "s", "wallet.dat")), original)
        self.assertEqual(identity(theirs), before)
        self.assertEqual(rpc.call("loadwallet", "s_watchonly")["name"], "s_watchonly")
        self.assertTrue(on(rpc, "s_watchonly", "getaddressinfo", address)["ismine"])
        rpc.call("unloadwallet", "s_watchonly")
        os.rename(os.path.join(wallets, "s_watchonly"), os.path.join(wallets, "kept"))
        migrated = wr.outcome_on(rpc, "/", "migratewallet", "s")
        self.assertEqual(migrated[0], "ok", migrated)
        self.assertEqual(migrated[1]["watchonly_name"], "s_watchonly")

        node.stop()

    def test_an_entry_in_the_way_in_the_users_folder_is_named_with_that_folder(self):
        """A wallet migrated by its absolute path makes its extra wallets
        beside it, in the user's folder: an entry in their way there is
        left as it is, and the refusal asks to move it out of that folder,
        not out of the wallets directory it is not in."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(wallets)
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        rows = [("a folder of notes", "move that entry out of the folder '%s' it is in (or rename it)"),
                ("a wallet of the user's", "Move that wallet out of the folder '%s' it is in (or rename its folder)"),
                ("a link", "Remove the link (or move it out of the folder '%s' it is in)")]
        for index, (entry, text) in enumerate(rows):
            with self.subTest(entry=entry):
                folder = os.path.join(scratch, "home%d" % index)
                original = write_legacy(os.path.join(folder, "w"), "solvable")
                in_the_way = os.path.join(folder, "w_watchonly")
                if entry == "a folder of notes":
                    os.makedirs(in_the_way)
                    with open(os.path.join(in_the_way, "notes.txt"), "w") as out:
                        out.write("mine\n")
                elif entry == "a wallet of the user's":
                    rpc.call("createwallet", in_the_way)
                    rpc.call("unloadwallet", in_the_way)
                else:
                    os.makedirs(os.path.join(scratch, "target%d" % index))
                    os.symlink(os.path.join(scratch, "target%d" % index), in_the_way)
                kept = sorted(os.listdir(in_the_way))
                outcome = wr.outcome_on(rpc, "/", "migratewallet", os.path.join(folder, "w"))
                self.assertEqual(outcome[:2], ("error", -4), outcome)
                self.assertIn(text % folder, outcome[2])
                self.assertNotIn("wallets directory", outcome[2])
                self.assertEqual(read(os.path.join(folder, "w", "wallet.dat")), original)
                self.assertEqual(sorted(os.listdir(in_the_way)), kept)
        node.stop()

    def test_a_full_disk_under_the_solvables_wallet_names_that_wallet_and_the_cause(self):
        """Writes to the solvables wallet's folder that fail for a full disk
        (past its making, at its mark or its first records): the answer
        names that wallet, not the watch-only one, with the cause, and the
        legacy wallet is given back as it was."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        for after in (16, 21):
            with self.subTest(after=after):
                name = "f%d" % after
                original = write_legacy(os.path.join(wallets, name), "solvable")
                node = self.new_node(["-walletdir=" + wallets])
                start_with_fault(node, "fail-write:/%s_solvables/:%d" % (name, after))
                outcome = wr.outcome_on(node.rpc(), "/", "migratewallet", name)
                self.assertEqual(outcome, (
                    "error", -4,
                    "Error: Failed to create new wallet %s_solvables: the migration's mark in its file '%s' could "
                    "not be written (No space left on device (28))."
                    % (name, os.path.join(wallets, name + "_solvables", "wallet.dat"))))
                self.assertEqual(read(os.path.join(wallets, name, "wallet.dat")), original)
                node.stop()

    def test_a_full_disk_under_the_new_database_names_its_file_and_the_cause(self):
        """Writes to the migrated wallet's new database (or the migration's
        record beside it) that fail for a full disk as the legacy records are
        written or committed, or as the extra wallets begun are recorded:
        the answer names that file (as the user knows it, not through a
        descriptor) and the cause, and the legacy wallet is given back as it
        was."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        # (where the writes fail, after how many, the answer): the fault on
        # the wallet's folder, or on it and its extra wallets' folders.
        full = "No space left on device (28)"
        rows = [("/%s/", 16, "Error: Unable to write a record to the SQLite database '{file}' (%s)" % full),
                ("/%s/", 21, "Error: Unable to commit the SQLite database '{file}' (%s)" % full),
                ("/wallets/%s", 40, "Error: Failed to create new wallet {name}_watchonly: the migration's mark "
                 "naming it in the new database '{file}' could not be written (%s)." % full),
                ("/wallets/%s", 54, "Error: Failed to create new wallet {name}_watchonly: the migration's record "
                 "of it in the folder '{folder}' could not be written (%s)." % full)]
        for where, after, text in rows:
            with self.subTest(where=where, after=after):
                name = "d%d" % after
                original = write_legacy(os.path.join(wallets, name), "solvable")
                node = self.new_node(["-walletdir=" + wallets])
                start_with_fault(node, "fail-write:%s:%d" % (where % name, after))
                folder = os.path.join(wallets, name)
                self.assertEqual(wr.outcome_on(node.rpc(), "/", "migratewallet", name), (
                    "error", -4, text.format(name=name, folder=folder, file=os.path.join(folder, "wallet.dat"))))
                self.assertEqual(read(os.path.join(wallets, name, "wallet.dat")), original)
                node.stop()

    def test_a_linked_wallet_file_is_refused_as_a_link(self):
        """A wallet file that is a link is refused before anything changes,
        with a text that says so and what to do."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        outside = write_legacy(os.path.join(scratch, "outside"))
        os.makedirs(os.path.join(wallets, "lnk"))
        os.symlink(os.path.join(scratch, "outside", "wallet.dat"), os.path.join(wallets, "lnk", "wallet.dat"))
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        link = os.path.join(wallets, "lnk", "wallet.dat")
        self.assertEqual(wr.outcome_on(rpc, "/", "migratewallet", "lnk"), (
            "error", -4, "Error: The wallet file %s is a symbolic link (to %s); a migration replaces the wallet "
            "file where it lies and follows no link, so nothing was changed. Move the file the link reaches to "
            "the link's place (instead of the link), then migrate again." % (
                link, os.path.join(scratch, "outside", "wallet.dat"))))
        self.assertEqual(os.listdir(os.path.join(wallets, "lnk")), ["wallet.dat"])
        self.assertTrue(os.path.islink(link))
        self.assertEqual(read(os.path.join(scratch, "outside", "wallet.dat")), outside)
        # No backup either.
        self.assertEqual([f for f in os.listdir(wallets) if f != "lnk"], [])
        node.stop()

    def test_an_entry_of_the_record_without_a_file_identity_is_settled_once(self):
        """A record of a taken back migration naming an extra wallet without
        its file's identity (as one written before the identity was recorded
        ahead of the file's first write) while a wallet with content is
        under that name: that wallet is not the migration's; it stays, one
        warning says so, the record goes, and later loads say nothing."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        original = write_legacy(os.path.join(wallets, "z"))
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        rpc.call("createwallet", "z_watchonly")
        address = on(rpc, "z_watchonly", "getnewaddress")
        rpc.call("unloadwallet", "z_watchonly")
        theirs = os.path.join(wallets, "z_watchonly", "wallet.dat")
        before = identity(theirs)
        record = os.path.join(wallets, "z", "wallet.dat.migrating.record")
        name = b"z_watchonly"
        # The record's magic, version 3, no legacy identity, no backup
        # copy, being taken back, one extra of zero identity, its start-up
        # choice.
        with open(record, "wb") as f:
            f.write(b"\x7fwallet migration record\n" + bytes([3]) + bytes(16) + bytes([0]) + bytes(16)
                    + bytes([1, 1, len(name)]) + name + bytes(16) + bytes([1]))

        for look in range(3):
            with self.subTest(look=look):
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "z")[:2], ("error", -18))
                warned = [line for line in node.log_lines() if "Not removing" in line and "z_watchonly" in line]
                self.assertEqual(len(warned), 1, warned)
                self.assertFalse(os.path.exists(record))
                self.assertEqual(identity(theirs), before)
                self.assertEqual(read(os.path.join(wallets, "z", "wallet.dat")), original)
        self.assertEqual(rpc.call("loadwallet", "z_watchonly")["name"], "z_watchonly")
        self.assertTrue(on(rpc, "z_watchonly", "getaddressinfo", address)["ismine"])
        node.stop()

    def test_a_migration_killed_at_a_file_it_writes_leaves_nothing_unknown(self):
        """Killed at each of its writes that a kill used to leave behind
        something no later call knew: as the watch-only wallet's file gets
        its identity in the record (the file then still empty), as the
        record's new text is given its name (its temporary left), as the
        backup copy is given its name (a whole copy of the legacy file left
        under a temporary name), and as the commit's start-up choice is
        written. Recovered by loadwallet, migratewallet or start-up with
        -wallet: the migration's temporaries are gone (a file that merely
        looks like one stays), a migration killed before its commit is taken
        back without a warning left for later loads and migrates again with
        everything, and one killed after its commit has its extra wallets
        loaded, listed for start-up and named in the load's warning."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        # (the kill point, the held call, the end of the held path given the
        # wallet's folder, how many such calls go first, whether the
        # migration had committed, the extra wallets not loaded before the
        # kill).
        points = [
            # The record is begun before the legacy file is set aside, and
            # names the extra before its folder.
            ("the watch-only file recorded", "name", lambda folder: os.path.join(folder, "wallet.dat.migrating.record"),
             2, False, ["_watchonly", "_solvables"]),
            ("the backup named", "name", lambda folder: ".legacy.bak", 0, False, ["_watchonly", "_solvables"]),
            # The start-up writes the settings once before any call.
            ("the start-up choice written", "name", lambda folder: "settings.json", 1, True,
             ["_watchonly", "_solvables"]),
            # The solvables wallet's load, after the watch-only wallet was
            # loaded and listed for start-up: only the solvables wallet is
            # one the node stopped before.
            ("the solvables wallet loaded", "open", lambda folder: folder + "_solvables/wallet.dat", 2, True,
             ["_solvables"]),
        ]
        rows = [(point, recovery) for point in points for recovery in ("loadwallet", "migratewallet", "start-up")]
        names = ["t%d" % index for index in range(len(rows))]
        original = {name: write_legacy(os.path.join(wallets, name), "solvable") for name in ["reference"] + names}
        # Names only a migration of another wallet could have made, or that
        # no migration makes: never removed.
        foreign = [os.path.join(wallets, ".other_1800000000.legacy.bak.0123456789abcdef.tmp"),
                   os.path.join(wallets, ".t0_1800000000.legacy.bak.tmp")]
        for path in foreign:
            with open(path, "wb") as f:
                f.write(b"not the migration's")
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        reference = rpc.call("migratewallet", "reference")
        kinds = ["wallet_name", "watchonly_name", "solvables_name"]
        expected = [holdings(rpc, reference[kind]) for kind in kinds]
        for kind in kinds:
            rpc.call("unloadwallet", reference[kind], False)

        for name, ((point, call, ending, after, committed, not_loaded), recovery) in zip(names, rows):
            with self.subTest(killed_at=point, recovery=recovery):
                folder = os.path.join(wallets, name)
                extras = [name + "_watchonly", name + "_solvables"]
                node.stop()
                hold = Hold(call, ending(folder), os.path.join(scratch, "gate-" + name), after=after)
                migration_killed_at(self, node, hold, name)
                if committed:
                    self.assertEqual(read(os.path.join(folder, "wallet.dat"))[:16], SQLITE_MAGIC)
                else:
                    # The kill left a temporary of the migration's.
                    left = [entry for entry in os.listdir(folder) + os.listdir(wallets)
                            if ".tmp" in entry and os.path.join(wallets, entry) not in foreign]
                    self.assertTrue(left, point)

                node.start(["-wallet=" + name] if recovery == "start-up" else [])
                node.wait_until_ready()
                rpc = node.rpc()
                first = wr.outcome_on(rpc, "/", recovery, name) if recovery != "start-up" else None
                # The log names each file by its path, never by the folder's
                # descriptor the steps reached it through.
                self.assertEqual([line for line in node.log_lines() if "/proc/self/fd" in line], [])
                # The temporaries of the killed run are gone; the others stay.
                self.assertEqual([entry for entry in os.listdir(folder) if ".tmp" in entry], [])
                self.assertEqual(sorted(os.path.join(wallets, entry) for entry in os.listdir(wallets)
                                        if entry.endswith(".tmp")), sorted(foreign))
                if committed:
                    # The extra wallets are named with the way to load them,
                    # and loaded and listed for start-up as the migration
                    # would have,
                    # once the wallet's own load (by a call, or by the start
                    # naming it) succeeded; a completion without that load (a
                    # migration refused, a start that completes it for a
                    # listed extra before a call) lists none.
                    # A start whose start-up list names an extra loaded
                    # before the stop completes the migration first, and the
                    # record keeps naming the extra it did not load: the
                    # call's own look completes it again.
                    started_first = len(not_loaded) < len(extras) and recovery != "start-up"
                    told_listed = recovery == "start-up" or (recovery == "loadwallet" and not started_first)
                    listed = recovery in ("start-up", "loadwallet")
                    shown = ", ".join(name + suffix for suffix in not_loaded)
                    warning = ("Migration of wallet %s had completed, but the node stopped before its wallets %s "
                               "were loaded%s"
                               % (name, shown, "; they are loaded now and listed for start-up." if told_listed
                                  else ". Load them with loadwallet."))
                    if recovery == "loadwallet":
                        self.assertEqual(first[0], "ok", first)
                        self.assertIn("Migration of wallet %s had completed, but the node stopped before its wallets "
                                      "%s were loaded; they are loaded now and listed for start-up." % (name, shown),
                                      first[1].get("warnings", []))
                    elif recovery == "migratewallet":
                        # The call that completed it says so, with the way
                        # to load the other wallets.
                        self.assertEqual(first[:2], ALREADY_DESCRIPTOR[:2], first)
                        self.assertTrue(first[2].startswith(ALREADY_DESCRIPTOR[2] + ": "), first)
                        self.assertIn("Migration of wallet %s had completed, but the node stopped before its wallets "
                                      "%s were loaded. Load them with loadwallet." % (name, shown), first[2])
                    # Told once by each look that completed it, in the log too.
                    told = [line for line in node.log_lines()
                            if "Migration of wallet %s had completed, but" % name in line]
                    self.assertEqual(len(told), 2 if started_first else 1, told)
                    self.assertIn(warning, told[0], point)
                    # The record goes once every extra has loaded: a
                    # migratewallet loads none, so it stays until they do.
                    record = os.path.join(folder, "wallet.dat.migrating.record")
                    self.assertEqual(os.path.exists(record), recovery == "migratewallet")
                    # The legacy file set aside goes as an uninterrupted
                    # migration's does, told in the log; its backup keeps it.
                    aside = os.path.join(folder, "wallet.dat.migrating")
                    self.assertFalse(os.path.exists(aside), point)
                    self.assertTrue([line for line in node.log_lines() if "Removed %s, the legacy file the "
                                     "completed migration of wallet %s had set aside" % (aside, name) in line])
                    backups = [entry for entry in os.listdir(wallets)
                               if entry.startswith(name + "_") and entry.endswith(".legacy.bak")]
                    self.assertEqual([read(os.path.join(wallets, entry)) for entry in backups], [original[name]])
                    node.stop()
                    node.start()
                    node.wait_until_ready()
                    rpc = node.rpc()
                    loaded_before = [name + suffix for suffix in ("_watchonly", "_solvables")
                                     if suffix not in not_loaded]
                    self.assertEqual(sorted(w for w in rpc.call("listwallets") if w.startswith(name + "_")),
                                     sorted(extras if listed else loaded_before))
                    for extra in extras:
                        if extra not in rpc.call("listwallets"):
                            rpc.call("loadwallet", extra)
                    # Every extra loaded: the record is gone.
                    self.assertFalse(os.path.exists(record))
                    if name not in rpc.call("listwallets"):
                        rpc.call("loadwallet", name)
                    self.assertEqual([holdings(rpc, wallet) for wallet in [name] + extras], expected)
                else:
                    if recovery == "migratewallet":
                        result = first
                    else:
                        if recovery == "loadwallet":
                            self.assertEqual(first[:2], ("error", -18), first)
                        # Nothing of the killed run is left, and no warning
                        # of it comes back at the next look.
                        self.assertEqual(read(os.path.join(folder, "wallet.dat")), original[name])
                        for extra in extras:
                            self.assertFalse(os.path.exists(os.path.join(wallets, extra)), extra)
                        self.assertFalse(os.path.exists(os.path.join(folder, "wallet.dat.migrating.record")))
                        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", name)[:2], ("error", -18))
                        self.assertFalse([line for line in node.log_lines() if "Not removing" in line])
                        result = wr.outcome_on(rpc, "/", "migratewallet", name)
                    self.assertEqual(result[0], "ok", result)
                    self.assertEqual([result[1].get(kind) for kind in kinds], [name] + extras)
                    self.assertEqual([holdings(rpc, wallet) for wallet in [name] + extras], expected)
                    self.assertEqual(read(result[1]["backup_path"]), original[name])
                for wallet in [name] + extras:
                    if wallet in rpc.call("listwallets"):
                        rpc.call("unloadwallet", wallet, False)
        for path in foreign:
            self.assertEqual(read(path), b"not the migration's")


    def refused_at_extra(self, rpc, method, name, *rest, running=False):
        """`method name …` on `rpc`, which must be refused as a creation at
        the name of a migration's extra wallet: one interrupted, or one that
        runs (told to wait for it)."""
        outcome = wr.outcome_on(rpc, "/", method, name, *rest)
        self.assertEqual(outcome[0], "error", (method, name, outcome))
        told = "a migration of wallet " if running else "an interrupted migration of wallet "
        self.assertIn('Cannot create the wallet "%s": %s' % (name, told), outcome[2])
        if running:
            self.assertIn(" is running (in this node or in another sharing its wallets folder)", outcome[2])
            self.assertIn("Wait for that migration to finish", outcome[2])
        self.assertIn("Nothing was made.", outcome[2])

    def test_no_wallet_is_made_at_a_killed_migrations_extra_name_by_any_node_or_spelling(self):
        """A migration in X is killed as it makes the solvables wallet's
        folder (its note and its record name it). A second node with a data
        folder of its own, by X's path or through a link to X, and a third
        sharing X, by name, can
        neither create nor restore a wallet there: it would be taken for the
        migration's and keep the migration from being taken back. Then the
        first node's load takes the migration back and its migration
        completes with every wallet."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "X")
        extra = os.path.join(wallets, "w_solvables")
        original = write_legacy(os.path.join(wallets, "w"), "solvable")
        migrating = self.new_node(["-walletdir=" + wallets])
        migration_killed_at(self, migrating, Hold("mkdir", os.sep + "w_solvables", os.path.join(scratch, "gate")),
                            "w")
        self.assertTrue(os.path.exists(os.path.join(wallets, ".w_solvables.migration-extra")))
        other = self.started_node()
        sharing = self.started_node(["-walletdir=" + wallets])
        rpc_other, rpc_sharing = other.rpc(), sharing.rpc()
        rpc_other.call("createwallet", "mine")
        backup = os.path.join(scratch, "mine.bak")
        on(rpc_other, "mine", "backupwallet", backup)
        self.refused_at_extra(rpc_other, "createwallet", extra)
        self.refused_at_extra(rpc_other, "restorewallet", extra, backup)
        # Through a link to X, as through X.
        link = os.path.join(scratch, "link")
        os.symlink(wallets, link)
        self.refused_at_extra(rpc_other, "createwallet", os.path.join(link, "w_solvables"))
        self.refused_at_extra(rpc_other, "restorewallet", os.path.join(link, "w_solvables"), backup)
        self.refused_at_extra(rpc_sharing, "restorewallet", "w_solvables", backup)
        self.refused_at_extra(rpc_sharing, "createwallet", "w_solvables")
        self.assertFalse(os.path.exists(os.path.join(extra, "wallet.dat")))
        other.stop()
        sharing.stop()

        migrating.start()
        migrating.wait_until_ready()
        rpc = migrating.rpc()
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w")[0], "error")
        self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
        outcome = wr.outcome_on(rpc, "/", "migratewallet", "w")
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(outcome[1]["solvables_name"], "w_solvables")
        migrating.stop()

    def test_no_wallet_is_made_at_a_running_migrations_extra_name(self):
        """A migration is held as it makes the solvables wallet's folder.
        Meanwhile neither the migrating node itself by name nor another node
        by the path makes a wallet there; released, the migration completes
        with every wallet."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "X")
        extra = os.path.join(wallets, "w_solvables")
        write_legacy(os.path.join(wallets, "w"), "solvable")
        migrating = self.new_node(["-walletdir=" + wallets])
        other = self.started_node()
        rpc_other = other.rpc()
        rpc_other.call("createwallet", "mine")
        backup = os.path.join(scratch, "mine.bak")
        on(rpc_other, "mine", "backupwallet", backup)
        hold = Hold("mkdir", os.sep + "w_solvables", os.path.join(scratch, "gate"))
        hold.start(migrating)
        rpc = migrating.rpc()
        migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", "w"))
        hold.wait_held()
        try:
            self.refused_at_extra(rpc, "restorewallet", "w_solvables", backup, running=True)
            self.refused_at_extra(rpc_other, "createwallet", extra, running=True)
            self.refused_at_extra(rpc_other, "restorewallet", extra, backup, running=True)
        finally:
            hold.release()
        outcome = migration.result()
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertEqual(outcome[1]["solvables_name"], "w_solvables")
        self.assertEqual(sorted(rpc.call("listwallets")), ["w", "w_solvables", "w_watchonly"])
        migrating.stop()
        other.stop()


if __name__ == "__main__":
    unittest.main()
