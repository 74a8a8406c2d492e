"""encryptwallet on a wallet whose folder refuses writes (a full disk, made by
the I/O fault library) after one write and then another: every failure
before the encrypted keys are committed leaves the loaded wallet as it was
(unencrypted and usable, and so after a reload), and its answer names the
wallet file, the cause and the way out; every failure after the commit
leaves it encrypted and locked, and its answer says so. The passphrase never
reaches the log."""

import os
import re
import shutil
import unittest

import wallet_rpc_test as wr
from framework import io_fault
from framework.testcase import NodeTestCase

PASSPHRASE = "Hx7passphraseQ"
FULL = "No space left on device (28)"


class WalletEncryptFullDiskTest(NodeTestCase):
    def test_a_full_disk_at_each_write_of_the_encryption(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "template")
        rpc.call("unloadwallet", "template")
        node.stop()
        template = os.path.join(node.netdir, "wallets", "template")
        folder = os.path.join(node.netdir, "wallets", "w")
        wallet_file = os.path.join(folder, "wallet.dat")
        seen = set()
        steps = set()
        # The writes of a load come first; each run lets one more write of
        # the wallet's folder through, until the encryption succeeds.
        for after in range(0, 200):
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(template, folder)
            log_start = os.path.getsize(os.path.join(node.netdir, "debug.log"))
            io_fault.start_with_fault(node, "fail-write:/wallets/w/:%d" % after)
            rpc = node.rpc()
            loaded = wr.outcome_on(rpc, "/", "loadwallet", "w")
            if loaded[0] != "ok":
                node.stop()
                continue
            outcome = wr.outcome_on(rpc, "/wallet/w", "encryptwallet", PASSPHRASE)
            info = wr.call_on(rpc, "/wallet/w", "getwalletinfo")
            with self.subTest(after=after):
                if outcome[0] == "ok":
                    state = "encrypted"
                elif outcome[1] == -16:
                    state = "unchanged"
                    # As it was: unencrypted, and the commands of an
                    # encrypted wallet refuse as on one never encrypted.
                    self.assertEqual(outcome[2], "Error: Failed to encrypt the wallet: the wallet file %s could "
                                     "not be written (%s); the wallet is unchanged and not encrypted. If its disk "
                                     "is full, free space on it and call encryptwallet again." % (wallet_file, FULL))
                    self.assertNotIn("unlocked_until", info)
                    self.assertEqual(wr.outcome_on(rpc, "/wallet/w", "walletpassphrase", PASSPHRASE, 10),
                                     ("error", -15, "Error: running with an unencrypted wallet, but "
                                      "walletpassphrase was called."))
                    self.assertEqual(wr.outcome_on(rpc, "/wallet/w", "walletlock"),
                                     ("error", -15, "Error: running with an unencrypted wallet, but "
                                      "walletlock was called."))
                else:
                    state = "encrypted, a later step failed"
                    self.assertEqual(outcome[1], -4, outcome)
                    self.assertTrue(outcome[2].startswith("Error: The wallet is encrypted and locked now, but "),
                                    outcome)
                    self.assertIn(FULL, outcome[2])
                    self.assertEqual(info["unlocked_until"], 0)
                self.assertNotIn(PASSPHRASE, str(outcome))
                seen.add(state)
            node.stop()
            with open(os.path.join(node.netdir, "debug.log"), errors="replace") as f:
                log = f.read()
            self.assertNotIn(PASSPHRASE, log)
            # The step that met the full disk, as the log names it.
            steps.update(re.findall(r"Encryption stopped: (.*?) failed", log[log_start:]))
            steps.update(re.findall(r"The wallet is encrypted, but (its new HD seed could not be stored|its file)",
                                    log[log_start:]))
            # The file agrees after a reload without the fault.
            node.start()
            node.wait_until_ready()
            rpc = node.rpc()
            rpc.call("loadwallet", "w")
            info = wr.call_on(rpc, "/wallet/w", "getwalletinfo")
            with self.subTest(after=after, reloaded=True):
                if state == "unchanged":
                    self.assertNotIn("unlocked_until", info)
                    self.assertEqual(wr.call_on(rpc, "/wallet/w", "encryptwallet", PASSPHRASE)[:16],
                                     "wallet encrypted")
                    wr.call_on(rpc, "/wallet/w", "walletpassphrase", PASSPHRASE, 10)
                else:
                    self.assertEqual(info["unlocked_until"], 0)
                    self.assertIsNone(wr.call_on(rpc, "/wallet/w", "walletpassphrase", PASSPHRASE, 10))
            node.stop()
            if outcome[0] == "ok":
                break
        print("encryption on a full disk, outcomes seen: %s; steps failed: %s" % (sorted(seen), sorted(steps)))
        self.assertEqual(seen, {"unchanged", "encrypted, a later step failed", "encrypted"})
        # Every write of the encryption met the full disk in some run: the
        # master key's, the keys', the commit, the new seed's, the rewrite.
        self.assertEqual(steps, {"writing the master key", "writing the encrypted keys",
                                 "committing the encrypted keys", "its new HD seed could not be stored", "its file"})


if __name__ == "__main__":
    unittest.main()
