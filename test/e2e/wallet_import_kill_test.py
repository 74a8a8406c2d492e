"""SIGKILL while a wallet rescans for a descriptor with thousands of
payments. An `importdescriptors` with timestamp 0 commits the descriptor
with the mark of the blocks its rescan is to read: killed once the rescan
has started, the wallet's best block stays before them, the next load
rescans them and the history is whole (every payment, the whole balance);
the load after that rescans nothing. A `rescanblockchain` killed inside
blocks that an aborted import left unscanned leaves them marked too, for
the next load to rescan."""

import re
import signal
import threading
import unittest
from decimal import Decimal

from framework.testcase import NodeTestCase, wait_until
from wallet_rescan_shutdown_test import DESC, PAYING_BLOCKS, PAYMENT, PAYMENTS_PER_BLOCK, paying_chain

ABORTED = re.compile(r"\[w\] Rescan aborted at block (\d+)\.")
RESUMED = re.compile(r"\[w\] Rescanning last (\d+) blocks \(from block (\d+)\)")


class CallToBeKilled(threading.Thread):
    """One call on a connection of its own, whose node is killed under it:
    `reply`, or what the call raised, once joined."""

    def __init__(self, node, method, *params):
        super().__init__(daemon=True)
        self.rpc = node.rpc()
        # Only bounds a failure: the kill comes within seconds.
        self.rpc.timeout = 900
        self.method, self.params = method, params
        self.reply = self.failure = None
        self.start()

    def run(self):
        try:
            self.reply = self.rpc.call(self.method, *self.params)
        except Exception as e:  # the connection drops with the node
            self.failure = e


class WalletImportKillTest(NodeTestCase):
    def kill_during_scan(self, node, call, scanning):
        """SIGKILL once `scanning(line)` holds for a line of this run's log;
        checks that the scan had not ended and the call got no answer."""
        wait_until(lambda: not call.is_alive() or any(scanning(line) for line in node.log_lines()),
                   timeout=300, what="the rescan to be under way")
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
        call.join(60)
        self.assertFalse(call.is_alive())
        self.assertIsNone(call.reply, "the call ended before the kill")
        self.assertFalse(any("[w] Rescan completed" in line for line in node.log_lines()),
                         "the rescan ended before the kill")

    def loaded(self, node):
        """Starts the node with the wallet; its client once the load (and
        any rescan of it) has finished."""
        node.start(["-wallet=w"])
        node.wait_for_log("[w] mapWallet.size() = ")
        node.wait_until_ready()
        return node.rpc()

    def resumed_from(self, node):
        """(blocks, start) of this run's catch-up rescan of the wallet."""
        starts = [(int(match.group(1)), int(match.group(2))) for match in map(RESUMED.search, node.log_lines())
                  if match]
        self.assertEqual(len(starts), 1, starts)
        return starts[0]

    def assert_whole(self, rpc, tip):
        """Every payment in the wallet, the whole balance, the tip processed."""
        payments = PAYING_BLOCKS * PAYMENTS_PER_BLOCK
        self.assertEqual(rpc.call("getwalletinfo")["txcount"], payments)
        received = [e for e in rpc.call("listtransactions", "*", 2 * payments, 0, True) if e["category"] == "receive"]
        self.assertEqual(len(received), payments)
        trusted = Decimal(str(rpc.call("getbalances")["mine"]["trusted"]))
        self.assertEqual(trusted, Decimal(payments * PAYMENT) / 10 ** 8)
        self.assertEqual(rpc.call("getwalletinfo")["lastprocessedblock"]["height"], tip)

    def assert_nothing_to_rescan(self, node, tip):
        """A clean restart loads the wallet without a rescan, and whole."""
        self.assertEqual(node.stop(), 0)
        rpc = self.loaded(node)
        self.assertEqual([line for line in node.log_lines() if "[w] Rescan" in line], [])
        self.assert_whole(rpc, tip)

    def new_wallet(self, blocks):
        """A node with the chain and an empty watch-only wallet; a clean
        stop writes the chain out, so that no kill takes a block back."""
        node = self.node_with_chain(blocks)
        node.rpc().call("createwallet", "w", True, True)
        self.assertEqual(node.stop(), 0)
        return node, self.loaded(node)

    def test_a_kill_during_an_imports_rescan_leaves_it_to_the_next_load(self):
        blocks = paying_chain()
        tip = len(blocks)
        node, rpc = self.new_wallet(blocks)
        call = CallToBeKilled(node, "importdescriptors", [{"desc": DESC, "timestamp": 0}])
        self.kill_during_scan(node, call, lambda line: "[w] Rescan started from block" in line)

        rpc = self.loaded(node)
        self.assertEqual(self.resumed_from(node), (tip, 0))
        self.assert_whole(rpc, tip)
        self.assert_nothing_to_rescan(node, tip)

    def test_a_kill_of_a_rescanblockchain_inside_unscanned_blocks_leaves_them_to_the_next_load(self):
        blocks = paying_chain()
        tip = len(blocks)
        node, rpc = self.new_wallet(blocks)
        wallet_rpc = node.rpc()
        # The import aborted by the user once its scan found a payment: the
        # blocks from where it stopped on stay unscanned.
        call = CallToBeKilled(node, "importdescriptors", [{"desc": DESC, "timestamp": 0}])
        wait_until(lambda: not call.is_alive() or wallet_rpc.call("getwalletinfo")["txcount"] > 0,
                   timeout=300, what="the import's rescan to find a payment")
        self.assertTrue(wallet_rpc.call("abortrescan"))
        call.join(300)
        self.assertFalse(call.is_alive())
        stops = [int(match.group(1)) for match in map(ABORTED.search, node.log_lines()) if match]
        self.assertEqual(len(stops), 1, stops)
        stopped_at = stops[0]
        self.assertEqual((call.failure.code, call.failure.message), (
            -1, "Rescan aborted by user. The wallet may lack transactions from block %d on: it rescans from there "
                "when it is next loaded, or run rescanblockchain %d." % (stopped_at, stopped_at)))
        self.assertLess(stopped_at + 2, tip)

        # A rescan from the start, killed once it takes in payments past
        # the first unscanned block.
        taken_in = "height=%d," % (stopped_at + 2)
        call = CallToBeKilled(node, "rescanblockchain")
        self.kill_during_scan(node, call, lambda line: "[w] AddToWallet" in line and taken_in in line)

        rpc = self.loaded(node)
        anchor = max(stopped_at - 1, 0)
        self.assertEqual(self.resumed_from(node), (tip - anchor, anchor))
        self.assert_whole(rpc, tip)
        self.assert_nothing_to_rescan(node, tip)


if __name__ == "__main__":
    unittest.main()
