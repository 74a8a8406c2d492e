"""Start-up of the optional indexes: a node started with every index and a
block feed syncs them in the background, keeps them under indexes/, resumes
them after a restart without starting over, and resumes them after a kill
in the middle of their sync; with -peerblockfilters it offers the filter
service and answers a peer's filter requests from the basic filter index."""

import io
import os
import signal
import struct
import time
import unittest

from framework.deadline import deadline_after
from framework.io_fault import IO_FAULT_SHIM, start_with_fault
from framework import messages as m
from framework import p2p
from framework.testcase import LOADED_TIP, NodeTestCase, recent_chain

NODE_COMPACT_FILTERS = 1 << 6
INDEX_OPTIONS = ["-txindex", "-coinstatsindex", "-blockfilterindex", "-txospenderindex"]
INDEX_NAMES = ("txindex", "txospenderindex", "basic block filter index", "coinstatsindex")
INDEX_DIRS = ("txindex", "txospenderindex", "blockfilter/basic", "coinstatsindex")


class IndexStartTest(NodeTestCase):
    def wait_enabled(self, node, height=None, timeout=120):
        """Waits for every index's hand-over from its sync thread to the
        block notifications, at `height` when given."""
        for name in INDEX_NAMES:
            node.wait_for_log("%s is enabled at height %s" % (name, "" if height is None else height), timeout)

    def test_indexes_sync_and_resume_after_a_restart(self):
        blocks = recent_chain(40)
        node, feed = self.node_with_feed(blocks, INDEX_OPTIONS)
        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        # The sync threads may hand over before the last imported blocks;
        # the notifications bring the indexes the rest of the way.
        self.wait_enabled(node)
        lines = node.log_lines()
        for thread in ("txidx", "txospenderidx", "coinstatsidx"):
            self.assertTrue(any("%s thread start" % thread in line for line in lines), thread)
        self.assertTrue(any("MiB for basic block filter index database" in line for line in lines))
        self.assertTrue(any("MiB for transaction index database" in line for line in lines))
        self.assertTrue(any("MiB for transaction output spender index database" in line for line in lines))
        self.assertEqual(node.stop(), 0)
        for name in INDEX_DIRS:
            self.assertTrue(os.path.isdir(os.path.join(node.netdir, "indexes", name)), name)
        lines = node.log_lines()
        self.assertTrue(lines[-1].endswith("Shutdown done"))

        # The restart finds every index at the tip: none syncs a block again.
        node.start()
        node.wait_until_ready()
        self.wait_enabled(node, 40)
        self.assertFalse(any("Syncing " in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")

    def test_kill_during_the_sync_resumes_from_the_last_commit(self):
        count = 1500
        blocks = recent_chain(count)
        node, feed = self.node_with_feed(blocks)
        # The chain first, without indexes.
        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        node.wait_for_log("UpdateTip: new best=%s height=%d" % (m.hash_to_hex(blocks[-1].hash()), count))
        self.assertEqual(node.stop(), 0)

        # The indexes start from nothing; the process dies while they sync.
        node.start(INDEX_OPTIONS)
        node.wait_for_log("coinstatsidx thread start")
        node.process.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
        killed = node.log_lines()
        self.assertFalse(any("coinstatsindex is enabled" in line for line in killed))

        # The restart opens each index at the block it last committed (the
        # genesis block here) and carries on to the tip.
        node.start(INDEX_OPTIONS)
        node.wait_until_ready()
        self.assertEqual([int(match.group(2)) for match in
                          (LOADED_TIP.search(line) for line in node.log_lines()) if match], [count])
        self.wait_enabled(node, count, timeout=240)
        lines = node.log_lines()
        self.assertFalse(any("not found. Please rebuild the index" in line for line in lines))
        self.assertEqual(node.stop(), 0)

        # Everything is committed at the tip now: the next start has nothing
        # to do.
        node.start(INDEX_OPTIONS)
        node.wait_until_ready()
        self.wait_enabled(node, count)
        self.assertFalse(any("Syncing " in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_full_disk_during_the_sync_is_told_by_the_index_with_its_way_out(self):
        """The disk fills up while an index writes its database during its
        first sync: the node stops, and what it prints names the index, its
        folder, the disk's reason and the way out (start again once the
        disk has room), as its log does; it is no internal fault."""
        blocks = recent_chain(60)
        for option, name, folder in (("-coinstatsindex", "coinstatsindex", "coinstatsindex"),
                                     ("-txindex", "txindex", "txindex")):
            with self.subTest(index=name):
                node, feed = self.node_with_feed(blocks)
                node.start(["-loadblock=" + feed])
                node.wait_until_ready()
                node.wait_for_log("UpdateTip: new best=%s height=%d" % (m.hash_to_hex(blocks[-1].hash()), 60))
                self.assertEqual(node.stop(), 0)
                index_folder = os.path.join(node.netdir, "indexes", folder)
                start_with_fault(node, "fail-write:%s%s:10" % (index_folder, os.sep), [option], wait=False)
                self.assertEqual(node.wait_for_exit(), 1, node.stderr())
                stderr = node.stderr()
                self.assertIn("The %s cannot be written: " % name, stderr)
                self.assertIn("No space left on device", stderr)
                self.assertIn("Start the node again once the disk is sound (and has room)", stderr)
                self.assertIn(index_folder, stderr)
                self.assertNotIn("EXCEPTION", stderr)

    def test_filters_are_served_to_peers(self):
        count = 30
        blocks = recent_chain(count)
        node, feed = self.node_with_feed(blocks, ["-blockfilterindex", "-peerblockfilters", "-debug=net"])
        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        node.wait_for_log("UpdateTip: new best=%s height=%d" % (m.hash_to_hex(blocks[-1].hash()), count))
        node.wait_for_log("basic block filter index is enabled at height ", 120)
        hashes = [m.genesis_block().hash()] + [block.hash() for block in blocks]
        stop = hashes[-1]
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        try:
            version = peer.handshake()
            self.assertTrue(version["services"] & NODE_COMPACT_FILTERS)
            # The index may hand over before the last imported blocks and
            # take them from the block notifications: until it holds the tip
            # the node answers nothing and keeps the peer.
            deadline = deadline_after(120)
            while True:
                peer.send("getcfheaders", struct.pack("<BI", 0, count) + stop)
                try:
                    peer.wait_for("cfheaders", 0.5)
                    break
                except TimeoutError:
                    self.assertLess(time.monotonic(), deadline, "the filter index did not reach the tip")

            # One filter per block, in height order.
            peer.send("getcfilters", struct.pack("<BI", 0, 0) + stop)
            filters = []
            for height in range(count + 1):
                f = io.BytesIO(peer.wait_for("cfilter"))
                self.assertEqual(m.read_exact(f, 1), b"\x00")
                self.assertEqual(m.read_exact(f, 32), hashes[height])
                filters.append(m.deser_bytes(f))
                self.assertEqual(f.read(), b"")

            # The filter hashes of the same blocks, after an all-zero header.
            peer.send("getcfheaders", struct.pack("<BI", 0, 0) + stop)
            f = io.BytesIO(peer.wait_for("cfheaders"))
            self.assertEqual(m.read_exact(f, 1), b"\x00")
            self.assertEqual(m.read_exact(f, 32), stop)
            self.assertEqual(m.read_exact(f, 32), b"\x00" * 32)
            self.assertEqual(m.deser_compact_size(f), count + 1)
            self.assertEqual([m.read_exact(f, 32) for _ in range(count + 1)], [m.sha256d(b) for b in filters])

            # From height 10 on: the previous header is the header chain over
            # the filters of heights 0 to 9.
            peer.send("getcfheaders", struct.pack("<BI", 0, 10) + hashes[20])
            f = io.BytesIO(peer.wait_for("cfheaders"))
            f.read(33)
            header = b"\x00" * 32
            for b in filters[:10]:
                header = m.sha256d(m.sha256d(b) + header)
            self.assertEqual(m.read_exact(f, 32), header)
            self.assertEqual(m.deser_compact_size(f), 11)

            # No checkpoint below height 1000.
            peer.send("getcfcheckpt", b"\x00" + stop)
            self.assertEqual(peer.wait_for("cfcheckpt"), b"\x00" + stop + b"\x00")

            # A filter type the node does not serve ends the connection.
            peer.send("getcfilters", struct.pack("<BI", 1, 0) + stop)
            with self.assertRaises(ConnectionError):
                peer.wait_for("cfilter", 30)
        finally:
            peer.close()
        node.wait_for_log("peer requested unsupported block filter type: 1")
        self.assertEqual(node.stop(), 0)

    def test_filter_serving_needs_the_filter_index(self):
        node = self.new_node(["-peerblockfilters", "-printtoconsole=0"])
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertEqual(node.stderr(), "Error: Cannot set -peerblockfilters without -blockfilterindex.\n")
        self.assertFalse(os.path.exists(os.path.join(node.netdir, "indexes")))

    def test_unknown_filter_type_is_refused(self):
        node = self.new_node(["-blockfilterindex=extended", "-printtoconsole=0"])
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertEqual(node.stderr(), "Error: Unknown -blockfilterindex value extended.\n")


if __name__ == "__main__":
    unittest.main()
