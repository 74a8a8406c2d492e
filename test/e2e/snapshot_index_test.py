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
from framework.node import RpcError
from framework.testcase import NodeTestCase

CHAIN = snapshot_chain.snapshot_chain()
BASE = 200
TIP = len(CHAIN)
INDEX_ARGS = ["-txindex", "-blockfilterindex"]
FILTER_INDEX = "basic block filter index"
ALL_INDEXES = ("txindex", FILTER_INDEX, "coinstatsindex")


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
    def wait_for_indexes(self, rpc, height, timeout=120, names=("txindex", FILTER_INDEX)):
        """getindexinfo once the indexes `names` report being synced at
        `height`; the deadline only bounds a failure."""
        deadline = time.monotonic() + timeout
        while True:
            info = rpc.call("getindexinfo")
            if all(info.get(name) == {"synced": True, "best_block_height": height}
                   for name in names):
                return info
            self.assertLess(time.monotonic(), deadline, "indexes not synced at %d: %s" % (height, info))
            time.sleep(0.05)

    def loaded_node(self, index_args=INDEX_ARGS):
        """A source node at the recipe's tip, and a node with the indexes
        that has every header, loaded the source's snapshot of the block at
        the base height and then got the blocks above the base: its
        snapshot chain is at the tip, its background chain at genesis."""
        source = self.node_with_chain(CHAIN)
        dump = source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "rollback", {"rollback": BASE})
        self.assertEqual(dump["base_height"], BASE)
        with open(dump["path"], "rb") as f:
            data = f.read()

        node = self.started_node(index_args)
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

    def unreached_block_answers(self, node, rpc, checked=0):
        """The texts of getblockfilter, REST blockfilter, REST
        blockfilterheaders and gettxoutsetinfo muhash for blocks the indexes
        have not reached while they wait for the background validation,
        which has checked the blocks up to `checked`: (source, height, text)
        each. The blocks up to the base are on the active chain, assumed by
        the snapshot and not connected yet."""
        answers = []
        for height in (checked + 1, (checked + BASE) // 2, BASE, BASE + 1, 250, TIP):
            block_hash = m.hash_to_hex(CHAIN[height - 1].hash())
            with self.assertRaises(RpcError) as ctx:
                rpc.call("getblockfilter", block_hash)
            # Not the internal error of a damaged index.
            self.assertEqual(ctx.exception.code, -1, ctx.exception.message)
            answers.append(("getblockfilter", height, ctx.exception.message))
            with self.assertRaises(RpcError) as ctx:
                rpc.call("gettxoutsetinfo", "muhash", block_hash)
            answers.append(("gettxoutsetinfo", height, ctx.exception.message))
            status, text = node.rest_get("/rest/blockfilter/basic/%s.hex" % block_hash)
            self.assertEqual(status, 404, text)
            answers.append(("REST blockfilter", height, text))
        # Without a block the index is asked for the snapshot chain's tip.
        with self.assertRaises(RpcError) as ctx:
            rpc.call("gettxoutsetinfo", "muhash")
        answers.append(("gettxoutsetinfo", TIP, ctx.exception.message))
        # Headers from a block below the base, which the background
        # validation has not checked yet either.
        for height in (checked + 1, BASE, TIP):
            block_hash = m.hash_to_hex(CHAIN[height - 1].hash())
            for count in (1, 5):
                status, text = node.rest_get("/rest/blockfilterheaders/basic/%s.hex?count=%d" % (block_hash, count))
                self.assertEqual(status, 404, text)
                answers.append(("REST blockfilterheaders", height, text))
        return answers

    def assert_waits_for_background_validation(self, node, rpc, checked=0):
        for source, height, text in self.unreached_block_answers(node, rpc, checked):
            with self.subTest(source=source, height=height):
                self.assertNotIn("corruption", text)
                self.assertNotIn("remove the folder", text)
                self.assertNotIn("not connected", text)
                self.assertIn("background validation of the loaded UTXO snapshot, which has checked the "
                              "blocks up to height %d of %d" % (checked, BASE), text)
                self.assertIn("getchainstates", text)
                if source == "gettxoutsetinfo":
                    self.assertTrue(text.startswith(
                        "Unable to get data because coinstatsindex is still syncing: the coinstatsindex waits "
                        "for"), text)
                    self.assertTrue(text.endswith("Current height: %d" % checked), text)
                else:
                    self.assertIn("Filter not found. Block filters are still in the process of being indexed: "
                                  "the %s waits for" % FILTER_INDEX, text)

    def test_blocks_above_the_background_chain_wait_for_its_validation(self):
        """Before the background validation ran, the blocks the indexes have
        not reached are named as still being indexed, with the validation to
        wait for; also after a kill, which leaves the same state."""
        args = INDEX_ARGS + ["-coinstatsindex", "-rest"]
        source, node, rpc, dump = self.loaded_node(args)
        self.wait_for_indexes(rpc, 0, names=ALL_INDEXES)
        self.assert_waits_for_background_validation(node, rpc)

        node.process.kill()
        node.wait_for_exit()
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        self.wait_for_indexes(rpc, 0, names=ALL_INDEXES)
        self.assertEqual(rpc.call("getblockcount"), TIP)
        self.assert_waits_for_background_validation(node, rpc)

        # Once the validation has ended the same questions are answered.
        rpc.call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] restarting indexes", timeout=120)
        self.wait_for_indexes(rpc, TIP, names=ALL_INDEXES)
        expected = filters_and_headers()
        for height in (BASE + 1, 250, TIP):
            with self.subTest(height=height):
                block_hash = m.hash_to_hex(CHAIN[height - 1].hash())
                self.assertEqual(rpc.call("getblockfilter", block_hash), expected[height])
                self.assertIn("muhash", rpc.call("gettxoutsetinfo", "muhash", block_hash))

    def test_blocks_above_a_part_way_background_chain_wait_for_its_validation(self):
        """With the background validation part way (the blocks up to 120
        checked), every block of the active chain above it waits for that
        validation on every road, those the snapshot stands for below its
        base too; what was checked is answered. A transaction the index has
        not reached is still being indexed, and a rollback below the base
        needs the validation to end."""
        checked = 120
        args = INDEX_ARGS + ["-coinstatsindex", "-rest"]
        source, node, rpc, dump = self.loaded_node(args)
        for block in CHAIN[:checked]:
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        self.wait_for_indexes(rpc, checked, names=ALL_INDEXES)
        self.assertEqual(rpc.call("getblockcount"), TIP)
        self.assert_waits_for_background_validation(node, rpc, checked)

        expected = filters_and_headers()
        for height in (1, checked):
            with self.subTest(checked_height=height):
                block_hash = m.hash_to_hex(CHAIN[height - 1].hash())
                self.assertEqual(rpc.call("getblockfilter", block_hash), expected[height])
                self.assertIn("muhash", rpc.call("gettxoutsetinfo", "muhash", block_hash))

        wait = ("No such mempool transaction. Blockchain transactions are still in the process of being "
                "indexed: the txindex waits for the background validation of the loaded UTXO snapshot, which "
                "has checked the blocks up to height %d of %d" % (checked, BASE))
        for height in (checked + 1, 150, BASE + 1, 250, TIP):
            with self.subTest(tx_height=height):
                txid = m.hash_to_hex(CHAIN[height - 1].txs[0].txid())
                with self.assertRaises(RpcError) as ctx:
                    rpc.call("getrawtransaction", txid, True)
                self.assertEqual(ctx.exception.code, -5, ctx.exception.message)
                self.assertTrue(ctx.exception.message.startswith(wait), ctx.exception.message)
                self.assertIn("getchainstates", ctx.exception.message)
        low = CHAIN[100 - 1]
        found = rpc.call("getrawtransaction", m.hash_to_hex(low.txs[0].txid()), True)
        self.assertEqual(found["blockhash"], m.hash_to_hex(low.hash()))

        for height in (150, checked - 20):
            with self.subTest(rollback=height):
                path = os.path.join(node.datadir, "below_%d.dat" % height)
                with self.assertRaises(RpcError) as ctx:
                    rpc.call("dumptxoutset", path, "rollback", {"rollback": height})
                text = ctx.exception.message
                self.assertEqual(ctx.exception.code, -1, text)
                self.assertTrue(text.startswith(
                    "Cannot roll back to height %d yet: it lies below the base of the loaded UTXO snapshot "
                    "(height %d)" % (height, BASE)), text)
                self.assertIn("checked the blocks up to height %d of %d" % (checked, BASE), text)
                self.assertIn("getchainstates", text)
                self.assertNotIn("Failed to read block", text)
                self.assertFalse(os.path.exists(path))
                self.assertFalse(os.path.exists(path + ".incomplete"))
                self.assertEqual([name for name in os.listdir(node.netdir) if name.startswith("temp_utxo")], [])
        # From the base up a rollback needs no block below it.
        at_base = rpc.call("dumptxoutset", os.path.join(node.datadir, "base.dat"), "rollback", {"rollback": BASE})
        self.assertEqual(at_base["base_height"], BASE)
        self.assertEqual(at_base["txoutset_hash"], dump["txoutset_hash"])

        # Once the validation has ended every block is answered, the rollback too.
        rpc.call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] restarting indexes", timeout=120)
        self.wait_for_indexes(rpc, TIP, names=ALL_INDEXES)
        for height in (checked + 1, 150, BASE):
            with self.subTest(after_height=height):
                block_hash = m.hash_to_hex(CHAIN[height - 1].hash())
                self.assertEqual(rpc.call("getblockfilter", block_hash), expected[height])
        tx = CHAIN[150 - 1].txs[0]
        self.assertEqual(rpc.call("getrawtransaction", m.hash_to_hex(tx.txid()), True)["blockhash"],
                         m.hash_to_hex(CHAIN[150 - 1].hash()))
        source_dump = source.rpc(timeout=120).call("dumptxoutset", "at150.dat", "rollback", {"rollback": 150})
        after = rpc.call("dumptxoutset", os.path.join(node.datadir, "after150.dat"), "rollback", {"rollback": 150})
        self.assertEqual(after["txoutset_hash"], source_dump["txoutset_hash"])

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
