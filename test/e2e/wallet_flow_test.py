"""A wallet of a real zarnockd following its chain: coinbases that the test's
block builder pays to wallet addresses (fed by the wire-format peer and by
submitblock) turn from immature to spendable at exactly the maturity depth;
a transaction the wallet commits on one node reaches a second node's mempool
over loopback and comes back confirmed in that node's block; and the
watch-only export of an external-signer wallet never runs the signer (a
wrapper logs every call the signer program gets)."""

import os
import shutil
import sys
import tempfile
import time
import unittest

from framework import messages as m
from framework import mining
from framework import p2p
from framework.rpc import call_named
from framework.testcase import NodeTestCase, wait_until
from wallet_addresses_test import on

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNER = os.path.join(HERE, "display_signer.py")
MATURITY = 100


def amount(value):
    """A JSON amount in pellions."""
    return round(value * m.COIN)


class WalletFlowTest(NodeTestCase):
    def test_builder_coinbases_mature_at_the_maturity_depth(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        w = on(rpc, "w")
        scripts = [bytes.fromhex(w.call("getaddressinfo", w.call("getnewaddress"))["scriptPubKey"])
                   for _ in range(2)]
        # Blocks 1 and 2 pay the wallet, the rest a script it does not own.
        payees = scripts + [mining.P2WSH_TRUE] * (MATURITY + 1)
        blocks = mining.chain_paying(m.genesis_block().hash(), 0, int(time.time()) - 400, payees)
        coinbases = [m.hash_to_hex(b.txs[0].txid()) for b in blocks[:2]]
        subsidy = blocks[0].txs[0].vout[0].value

        # The first 100 through the wire: both coinbases are still immature.
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()
        self.feed(node, peer, blocks[:MATURITY], MATURITY)

        def state():
            wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["height"] == rpc.call("getblockcount"),
                       what="the wallet at the tip")
            balances = w.call("getbalances")["mine"]
            categories = {e["txid"]: e["category"] for e in w.call("listtransactions")}
            spendable = sorted(u["txid"] for u in w.call("listunspent"))
            return (amount(balances["trusted"]), amount(balances["immature"]),
                    [categories.get(txid) for txid in coinbases], spendable)

        self.assertEqual(state(), (0, 2 * subsidy, ["immature", "immature"], []))
        self.assertEqual(w.call("gettransaction", coinbases[0])["confirmations"], MATURITY)

        # Through submitblock: at depth 101 the first one can be spent.
        self.assertIsNone(rpc.call("submitblock", blocks[MATURITY].serialize().hex()))
        self.assertEqual(state(), (subsidy, subsidy, ["generate", "immature"], [coinbases[0]]))
        self.assertIsNone(rpc.call("submitblock", blocks[MATURITY + 1].serialize().hex()))
        self.assertEqual(state(), (2 * subsidy, 0, ["generate", "generate"], sorted(coinbases)))
        # None of the other coinbases counts.
        self.assertEqual(w.call("getwalletinfo")["txcount"], 2)
        self.assertEqual(node.stop(), 0)

    def test_commit_reaches_a_second_node_and_returns_confirmed(self):
        first = self.started_node(["-listen=1", "-fallbackfee=0.0001"])
        second = self.started_node(["-listen=1", "-connect=127.0.0.1:%d" % first.p2p_port])
        rpc, other = first.rpc(timeout=120), second.rpc(timeout=120)
        rpc.call("createwallet", "w")
        w = on(rpc, "w")
        rpc.call("generatetoaddress", MATURITY + 1, w.call("getnewaddress"))
        wait_until(lambda: other.call("getblockcount") == MATURITY + 1, timeout=120, what="second node synced")

        txid = w.call("sendtoaddress", mining.P2WSH_TRUE_ADDRESS, 3)
        wtxid = rpc.call("getmempoolentry", txid)["wtxid"]
        wait_until(lambda: txid in other.call("getrawmempool"), timeout=120, what="the transaction relayed")
        self.assertEqual(other.call("getmempoolentry", txid)["wtxid"], wtxid)
        self.assertEqual(w.call("gettransaction", txid)["confirmations"], 0)

        # The second node's block confirms it in the first node's wallet.
        block = other.call("generatetodescriptor", 1, mining.with_descriptor_checksum("raw(51)"))[0]
        wait_until(lambda: w.call("gettransaction", txid).get("blockhash") == block, timeout=120,
                   what="the wallet to see the block")
        self.assertEqual(w.call("gettransaction", txid)["confirmations"], 1)
        self.assertEqual(rpc.call("getrawmempool"), [])

    def test_watch_only_export_of_a_signer_wallet_never_runs_the_signer(self):
        work = tempfile.mkdtemp(prefix="zarnock_signer_export_")
        self.addCleanup(shutil.rmtree, work, True)
        state, calls = os.path.join(work, "state.json"), os.path.join(work, "calls.txt")
        with open(state, "w") as f:
            f.write('{"mode": "ok"}')
        wrapper = os.path.join(work, "signer.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "%s" "%s" "%s" "$@"\n'
                    % (calls, sys.executable, SIGNER, state))

        def logged():
            with open(calls) as f:
                return f.read().splitlines()

        node = self.started_node(["-signer=/bin/sh " + wrapper])
        rpc = node.rpc(timeout=60)
        call_named(rpc, "createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        hww = on(rpc, "hww")
        address = hww.call("getnewaddress")
        before = logged()
        self.assertTrue(any("enumerate" in line for line in before), before)
        self.assertTrue(any("getdescriptors" in line for line in before), before)

        dest = os.path.join(node.datadir, "hww_watch.dat")
        self.assertEqual(hww.call("exportwatchonlywallet", dest), {"exported_file": dest})
        # A call that does reach the signer is logged right after the ones
        # before the export: the export made none.
        self.assertEqual(hww.call("walletdisplayaddress", address), {"address": address})
        after = logged()
        self.assertEqual(after[:len(before)], before)
        added = after[len(before):]
        self.assertEqual([next(w for w in line.split() if not w.startswith("-") and w in
                               ("enumerate", "getdescriptors", "displayaddress", "signtx"))
                          for line in added], ["enumerate", "displayaddress"], added)
        # Nor does an unplugged device stop an export.
        with open(state, "w") as f:
            f.write('{"mode": "none"}')
        second = os.path.join(node.datadir, "hww_watch2.dat")
        self.assertEqual(hww.call("exportwatchonlywallet", second), {"exported_file": second})
        self.assertEqual(logged(), after)

        # The export is the signer wallet's public side.
        self.assertEqual(rpc.call("restorewallet", "copy", dest)["name"], "copy")
        copy = on(rpc, "copy")
        self.assertFalse(copy.call("getwalletinfo")["private_keys_enabled"])
        self.assertEqual(copy.call("getwalletinfo")["flags"], hww.call("getwalletinfo")["flags"])
        self.assertEqual(sorted(d["desc"] for d in copy.call("listdescriptors")["descriptors"]),
                         sorted(d["desc"] for d in hww.call("listdescriptors")["descriptors"]))
        self.assertEqual(copy.call("getaddressinfo", address)["ismine"], True)
        self.assertEqual(len(logged()), len(after))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
