"""Two nodes sharing one wallet directory on exFAT (which looks names up
whatever their letter case) never open one wallet together under two
spellings of its name, nor does one node open it twice: loading, creating,
restoring and the start-up list all reach the wallet's folder under the
spelling the folder has on disk. Needs root, /dev/fuse and Debian's
exfatprogs and exfat-fuse; skipped, saying why, where the machine cannot
mount exFAT."""

import contextlib
import os
import unittest

import wallet_rpc_test as wr
from wallet_files_test import MountedWalletsCase, contents, label_some_addresses, on


class WalletNameCaseTest(MountedWalletsCase):
    def test_one_exfat_wallet_is_never_opened_twice_under_two_spellings(self):
        """Two nodes share one wallet directory on exFAT. While node A has
        "w" loaded, node B can load it neither as "w" nor as "W", and A
        itself refuses to load "W", to create "W" and to restore into "W";
        no second wallet folder appears. Once A unloads it, B loads it as
        "W" and sees A's labels; after B unloads it, A finds every label it
        made. A start-up list naming both "w" and "W" loads the wallet
        once."""
        with contextlib.ExitStack() as stack:
            mount_point, wallets = self.exfat_wallets(stack)
            node_a = self.started_node(["-walletdir=" + wallets])
            node_b = self.started_node(["-walletdir=" + wallets])
            rpc_a, rpc_b = node_a.rpc(), node_b.rpc()
            rpc_a.call("createwallet", "w")
            label_some_addresses(rpc_a, "w", "a")
            kept = contents(rpc_a, "w")
            backup = os.path.join(mount_point, "w.bak")
            self.assertIsNone(on(rpc_a, "w", "backupwallet", backup))

            for name in ("w", "W"):
                with self.subTest(loaded_elsewhere=name):
                    result = wr.outcome_on(rpc_b, "/", "loadwallet", name)
                    self.assertEqual(result[:2], ("error", -4), result)
                    self.assertIn("Unable to obtain an exclusive lock on the database", result[2])
            self.assertEqual(rpc_b.call("listwallets"), [])
            self.assertEqual(wr.outcome_on(rpc_a, "/", "loadwallet", "W"),
                             ("error", -35, 'Wallet "W" is already loaded.'))
            created = wr.outcome_on(rpc_a, "/", "createwallet", "W")
            self.assertEqual(created[:2], ("error", -4), created)
            self.assertTrue(created[2].startswith("Wallet file verification failed. "), created)
            restored = wr.outcome_on(rpc_a, "/", "restorewallet", "W", backup)
            self.assertEqual(restored[0], "error", restored)
            self.assertIn("Database file exists in '%s'" % os.path.join(wallets, "w", "wallet.dat"),
                          restored[2])
            self.assertEqual(rpc_a.call("listwallets"), ["w"])
            self.assertEqual(os.listdir(wallets), ["w"])
            self.assertEqual(contents(rpc_a, "w"), kept)

            rpc_a.call("unloadwallet", "w")
            self.assertEqual(rpc_b.call("loadwallet", "W")["name"], "W")
            self.assertEqual(contents(rpc_b, "W"), kept)
            for name in ("w", "W"):
                with self.subTest(held_by_b=name):
                    result = wr.outcome_on(rpc_a, "/", "loadwallet", name)
                    self.assertEqual(result[:2], ("error", -4), result)
            label_some_addresses(rpc_b, "W", "b")
            after_b = contents(rpc_b, "W")
            rpc_b.call("unloadwallet", "W")
            rpc_a.call("loadwallet", "w")
            self.assertEqual(contents(rpc_a, "w"), after_b)
            self.assertTrue(set(kept["labels"]) < set(after_b["labels"]))
            node_b.stop()
            node_a.stop()

            node_a.start(["-wallet=w", "-wallet=W"])
            node_a.wait_until_ready()
            self.assertEqual(node_a.rpc().call("listwallets"), ["w"])
            self.assertTrue(any("Ignoring duplicate -wallet W." in line for line in node_a.log_lines()))
            self.assertEqual(contents(node_a.rpc(), "w"), after_b)
            node_a.stop()


if __name__ == "__main__":
    unittest.main()
