"""Crash safety of mining over RPC: the node is killed with SIGKILL while
generatetoaddress mines 1000 blocks and while a client streams blocks to
submitblock. Each restart verifies its last blocks at level 4 and loads a tip
that is one of the blocks the node reported connecting before the kill, at
a height never below the tip of the last clean stop; between kills the node
mines a few more blocks and stops cleanly, so that later kills have flushed
blocks to keep."""

import os
import random
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework.node import RpcError
from framework.testcase import LOADED_TIP, UPDATE_TIP, NodeTestCase, recent_chain, tips
from mining_rpc_test import ADDRESS

# Small caches flush often, so kills land between and inside flushes.
SMALL_CACHE = ["-dbcache=4", "-maxmempool=5", "-dbbatchsize=65536", "-checklevel=4", "-checkblocks=6"]
KILLS = 3


class MiningCrashTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.rng = random.Random(int(os.environ.get("ZARNOCK_E2E_SEED", time.time())))

    def kill_when_height(self, node, height):
        deadline = deadline_after(120)
        while not any(h >= height for h, _ in tips(node, UPDATE_TIP)):
            self.assertLess(time.monotonic(), deadline, tips(node, UPDATE_TIP)[-1:])
            self.assertIsNone(node.process.poll(), node.stderr())
            time.sleep(0.01)
        time.sleep(self.rng.uniform(0.0, 0.02))
        connected = set(tips(node, UPDATE_TIP))
        node.process.kill()
        self.assertEqual(node.wait_for_exit(), -9)
        # Lines written between the reading and the kill count too.
        return connected | set(tips(node, UPDATE_TIP))

    def restart_and_check(self, node, connected, flushed_height):
        node.start(SMALL_CACHE)
        node.wait_until_ready(timeout=120)
        # A node whose index holds only the genesis block loads no chain and
        # connects the genesis block anew.
        loaded = tips(node, LOADED_TIP) or [tip for tip in tips(node, UPDATE_TIP) if tip[0] == 0]
        self.assertEqual(len(loaded), 1, node.log_lines()[-20:])
        self.assertIn(loaded[0], connected)
        self.assertGreaterEqual(loaded[0][0], flushed_height, "a restart lost flushed blocks")
        lines = node.log_lines()
        if loaded[0][0] > 0:
            self.assertTrue(any("Verifying last" in line and "at level 4" in line for line in lines))
        self.assertFalse(any("Verification error" in line for line in lines), lines[-20:])
        return loaded[0]

    def test_kill_during_generatetoaddress(self):
        node = self.new_node(SMALL_CACHE)
        genesis = (0, m.hash_to_hex(m.genesis_block().hash()))
        connected = {genesis}
        loaded = genesis
        for _ in range(KILLS):
            node.start()
            node.wait_until_ready(timeout=120)
            rpc = node.rpc()
            rpc.timeout = 600
            errors = []

            def mine():
                try:
                    rpc.call("generatetoaddress", 1000, ADDRESS)
                except (RpcError, OSError) as e:
                    errors.append(e)

            miner = threading.Thread(target=mine)
            miner.start()
            connected |= self.kill_when_height(node, loaded[0] + self.rng.randint(20, 300))
            miner.join()
            self.assertTrue(errors, "generatetoaddress finished before the kill")
            loaded = self.restart_and_check(node, connected, loaded[0])
            rpc = node.rpc()
            self.assertEqual(rpc.call("getblockcount"), loaded[0])
            rpc.timeout = 600
            rpc.call("generatetoaddress", 30, ADDRESS)
            connected |= set(tips(node, UPDATE_TIP))
            loaded = (loaded[0] + 30, rpc.call("getbestblockhash"))
            self.assertEqual(node.stop(), 0)

    def test_kill_during_a_submitblock_stream(self):
        blocks = recent_chain(1200)
        by_height = {h + 1: m.hash_to_hex(b.hash()) for h, b in enumerate(blocks)}
        node = self.new_node(SMALL_CACHE)
        genesis = (0, m.hash_to_hex(m.genesis_block().hash()))
        connected = {genesis}
        flushed = 0
        for _ in range(KILLS):
            node.start()
            node.wait_until_ready(timeout=120)
            rpc = node.rpc()
            start = rpc.call("getblockcount")
            self.assertEqual(start, flushed)
            errors = []

            def stream():
                try:
                    for block in blocks[start:]:
                        self.assertIn(rpc.call("submitblock", block.serialize().hex()), (None, "duplicate"))
                except (RpcError, OSError) as e:
                    errors.append(e)

            sender = threading.Thread(target=stream)
            sender.start()
            connected |= self.kill_when_height(node, start + self.rng.randint(20, 300))
            sender.join()
            self.assertTrue(errors, "the stream finished before the kill")
            height, block_hash = self.restart_and_check(node, connected, flushed)
            self.assertEqual(block_hash, by_height.get(height, genesis[1]))
            # A few more blocks, kept by a clean stop.
            rpc = node.rpc()
            for block in blocks[height:height + 30]:
                self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
            flushed = height + 30
            connected |= set(tips(node, UPDATE_TIP))
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
