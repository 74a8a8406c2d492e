"""What is no regular file of a wallet's own is never opened as one: a named
pipe in the wallets folder (as an entry, as a wallet's file or as its
journal) is passed over by listwalletdir and refused by loadwallet and
createwallet with its name, without waiting for a writer, and the node
still stops; another node's file hard-linked at a wallet's journal name is
refused by loadwallet and restorewallet and left as it was, byte for byte."""

import os
import unittest

import wallet_rpc_test as wr
from framework.file_digest import digest
from framework.testcase import NodeTestCase


def not_regular(wallets, name, what, file, kind):
    path = os.path.join(wallets, name)
    return ("Cannot use the wallet \"%s\" at '%s': its %s'%s' is %s, not a regular file; nothing was read from "
            "it or written in it. Remove it, or choose another path, and load the wallet again."
            % (path, path, what, os.path.join(path, file), kind))


def linked_journal(wallets, name):
    path = os.path.join(wallets, name)
    return ("Cannot use the wallet \"%s\" at '%s': its journal file '%s' has 2 names (hard links), so another "
            "program or node may use it under another name; nothing was written in it. Remove its other names, "
            "or remove the journal if no copy of the wallet is being written, and load the wallet again."
            % (path, path, os.path.join(path, "wallet.dat-journal")))


class WalletFileKindsTest(NodeTestCase):
    def test_named_pipes_are_refused_without_waiting(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "journalpipe")
        rpc.call("unloadwallet", "journalpipe")
        wallets = os.path.join(node.netdir, "wallets")
        os.mkfifo(os.path.join(wallets, "pipe"))
        os.makedirs(os.path.join(wallets, "filepipe"))
        os.mkfifo(os.path.join(wallets, "filepipe", "wallet.dat"))
        os.mkfifo(os.path.join(wallets, "journalpipe", "wallet.dat-journal"))

        self.assertEqual(sorted(w["name"] for w in rpc.call("listwalletdir")["wallets"]), ["journalpipe"])
        rows = [
            ("loadwallet", "pipe",
             "Wallet file verification failed. Invalid -wallet path 'pipe'. -wallet path should point to a "
             "directory where wallet.dat and database/log.?????????? files can be stored, a location where such a "
             "directory could be created, or (for backwards compatibility) the name of an existing data file in "
             "-walletdir (%s)" % wallets),
            ("loadwallet", "filepipe",
             "Wallet file verification failed. Failed to load database path '%s'. Data is not in recognized "
             "format. The file '%s' is a named pipe, not a regular file."
             % (os.path.join(wallets, "filepipe"), os.path.join(wallets, "filepipe", "wallet.dat"))),
            ("createwallet", "filepipe",
             "Wallet file verification failed. "
             + not_regular(wallets, "filepipe", "file ", "wallet.dat", "a named pipe")),
            ("loadwallet", "journalpipe",
             "Wallet file verification failed. "
             + not_regular(wallets, "journalpipe", "journal file ", "wallet.dat-journal", "a named pipe")),
        ]
        for method, name, text in rows:
            with self.subTest(method=method, name=name):
                outcome = wr.outcome_on(rpc, "/", method, name)
                self.assertEqual(outcome[0], "error", outcome)
                self.assertEqual(outcome[2], text)
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual(node.stop(), 0)

        # A start told to load the wallet whose journal is a pipe ends with
        # the refusal, without waiting on the pipe.
        node.start(["-wallet=journalpipe"])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Error: " + not_regular(wallets, "journalpipe", "journal file ", "wallet.dat-journal",
                                              "a named pipe"), node.stderr())
        # A start that only lists the wallets folder is ready and stops.
        node.start()
        node.wait_until_ready()
        self.assertEqual(sorted(w["name"] for w in node.rpc().call("listwalletdir")["wallets"]), ["journalpipe"])
        self.assertEqual(node.stop(), 0)

    def test_a_journal_name_linked_to_another_file_is_refused(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        backup = os.path.join(node.datadir, "w.bak")
        rpc.call("backupwallet", backup)
        rpc.call("unloadwallet", "w")
        wallets = os.path.join(node.netdir, "wallets")
        # Another node's wallet file, a whole wallet of its own.
        other = os.path.join(node.datadir, "other.dat")
        with open(backup, "rb") as source, open(other, "wb") as copy:
            copy.write(source.read())
        other_digest = digest(other)

        os.link(other, os.path.join(wallets, "w", "wallet.dat-journal"))
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "w"),
                         ("error", -4, "Wallet file verification failed. " + linked_journal(wallets, "w")))
        self.assertEqual(digest(other), other_digest)
        self.assertEqual(os.stat(other).st_nlink, 2)

        # With the other name gone the wallet is its own again.
        os.remove(os.path.join(wallets, "w", "wallet.dat-journal"))
        self.assertEqual(rpc.call("loadwallet", "w")["name"], "w")
        self.assertEqual(digest(other), other_digest)

        os.makedirs(os.path.join(wallets, "r"))
        os.link(other, os.path.join(wallets, "r", "wallet.dat-journal"))
        # A restore is refused before it places anything beside it.
        outcome = wr.outcome_on(rpc, "/", "restorewallet", "r", backup)
        journal = os.path.join(wallets, "r", "wallet.dat-journal")
        self.assertEqual(outcome, (
            "error", -36, "Failed to restore wallet. The folder '%s' holds '%s' at the name of its database's journal, "
            "which the database engine would take for its own and write over. Nothing was placed, and the backup "
            "was only read. Move it away, and restore again; or restore the backup under another name."
            % (os.path.dirname(journal), journal)))
        self.assertEqual(digest(other), other_digest)
        # Nothing was placed; the name the user made is left.
        self.assertEqual(os.listdir(os.path.join(wallets, "r")), ["wallet.dat-journal"])
        self.assertEqual(os.stat(other).st_nlink, 2)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
