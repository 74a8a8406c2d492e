"""restorewallet killed at a held step, on real zarnockd processes: as its
mark is put in place, as its copy becomes the wallet file, and once the
restored file is in place and its load opens it. After a restart the same
restore either restores the wallet, leaving nothing but the wallet file, or
(on a pruned node whose pruning passed the backup) names the pruning and
leaves nothing in the way of the next one. A wallet file that a killed
restore left and that was then loaded (by loadwallet or at start-up) is the
user's: a later restore refuses to replace it. Each kill lands at its step
through a hold of the I/O fault library, never by timing."""

import os
import tempfile
import threading
import unittest

import wallet_rpc_test as wr
from framework.io_fault import Hold
from framework.testcase import NodeTestCase
from prune_rpc_test import PRUNE_ARGS, padded_chain

CHAIN = 500
NAME = "w2r"
#: The refusal of the restored wallet: its name, the first block it needs
#: (it was made at genesis, within the block-time window of every later
#: block) and the height from which the node keeps every block.
PRUNED = ("Wallet loading failed. Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
          "(download the whole blockchain again in case of a pruned node). Wallet \"%s\" needs block 1, which this "
          "node has pruned (it keeps the blocks from height %d on).")


class WalletRestoreRetryTest(NodeTestCase):
    def steps(self, node, backup):
        """The held steps: (title, call, path ending)."""
        folder = os.path.join("wallets", NAME)
        # The restore names its files through the folder it holds (a path
        # of the process's own descriptors), so those steps are told by the
        # file's name alone; this node makes no other file of those names.
        return [
            # Its copy written, its mark not yet under the mark's name.
            ("the mark is put in place", "name", os.sep + ".restore-mark"),
            # Its copy and its mark written, the copy not yet the wallet file.
            ("the copy becomes the wallet file", "name", os.sep + "wallet.dat"),
            ("the placed file is opened", "open", os.path.join(folder, "wallet.dat")),
        ]

    def killed_at(self, node, stack_dir, call, ending, backup):
        """Starts the node with the step held, restores into it, kills it
        while held, and starts it again; the client of the new run."""
        hold = Hold(call, ending, os.path.join(stack_dir, "restore"))
        hold.start(node)
        rpc = node.rpc()
        outcome = {}

        def run():
            try:
                outcome["answer"] = wr.outcome_on(rpc, "/", "restorewallet", NAME, backup)
            except ConnectionError:
                # The kill ended the call without an answer.
                outcome["answer"] = ("error", "killed")

        worker = threading.Thread(target=run)
        worker.start()
        hold.wait_held()
        node.send_signal(9)
        node.wait_for_exit()
        worker.join(timeout=60)
        self.assertEqual(outcome["answer"][0], "error", outcome)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.timeout = 600
        return rpc

    def wallet_folder(self, node):
        return os.path.join(node.netdir, "wallets", NAME)

    def test_a_killed_restore_leaves_nothing_in_the_way_of_the_next(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "source")
        backup = os.path.join(node.datadir, "source.bak")
        self.assertIsNone(rpc.call("backupwallet", backup))
        address = rpc.call("getnewaddress")
        self.assertEqual(node.stop(), 0)
        for title, call, ending in self.steps(node, backup):
            with self.subTest(step=title), tempfile.TemporaryDirectory() as stack_dir:
                rpc = self.killed_at(node, stack_dir, call, ending, backup)
                self.assertEqual(rpc.call("restorewallet", NAME, backup), {"name": NAME})
                self.assertEqual(set(os.listdir(self.wallet_folder(node))) - {"wallet.dat-journal"},
                                 {"wallet.dat"})
                # The source's wallet, serving calls.
                info = wr.call_on(rpc, "/wallet/" + NAME, "getaddressinfo", address)
                self.assertTrue(info["ismine"])
                self.assertEqual(rpc.call("unloadwallet", NAME), {})
                for entry in os.listdir(self.wallet_folder(node)):
                    os.remove(os.path.join(self.wallet_folder(node), entry))
                os.rmdir(self.wallet_folder(node))
                self.assertEqual(node.stop(), 0)

    def test_a_loaded_leftover_is_the_users_and_stays(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "source")
        backup = os.path.join(node.datadir, "source.bak")
        self.assertIsNone(rpc.call("backupwallet", backup))
        self.assertEqual(node.stop(), 0)
        # Loaded by loadwallet, or at start-up by -wallet.
        for loaded_by in ("loadwallet", "start-up"):
            with self.subTest(loaded_by=loaded_by), tempfile.TemporaryDirectory() as stack_dir:
                rpc = self.killed_at(node, stack_dir, "open", os.path.join("wallets", NAME, "wallet.dat"),
                                     backup)
                if loaded_by == "loadwallet":
                    self.assertEqual(rpc.call("loadwallet", NAME)["name"], NAME)
                else:
                    self.assertEqual(node.stop(), 0)
                    node.start(["-wallet=" + NAME])
                    node.wait_until_ready()
                    rpc = node.rpc()
                    self.assertEqual(rpc.call("listwallets"), [NAME])
                # Loaded, the file is a wallet of the user's, written to from now on.
                self.assert_a_retry_keeps_the_loaded_wallet(node, rpc, backup)

    def assert_a_retry_keeps_the_loaded_wallet(self, node, rpc, backup):
        """The wallet loaded under NAME gets a labelled address; a restore
        over it is refused as over any wallet file, and the address keeps
        its label. Then the folder goes and the node stops."""
        kept = wr.call_on(rpc, "/wallet/" + NAME, "getnewaddress", "kept")
        self.assertEqual(rpc.call("unloadwallet", NAME), {})
        wallet_file = os.path.join(self.wallet_folder(node), "wallet.dat")
        self.assert_rpc_error(rpc, -36, "Failed to restore wallet. Database file exists in '%s'." % wallet_file,
                              "restorewallet", NAME, backup)
        self.assertEqual(rpc.call("loadwallet", NAME)["name"], NAME)
        self.assertEqual(wr.call_on(rpc, "/wallet/" + NAME, "getaddressinfo", kept)["labels"], ["kept"])
        self.assertEqual(rpc.call("unloadwallet", NAME), {})
        for entry in os.listdir(self.wallet_folder(node)):
            os.remove(os.path.join(self.wallet_folder(node), entry))
        os.rmdir(self.wallet_folder(node))
        self.assertEqual(node.stop(), 0)

    def test_a_leftover_written_over_in_place_is_the_users_and_stays(self):
        """Another wallet copied over a killed restore's leftover in place
        (the file keeps its identity and birth time) is the user's: the
        retry refuses as over any wallet file, and the file keeps its keys."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "source")
        backup = os.path.join(node.datadir, "source.bak")
        self.assertIsNone(rpc.call("backupwallet", backup))
        rpc.call("createwallet", "other")
        precious = wr.call_on(rpc, "/wallet/other", "getnewaddress", "precious")
        self.assertEqual(rpc.call("unloadwallet", "other"), {})
        other_file = os.path.join(node.netdir, "wallets", "other", "wallet.dat")
        self.assertEqual(node.stop(), 0)
        with tempfile.TemporaryDirectory() as stack_dir:
            rpc = self.killed_at(node, stack_dir, "open", os.path.join("wallets", NAME, "wallet.dat"), backup)
        wallet_file = os.path.join(self.wallet_folder(node), "wallet.dat")
        self.assertIn(".restore-mark", os.listdir(self.wallet_folder(node)))
        before = os.stat(wallet_file)
        # As cp does: the existing file opened, cut and written.
        with open(other_file, "rb") as source, open(wallet_file, "r+b") as target:
            target.truncate(0)
            target.write(source.read())
        self.assertEqual((os.stat(wallet_file).st_dev, os.stat(wallet_file).st_ino), (before.st_dev, before.st_ino))
        self.assert_rpc_error(rpc, -36, "Failed to restore wallet. Database file exists in '%s'." % wallet_file,
                              "restorewallet", NAME, backup)
        self.assertEqual(rpc.call("loadwallet", NAME)["name"], NAME)
        info = wr.call_on(rpc, "/wallet/" + NAME, "getaddressinfo", precious)
        self.assertTrue(info["ismine"])
        self.assertEqual(info["labels"], ["precious"])
        self.assertEqual(node.stop(), 0)

    def test_a_mark_whose_file_went_is_dropped_before_a_new_wallet_is_made(self):
        """A killed restore's leftover removed (by a failed load, or by hand):
        the mark it left goes with it, on the load or on the creation that
        follows, so that it can never come to name the new wallet's file
        (which may take the freed inode) and a restore never takes the new
        wallet for its leftover."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "source")
        backup = os.path.join(node.datadir, "source.bak")
        self.assertIsNone(rpc.call("backupwallet", backup))
        self.assertEqual(node.stop(), 0)
        folder = os.path.join("wallets", NAME)
        mark = os.path.join(self.wallet_folder(node), ".restore-mark")
        # (how the leftover goes, the held step of the kill)
        # The naming goes through the held folder (see steps).
        for removed_by, call, ending in (("a failed load", "name", os.sep + "wallet.dat"),
                                         ("hand", "open", os.path.join(folder, "wallet.dat"))):
            with self.subTest(removed_by=removed_by), tempfile.TemporaryDirectory() as stack_dir:
                rpc = self.killed_at(node, stack_dir, call, ending, backup)
                self.assertTrue(os.path.exists(mark))
                if removed_by == "a failed load":
                    # No wallet file yet: the load fails, and removes the
                    # restore's copy and so the mark naming it.
                    with self.assertRaises(wr.RpcError):
                        rpc.call("loadwallet", NAME)
                    self.assertEqual(os.listdir(self.wallet_folder(node)), [])
                else:
                    for entry in os.listdir(self.wallet_folder(node)):
                        if entry.startswith("wallet.dat"):
                            os.remove(os.path.join(self.wallet_folder(node), entry))
                self.assertEqual(rpc.call("createwallet", NAME)["name"], NAME)
                self.assertFalse(os.path.exists(mark))
                self.assert_a_retry_keeps_the_loaded_wallet(node, rpc, backup)

    def test_on_a_pruned_node_the_retry_names_the_pruning(self):
        blocks = padded_chain(CHAIN)
        node, feed = self.node_with_feed(blocks, PRUNE_ARGS)
        # The wallets go to the wallet directory's own folder, as on the
        # other nodes of these tests, so that the held path is reached.
        os.makedirs(os.path.join(node.netdir, "wallets"), exist_ok=True)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("createwallet", "source")
        backup = os.path.join(node.datadir, "source.bak")
        self.assertIsNone(rpc.call("backupwallet", backup))
        self.assertEqual(node.stop(), 0)
        node.start(["-loadblock=" + feed, "-nowallet"])
        node.wait_until_ready()
        self.wait_for_tip(node, CHAIN, blocks[-1].hash()[::-1].hex())
        self.assertGreater(node.rpc().call("pruneblockchain", CHAIN - 300), 0)
        kept_from = node.rpc().call("getblockchaininfo")["pruneheight"]
        self.assertEqual(node.stop(), 0)
        for title, call, ending in self.steps(node, backup):
            with self.subTest(step=title), tempfile.TemporaryDirectory() as stack_dir:
                rpc = self.killed_at(node, stack_dir, call, ending, backup)
                # The real reason, every time: nothing is left in the way.
                for _ in range(2):
                    self.assert_rpc_error(rpc, -4, PRUNED % (NAME, kept_from), "restorewallet", NAME, backup)
                    self.assertFalse(os.path.exists(self.wallet_folder(node)))
                self.assertEqual(rpc.call("listwallets"), [])
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
