"""migratewallet racing a createwallet, restorewallet or loadwallet of the
same name, by one node or by a second node sharing the wallet directory.
The I/O library holds the migration at its opening of the wallet's folder,
right after it set the legacy file aside (the wallet file's name is free
then), while the other call runs, so that the calls overlap the same way on
every run. Inside one node the other call is refused with "Wallet already
loading." and the migration then goes ahead. A second node cannot see that
claim: its creation or restore takes the free name, and the migration,
finding the name taken, fails without replacing that file. The other
node's wallet keeps every address it handed out, and the legacy file stays
whole under its aside name, which the error gives; the same where the file
system has neither hard links nor an exclusive rename. Needs the I/O
library."""

import os
import shutil
import tempfile
import unittest

import wallet_rpc_test as wr
from framework.io_fault import IO_FAULT_SHIM, Hold
from framework.testcase import NodeTestCase
from wallet_create_race_test import ALREADY_LOADING, InBackground
from wallet_files_test import on

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "legacy_wallet.dat")
SQLITE_MAGIC = b"SQLite format 3\x00"
ADDRESSES = 3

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
                hold = Hold("open", folder, os.path.join(scratch, "gate%d" % index))
                hold.start(migrating, fault and "%s:%s" % (fault, wallets))
                rpc = migrating.rpc()
                rival = rpc_other if second_node else rpc

                migration = InBackground(lambda: wr.outcome_on(rpc, "/", "migratewallet", name))
                hold.wait_held()
                # The legacy file is set aside: the wallet file's name is free.
                self.assertEqual(sorted(os.listdir(folder)), ["wallet.dat.migrating"])
                params = {"createwallet": (name,), "restorewallet": (name, backup), "loadwallet": (name,)}[call]
                raced = wr.outcome_on(rival, "/", call, *params)
                addresses = []
                if raced[0] == "ok":
                    addresses = [on(rival, name, "getnewaddress") for _ in range(ADDRESSES)]
                hold.release()
                migrated = migration.result()

                if not second_node:
                    self.assert_migrated(rpc, raced, ALREADY_LOADING, migrated, name, legacy)
                elif call == "loadwallet":
                    # The folder holds no wallet file while the legacy file
                    # is set aside.
                    self.assert_migrated(rpc, raced, (
                        "error", -18, "Wallet file verification failed. Failed to load database path '%s'. Data is "
                        "not in recognized format." % folder), migrated, name, legacy)
                    self.assertEqual(rpc_other.call("listwallets"), [])
                else:
                    self.assert_both_kept(rpc, rpc_other, raced, migrated, name, legacy, addresses)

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

    def assert_both_kept(self, rpc, rpc_other, raced, migrated, name, legacy, addresses):
        """The other node's creation or restore succeeded and the migration
        failed without replacing its file: the other node's wallet loads
        again with every address it handed out, and the legacy file is
        whole under its aside name, which the migration's error gives."""
        self.assertEqual(raced, ("ok", {"name": name}))
        aside = legacy + ".migrating"
        self.assertEqual(migrated, (
            "error", -4, "Failed to create database path '%s'. Database already exists. The legacy wallet file "
            "stays at %s: it could not be moved back to %s: File exists" % (os.path.dirname(legacy), aside,
                                                                              legacy)))
        self.assertEqual(loaded_of(rpc, name), [])
        self.assertEqual(read(aside), read(FIXTURE))
        rpc_other.call("unloadwallet", name)
        self.assertEqual(wr.sqlite3(legacy, "PRAGMA integrity_check;"), "ok\n")
        self.assertEqual(rpc_other.call("loadwallet", name)["name"], name)
        for address in addresses:
            self.assertTrue(on(rpc_other, name, "getaddressinfo", address)["ismine"], address)
        rpc_other.call("unloadwallet", name)


if __name__ == "__main__":
    unittest.main()
