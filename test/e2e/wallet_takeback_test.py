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
  only one the payee gets.

An abandonment also outlasts a block that conflicts the abandoned payment:
once that block leaves the active chain (a reorganisation while the node
runs, or a restart on the other branch), the payment is abandoned again,
never offered:

- the wallet's own, kept for a later payment from the common coin that a
  block confirmed: also when that block alone is replaced, and when the
  later payment's other coin is gone with its branch;
- the user's, over the wallet's own, with the payment made again from the
  common coin and a coin of A only, through a kill and a restart.

And a take-back refused for a later payment is final: once the user
abandons that one too, neither a rescan nor an import that confirms the
coinbase again takes the first payment back.

A later payment from the common coin that the user did not abandon keeps
the first payment abandoned whatever became of it:

- a block that conflicts it (it spends a co-signer's coin, which that block
  spends elsewhere) comes before the first payment's coinbase returns;
- the wallet abandoned it too, and its own take-back was refused for a
  payment after it, which the user then abandoned."""

from decimal import Decimal
import unittest

from framework import addresses
from framework.testcase import NodeTestCase, wait_until
from wallet_behind_chain_test import ELSEWHERE, PAYEE, SWEEP, WALLET
from wallet_funding_test import WalletClient
from wallet_side_branch_restart_test import SideBranch, coinbase_of, restarted

PAYEE_2 = SWEEP
PAYEE_3 = addresses.segwit_address(0, bytes(range(40, 60)))
PAYEE_4 = addresses.segwit_address(0, bytes(range(60, 80)))
CO_SIGNER = "cosigner"


class CoSignedBranches:
    """The miner, with a co-signer's wallet, and the node with the wallet,
    which follows it. Blocks 1..10 pay the co-signer, 11..20 the wallet,
    21..130 elsewhere. Branch B (from 131): a block paying the co-signer
    (Bm, a coin of B only), 99 blocks, the block X, in which the co-signer
    spends F (the coinbase of block 1) with Bm elsewhere, the block paying
    the wallet (Bcb), 100 blocks. Branch A (from 131), mined later: blocks
    elsewhere. Every block but the coinbases' is empty."""

    def __init__(self, case):
        self.case = case
        self.miner = case.started_node(["-listen=1"])
        self.miner_rpc = self.miner.rpc()
        self.miner_rpc.timeout = 120
        self.node = case.started_node(["-fallbackfee=0.0002", "-connect=127.0.0.1:%d" % self.miner.p2p_port])
        self.rpc = self.node.rpc()
        self.rpc.timeout = 120
        self.miner_rpc.call("createwallet", CO_SIGNER)
        self.co_signer = WalletClient(self.miner_rpc, CO_SIGNER)
        self.rpc.call("createwallet", WALLET)
        self.wallet = WalletClient(self.rpc, WALLET)
        common = self.miner_rpc.call("generatetoaddress", 10, self.co_signer.call("getnewaddress"))
        common += self.miner_rpc.call("generatetoaddress", 10, self.wallet.call("getnewaddress"))
        common += self.empty_blocks(110)
        self.fork = len(common) + 1
        self.co_signers_coin = (coinbase_of(self.miner_rpc, common[0]), 0)
        self.common_coin = (coinbase_of(self.miner_rpc, common[14]), 0)
        b_only = self.miner_rpc.call("generatetoaddress", 1, self.co_signer.call("getnewaddress"))
        self.branch_b = b_only + self.empty_blocks(99)
        self.branch_b.append(self.miner_rpc.call("generateblock", ELSEWHERE, [self.double_spend(b_only[0])])["hash"])
        self.branch_b += self.miner_rpc.call("generatetoaddress", 1, self.wallet.call("getnewaddress"))
        self.from_b = (coinbase_of(self.miner_rpc, self.branch_b[-1]), 0)
        self.branch_b += self.empty_blocks(100)
        self.branch_a = []
        self.catch_up(self.branch_b)

    def empty_blocks(self, count):
        return [self.miner_rpc.call("generateblock", ELSEWHERE, [])["hash"] for _ in range(count)]

    def double_spend(self, b_only_block):
        """The co-signer's spend of F and of the coinbase of `b_only_block`
        to itself, signed: a transaction only B can hold."""
        b_only = coinbase_of(self.miner_rpc, b_only_block)
        value = Decimal(str(self.miner_rpc.call("gettxout", b_only, 0)["value"])) + 50
        raw = self.miner_rpc.call("createrawtransaction",
                                  [{"txid": self.co_signers_coin[0], "vout": 0}, {"txid": b_only, "vout": 0}],
                                  [{self.co_signer.call("getnewaddress"): float(value - Decimal("0.001"))}])
        signed = self.co_signer.call("signrawtransactionwithwallet", raw)
        self.case.assertTrue(signed["complete"], signed)
        return signed["hex"]

    def catch_up(self, branch):
        self.case.wait_for_tip(self.node, self.fork + len(branch) - 1, branch[-1])
        self.rpc.call("syncwithvalidationinterfacequeue")

    def miner_to(self, branch, past):
        """The miner leaves its branch for `branch`, which it makes `past`
        blocks longer than the other; the node follows."""
        other = self.branch_a if branch is self.branch_b else self.branch_b
        self.miner_rpc.call("invalidateblock", other[0])
        if branch:
            self.miner_rpc.call("reconsiderblock", branch[0])
        branch += self.empty_blocks(len(other) + past - len(branch))
        self.catch_up(branch)

    def joint_payment(self, payee, amount):
        """A payment of the common coin and F, signed by the wallet and the
        co-signer, with the co-signer's change: its txid."""
        coins = [self.common_coin, self.co_signers_coin]
        fee = Decimal("0.001")
        raw = self.rpc.call("createrawtransaction", [{"txid": txid, "vout": n} for txid, n in coins],
                            [{payee: amount}, {self.co_signer.call("getnewaddress"): float(100 - amount - fee)}])
        signed = self.wallet.call("signrawtransactionwithwallet", raw)
        signed = self.co_signer.call("signrawtransactionwithwallet", signed["hex"])
        self.case.assertTrue(signed["complete"], signed)
        return self.rpc.call("sendrawtransaction", signed["hex"])

    def abandoned(self, txid):
        return [d["abandoned"] for d in self.wallet.call("gettransaction", txid)["details"]]


class TakeBackSteps:
    """The steps the take-back stories share, for a NodeTestCase."""

    def abandoned_on_a(self, story):
        """The story's payment of 60 from B:20's coinbase and the common coin
        A:5 (the wallet owns A:1..30); killed, the node restarts at A:30 and
        catches up to A:155, and the wallet abandons the payment with its
        coinbase. The payment and the common coin."""
        from_b = story.coinbase(story.branch_b, 20)
        common = story.coinbase(story.branch_a, 5)
        first = story.pay(PAYEE, 60, [from_b, common])
        story.kill_and_restart(miner_to=story.branch_a, mine=125)
        self.assertEqual(story.abandoned(first), [True])
        return first, common

    def node_mines(self, story):
        """A block of the node's on its branch A, which the miner takes."""
        block = story.rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        story.branch_a.append(block)
        wait_until(lambda: story.miner_rpc.call("getbestblockhash") == block, what="the miner on the node's block")
        story.rpc.call("syncwithvalidationinterfacequeue")
        return block

    def past_a(self, story):
        """The number of blocks that takes B ten past A."""
        return len(story.branch_a) - (story.fork + len(story.branch_b) - 1) + 10

    def assert_a_load_offers_none(self, story, txids, payees):
        """A new load offers none of `txids` to the mempool (the load has
        offered what it offers when it answers), and a block the node
        mines after it pays none of `payees`."""
        rpc = story.rpc
        rpc.call("unloadwallet", WALLET)
        rpc.call("loadwallet", WALLET)
        self.assertEqual(set(txids) & set(rpc.call("getrawmempool")), set())
        block = rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        self.assertEqual(set(txids) & set(rpc.call("getblock", block)["tx"]), set())
        for payee in payees:
            self.assertEqual(rpc.call("scantxoutset", "start", ["addr(%s)" % payee])["unspents"], [], payee)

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


class WalletTakeBackTest(TakeBackSteps, NodeTestCase):
    def test_a_later_payment_from_the_common_coin_is_not_displaced(self):
        # The wallet owns A:1..30; B leaves A at 20; the node follows B to 140.
        story = SideBranch(self, a_to_wallet=30)
        from_b = story.coinbase(story.branch_b, 20)

        # Killed; the miner goes back to A and mines to A:155. The node
        # restarts at A:30 and catches up on A: the wallet abandons the
        # payment with its coinbase, and the common coin is listed again.
        first, common = self.abandoned_on_a(story)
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
        block = self.confirm_by_load(story, second)
        self.assertNotIn(first, story.rpc.call("getrawmempool"))
        self.assertEqual(wallet.call("gettransaction", first)["confirmations"], -1)

        # The miner replaces that block by two without it, and the node
        # follows: the later payment is back in the mempool, and the first
        # payment is abandoned again, not waiting to be offered.
        story.rpc.call("setnetworkactive", True)
        wait_until(lambda: story.miner_rpc.call("getbestblockhash") == block, what="the miner on the node's block")
        story.miner_rpc.call("invalidateblock", block)
        story.branch_b += [story.miner_rpc.call("generateblock", ELSEWHERE, [])["hash"] for _ in range(2)]
        story.catch_up(story.branch_b)
        wallet = story.wallet
        self.assertIn(second, story.rpc.call("getrawmempool"))
        entry = wallet.call("gettransaction", first)
        self.assertEqual((entry["confirmations"], story.abandoned(first)), (0, [True]))

        # Started again without its mempool, peers or broadcasts, the user
        # abandons the later payment too; a load then offers neither.
        story.node.stop()
        story.rpc, story.wallet = restarted(story.node,
                                            ["-persistmempool=0", "-networkactive=0", "-walletbroadcast=0"])
        self.assertIsNone(story.wallet.call("abandontransaction", second))
        story.node.stop()
        story.rpc, story.wallet = restarted(story.node, ["-persistmempool=0", "-networkactive=0"])
        self.assertEqual(story.abandoned(first), [True])
        self.assert_a_load_offers_none(story, [first, second], [PAYEE, PAYEE_2])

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

    def test_a_payment_kept_abandoned_for_a_later_one_stays_so_when_that_ones_block_leaves(self):
        story = SideBranch(self, a_to_wallet=30)
        first, common = self.abandoned_on_a(story)

        # The user pays someone else from the common coin and A:25's
        # coinbase, a coin of A only; a block of the node confirms it, which
        # conflicts the first payment.
        later = story.send_from(PAYEE_3, 70, [common, story.coinbase(story.branch_a, 25)])
        self.node_mines(story)
        wallet = story.wallet
        self.assertEqual(wallet.call("gettransaction", later)["confirmations"], 1)
        self.assertEqual(wallet.call("gettransaction", first)["confirmations"], -1)

        # The miner goes back to B and mines past A; the node reorganises to
        # B while it runs. B holds no A:25: the wallet abandons the later
        # payment with that coinbase, and the first payment, kept abandoned
        # for the later one, is abandoned again when B:20 returns.
        story.miner_back_to(story.branch_b)
        story.mine(self.past_a(story))
        self.assertGreater(wallet.call("gettransaction", story.coinbase(story.branch_b, 20)[0])["confirmations"], 100)
        self.assertEqual(story.abandoned(later), [True])
        entry = wallet.call("gettransaction", first)
        self.assertEqual((entry["confirmations"], story.abandoned(first)), (0, [True]))
        self.assertIn(common, story.unspent())
        self.assert_a_load_offers_none(story, [first, later], [PAYEE, PAYEE_3])

    def test_the_users_abandonment_outlasts_a_block_that_conflicts_it(self):
        story = SideBranch(self, a_to_wallet=30)
        first, common = self.abandoned_on_a(story)

        # The user abandons the payment the wallet had abandoned, and pays
        # the same payee again from the common coin and A:25's coinbase; a
        # block of the node confirms that, which conflicts the first payment.
        self.assertIsNone(story.wallet.call("abandontransaction", first))
        again = story.send_from(PAYEE, 60, [common, story.coinbase(story.branch_a, 25)])
        self.node_mines(story)
        self.assertEqual(story.wallet.call("gettransaction", first)["confirmations"], -1)

        # Killed; meanwhile the miner goes back to B and mines past A. The
        # node starts at A:30, below the block that conflicted the first
        # payment, and catches up to B, where A:25 does not exist.
        story.kill_and_restart(miner_to=story.branch_b, mine=self.past_a(story))
        entry = story.wallet.call("gettransaction", first)
        self.assertEqual((entry["confirmations"], story.abandoned(first)), (0, [True]))
        self.assertEqual(story.abandoned(again), [True])
        self.assert_a_load_offers_none(story, [first, again], [PAYEE])

    def test_a_later_payment_conflicted_before_the_coinbase_returns_keeps_the_first_abandoned(self):
        chains = CoSignedBranches(self)
        # On B, with no peer, the user pays from Bcb and the common coin.
        chains.rpc.call("setnetworkactive", False)
        options = {"inputs": [{"txid": txid, "vout": n} for txid, n in (chains.from_b, chains.common_coin)],
                   "add_inputs": False}
        first = chains.wallet.call("send", {PAYEE: 60}, None, "unset", None, options)["txid"]
        # The miner goes to A; the node follows: the wallet abandons the
        # payment with Bcb.
        chains.rpc.call("setnetworkactive", True)
        chains.miner_to(chains.branch_a, 12)
        self.assertEqual(chains.abandoned(first), [True])
        # On A the user pays someone else from the common coin and F, with the
        # co-signer.
        later = chains.joint_payment(PAYEE_2, 70)
        self.assertIn(later, chains.rpc.call("getrawmempool"))
        # Back to B: X conflicts the later payment before Bcb returns, and
        # the first payment stays abandoned for it.
        chains.miner_to(chains.branch_b, 10)
        wallet = chains.wallet
        self.assertGreater(wallet.call("gettransaction", chains.from_b[0])["confirmations"], 100)
        self.assertLess(wallet.call("gettransaction", later)["confirmations"], 0)
        entry = wallet.call("gettransaction", first)
        self.assertEqual((entry["confirmations"], chains.abandoned(first)), (0, [True]))
        self.assertIn(chains.from_b, {(u["txid"], u["vout"]) for u in wallet.call("listunspent", 0)})
        self.assert_a_load_offers_none(chains, [first], [PAYEE])
        self.assertEqual(chains.abandoned(first), [True])

    def test_a_later_payment_refused_for_good_still_keeps_the_first_abandoned(self):
        story = SideBranch(self, a_to_wallet=30)
        first, common = self.abandoned_on_a(story)
        branch_a, miner = story.branch_a, story.miner_rpc

        # The user pays someone else from the common coin and A:25's coinbase.
        later = story.send_from(PAYEE_3, 70, [common, story.coinbase(branch_a, 25)])
        # The miner leaves A below A:25 for a longer branch A2; the node
        # follows, and the wallet abandons the later payment with A:25.
        miner.call("invalidateblock", branch_a[24])
        branch_a2 = branch_a[:24] + [miner.call("generateblock", ELSEWHERE, [])["hash"]
                                     for _ in range(len(branch_a) - 24 + 5)]
        self.wait_for_tip(story.node, len(branch_a2), branch_a2[-1])
        story.rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.abandoned(later), [True])

        # With no peer, the user pays a third payee from the common coin. A
        # clean stop, and a start without the saved mempool or broadcasts:
        # that payment waits outside the mempool.
        story.rpc.call("setnetworkactive", False)
        latest = story.send_from(PAYEE_4, 10, [common])
        story.node.stop()
        story.rpc, story.wallet = restarted(story.node, ["-persistmempool=0", "-walletbroadcast=0"])
        self.assertNotIn(latest, story.rpc.call("getrawmempool"))

        # A comes back, longer, while the node runs: A:25's return leaves the
        # later payment abandoned for the latest one, for good. The user then
        # abandons the latest one.
        miner.call("invalidateblock", branch_a2[24])
        miner.call("reconsiderblock", branch_a[24])
        branch_a += [miner.call("generateblock", ELSEWHERE, [])["hash"]
                     for _ in range(len(branch_a2) - len(branch_a) + 5)]
        story.catch_up(branch_a)
        self.assertEqual((story.abandoned(later), story.abandoned(latest)), ([True], [False]))
        self.assertIsNone(story.wallet.call("abandontransaction", latest))

        # The miner goes back to B and mines past A; the node follows. B:20
        # returns, and the later payment, the wallet's own abandonment still,
        # keeps the first one abandoned: now, and at a load that offers.
        story.miner_back_to(story.branch_b)
        story.mine(self.past_a(story))
        self.assertGreater(story.wallet.call("gettransaction", story.coinbase(story.branch_b, 20)[0])["confirmations"],
                           100)
        self.assertEqual(story.abandoned(first), [True])
        story.node.stop()
        story.rpc, story.wallet = restarted(story.node, ["-persistmempool=0"])
        self.assertEqual(story.abandoned(first), [True])
        self.assert_a_load_offers_none(story, [first, later, latest], [PAYEE, PAYEE_3, PAYEE_4])

    def test_a_refused_take_back_is_final(self):
        story = SideBranch(self, a_to_wallet=30)
        from_b = story.coinbase(story.branch_b, 20)
        first, common = self.abandoned_on_a(story)

        # With no peer the user pays someone else from the common coin.
        # Killed; the miner goes back to B. The node starts without
        # broadcasting, so that the later payment waits outside the mempool,
        # and catches up to B: B:20's return leaves the first payment
        # abandoned for the later one.
        story.rpc.call("setnetworkactive", False)
        second = story.send_from(PAYEE_2, 10, [common])
        story.kill_and_restart(["-walletbroadcast=0"], miner_to=story.branch_b, mine=30)
        wallet = story.wallet
        self.assertGreater(wallet.call("gettransaction", from_b[0])["confirmations"], 100)
        self.assertEqual((story.abandoned(first), story.abandoned(second)), ([True], [False]))

        # The user abandons the later payment too. Nothing that confirms
        # B:20's coinbase again takes the first one back: a rescan, an import
        # of the coinbase with its proof, an import that rescans from the
        # start, a load.
        self.assertIsNone(wallet.call("abandontransaction", second))
        wallet.call("rescanblockchain")
        self.assertEqual(story.abandoned(first), [True])
        raw = story.rpc.call("getrawtransaction", from_b[0], False, story.branch_b[0])
        proof = story.rpc.call("gettxoutproof", [from_b[0]], story.branch_b[0])
        wallet.call("importprunedfunds", raw, proof)
        self.assertEqual(story.abandoned(first), [True])
        story.rpc.call("createwallet", "keys")
        other = [d for d in WalletClient(story.rpc, "keys").call("listdescriptors", True)["descriptors"]
                 if d["desc"].startswith("wpkh(") and not d["internal"]][0]
        imported = wallet.call("importdescriptors",
                               [{"desc": other["desc"], "timestamp": 0, "range": [0, 10], "active": False}])
        self.assertTrue(imported[0]["success"], imported)
        self.assertEqual(story.abandoned(first), [True])
        story.rpc.call("unloadwallet", "keys")
        story.node.stop()
        story.rpc, story.wallet = restarted(story.node)
        self.assertEqual(story.abandoned(first), [True])
        self.assert_a_load_offers_none(story, [first, second], [PAYEE, PAYEE_2])


if __name__ == "__main__":
    unittest.main()
