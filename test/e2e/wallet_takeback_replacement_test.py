"""The take-back and a replacement, on the side-branch story of
wallet_side_branch_restart_test.py (the wallet owns A:1..30; B leaves A at
20; the node follows B to 140). The user pays from the common coin A:5
alone, then replaces that payment by one that adds B:20's coinbase: by
`bumpfee` with new outputs, by `bumpfee` at a higher fee, or by hand
(createrawtransaction, signrawtransactionwithwallet, sendrawtransaction).
B:20 then leaves the active chain (a reorganisation of 121 blocks while the
node runs, or a SIGKILL and a restart on the older branch A), and the
wallet abandons the replacement with its coinbase.

When B returns (the same way it left), the replacement is taken back: a
load offers it, a block confirms it, the payees are paid as it says, and
the payment it replaced is never offered again. When B never returns, the
replaced payment is still never offered, and the common coin is listed: a
payment made from it anew is the one a block confirms."""

from decimal import Decimal
import unittest

from framework.testcase import NodeTestCase
from wallet_behind_chain_test import PAYEE, inputs_of
from wallet_side_branch_restart_test import SideBranch
from wallet_takeback_test import PAYEE_2, PAYEE_3, TakeBackSteps

NEW_OUTPUTS = "bumpfee with new outputs"
HIGHER_FEE = "bumpfee at a higher fee"
BY_HAND = "a replacement made by hand"
RUNNING = "a reorganisation while the node runs"
RESTART = "a restart on the older branch"


class WalletTakeBackReplacementTest(TakeBackSteps, NodeTestCase):
    def replaced(self, story, kind):
        """The first payment, from the common coin alone, and its
        replacement, from the common coin and B:20's coinbase, which the
        mempool holds instead: (first, replacement, what the replacement
        pays each payee)."""
        wallet = story.wallet
        from_b = story.coinbase(story.branch_b, 20)
        common = story.coinbase(story.branch_a, 5)
        # At a higher fee, the first payment leaves too little change for it.
        first = story.pay(PAYEE, 49.999 if kind == HIGHER_FEE else 1, [common])
        # B:20's coinbase is the only coin a bump may add.
        others = [{"txid": u["txid"], "vout": u["vout"]} for u in wallet.call("listunspent")
                  if (u["txid"], u["vout"]) != from_b]
        self.assertTrue(wallet.call("lockunspent", False, others))
        if kind == NEW_OUTPUTS:
            replacement = wallet.call("bumpfee", first, {"outputs": [{PAYEE_2: 54}]})["txid"]
            pays = {PAYEE: [], PAYEE_2: [Decimal(54)]}
        elif kind == HIGHER_FEE:
            replacement = wallet.call("bumpfee", first, {"fee_rate": 2000})["txid"]
            pays = {PAYEE: [Decimal("49.999")], PAYEE_2: []}
        else:
            raw = story.rpc.call("createrawtransaction",
                                 [{"txid": txid, "vout": n} for txid, n in (common, from_b)],
                                 [{PAYEE_2: 54}, {wallet.call("getrawchangeaddress"): 45.999}])
            signed = wallet.call("signrawtransactionwithwallet", raw)
            self.assertTrue(signed["complete"], signed)
            replacement = story.rpc.call("sendrawtransaction", signed["hex"])
            pays = {PAYEE: [], PAYEE_2: [Decimal(54)]}
        self.assertTrue(wallet.call("lockunspent", True))
        self.assertEqual(inputs_of(story.rpc, wallet, replacement), {common, from_b})
        self.assertEqual(story.rpc.call("getrawmempool"), [replacement])
        return first, replacement, pays

    @staticmethod
    def paid(story, payee):
        """What the unspent outputs to `payee` hold, in the node's chain."""
        found = story.rpc.call("scantxoutset", "start", ["addr(%s)" % payee])["unspents"]
        return sorted(Decimal(str(u["amount"])) for u in found)

    def submissions(self, story, txid):
        """How often the wallet offered `txid` to the mempool, in every run."""
        return sum(1 for line in story.node.log_lines(all_runs=True) if "Submitting wtx " + txid in line)

    def b_leaves(self, story, departure):
        """B:20 leaves the active chain: the wallet abandons the replacement
        with its coinbase, and holds the first payment back."""
        if departure == RUNNING:
            story.miner_back_to(story.branch_a)
            story.mine(story.fork + len(story.branch_b) - 1 - len(story.branch_a) + 10)
        else:
            story.kill_and_restart(miner_to=story.branch_a, mine=125)

    def b_returns(self, story, departure):
        if departure == RUNNING:
            story.miner_back_to(story.branch_b)
            story.mine(self.past_a(story))
        else:
            story.kill_and_restart(miner_to=story.branch_b, mine=self.past_a(story))

    def run_case(self, kind, departure, returns):
        story = SideBranch(self, a_to_wallet=30)
        first, replacement, pays = self.replaced(story, kind)
        common = story.coinbase(story.branch_a, 5)
        from_b = story.coinbase(story.branch_b, 20)

        self.b_leaves(story, departure)
        self.assertEqual((story.abandoned(replacement), story.abandoned(first)), ([True], [False]))
        mempool = story.rpc.call("getrawmempool")
        self.assertNotIn(first, mempool)
        self.assertNotIn(replacement, mempool)

        if returns:
            self.b_returns(story, departure)
            wallet = story.wallet
            self.assertGreater(wallet.call("gettransaction", from_b[0])["confirmations"], 100)
            # Taken back: it keeps both coins, and the first payment waits
            # behind it.
            self.assertEqual((story.abandoned(replacement), story.abandoned(first)), ([False], [False]))
            self.assertNotIn(common, story.unspent())
            self.assertNotIn(from_b, story.unspent())
            self.confirm_by_load(story, replacement)
            expected = pays
        else:
            # The first payment stays held back, and its coin is listed: the
            # user pays someone else from it anew.
            self.assertIn(common, story.unspent())
            self.assertNotIn(from_b, story.unspent())
            again = story.send_from(PAYEE_3, 10, [common])
            self.assertIn(again, story.rpc.call("getrawmempool"))
            self.assertNotIn(first, story.rpc.call("getrawmempool"))
            self.confirm_by_load(story, again)
            expected = {PAYEE: [], PAYEE_2: [], PAYEE_3: [Decimal(10)]}
        self.assertEqual(story.wallet.call("gettransaction", first)["confirmations"], -1)
        # Offered once, when it was made: never after it was replaced.
        self.assertEqual(self.submissions(story, first), 1)
        for payee, amounts in expected.items():
            self.assertEqual(self.paid(story, payee), amounts, payee)
        story.node.cleanup()
        story.miner.cleanup()

    def test_the_replacement_is_taken_back_and_the_replaced_payment_never_offered(self):
        rows = [(kind, departure, True) for kind in (NEW_OUTPUTS, HIGHER_FEE, BY_HAND)
                for departure in (RUNNING, RESTART)]
        rows += [(NEW_OUTPUTS, departure, False) for departure in (RUNNING, RESTART)]
        for kind, departure, returns in rows:
            with self.subTest(kind=kind, departure=departure, returns=returns):
                self.run_case(kind, departure, returns)


if __name__ == "__main__":
    unittest.main()
