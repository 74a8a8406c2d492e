"""pruneblockchain and verifychain over JSON-RPC on regtest nodes with real
pruned block files (-prune=1 -fastprune, so that a block file holds about
ten of the test's padded blocks): pruning by height and by time with its
errors, the blocks it removes, the blocks a lagging index keeps and the log
line that names it, the verification depths and levels, and SIGKILL during a
manual prune followed by a level-4 check at restart."""

import os
import signal
import threading
import time
import unittest

from framework import messages as m
from framework.io_fault import Hold
from framework.node import RpcError
from framework.testcase import NodeTestCase, wait_until, write_block_file

PRUNE_ARGS = ["-prune=1", "-fastprune"]
# Blocks below the tip that a manual prune always keeps.
KEEP = 288
FILTER_INDEX = "basic block filter index"
CHAIN = 400


def padded_chain(count, pad=6000, script_pubkey=bytes([m.OP_TRUE])):
    """`count` blocks on the genesis block whose coinbases pay
    `script_pubkey` and carry an unspendable output of `pad` bytes, one
    second apart and recent."""
    blocks = []
    tip = m.genesis_block().hash()
    start = int(time.time()) - 2 * count - 60
    for height in range(1, count + 1):
        coinbase = m.coinbase_transaction(height, script_pubkey)
        data = bytes([height & 0xFF]) * pad
        coinbase.vout.append(m.TxOut(0, bytes([m.OP_RETURN, 0x4D]) + len(data).to_bytes(2, "little") + data))
        block = m.Block(0x20000000, tip, b"\x00" * 32, start + height, m.REGTEST_BITS, 0, txs=[coinbase])
        blocks.append(block.solve())
        tip = block.hash()
    return blocks


class PruneRpcTest(NodeTestCase):
    @classmethod
    def setUpClass(cls):
        cls.blocks = padded_chain(CHAIN)

    def assert_rpc_error_table(self, rpc, cases):
        for code, message, method, *params in cases:
            with self.subTest(method=method, params=params):
                with self.assertRaises(RpcError) as ctx:
                    rpc.call(method, *params)
                self.assertEqual((ctx.exception.code, ctx.exception.message), (code, message))

    def block_hash(self, height):
        return m.hash_to_hex(self.blocks[height - 1].hash())

    def stored(self, rpc, height):
        """Whether the node still has the block's data."""
        try:
            rpc.call("getblock", self.block_hash(height), 0)
            return True
        except RpcError as e:
            self.assertEqual((e.code, e.message), (-1, "Block not available (pruned data)"))
            return False

    def test_refused_without_prune_mode_and_on_a_short_chain(self):
        node = self.node_with_chain(self.blocks[:99], PRUNE_ARGS)
        plain = self.node_with_chain(self.blocks[:5])
        self.assert_rpc_error_table(plain.rpc(), [
            (-1, "Cannot prune blocks because node is not in prune mode.", "pruneblockchain", 3),
            (-1, "Cannot prune blocks because node is not in prune mode.", "pruneblockchain", -1),
        ])
        self.assertTrue(plain.rpc().call("verifychain", 4, 0))
        self.assert_rpc_error_table(node.rpc(), [
            (-8, "Negative block height.", "pruneblockchain", -1),
            (-1, "Blockchain is too short for pruning.", "pruneblockchain", 10),
        ])
        self.assertEqual(node.stop(), 0)
        self.assertEqual(plain.stop(), 0)

    def test_prune_by_time_and_height(self):
        node = self.node_with_chain(self.blocks, PRUNE_ARGS + ["-debug=rpc"])
        rpc = node.rpc()
        tip_time = self.blocks[-1].time
        self.assert_rpc_error_table(rpc, [
            (-8, "Negative block height.", "pruneblockchain", -1),
            (-8, "Blockchain is shorter than the attempted prune height.", "pruneblockchain", CHAIN + 1),
            # 1000000000 is still a height.
            (-8, "Blockchain is shorter than the attempted prune height.", "pruneblockchain", 1000000000),
            (-8, "Could not find block with at least the specified timestamp.", "pruneblockchain",
             tip_time + 7201),
            (-1, "JSON integer out of range", "pruneblockchain", 1 << 31),
            (-3, "Wrong type passed:\n{\n    \"Position 1 (height)\": \"JSON value of type string is not of "
                 "expected type number\"\n}", "pruneblockchain", "10"),
        ])

        # Two hours after block 50 means block 50; only whole files go, so
        # what remains starts right above the returned height.
        pruned = rpc.call("pruneblockchain", self.blocks[49].time + 7200)
        self.assertLessEqual(pruned, 50)
        self.assertGreater(pruned, 30)
        self.assertFalse(self.stored(rpc, pruned))
        self.assertTrue(self.stored(rpc, pruned + 1))
        self.assertTrue(all(not self.stored(rpc, h) for h in range(1, pruned + 1)))
        header = rpc.call("getblockheader", self.block_hash(1))
        self.assertEqual((header["height"], header["nTx"]), (1, 1))

        # Close to the tip the request is lowered to 288 below it.
        pruned = rpc.call("pruneblockchain", CHAIN - 10)
        self.assertLessEqual(pruned, CHAIN - KEEP)
        self.assertGreater(pruned, CHAIN - KEEP - 20)
        self.assertTrue(self.stored(rpc, pruned + 1))
        self.assertFalse(self.stored(rpc, pruned))
        self.assertTrue(any("Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks."
                            in line for line in node.log_lines()))
        # Pruning again changes nothing.
        self.assertEqual(rpc.call("pruneblockchain", CHAIN - 10), pruned)

        # verifychain: defaults, clamped level, whole chain.
        self.assertTrue(rpc.call("verifychain"))
        node.wait_for_log("Verifying last 6 blocks at level 3")
        self.assertTrue(rpc.call("verifychain", 9, 10))
        node.wait_for_log("Verifying last 10 blocks at level 4")
        self.assertTrue(rpc.call("verifychain", 4, CHAIN - pruned))
        self.assertFalse(rpc.call("verifychain", 1, 0))
        node.wait_for_log("Verifying last %d blocks at level 1" % CHAIN)
        self.assertFalse(rpc.call("verifychain", 0, CHAIN - pruned + 1))
        self.assertEqual(node.stop(), 0)

        # The pruned state survives a restart.
        node.start(PRUNE_ARGS)
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertFalse(self.stored(rpc, pruned))
        self.assertEqual(rpc.call("pruneblockchain", CHAIN - 10), pruned)
        self.assertEqual(node.stop(), 0)

    def test_kill_during_manual_prune(self):
        node = self.node_with_chain(self.blocks, PRUNE_ARGS)
        # A first prune runs to its end; its flush writes the imported chain.
        node.rpc().call("pruneblockchain", 20)
        requested = 40
        for delay in (0.0, 0.002, 0.01, 0.03):
            rpc = node.rpc()
            caller = threading.Thread(target=self.call_ignoring_failure, args=(rpc, requested))
            caller.start()
            time.sleep(delay)
            node.send_signal(signal.SIGKILL)
            self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
            caller.join()

            node.start(PRUNE_ARGS + ["-checklevel=4", "-checkblocks=200"])
            node.wait_until_ready()
            rpc = node.rpc()
            # The tip is a block of the imported chain (what was not yet
            # flushed at the kill may be gone), and it checks at level 4.
            height = rpc.call("getblockcount")
            self.assertGreater(height, KEEP)
            self.assertEqual(rpc.call("getbestblockhash"), self.block_hash(height))
            self.assertTrue(rpc.call("verifychain", 4, 200))
            # Whatever the prune got to, every block is either stored or
            # reported as pruned, and nothing above the lowest kept one is
            # missing.
            kept = [self.stored(rpc, h) for h in range(1, height + 1)]
            first_kept = kept.index(True)
            self.assertTrue(all(kept[first_kept:]))
            requested += 20
        self.assertEqual(node.stop(), 0)

    def test_an_index_left_behind_pruned_blocks_while_it_was_off_is_refused_once(self):
        # The filter index stops at block 40; the node then runs
        # without it, takes the rest of the chain and prunes past block 41.
        # Started with the index again, the node stops with the refusal
        # alone, not followed by an internal-error message.
        node, feed = self.node_with_feed(self.blocks[:40], PRUNE_ARGS)
        node.start(["-blockfilterindex", "-loadblock=" + feed])
        node.wait_until_ready()
        self.wait_for_tip(node, 40, self.block_hash(40))
        wait_until(lambda: node.rpc().call("getindexinfo").get(FILTER_INDEX, {}).get("best_block_height") == 40,
                   what="filter index at block 40")
        self.assertEqual(node.stop(), 0)
        full_feed = os.path.join(node.datadir, "full.dat")
        write_block_file(full_feed, self.blocks)
        node.start(["-loadblock=" + full_feed])
        node.wait_until_ready()
        self.wait_for_tip(node, CHAIN, self.block_hash(CHAIN))
        rpc = node.rpc()
        self.assertGreater(rpc.call("pruneblockchain", CHAIN - 10), 41)
        self.assertFalse(self.stored(rpc, 41))
        self.assertEqual(node.stop(), 0)

        node.start(["-blockfilterindex"])
        self.assertEqual(node.wait_for_exit(), 1)
        stderr = node.stderr()
        # The refusal names the index's place, the first block it lacks and
        # the ways out.
        self.assertIn("Error: basic block filter index best block of the index goes beyond pruned data (including "
                      "undo data). Please disable the index or reindex (which will download the whole blockchain "
                      "again): to start the node without this index, start with -blockfilterindex=0. The index's "
                      "best block is at height 40 (%s); the active tip is at height %d (%s). Block 41 (%s) lacks "
                      "its block data and undo data, which the index reads to sync up to the active tip. Ways "
                      "out: start with -blockfilterindex=0 to go on without the index, or start with -reindex, "
                      "which removes the block files and downloads the whole chain again\n"
                      % (self.block_hash(40), CHAIN, self.block_hash(CHAIN), self.block_hash(41)), stderr)
        self.assertNotIn("A fatal internal error occurred", stderr)
        self.assertEqual(stderr.count("Error: "), 1, stderr)
        self.assertTrue(any("Failed to start indexes, shutting down" in line for line in node.log_lines()))

    def test_a_lagging_index_keeps_the_blocks_and_the_log_names_it(self):
        node, feed = self.node_with_feed(self.blocks, PRUNE_ARGS)
        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        node.wait_for_log("UpdateTip: new best=%s height=%d" % (self.block_hash(CHAIN), CHAIN))
        self.assertEqual(node.stop(), 0)
        # The filter index starts from nothing and is held at its first
        # filter write, so that it holds every block.
        hold = Hold("open", "fltr00000.dat", os.path.join(node.datadir, "filter-write"))
        node.extra_args.append("-blockfilterindex")
        hold.start(node)
        hold.wait_held()
        rpc = node.rpc()
        self.assertEqual(rpc.call("pruneblockchain", 60), -1)
        self.assertTrue(self.stored(rpc, 1))
        node.wait_for_log("Pruning up to height 60 was asked; basic block filter index keeps the blocks from "
                          "height 0 on until it has read them")
        hold.release()
        name = "basic block filter index"
        wait_until(lambda: rpc.call("getindexinfo", name).get(name) == {"synced": True, "best_block_height": CHAIN},
                   what="index at the tip")
        pruned = rpc.call("pruneblockchain", 60)
        self.assertGreater(pruned, 30)
        self.assertFalse(self.stored(rpc, 1))
        self.assertEqual(node.stop(), 0)

    def test_a_scan_that_looks_again_at_pruned_blocks_names_the_height_and_the_ways(self):
        node = self.node_with_chain(self.blocks, PRUNE_ARGS + ["-blockfilterindex"])
        rpc = node.rpc()
        wait_until(lambda: rpc.call("getindexinfo", FILTER_INDEX).get(FILTER_INDEX) ==
                   {"synced": True, "best_block_height": CHAIN}, what="index at the tip")
        pruned = rpc.call("pruneblockchain", 60)
        self.assertGreater(pruned, 30)
        # Every coinbase pays OP_TRUE, so the filters match every block.
        with self.assertRaises(RpcError) as ctx:
            rpc.call("scanblocks", "start", ["raw(51)"], 0, None, "basic", {"filter_false_positives": True})
        self.assertEqual((ctx.exception.code, ctx.exception.message), (-1, (
            "Block not available (pruned data): the filters match the block at height 1, and "
            "filter_false_positives reads each matching block to look again; scan from a height above %d (the "
            "highest this node pruned), or leave filter_false_positives off (the answer may then hold blocks "
            "that do not touch the addresses)" % pruned)))
        # Both ways it names work.
        above = rpc.call("scanblocks", "start", ["raw(51)"], pruned + 1, None, "basic",
                         {"filter_false_positives": True})
        self.assertEqual(len(above["relevant_blocks"]), CHAIN - pruned)
        without = rpc.call("scanblocks", "start", ["raw(51)"], 0, None, "basic")
        self.assertEqual(len(without["relevant_blocks"]), CHAIN)
        self.assertEqual(node.stop(), 0)

    @staticmethod
    def call_ignoring_failure(rpc, height):
        try:
            rpc.call("pruneblockchain", height)
        except (RpcError, OSError):
            pass


if __name__ == "__main__":
    unittest.main()
