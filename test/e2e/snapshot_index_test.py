"""The optional indexes of a node that loaded a UTXO snapshot: while the
snapshot is unvalidated they follow the background chainstate alone; once
that chainstate has validated the history up to the snapshot base they are
restarted on the snapshot chain and then cover the whole chain, below and
above the base. The chain is the recipe behind the node's known snapshot
entries; its filters and filter headers are recomputed here."""

import os
import time
import unittest

from framework import blockfilter
from framework import messages as m
from framework import mining
from framework import snapshot_chain
from framework.testcase import NodeTestCase

CHAIN = snapshot_chain.snapshot_chain()
BASE = 200
TIP = len(CHAIN)
INDEX_ARGS = ["-txindex", "-blockfilterindex"]
FILTER_INDEX = "basic block filter index"


def filters_and_headers():
    """The basic filter and filter header of every block from genesis to
    the tip, by height."""
    genesis = m.genesis_block()
    out = []
    header = b"\x00" * 32
    for height, block in enumerate([genesis] + CHAIN):
        spent = []
        spend_height = height - snapshot_chain.FIRST_SPEND_HEIGHT
        if 0 <= spend_height < snapshot_chain.SPENDS:
            # Each spend takes the coinbase output of block spend_height + 1.
            spent.append(mining.P2WSH_TRUE)
        encoded = blockfilter.basic_filter(block.hash(), blockfilter.block_elements(block, spent))
        header = blockfilter.filter_header(encoded, header)
        out.append({"filter": encoded.hex(), "header": m.hash_to_hex(header)})
    return out


class SnapshotIndexTest(NodeTestCase):
    def wait_for_indexes(self, rpc, height, timeout=120):
        """getindexinfo once both indexes report being synced at `height`;
        the deadline only bounds a failure."""
        deadline = time.monotonic() + timeout
        while True:
            info = rpc.call("getindexinfo")
            if all(info.get(name) == {"synced": True, "best_block_height": height}
                   for name in ("txindex", FILTER_INDEX)):
                return info
            self.assertLess(time.monotonic(), deadline, "indexes not synced at %d: %s" % (height, info))
            time.sleep(0.05)

    def loaded_node(self):
        """A source node at the recipe's tip, and a node with the indexes
        that has every header, loaded the source's snapshot of the block at
        the base height and then got the blocks above the base: its
        snapshot chain is at the tip, its background chain at genesis."""
        source = self.node_with_chain(CHAIN)
        dump = source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "rollback", {"rollback": BASE})
        self.assertEqual(dump["base_height"], BASE)
        with open(dump["path"], "rb") as f:
            data = f.read()

        node = self.started_node(INDEX_ARGS)
        rpc = node.rpc(timeout=120)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        with open(os.path.join(node.netdir, "utxo.dat"), "wb") as f:
            f.write(data)
        self.assertEqual(rpc.call("loadtxoutset", "utxo.dat")["base_height"], BASE)
        for block in CHAIN[BASE:]:
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        self.assertEqual(rpc.call("getblockcount"), TIP)
        return source, node, rpc, dump

    def test_indexes_cover_the_whole_chain_after_background_validation(self):
        source, node, rpc, dump = self.loaded_node()
        # The snapshot chain's blocks did not reach the indexes: they are at
        # the background chainstate's tip, the genesis block.
        self.wait_for_indexes(rpc, 0)

        rpc.call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % dump["base_hash"],
                          timeout=120)
        node.wait_for_log("[snapshot] restarting indexes")
        self.wait_for_indexes(rpc, TIP)
        self.assertNotIn("Failed to restart index", "\n".join(node.log_lines()))

        # Transactions below the base came from the background chainstate,
        # those above it from the restarted indexes: found without a block.
        below = CHAIN[150 - 1]
        above = CHAIN[210 - 1]
        for block, tx in ((below, below.txs[0]), (above, above.txs[1]), (CHAIN[-1], CHAIN[-1].txs[0])):
            with self.subTest(txid=m.hash_to_hex(tx.txid())):
                found = rpc.call("getrawtransaction", m.hash_to_hex(tx.txid()), True)
                self.assertEqual(found["blockhash"], m.hash_to_hex(block.hash()))

        expected = filters_and_headers()
        for height in (1, 150, BASE, BASE + 1, 210, TIP):
            with self.subTest(height=height):
                got = rpc.call("getblockfilter", m.hash_to_hex(CHAIN[height - 1].hash()))
                self.assertEqual(got, expected[height])


if __name__ == "__main__":
    unittest.main()
