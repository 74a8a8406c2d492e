"""Blocks between two nodes: a node that imported a chain serves it to a
second node that reaches it with -connect; the second node connects every
block up to the same tip, runs -blocknotify with the hash of each tip it
connects once synchronised, and keeps the tip across a restart."""

import os
import re
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import p2p
from framework.testcase import LOADED_TIP, NodeTestCase, recent_chain, tips


class BlockSyncTest(NodeTestCase):
    def test_sync_over_the_v1_transport(self):
        blocks = recent_chain(12)
        source = self.node_with_chain(blocks, ["-v2transport=0"])
        sink = self.started_node(["-connect=127.0.0.1:%d" % source.p2p_port, "-v2transport=0"])
        self.wait_for_tip(sink, 12, m.hash_to_hex(blocks[-1].hash()))
        self.assertEqual(sink.stop(), 0)
        self.assertEqual(source.stop(), 0)

    def test_chain_below_the_minimum_work_is_not_downloaded(self):
        # Twelve regtest blocks carry far less work than this.
        blocks = recent_chain(12)
        source = self.node_with_chain(blocks)
        sink = self.started_node(["-connect=127.0.0.1:%d" % source.p2p_port, "-debug=net",
                                  "-minimumchainwork=0x10000"])
        deadline = deadline_after(120)
        while not any("Ignoring low-work chain" in line for line in sink.log_lines()):
            self.assertLess(time.monotonic(), deadline, "the headers were not received")
            time.sleep(0.05)
        time.sleep(1)
        self.assertEqual([height for height, _ in tips(sink)], [0])
        self.assertEqual(sink.stop(), 0)
        self.assertEqual(source.stop(), 0)

    def test_chain_fed_by_the_test_peer_reaches_a_second_node(self):
        blocks = recent_chain(200)
        tip_hash = m.hash_to_hex(blocks[-1].hash())
        notified = {}
        first = self.new_node(["-listen=1"])
        notified[first] = os.path.join(first.datadir, "notified")
        os.makedirs(notified[first])
        first.start(["-blocknotify=touch %s" % os.path.join(notified[first], "%s")])
        first.wait_until_ready()

        # The peer announces the whole chain in one headers message and
        # answers the node's block requests until the node has the tip.
        peer = p2p.Peer("127.0.0.1", first.p2p_port)
        peer.handshake()
        self.feed(first, peer, blocks, 200, timeout=120)
        peer.close()

        second = self.new_node(["-connect=127.0.0.1:%d" % first.p2p_port])
        notified[second] = os.path.join(second.datadir, "notified")
        os.makedirs(notified[second])
        second.start(["-blocknotify=touch %s" % os.path.join(notified[second], "%s")])
        second.wait_until_ready()
        self.wait_for_tip(second, 200, tip_hash, timeout=120)
        for node in (first, second):
            deadline = deadline_after(120)
            while tip_hash not in os.listdir(notified[node]):
                self.assertLess(time.monotonic(), deadline, "no notification of the tip")
                time.sleep(0.05)
        self.assertEqual(second.stop(), 0)
        self.assertEqual(first.stop(), 0)

    def test_second_node_syncs_and_notifies(self):
        blocks = recent_chain(25)
        hashes = [m.hash_to_hex(b.hash()) for b in blocks]
        source = self.node_with_chain(blocks)

        notified = os.path.join(source.datadir, "notified")
        os.makedirs(notified)
        sink = self.started_node(["-connect=127.0.0.1:%d" % source.p2p_port,
                                  "-blocknotify=touch %s" % os.path.join(notified, "%s")])
        self.wait_for_tip(sink, 25, hashes[-1])
        # Every block, in order, each connected once after the genesis one.
        self.assertEqual([tip for tip in tips(sink) if tip[0] > 0],
                         [(h + 1, block_hash) for h, block_hash in enumerate(hashes)])
        # The blocks have recent times: the download ends with the first of
        # them, and from then on each new tip ran the command with its hash.
        deadline = deadline_after(120)
        while hashes[-1] not in os.listdir(notified):
            self.assertLess(time.monotonic(), deadline, sorted(os.listdir(notified)))
            time.sleep(0.05)
        names = set(os.listdir(notified))
        self.assertTrue(names <= set(hashes), names - set(hashes))
        self.assertTrue(all(re.fullmatch("[0-9a-f]{64}", name) for name in names))

        self.assertEqual(sink.stop(), 0)
        restarted = self.started_node(datadir=sink.datadir)
        self.assertEqual(tips(restarted, LOADED_TIP), [(25, hashes[-1])])
        self.assertEqual(restarted.stop(), 0)
        self.assertEqual(source.stop(), 0)
        self.assertEqual(source.stderr(), "")


if __name__ == "__main__":
    unittest.main()
