"""One wallet paying from many clients at once over JSON-RPC on regtest.

Sixteen clients call `send` at once, round after round, alone and mixed
with `sendtoaddress`, `sendmany` and `sendall`, on a wallet of many coins:
every payment replied as made is in the mempool, no two spend one coin, and
after a block every payee was paid once, by the replied payment.

A payment that the mempool refuses because another of the wallet's own
transactions in the mempool spends its coin is not replied as made: the
caller gets an error and the wallet gives the payment up. A payment from
the change of a payment that was replaced since is refused before it is
made: that coin can never exist, and the wallet no longer lists it."""

import threading
import unittest

from framework import addresses
from framework.rpc import RpcError
from framework.testcase import NodeTestCase
from wallet_funding_test import WalletClient

CLIENTS = 16
ROUNDS = 3
CALLS_PER_CLIENT = 6


class ManyClientsTest(NodeTestCase):
    """A wallet of many coins paid from by sixteen clients at once."""

    def setUp(self):
        super().setUp()
        self.node = self.started_node(["-fallbackfee=0.0002"])
        self.rpc = self.node.rpc(timeout=300)
        self.rpc.call("createwallet", "payer")
        self.rpc.call("createwallet", "payees")
        self.wallet = WalletClient(self.rpc, "payer")
        self.payees = WalletClient(self.rpc, "payees")
        self.elsewhere = addresses.segwit_address(0, bytes(20))
        # 200 coins of the payer, mature: each block pays one.
        self.rpc.call("generatetoaddress", 200, self.wallet.call("getnewaddress"))
        self.rpc.call("generatetoaddress", 100, self.elsewhere)

    def spent_coins(self, txid):
        decoded = self.rpc.call("getrawtransaction", txid, True)
        return [(vin["txid"], vin["vout"]) for vin in decoded["vin"]]

    def spenders_of(self, txid, n):
        """The wallet's transactions spending output n of txid."""
        txids = {entry["txid"] for entry in self.wallet.call("listtransactions", "*", 1000)}
        return [spender for spender in sorted(txids)
                if (txid, n) in {(vin.get("txid"), vin.get("vout")) for vin in
                                 self.wallet.call("gettransaction", spender, True, True)["decoded"]["vin"]}]

    def run_clients(self, calls):
        """Runs the calls (each makes one payment and returns its txid and
        its payees) on CLIENTS threads at once; the replied payments."""
        replied = []
        errors = []
        lock = threading.Lock()
        start = threading.Barrier(CLIENTS)

        def client(own):
            start.wait()
            for call in own:
                try:
                    made = call()
                except RpcError as e:
                    with lock:
                        errors.append((e.code, e.message))
                    continue
                with lock:
                    replied.append(made)

        threads = [threading.Thread(target=client, args=(calls[n::CLIENTS],)) for n in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return replied, errors

    def check_round(self, replied):
        mempool = set(self.rpc.call("getrawmempool"))
        coins = {}
        for txid, payees in replied:
            self.assertIn(txid, mempool, "a payment replied as made is in no mempool")
            for coin in self.spent_coins(txid):
                self.assertNotIn(coin, coins, "two replied payments spend one coin")
                coins[coin] = txid
        self.rpc.call("generatetoaddress", 1, self.elsewhere)
        received = {entry["address"]: entry["txids"] for entry in self.payees.call("listreceivedbyaddress", 1)}
        for txid, payees in replied:
            for payee in payees:
                self.assertEqual(received.get(payee), [txid], "a payee is not paid once by its payment")

    def send(self):
        payee = self.payees.call("getnewaddress")
        return self.wallet.call("send", [{payee: 0.01}], None, None, 2)["txid"], [payee]

    def sendtoaddress(self):
        payee = self.payees.call("getnewaddress")
        return self.wallet.call("sendtoaddress", payee, 0.01), [payee]

    def sendmany(self):
        payees = [self.payees.call("getnewaddress") for _ in range(2)]
        return self.wallet.call("sendmany", "", {payee: 0.01 for payee in payees}), payees

    def sendall(self):
        """A sweep of one coin of the wallet's, as the wallet lists it."""
        payee = self.payees.call("getnewaddress")
        coin = self.wallet.call("listunspent", 1)[-1]
        return (self.wallet.named("sendall", recipients=[payee], fee_rate=2,
                                  inputs=[{"txid": coin["txid"], "vout": coin["vout"]}])["txid"], [payee])

    def test_parallel_sends(self):
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                replied, errors = self.run_clients([self.send] * (CLIENTS * CALLS_PER_CLIENT))
                self.assertEqual(errors, [])
                self.assertEqual(len(replied), CLIENTS * CALLS_PER_CLIENT)
                self.check_round(replied)

    def test_parallel_sends_mixed_with_the_other_payments(self):
        kinds = [self.send, self.sendtoaddress, self.sendmany, self.send, self.sendall]
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                calls = [kinds[n % len(kinds)] for n in range(CLIENTS * CALLS_PER_CLIENT)]
                replied, errors = self.run_clients(calls)
                # A sweep of a coin another payment took meanwhile is refused
                # as spent; nothing else fails.
                for code, message in errors:
                    self.assertEqual(code, -8, message)
                    self.assertIn("was already spent", message)
                self.check_round(replied)

    def test_a_refused_payment_conflicting_with_an_own_one_is_not_replied_as_made(self):
        first = self.wallet.call("send", [{self.payees.call("getnewaddress"): 0.01}], None, None, 10)["txid"]
        coin = self.spent_coins(first)[0]
        # The same coin again at a lower rate: the mempool keeps the first.
        outcome = self.wallet.outcome("send", [{self.payees.call("getnewaddress"): 0.01}], None, None, 2,
                                      {"inputs": [{"txid": coin[0], "vout": coin[1]}], "add_inputs": False})
        self.assertEqual(outcome[0], "error", outcome)
        self.assertEqual(outcome[1], -1, outcome)
        self.assertIn("Transaction rejected: it spends a coin that transaction %s of this wallet spends" % first,
                      outcome[2])
        self.assertIn("it was abandoned", outcome[2])
        mempool = self.rpc.call("getrawmempool")
        self.assertIn(first, mempool)
        # The refused one is kept as given up: it holds no coin of the wallet.
        refused = [entry for entry in self.wallet.call("listtransactions", "*", 1000)
                   if entry["category"] == "send" and entry["txid"] != first]
        self.assertEqual(len(refused), 1, refused)
        self.assertTrue(refused[0]["abandoned"])
        self.assertNotIn(refused[0]["txid"], mempool)

    def test_a_payment_from_the_change_of_a_replaced_payment_is_not_replied_as_made(self):
        for kind in ("send", "sendall"):
            with self.subTest(kind=kind):
                payee = self.payees.call("getnewaddress")
                first = self.wallet.call("sendtoaddress", payee, 1)
                bumped = self.wallet.call("bumpfee", first)["txid"]
                mempool = self.rpc.call("getrawmempool")
                self.assertIn(bumped, mempool)
                self.assertNotIn(first, mempool)
                decoded = self.wallet.call("gettransaction", first, True, True)["decoded"]
                change = [out["n"] for out in decoded["vout"]
                          if out["scriptPubKey"].get("address") != payee][0]
                coin = {"txid": first, "vout": change}
                later = self.payees.call("getnewaddress")
                if kind == "send":
                    outcome = self.wallet.outcome("send", [{later: 0.001}], None, None, 2,
                                                  {"inputs": [coin], "add_inputs": False})
                else:
                    outcome = self.wallet.outcome("sendall", [later], None, None, 2, {"inputs": [coin]})
                # The change of the replaced payment is never listed: the
                # given coin is refused as spent before any payment is made.
                self.assertEqual(outcome[0], "error", outcome)
                self.assertEqual(outcome[1], -4 if kind == "send" else -8, outcome)
                self.assertEqual("Input not available. UTXO (%s:%d) was already spent." % (first, change),
                                 outcome[2])
                self.assertEqual(self.spenders_of(first, change), [])
                self.rpc.call("generatetoaddress", 1, self.elsewhere)
                self.assertNotIn(later, {entry["address"] for entry in
                                         self.payees.call("listreceivedbyaddress", 0)})


if __name__ == "__main__":
    unittest.main()
