"""A node with a wallet follows a miner that has none; the miner mines 110
blocks paying the wallet, the wallet pays someone and replies with the
payment's txid, and the node is killed with SIGKILL before it ever wrote
its chain state out. It starts again at the genesis block, behind its
wallet, and catches up from the miner. The wallet's coinbases are in no
block of the node while the wallet loads; the payment that spends one of
them must keep its input all the same: not abandoned, the input neither
listed nor counted as spendable nor spent again by the next send. The
payment waits out of the mempool for the wallet's next offer of it (the
offer at load came before its input existed), which a new load of the
wallet makes, and a block confirms it. With and without -walletbroadcast."""

from decimal import Decimal
import unittest

from framework import addresses
from framework.testcase import NodeTestCase, tips, wait_until
from wallet_funding_test import WalletClient

WALLET = "w"
PAYEE = addresses.segwit_address(0, bytes(range(20)))
SWEEP = addresses.segwit_address(0, bytes(range(20, 40)))
ELSEWHERE = addresses.segwit_address(0, bytes(20))


def inputs_of(rpc, wallet, txid):
    decoded = rpc.call("decoderawtransaction", wallet.call("gettransaction", txid)["hex"])
    return {(i["txid"], i["vout"]) for i in decoded["vin"]}


class WalletBehindChainTest(NodeTestCase):
    def run_case(self, broadcast):
        miner = self.started_node(["-listen=1"])
        miner_rpc = miner.rpc()
        extra = [] if broadcast else ["-walletbroadcast=0"]
        node = self.started_node(["-fallbackfee=0.0002", "-connect=127.0.0.1:%d" % miner.p2p_port] + extra)
        rpc = node.rpc()
        rpc.timeout = 120
        rpc.call("createwallet", WALLET)
        wallet = WalletClient(rpc, WALLET)
        mined = miner_rpc.call("generatetoaddress", 110, wallet.call("getnewaddress"))
        self.wait_for_tip(node, 110, mined[-1])
        rpc.call("syncwithvalidationinterfacequeue")
        # Ten coinbases are mature, a hundred are not.
        self.assertEqual(wallet.call("getbalance"), Decimal("500"))

        txid = wallet.call("sendtoaddress", PAYEE, 1)
        (spent,) = inputs_of(rpc, wallet, txid)
        self.assertEqual(txid in rpc.call("getrawmempool"), broadcast)

        node.process.kill()
        node.wait_for_exit()
        node.start(["-wallet=" + WALLET])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.timeout = 120
        wallet = WalletClient(rpc, WALLET)
        # The chain state was never written out: the node started at the
        # genesis block, with the wallet already loaded, and caught up.
        self.assertEqual(tips(node)[0], (0, rpc.call("getblockhash", 0)))
        self.wait_for_tip(node, 110, mined[-1])
        rpc.call("syncwithvalidationinterfacequeue")

        unspent = {(u["txid"], u["vout"]) for u in wallet.call("listunspent", 0)}
        self.assertNotIn(spent, unspent)
        self.assertEqual(len(unspent), 9)
        # The spent coin stays in "trusted" and is taken off again in
        # "nonmempool"; getbalance leaves it out (the payment's change is
        # out of the mempool, so it counts nowhere).
        mine = wallet.call("getbalances")["mine"]
        self.assertEqual((mine["trusted"], mine["nonmempool"], mine["immature"]),
                         (Decimal("500"), Decimal("-50"), Decimal("5000")))
        self.assertEqual(wallet.call("getbalance"), Decimal("450"))

        # The payment is unconfirmed, out of the mempool, and neither
        # abandoned nor in conflict with anything.
        entry = wallet.call("gettransaction", txid)
        self.assertEqual(entry["confirmations"], 0)
        self.assertEqual([d["abandoned"] for d in entry["details"]], [False])
        self.assertEqual((entry["walletconflicts"], entry["mempoolconflicts"]), ([], []))
        self.assertNotIn(txid, rpc.call("getrawmempool"))

        # The next send takes every coin it can: the nine others.
        sweep = wallet.call("sendall", [SWEEP])["txid"]
        self.assertEqual(inputs_of(rpc, wallet, sweep), unspent)
        self.assertEqual(wallet.call("gettransaction", txid)["walletconflicts"], [])
        if not broadcast:
            self.assertEqual(rpc.call("getrawmempool"), [])
            return
        self.assertEqual(rpc.call("getrawmempool"), [sweep])

        # A new load offers the payment to the mempool, which takes it beside
        # the sweep; a block confirms both.
        rpc.call("unloadwallet", WALLET)
        rpc.call("loadwallet", WALLET)
        wait_until(lambda: txid in rpc.call("getrawmempool"), what="the payment back in the mempool")
        block = rpc.call("generatetoaddress", 1, ELSEWHERE)[0]
        rpc.call("syncwithvalidationinterfacequeue")
        for t in (txid, sweep):
            self.assertEqual(wallet.call("gettransaction", t)["blockhash"], block, t)

    def test_payment_keeps_its_input_when_the_node_restarts_behind_its_wallet(self):
        for broadcast in (True, False):
            with self.subTest(broadcast=broadcast):
                self.run_case(broadcast)


if __name__ == "__main__":
    unittest.main()
