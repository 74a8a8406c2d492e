"""encryptwallet and walletpassphrasechange on a wallet whose folder refuses
writes (a full disk) or syncs (a failing disk), made by the I/O fault
library, after one call and then another. Each answer is checked against
what the file holds after a restart without the fault: a failure said to
leave the wallet unchanged leaves its file unchanged; a failure whose file
state is not known (a commit that failed at a write or a sync) says so and
takes the wallet out of use; a failure after the encryption's commit leaves
it encrypted and locked and says so. A failed change of the passphrase is
never blamed on the passphrase. No passphrase reaches an answer or the
log."""

import os
import re
import shutil
import unittest

import wallet_rpc_test as wr
from framework import io_fault
from framework.testcase import NodeTestCase

PASSPHRASE = "Hx7passphraseQ"
LATER = "Kv3laterphraseW"
CAUSES = {"fail-write": "No space left on device (28)", "fail-sync": "Input/output error (5)"}
OUT_OF_USE = "Unload the wallet and load it again"


class WalletEncryptFullDiskTest(NodeTestCase):
    def _template(self, node, encrypted):
        """A wallet "template" made without the fault (encrypted with
        PASSPHRASE when `encrypted`); the node is stopped after."""
        rpc = node.rpc()
        rpc.call("createwallet", "template")
        if encrypted:
            wr.call_on(rpc, "/wallet/template", "encryptwallet", PASSPHRASE)
        rpc.call("unloadwallet", "template")
        node.stop()
        return os.path.join(node.netdir, "wallets", "template")

    def _runs(self, node, template, kind):
        """For each count of calls let through, a fresh copy of the template
        loaded under the fault: yields (count, rpc, log start); the caller
        stops the node. Stops after the caller says the operation succeeded
        (by sending True)."""
        folder = os.path.join(node.netdir, "wallets", "w")
        for after in range(0, 200):
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(template, folder)
            log_start = os.path.getsize(os.path.join(node.netdir, "debug.log"))
            io_fault.start_with_fault(node, "%s:/wallets/w/:%d" % (kind, after))
            rpc = node.rpc()
            if wr.outcome_on(rpc, "/", "loadwallet", "w")[0] != "ok":
                node.stop()
                continue
            if (yield after, rpc, log_start):
                return

    def _log_since(self, node, log_start):
        with open(os.path.join(node.netdir, "debug.log"), errors="replace") as f:
            log = f.read()
        self.assertNotIn(PASSPHRASE, log)
        self.assertNotIn(LATER, log)
        return log[log_start:]

    def _reloaded(self, node):
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("loadwallet", "w")
        return rpc

    def _unlocks(self, rpc, passphrase):
        outcome = wr.outcome_on(rpc, "/wallet/w", "walletpassphrase", passphrase, 10)
        if outcome[0] == "ok":
            wr.call_on(rpc, "/wallet/w", "walletlock")
            return True
        self.assertEqual(outcome[1], -14, outcome)
        return False

    def _expect_out_of_use(self, rpc):
        for method, args in (("getwalletinfo", ()), ("walletpassphrase", (PASSPHRASE, 10)),
                             ("getnewaddress", ())):
            outcome = wr.outcome_on(rpc, "/wallet/w", method, *args)
            self.assertEqual(outcome[0], "error", (method, outcome))
            self.assertIn(OUT_OF_USE, outcome[2], (method, outcome))

    def _walk_encryption(self, kind):
        node = self.started_node()
        template = self._template(node, encrypted=False)
        wallet_file = os.path.join(node.netdir, "wallets", "w", "wallet.dat")
        cause = CAUSES[kind]
        seen, steps, files_after_unknown = set(), set(), set()
        runs = self._runs(node, template, kind)
        step = next(runs)
        while True:
            after, rpc, log_start = step
            outcome = wr.outcome_on(rpc, "/wallet/w", "encryptwallet", PASSPHRASE)
            with self.subTest(kind=kind, after=after):
                self.assertNotIn(PASSPHRASE, str(outcome))
                if outcome[0] == "ok":
                    state = "encrypted"
                elif outcome[1] == -16 and "is not known" in outcome[2]:
                    state = "not known"
                    self.assertEqual(outcome[2], "Error: Failed to encrypt the wallet: the wallet file %s could "
                                     "not be written (%s), and whether it holds the encryption is not known; the "
                                     "wallet is out of use. If its disk is full, free space on it, then unload the "
                                     "wallet and load it again, and see with getwalletinfo whether it is encrypted "
                                     "before calling encryptwallet again." % (wallet_file, cause))
                    self._expect_out_of_use(rpc)
                elif outcome[1] == -16:
                    state = "unchanged"
                    # As it was: unencrypted, and the commands of an
                    # encrypted wallet refuse as on one never encrypted.
                    self.assertEqual(outcome[2], "Error: Failed to encrypt the wallet: the wallet file %s could "
                                     "not be written (%s); the wallet is unchanged and not encrypted. If its disk "
                                     "is full, free space on it and call encryptwallet again." % (wallet_file, cause))
                    self.assertNotIn("unlocked_until", wr.call_on(rpc, "/wallet/w", "getwalletinfo"))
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
                    self.assertIn(cause, outcome[2])
                    self.assertEqual(wr.call_on(rpc, "/wallet/w", "getwalletinfo")["unlocked_until"], 0)
                seen.add(state)
            node.stop()
            log = self._log_since(node, log_start)
            # The step that met the fault, as the log names it.
            steps.update(re.findall(r"Encryption stopped: (.*?) failed", log))
            steps.update(re.findall(r"The wallet is encrypted, but (its new HD seed could not be stored|its file)",
                                    log))
            # The file agrees with the answer after a restart without the fault.
            rpc = self._reloaded(node)
            info = wr.call_on(rpc, "/wallet/w", "getwalletinfo")
            with self.subTest(kind=kind, after=after, reloaded=True):
                if state == "not known":
                    files_after_unknown.add("encrypted" if "unlocked_until" in info else "unencrypted")
                if state == "unchanged" or "unlocked_until" not in info:
                    self.assertIn(state, ("unchanged", "not known"))
                    self.assertNotIn("unlocked_until", info)
                    self.assertEqual(wr.call_on(rpc, "/wallet/w", "encryptwallet", PASSPHRASE)[:16],
                                     "wallet encrypted")
                    wr.call_on(rpc, "/wallet/w", "walletpassphrase", PASSPHRASE, 10)
                else:
                    self.assertEqual(info["unlocked_until"], 0)
                    self.assertIsNone(wr.call_on(rpc, "/wallet/w", "walletpassphrase", PASSPHRASE, 10))
            node.stop()
            try:
                step = runs.send(outcome[0] == "ok")
            except StopIteration:
                break
        print("encryption, %s: outcomes seen: %s; steps failed: %s; files after an unknown state: %s"
              % (kind, sorted(seen), sorted(steps), sorted(files_after_unknown)))
        self.assertIn("encrypted", seen)
        return seen, steps

    def test_a_full_disk_at_each_write_of_the_encryption(self):
        seen, steps = self._walk_encryption("fail-write")
        self.assertEqual(seen, {"unchanged", "not known", "encrypted, a later step failed", "encrypted"})
        # Every write of the encryption met the full disk in some run: the
        # master key's, the keys', the commit, the new seed's, the rewrite.
        self.assertEqual(steps, {"writing the master key", "writing the encrypted keys",
                                 "committing the encrypted keys", "its new HD seed could not be stored", "its file"})

    def test_a_failing_sync_at_each_sync_of_the_encryption(self):
        seen, steps = self._walk_encryption("fail-sync")
        # Only the commits sync: the encryption's own is never told unchanged.
        self.assertEqual(seen, {"not known", "encrypted, a later step failed", "encrypted"})
        self.assertIn("committing the encrypted keys", steps)

    def _walk_change(self, kind):
        node = self.started_node()
        template = self._template(node, encrypted=True)
        wallet_file = os.path.join(node.netdir, "wallets", "w", "wallet.dat")
        cause = CAUSES[kind]
        seen = set()
        runs = self._runs(node, template, kind)
        step = next(runs)
        while True:
            after, rpc, log_start = step
            outcome = wr.outcome_on(rpc, "/wallet/w", "walletpassphrasechange", PASSPHRASE, LATER)
            with self.subTest(kind=kind, after=after):
                self.assertNotIn(PASSPHRASE, str(outcome))
                self.assertNotIn(LATER, str(outcome))
                # The right old passphrase is never called wrong.
                self.assertNotEqual(outcome[1:2], (-14,), outcome)
                if outcome[0] == "ok":
                    state = "changed"
                    self.assertFalse(self._unlocks(rpc, PASSPHRASE))
                    self.assertTrue(self._unlocks(rpc, LATER))
                elif "is not known" in outcome[2]:
                    state = "not known"
                    self.assertEqual(outcome, ("error", -4, "Error: Failed to change the wallet passphrase: the "
                                     "wallet file %s could not be written (%s), and whether it holds the new "
                                     "passphrase is not known; the wallet is out of use. If its disk is full, free "
                                     "space on it, then unload the wallet and load it again, and see with "
                                     "walletpassphrase whether the old or the new passphrase opens it."
                                     % (wallet_file, cause)))
                    self._expect_out_of_use(rpc)
                else:
                    state = "unchanged"
                    self.assertEqual(outcome, ("error", -4, "Error: Failed to change the wallet passphrase: the "
                                     "wallet file %s could not be written (%s); the passphrase is unchanged, the "
                                     "old one still opens the wallet. If its disk is full, free space on it and "
                                     "call walletpassphrasechange again." % (wallet_file, cause)))
                    self.assertTrue(self._unlocks(rpc, PASSPHRASE))
                    self.assertFalse(self._unlocks(rpc, LATER))
                seen.add(state)
            node.stop()
            self._log_since(node, log_start)
            rpc = self._reloaded(node)
            with self.subTest(kind=kind, after=after, reloaded=True):
                old, new = self._unlocks(rpc, PASSPHRASE), self._unlocks(rpc, LATER)
                # Exactly one of them opens the file, and the one the answer named.
                self.assertNotEqual(old, new)
                if state == "changed":
                    self.assertTrue(new)
                elif state == "unchanged":
                    self.assertTrue(old)
            node.stop()
            try:
                step = runs.send(outcome[0] == "ok")
            except StopIteration:
                break
        print("passphrase change, %s: outcomes seen: %s" % (kind, sorted(seen)))
        return seen

    def test_a_full_disk_at_each_write_of_a_passphrase_change(self):
        self.assertEqual(self._walk_change("fail-write"), {"unchanged", "not known", "changed"})

    def test_a_failing_sync_at_each_sync_of_a_passphrase_change(self):
        self.assertEqual(self._walk_change("fail-sync"), {"not known", "changed"})


if __name__ == "__main__":
    unittest.main()
