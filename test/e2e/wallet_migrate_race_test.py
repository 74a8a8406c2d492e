"""migratewallet racing a createwallet, restorewallet or loadwallet of the
same name, by one node or by a second node sharing the wallet directory.
The I/O library holds the migration at its opening of the wallet's folder,
right after it set the legacy file aside (the wallet file's name is free
then), while the other call runs, so that the calls overlap the same way on
every run. Inside one node a load is refused with "Wallet already
loading." and the migration then goes ahead. A creation or restore, in
the same node or a second one (which cannot see that claim), is refused
by the set-aside legacy file in the wallet's folder (a wallet made there
would keep the legacy file from its name), told that the migration runs
(its lock on that file shows it), and the migration goes ahead; so is a
load by the second node. Where the file system has neither hard links nor
an exclusive rename the set-aside file is a copy and nothing there shows
the migration runs: the call is refused as by a migration that runs or
was interrupted, and the
migration, which cannot write its records there, stops with the legacy
file whole under its aside name.
Needs the I/O library.

A migration SIGKILLed at a step held the same way (the legacy file set
aside, the storage copy committed, the watch-only wallet half made) is
undone at the next loadwallet or migratewallet of its name after the
restart: the migration then completes with everything the legacy wallet
held."""

import http.client
import os
import shutil
import signal
import tempfile
import unittest

import wallet_rpc_test as wr
from framework.io_fault import IO_FAULT_SHIM, Hold
from framework.testcase import NodeTestCase
from wallet_create_race_test import ALREADY_LOADING, InBackground
from wallet_files_test import on

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "legacy_wallet.dat")
SQLITE_MAGIC = b"SQLite format 3\x00"

# (the call racing the migration, whether the second node makes it, the
# fault of the migrating node's file system).
ROWS = [
    ("createwallet", False, None),
    ("restorewallet", False, None),
    ("loadwallet", False, None),
    ("createwallet", True, None),
    ("restorewallet", True, None),
    ("loadwallet", True, None),
    ("createwallet", True, "no-exclusive-rename"),
    ("restorewallet", True, "no-exclusive-rename"),
]


# (what the held call is, the end of the held path given the wallet's name):
# each a step of the migration at which it is killed.
# The migration opens the legacy file (looking whether another migration
# holds it, locking it, judging it, reading its records, checking the lock,
# copying it for the backup) eight times before the file is set aside; the next open of the wallet file's name is
# the new database's creation, in the folder reached at the start.
OPENS_BEFORE_SET_ASIDE = 8
# Without the exclusive rename the file is copied to its aside name: one
# open more.
OPENS_OF_A_COPY_ASIDE = 1

KILL_POINTS = [
    ("the legacy file set aside", "open", lambda name: os.path.join(os.sep + name, "wallet.dat"),
     OPENS_BEFORE_SET_ASIDE),
    ("the storage copy committed", "mkdir", lambda name: os.sep + name + "_watchonly", 0),
    ("the watch-only wallet in creation", "open",
     lambda name: os.path.join(name + "_watchonly", "wallet.dat-journal"), 0),
    # A wallet that is a single file: set aside beside the folder made in
    # its place.
    ("a single-file wallet set aside", "mkdir", lambda name: os.sep + name, 0),
]


def holdings(rpc, wallet):
    """The addresses (under every label) and transactions of `wallet`."""
    path = "/wallet/" + wallet
    addresses = sorted(address for label in wr.call_on(rpc, path, "listlabels")
                       for address in wr.call_on(rpc, path, "getaddressesbylabel", label))
    txids = sorted(tx["txid"] for tx in wr.call_on(rpc, path, "listtransactions", "*", 1000))
    return addresses, txids


def outcome_until_killed(rpc, method, *params):
    """The call's outcome, or None when the node is killed under it."""
    try:
        return wr.outcome_on(rpc, "/", method, *params)
    except (OSError, http.client.HTTPException):
        return None


def migration_killed_at(case, node, hold, name):
    """Starts `node` with `hold` armed, runs `migratewallet name` until the
    node is held at that call, and SIGKILLs it there: the call gets no
    answer."""
    hold.start(node)
    rpc = node.rpc()
    migration = InBackground(lambda: outcome_until_killed(rpc, "migratewallet", name))
    hold.wait_held()
    node.send_signal(9)
    node.wait_for_exit()
    case.assertIsNone(migration.result())


def loaded_of(rpc, name):
    """The wallets of `rpc` that a migration of `name` made (the watch-only
    wallets of earlier rows load at start-up)."""
    return [wallet for wallet in rpc.call("listwallets") if wallet == name or wallet.startswith(name + "_")]


def read(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
class WalletMigrateRaceTest(NodeTestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_migrace_")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_calls_racing_a_migration_of_their_wallet(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(wallets)
        other = self.started_node(["-walletdir=" + wallets])
        rpc_other = other.rpc()
        source = os.path.join(scratch, "source")
        rpc_other.call("createwallet", source)
        backup = os.path.join(scratch, "source.bak")
        self.assertIsNone(on(rpc_other, source, "backupwallet", backup))
        rpc_other.call("unloadwallet", source)
        migrating = self.new_node(["-walletdir=" + wallets])

        for index, (call, second_node, fault) in enumerate(ROWS):
            with self.subTest(call=call, second_node=second_node, fault=fault):
                name = "w%d" % index
                folder = os.path.join(wallets, name)
                legacy = os.path.join(folder, "wallet.dat")
                os.makedirs(folder)
                shutil.copyfile(FIXTURE, legacy)
                if migrating.process is not None:
                    migrating.stop()
                opens = OPENS_BEFORE_SET_ASIDE + (OPENS_OF_A_COPY_ASIDE if fault == "no-exclusive-rename" else 0)
                hold = Hold("open", legacy, os.path.join(scratch, "gate%d" % index), after=opens)
                hold.start(migrating, fault and "%s:%s" % (fault, wallets))
                rpc = migrating.rpc()
                rival = rpc_other if second_node else rpc

                migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", name))
                hold.wait_held()
                # The legacy file is set aside: the wallet file's name is free.
                self.assertEqual(sorted(os.listdir(folder)), ["wallet.dat.migrating", "wallet.dat.migrating.record"])
                params = {"createwallet": (name,), "restorewallet": (name, backup), "loadwallet": (name,)}[call]
                try:
                    raced = wr.outcome_on(rival, "/", call, *params)
                finally:
                    # Even a failed check lets the migration end: the next
                    # row stops the node, which waits for it.
                    hold.release()
                migrated = migration.result()

                if not second_node and call == "loadwallet":
                    self.assert_migrated(rpc, raced, ALREADY_LOADING, migrated, name, legacy)
                elif call == "loadwallet":
                    # The other node sees the migration's record and its
                    # lock on the set-aside legacy file: it is told to wait.
                    self.assert_migrated(rpc, raced, (
                        "error", -4, "Wallet loading failed. Error: A migration of wallet %s is running (in this node "
                        "or in another sharing its wallets folder), and holds its legacy wallet file; nothing was "
                        "changed here. Wait for that migration to finish: wallet %s is then a descriptor wallet (the "
                        "node that migrates loads it itself), or its legacy wallet again if that migration fails." %
                        (name, name)), migrated, name, legacy)
                    self.assertEqual(rpc_other.call("listwallets"), [])
                else:
                    what = call[:-len("wallet")]
                    code = -4 if what == "create" else -36
                    if fault is None:
                        # The migration's lock on the set-aside file tells
                        # that it runs.
                        refusal = (
                            "error", code,
                            "Cannot %s the wallet %s: a migration of wallet %s is running (in this node or in another "
                            "sharing its wallets folder), and its folder holds '%s', the legacy wallet file that "
                            "migration set aside. Nothing was made. Wait for that migration to finish: wallet %s is "
                            "then a descriptor wallet, or its legacy wallet again if that migration fails." %
                            (what, name, name, legacy + ".migrating", name))
                    else:
                        # Without the exclusive rename the set-aside file is
                        # a copy: nothing there tells a running migration
                        # from an interrupted one.
                        refusal = (
                            "error", code,
                            "Cannot %s the wallet %s: its folder holds '%s', the legacy wallet file a migration of "
                            "wallet %s set aside (a migration that runs, or was interrupted and is being or waits to "
                            "be taken back); a wallet made there would keep the legacy wallet from its name. Nothing "
                            "was made. Load wallet %s first (that takes an interrupted migration back, and tells of "
                            "one that runs), or %s the wallet under another name." %
                            (what, name, legacy + ".migrating", name, name, what))
                    self.assertEqual(rpc_other.call("listwallets"), [])
                    if fault is None:
                        self.assert_migrated(rpc, raced, refusal, migrated, name, legacy)
                        continue
                    # Where the file system lacks the exclusive rename, the
                    # migration cannot write its records and stops; the
                    # legacy file stays whole under its aside name, which its
                    # error gives.
                    self.assertEqual(raced, refusal)
                    self.assertEqual(migrated[0], "error", migrated)
                    self.assertIn("The legacy wallet file stays at %s" % (legacy + ".migrating"), migrated[2])
                    self.assertEqual(read(legacy + ".migrating"), read(FIXTURE))

    def assert_migrated(self, rpc, raced, refusal, migrated, name, legacy):
        """The racing call was refused with `refusal` and the migration went
        ahead: the wallet and its watch-only wallet are loaded, its file is
        the SQLite database and nothing is left aside."""
        self.assertEqual(raced, refusal)
        self.assertEqual(migrated[0], "ok", migrated)
        self.assertEqual((migrated[1]["wallet_name"], migrated[1]["watchonly_name"]), (name, name + "_watchonly"))
        self.assertEqual(read(migrated[1]["backup_path"]), read(FIXTURE))
        self.assertEqual(loaded_of(rpc, name), [name, name + "_watchonly"])
        self.assertEqual(read(legacy)[:16], SQLITE_MAGIC)
        self.assertNotIn("wallet.dat.migrating", os.listdir(os.path.dirname(legacy)))

    def test_no_wallet_is_made_at_a_single_file_wallets_name_while_it_migrates(self):
        # A legacy wallet that is a single file in the wallets folder is set
        # aside beside itself, and its migration makes the folder at its
        # name: another node sharing the wallets folder creates or restores
        # nothing there meanwhile, told that the migration runs, and the
        # migration then goes ahead.
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(wallets)
        other = self.started_node(["-walletdir=" + wallets])
        rpc_other = other.rpc()
        rpc_other.call("createwallet", "source")
        backup = os.path.join(scratch, "source.bak")
        self.assertIsNone(on(rpc_other, "source", "backupwallet", backup))
        migrating = self.new_node(["-walletdir=" + wallets])
        for index, call in enumerate(("createwallet", "restorewallet")):
            with self.subTest(call=call):
                name = "single%d.dat" % index
                legacy = os.path.join(wallets, name)
                shutil.copyfile(FIXTURE, legacy)
                if migrating.process is not None:
                    migrating.stop()
                hold = Hold("mkdir", os.sep + name, os.path.join(scratch, "gate-single%d" % index))
                hold.start(migrating)
                rpc = migrating.rpc()
                migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", name))
                hold.wait_held()
                self.assertTrue(os.path.exists(legacy + ".migrating"))
                try:
                    raced = wr.outcome_on(rpc_other, "/", call,
                                          *((name,) if call == "createwallet" else (name, backup)))
                finally:
                    hold.release()
                migrated = migration.result()
                what = call[:-len("wallet")]
                self.assertEqual(raced, (
                    "error", -4 if what == "create" else -36,
                    "Cannot %s the wallet %s: a migration of wallet %s is running (in this node or in another sharing "
                    "its wallets folder), and its folder holds '%s', the legacy wallet file that migration set aside. "
                    "Nothing was made. Wait for that migration to finish: wallet %s is then a descriptor wallet, or "
                    "its legacy wallet again if that migration fails." % (what, name, name, legacy + ".migrating",
                                                                          name)))
                self.assertEqual(migrated[0], "ok", migrated)
                self.assertEqual(read(migrated[1]["backup_path"]), read(FIXTURE))
                self.assertEqual(rpc_other.call("listwallets"), ["source"])

    def test_a_wallet_of_the_users_at_the_aside_name_is_never_taken_for_a_set_aside_file(self):
        # Two legacy wallets of the user's, "lw" and "lw.migrating", single
        # files in the wallets folder; no migration ever ran. The second is
        # at the name a migration of the first sets it aside under: it is
        # told as another file, never to be renamed over the first (that
        # lost the first wallet).
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(wallets)
        legacy = os.path.join(wallets, "lw")
        other = legacy + ".migrating"
        shutil.copyfile(FIXTURE, legacy)
        shutil.copyfile(FIXTURE, other)
        with open(other, "ab") as f:
            f.write(b"\0" * 4096)  # a wallet file of its own, by its bytes
        before = {path: read(path) for path in (legacy, other)}
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        told = ("Wallet lw's legacy wallet file is at its own name ('%s'), and another file is at the name a "
                "migration sets it aside under ('%s'), with no record of a migration: no migration of wallet lw set "
                "it aside (it may be a wallet of yours), so nothing was changed. Move '%s' out of the wallets folder "
                "(keep it), then load or migrate wallet lw again." % (legacy, other, other))
        for method in ("loadwallet", "migratewallet"):
            with self.subTest(method=method):
                outcome = wr.outcome_on(rpc, "/", method, "lw")
                self.assertEqual(outcome[0], "error", outcome)
                self.assertIn(told, outcome[2])
                self.assertEqual({path: read(path) for path in (legacy, other)}, before)
        # The way out: the other file moved out, the wallet migrates.
        os.rename(other, os.path.join(scratch, "lw.migrating"))
        migrated = rpc.call("migratewallet", "lw")
        self.assertEqual(read(migrated["backup_path"]), before[legacy])
        self.assertEqual(read(os.path.join(scratch, "lw.migrating")), before[other])
        self.assertEqual(node.stop(), 0)

    def test_a_migration_taken_back_by_hand_beside_another_wallet_at_the_aside_name_keeps_both(self):
        # A single-file wallet's migration killed once it set the file
        # aside; the user renames it back by hand (its record left), and
        # later puts another legacy wallet of theirs at the aside name. That
        # is no copied migration: no text tells to remove the wallet at its
        # name (which lost it), and the ways told keep both.
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(wallets)
        legacy = os.path.join(wallets, "lw")
        aside = legacy + ".migrating"
        shutil.copyfile(FIXTURE, legacy)
        node = self.new_node(["-walletdir=" + wallets])
        hold = Hold("mkdir", os.sep + "lw", os.path.join(scratch, "gate-lw"))
        hold.start(node)
        rpc = node.rpc()
        def migrate_until_killed():
            try:
                return wr.outcome_on(rpc, "/", "migratewallet", "lw")
            except (OSError, http.client.HTTPException):
                return None  # the node was killed while the call waited

        InBackground(migrate_until_killed)
        hold.wait_held()
        node.send_signal(signal.SIGKILL)
        node.wait_for_exit()
        self.assertTrue(os.path.exists(aside + ".record"))
        os.rename(aside, legacy)
        other = os.path.join(scratch, "other.dat")
        shutil.copyfile(FIXTURE, other)
        with open(other, "ab") as f:
            f.write(b"\0" * 4096)
        shutil.copyfile(other, aside)
        before = {legacy: read(legacy), aside: read(aside)}
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        for method in ("loadwallet", "migratewallet"):
            with self.subTest(method=method):
                outcome = wr.outcome_on(rpc, "/", method, "lw")
                self.assertEqual(outcome[0], "error", outcome)
                self.assertNotIn("copied since", outcome[2])
                self.assertNotIn("remove '%s'" % legacy, outcome[2])
                self.assertEqual({path: read(path) for path in before}, before)
        os.rename(aside, os.path.join(scratch, "kept.dat"))
        migrated = rpc.call("migratewallet", "lw")
        self.assertEqual(read(migrated["backup_path"]), before[legacy])
        self.assertEqual(read(os.path.join(scratch, "kept.dat")), before[aside])
        self.assertEqual(node.stop(), 0)

    def test_migration_killed_part_way_is_undone_at_next_sight(self):
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        rows = [(point, first) for point in KILL_POINTS for first in ("migratewallet", "loadwallet", "start-up")]
        names = [("k%d.dat" if point[0].startswith("a single-file") else "k%d") % index
                 for index, (point, _) in enumerate(rows)]
        for name in ["reference"] + names:
            if name.endswith(".dat"):
                os.makedirs(wallets, exist_ok=True)
                shutil.copyfile(FIXTURE, os.path.join(wallets, name))
            else:
                os.makedirs(os.path.join(wallets, name))
                shutil.copyfile(FIXTURE, os.path.join(wallets, name, "wallet.dat"))
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        # What a migration without a crash gives, and what loadwallet says
        # of the legacy wallet before any migration.
        migrated = rpc.call("migratewallet", "reference")
        expected = [holdings(rpc, migrated["wallet_name"]), holdings(rpc, migrated["watchonly_name"])]
        self.assertTrue(expected[0][0] and expected[1][0], expected)
        legacy_load = {name: wr.outcome_on(rpc, "/", "loadwallet", name) for name in names}
        self.assertEqual(legacy_load[names[0]][:2], ("error", -18), legacy_load)

        for name, ((point, call, ending, after), first) in zip(names, rows):
            with self.subTest(killed_at=point, first=first):
                folder = os.path.join(wallets, name)
                node.stop()
                hold = Hold(call, os.path.join(wallets, ending(name)), os.path.join(scratch, "gate-" + name),
                            after=after)
                migration_killed_at(self, node, hold, name)
                aside = folder + ".migrating" if name.endswith(".dat") else os.path.join(folder, "wallet.dat.migrating")
                self.assertEqual(read(aside), read(FIXTURE))

                # Start-up loading the name undoes the migration as well
                # (and leaves the legacy wallet unloaded, with a warning).
                node.start(["-wallet=" + name] if first == "start-up" else [])
                node.wait_until_ready()
                rpc = node.rpc()
                if first == "start-up":
                    self.assertFalse(os.path.exists(aside))
                    self.assertEqual(read(folder if name.endswith(".dat") else os.path.join(folder, "wallet.dat")),
                                     read(FIXTURE))
                if first == "loadwallet":
                    # The legacy wallet is back: it needs migrating again,
                    # and the answer says the migration was taken back; a
                    # second load has nothing more to take back.
                    legacy_file = folder if name.endswith(".dat") else os.path.join(folder, "wallet.dat")
                    taken_back = wr.outcome_on(rpc, "/", "loadwallet", name)
                    self.assertEqual(taken_back[:2], legacy_load[name][:2])
                    self.assertTrue(taken_back[2].startswith(
                        legacy_load[name][2] + " The interrupted migration of wallet %s was taken back: its legacy "
                        "wallet file is back at '%s'." % (name, legacy_file)), taken_back)
                    self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", name), legacy_load[name])
                result = wr.outcome_on(rpc, "/", "migratewallet", name)
                self.assertEqual(result[0], "ok", result)
                self.assertEqual((result[1]["wallet_name"], result[1]["watchonly_name"]),
                                 (name, name + "_watchonly"))
                self.assertEqual(read(result[1]["backup_path"]), read(FIXTURE))
                self.assertEqual([holdings(rpc, name), holdings(rpc, name + "_watchonly")], expected)
                self.assertFalse(os.path.exists(aside))
                self.assertEqual(read(os.path.join(folder, "wallet.dat"))[:16], SQLITE_MAGIC)
                rpc.call("unloadwallet", name)
                rpc.call("unloadwallet", name + "_watchonly")


    def test_what_no_killed_migration_made_is_kept(self):
        """A file under the aside name is only taken back when the wallet's
        file is a killed migration's own: beside a complete descriptor
        wallet, or when it is no legacy file, every file stays."""
        scratch = self.scratch()
        wallets = os.path.join(scratch, "wallets")
        os.makedirs(wallets)
        node = self.started_node(["-walletdir=" + wallets])
        rpc = node.rpc()
        rpc.call("createwallet", "complete")
        address = on(rpc, "complete", "getnewaddress")
        rpc.call("unloadwallet", "complete")
        shutil.copyfile(FIXTURE, os.path.join(wallets, "complete", "wallet.dat.migrating"))
        os.makedirs(os.path.join(wallets, "legacy"))
        shutil.copyfile(FIXTURE, os.path.join(wallets, "legacy", "wallet.dat"))
        with open(os.path.join(wallets, "legacy", "wallet.dat.migrating"), "wb") as f:
            f.write(b"not a wallet")
        for name, aside_content in [("complete", read(FIXTURE)), ("legacy", b"not a wallet")]:
            with self.subTest(name=name):
                folder = os.path.join(wallets, name)
                before = read(os.path.join(folder, "wallet.dat"))
                outcome = wr.outcome_on(rpc, "/", "loadwallet", name)
                if name == "complete":
                    self.assertEqual(outcome, ("ok", {"name": name}))
                    self.assertTrue(on(rpc, name, "getaddressinfo", address)["ismine"])
                    rpc.call("unloadwallet", name)
                    self.assertEqual(read(os.path.join(folder, "wallet.dat"))[:16], SQLITE_MAGIC)
                else:
                    self.assertEqual(outcome[:2], ("error", -18), outcome)
                    self.assertEqual(read(os.path.join(folder, "wallet.dat")), before)
                self.assertEqual(read(os.path.join(folder, "wallet.dat.migrating")), aside_content)


if __name__ == "__main__":
    unittest.main()
