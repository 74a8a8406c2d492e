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
the payment it replaced is never offered again. A replacement taken back
while its lock time is still ahead is offered at the block that makes it
final, across a restart or a new load of the wallet meanwhile, before a
peer's copy of the payment it replaced. When B never returns, the
replaced payment is still never offered, and the common coin is listed: a
payment made from it anew is the one a block confirms.

A payment the user replaced also never goes ahead of a later one that
replaced it while that one could still be valid: a replacement whose
take-back was refused for a later payment the user then abandoned, one a
block conflicts with its own replacement, one its own replacement
conflicts in the mempool. No standing payment then spends the common
coin, and it is listed; what spends the replaced payment's change waits
with it, and its other coin is listed too."""

from decimal import Decimal
import unittest

from framework.rpc import RpcError
from framework.testcase import NodeTestCase, wait_until
from wallet_behind_chain_test import ELSEWHERE, PAYEE, WALLET, inputs_of
from wallet_side_branch_restart_test import SideBranch, restarted
from wallet_takeback_test import PAYEE_2, PAYEE_3, PAYEE_4, TakeBackSteps

NEW_OUTPUTS = "bumpfee with new outputs"
HIGHER_FEE = "bumpfee at a higher fee"
BY_HAND = "a replacement made by hand"
RUNNING = "a reorganisation while the node runs"
RESTART = "a restart on the older branch"
CHAIN = "bumpfee with new outputs, then a fee bump of that"
FROM_A_BLOCK = "the replaced payment back from a disconnected block"
RELAYED = "the replaced payment relayed by a peer after the return"
RESTARTED = "the replaced payment back from a disconnected block, the node killed on A and restarted as B returns"
STOPPED_WAITING = "a clean restart while the taken-back replacement waits for its lock time"
RELOADED_WAITING = "the wallet unloaded and loaded while the taken-back replacement waits for its lock time"


class WalletTakeBackReplacementTest(TakeBackSteps, NodeTestCase):
    def replaced(self, story, kind, before_replacing=None):
        """The first payment, from the common coin alone, and its
        replacement, from the common coin and B:20's coinbase, which the
        mempool holds instead: (first, replacement, what the replacement
        pays each payee). `before_replacing` runs in between."""
        wallet = story.wallet
        from_b = story.coinbase(story.branch_b, 20)
        common = story.coinbase(story.branch_a, 5)
        # At a higher fee, the first payment leaves too little change for it.
        first = story.pay(PAYEE, 49.999 if kind == HIGHER_FEE else 1, [common])
        if before_replacing:
            story.first = first
            before_replacing()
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

    def assert_change_refused(self, story, first):
        """The change of the held-back first payment is not listed, and a
        payment from it is refused as from a spent coin."""
        outputs = story.rpc.call("decoderawtransaction", story.wallet.call("gettransaction", first)["hex"])["vout"]
        change = [(first, n) for n, out in enumerate(outputs) if out["scriptPubKey"].get("address") != PAYEE]
        self.assertEqual(len(change), 1)
        self.assertNotIn(change[0], story.unspent())
        text = "Input not available. UTXO (%s:%d) was already spent." % change[0]
        for refused in (lambda: story.send_from(PAYEE_4, 0.1, change),
                        lambda: story.wallet.call("sendall", [PAYEE_4], None, "unset", None,
                                                  {"inputs": [{"txid": first, "vout": change[0][1]}]})):
            with self.assertRaises(RpcError) as caught:
                refused()
            self.assertEqual(caught.exception.message, text)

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
            self.assert_change_refused(story, first)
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

    # ---- The replaced payment in the mempool when the replacement returns ----

    def replaced_unheard(self, story, kind):
        """The first payment reaches the miner; the node, cut off, replaces
        it (for CHAIN, replaces the replacement again by a fee bump), so the
        miner never hears of the replacement: (first, the replacements in
        order, what the latest pays each payee)."""
        def cut_off():
            wait_until(lambda: story.first in story.miner_rpc.call("getrawmempool"), what="the payment at the miner")
            story.rpc.call("setnetworkactive", False)
            wait_until(lambda: story.rpc.call("getconnectioncount") == 0, what="the node cut off")
        first, replacement, pays = self.replaced(story, BY_HAND if kind == BY_HAND else NEW_OUTPUTS, cut_off)
        replacements = [replacement]
        if kind == CHAIN:
            self.locked_but(story, [])
            replacements.append(story.wallet.call("bumpfee", replacement, {"fee_rate": 3000})["txid"])
            self.assertTrue(story.wallet.call("lockunspent", True))
        return first, replacements, pays

    def run_replaced_in_the_mempool(self, kind, how):
        story = SideBranch(self, a_to_wallet=30)
        first, replacements, pays = self.replaced_unheard(story, kind)
        latest = replacements[-1]
        hex_of_first = story.wallet.call("gettransaction", first)["hex"]
        # B:20 leaves at the miner, which mines on A; the node follows.
        story.miner_back_to(story.branch_a)
        story.mine_on_miner(story.fork + len(story.branch_b) - 1 - len(story.branch_a) + 10)
        if how in (FROM_A_BLOCK, RESTARTED):
            # A miner that kept the first payment mines it on A.
            story.miner_rpc.call("sendrawtransaction", hex_of_first)
            story.mine_on_miner(1)
        story.rpc.call("setnetworkactive", True)
        story.catch_up(story.branch_a)
        if how in (FROM_A_BLOCK, RESTARTED):
            # The block with the first payment conflicts the replacement.
            self.assertGreater(story.wallet.call("gettransaction", first)["confirmations"], 0)
            self.assertLess(story.wallet.call("gettransaction", latest)["confirmations"], 0)
        else:
            self.assertEqual(story.abandoned(latest), [True])

        # B returns with empty blocks: the replacement is taken back and
        # offered, over the first payment that the disconnected A block gave
        # back to the mempool.
        if how == RESTARTED:
            # Killed on A; restarted, it fetches B block by block, so the
            # coinbase matures while its tip is still below the replacement's
            # lock time (the height it was made at): refused as non-final
            # then, it is offered again at the blocks after.
            story.node.process.kill()
            story.node.wait_for_exit()
        story.miner_back_to(story.branch_b)
        for _ in range(self.past_a(story)):
            story.branch_b.append(story.miner_rpc.call("generateblock", ELSEWHERE, [])["hash"])
        if how == RESTARTED:
            story.restart()
        story.catch_up(story.branch_b)
        self.assertEqual(story.abandoned(latest), [False])
        mempool = story.rpc.call("getrawmempool")
        self.assertIn(latest, mempool)
        self.assertNotIn(first, mempool)
        if how == RELAYED:
            # A peer that kept the first payment relays it: it holds the
            # replacement by now, or takes it from the node over its copy.
            try:
                story.miner_rpc.call("sendrawtransaction", hex_of_first)
            except RpcError as error:
                # The miner holds the replacement already, which pays more.
                self.assertIn("insufficient fee", error.message)
            wait_until(lambda: set(story.rpc.call("getrawmempool")) == set(story.miner_rpc.call("getrawmempool")),
                       what="the node and the miner on one mempool")

        # Two days of resubmissions, then a block of the node's.
        witness = story.send_from(ELSEWHERE, 1, [story.coinbase(story.branch_a, 8)])
        self.two_mock_days(story, witness)
        block = story.rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        story.rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.wallet.call("gettransaction", latest)["blockhash"], block)
        for replaced in [first] + replacements[:-1]:
            self.assertEqual(story.wallet.call("gettransaction", replaced)["confirmations"], -1)
            # Offered once, when it was made: never after it was replaced.
            self.assertEqual(self.submissions(story, replaced), 1)
        for payee, amounts in pays.items():
            self.assertEqual(self.paid(story, payee), amounts, payee)
        story.node.cleanup()
        story.miner.cleanup()

    def test_the_replacement_goes_ahead_of_the_replaced_payment_in_the_mempool(self):
        rows = [(NEW_OUTPUTS, FROM_A_BLOCK), (NEW_OUTPUTS, RELAYED), (BY_HAND, FROM_A_BLOCK), (BY_HAND, RELAYED),
                (CHAIN, FROM_A_BLOCK), (NEW_OUTPUTS, RESTARTED)]
        for kind, how in rows:
            with self.subTest(kind=kind, how=how):
                self.run_replaced_in_the_mempool(kind, how)

    # ---- The replacement waiting for its lock time across a restart ----

    def run_waiting_across_a_restart(self, how, immature):
        """The node, cut off, replaces the first payment, which a peer
        keeps. B:20 leaves and returns while the node stands at B's block
        ten below the replacement's lock time (`immature`: at B:110, where
        B:20's coinbase is not yet old enough): taken back, the replacement
        is refused and waits. The node restarts (or the wallet
        is loaded again) there, and goes on with B past the lock time while
        the peer relays the first payment: the replacement is offered at the
        block that makes it final, and a block of the node's confirms it."""
        story = SideBranch(self, a_to_wallet=30)
        peer = self.started_node(["-listen=1", "-connect=127.0.0.1:%d" % story.miner.p2p_port])
        peer_rpc = peer.rpc()
        first, replacements, pays = self.replaced_unheard(story, NEW_OUTPUTS)
        latest = replacements[-1]
        hex_of_first = story.wallet.call("gettransaction", first)["hex"]
        lock_time = story.rpc.call("decoderawtransaction",
                                   story.wallet.call("gettransaction", latest)["hex"])["locktime"]
        wait_until(lambda: first in peer_rpc.call("getrawmempool"), what="the first payment at the peer")

        # B:20 leaves at the miner, which mines empty blocks on A; the node
        # follows.
        story.miner_back_to(story.branch_a)
        for _ in range(story.fork + len(story.branch_b) - 1 - len(story.branch_a) + 10):
            story.branch_a.append(story.miner_rpc.call("generateblock", ELSEWHERE, [])["hash"])
        story.rpc.call("setnetworkactive", True)
        story.catch_up(story.branch_a)
        self.assertEqual(story.abandoned(latest), [True])
        story.rpc.call("setnetworkactive", False)
        wait_until(lambda: story.rpc.call("getconnectioncount") == 0, what="the node cut off")
        # B returns at the miner and the peer, with empty blocks.
        story.miner_back_to(story.branch_b)
        for _ in range(self.past_a(story)):
            story.branch_b.append(story.miner_rpc.call("generateblock", ELSEWHERE, [])["hash"])
        wait_until(lambda: peer_rpc.call("getbestblockhash") == story.branch_b[-1], what="the peer on B")

        # The node goes back to B, to the block ten below the lock time (or
        # to B:110): the replacement is taken back and waits, refused as
        # non-final, or for B:20's coinbase to be old enough (also for a
        # lock time the wallet set far enough back).
        held_height = story.fork + 90 if immature else lock_time - 10
        held_at = story.branch_b[held_height + 1 - story.fork]
        story.rpc.call("invalidateblock", held_at)
        story.rpc.call("invalidateblock", story.branch_a[story.fork - 1])
        story.rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.rpc.call("getblockcount"), held_height)
        self.assertEqual(story.abandoned(latest), [False])
        from_b = story.coinbase(story.branch_b, 20)
        category = story.wallet.call("gettransaction", from_b[0])["details"][0]["category"]
        if immature:
            self.assertEqual(category, "immature")
        elif category != "immature":
            refused = "OfferTakenBack: %s not accepted" % latest
            line = wait_until(lambda: [line for line in story.node.log_lines() if refused in line],
                              what="the replacement refused")[-1]
            self.assertIn("non-final", line)
        self.assertNotIn(latest, story.rpc.call("getrawmempool"))

        if how == STOPPED_WAITING:
            self.started_again(story, ["-networkactive=0"])
        else:
            story.rpc.call("unloadwallet", WALLET)
            story.rpc.call("loadwallet", WALLET)
        relayed = "Submitting wtx %s to mempool and for broadcast to peers" % latest
        relayed_before = sum(1 for line in story.node.log_lines(all_runs=True) if relayed in line)
        self.assertNotIn(latest, story.rpc.call("getrawmempool"))

        # The node goes on with B past the lock time, from the peer, which
        # then relays the first payment again.
        story.rpc.call("reconsiderblock", held_at)
        story.rpc.call("syncwithvalidationinterfacequeue")
        story.rpc.call("setnetworkactive", True)
        story.rpc.call("addnode", "127.0.0.1:%d" % peer.p2p_port, "onetry")
        story.catch_up(story.branch_b)
        try:
            peer_rpc.call("sendrawtransaction", hex_of_first)
        except RpcError as error:
            # The peer holds the replacement already, which pays more.
            self.assertIn("insufficient fee", error.message)
        wait_until(lambda: {first, latest} & set(story.rpc.call("getrawmempool")),
                   what="a payment from the common coin in the node's mempool")
        block = story.rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        story.rpc.call("syncwithvalidationinterfacequeue")
        mined = story.rpc.call("getblock", block)["tx"]
        self.assertEqual((first in mined, latest in mined), (False, True), "the first payment, the replacement mined")
        self.assertEqual(story.wallet.call("gettransaction", latest)["blockhash"], block)
        self.assertEqual(story.wallet.call("gettransaction", first)["confirmations"], -1)
        # Offered with relay after the restart; the first payment offered
        # once, when it was made.
        self.assertGreater(sum(1 for line in story.node.log_lines(all_runs=True) if relayed in line), relayed_before)
        self.assertEqual(self.submissions(story, first), 1)
        for payee, amounts in pays.items():
            self.assertEqual(self.paid(story, payee), amounts, payee)
        peer.cleanup()
        story.node.cleanup()
        story.miner.cleanup()

    def test_the_replacement_waiting_for_its_lock_time_is_offered_after_a_restart(self):
        rows = [(STOPPED_WAITING, False), (RELOADED_WAITING, False), (STOPPED_WAITING, True)]
        for how, immature in rows:
            with self.subTest(how=how, immature=immature):
                self.run_waiting_across_a_restart(how, immature)

    # ---- A replaced payment behind a replacement that cannot go ahead ----

    def locked_but(self, story, coins):
        """Locks every listed coin of the wallet but `coins`."""
        others = [{"txid": u["txid"], "vout": u["vout"]} for u in story.wallet.call("listunspent")
                  if (u["txid"], u["vout"]) not in coins]
        if others:
            self.assertTrue(story.wallet.call("lockunspent", False, others))

    def by_hand(self, story, coins, outputs):
        """A replacement made by hand from exactly `coins`: its txid."""
        raw = story.rpc.call("createrawtransaction", [{"txid": txid, "vout": n} for txid, n in coins], outputs)
        signed = story.wallet.call("signrawtransactionwithwallet", raw)
        self.assertTrue(signed["complete"], signed)
        return story.rpc.call("sendrawtransaction", signed["hex"])

    def started_again(self, story, extra_args=()):
        """A clean stop and a start where the node stood."""
        story.node.stop()
        story.rpc, story.wallet = restarted(story.node, extra_args)

    def two_mock_days(self, story, witness):
        """Two days of the node's clock, an hour at a time, with the
        scheduler's tasks run for each hour; waits until the periodic
        resubmission offered `witness` again, which shows that it ran."""
        before = self.submissions(story, witness)
        now = story.rpc.call("getblockheader", story.rpc.call("getbestblockhash"))["time"]
        for hour in range(1, 49):
            story.rpc.call("setmocktime", now + hour * 3600)
            story.rpc.call("mockscheduler", 3600)
        wait_until(lambda: self.submissions(story, witness) > before, what="the periodic resubmission")
        story.rpc.call("setmocktime", 0)

    def assert_held_back(self, story, replaced, gone, unpaid, listed):
        """`replaced` is never offered again, nor any of `gone`; a load and
        a block pay none of `unpaid`; every coin of `listed` is listed."""
        for coin in listed:
            self.assertIn(coin, story.unspent())
        self.assert_a_load_offers_none(story, [replaced] + gone, unpaid)
        self.assertEqual(self.submissions(story, replaced), 1)
        for coin in listed:
            self.assertIn(coin, story.unspent())

    def fee_bump_abandoned_after_the_return(self, story, first, replacement, common, from_b):
        """A fee bump of the replacement; B:20 leaves and returns by
        restarts, the second without broadcasts: the bump is taken back,
        the replacement refused for it, and the user abandons the bump."""
        self.locked_but(story, [])
        bump = story.wallet.call("bumpfee", replacement, {"fee_rate": 3000})["txid"]
        self.assertTrue(story.wallet.call("lockunspent", True))
        self.assertEqual(inputs_of(story.rpc, story.wallet, bump), {common, from_b})
        self.b_leaves(story, RESTART)
        self.assertEqual((story.abandoned(replacement), story.abandoned(bump)), ([True], [True]))
        story.kill_and_restart(["-walletbroadcast=0"], miner_to=story.branch_b, mine=self.past_a(story))
        self.assertEqual((story.abandoned(replacement), story.abandoned(bump)), ([True], [False]))
        self.assertNotIn(bump, story.rpc.call("getrawmempool"))
        self.assertIsNone(story.wallet.call("abandontransaction", bump))
        self.started_again(story)
        self.assert_held_back(story, first, [replacement, bump], [PAYEE, PAYEE_2], [common, from_b])
        return {PAYEE: [], PAYEE_2: []}

    def anew_abandoned_after_the_return(self, story, first, replacement, common, from_b):
        """B:20 leaves by a restart; the user pays from the common coin
        anew, with no peer; B:20 returns by a restart without broadcasts:
        the replacement is refused for the new payment, which the user
        abandons. The coin is listed, and a payment from it anew goes
        ahead."""
        self.b_leaves(story, RESTART)
        story.rpc.call("setnetworkactive", False)
        anew = story.send_from(PAYEE_3, 10, [common])
        story.kill_and_restart(["-walletbroadcast=0"], miner_to=story.branch_b, mine=self.past_a(story))
        self.assertEqual((story.abandoned(replacement), story.abandoned(anew)), ([True], [False]))
        self.assertNotIn(anew, story.rpc.call("getrawmempool"))
        self.assertIsNone(story.wallet.call("abandontransaction", anew))
        self.started_again(story)
        self.assert_held_back(story, first, [replacement, anew], [PAYEE, PAYEE_2, PAYEE_3], [common, from_b])
        again = story.send_from(PAYEE_4, 10, [common])
        block = story.rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        story.rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.wallet.call("gettransaction", again)["blockhash"], block)
        return {PAYEE: [], PAYEE_2: [], PAYEE_3: [], PAYEE_4: [Decimal(10)]}

    def replaced_without_the_common_coin(self, story, replacement, from_b):
        """The user replaces the replacement by hand from B:20's coinbase
        and another coin of A, leaving the common coin out: its txid."""
        other = story.coinbase(story.branch_a, 6)
        latest = self.by_hand(story, [from_b, other],
                              [{PAYEE_3: 10}, {story.wallet.call("getrawchangeaddress"): 89.99}])
        self.assertEqual(story.rpc.call("getrawmempool"), [latest])
        return latest

    def confirmed_over_it(self, story, first, replacement, common, from_b):
        """The replacement's own replacement is confirmed at once, no
        reorganisation: the common coin is listed through a restart, a
        rescan and two days of resubmissions."""
        latest = self.replaced_without_the_common_coin(story, replacement, from_b)
        block = story.rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        story.rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.wallet.call("gettransaction", latest)["blockhash"], block)
        self.assertEqual(story.wallet.call("gettransaction", replacement)["confirmations"], -1)
        self.assertIn(common, story.unspent())
        self.started_again(story)
        self.assertIn(common, story.unspent())
        story.wallet.call("rescanblockchain")
        self.assertIn(common, story.unspent())
        # A payment the periodic resubmission offers again.
        witness = story.send_from(ELSEWHERE, 1, [story.coinbase(story.branch_a, 8)])
        self.two_mock_days(story, witness)
        self.assert_held_back(story, first, [], [PAYEE, PAYEE_2], [common])
        return {PAYEE: [], PAYEE_2: [], PAYEE_3: [Decimal(10)]}

    def in_the_mempool_over_it(self, story, first, replacement, common, from_b):
        """The replacement's own replacement waits in the mempool for two
        days of resubmissions: the replaced payment is not offered."""
        latest = self.replaced_without_the_common_coin(story, replacement, from_b)
        self.assertIn(common, story.unspent())
        self.two_mock_days(story, latest)
        self.assertEqual(self.submissions(story, first), 1)
        self.assertEqual(story.rpc.call("getrawmempool"), [latest])
        self.assertIn(common, story.unspent())
        self.confirm_by_load(story, latest)
        self.assert_held_back(story, first, [], [PAYEE, PAYEE_2], [common])
        return {PAYEE: [], PAYEE_2: [], PAYEE_3: [Decimal(10)]}

    def refused_for_it(self, story, first, replacement, common, from_b):
        """B:20 leaves and returns while the node runs: the replacement's
        own replacement is taken back, the replacement refused for it, and
        the load offers the latest one."""
        latest = self.replaced_without_the_common_coin(story, replacement, from_b)
        self.b_leaves(story, RUNNING)
        self.assertEqual((story.abandoned(replacement), story.abandoned(latest)[:1]), ([True], [True]))
        self.b_returns(story, RUNNING)
        self.assertEqual((story.abandoned(replacement), story.abandoned(latest)[:1]), ([True], [False]))
        self.assertIn(common, story.unspent())
        self.confirm_by_load(story, latest)
        self.assert_held_back(story, first, [replacement], [PAYEE, PAYEE_2], [common])
        return {PAYEE: [], PAYEE_2: [], PAYEE_3: [Decimal(10)]}

    def held_back_payment_spent_replaced(self, story):
        """The first payment from the common coin; a payment from its change
        and another coin of A; a replacement by hand of the first from the
        common coin and B:20's coinbase, which replaces both. B:20 leaves
        by a restart: the other coin is listed, and a payment from it anew
        goes ahead."""
        common = story.coinbase(story.branch_a, 5)
        from_b = story.coinbase(story.branch_b, 20)
        other = story.coinbase(story.branch_a, 7)
        first = story.pay(PAYEE, 1, [common])
        change = [n for n, out in enumerate(story.rpc.call(
            "decoderawtransaction", story.wallet.call("gettransaction", first)["hex"])["vout"])
            if out["scriptPubKey"].get("address") != PAYEE]
        child = story.send_from(PAYEE_3, 5, [(first, change[0]), other])
        replacement = self.by_hand(story, [common, from_b],
                                   [{PAYEE_2: 54}, {story.wallet.call("getrawchangeaddress"): 45.99}])
        self.assertEqual(story.rpc.call("getrawmempool"), [replacement])
        self.b_leaves(story, RESTART)
        self.assertEqual((story.abandoned(replacement), story.abandoned(first)), ([True], [False]))
        self.assertEqual(story.abandoned(child)[:1], [False])
        self.assertIn(other, story.unspent())
        self.assertIn(common, story.unspent())
        self.assert_held_back(story, child, [first, replacement], [PAYEE, PAYEE_2, PAYEE_3], [other, common])
        again = story.send_from(PAYEE_4, 7, [other])
        block = story.rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        story.rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(story.wallet.call("gettransaction", again)["blockhash"], block)
        self.assertEqual(self.submissions(story, first), 1)
        return {PAYEE: [], PAYEE_2: [], PAYEE_3: [], PAYEE_4: [Decimal(7)]}

    def test_a_replaced_payment_never_goes_ahead_of_a_replacement_that_could_still(self):
        rows = [
            ("a fee bump of the replacement, abandoned by the user after the return",
             self.fee_bump_abandoned_after_the_return),
            ("a payment anew while B is out, abandoned by the user after the return",
             self.anew_abandoned_after_the_return),
            ("the replacement's own replacement, without the common coin, confirmed", self.confirmed_over_it),
            ("the replacement's own replacement, without the common coin, in the mempool for two days",
             self.in_the_mempool_over_it),
            ("the replacement's own replacement, without the common coin, across B's departure and return",
             self.refused_for_it),
            ("a payment from the replaced payment's change", None),
        ]
        for name, steps in rows:
            with self.subTest(row=name):
                story = SideBranch(self, a_to_wallet=30)
                if steps is None:
                    expected = self.held_back_payment_spent_replaced(story)
                else:
                    first, replacement, _ = self.replaced(story, NEW_OUTPUTS)
                    expected = steps(story, first, replacement, story.coinbase(story.branch_a, 5),
                                     story.coinbase(story.branch_b, 20))
                    # Never confirmed: waiting, or conflicted by a payment
                    # made from its coin anew.
                    self.assertLessEqual(story.wallet.call("gettransaction", first)["confirmations"], 0)
                for payee, amounts in expected.items():
                    self.assertEqual(self.paid(story, payee), amounts, payee)
                story.node.cleanup()
                story.miner.cleanup()


if __name__ == "__main__":
    unittest.main()
