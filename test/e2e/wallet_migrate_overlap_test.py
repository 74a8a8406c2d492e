"""Migrations that overlap, held at chosen steps by the I/O library so that
they overlap the same way on every run:

- two wallets whose names end in the same component ("a/w" and "b/w")
  migrated within one second (the mock time holds the clock still), one
  held after its backup and its lock while the other migrates: each backup
  is a file of its own holding that wallet's bytes, and a migration that
  rolls back gives its wallet its own bytes back;
- two nodes sharing the wallet directory migrating one wallet, the second
  held after its read and backup (and then after its lock) while the first
  migrates to the end: the second gives up without touching the first's
  migrated wallet, which keeps its file and the address it handed out;
- a migration killed after its watch-only and solvables wallets began, and
  a taking back of it killed in turn, recovered by loadwallet,
  migratewallet, start-up with -wallet or restorewallet and a load: the
  next migratewallet succeeds with everything, and nothing of the killed
  run is left loaded or on disk.

Needs the I/O library and the legacy wallet writer."""

import glob
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import wallet_rpc_test as wr
from framework.deadline import deadline_after
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_holds
from framework.testcase import NodeTestCase
from wallet_create_race_test import InBackground
from wallet_files_test import on
from wallet_migrate_race_test import SQLITE_MAGIC, holdings, outcome_until_killed, read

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
        for stall in ("after its read and backup", "after its lock"):
            with self.subTest(stall=stall):
                scratch = self.scratch()
                wallets = os.path.join(scratch, "wallets")
                name = "w"
                write_legacy(os.path.join(wallets, name))
                legacy = os.path.join(wallets, name, "wallet.dat")
                first = self.started_node(["-walletdir=" + wallets])
                second = self.new_node(["-walletdir=" + wallets])
                # The second is held as it names its backup (the legacy file
                # read), and, in the second row, as it would set the file it
                # locked aside.
                holds = [Hold("name", ".legacy.bak", os.path.join(scratch, "read"))]
                if stall == "after its lock":
                    holds.append(Hold("name", os.path.join(wallets, name, "wallet.dat.migrating"),
                                      os.path.join(scratch, "locked")))
                start_with_holds(second, holds)
                rpc_a, rpc_b = first.rpc(), second.rpc()
                migration_b = InBackground(lambda: wr.outcome_on(rpc_b, "/", "migratewallet", name))
                holds[0].wait_held()

                migrated = rpc_a.call("migratewallet", name)
                self.assertEqual(migrated["wallet_name"], name)
                migrated_file = identity(legacy)
                address = on(rpc_a, name, "getnewaddress")
                rpc_a.call("generatetoaddress", 1, address)
                holds[0].release()
                if len(holds) > 1:
                    # Either the second gets as far as setting a file aside,
                    # or it has given up before.
                    deadline = deadline_after(300)
                    while not os.path.exists(holds[1].gate + ".held") and migration_b.thread.is_alive():
                        self.assertLess(time.monotonic(), deadline, "the second migration neither ended nor held")
                        time.sleep(0.05)
                    if os.path.exists(holds[1].gate + ".held"):
                        holds[1].release()
                outcome = migration_b.result()

                self.assertEqual(outcome, ALREADY_DESCRIPTOR)
                self.assertEqual(identity(legacy), migrated_file)
                self.assertEqual(read(legacy)[:16], SQLITE_MAGIC)
                self.assertFalse(os.path.exists(legacy + ".migrating"))
                rpc_a.call("unloadwallet", name)
                self.assertEqual(rpc_a.call("loadwallet", name)["name"], name)
                self.assertTrue(on(rpc_a, name, "getaddressinfo", address)["ismine"])
                self.assertGreater(on(rpc_a, name, "getbalances")["mine"]["immature"], 0)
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
                hold.start(node)
                rpc = node.rpc()
                migration = InBackground(lambda: outcome_until_killed(rpc, "migratewallet", name))
                hold.wait_held()
                node.send_signal(9)
                node.wait_for_exit()
                self.assertIsNone(migration.result())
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


if __name__ == "__main__":
    unittest.main()
