"""One wallet paying from many clients at once over JSON-RPC on regtest.

A payment holds the coins it chose from the choice through its commit: an
external-signer wallet's device (display_signer.py) holds the first signing
request, so that one `send` waits between its choice of the wallet's only
coin and its commit while a second `send` or a `sendall` of the same wallet
runs to its end. The second finds no coin to pay with and says so; the held
payment, released, is committed and reaches the mempool.

Sixteen clients then call `send` at once, round after round, alone and mixed
with `sendtoaddress`, `sendmany` and `sendall`, on a wallet of many coins:
every payment replied as made is in the mempool, no two spend one coin, and
after a block every payee was paid once, by the replied payment.

A payment that the mempool refuses because another of the wallet's own
transactions in the mempool spends its coin is not replied as made: the
caller gets an error and the wallet gives the payment up."""

import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

from framework import addresses
from framework.mining import with_descriptor_checksum
from framework.rpc import RpcError, call_named
from framework.testcase import NodeTestCase, wait_until
from wallet_funding_test import WalletClient

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import display_signer  # noqa: E402

SIGNER = os.path.join(HERE, "display_signer.py")
CLIENTS = 16
ROUNDS = 3
CALLS_PER_CLIENT = 6


def on_thread(call):
    """Runs `call` on a thread of its own; the thread and a dict that gets
    the call's outcome under "outcome"."""
    result = {}

    def run():
        result["outcome"] = call()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


class HeldPaymentTest(NodeTestCase):
    """An external-signer wallet whose device holds the first signing
    request until the test lets it go."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zarnock_parallel_send_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state.json")
        self.write_state({"mode": "ok"})
        self.node = self.started_node(["-signer=%s %s %s" % (sys.executable, SIGNER, self.state),
                                       "-fallbackfee=0.0002", "-listen=1"])
        self.rpc = self.node.rpc(timeout=120)
        self.keys_node = self.started_node(["-connect=127.0.0.1:%d" % self.node.p2p_port])
        self.keys_rpc = self.keys_node.rpc(timeout=120)
        self.keys = {"port": self.keys_node.rpc_port, "cookie": self.keys_node.cookie_file, "wallet": "device"}
        self.write_state({"mode": "ok", "keys": self.keys})

        call_named(self.keys_rpc, "createwallet", wallet_name="device", blank=True)
        device = WalletClient(self.keys_rpc, "device")
        origin = display_signer.account_origin(0) + display_signer.account_xprv(0)
        imported = device.call("importdescriptors", [
            {"desc": with_descriptor_checksum("wpkh(%s/%d/*)" % (origin, internal)), "timestamp": "now",
             "range": [0, 50], "active": True, "internal": bool(internal)} for internal in (0, 1)])
        self.assertEqual([r["success"] for r in imported], [True, True], imported)

        call_named(self.rpc, "createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        self.hww = WalletClient(self.rpc, "hww")
        self.elsewhere = addresses.segwit_address(0, bytes(20))
        # One mature coin: the wallet has nothing else to pay with.
        self.rpc.call("generatetoaddress", 1, self.hww.call("getnewaddress"))
        self.rpc.call("generatetoaddress", 100, self.elsewhere)
        self.synced()

    def synced(self):
        height = self.rpc.call("getblockcount")
        wait_until(lambda: self.keys_rpc.call("getblockcount") == height, timeout=120, what="key holder synced")

    def write_state(self, state):
        path = self.state + ".tmp"
        with open(path, "w") as f:
            f.write(json.dumps(state))
        os.replace(path, self.state)

    def payee(self, n):
        return addresses.segwit_address(0, bytes([n]) * 20)

    def held_send(self, gate):
        """A send of the wallet on a thread of its own, held by the device
        after the wallet chose its coins; the thread and its outcome."""
        self.write_state({"mode": "ok", "keys": self.keys, "hold": gate})
        held = on_thread(lambda: self.hww.outcome("send", [{self.payee(1): 1}], None, None, 2))
        wait_until(lambda: os.path.exists(gate + ".held"), timeout=120, what="the send held by the device")
        return held

    def release(self, gate, held):
        with open(gate + ".go", "w"):
            pass
        thread, result = held
        thread.join()
        self.write_state({"mode": "ok", "keys": self.keys})
        return result["outcome"]

    def test_a_payment_between_choice_and_commit_keeps_its_coins(self):
        others = [
            ("send", lambda: self.hww.outcome("send", [{self.payee(2): 1}], None, None, 2), -4,
             "Insufficient funds"),
            ("sendall", lambda: self.hww.outcome("sendall", [self.payee(3)], None, None, 2), -6,
             "Total value of UTXO pool too low"),
        ]
        for number, (name, other, code, message) in enumerate(others):
            with self.subTest(other=name):
                self.assertEqual(len(self.hww.call("listunspent", 0)), 1)
                gate = os.path.join(self.dir, "gate%d" % number)
                held = self.held_send(gate)
                # The held payment's coin is the wallet's only one: the other
                # call runs to its end meanwhile and finds nothing to pay with.
                outcome = other()
                self.assertEqual(outcome[:2], ("error", code), outcome)
                self.assertIn(message, outcome[2])
                first = self.release(gate, held)
                self.assertEqual(first[0], "ok", first)
                self.assertTrue(first[1]["complete"])
                self.assertIn(first[1]["txid"], self.rpc.call("getrawmempool"))
                # Its change is the wallet's one coin of the next case.
                self.rpc.call("generatetoaddress", 1, self.elsewhere)
                self.synced()
                self.assertEqual(self.hww.call("gettransaction", first[1]["txid"])["confirmations"], 1)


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


if __name__ == "__main__":
    unittest.main()
