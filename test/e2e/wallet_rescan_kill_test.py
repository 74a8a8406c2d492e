"""A node killed with SIGKILL at random moments of wallet rescans that find
2,000 outputs paid to the wallet in five blocks: rescans on request
(rescanblockchain) and the rescans of wallets catching up as they load.
The wallet commits each block it takes in one transaction, so a kill
leaves it at a block boundary. After every kill the file passes the
sqlite3 program's integrity check; after the restart the rescan is
finished (called again, or resumed by the load), and the wallet's
balances and transaction list equal those of a wallet of the same keys
whose rescan ran uninterrupted."""

import os
import random
import time
import unittest

from framework import addresses
from framework.testcase import NodeTestCase
from wallet_funding_test import WalletClient, kill_during, restart_with_wallet, sqlite3, start_paid_wallet


PAYING_BLOCKS = 5
TXS_PER_BLOCK = 2
OUTPUTS_PER_TX = 200
ROUNDS = 12
PAYER = "payer"
ELSEWHERE = addresses.segwit_address(0, bytes(range(20)))


class WalletRescanKillTest(NodeTestCase):
    def wallet_file(self, node, name):
        return os.path.join(node.netdir, "wallets", name, "wallet.dat")

    def restart(self, node, name):
        return restart_with_wallet(node, name, 300, 600)

    def keyed_wallet(self, rpc, name, descriptors):
        """A blank wallet given `descriptors` as of now, so that it has
        scanned nothing of the payments: every output it finds later moves
        its windows on."""
        rpc.call("createwallet", name, False, True)
        wallet = WalletClient(rpc, name)
        requests = [{"desc": d["desc"], "timestamp": "now", "active": d["active"],
                     "internal": d.get("internal", False), "range": d["range"]}
                    for d in descriptors]
        for result in wallet.call("importdescriptors", requests):
            self.assertTrue(result["success"], result)
        return wallet

    def summary(self, wallet):
        """The balances and every transaction entry, in a fixed order."""
        balances = wallet.call("getbalances")["mine"]
        entries = sorted((e["txid"], e["category"], e.get("address"), str(e["amount"]), e.get("blockheight"))
                         for e in wallet.call("listtransactions", "*", 100000, 0, True))
        return balances, entries

    def check_file(self, node, name):
        self.assertEqual(sqlite3(self.wallet_file(node, name), "PRAGMA integrity_check;").strip(), "ok")

    def pay(self, rpc, payer, receiving):
        """PAYING_BLOCKS blocks, each paying TXS_PER_BLOCK transactions of
        OUTPUTS_PER_TX outputs to the receiving addresses in order, with
        empty blocks between them."""
        at = 0
        for _ in range(PAYING_BLOCKS):
            for _ in range(TXS_PER_BLOCK):
                outputs = {address: "0.001" for address in receiving[at:at + OUTPUTS_PER_TX]}
                at += OUTPUTS_PER_TX
                payer.call("sendmany", "", outputs)
            rpc.call("generatetoaddress", 1, ELSEWHERE)
            rpc.call("generatetoaddress", 3, ELSEWHERE)

    def test_kills_during_rescans_of_many_received_outputs(self):
        node, rpc, payer = start_paid_wallet(self, PAYER, 30)
        rpc.call("createwallet", "source")
        source = WalletClient(rpc, "source")
        private = source.call("listdescriptors", True)["descriptors"]
        public = source.call("listdescriptors")["descriptors"]
        receiving = [d["desc"] for d in public if d["active"] and not d.get("internal") and d["desc"].startswith("wpkh(")]
        self.assertEqual(len(receiving), 1, public)
        total = PAYING_BLOCKS * TXS_PER_BLOCK * OUTPUTS_PER_TX
        addresses_paid = rpc.call("deriveaddresses", receiving[0], [0, total - 1])
        rpc.call("unloadwallet", "source")

        # The wallets of the rounds exist before the payments and are
        # unloaded while they are made: none has seen them.
        names = ["round%d" % k for k in range(ROUNDS)] + ["reference"]
        for name in names:
            self.keyed_wallet(rpc, name, private)
            rpc.call("unloadwallet", name)
        self.pay(rpc, payer, addresses_paid)
        # A clean stop writes the chain out: no kill takes a block back.
        self.assertEqual(node.stop(), 0)
        rpc, payer = self.restart(node, PAYER)

        rpc.call("loadwallet", "reference")
        reference = WalletClient(rpc, "reference")
        start = time.monotonic()
        reference.call("rescanblockchain")
        duration = time.monotonic() - start
        expected = self.summary(reference)
        received = [e for e in expected[1] if e[1] == "receive"]
        self.assertEqual(len(received), total)
        rpc.call("unloadwallet", "reference")

        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        interrupted = 0
        for k in range(ROUNDS):
            name = "round%d" % k
            on_load = k % 2 == 1
            if on_load:
                # The load rescans from the wallet's best block onwards;
                # once it is loaded, light calls wait for the kill.
                wallet = WalletClient(rpc, name)

                def call(n, name=name, wallet=wallet):
                    if n == 0:
                        return rpc.call("loadwallet", name)
                    time.sleep(0.05)
                    return wallet.call("getwalletinfo")["txcount"]
            else:
                rpc.call("loadwallet", name)
                wallet = WalletClient(rpc, name)

                def call(n, wallet=wallet):
                    return wallet.call("rescanblockchain")
            loop = kill_during(node, call, rng.uniform(0, duration * 1.2))
            with self.subTest(round=k, on_load=on_load, seed=seed):
                self.assertIsNone(loop.failure)
                interrupted += not loop.returned
                self.check_file(node, name)
                rpc, wallet = self.restart(node, name)
                if not on_load:
                    wallet.call("rescanblockchain")
                self.assertEqual(self.summary(wallet), expected)
                rpc.call("unloadwallet", name)
                self.assertEqual(node.stop(), 0)
                self.check_file(node, name)
                rpc, payer = self.restart(node, PAYER)
        print("rescan kill campaign (seed %d, one rescan %.2f s): %d rounds, %d killed mid-call"
              % (seed, duration, ROUNDS, interrupted))


if __name__ == "__main__":
    unittest.main()
