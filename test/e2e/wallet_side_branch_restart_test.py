"""A node with a wallet follows a miner along a branch A to height 30. The
miner then leaves A at height 20 and mines B:20..B:25 paying the wallet;
the node is given that shorter branch B (the blocks, or only their
headers) and stops cleanly, its chain state written at A:30. Once it has
started again, the miner mines 115 more blocks on B and the node
reorganises to B. The wallet pays someone from the coinbase of B:20 alone
and replies with the payment's txid; the node is killed with SIGKILL before
it writes its chain state again, so it starts once more at A:30, where the
active chain went past B:20's height on another block, and catches up.

The load abandons the coinbase of B:20, which no active block holds, and
its spender with it; the coinbase's return to the active chain must take
that back: the payment is not abandoned, its input is neither listed nor
spent again by the next send."""

from decimal import Decimal
import unittest

from framework.testcase import LOADED_TIP, NodeTestCase, tips
from wallet_behind_chain_test import ELSEWHERE, PAYEE, SWEEP, WALLET, inputs_of
from wallet_funding_test import WalletClient


def coinbase_of(rpc, block_hash):
    return rpc.call("getblock", block_hash)["tx"][0]


def restarted(node):
    """The node started again with the wallet, and its clients."""
    node.start(["-wallet=" + WALLET])
    node.wait_until_ready()
    rpc = node.rpc()
    rpc.timeout = 120
    return rpc, WalletClient(rpc, WALLET)


class WalletSideBranchRestartTest(NodeTestCase):
    def run_case(self, headers_only):
        miner = self.started_node(["-listen=1"])
        miner_rpc = miner.rpc()
        node = self.started_node(["-fallbackfee=0.0002", "-connect=127.0.0.1:%d" % miner.p2p_port])
        rpc = node.rpc()
        rpc.timeout = 120
        rpc.call("createwallet", WALLET)
        wallet = WalletClient(rpc, WALLET)
        address = wallet.call("getnewaddress")

        branch_a = miner_rpc.call("generatetoaddress", 30, ELSEWHERE)
        self.wait_for_tip(node, 30, branch_a[-1])
        # Branch B reaches the node by RPC only, as blocks or as headers.
        rpc.call("setnetworkactive", False)
        miner_rpc.call("invalidateblock", branch_a[19])
        branch_b = miner_rpc.call("generatetoaddress", 6, address)
        for block_hash in branch_b:
            if headers_only:
                rpc.call("submitheader", miner_rpc.call("getblockheader", block_hash, False))
            else:
                # Stored, not connected: the node's chain has more work.
                self.assertEqual(rpc.call("submitblock", miner_rpc.call("getblock", block_hash, 0)), "inconclusive")
        branch = {t["hash"]: t for t in rpc.call("getchaintips")}[branch_b[-1]]
        self.assertEqual((branch["height"], branch["status"]),
                         (25, "headers-only" if headers_only else "valid-headers"))
        self.assertEqual(rpc.call("getbestblockhash"), branch_a[-1])
        node.stop()

        rpc, wallet = restarted(node)
        self.assertEqual(tips(node, LOADED_TIP)[0], (30, branch_a[-1]))
        branch_b += miner_rpc.call("generatetoaddress", 115, ELSEWHERE)
        self.wait_for_tip(node, 140, branch_b[-1])
        rpc.call("syncwithvalidationinterfacequeue")
        # The six coinbases of B are mature.
        self.assertEqual(wallet.call("getbalance"), Decimal("300"))

        spent = (coinbase_of(rpc, branch_b[0]), 0)
        others = [{"txid": coinbase_of(rpc, h), "vout": 0} for h in branch_b[1:6]]
        self.assertTrue(wallet.call("lockunspent", False, others))
        txid = wallet.call("sendtoaddress", PAYEE, 1)
        self.assertEqual(inputs_of(rpc, wallet, txid), {spent})

        node.process.kill()
        node.wait_for_exit()
        rpc, wallet = restarted(node)
        # The chain state was last written at A:30: the node starts there,
        # with B:20 outside its active chain, and catches up.
        self.assertEqual(tips(node, LOADED_TIP)[0], (30, branch_a[-1]))
        self.wait_for_tip(node, 140, branch_b[-1])
        rpc.call("syncwithvalidationinterfacequeue")

        # The coinbase is confirmed again, and the payment spends it still.
        self.assertGreater(wallet.call("gettransaction", spent[0])["confirmations"], 100)
        entry = wallet.call("gettransaction", txid)
        self.assertEqual(entry["confirmations"], 0)
        self.assertEqual([d["abandoned"] for d in entry["details"]], [False])
        unspent = {(u["txid"], u["vout"]) for u in wallet.call("listunspent", 0)}
        self.assertNotIn(spent, unspent)
        self.assertEqual(len(unspent), 5)

        # The next send takes every coin it can: the five others.
        sweep = wallet.call("sendall", [SWEEP])["txid"]
        self.assertEqual(inputs_of(rpc, wallet, sweep), unspent)
        self.assertNotIn(spent, inputs_of(rpc, wallet, sweep))

    def test_payment_keeps_its_input_when_the_node_restarts_on_an_older_branch(self):
        for headers_only in (False, True):
            with self.subTest(headers_only=headers_only):
                self.run_case(headers_only)


if __name__ == "__main__":
    unittest.main()
