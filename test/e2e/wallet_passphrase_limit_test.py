"""Passphrase sizes at the wallet commands of a real zarnockd: each of
createwallet, encryptwallet, walletpassphrase and walletpassphrasechange
takes a passphrase of 65,536 bytes and refuses one byte more, as it
refuses the 262,144 bytes that once exhausted the locked memory, with -8
naming the limit; the node stays up, and no error text or log line holds
a passphrase."""

import unittest

import wallet_rpc_test as wr
from framework.testcase import NodeTestCase

LIMIT = 65536
TOO_LONG = (-8, "Passphrase is too long (more than 65536 bytes)")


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

        def refused(path, method, *params):
            outcome = wr.outcome_on(rpc, path, method, *params)
            self.assertEqual(outcome, ("error",) + TOO_LONG, (method, len(str(params))))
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
            for text in over:
                refused(path, "walletpassphrase", text, 60)
                refused(path, "walletpassphrasechange", text, other_at_limit)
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


if __name__ == "__main__":
    unittest.main()
