"""Passphrase sizes at the wallet commands of a real zarnockd. A new
passphrase (createwallet, encryptwallet, the new one of
walletpassphrasechange) may have 65,536 bytes and is refused one byte more,
as at the 262,144 bytes that once exhausted the locked memory, with -8
naming the limit. A passphrase the wallet already has (walletpassphrase,
the old one of walletpassphrasechange) may have as many bytes as one block
of locked memory holds, 262,143: a wallet encrypted with a 100,000-byte
passphrase (made by the wallet tool, as the commands no longer make one)
unlocks, signs and is re-keyed; a wrong long passphrase is -14 as any wrong
one, and a longer one -8 naming that limit. The node stays up, and no error
text or log line holds a passphrase."""

import os
import subprocess
import unittest

import wallet_rpc_test as wr
from framework.testcase import NodeTestCase

LIMIT = 65536
TOO_LONG = (-8, "Passphrase is too long (more than 65536 bytes)")
EXISTING_LIMIT = 262143
EXISTING_TOO_LONG = (-8, "Passphrase is too long (more than 262143 bytes)")
INCORRECT = (-14, "Error: The wallet passphrase entered was incorrect.")


def passphrase(size, letter):
    """`size` bytes that no log or message holds by chance."""
    unit = "Zq%s7" % letter
    return (unit * (size // len(unit) + 1))[:size]


class WalletPassphraseLimitTest(NodeTestCase):
    def test_each_command_takes_the_limit_and_refuses_more(self):
        node = self.started_node()
        rpc = node.rpc(timeout=120)
        rpc.timeout = 600
        at_limit = passphrase(LIMIT, "a")
        other_at_limit = passphrase(LIMIT, "b")
        over = [passphrase(LIMIT + 1, "c"), passphrase(262144, "d")]
        errors = []

        def refused(path, method, *params, error=TOO_LONG):
            outcome = wr.outcome_on(rpc, path, method, *params)
            self.assertEqual(outcome, ("error",) + error, (method, len(str(params))))
            errors.append(outcome[2])

        for text in over:
            refused("/", "createwallet", "big", False, False, text)
        self.assertNotIn("big", rpc.call("listwallets"))
        rpc.call("createwallet", "at_limit", False, False, at_limit)
        info = wr.call_on(rpc, "/wallet/at_limit", "getwalletinfo")
        self.assertEqual(info["unlocked_until"], 0)

        rpc.call("createwallet", "plain")
        for text in over:
            refused("/wallet/plain", "encryptwallet", text)
        self.assertNotIn("unlocked_until", wr.call_on(rpc, "/wallet/plain", "getwalletinfo"))
        wr.call_on(rpc, "/wallet/plain", "encryptwallet", at_limit)

        for name in ("at_limit", "plain"):
            path = "/wallet/" + name
            # An existing passphrase may be longer than a new one: one byte
            # over the new limit is merely wrong, the size that no block of
            # locked memory holds is refused.
            for text, error in zip(over, [INCORRECT, EXISTING_TOO_LONG]):
                refused(path, "walletpassphrase", text, 60, error=error)
                refused(path, "walletpassphrasechange", text, other_at_limit, error=error)
                refused(path, "walletpassphrasechange", at_limit, text)
            self.assertIsNone(wr.call_on(rpc, path, "walletpassphrase", at_limit, 60))
            self.assertIsNone(wr.call_on(rpc, path, "walletpassphrasechange", at_limit, other_at_limit))
            self.assertIsNone(wr.call_on(rpc, path, "walletpassphrase", other_at_limit, 60))
            wr.call_on(rpc, path, "getnewaddress")

        self.assertEqual(rpc.call("getblockcount"), 0)
        self.assertEqual(node.stop(), 0)
        # No passphrase reached an error text or the log; a 64-byte slice
        # of each stands for the whole.
        log = "\n".join(node.log_lines(all_runs=True))
        for text in [at_limit, other_at_limit] + over:
            for error in errors:
                self.assertNotIn(text[100:164], error)
            self.assertNotIn(text[100:164], log)


    def test_a_wallet_with_a_longer_passphrase_unlocks_signs_and_is_rekeyed(self):
        node = self.new_node(["-fallbackfee=0.0001"])
        os.makedirs(node.netdir)
        long_passphrase = passphrase(100000, "e")
        # The passphrase goes to the tool on its standard input.
        subprocess.run([os.environ["WALLET_TOOL"], "create-encrypted", os.path.join(node.netdir, "wallets", "long")],
                       input=long_passphrase.encode(), check=True, capture_output=True, timeout=120)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        rpc.timeout = 600
        rpc.call("loadwallet", "long")
        rpc.call("createwallet", "payee")
        path = "/wallet/long"
        wrong = [passphrase(100000, "f"), passphrase(EXISTING_LIMIT, "g")]
        too_long = passphrase(EXISTING_LIMIT + 1, "h")
        new_passphrase = passphrase(60000, "i")
        errors = []

        def refused(error, method, *params):
            outcome = wr.outcome_on(rpc, path, method, *params)
            self.assertEqual(outcome, ("error",) + error, (method, [len(p) for p in params if isinstance(p, str)]))
            errors.append(outcome[2])

        for text in wrong:
            refused(INCORRECT, "walletpassphrase", text, 60)
            refused(INCORRECT, "walletpassphrasechange", text, new_passphrase)
        refused(EXISTING_TOO_LONG, "walletpassphrase", too_long, 60)
        refused(EXISTING_TOO_LONG, "walletpassphrasechange", too_long, new_passphrase)
        self.assertEqual(wr.call_on(rpc, path, "getwalletinfo")["unlocked_until"], 0)

        # Unlocked by its own passphrase, the wallet is funded and signs.
        self.assertIsNone(wr.call_on(rpc, path, "walletpassphrase", long_passphrase, 600))
        address = wr.call_on(rpc, path, "getnewaddress")
        rpc.call("generatetoaddress", 101, address)
        payee = wr.call_on(rpc, "/wallet/payee", "getnewaddress")
        first = wr.call_on(rpc, path, "sendtoaddress", payee, 1)
        self.assertIn(first, rpc.call("getrawmempool"))
        signer = wr.call_on(rpc, path, "getnewaddress", "", "legacy")
        signature = wr.call_on(rpc, path, "signmessage", signer, "long passphrase")
        self.assertTrue(rpc.call("verifymessage", signer, signature, "long passphrase"))
        self.assertIsNone(wr.call_on(rpc, path, "walletlock"))

        # Re-keyed: the new passphrase keeps the bound of new ones.
        refused(TOO_LONG, "walletpassphrasechange", long_passphrase, passphrase(LIMIT + 1, "j"))
        self.assertIsNone(wr.call_on(rpc, path, "walletpassphrasechange", long_passphrase, new_passphrase))
        refused(INCORRECT, "walletpassphrase", long_passphrase, 60)
        self.assertIsNone(wr.call_on(rpc, path, "walletpassphrase", new_passphrase, 600))
        second = wr.call_on(rpc, path, "sendtoaddress", payee, 1)
        self.assertIn(second, rpc.call("getrawmempool"))

        self.assertEqual(node.stop(), 0)
        log = "\n".join(node.log_lines(all_runs=True))
        for text in [long_passphrase, new_passphrase, too_long] + wrong:
            for error in errors:
                self.assertNotIn(text[100:164], error)
            self.assertNotIn(text[100:164], log)


if __name__ == "__main__":
    unittest.main()
