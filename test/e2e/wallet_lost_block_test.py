"""A node killed with SIGKILL after a block confirmed one of its wallet's
payments, before the node wrote that block's index out, comes back without
the block. The payment's inputs sit in blocks written out by a clean stop,
so the payment is still valid: when the wallet loads, the payment counts as
unconfirmed again (no stale confirmation count or block), goes back into
the mempool, the balances are those of the payment waiting in the mempool,
and the next block confirms it."""

import re
import unittest

from framework import addresses
from framework.testcase import NodeTestCase, wait_until
from wallet_funding_test import WalletClient, restart_with_wallet

WALLET = "w"
# Blocks mined here pay nobody of the wallet, so that no coinbase of the
# wallet matures or is lost along the way.
ELSEWHERE = addresses.segwit_address(0, bytes(20))
RESUBMITTED = re.compile(r"\[%s\] ResubmitWalletTransactions: resubmit (\d+) unconfirmed transactions" % WALLET)


class WalletLostBlockTest(NodeTestCase):
    def restart(self, node):
        return restart_with_wallet(node, WALLET, 120, 120)

    def funded_and_written_out(self):
        """A node whose wallet owns one mature coinbase, its chain written
        out by a clean stop and the node started again."""
        node = self.started_node(["-fallbackfee=0.0002"])
        rpc = node.rpc()
        rpc.timeout = 120
        rpc.call("createwallet", WALLET)
        wallet = WalletClient(rpc, WALLET)
        rpc.call("generatetoaddress", 1, wallet.call("getnewaddress"))
        rpc.call("generatetoaddress", 100, ELSEWHERE)
        # A clean stop writes the chain out: the payments' inputs survive
        # the kill.
        self.assertEqual(node.stop(), 0)
        rpc, wallet = self.restart(node)
        return node, rpc, wallet

    @staticmethod
    def resubmissions(node):
        """The counts of the wallet's resubmission lines in this run's log."""
        return [int(match.group(1)) for match in (RESUBMITTED.search(line) for line in node.log_lines()) if match]

    def kill_and_restart(self, node, kept_tip, resubmitted):
        """SIGKILL, start again; the blocks after `kept_tip` are gone and the
        wallet offered `resubmitted` transactions to the mempool as it
        loaded."""
        node.process.kill()
        node.wait_for_exit()
        rpc, wallet = self.restart(node)
        wait_until(lambda: self.resubmissions(node), timeout=60, what="the wallet's resubmission")
        self.assertEqual(self.resubmissions(node), [resubmitted])
        rpc.call("syncwithvalidationinterfacequeue")
        # The blocks went with the kill (the node writes its index out only
        # now and then); without that the rest shows nothing.
        self.assertEqual(rpc.call("getbestblockhash"), kept_tip)
        self.assertEqual(wallet.call("getwalletinfo")["lastprocessedblock"]["hash"], kept_tip)
        return rpc, wallet

    def assert_unconfirmed(self, wallet, txid):
        entry = wallet.call("gettransaction", txid)
        self.assertEqual(entry["confirmations"], 0, txid)
        for key in ("blockhash", "blockheight", "blockindex", "blocktime"):
            self.assertNotIn(key, entry)
        return entry

    def test_payment_of_a_block_lost_with_a_kill_returns_to_the_mempool(self):
        node, rpc, wallet = self.funded_and_written_out()
        kept_height = rpc.call("getblockcount")
        kept_tip = rpc.call("getbestblockhash")

        txid = wallet.call("sendtoaddress", wallet.call("getnewaddress"), 1)
        rpc.call("syncwithvalidationinterfacequeue")
        waiting = wallet.call("getbalances")["mine"]
        waiting_entry = wallet.call("gettransaction", txid)
        self.assertEqual(waiting_entry["confirmations"], 0)
        self.assertIn(txid, rpc.call("getrawmempool"))

        lost = rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        rpc.call("syncwithvalidationinterfacequeue")
        confirmed = wallet.call("gettransaction", txid)
        self.assertEqual((confirmed["confirmations"], confirmed["blockhash"]), (1, lost))
        self.assertNotIn(txid, rpc.call("getrawmempool"))

        rpc, wallet = self.kill_and_restart(node, kept_tip, 1)
        self.assertEqual(rpc.call("getblockcount"), kept_height)

        entry = self.assert_unconfirmed(wallet, txid)
        self.assertEqual(entry["trusted"], waiting_entry["trusted"])
        self.assertEqual(entry["hex"], waiting_entry["hex"])
        self.assertIn(txid, rpc.call("getrawmempool"))
        self.assertEqual(wallet.call("getbalances")["mine"], waiting)
        unspent = {(u["txid"], u["vout"]): u["confirmations"] for u in wallet.call("listunspent", 0)}
        self.assertEqual({c for (t, _), c in unspent.items() if t == txid}, {0})

        # Back in the mempool, the payment goes into the next block.
        again = rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        rpc.call("syncwithvalidationinterfacequeue")
        entry = wallet.call("gettransaction", txid)
        self.assertEqual((entry["confirmations"], entry["blockhash"]), (1, again))
        self.assertEqual(node.stop(), 0)

    def parent_and_child(self, rpc, wallet, mine_between):
        """A payment spending the change of another (the wallet's only coin
        left), then the block confirming the child; with `mine_between` the
        parent is confirmed by a block of its own first."""
        payee = addresses.segwit_address(0, bytes(range(20)))
        parent = wallet.call("sendtoaddress", payee, 10)
        if mine_between:
            rpc.call("generatetoaddress", 1, ELSEWHERE)
        # The lock time is set to the tip height, as the wallet sets it
        # unless it back-dates it at random (one send in ten), which would
        # let the child in before the lost height comes back.
        child = wallet.call("send", {payee: 5}, None, "unset", None,
                            {"locktime": rpc.call("getblockcount")})["txid"]
        inputs = rpc.call("decoderawtransaction", wallet.call("gettransaction", child)["hex"])["vin"]
        self.assertEqual([i["txid"] for i in inputs], [parent])
        rpc.call("generatetoaddress", 1, ELSEWHERE)
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual([wallet.call("gettransaction", t)["confirmations"] for t in (parent, child)],
                         [1 + mine_between, 1])
        return parent, child

    def test_parent_and_child_of_a_lost_block_return_in_order(self):
        """The wallet offers the parent before the child, so both are
        accepted, and one block confirms both again."""
        node, rpc, wallet = self.funded_and_written_out()
        kept_tip = rpc.call("getbestblockhash")
        parent, child = self.parent_and_child(rpc, wallet, mine_between=False)

        rpc, wallet = self.kill_and_restart(node, kept_tip, 2)
        for txid in (parent, child):
            self.assert_unconfirmed(wallet, txid)
        self.assertEqual(sorted(rpc.call("getrawmempool")), sorted([parent, child]))

        again = rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual([wallet.call("gettransaction", t)["blockhash"] for t in (parent, child)], [again, again])
        self.assertEqual(node.stop(), 0)

    def test_child_locked_to_a_lost_height_waits_for_that_height(self):
        """A payment made at a height that the kill took back carries that
        height as its lock time: the node refuses it as non-final until the
        chain has grown past it again. It stays unconfirmed in the wallet
        meanwhile, and the next load of the wallet offers it again."""
        node, rpc, wallet = self.funded_and_written_out()
        kept_height = rpc.call("getblockcount")
        kept_tip = rpc.call("getbestblockhash")
        parent, child = self.parent_and_child(rpc, wallet, mine_between=True)
        child_hex = wallet.call("gettransaction", child)["hex"]
        self.assertEqual(rpc.call("decoderawtransaction", child_hex)["locktime"], kept_height + 1)

        rpc, wallet = self.kill_and_restart(node, kept_tip, 1)
        for txid in (parent, child):
            self.assert_unconfirmed(wallet, txid)
        self.assertEqual(rpc.call("getrawmempool"), [parent])
        self.assertEqual(rpc.call("testmempoolaccept", [child_hex])[0]["reject-reason"], "non-final")

        rpc.call("generatetoaddress", 1, ELSEWHERE)
        before = self.resubmissions(node)
        rpc.call("unloadwallet", WALLET)
        rpc.call("loadwallet", WALLET)
        wait_until(lambda: self.resubmissions(node)[len(before):], what="the reloaded wallet's resubmission")
        self.assertEqual(self.resubmissions(node)[len(before):], [1])
        self.assertEqual(rpc.call("getrawmempool"), [child])
        again = rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(wallet.call("gettransaction", child)["blockhash"], again)
        self.assertEqual(node.stop(), 0)

if __name__ == "__main__":
    unittest.main()
