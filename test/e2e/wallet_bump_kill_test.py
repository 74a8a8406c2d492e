"""A node killed with SIGKILL at random moments while bumpfee runs again and
again on one payment, each call bumping the replacement the call before it
returned. After every restart the wallet holds a clean chain of
replacements: each transaction marked replaced is followed by its
replacement in the wallet, each replacement names the transaction it
replaces and that one is marked replaced by it (never a mark without the
replacement, never a replacement whose original is not marked), exactly one
transaction of the chain is unreplaced, and every replacement whose bumpfee
call returned before the kill is there."""

import random
import time
import unittest

from framework import addresses
from framework.rpc import RpcError
from framework.testcase import NodeTestCase
from wallet_funding_test import kill_during, restart_with_wallet, start_paid_wallet

ROUNDS = 30
WALLET = "bumper"


class Bumper:
    """bumpfee on the newest transaction of the chain, each call bumping
    the replacement the call before it returned."""

    def __init__(self, wallet, start_txid):
        self.wallet = wallet
        self.latest = start_txid

    def __call__(self, n):
        self.latest = self.wallet.call("bumpfee", self.latest)["txid"]
        return self.latest


class WalletBumpKillTest(NodeTestCase):
    def restart(self, node):
        return restart_with_wallet(node, WALLET, 300, 300)

    def newest_in_mempool(self, rpc, wallet, chain):
        """The kill took the node's mempool with it: the newest transaction
        of the chain goes back to the node unless the wallet resubmitted it,
        and the next bump waits until the wallet has heard of it there (the
        older ones then conflict with it)."""
        tip = chain[-1]
        if tip not in rpc.call("getrawmempool"):
            try:
                rpc.call("sendrawtransaction", wallet.call("gettransaction", tip)["hex"])
            except RpcError as e:
                # Resubmitted by the wallet meanwhile.
                self.assertIn(tip, rpc.call("getrawmempool"), e.message)
        rpc.call("syncwithvalidationinterfacequeue")
        if len(chain) > 1:
            self.assertIn(tip, wallet.call("gettransaction", chain[-2])["mempoolconflicts"])

    def replacement_chain(self, wallet, first):
        """The wallet's view of every transaction reached from `first` by
        its replacement marks; checks the links both ways as it goes and
        returns the chain in order."""
        chain = [first]
        entry = wallet.call("gettransaction", first)
        self.assertNotIn("replaces_txid", entry)
        while "replaced_by_txid" in entry:
            replacement = entry["replaced_by_txid"]
            # A mark names a transaction the wallet stored.
            try:
                next_entry = wallet.call("gettransaction", replacement)
            except RpcError as e:
                self.fail("%s is marked replaced by %s, which the wallet lacks: %s"
                          % (chain[-1], replacement, e.message))
            self.assertEqual(next_entry.get("replaces_txid"), chain[-1])
            chain.append(replacement)
            entry = next_entry
        return chain

    def check_wallet(self, wallet, first, returned):
        chain = self.replacement_chain(wallet, first)
        # Every replacement the wallet holds is on the chain, so none is
        # stored without its original's mark.
        sends = {e["txid"] for e in wallet.call("listtransactions", "*", 100000, 0, True)
                 if e["category"] == "send"}
        self.assertEqual(sends, set(chain))
        for txid in sends:
            entry = wallet.call("gettransaction", txid)
            if "replaces_txid" in entry:
                self.assertEqual(wallet.call("gettransaction", entry["replaces_txid"]).get("replaced_by_txid"),
                                 txid)
        # What bumpfee answered before the kill was in the file already.
        self.assertEqual(chain[1:len(returned) + 1], returned)
        return chain

    def test_kill_during_bumps_leaves_the_old_or_the_whole_new_state(self):
        node, rpc, wallet = start_paid_wallet(self, WALLET, 1)
        payee = addresses.segwit_address(0, bytes(range(20)))
        first = wallet.named("send", outputs=[{payee: 1}], fee_rate=2, options={"replaceable": True})["txid"]

        # How long one bump takes here, so that the kills land among them.
        start = time.monotonic()
        bumped = wallet.call("bumpfee", first)["txid"]
        duration = time.monotonic() - start
        returned = [bumped]
        chain = self.check_wallet(wallet, first, returned)

        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        told = list(returned)
        for round_number in range(ROUNDS):
            bumper = kill_during(node, Bumper(wallet, chain[-1]), rng.uniform(0, duration * 6))
            with self.subTest(round=round_number, seed=seed):
                self.assertIsNone(bumper.failure)
                told += bumper.returned
                rpc, wallet = self.restart(node)
                chain = self.check_wallet(wallet, first, told)
                # At most the one call the kill cut short is missing from
                # or added to what was told.
                self.assertIn(len(chain) - 1, (len(told), len(told) + 1))
                told = chain[1:]
                self.newest_in_mempool(rpc, wallet, chain)
        print("bumpfee kill campaign (seed %d, one bump %.2f s): a chain of %d replacements"
              % (seed, duration, len(chain) - 1))


if __name__ == "__main__":
    unittest.main()
