"""Fee bumps that the mempool's replacement rules must take or the wallet
must refuse. A payment of one whole coin (`sendall` with one input, so
without change) at a high fee rate is bumped: the bump adds a coin, and a
higher total fee is not enough, since the mempool weighs fee rates per
weight unit and the original's virtual size is rounded up. Each bump the
wallet answers as made is in the mempool instead of the original; one it
refuses leaves the original bumpable and no coin held. A caller's fee rate
below the original's rate per weight unit is refused with a text that says
so. A bump the user abandons frees the original for another bump."""

from decimal import Decimal
import math
import unittest

from framework import addresses
from framework.rpc import RpcError
from framework.testcase import NodeTestCase
from wallet_funding_test import WalletClient

COIN = 100000000
PAYEE = addresses.segwit_address(0, bytes(range(20)))
ELSEWHERE = addresses.segwit_address(0, bytes(20))


class WalletBumpTest(NodeTestCase):
    def paid_wallet(self, extra_args=()):
        """A node with the wallet "w" paid twelve mature coinbases."""
        self.node = self.started_node(["-fallbackfee=0.0002", *extra_args])
        self.rpc = self.node.rpc(timeout=120)
        self.rpc.call("createwallet", "w")
        self.wallet = WalletClient(self.rpc, "w")
        self.rpc.call("generatetoaddress", 12, self.wallet.call("getnewaddress"))
        self.rpc.call("generatetoaddress", 100, ELSEWHERE)

    def sendall_one_coin(self, fee_rate):
        """A payment of one whole confirmed coin to PAYEE at `fee_rate`."""
        coin = [c for c in self.wallet.call("listunspent") if c["confirmations"] > 0][0]
        sent = self.wallet.call("sendall", [PAYEE], None, "unset", fee_rate,
                                {"inputs": [{"txid": coin["txid"], "vout": coin["vout"]}]})
        self.assertIn(sent["txid"], self.rpc.call("getrawmempool"))
        return sent["txid"]

    def assert_no_coin_held(self):
        balances = self.wallet.call("getbalances")["mine"]
        self.assertEqual(Decimal(str(balances["nonmempool"])), 0, balances)

    def assert_replaced_in_mempool(self, original, bumped):
        mempool = self.rpc.call("getrawmempool")
        self.assertIn(bumped, mempool)
        self.assertNotIn(original, mempool)
        self.assertEqual(self.wallet.call("gettransaction", original).get("replaced_by_txid"), bumped)

    def test_bump_of_a_one_coin_sendall_at_a_high_rate(self):
        self.paid_wallet()
        for fee_rate in (800, 1000, 1000, 1500, 3000, 5000):
            with self.subTest(fee_rate=fee_rate):
                original = self.sendall_one_coin(fee_rate)
                try:
                    bumped = self.wallet.call("bumpfee", original)
                except RpcError as e:
                    # Refused: the original stays and may be bumped again.
                    self.assertIn(original, self.rpc.call("getrawmempool"), e.message)
                    self.assert_no_coin_held()
                    bumped = self.wallet.named("bumpfee", txid=original, options={"fee_rate": fee_rate * 2})
                self.assertEqual(bumped["errors"], [])
                self.assert_replaced_in_mempool(original, bumped["txid"])
                self.assert_no_coin_held()

    def test_caller_rate_below_the_originals_rate_per_weight_unit(self):
        self.paid_wallet()
        # A whole virtual byte of the original holds fewer than four weight
        # units for most signature lengths; take the first such payment.
        for _ in range(6):
            original = self.sendall_one_coin(1000)
            entry = self.rpc.call("getmempoolentry", original)
            if entry["weight"] % 4 != 0:
                break
        else:
            self.fail("every payment had a weight of whole virtual bytes")
        fee = int(Decimal(str(entry["fees"]["base"])) * COIN)
        weighted = Decimal(fee * 4) / entry["weight"]
        by_vsize = Decimal(fee) / entry["vsize"]
        between = (by_vsize + Decimal("0.5")).quantize(Decimal("0.001"))
        self.assertLess(between, weighted)
        with self.assertRaises(RpcError) as refused:
            self.wallet.named("bumpfee", txid=original, options={"fee_rate": str(between)})
        self.assertEqual(refused.exception.code, -8, refused.exception.message)
        self.assertIn("is lower than the fee rate of the transaction it replaces", refused.exception.message)
        self.assertIn(original, self.rpc.call("getrawmempool"))
        self.assert_no_coin_held()
        bumped = self.wallet.named("bumpfee", txid=original, options={"fee_rate": math.ceil(weighted)})
        self.assert_replaced_in_mempool(original, bumped["txid"])

    def test_abandoned_bump_frees_the_original(self):
        # Without the wallet's broadcast, a bump is stored and not offered.
        self.paid_wallet(["-walletbroadcast=0"])
        original = self.wallet.call("send", [{PAYEE: 1}], None, None, 2)["txid"]
        self.rpc.call("sendrawtransaction", self.wallet.call("gettransaction", original)["hex"])
        first = self.wallet.call("bumpfee", original)["txid"]
        self.assertNotIn(first, self.rpc.call("getrawmempool"))
        self.assertEqual(self.wallet.call("gettransaction", original).get("replaced_by_txid"), first)
        self.wallet.call("abandontransaction", first)
        self.assertNotIn("replaced_by_txid", self.wallet.call("gettransaction", original))
        # The same bump may come out again: it is made anew, not abandoned.
        second = self.wallet.call("bumpfee", original)["txid"]
        listed = [e for e in self.wallet.call("listtransactions", "*", 1000, 0, True) if e["txid"] == second]
        self.assertTrue(listed)
        self.assertFalse(any(e["abandoned"] for e in listed), listed)
        self.rpc.call("sendrawtransaction", self.wallet.call("gettransaction", second)["hex"])
        self.assert_replaced_in_mempool(original, second)


if __name__ == "__main__":
    unittest.main()
