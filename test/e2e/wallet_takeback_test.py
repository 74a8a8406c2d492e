"""The wallet's take-back of its own abandonment, on the side-branch story
of wallet_side_branch_restart_test.py: a payment spending the coinbase of
B's first block and a coin both branches hold is abandoned by the wallet
when the node restarts on A, and taken back when B returns, except:

- when the user paid again from the common coin meanwhile: the later
  payment keeps the coin, even when it is out of the mempool (the node was
  killed again) as B returns, and it is the one the wallet offers after a
  load and a block confirms;
- a payment made from the coin after the take-back (before the wallet
  offered the one taken back again) is the one a load offers;
- when the user abandoned the payment after the wallet had: the user's
  abandonment stands, and a payment made again to the same payee is the
  only one the payee gets."""

import unittest

from framework.testcase import NodeTestCase, wait_until
from wallet_behind_chain_test import ELSEWHERE, PAYEE, SWEEP, WALLET
from wallet_side_branch_restart_test import SideBranch, restarted

PAYEE_2 = SWEEP


class WalletTakeBackTest(NodeTestCase):
    def confirm_by_load(self, story, txid):
        """A new load offers the wallet's payments to the mempool; `txid`
        gets in, and a block of the node confirms it."""
        rpc = story.rpc
        rpc.call("unloadwallet", WALLET)
        rpc.call("loadwallet", WALLET)
        wait_until(lambda: txid in rpc.call("getrawmempool"), what="the payment in the mempool after the load")
        block = rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.wallet.call("gettransaction", txid)["blockhash"], block)
        return block

    def test_a_later_payment_from_the_common_coin_is_not_displaced(self):
        # The wallet owns A:1..30; B leaves A at 20; the node follows B to 140.
        story = SideBranch(self, a_to_wallet=30)
        from_b = story.coinbase(story.branch_b, 20)
        common = story.coinbase(story.branch_a, 5)
        first = story.pay(PAYEE, 60, [from_b, common])

        # Killed; the miner goes back to A and mines to A:155. The node
        # restarts at A:30 and catches up on A: the wallet abandons the
        # payment with its coinbase, and the common coin is listed again.
        story.kill_and_restart(miner_to=story.branch_a, mine=125)
        self.assertEqual(story.abandoned(first), [True])
        self.assertIn(common, story.unspent())

        # With no peer, the user pays someone else from the common coin alone.
        story.rpc.call("setnetworkactive", False)
        second = story.send_from(PAYEE_2, 10, [common])
        self.assertIn(second, story.rpc.call("getrawmempool"))

        # Killed again; the miner goes back to B and mines to B:170. The node
        # restarts at A:30, where the common coin is immature: the later
        # payment is out of the mempool when B returns.
        story.kill_and_restart(miner_to=story.branch_b, mine=30)
        wallet = story.wallet
        self.assertNotIn(second, story.rpc.call("getrawmempool"))
        self.assertGreater(wallet.call("gettransaction", from_b[0])["confirmations"], 100)

        # The first payment stays abandoned; the later one keeps the coin.
        self.assertEqual(story.abandoned(first), [True])
        entry = wallet.call("gettransaction", second)
        self.assertEqual((entry["confirmations"], story.abandoned(second)), (0, [False]))
        self.assertNotIn(common, story.unspent())
        self.assertIn(from_b, story.unspent())

        # What a load offers, and a block confirms, is the later payment.
        self.confirm_by_load(story, second)
        self.assertNotIn(first, story.rpc.call("getrawmempool"))
        self.assertEqual(wallet.call("gettransaction", first)["confirmations"], -1)

    def test_a_payment_made_after_the_take_back_is_the_one_a_load_offers(self):
        # The story of wallet_side_branch_restart_test.py: the payment from
        # B:20's coinbase alone is taken back once the node is on B again.
        story = SideBranch(self)
        from_b = story.coinbase(story.branch_b, 20)
        first = story.pay(PAYEE, 1, [from_b])
        story.kill_and_restart()
        story.catch_up(story.branch_b)
        self.assertEqual(story.abandoned(first), [False])
        self.assertNotIn(first, story.rpc.call("getrawmempool"))

        # Before the wallet offers it again, the user spends its coin anew:
        # the mempool takes the later payment.
        second = story.send_from(PAYEE_2, 10, [from_b])
        self.assertEqual(story.rpc.call("getrawmempool"), [second])

        # A clean stop, and a start without the saved mempool: both
        # payments wait, and the load offers the later one only.
        story.node.stop()
        story.rpc, story.wallet = restarted(story.node, ["-persistmempool=0"])
        story.node.wait_for_log("ResubmitWalletTransactions: resubmit 1 unconfirmed transactions")
        self.assertEqual(story.rpc.call("getrawmempool"), [second])
        story.rpc.call("generatetoaddress", 1, ELSEWHERE)
        story.rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.wallet.call("gettransaction", second)["confirmations"], 1)
        self.assertEqual(story.wallet.call("gettransaction", first)["confirmations"], -1)

    def test_the_users_abandonment_of_the_wallets_own_stands(self):
        # The wallet owns A:1..30, mature at A:130; B leaves A at 120 and
        # the node follows B to 240.
        story = SideBranch(self, a_to_wallet=30, fork=120, a_tip=130)
        from_b = story.coinbase(story.branch_b, 120)
        common = story.coinbase(story.branch_a, 5)
        first = story.pay(PAYEE, 60, [from_b, common])

        # Killed; the node restarts at A:130 without networking: the wallet
        # abandons the payment with its coinbase on its own.
        story.kill_and_restart(["-networkactive=0"])
        self.assertEqual(story.abandoned(first), [True])
        # The user abandons it too (the answer of an abandoned one: null)
        # and pays the same payee again from two coins both branches hold.
        self.assertIsNone(story.wallet.call("abandontransaction", first))
        again = story.send_from(PAYEE, 60, [story.coinbase(story.branch_a, 6), story.coinbase(story.branch_a, 7)])
        self.assertIn(again, story.rpc.call("getrawmempool"))

        # Networking on: the node catches up to B, whose coinbase returns.
        story.rpc.call("setnetworkactive", True)
        story.catch_up(story.branch_b)
        wallet = story.wallet
        self.assertGreater(wallet.call("gettransaction", from_b[0])["confirmations"], 100)
        self.assertEqual(story.abandoned(first), [True])
        self.assertIn(from_b, story.unspent())
        self.assertIn(common, story.unspent())

        # A load offers only the payment made again; the payee is paid once.
        block = self.confirm_by_load(story, again)
        self.assertNotIn(first, story.rpc.call("getblock", block)["tx"])
        entry = wallet.call("gettransaction", first)
        self.assertEqual((entry["confirmations"], story.abandoned(first)), (0, [True]))
        paid = [d["amount"] for d in wallet.call("listtransactions", "*", 100)
                if d["category"] == "send" and d["address"] == PAYEE and d["confirmations"] > 0]
        self.assertEqual(paid, [-60])

if __name__ == "__main__":
    unittest.main()
