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


def restarted(node, extra_args=()):
    """The node started again with the wallet, and its clients."""
    node.start(["-wallet=" + WALLET] + list(extra_args))
    node.wait_until_ready()
    rpc = node.rpc()
    rpc.timeout = 120
    return rpc, WalletClient(rpc, WALLET)


class SideBranch:
    """The story's two nodes and branches. The miner mines `a_tip` blocks
    of branch A, the first `a_to_wallet` of them paying the wallet; it then
    leaves A at height `fork` and mines six blocks of B paying the wallet,
    which reach the node by RPC only (stored side blocks, or headers), and
    the node stops cleanly at A's tip. Once the node has started again the
    miner mines 115 more blocks on B, and the node reorganises to B."""

    def __init__(self, case, a_to_wallet=0, fork=20, a_tip=30, headers_only=False):
        self.case, self.fork, self.a_tip = case, fork, a_tip
        self.miner = case.started_node(["-listen=1"])
        self.miner_rpc = self.miner.rpc()
        self.node = case.started_node(["-fallbackfee=0.0002", "-connect=127.0.0.1:%d" % self.miner.p2p_port])
        self.rpc = self.node.rpc()
        self.rpc.timeout = 120
        self.rpc.call("createwallet", WALLET)
        self.wallet = WalletClient(self.rpc, WALLET)
        address = self.wallet.call("getnewaddress")

        self.branch_a = self.miner_rpc.call("generatetoaddress", a_to_wallet, address) if a_to_wallet else []
        self.branch_a += self.miner_rpc.call("generatetoaddress", a_tip - a_to_wallet, ELSEWHERE)
        case.wait_for_tip(self.node, a_tip, self.branch_a[-1])
        self.rpc.call("setnetworkactive", False)
        self.miner_rpc.call("invalidateblock", self.branch_a[fork - 1])
        # An address of its own: B's first block must differ from A's.
        self.branch_b = self.miner_rpc.call("generatetoaddress", 6, self.wallet.call("getnewaddress"))
        for block_hash in self.branch_b:
            if headers_only:
                self.rpc.call("submitheader", self.miner_rpc.call("getblockheader", block_hash, False))
            else:
                # Stored, not connected: the node's chain has more work.
                case.assertEqual(self.rpc.call("submitblock", self.miner_rpc.call("getblock", block_hash, 0)),
                                 "inconclusive")
        branch = {t["hash"]: t for t in self.rpc.call("getchaintips")}[self.branch_b[-1]]
        case.assertEqual((branch["height"], branch["status"]),
                         (fork + 5, "headers-only" if headers_only else "valid-headers"))
        case.assertEqual(self.rpc.call("getbestblockhash"), self.branch_a[-1])
        self.node.stop()

        self.restart()
        self.mine(115)
        self.rpc.call("syncwithvalidationinterfacequeue")

    def coinbase(self, branch, height):
        """The wallet's coin of the coinbase of that branch's block."""
        first = 1 if branch is self.branch_a else self.fork
        return (coinbase_of(self.rpc, branch[height - first]), 0)

    def mine_on_miner(self, count):
        """`count` blocks on the miner's branch; that branch."""
        branch = self.branch_b if self.miner_rpc.call("getbestblockhash") == self.branch_b[-1] else self.branch_a
        branch += self.miner_rpc.call("generatetoaddress", count, ELSEWHERE)
        return branch

    def mine(self, count):
        """`count` blocks on the miner's branch, which the node follows."""
        self.catch_up(self.mine_on_miner(count))

    def catch_up(self, branch):
        """Waits until the node's tip is the branch's tip and the wallet has
        heard of every block."""
        first = 1 if branch is self.branch_a else self.fork
        self.case.wait_for_tip(self.node, first + len(branch) - 1, branch[-1])
        self.rpc.call("syncwithvalidationinterfacequeue")

    def miner_back_to(self, branch):
        """The miner leaves its branch for the other one's tip."""
        other = self.branch_b if branch is self.branch_a else self.branch_a
        self.miner_rpc.call("invalidateblock", other[0] if other is self.branch_b else other[self.fork - 1])
        self.miner_rpc.call("reconsiderblock", branch[0] if branch is self.branch_b else branch[self.fork - 1])
        self.case.assertEqual(self.miner_rpc.call("getbestblockhash"), branch[-1])

    def pay(self, payee, amount, inputs):
        """sendtoaddress with the wallet's other coins locked: its txid,
        which must spend exactly `inputs`."""
        others = [{"txid": u["txid"], "vout": u["vout"]} for u in self.wallet.call("listunspent")
                  if (u["txid"], u["vout"]) not in inputs]
        self.case.assertTrue(self.wallet.call("lockunspent", False, others))
        txid = self.wallet.call("sendtoaddress", payee, amount)
        self.case.assertEqual(inputs_of(self.rpc, self.wallet, txid), set(inputs))
        self.case.assertTrue(self.wallet.call("lockunspent", True))
        return txid

    def restart(self, extra_args=()):
        """Starts the node again; it loads at A's tip, the chain state last
        written there."""
        self.rpc, self.wallet = restarted(self.node, extra_args)
        self.case.assertEqual(tips(self.node, LOADED_TIP)[0], (self.a_tip, self.branch_a[self.a_tip - 1]))

    def kill_and_restart(self, extra_args=(), miner_to=None, mine=0):
        """SIGKILL, then a start at A's tip. Meanwhile the miner may go to
        the tip of the branch `miner_to` and mine `mine` blocks on it; the
        node then catches up to it."""
        self.node.process.kill()
        self.node.wait_for_exit()
        if miner_to is not None:
            self.miner_back_to(miner_to)
            self.mine_on_miner(mine)
        self.restart(extra_args)
        if miner_to is not None:
            self.catch_up(miner_to)

    def send_from(self, payee, amount, coins):
        """`send` from exactly these coins: its txid."""
        options = {"inputs": [{"txid": txid, "vout": n} for txid, n in coins], "add_inputs": False}
        return self.wallet.call("send", {payee: amount}, None, "unset", None, options)["txid"]

    def abandoned(self, txid):
        return [d["abandoned"] for d in self.wallet.call("gettransaction", txid)["details"]]

    def unspent(self):
        return {(u["txid"], u["vout"]) for u in self.wallet.call("listunspent", 0)}


class WalletSideBranchRestartTest(NodeTestCase):
    def run_case(self, headers_only):
        story = SideBranch(self, headers_only=headers_only)
        wallet, rpc = story.wallet, story.rpc
        # The six coinbases of B are mature.
        self.assertEqual(wallet.call("getbalance"), Decimal("300"))

        spent = story.coinbase(story.branch_b, 20)
        txid = story.pay(PAYEE, 1, [spent])

        # The chain state was last written at A:30: the node starts there,
        # with B:20 outside its active chain, and catches up.
        story.kill_and_restart()
        wallet, rpc = story.wallet, story.rpc
        story.catch_up(story.branch_b)

        # The coinbase is confirmed again, and the payment spends it still.
        self.assertGreater(wallet.call("gettransaction", spent[0])["confirmations"], 100)
        entry = wallet.call("gettransaction", txid)
        self.assertEqual(entry["confirmations"], 0)
        self.assertEqual(story.abandoned(txid), [False])
        unspent = story.unspent()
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
