"""getblockfilter and scanblocks on regtest nodes with -blockfilterindex:
filters and headers recomputed in Python at every height, the refusals of
each command, the blocks found for scripts the test paid to, false
positives dropped on request, and "status", "abort" and stop during a
long expansion of scan objects."""

import os
import random
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import blockfilter
from framework import messages as m
from framework import mining
from framework import scanchain
from framework.node import RpcError
from mining_rpc_test import MiningTestCase, fetch_blocks

G_PUBKEY = bytes.fromhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")
XPUB = mining.regtest_xpub(G_PUBKEY)
WATCHED = bytes([0x51, 0x75, 0x51])  # OP_1 OP_DROP OP_1
OP_RETURN_SCRIPT = bytes([m.OP_RETURN]) + m.push_data(b"filter")
COIN = 100000000
BUSY = 'Scan already in progress, use action "abort" or "status"'
# Expands for a long time: a million derivations.
SLOW_OBJECTS = [{"desc": "wpkh(%s/*)" % XPUB, "range": [0, 999999]}]


def wait_index_synced(rpc, tip_hash, timeout=120):
    deadline = deadline_after(timeout)
    while True:
        try:
            return rpc.call("getblockfilter", tip_hash)
        except RpcError as e:
            if e.code != -1 or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class ScanBlocksInThread:
    """One scanblocks "start" on its own connection, tried again while a
    probe of another connection holds the free slot for an instant."""

    def __init__(self, node, *params):
        self.rpc = node.rpc()
        self.rpc.timeout = 900
        self.reply = self.error = None
        self.thread = threading.Thread(target=self.run, args=params)
        self.thread.start()

    def run(self, *params):
        while True:
            try:
                self.reply = self.rpc.call("scanblocks", "start", *params)
                return
            except RpcError as e:
                if e.message != BUSY:
                    self.error = e
                    return
            except Exception as e:
                self.error = e
                return

    def join(self, timeout=900):
        self.thread.join(timeout)
        assert not self.thread.is_alive()


def wait_for_scan(rpc):
    """The first status of a scan that has begun."""
    while True:
        status = rpc.call("scanblocks", "status")
        if status is not None:
            return status


class BlockFilterTest(MiningTestCase):
    def build_chain(self, node, rpc):
        """Funding blocks, a block paying WATCHED (with an OP_RETURN output),
        one spending it, and a coinbase to a derived key; every block of the
        chain in height order, with the scripts its inputs spent."""
        funding = scanchain.Funding(rpc, 110)
        (txid_a, value_a), (txid_b, value_b) = funding.take(), funding.take()
        pay = scanchain.pay(txid_a, value_a, [(5 * COIN, WATCHED), (0, OP_RETURN_SCRIPT)], fee=2000)
        other = scanchain.pay(txid_b, value_b, [(COIN, mining.P2WSH_TRUE)], fee=2000)
        paid = scanchain.mine(rpc, [pay, other])
        spend = scanchain.pay(pay.txid(), 5 * COIN, [], fee=3000)
        # WATCHED needs no input script: OP_1 OP_DROP OP_1 leaves true.
        spend.vin[0].script_sig = b""
        spent = scanchain.mine(rpc, [spend])
        rpc.call("generatetodescriptor", 1, "wpkh(%s/3)" % XPUB)
        hashes = [rpc.call("getblockhash", h) for h in range(111, rpc.call("getblockcount") + 1)]
        blocks = [m.genesis_block()] + funding.blocks + fetch_blocks(node, hashes)
        scripts = {}
        chain = []
        for block in blocks:
            spent_scripts = []
            for tx in block.txs:
                for txin in tx.vin:
                    if txin.prevout.txid != b"\x00" * 32:
                        spent_scripts.append(scripts[(txin.prevout.txid, txin.prevout.n)])
                for n, out in enumerate(tx.vout):
                    scripts[(tx.txid(), n)] = out.script_pubkey
            chain.append((block, spent_scripts))
        return chain, paid, spent

    def test_filters_headers_and_scans(self):
        node = self.started_node(["-blockfilterindex"])
        rpc = node.rpc()
        rpc.timeout = 300
        chain, paid, spent = self.build_chain(node, rpc)
        tip = m.hash_to_hex(chain[-1][0].hash())
        wait_index_synced(rpc, tip)

        header = b"\x00" * 32
        for height, (block, spent_scripts) in enumerate(chain):
            encoded = blockfilter.basic_filter(block.hash(), blockfilter.block_elements(block, spent_scripts))
            header = blockfilter.filter_header(encoded, header)
            if height % 7 == 0 or height >= 110:
                got = rpc.call("getblockfilter", m.hash_to_hex(block.hash()))
                self.assertEqual(got, {"filter": encoded.hex(), "header": m.hash_to_hex(header)}, height)
        self.assertEqual(rpc.call("getblockfilter", tip, "basic")["header"], m.hash_to_hex(header))

        # A header the node knows without its block: not connected.
        lone = mining.block_on(chain[-1][0].hash(), len(chain), int(time.time()))
        self.assertIsNone(rpc.call("submitheader", lone.serialize_header().hex()))
        self.assert_rpc_error_table(rpc, [
            (-5, "Unknown filtertype", "getblockfilter", tip, "Basic"),
            (-5, "Unknown filtertype", "getblockfilter", tip, "BASIC"),
            (-5, "Block not found", "getblockfilter", "11" * 32),
            (-8, "blockhash must be of length 64 (not 3, for 'abc')", "getblockfilter", "abc"),
            (-8, "blockhash must be hexadecimal string (not <64 characters>)", "getblockfilter", "zz" * 32),
            (-5, "Filter not found. Block was not connected to active chain.", "getblockfilter",
             m.hash_to_hex(lone.hash())),
        ])

        # The blocks that paid and spent WATCHED, and any block whose filter
        # collides with it.
        watched = [scanchain.raw_desc(WATCHED)]
        found = rpc.call("scanblocks", "start", watched)
        self.assertEqual((found["from_height"], found["to_height"], found["completed"]), (0, len(chain) - 1, True))
        self.assertTrue({paid, spent} <= set(found["relevant_blocks"]))
        confirmed = rpc.call("scanblocks", "start", watched, None, None, "basic", {"filter_false_positives": True})
        self.assertEqual(confirmed["relevant_blocks"], [paid, spent])
        # The option may also be passed by name.
        status, by_name = rpc.post({"jsonrpc": "2.0", "id": 1, "method": "scanblocks",
                                    "params": {"action": "start", "scanobjects": watched,
                                               "filter_false_positives": True}})
        self.assertEqual((status, by_name["result"]["relevant_blocks"]), (200, [paid, spent]))
        self.assertEqual(rpc.call("scanblocks", "start", watched, len(chain) - 2)["relevant_blocks"], [spent])
        one = rpc.call("scanblocks", "start", watched, len(chain) - 1)
        self.assertEqual((one["from_height"], one["to_height"], one["relevant_blocks"]),
                         (len(chain) - 1, len(chain) - 1, []))
        between = rpc.call("scanblocks", "start", watched, 111, 111)
        self.assertEqual(between["relevant_blocks"], [paid])

        # Many needles: collisions appear, and confirming drops them all.
        rng = random.Random(7)
        needles = [bytes([0x51, 0x75]) + rng.randbytes(8) for _ in range(100000)]
        many = [scanchain.raw_desc(WATCHED)] + ["raw(%s)" % n.hex() for n in needles]
        loose = rpc.call("scanblocks", "start", many)["relevant_blocks"]
        strict = rpc.call("scanblocks", "start", many, 0, None, "basic",
                          {"filter_false_positives": True})["relevant_blocks"]
        self.assertEqual(strict, [paid, spent])
        self.assertTrue(set(strict) < set(loose), len(loose))
        order = {m.hash_to_hex(b.hash()): h for h, (b, _) in enumerate(chain)}
        self.assertEqual([order[h] for h in loose], sorted(order[h] for h in loose))

        self.assertIsNone(rpc.call("scanblocks", "status"))
        self.assertFalse(rpc.call("scanblocks", "abort"))
        self.assert_rpc_error_table(rpc, [
            (-8, "Invalid action 'Start'", "scanblocks", "Start"),
            (-1, "scanobjects argument is required for the start action", "scanblocks", "start"),
            (-5, "Unknown filtertype", "scanblocks", "start", watched, 0, None, "Basic"),
            (-1, "Invalid start_height", "scanblocks", "start", watched, -1),
            (-1, "Invalid start_height", "scanblocks", "start", watched, len(chain)),
            (-1, "Invalid stop_height", "scanblocks", "start", watched, 5, 4),
            (-1, "Invalid stop_height", "scanblocks", "start", watched, 0, len(chain)),
            (-8, "Scan object needs to be either a string or an object", "scanblocks", "start", [3]),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("scanblocks", "start", watched, 0, None, "basic", {"filter_false_positives": 1})
        self.assertEqual(ctx.exception.code, -3)

        # An abort sent before the scan's first chunk is kept: the scan ends
        # there. The status shows a scan only once its objects are expanded,
        # and a loaded machine may finish the few blocks before a poll comes
        # back: such a try shows nothing of the abort and is made again (a
        # scan that ran to its end first is told as completed), up to ten
        # times. The refusal of a second start is checked on the next scan,
        # which a signal ends whatever it is doing.
        for attempt in range(10):
            scan = ScanBlocksInThread(node, SLOW_OBJECTS, 3)
            first_status = wait_for_scan(rpc)
            aborted = rpc.call("scanblocks", "abort")
            scan.join()
            self.assertIsNone(scan.error)
            # An abort the scan took ends it as not completed; one that came
            # after its end is answered false.
            self.assertEqual(scan.reply["completed"], not aborted, (attempt, first_status, scan.reply))
            if first_status == {"progress": 0, "current_height": 3} and scan.reply == {
                    "from_height": 3, "to_height": 3, "relevant_blocks": [], "completed": False}:
                break
        else:
            self.fail("no scan was caught before its first chunk in ten tries")
        # After every error a new start runs.
        self.assertEqual(rpc.call("scanblocks", "start", watched, 111, 111)["relevant_blocks"], [paid])

        # SIGTERM during a scan: -9, and a clean exit.
        scan = ScanBlocksInThread(node, SLOW_OBJECTS)
        wait_for_scan(rpc)
        self.assert_rpc_error(rpc, -8, BUSY, "scanblocks", "start", watched)
        started = time.monotonic()
        node.send_signal(15)
        scan.join()
        self.assertEqual((scan.error.code, scan.error.message), (-9, "Shutting down"))
        self.assertEqual(node.wait_for_exit(30), 0)
        self.assertLess(time.monotonic() - started, 30)

    def test_a_record_naming_another_block_is_refused_by_rest_and_rpc(self):
        """A byte of the block hash that block 1's record in the filter file
        names, which the filter's checksum does not cover, changed while the
        node was stopped: REST (each format) and RPC refuse that block's
        filter alike, never serve it as another block's; the other blocks'
        filters are served with their own hash."""
        node = self.started_node(["-blockfilterindex", "-rest"])
        rpc = node.rpc()
        hashes = [rpc.call("getblockhash", 0)] + rpc.call("generatetoaddress", 3, mining.P2WSH_TRUE_ADDRESS)
        wait_index_synced(rpc, hashes[-1])
        filters = [rpc.call("getblockfilter", h)["filter"] for h in hashes]
        self.assertEqual(node.stop(), 0)
        # The genesis block's record (its hash, the filter's length, the
        # filter) comes first; block 1's hash right after it.
        genesis_size = len(filters[0]) // 2
        record = 32 + (1 if genesis_size < 253 else 3) + genesis_size
        path = os.path.join(node.netdir, "indexes", "blockfilter", "basic", "fltr00000.dat")
        with open(path, "r+b") as f:
            f.seek(record + 5)
            byte = f.read(1)
            f.seek(record + 5)
            f.write(bytes([byte[0] ^ 0x55]))
        node.start(["-blockfilterindex", "-rest"])
        node.wait_until_ready()
        rpc = node.rpc()
        wait_index_synced(rpc, hashes[-1])
        for ext in ("hex", "bin", "json"):
            with self.subTest(ext=ext):
                status, text = node.rest_get("/rest/blockfilter/basic/%s.%s" % (hashes[1], ext))
                self.assertEqual(status, 404, text)
                self.assertIn("Filter not found.", text)
        with self.assertRaises(RpcError) as ctx:
            rpc.call("getblockfilter", hashes[1])
        self.assertIn("Filter not found.", ctx.exception.message)
        for height in (0, 2, 3):
            status, text = node.rest_get("/rest/blockfilter/basic/%s.hex" % hashes[height])
            self.assertEqual(status, 200, text)
            # The serialized filter: its type, the block's hash (in the
            # wire's byte order), then the filter.
            self.assertEqual(bytes.fromhex(text.strip())[1:33][::-1].hex(), hashes[height])
            self.assertEqual(rpc.call("getblockfilter", hashes[height])["filter"], filters[height])
        self.assertTrue(any("not block %s" % hashes[1] in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)

    def test_refusals_without_an_index(self):
        node = self.started_node()
        rpc = node.rpc()
        off = ("Index is not enabled for filtertype basic. Start the node with -blockfilterindex=basic to build it "
               "(or give -blockfilterindex to build every type).")
        self.assert_rpc_error_table(rpc, [
            (-1, off, "getblockfilter", "11" * 32),
            (-5, "Unknown filtertype", "getblockfilter", "11" * 32, "Basic"),
            (-1, off, "scanblocks", "start", ["raw(51)"]),
        ])
        self.assertEqual(node.stop(), 0)

    def test_filters_still_being_indexed(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 600
        hashes = rpc.call("generatetoaddress", 3000, mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(node.stop(), 0)
        node.start(["-blockfilterindex"])
        node.wait_until_ready()
        rpc = node.rpc()
        # Right after the start the index is still building; once it has
        # caught up, the same block's filter is there.
        with self.assertRaises(RpcError) as ctx:
            rpc.call("getblockfilter", hashes[-1])
        self.assertEqual((ctx.exception.code, ctx.exception.message),
                         (-1, "Filter not found. Block filters are still in the process of being indexed."))
        self.assertIn("filter", wait_index_synced(rpc, hashes[-1]))
        self.assertEqual(node.stop(), 0)

    def test_a_block_off_the_active_chain_connected_while_the_index_was_off(self):
        # A valid block that left the active chain before the filter index
        # ran was never indexed: its missing filter is said so, not taken
        # for a damaged index.
        node = self.started_node()
        rpc = node.rpc()
        hashes = rpc.call("generatetoaddress", 5, mining.P2WSH_TRUE_ADDRESS)
        stale = hashes[-1]
        rpc.call("invalidateblock", stale)
        replacement = rpc.call("generatetodescriptor", 2, "raw(53)")
        rpc.call("reconsiderblock", stale)
        self.assertEqual(rpc.call("getbestblockhash"), replacement[-1])
        self.assertIn({"height": 5, "hash": stale, "branchlen": 1, "status": "valid-fork"}, rpc.call("getchaintips"))
        self.assertEqual(node.stop(), 0)

        node.start(["-blockfilterindex"])
        node.wait_until_ready()
        rpc = node.rpc()
        wait_index_synced(rpc, replacement[-1])
        self.assert_rpc_error_table(rpc, [
            (-5, "Filter not found. Block is not in the index: it is not on the active chain and was not connected "
                 "while the index ran.", "getblockfilter", stale),
        ])
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
