"""`stop` while a wallet rescans a descriptor with thousands of payments:
an `importdescriptors` with timestamp 0 whose rescan the stop cuts short
answers -1, naming the block from which the wallet may lack transactions,
and the wallet keeps its best block before that block, so that the next
load rescans the rest. A `loadwallet` whose catch-up rescan the next stop
cuts short fails as well and keeps what it scanned; the load after it
completes the wallet: every payment and the whole balance. A
`rescanblockchain` stopped the same way answers -1 with its block too, and
the next load rescans from there."""

import re
import time
import unittest
from decimal import Decimal

from framework import addresses as a
from framework import messages as m
from framework import zmqchain
from framework.mining import with_descriptor_checksum
from framework.testcase import NodeTestCase, wait_until
from rpc_shutdown_test import CallInThread

#: The blocks that pay the descriptor and the payments in each: the rescan
#: takes seconds on the test build, while the stop lands within a block.
PAYING_BLOCKS = 60
PAYMENTS_PER_BLOCK = 50
PAYMENT = 10000
FEE = 1000
PUBKEY = a.pubkey_of(61)
DESC = with_descriptor_checksum("wpkh(%s)" % PUBKEY.hex())
SCRIPT = bytes([m.OP_0]) + m.push_data(a.hash160(PUBKEY))
INTERRUPTED = re.compile(r"\[w\] Rescan interrupted by shutdown request at block (\d+)\.")


def paying_chain():
    """A funding stretch whose first coinbase matures, then PAYING_BLOCKS
    blocks of PAYMENTS_PER_BLOCK chained transactions, each paying PAYMENT
    to SCRIPT and its change on to the next one."""
    start = int(time.time()) - 2 * (101 + PAYING_BLOCKS) - 600
    blocks = zmqchain.chain(m.genesis_block().hash(), 0, start, 101)
    coinbase = blocks[0].txs[0]
    prev = (coinbase.txid(), coinbase.vout[0].value)
    txs_at = {}
    for height in range(102, 102 + PAYING_BLOCKS):
        txs = []
        for _ in range(PAYMENTS_PER_BLOCK):
            txin = m.TxIn(m.OutPoint(prev[0], 1 if txs or height > 102 else 0), m.push_data(zmqchain.TRUE_SCRIPT),
                          0xFFFFFFFD)
            change = prev[1] - PAYMENT - FEE
            tx = m.Transaction(version=2, vin=[txin],
                               vout=[m.TxOut(PAYMENT, SCRIPT), m.TxOut(change, zmqchain.P2SH_TRUE)])
            txs.append(tx)
            prev = (tx.txid(), change)
        txs_at[height] = txs
    blocks += zmqchain.chain(blocks[-1].hash(), 101, start + 101, PAYING_BLOCKS, txs_at=txs_at)
    return blocks


class WalletRescanShutdownTest(NodeTestCase):
    def stop_during_scan(self, node, rpc, call, scanning):
        """Stops the node once `scanning()` shows the scan under way (or
        the call has ended, which fails below); the block the scan stopped
        at, from the log, and the call's error."""
        wait_until(lambda: not call.is_alive() or scanning(), timeout=300, what="the rescan to be under way")
        self.assertEqual(rpc.call("stop"), "Vornalith stopping")
        self.assertEqual(node.wait_for_exit(300), 0)
        call.join(60)
        self.assertFalse(call.is_alive())
        self.assertIsNone(call.reply, "the call ended without the scan being stopped")
        heights = [int(match.group(1)) for match in map(INTERRUPTED.search, node.log_lines()) if match]
        self.assertEqual(len(heights), 1, heights)
        return heights[0], call.error

    def resumed_from(self, node):
        """The start of this run's catch-up rescan of the wallet."""
        pattern = re.compile(r"\[w\] Rescanning last (\d+) blocks \(from block (\d+)\)")
        starts = [(int(match.group(1)), int(match.group(2))) for match in map(pattern.search, node.log_lines())
                  if match]
        self.assertEqual(len(starts), 1, starts)
        return starts[0]

    def test_a_stopped_rescan_fails_its_call_and_the_next_load_completes_it(self):
        blocks = paying_chain()
        tip = len(blocks)
        node = self.node_with_chain(blocks)
        rpc = node.rpc()
        rpc.call("createwallet", "w", True, True)

        # The import: the stop lands once the scan has found a payment,
        # with thousands of them still ahead.
        call = CallInThread(node, "importdescriptors", [{"desc": DESC, "timestamp": 0}])
        stopped_at, error = self.stop_during_scan(node, rpc, call,
                                                  lambda: rpc.call("getwalletinfo")["txcount"] > 0)
        self.assertLess(stopped_at, tip)
        self.assertEqual((error.code, error.message), (
            -1, "Rescan interrupted by shutdown request at block %d. The imported descriptors stay in the wallet. "
                "The wallet may lack transactions from block %d on: it rescans from there when it is next loaded, "
                "or run rescanblockchain %d." % (stopped_at, stopped_at, stopped_at)))

        # The load's own catch-up rescan starts before the unscanned
        # blocks; a stop cuts it short too, once it has taken in a few of
        # them, and the load fails but keeps what it scanned.
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        call = CallInThread(node, "loadwallet", "w")
        taken_in = "height=%d," % (stopped_at + 2)
        resumed_at, error = self.stop_during_scan(
            node, rpc, call, lambda: any("[w] AddToWallet" in line and taken_in in line for line in node.log_lines()))
        self.assertEqual(self.resumed_from(node), (tip - (stopped_at - 1), stopped_at - 1))
        self.assertGreater(resumed_at, stopped_at + 2)
        self.assertLess(resumed_at, tip)
        self.assertEqual((error.code, error.message),
                         (-4, "Wallet loading failed. Failed to rescan the wallet during initialization"))

        # The next load takes the rest in, from where the second scan stopped.
        node.start(["-wallet=w"])
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(self.resumed_from(node), (tip - (resumed_at - 1), resumed_at - 1))
        self.assert_whole(rpc, tip)

        # A rescanblockchain stopped the same way says so too, and the next
        # load rescans from where it stopped.
        # The start-up load's own catch-up scan logged a start already: the
        # stop waits for the rescanblockchain's own.
        def scan_starts():
            return sum("[w] Rescan started from block" in line for line in node.log_lines())

        started_before = scan_starts()
        call = CallInThread(node, "rescanblockchain")
        rescan_stopped_at, error = self.stop_during_scan(node, rpc, call, lambda: scan_starts() > started_before)
        self.assertEqual((error.code, error.message), (
            -1, "Rescan aborted: interrupted by shutdown request at block %d. The wallet may lack transactions from "
                "block %d on: it rescans from there when it is next loaded, or run rescanblockchain %d."
                % ((rescan_stopped_at,) * 3)))
        node.start(["-wallet=w"])
        node.wait_until_ready()
        rpc = node.rpc()
        anchor = max(rescan_stopped_at - 1, 0)
        self.assertEqual(self.resumed_from(node), (tip - anchor, anchor))
        self.assert_whole(rpc, tip)

    def assert_whole(self, rpc, tip):
        """Every payment in the wallet, the whole balance, the tip processed."""
        payments = PAYING_BLOCKS * PAYMENTS_PER_BLOCK
        received = [e for e in rpc.call("listtransactions", "*", 2 * payments, 0, True)
                    if e["category"] == "receive"]
        self.assertEqual(len(received), payments)
        trusted = Decimal(str(rpc.call("getbalances")["mine"]["trusted"]))
        self.assertEqual(trusted, Decimal(payments * PAYMENT) / 10 ** 8)
        self.assertEqual(rpc.call("getwalletinfo")["lastprocessedblock"]["height"], tip)

if __name__ == "__main__":
    unittest.main()
