"""Crash safety of the real program: a node importing a chain is killed
with SIGKILL at random moments, 30 times, some of them before start-up is
done. Every restart that loads a chain verifies its last blocks at level 4
and loads a tip that is a block of the fed chain, at a height never below
the one loaded before nor below the highest one that the killed run had
written to the coins database; the last run reaches the tip of a
crash-free run. Every restart that reaches the chain also reports the UTXO
set's statistics (serialized hash and MuHash) equal to those of a
crash-free run at the same height, and the last run ends with exactly its
tip and hash."""

import hashlib
import os
import random
import re
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework.node import RpcError, TestNode
from framework.testcase import LOADED_TIP, UPDATE_TIP, tips, write_block_file

BLOCKS = 1500
OUTPUTS = 100
KILLS = 30
# A small cache (the mempool lends the coins cache its unused space, so it
# is small too) and small batches make the node flush every few hundred
# blocks, so that kills land between and inside flushes.
CHECK_BLOCKS = 6
SMALL_CACHE = ["-dbcache=4", "-maxmempool=5", "-dbbatchsize=65536", "-checklevel=4",
               "-checkblocks=%d" % CHECK_BLOCKS, "-debug=coindb"]
# The end of every write of the coins cache to the coins database.
COMMITTED = re.compile(r"Committed \d+ changed transaction outputs \(out of \d+\) to coin database")
NO_INCONSISTENCIES = "Verification: no coin database inconsistencies"


def highest_flushed_height(lines):
    """The height of the last tip line before the last completed write of
    the coins database (0 without one). A write during a block's connection
    comes before that block's tip line, so the database may hold a block
    more; never less."""
    tip = None
    flushed = 0
    for line in lines:
        match = UPDATE_TIP.search(line) or LOADED_TIP.search(line)
        if match:
            tip = int(match.group(2))
        elif tip is not None and COMMITTED.search(line):
            flushed = max(flushed, tip)
    return flushed


def verified(lines, height):
    """Whether the run verified its last blocks at level 4 and found the
    coins consistent."""
    depth = min(CHECK_BLOCKS, height)
    return (any("Verifying last %d blocks at level 4" % depth in line for line in lines) and
            any(NO_INCONSISTENCIES in line for line in lines))


def wide_chain(count, outputs):
    """`count` recent blocks on the genesis block whose coinbases pay
    `outputs` outputs each, so that the coins outgrow a small cache."""
    tip_hash = m.genesis_block().hash()
    start_time = int(time.time()) - 2 * count - 60
    blocks = []
    for i in range(count):
        height = i + 1
        coinbase = m.coinbase_transaction(height)
        share = coinbase.vout[0].value // outputs
        coinbase.vout = [m.TxOut(share, bytes([m.OP_TRUE])) for _ in range(outputs)]
        block = m.Block(0x20000000, tip_hash, b"\x00" * 32, start_time + height, m.REGTEST_BITS, 0,
                        txs=[coinbase]).solve()
        blocks.append(block)
        tip_hash = block.hash()
    return blocks


def serialized_utxo_hash(blocks, height):
    """The "hash_serialized_3" of the chain's UTXO set at `height`, computed
    from the blocks: every coinbase output of heights 1 to `height` (the
    genesis output is not a coin), in key order, each as outpoint, code,
    value and script, hashed twice with SHA-256."""
    coins = []
    for coin_height, block in enumerate(blocks[:height], start=1):
        coinbase = block.txs[0]
        coins.append((coinbase.txid(), coin_height, coinbase.vout))
    coins.sort(key=lambda coin: coin[0])
    writer = hashlib.sha256()
    for txid, coin_height, outputs in coins:
        for n, out in enumerate(outputs):
            writer.update(txid + n.to_bytes(4, "little") + (coin_height * 2 + 1).to_bytes(4, "little") +
                          out.value.to_bytes(8, "little", signed=True) + m.ser_bytes(out.script_pubkey))
    return m.hash_to_hex(hashlib.sha256(writer.digest()).digest())


class CrashCampaignTest(unittest.TestCase):
    def setUp(self):
        self.node = None
        self.reference = None

    def tearDown(self):
        for node in (self.node, self.reference):
            if node is not None:
                node.cleanup()

    def reference_run(self, blocks):
        """A crash-free node with the coin statistics index over the whole
        chain: its MuHash of any height."""
        self.reference = node = TestNode(["-coinstatsindex"])
        os.makedirs(node.netdir)
        feed = os.path.join(node.datadir, "feed.dat")
        write_block_file(feed, blocks)
        node.start(["-loadblock=" + feed])
        node.wait_until_ready(timeout=120)
        rpc = node.rpc(timeout=120)
        deadline = deadline_after(300)
        while True:
            try:
                info = rpc.call("gettxoutsetinfo", "muhash", len(blocks))
                break
            except RpcError:
                # The chain or the index is not there yet.
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.2)
        self.assertEqual(info["height"], len(blocks))
        return rpc

    def statistics_match_reference(self, node, blocks, hashes, reference):
        """Both hashes of the node's UTXO set equal the crash-free run's at
        the height each describes."""
        rpc = node.rpc(timeout=120)
        deadline = deadline_after(120)
        while True:
            try:
                serialized = rpc.call("gettxoutsetinfo")
                muhash = rpc.call("gettxoutsetinfo", "muhash")
                break
            except RpcError as e:
                # Still warming up.
                self.assertEqual(e.code, -28, e.message)
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        self.assertEqual(serialized["bestblock"], hashes[serialized["height"]])
        self.assertEqual(serialized["hash_serialized_3"], serialized_utxo_hash(blocks, serialized["height"]))
        self.assertEqual(muhash["bestblock"], hashes[muhash["height"]])
        self.assertEqual(muhash["muhash"], reference.call("gettxoutsetinfo", "muhash", muhash["height"])["muhash"])
        return serialized["height"]

    def test_kills_while_importing_keep_a_consistent_chain(self):
        blocks = wide_chain(BLOCKS, OUTPUTS)
        hashes = [m.hash_to_hex(m.genesis_block().hash())] + [m.hash_to_hex(b.hash()) for b in blocks]
        self.node = node = TestNode()
        os.makedirs(node.netdir)
        feed = os.path.join(node.datadir, "feed.dat")
        write_block_file(feed, blocks)
        rng = random.Random(int(os.environ.get("ZARNOCK_E2E_SEED", time.time())))
        reference = self.reference_run(blocks)

        # The height every later load must reach: what was loaded before, and
        # what the killed runs had written to the coins database.
        must_reach = 0
        kills = 0
        restarts_with_a_chain = 0
        while kills < KILLS:
            node.start(["-loadblock=" + feed] + SMALL_CACHE)
            if kills % 5 == 0:
                # Within the first moments of the program.
                time.sleep(rng.uniform(0.0, 0.05))
            else:
                # Somewhere in the import: once a random height is connected.
                target = rng.randint(min(must_reach + 1, BLOCKS), BLOCKS)
                deadline = deadline_after(120)
                while (node.process.poll() is None and time.monotonic() < deadline and
                       not any(height >= target
                               for height, _ in tips(node, UPDATE_TIP) + tips(node, LOADED_TIP))):
                    time.sleep(0.01)
                if node.process.poll() is None:
                    self.statistics_match_reference(node, blocks, hashes, reference)
                time.sleep(rng.uniform(0.0, 0.02))
            if node.process.poll() is None:
                node.process.kill()
                kills += 1
            self.assertIn(node.wait_for_exit(), (-9, 0), node.stderr())
            lines = node.log_lines()
            self.assertFalse(any("Verification error" in line for line in lines), lines[-20:])
            flushed = highest_flushed_height(lines)
            loaded = tips(node, LOADED_TIP)
            connected = tips(node, UPDATE_TIP)
            for height, block_hash in connected:
                self.assertEqual(block_hash, hashes[height])
            if not loaded:
                # Killed before a chain was loaded (or the first run, which
                # starts from the genesis block).
                must_reach = max(must_reach, flushed)
                continue
            height, block_hash = loaded[-1]
            self.assertEqual(block_hash, hashes[height], "loaded a block that is not of the fed chain")
            self.assertGreaterEqual(height, must_reach, "a restart lost flushed blocks")
            must_reach = max(height, flushed)
            if height > 0:
                # Blocks are connected only after the verification of the
                # loaded ones; a run killed during it does not count.
                if any(h > height for h, _ in connected):
                    self.assertTrue(verified(lines, height), lines[-40:])
                if not verified(lines, height):
                    continue
            restarts_with_a_chain += 1

        # Most kills came after a chain was loaded, so most restarts had one
        # to verify.
        self.assertGreaterEqual(restarts_with_a_chain, KILLS // 2)

        # The last run is not killed: it finishes the import.
        node.start(["-loadblock=" + feed] + SMALL_CACHE)
        node.wait_until_ready(timeout=120)
        deadline = deadline_after(120)
        while (BLOCKS, hashes[BLOCKS]) not in tips(node, UPDATE_TIP) + tips(node, LOADED_TIP):
            self.assertLess(time.monotonic(), deadline, tips(node, UPDATE_TIP)[-1:])
            self.assertIsNone(node.process.poll(), node.stderr())
            time.sleep(0.1)
        final_loaded = tips(node, LOADED_TIP)
        self.assertTrue(final_loaded)
        self.assertGreaterEqual(final_loaded[-1][0], must_reach, "a restart lost flushed blocks")
        self.assertTrue(final_loaded[-1][0] == 0 or verified(node.log_lines(), final_loaded[-1][0]))
        self.assertEqual(node.stop(), 0)

        node.start(SMALL_CACHE)
        node.wait_until_ready()
        self.assertEqual(tips(node, LOADED_TIP), [(BLOCKS, hashes[BLOCKS])])
        self.assertTrue(verified(node.log_lines(), BLOCKS))
        self.assertEqual(self.statistics_match_reference(node, blocks, hashes, reference), BLOCKS)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
