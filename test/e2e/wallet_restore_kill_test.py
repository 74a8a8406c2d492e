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

    def test_a_copy_left_by_a_killed_restore_is_removed_by_the_next_restore(self):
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
                break
        else:
            self.fail("no kill of %d fell inside the copy" % ATTEMPTS)

        # The copy outlived the kill and the restart.
        self.assertEqual(restore_copies(directory), left)
        self.assertEqual(rpc.call("restorewallet", name, good), {"name": name})
        self.assertEqual(set(os.listdir(directory)) - {"wallet.dat-journal"}, {"wallet.dat"})
        # The wallet restored is the source's, and it serves calls.
        info = wr.call_on(rpc, "/wallet/" + name, "getwalletinfo")
        self.assertEqual(info["walletname"], name)
        self.assertTrue(info["descriptors"])
        wr.call_on(rpc, "/wallet/" + name, "getnewaddress")


if __name__ == "__main__":
    unittest.main()
