"""What the node tests share: a test case that owns the nodes it makes and
removes them at its end, the tip lines of the debug log, and block files
for -loadblock."""

import os
import re
import struct
import threading
import time
import unittest

from framework import messages as m
from framework import p2p
from framework.deadline import deadline_after, scaled
from framework.node import RpcError, TestNode

UPDATE_TIP = re.compile(r"UpdateTip: new best=([0-9a-f]{64}) height=(\d+)")
LOADED_TIP = re.compile(r"Loaded best chain: hashBestChain=([0-9a-f]{64}) height=(\d+)")


def recent_chain(count, tip_hash=None, tip_height=0, start_time=None):
    """`count` blocks on the genesis block (or the given tip) with times
    close to now, so that the chain counts as synchronised once imported."""
    if tip_hash is None:
        tip_hash = m.genesis_block().hash()
    if start_time is None:
        start_time = int(time.time()) - 2 * count - 60
    return m.build_chain(tip_hash, tip_height, start_time, count)


def write_block_file(path, blocks):
    """The node's block file framing: message start, size, block."""
    with open(path, "wb") as f:
        for block in blocks:
            data = block.serialize()
            f.write(m.REGTEST_MESSAGE_START + struct.pack("<I", len(data)) + data)


def wait_until(predicate, timeout=120, what="condition"):
    """The first true value of `predicate`, polled until `timeout` (scaled)."""
    deadline = deadline_after(timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %.0fs" % (what, scaled(timeout)))
        time.sleep(0.05)


def tips(node, pattern=UPDATE_TIP):
    """(height, hash) of every tip line of the node's current run."""
    return [(int(match.group(2)), match.group(1)) for match in
            (pattern.search(line) for line in node.log_lines()) if match]


class NodeTestCase(unittest.TestCase):
    """Each test's nodes are stopped (killed if still running) and their
    directories removed when it ends."""

    def setUp(self):
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            node.cleanup()

    def assert_rpc_error(self, rpc, code, message, method, *params):
        """The call fails with exactly this code and message."""
        with self.assertRaises(RpcError) as ctx:
            rpc.call(method, *params)
        self.assertEqual((ctx.exception.code, ctx.exception.message), (code, message), (method, params))

    def assert_rpc_error_table(self, rpc, cases):
        """Rows of (code, message, method, params...)."""
        for code, message, method, *params in cases:
            with self.subTest(method=method, params=params):
                self.assert_rpc_error(rpc, code, message, method, *params)

    def call_in_thread(self, node, method, *params, timeout=300, errors=(RpcError,)):
        """Starts the call in a thread of its own; the outcome (the result,
        or the error of one of `errors`) lands in the list returned."""
        outcome = []

        def run():
            try:
                outcome.append(node.rpc(timeout=timeout).call(method, *params))
            except errors as e:
                outcome.append(e)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread, outcome

    def new_node(self, extra_args=None, datadir=None):
        node = TestNode(extra_args, datadir)
        self.nodes.append(node)
        return node

    def node_with_feed(self, blocks, extra_args=None):
        """A node (not started) and the path of a block file in its data
        directory that holds `blocks`."""
        node = self.new_node(extra_args)
        os.makedirs(node.netdir)
        feed = os.path.join(node.datadir, "feed.dat")
        write_block_file(feed, blocks)
        return node, feed

    def node_with_chain(self, blocks, extra_args=()):
        """A started node that imported `blocks` (a chain on the genesis
        block) through -loadblock."""
        node, feed = self.node_with_feed(blocks, list(extra_args))
        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        self.wait_for_tip(node, len(blocks), m.hash_to_hex(blocks[-1].hash()))
        return node

    def feed(self, node, peer, blocks, tip_height, timeout=240):
        """Announces `blocks` to `node` through the test peer in one headers
        message and answers its block requests until the last one is the
        node's tip at `tip_height`."""
        by_hash = {b.hash(): b for b in blocks}
        tip = (tip_height, m.hash_to_hex(blocks[-1].hash()))
        peer.send_headers(blocks)
        deadline = deadline_after(timeout)
        while tip not in tips(node):
            self.assertLess(time.monotonic(), deadline, "tip %d of the fed blocks not reached within %.0fs: %s"
                            % (tip_height, scaled(timeout), tips(node)[-1:]))
            try:
                name, payload = peer.recv(timeout=0.2)
            except TimeoutError:
                continue
            if name == "getdata":
                for kind, block_hash in p2p.parse_inv(payload):
                    if kind & ~p2p.MSG_WITNESS_FLAG == p2p.MSG_BLOCK and block_hash in by_hash:
                        peer.send_block(by_hash[block_hash])

    def started_node(self, extra_args=None, datadir=None):
        node = self.new_node(extra_args, datadir)
        node.start()
        node.wait_until_ready()
        return node

    def wait_for_tip(self, node, height, block_hash, timeout=240):
        deadline = deadline_after(timeout)
        while (height, block_hash) not in tips(node):
            self.assertLess(time.monotonic(), deadline, "tip %d (%s) not reached within %.0fs; last tips: %s"
                            % (height, block_hash, scaled(timeout), tips(node)[-3:]))
            self.assertIsNone(node.process.poll(), node.stderr())
            time.sleep(0.05)
