"""Payments replied just before a kill go out again soon after the restart.

A wallet node pays twice while it has no peer, so that nothing carried the
payments away, and is killed with SIGKILL right after the replies. Started
again and connected to its peer, it offers its unconfirmed transactions
once more when its chain has caught up (out of initial block download, the
wallet at the tip), for relay too: both payments reach the peer's mempool,
long before the periodic resubmission (12 to 36 hours) would offer them."""

import unittest

from framework import addresses
from framework.testcase import NodeTestCase, wait_until
from wallet_funding_test import WalletClient

WALLET = "payer"


class CatchUpResubmitTest(NodeTestCase):
    def test_payments_replied_before_a_kill_reach_a_peer_after_the_catch_up(self):
        peer = self.started_node(["-listen=1"])
        peer_rpc = peer.rpc(timeout=120)
        link = "-connect=127.0.0.1:%d" % peer.p2p_port
        node = self.started_node(["-fallbackfee=0.0002", link])
        rpc = node.rpc(timeout=300)
        rpc.call("createwallet", WALLET)
        wallet = WalletClient(rpc, WALLET)
        elsewhere = addresses.segwit_address(0, bytes(20))
        rpc.call("generatetoaddress", 5, wallet.call("getnewaddress"))
        rpc.call("generatetoaddress", 100, elsewhere)
        tip = rpc.call("getbestblockhash")
        wait_until(lambda: peer_rpc.call("getbestblockhash") == tip, timeout=240, what="the peer synced")

        rpc.call("setnetworkactive", False)
        wait_until(lambda: rpc.call("getconnectioncount") == 0, timeout=120, what="no peer")
        payments = [wallet.call("sendtoaddress", elsewhere, 1), wallet.call("sendtoaddress", elsewhere, 2)]
        node.process.kill()
        node.wait_for_exit()
        self.assertEqual([p for p in payments if p in peer_rpc.call("getrawmempool")], [])

        node.start()
        node.wait_until_ready(timeout=300)
        rpc = node.rpc(timeout=300)
        if WALLET not in rpc.call("listwallets"):
            rpc.call("loadwallet", WALLET)
        wallet = WalletClient(rpc, WALLET)

        def caught_up():
            info = rpc.call("getblockchaininfo")
            return (not info["initialblockdownload"] and
                    wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == info["bestblockhash"])

        wait_until(caught_up, timeout=240, what="the chain caught up")
        # The deadline only bounds a failure: the offer comes with the next
        # minutely check after the catch-up.
        wait_until(lambda: set(payments) <= set(peer_rpc.call("getrawmempool")), timeout=180,
                   what="the payments in the peer's mempool")


if __name__ == "__main__":
    unittest.main()
