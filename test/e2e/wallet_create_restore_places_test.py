"""Where createwallet and restorewallet put a wallet, on real zarnockd
processes.

createwallet makes its wallet in an existing file at the wallet's name only
when that file is what a killed creation leaves (an empty file); another
program's SQLite database there, or in place of the wallet's folder, is
refused by name and left byte for byte as it was. A load of a wallet file
that is a link leading nowhere, or that a killed creation left empty, says
so and gives the way out; a restore onto such a link and from a named pipe
say what they are; after a kill at any write of a creation, a load of the
name says that createwallet makes a new wallet in it. A restore whose new folder is exchanged with another
wallet's folder while its copy is put in place loads neither wallet and
leaves both folders as they are."""

import os
import sqlite3
import threading
import unittest

import wallet_rpc_test as wr
from framework.exchange import exchange
from framework.file_digest import digest
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_fault
from framework.rpc import RpcError
from framework.testcase import NodeTestCase


def user_database(path):
    """Another program's database: a table with a row, its own application id."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE notes(x)")
    db.execute("INSERT INTO notes VALUES('precious')")
    db.execute("PRAGMA application_id=12345")
    db.commit()
    db.close()


class WalletCreateRestorePlacesTest(NodeTestCase):
    def test_creation_never_writes_into_another_programs_file(self):
        node = self.started_node()
        rpc = node.rpc()
        wallets = os.path.join(node.netdir, "wallets")
        in_folder = os.path.join(wallets, "t3", "wallet.dat")
        at_name = os.path.join(wallets, "notes.db")
        user_database(in_folder)
        user_database(at_name)
        before = {path: digest(path) for path in (in_folder, at_name)}
        what = "a database of another program (application id 12345, tables such as 'notes')"
        for name, path, file in [("t3", os.path.dirname(in_folder), in_folder), ("notes.db", at_name, at_name)]:
            with self.subTest(name=name):
                self.assertEqual(
                    wr.outcome_on(rpc, "/", "createwallet", name),
                    ("error", -4, "Wallet file verification failed. Cannot create the wallet \"%s\" at '%s': its "
                     "file '%s' is %s; a new wallet is made only where no file is. Move it away, or choose "
                     "another name." % (name, path, file, what)))
                self.assertEqual(digest(file), before[file])
        self.assertEqual(os.listdir(os.path.dirname(in_folder)), ["wallet.dat"])
        self.assertEqual(rpc.call("listwallets"), [])
        # An empty file, as a creation killed before its first write leaves
        # it, is named by a load and taken by a creation.
        empty = os.path.join(wallets, "e", "wallet.dat")
        os.makedirs(os.path.dirname(empty))
        open(empty, "w").close()
        self.assertEqual(
            wr.outcome_on(rpc, "/", "loadwallet", "e"),
            ("error", -18, "Wallet file verification failed. Failed to load database path '%s'. Data is not in "
             "recognized format. The file holds no wallet: createwallet \"e\" makes a new wallet in it."
             % os.path.dirname(empty)))
        self.assertEqual(rpc.call("createwallet", "e"), {"name": "e"})
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_killed_creation_is_named_by_the_load(self):
        node = self.new_node()
        wallets = os.path.join(node.netdir, "wallets")
        # Kills at the first writes into the wallet file, and at one past its
        # first commit: each leaves a file that holds no wallet.
        for write in (0, 1, 2, 3, 5, 8, 12):
            name = "c%d" % write
            with self.subTest(write=write):
                start_with_fault(node, "kill-write:%s/wallet.dat:%d" % (name, write))
                try:
                    node.rpc().call("createwallet", name)
                except (RpcError, OSError):
                    pass
                node.wait_for_exit()
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                outcome = wr.outcome_on(rpc, "/", "loadwallet", name)
                self.assertIn(outcome[:2], [("error", -18), ("error", -4)], outcome)
                self.assertIn(os.path.join(wallets, name), outcome[2])
                self.assertTrue(outcome[2].endswith(
                    "The file holds no wallet: createwallet \"%s\" makes a new wallet in it." % name), outcome)
                self.assertEqual(rpc.call("createwallet", name), {"name": name})
                self.assertEqual(node.stop(), 0)

    def test_links_and_pipes_are_named(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "src")
        backup = os.path.join(node.datadir, "src.bak")
        rpc.call("backupwallet", backup)
        wallets = os.path.join(node.netdir, "wallets")
        folder = os.path.join(wallets, "d")
        link = os.path.join(folder, "wallet.dat")
        nowhere = os.path.join(wallets, "nothere")
        os.makedirs(folder)
        os.symlink(nowhere, link)
        self.assertEqual(
            wr.outcome_on(rpc, "/", "loadwallet", "d"),
            ("error", -18, "Wallet file verification failed. Failed to load database path '%s'. Data is not in "
             "recognized format. The file '%s' is a link to '%s', where nothing is: remove the link, or put the "
             "wallet file where it leads." % (folder, link, nowhere)))
        self.assertEqual(
            wr.outcome_on(rpc, "/", "restorewallet", "d", backup),
            ("error", -36, "Failed to restore wallet. The wallet file '%s' is a link to '%s', where nothing is; a "
             "restore places its file only where no file is. Remove the link, and restore again."
             % (link, nowhere)))
        self.assertFalse(os.path.lexists(nowhere))
        self.assertEqual(os.listdir(folder), ["wallet.dat"])
        pipe = os.path.join(node.datadir, "pipe.bak")
        os.mkfifo(pipe)
        self.assertEqual(
            wr.outcome_on(rpc, "/", "restorewallet", "p", pipe),
            ("error", -8, "Failed to restore wallet. The backup file '%s' is a named pipe, not a regular file; "
             "nothing was read from it. Give the path of a file that backupwallet wrote." % pipe))
        self.assertFalse(os.path.lexists(os.path.join(wallets, "p")))
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_restore_loads_only_the_file_it_placed(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "wa")
        owned = wr.call_on(rpc, "/wallet/wa", "getnewaddress")
        rpc.call("createwallet", "src")
        backup = os.path.join(node.datadir, "src.bak")
        wr.call_on(rpc, "/wallet/src", "backupwallet", backup)
        for name in ("wa", "src"):
            rpc.call("unloadwallet", name)
        self.assertEqual(node.stop(), 0)
        wallets = os.path.join(node.netdir, "wallets")
        a_file = os.path.join(wallets, "wa", "wallet.dat")
        a_digest = digest(a_file)

        # The restore is held where its copy is given the wallet file's name;
        # meanwhile its new folder and the folder of "wa" trade places.
        hold = Hold("name", "wallet.dat", os.path.join(node.datadir, "gate"))
        hold.start(node)
        rpc = node.rpc()
        outcome = []
        restore = threading.Thread(
            target=lambda: outcome.append(wr.outcome_on(node.rpc(), "/", "restorewallet", "rs", backup)))
        restore.start()
        hold.wait_held()
        exchange(os.path.join(wallets, "rs"), os.path.join(wallets, "wa"))
        hold.release()
        restore.join()
        self.assertEqual(
            outcome,
            [("error", -4, "Failed to restore wallet \"rs\": its folder '%s' was moved or replaced while the "
              "backup was copied into it, so the name no longer leads to the restored file (the restored file "
              "is now in '%s'). Nothing was loaded, and the folders were left as they are: look at them, and "
              "restore again." % (os.path.join(wallets, "rs"), os.path.join(wallets, "wa")))])
        self.assertEqual(rpc.call("listwallets"), [])
        # A's file, now under the name "rs", was neither loaded nor changed;
        # the restored copy stays in the folder now named "wa".
        self.assertEqual(digest(os.path.join(wallets, "rs", "wallet.dat")), a_digest)
        self.assertEqual(digest(os.path.join(wallets, "wa", "wallet.dat")), digest(backup))
        # Put back by the user, A's wallet loads and owns its address.
        exchange(os.path.join(wallets, "rs"), os.path.join(wallets, "wa"))
        rpc.call("loadwallet", "wa")
        self.assertTrue(wr.call_on(rpc, "/wallet/wa", "getaddressinfo", owned)["ismine"])
        self.assertEqual(node.stop(), 0)

    def test_a_creation_writes_no_key_into_a_wallet_exchanged_in_while_it_opens(self):
        # createwallet at an empty file is held at the file's first open;
        # meanwhile the file trades places with another (stopped) node's
        # wallet file. No key goes into that wallet: the creation is
        # refused, and the other wallet is byte for byte as it was.
        other = self.started_node()
        other.rpc().call("createwallet", "bw")
        theirs = wr.call_on(other.rpc(), "/wallet/bw", "getnewaddress")
        self.assertEqual(other.stop(), 0)
        b_file = os.path.join(other.netdir, "wallets", "bw", "wallet.dat")
        b_digest = digest(b_file)
        node = self.new_node()
        own = os.path.join(node.netdir, "wallets", "w1", "wallet.dat")
        os.makedirs(os.path.dirname(own))
        open(own, "wb").close()
        hold = Hold("open", "wallets/w1/wallet.dat", os.path.join(node.datadir, "gate"))
        hold.start(node)
        outcome = []
        create = threading.Thread(
            target=lambda: outcome.append(wr.outcome_on(node.rpc(), "/", "createwallet", "w1")))
        create.start()
        hold.wait_held()
        exchange(own, b_file)
        hold.release()
        create.join()
        self.assertEqual(len(outcome), 1)
        self.assertEqual(outcome[0][0], "error", outcome)
        self.assertIn("its file '%s' was removed or replaced while it was being looked at" % own, outcome[0][2])
        self.assertEqual(node.rpc().call("listwallets"), [])
        self.assertEqual(node.stop(), 0)
        # Put back, the other wallet is as it was and still its node's own.
        exchange(own, b_file)
        self.assertEqual(digest(b_file), b_digest)
        other.start()
        other.wait_until_ready()
        other.rpc().call("loadwallet", "bw")
        self.assertTrue(wr.call_on(other.rpc(), "/wallet/bw", "getaddressinfo", theirs)["ismine"])
        self.assertEqual(other.stop(), 0)


if __name__ == "__main__":
    unittest.main()
