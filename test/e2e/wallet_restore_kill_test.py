"""restorewallet killed while it copies the backup, on real zarnockd
processes: the copy the restore left in the wallet's directory under its
own temporary name survives the SIGKILL, and after a restart the next
restore into that directory removes it, copies its own backup and loads
the wallet, leaving nothing but the wallet file behind."""

import os
import unittest

import wallet_rpc_test as wr
from framework.testcase import NodeTestCase
from wallet_backup_test import kill_during

#: A backup large enough that its copy takes a while on a busy machine,
#: small enough to stay frugal with the disk.
LARGE_BACKUP_BYTES = 128 << 20
#: Kills that may all land before or after the copy before the test gives up.
ATTEMPTS = 10
COPY_PREFIX = ".restore-wallet.dat."


def restore_copies(directory):
    try:
        return [name for name in os.listdir(directory) if name.startswith(COPY_PREFIX)]
    except FileNotFoundError:
        return []


class WalletRestoreKillTest(NodeTestCase):
    def restarted(self, node):
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.timeout = 600
        return rpc

    def killed_restore(self):
        """Restores new names from a large backup, killing each, until a kill
        leaves the restore's copy: the restarted node and its RPC, a good
        backup, the name, its folder and the copies left."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 600
        rpc.call("createwallet", "source")
        good = os.path.join(node.datadir, "source.bak")
        self.assertIsNone(rpc.call("backupwallet", good))
        large = os.path.join(node.datadir, "large.bak")
        with open(large, "wb") as f:
            block = b"j" * (1 << 20)
            for _ in range(LARGE_BACKUP_BYTES // len(block)):
                f.write(block)

        wallets = os.path.join(node.netdir, "wallets")
        for attempt in range(ATTEMPTS):
            name = "killed%d" % attempt
            directory = os.path.join(wallets, name)
            kill_during(node, lambda: rpc.call("restorewallet", name, large),
                        lambda: restore_copies(directory))
            left = restore_copies(directory)
            rpc = self.restarted(node)
            if left:
                return node, rpc, good, name, directory, left
        self.fail("no kill of %d fell inside the copy" % ATTEMPTS)

    def test_a_copy_left_by_a_killed_restore_is_removed_by_the_next_restore(self):
        _, rpc, good, name, directory, left = self.killed_restore()
        # The copy outlived the kill and the restart.
        self.assertEqual(restore_copies(directory), left)
        self.assertEqual(rpc.call("restorewallet", name, good), {"name": name})
        self.assertEqual(set(os.listdir(directory)) - {"wallet.dat-journal"}, {"wallet.dat"})
        # The wallet restored is the source's, and it serves calls.
        info = wr.call_on(rpc, "/wallet/" + name, "getwalletinfo")
        self.assertEqual(info["walletname"], name)
        self.assertTrue(info["descriptors"])
        wr.call_on(rpc, "/wallet/" + name, "getnewaddress")

    def test_a_load_of_a_folder_a_killed_restore_left_names_the_way_out(self):
        node, rpc, good, name, directory, _ = self.killed_restore()
        text = ("The wallet folder '%s' holds no wallet database: a restore of it was interrupted before its copy "
                "was in place. Restore it again with restorewallet \"%s\" <backup file>." % (directory, name))
        # Named at start, the wallet stops the start with the same words.
        node.stop()
        node.start(["-wallet=" + name])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertEqual(node.stderr(), "Error: %s\n" % text)
        rpc = self.restarted(node)
        self.assert_rpc_error(rpc, -18, "Wallet file verification failed. " + text, "loadwallet", name)
        # The way out named works.
        self.assertEqual(rpc.call("restorewallet", name, good), {"name": name})
        self.assertEqual(set(os.listdir(directory)) - {"wallet.dat-journal"}, {"wallet.dat"})


if __name__ == "__main__":
    unittest.main()
