"""Coin locks across a restart: after each sequence of lockunspent calls and
spends, and a clean stop or a kill, the locks the wallet file stores (read
with Debian's sqlite3 while the node is down) are the locks listlockunspent
lists after the start, and those are the locks the sequence left. A stored
lock of a coin the wallet has spent meanwhile is dropped at the load."""

import os
import unittest

from framework import addresses
from framework.testcase import NodeTestCase
from wallet_funding_test import restart_with_wallet, sqlite3, start_paid_wallet

WALLET = "locks"
# The record type's serialized name: its length, then "lockedutxo".
LOCK_PREFIX = bytes([10]) + b"lockedutxo"


def coin_of(entry):
    return {"txid": entry["txid"], "vout": entry["vout"]}


def coin_key(coin):
    return coin["txid"], coin["vout"]


class CoinLockRestartTest(NodeTestCase):
    def wallet_file(self):
        return os.path.join(self.node.netdir, "wallets", WALLET, "wallet.dat")

    def stored_locks(self):
        rows = sqlite3(self.wallet_file(), "SELECT hex(key) FROM main WHERE hex(substr(key, 1, 11)) = '%s';"
                       % LOCK_PREFIX.hex().upper()).split()
        stored = set()
        for row in rows:
            key = bytes.fromhex(row)[len(LOCK_PREFIX):]
            stored.add((key[:32][::-1].hex(), int.from_bytes(key[32:36], "little")))
        return stored

    def listed_locks(self):
        return {coin_key(c) for c in self.wallet.call("listlockunspent")}

    def restart(self, how):
        if how == "stop":
            self.assertEqual(self.node.stop(), 0)
        else:
            self.node.process.kill()
            self.node.wait_for_exit()
        stored = self.stored_locks()
        self.rpc, self.wallet = restart_with_wallet(self.node, WALLET, 300, 300)
        return stored

    def fresh_coin(self):
        coin = coin_of(self.coins.pop())
        return coin

    def lock(self, coin, persistent):
        self.assertTrue(self.wallet.call("lockunspent", False, [coin], persistent))

    def spend_with_send(self, coin):
        self.wallet.call("send", [{self.payee: 1}], None, None, 2,
                         {"inputs": [coin], "add_inputs": False})

    # The sequences: each takes fresh coins and returns the locks it leaves.
    def memory_then_persistent_then_unlock(self):
        coin = self.fresh_coin()
        self.lock(coin, False)
        self.lock(coin, True)
        self.assertTrue(self.wallet.call("lockunspent", True, [coin]))
        return set()

    def memory_then_persistent(self):
        coin = self.fresh_coin()
        self.lock(coin, False)
        self.lock(coin, True)
        return {coin_key(coin)}

    def persistent_lock_of_a_spent_coin(self):
        coin = self.fresh_coin()
        self.lock(coin, False)
        self.lock(coin, True)
        self.spend_with_send(coin)
        return set()

    def lock_then_spend_by_the_psbt_flow(self):
        before = self.listed_locks()
        funded = self.wallet.call("walletcreatefundedpsbt", [], [{self.payee: 1}], 0,
                                  {"lockUnspents": True, "fee_rate": 2})
        # Its inputs are the coins the funding locked in memory.
        inputs = [{"txid": txid, "vout": vout} for txid, vout in self.listed_locks() - before]
        self.assertNotEqual(inputs, [])
        for coin in inputs:
            self.coins = [c for c in self.coins if coin_key(coin_of(c)) != coin_key(coin)]
        self.assertTrue(self.wallet.call("lockunspent", False, inputs, True))
        signed = self.wallet.call("walletprocesspsbt", funded["psbt"])
        final = self.rpc.call("finalizepsbt", signed["psbt"])
        self.assertTrue(final["complete"])
        self.rpc.call("sendrawtransaction", final["hex"])
        return set()

    def test_stored_locks_are_the_listed_ones_after_a_restart(self):
        self.node, self.rpc, self.wallet = start_paid_wallet(self, WALLET, 30)
        self.payee = addresses.segwit_address(0, bytes(range(20)))
        self.coins = self.wallet.call("listunspent", 1)
        expected = set()
        sequences = [self.memory_then_persistent_then_unlock, self.memory_then_persistent,
                     self.persistent_lock_of_a_spent_coin, self.lock_then_spend_by_the_psbt_flow]
        for how in ("stop", "kill"):
            for sequence in sequences:
                with self.subTest(sequence=sequence.__name__, restart=how):
                    expected |= sequence()
                    self.assertEqual(self.listed_locks(), expected)
                    stored = self.restart(how)
                    self.assertEqual(stored, expected)
                    self.assertEqual(self.listed_locks(), expected)

    def test_a_stored_lock_of_a_spent_coin_is_dropped_at_the_load(self):
        self.node, self.rpc, self.wallet = start_paid_wallet(self, WALLET, 5)
        self.payee = addresses.segwit_address(0, bytes(range(20)))
        self.coins = self.wallet.call("listunspent", 1)
        coin = self.fresh_coin()
        self.spend_with_send(coin)
        self.assertEqual(self.node.stop(), 0)
        # The record a spend's release could not erase before a crash.
        key = LOCK_PREFIX + bytes.fromhex(coin["txid"])[::-1] + coin["vout"].to_bytes(4, "little")
        sqlite3(self.wallet_file(), "INSERT INTO main VALUES (x'%s', x'31');" % key.hex())
        self.assertEqual(self.stored_locks(), {coin_key(coin)})
        self.rpc, self.wallet = restart_with_wallet(self.node, WALLET, 300, 300)
        self.assertEqual(self.listed_locks(), set())
        self.assertEqual(self.restart("stop"), set())
        self.assertEqual(self.listed_locks(), set())


if __name__ == "__main__":
    unittest.main()
