"""Compact blocks along a line of three nodes, A <- B <- C: the test peer
feeds A new blocks; once B and C have each chosen the node they download
from as a high-bandwidth announcer (with "sendcmpct" announce 1), every new
block travels A -> B -> C as a "cmpctblock" pushed without a prior
announcement, each receiver rebuilds it from the compact form without
asking for anything, and all three nodes reach the same tip.

The blocks carry only their coinbase: the nodes do not take transactions
from peers yet ("tx" is answered with nothing but an unknown-message debug
line) and have no RPC that adds one to the mempool, so the rebuilt blocks
consist of the prefilled coinbase alone."""

import re
import struct
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import p2p
from framework.testcase import NodeTestCase, recent_chain, tips

DEBUG = ["-debug=net", "-debug=cmpctblock"]
# The lines of the compact block exchange, with the hash they name.
# A high-bandwidth peer gets the compact block either as soon as the block's
# proof of work was checked or, failing that, as the single announcement of
# the new tip.
PUSHED = re.compile(r"(?:PeerManager::NewPoWValidBlock|SendMessages) sending header-and-ids ([0-9a-f]{64}) "
                    r"to peer=(\d+)")
REBUILT = re.compile(r"Successfully reconstructed block ([0-9a-f]{64}) with (\d+) txn prefilled, (\d+) txn from "
                     r"mempool \(incl at least (\d+) from extra pool\) and (\d+) txn \((\d+) bytes\) requested")
SAW_COMPACT = re.compile(r"Saw new cmpctblock header hash=([0-9a-f]{64}) height=(\d+) peer=(\d+)")
SENT_SENDCMPCT = re.compile(r"sending sendcmpct \(9 bytes\) peer=(\d+)")
SENT_GETDATA = re.compile(r"sending getdata \(\d+ bytes\) peer=(\d+)")
SENT_GETBLOCKTXN = re.compile(r"sending getblocktxn ")


def line_index(node, text):
    """The position of the first line of the node's log that holds `text`."""
    for i, line in enumerate(node.log_lines()):
        if text in line:
            return i
    return None


def matches(node, pattern):
    return [match.groups() for match in (pattern.search(line) for line in node.log_lines()) if match]


class CompactBlockTest(NodeTestCase):
    def wait_for_line(self, node, pattern, predicate, timeout=60):
        deadline = deadline_after(timeout)
        while True:
            found = [groups for groups in matches(node, pattern) if predicate(groups)]
            if found:
                return found
            self.assertLess(time.monotonic(), deadline, "no line matching %s" % pattern.pattern)
            self.assertIsNone(node.process.poll(), node.stderr())
            time.sleep(0.05)

    def test_new_blocks_travel_the_line_as_compact_blocks(self):
        warmup, relayed = 4, 5
        # More blocks than the test can need: how many go by before both
        # selections are made depends on timing.
        chain = recent_chain(warmup + 20 + relayed)
        node_a = self.started_node(["-listen=1"] + DEBUG)
        peer = p2p.Peer("127.0.0.1", node_a.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()
        self.feed(node_a, peer, chain[:warmup], warmup)

        node_b = self.started_node(["-listen=1", "-connect=127.0.0.1:%d" % node_a.p2p_port] + DEBUG)
        node_c = self.started_node(["-connect=127.0.0.1:%d" % node_b.p2p_port] + DEBUG)
        warm_tip = m.hash_to_hex(chain[warmup - 1].hash())
        for node in (node_b, node_c):
            self.wait_for_tip(node, warmup, warm_tip)

        # Blocks one at a time until B and C have both asked for
        # high-bandwidth announcements: each sent a second "sendcmpct" (the
        # first, with announce 0, follows the handshake).
        height = warmup
        spare = iter(chain[warmup:])
        while not all(len(matches(node, SENT_SENDCMPCT)) >= 2 for node in (node_b, node_c)):
            self.assertLess(height, warmup + 20, "no high-bandwidth selection: %s"
                            % [matches(n, SENT_SENDCMPCT) for n in (node_b, node_c)])
            block = next(spare)
            self.feed(node_a, peer, [block], height + 1)
            height += 1
            for node in (node_b, node_c):
                self.wait_for_tip(node, height, m.hash_to_hex(block.hash()))
            time.sleep(0.2)

        # From here every new block goes out as a compact block at once.
        rest = [next(spare) for _ in range(relayed)]
        b_getdata_before = len(matches(node_b, SENT_GETDATA))
        c_getdata_before = len(matches(node_c, SENT_GETDATA))
        for block in rest:
            self.feed(node_a, peer, [block], height + 1)
            height += 1
            block_hex = m.hash_to_hex(block.hash())
            for node in (node_a, node_b, node_c):
                self.wait_for_tip(node, height, block_hex)
            # A and B each pushed the compact block to their high-bandwidth
            # peer; B and C rebuilt it from the prefilled coinbase with
            # nothing requested.
            for sender in (node_a, node_b):
                self.wait_for_line(sender, PUSHED, lambda g: g[0] == block_hex)
            for receiver in (node_b, node_c):
                self.wait_for_line(receiver, SAW_COMPACT, lambda g: g[0] == block_hex and int(g[1]) == height)
                rebuilt = self.wait_for_line(receiver, REBUILT, lambda g: g[0] == block_hex)
                self.assertEqual(rebuilt, [(block_hex, "1", "0", "0", "0", "0")])

        # Neither receiver asked for a full block or for transactions once
        # the compact blocks flowed.
        self.assertEqual(len(matches(node_b, SENT_GETDATA)), b_getdata_before)
        self.assertEqual(len(matches(node_c, SENT_GETDATA)), c_getdata_before)
        for node in (node_b, node_c):
            self.assertEqual(matches(node, SENT_GETBLOCKTXN), [])

        final = (height, m.hash_to_hex(rest[-1].hash()))
        for node in (node_a, node_b, node_c):
            self.assertEqual(tips(node)[-1], final)
        for node in (node_c, node_b, node_a):
            self.assertEqual(node.stop(), 0, node.stderr())


class EarlyAnnouncementTest(NodeTestCase):
    def test_high_bandwidth_peer_gets_a_new_block_before_the_tip_moves_to_it(self):
        warmup = 4
        chain = recent_chain(warmup + 1)
        node = self.started_node(["-listen=1"] + DEBUG)
        feeder = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(feeder.close)
        feeder.handshake()
        # Recent blocks: the node leaves initial block download with them.
        self.feed(node, feeder, chain[:warmup], warmup)

        # A peer that asks for high-bandwidth compact blocks and shows that
        # it has the tip; its pong proves the node handled both.
        listener = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(listener.close)
        listener.handshake(start_height=warmup)
        listener.send("sendcmpct", bytes([1]) + struct.pack("<Q", 2))
        listener.send_headers(chain[:warmup])
        listener.send("ping", struct.pack("<Q", 7))
        listener.wait_for("pong")

        # A valid block reaches the listener as a compact block pushed while
        # the block was being accepted, before the node's tip line for it.
        block = chain[warmup]
        block_hex = m.hash_to_hex(block.hash())
        self.feed(node, feeder, [block], warmup + 1)
        self.assertEqual(m.sha256d(listener.wait_for("cmpctblock")[:80]), block.hash())
        pushed = line_index(node, "PeerManager::NewPoWValidBlock sending header-and-ids %s" % block_hex)
        tip_line = line_index(node, "UpdateTip: new best=%s" % block_hex)
        self.assertIsNotNone(pushed)
        self.assertIsNotNone(tip_line)
        self.assertLess(pushed, tip_line)

        # A block whose coinbase claims one unit too much passes every check
        # made before it is connected: the listener gets it, but the node
        # never moves its tip to it.
        height = warmup + 2
        bad = m.Block(0x20000000, block.hash(), b"\x00" * 32, block.time + 1, m.REGTEST_BITS, 0,
                      txs=[m.coinbase_transaction(height, value=m.block_subsidy(height) + 1)]).solve()
        feeder.send_block(bad)
        self.assertEqual(m.sha256d(listener.wait_for("cmpctblock")[:80]), bad.hash())
        node.wait_for_log("ConnectBlock %s failed, bad-cb-amount" % m.hash_to_hex(bad.hash()))
        self.assertEqual(tips(node)[-1], (warmup + 1, block_hex))
        self.assertEqual(node.stop(), 0, node.stderr())


if __name__ == "__main__":
    unittest.main()
