"""migratewallet against a real node: legacy wallet files written by the
test tree's own legacy file writer (the committed fixture data/legacy_wallet.dat
and files the tool writes on the spot) are migrated over JSON-RPC. The backup
is the legacy file byte for byte, the resulting wallets are listed and see
the coins mined to their addresses, load_wallet=false loads none, a wrong
passphrase is refused before any change, a failure during the conversion
puts the legacy file back byte for byte, and a node killed at a random point
of a migration never leaves the wallet lost."""

import glob
import itertools
import os
import random
import re
import shutil
import subprocess
import threading
import time
import unittest

from framework.io_fault import IO_FAULT_SHIM, start_with_fault
from framework.rpc import RpcError, call_named
from framework.testcase import NodeTestCase
from wallet_rpc_test import call_on

TOOL = os.environ.get("LEGACY_WALLET_TOOL")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "legacy_wallet.dat")
LEGACY_MAGIC = bytes.fromhex("62310500")
SQLITE_MAGIC = b"SQLite format 3\x00"
WRONG_PASSPHRASE = "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."
LEGACY_TYPES = ["ckey", "cscript", "defaultkey", "hdchain", "keymeta", "key", "wkey", "pool", "watchmeta", "watchs"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_legacy(directory, *options, passphrase=None):
    """Writes directory/wallet.dat with the tool; the spendable and the
    watched address."""
    out = subprocess.run([TOOL, directory] + list(options), input=(passphrase or "") + "\n",
                         capture_output=True, text=True, check=True).stdout.split()
    return out[0], out[1]


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def legacy_rows(path):
    total = 0
    for t in LEGACY_TYPES:
        prefix = (bytes([len(t)]) + t.encode()).hex()
        total += int(sqlite3(path, "SELECT count(*) FROM main WHERE hex(substr(key, 1, %d)) = '%s';"
                             % (len(t) + 1, prefix.upper())))
    return total


@unittest.skipUnless(TOOL, "LEGACY_WALLET_TOOL not set")
class WalletMigrateTest(NodeTestCase):
    def wallet_node(self, extra_args=()):
        node = self.started_node(list(extra_args))
        return node, node.rpc()

    def wallet_dir(self, node):
        path = os.path.join(node.netdir, "wallets")
        os.makedirs(path, exist_ok=True)
        return path

    def test_fixture_is_what_the_writer_makes(self):
        made = os.path.join(self.id_dir(), "w")
        write_legacy(made)
        self.assertEqual(read(os.path.join(made, "wallet.dat")), read(FIXTURE))
        self.assertEqual(read(FIXTURE)[12:16], LEGACY_MAGIC)

    def id_dir(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zarnock_migrate_%d" % os.getpid())
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_help_text(self):
        node, rpc = self.wallet_node()
        help_text = rpc.call("help", "migratewallet")
        self.assertTrue(help_text.startswith(
            'migratewallet ( "wallet_name" "passphrase" load_wallet )\n\n'
            "Migrate the wallet to a descriptor wallet.\nA new wallet backup will need to be made.\n\n"
            "The migration process will create a backup of the wallet before migrating. This backup\n"
            "file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the directory\n"
            "for this wallet. In the event of an incorrect migration, the backup can be restored using "
            "restorewallet.\nEncrypted wallets must have the passphrase provided as an argument to this call.\n\n"
            "This RPC may take a long time to complete. Increasing the RPC client timeout is recommended.\n\n"
            "Arguments:\n"
            "1. wallet_name    (string, optional, default=the wallet name from the RPC endpoint) The name of the "
            "wallet to migrate. If provided both here and in the RPC endpoint, the two must be identical.\n"
            "2. passphrase     (string, optional) The wallet passphrase\n"
            "3. load_wallet    (boolean, optional, default=true) Load the wallet after migration.\n"), help_text)
        for text in ['"wallet_name" : "str",', "The name of the primary migrated wallet",
                     '"watchonly_name" : "str",', "The name of the migrated wallet containing the watchonly scripts",
                     '"solvables_name" : "str",',
                     "The name of the migrated wallet containing solvable but not watched scripts",
                     '"backup_path" : "str"', "The location of the backup of the original wallet",
                     "> zarnock-cli migratewallet \n"]:
            self.assertIn(text, help_text)

    def test_migrating_the_fixture(self):
        node, rpc = self.wallet_node()
        wallets = self.wallet_dir(node)
        os.makedirs(os.path.join(wallets, "legacy"))
        shutil.copyfile(FIXTURE, os.path.join(wallets, "legacy", "wallet.dat"))
        spendable, watched = write_legacy(os.path.join(self.id_dir(), "addresses"))
        rpc.call("generatetoaddress", 3, spendable)
        rpc.call("generatetoaddress", 2, watched)

        self.assert_rpc_error(rpc, -4, "Error: Wallet does not exist", "migratewallet", "nothing")
        before = time.time()
        result = call_named(rpc, "migratewallet", wallet_name="legacy")
        self.assertEqual(list(result), ["wallet_name", "watchonly_name", "backup_path"])
        self.assertEqual(result["wallet_name"], "legacy")
        self.assertEqual(result["watchonly_name"], "legacy_watchonly")
        match = re.fullmatch(re.escape(os.path.join(wallets, "legacy_")) + r"(\d+)\.legacy\.bak",
                             result["backup_path"])
        self.assertIsNotNone(match, result["backup_path"])
        self.assertLessEqual(abs(int(match.group(1)) - before), 60)
        self.assertEqual(read(result["backup_path"]), read(FIXTURE))
        self.assertEqual(rpc.call("listwallets"), ["legacy", "legacy_watchonly"])

        # The rescans on load found the coins mined to each wallet's script.
        main = call_on(rpc, "/wallet/legacy", "getwalletinfo")
        watch = call_on(rpc, "/wallet/legacy_watchonly", "getwalletinfo")
        self.assertEqual((main["txcount"], watch["txcount"]), (3, 2))
        self.assertTrue(main["descriptors"] and main["private_keys_enabled"])
        self.assertTrue(watch["descriptors"])
        self.assertFalse(watch["private_keys_enabled"])
        self.assert_rpc_error(rpc, -4, "Error: This wallet is already a descriptor wallet", "migratewallet",
                              "legacy")

        for name in ["legacy", "legacy_watchonly"]:
            rpc.call("unloadwallet", name)
            path = os.path.join(wallets, name, "wallet.dat")
            self.assertEqual(read(path)[:16], SQLITE_MAGIC)
            self.assertEqual(sqlite3(path, "PRAGMA integrity_check;"), "ok\n")
            self.assertEqual(legacy_rows(path), 0)
        # A migrated wallet is a wallet like any other.
        self.assertEqual(rpc.call("loadwallet", "legacy")["name"], "legacy")

    def test_without_loading(self):
        node, rpc = self.wallet_node()
        wallets = self.wallet_dir(node)
        write_legacy(os.path.join(wallets, "w"))
        result = rpc.call("migratewallet", "w", None, False)
        self.assertEqual(result["wallet_name"], "w")
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertTrue(os.path.exists(result["backup_path"]))
        # The migrated wallets are on disk and load.
        self.assertEqual(rpc.call("loadwallet", "w_watchonly")["name"], "w_watchonly")

    def test_encrypted_wallet(self):
        node, rpc = self.wallet_node()
        wallets = self.wallet_dir(node)
        write_legacy(os.path.join(wallets, "enc"), "encrypted", passphrase="marker passphrase 7c1f")
        original = read(os.path.join(wallets, "enc", "wallet.dat"))
        self.assert_rpc_error_table(rpc, [
            (-4, WRONG_PASSPHRASE, "migratewallet", "enc"),
            (-4, WRONG_PASSPHRASE, "migratewallet", "enc", "marker passphrase"),
        ])
        self.assertEqual(read(os.path.join(wallets, "enc", "wallet.dat")), original)
        self.assertEqual(rpc.call("listwallets"), [])
        result = rpc.call("migratewallet", "enc", "marker passphrase 7c1f")
        self.assertEqual(result["wallet_name"], "enc")
        info = call_on(rpc, "/wallet/enc", "getwalletinfo")
        self.assertIn("unlocked_until", info)
        node.stop()
        with open(node.debug_log, errors="replace") as f:
            self.assertNotIn("marker passphrase", f.read())

    def test_failure_during_conversion_restores_the_legacy_file(self):
        node, rpc = self.wallet_node()
        wallets = self.wallet_dir(node)
        write_legacy(os.path.join(wallets, "bad"), "unidentified")
        original = read(os.path.join(wallets, "bad", "wallet.dat"))
        with self.assertRaises(RpcError) as ctx:
            rpc.call("migratewallet", "bad")
        self.assertEqual(ctx.exception.code, -4)
        self.assertRegex(ctx.exception.message,
                         r"^Error: Transaction [0-9a-f]{64} in wallet cannot be identified to belong to "
                         r"migrated wallets$")
        self.assertEqual(read(os.path.join(wallets, "bad", "wallet.dat")), original)
        self.assertEqual(sorted(os.listdir(os.path.join(wallets, "bad"))), ["wallet.dat"])
        self.assertFalse(os.path.exists(os.path.join(wallets, "bad_watchonly")))
        self.assertEqual(len(glob.glob(os.path.join(wallets, "bad_*.legacy.bak"))), 1)
        self.assertEqual(rpc.call("listwallets"), [])

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_disk_faults_at_each_late_step_restore_the_legacy_file(self):
        node = self.new_node()
        wallets = os.path.join(node.netdir, "wallets")
        template = os.path.join(self.id_dir(), "template")
        write_legacy(template)
        original = read(os.path.join(template, "wallet.dat"))
        errors = set()
        migrated = 0
        # The migration's record (w/wallet.dat.migrating.record, made under a
        # temporary name beside it) is begun with one write and one sync
        # before the backup: a fault there refuses with nothing changed, and
        # the late steps' faults on files under /w/wallet.dat come after it.
        record_calls = 1
        rows = [("%s:/w/wallet.dat:0" % action, "record") for action in ["fail-sync", "fail-write"]]
        for path, skipped in [("/w/wallet.dat", record_calls), ("w_watchonly", 0)]:
            for after in [0, 1, 2, 4, 8, 16, 32, 64]:
                rows.append(("fail-write:%s:%d" % (path, skipped + after), "late"))

        # The library creates this file when the fault fails its first call.
        fired = os.path.join(os.path.dirname(template), "fault-fired")

        def sync_rows():
            """Every sync point of the late steps: the fault at the next sync
            of each path in turn, until a migration completes that the fault
            never reached (a bound only ends a run that never gets there)."""
            for path, skipped in [("/w/wallet.dat", record_calls), ("w_watchonly", 0)]:
                for after in range(400):
                    yield "fail-sync:%s:%d" % (path, skipped + after), "late"
                    if completed[-1] and not os.path.exists(fired):
                        break
                else:
                    self.fail("the migration never completed beyond the syncs of %s" % path)

        completed = [False]
        for fault, step in itertools.chain(rows, sync_rows()):
            completed.append(False)
            if os.path.exists(fired):
                os.remove(fired)
            with self.subTest(fault=fault):
                shutil.rmtree(wallets, ignore_errors=True)
                os.makedirs(os.path.join(wallets, "w"))
                shutil.copyfile(os.path.join(template, "wallet.dat"), os.path.join(wallets, "w", "wallet.dat"))
                start_with_fault(node, fault, fired=fired)
                try:
                    outcome = self.call_outcome(node.rpc(timeout=120), "migratewallet", "w")
                    listed = node.rpc().call("listwallets")
                finally:
                    node.send_signal(9)
                    node.wait_for_exit()
                if step == "record":
                    self.assertEqual(outcome[:2], ("error", -4), outcome)
                    self.assertEqual(listed, [])
                    self.assertEqual(outcome[2], "Error: Unable to write the migration record %s; nothing was "
                                     "changed" % os.path.join(wallets, "w", "wallet.dat.migrating.record"))
                    self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
                    self.assertEqual(sorted(os.listdir(os.path.join(wallets, "w"))), ["wallet.dat"])
                    self.assertEqual(sorted(os.listdir(wallets)), ["w"])
                    continue
                if outcome[0] == "ok":
                    self.assertEqual(outcome[1]["watchonly_name"], "w_watchonly")
                    migrated += 1
                    completed[-1] = True
                    continue
                self.assertEqual(outcome[1], -4)
                self.assertNotIn("nothing was changed", outcome[2])
                errors.add(outcome[2])
                self.assertEqual(read(os.path.join(wallets, "w", "wallet.dat")), original)
                self.assertEqual(sorted(os.listdir(os.path.join(wallets, "w"))), ["wallet.dat"])
                self.assertEqual(sorted(os.listdir(wallets)), ["w", glob.glob(os.path.join(
                    wallets, "w_*.legacy.bak"))[0].split(os.sep)[-1]], outcome[2])
                self.assertEqual(listed, [])
        print("fault rounds: %d migrated; errors:" % migrated, sorted(errors))
        # Faults met more than one step.
        self.assertGreater(len(errors), 1)

    def test_kill_during_migration_never_loses_the_wallet(self):
        rng = random.Random(int(os.environ.get("MIGRATE_KILL_SEED", "4242")))
        node = self.new_node()
        wallets = os.path.join(node.netdir, "wallets")
        os.makedirs(wallets)
        template = os.path.join(self.id_dir(), "template")
        write_legacy(template, "keys=300")
        original = read(os.path.join(template, "wallet.dat"))
        # One migration to the end gives the span the kills are spread over.
        os.makedirs(os.path.join(wallets, "w"))
        shutil.copyfile(os.path.join(template, "wallet.dat"), os.path.join(wallets, "w", "wallet.dat"))
        node.start()
        node.wait_until_ready()
        started = time.monotonic()
        node.rpc(timeout=120).call("migratewallet", "w")
        span = time.monotonic() - started
        node.stop()
        outcomes = {}
        for round_number in range(20):
            shutil.rmtree(wallets)
            os.makedirs(os.path.join(wallets, "w"))
            shutil.copyfile(os.path.join(template, "wallet.dat"), os.path.join(wallets, "w", "wallet.dat"))
            node.start()
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)
            thread = threading.Thread(target=lambda: self.call_ignoring_errors(rpc, "migratewallet", "w"))
            thread.start()
            time.sleep(rng.uniform(0, 1.2 * span))
            node.send_signal(9)
            node.wait_for_exit()
            thread.join()

            wallet_file = os.path.join(wallets, "w", "wallet.dat")
            current = read(wallet_file) if os.path.exists(wallet_file) else b""
            backups = glob.glob(os.path.join(wallets, "w_*.legacy.bak"))
            if current == original:
                outcome = "untouched"
            elif current[:16] == SQLITE_MAGIC and self.finished_migration(wallet_file):
                outcome = "migrated"
            else:
                # Neither the legacy file nor a finished migration under the
                # name: the backup must hold the legacy wallet.
                self.assertEqual([read(b) for b in backups], [original], (round_number, os.listdir(wallets)))
                outcome = "in backup"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            # An untouched wallet still migrates, a migrated one loads.
            if outcome != "in backup":
                node.start()
                node.wait_until_ready()
                rpc = node.rpc(timeout=120)
                if outcome == "untouched":
                    self.assertEqual(rpc.call("migratewallet", "w")["wallet_name"], "w")
                else:
                    self.assertEqual(rpc.call("loadwallet", "w")["name"], "w")
                node.stop()
        print("kill rounds over %.2f s:" % span, outcomes)

    @staticmethod
    def finished_migration(path):
        """A readable SQLite wallet with descriptors and no legacy records."""
        try:
            descriptors = sqlite3(path, "SELECT count(*) FROM main WHERE hex(substr(key, 2, 16)) = "
                                  "hex('walletdescriptor');")
            return legacy_rows(path) == 0 and descriptors != "0\n"
        except subprocess.CalledProcessError:
            return False

    @staticmethod
    def call_outcome(rpc, method, *params):
        try:
            return ("ok", rpc.call(method, *params))
        except RpcError as e:
            return ("error", e.code, e.message)

    @staticmethod
    def call_ignoring_errors(rpc, method, *params):
        try:
            rpc.call(method, *params)
        except Exception:
            pass


if __name__ == "__main__":
    unittest.main()
