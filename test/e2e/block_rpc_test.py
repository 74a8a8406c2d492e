"""getblock and getblockheader over JSON-RPC on a regtest node: blocks the
test builds and submits, compared with the bytes, fees, prevouts, sizes and
header fields the test computes itself; stale, header-only and damaged
entries; and one error table per command, with positional and named
arguments."""

import json
import os
import unittest

from framework import messages as m
from framework import mining
from framework.node import RpcError
from framework.rpc import call_named
from framework.testcase import NodeTestCase

ADDRESS = mining.P2WSH_TRUE_ADDRESS
HEADER_KEYS = ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime",
               "nonce", "bits", "target", "difficulty", "chainwork", "nTx", "previousblockhash", "nextblockhash"]
UNDO_ERROR = ("Undo data expected but can't be read. This could be due to disk corruption or a conflict with "
              "a pruning event.")


def amount(pellions):
    """The JSON number of an amount, as the node writes it (8 decimals)."""
    return json.loads("%d.%08d" % divmod(pellions, m.COIN))


class BlockRpcTest(NodeTestCase):
    def assert_rpc_error_table(self, rpc, cases):
        for code, message, method, *params in cases:
            with self.subTest(method=method, params=params):
                with self.assertRaises(RpcError) as ctx:
                    if params and isinstance(params[0], dict):
                        call_named(rpc, method, **params[0])
                    else:
                        rpc.call(method, *params)
                self.assertEqual((ctx.exception.code, ctx.exception.message), (code, message))

    def chain_with_spend(self, extra_args=()):
        """A node with 110 generated blocks and a block of the test's own on
        top that spends the coinbase of height 1 with a known fee."""
        # Every reply is also checked against the command's documented shapes.
        node = self.started_node(["-rpcdoccheck=1"] + list(extra_args))
        rpc = node.rpc()
        rpc.timeout = 300
        hashes = rpc.call("generatetoaddress", 110, ADDRESS)
        first = m.Block.from_bytes(bytes.fromhex(rpc.call("getblock", hashes[0], 0)))
        coinbase = first.txs[0]
        self.assertEqual(m.hash_to_hex(first.hash()), hashes[0])
        tx = mining.spend(coinbase.txid(), coinbase.vout[0].value, 12345, outputs=2)
        fee = coinbase.vout[0].value - sum(out.value for out in tx.vout)
        tip_time = rpc.call("getblockheader", hashes[-1])["time"]
        block = mining.block_on(m.hex_to_hash(hashes[-1]), 111, tip_time + 1, [tx], commit=True)
        # The reserved value of the commitment as the coinbase's witness, so
        # that the node stores exactly these bytes.
        block.txs[0].vin[0].witness = [b"\x00" * 32]
        self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(block.hash()))
        return node, rpc, block, coinbase, fee

    def test_verbosities_fees_and_prevouts(self):
        node, rpc, block, spent_coinbase, fee = self.chain_with_spend()
        block_hash = m.hash_to_hex(block.hash())

        raw = block.serialize().hex()
        for zero in (0, -1, False):
            self.assertEqual(rpc.call("getblock", block_hash, zero), raw, zero)
        one = rpc.call("getblock", block_hash)
        self.assertEqual(rpc.call("getblock", block_hash, 1), one)
        self.assertEqual(rpc.call("getblock", block_hash, True), one)
        self.assertEqual(call_named(rpc, "getblock", blockhash=block_hash, verbose=0), raw)
        self.assertEqual(call_named(rpc, "getblock", blockhash=block_hash, verbosity=1), one)
        self.assertEqual(rpc.call("getblock", block_hash, 4), rpc.call("getblock", block_hash, 3))

        # The header keys lead and equal getblockheader's object.
        header = rpc.call("getblockheader", block_hash)
        self.assertEqual(list(header), HEADER_KEYS[:-1])
        self.assertEqual(list(one)[:len(header)], list(header))
        self.assertEqual({k: one[k] for k in header}, header)
        self.assertEqual(list(one)[len(header):], ["strippedsize", "size", "weight", "coinbase_tx", "tx"])
        stripped = len(block.serialize(with_witness=False))
        self.assertEqual((one["strippedsize"], one["size"], one["weight"]),
                         (stripped, len(block.serialize()), 3 * stripped + len(block.serialize())))
        coinbase = block.txs[0]
        self.assertEqual(one["coinbase_tx"], {"version": coinbase.version, "locktime": coinbase.lock_time,
                                              "sequence": coinbase.vin[0].sequence,
                                              "coinbase": coinbase.vin[0].script_sig.hex(),
                                              "witness": "00" * 32})
        self.assertEqual(one["tx"], [m.hash_to_hex(tx.txid()) for tx in block.txs])

        for verbosity in (2, 3):
            txs = rpc.call("getblock", block_hash, verbosity)["tx"]
            self.assertEqual([t["txid"] for t in txs], one["tx"])
            self.assertEqual([t["hex"] for t in txs], [tx.serialize().hex() for tx in block.txs])
            self.assertNotIn("fee", txs[0])
            self.assertNotIn("prevout", txs[0]["vin"][0])
            self.assertEqual(txs[1]["fee"], amount(fee))
            self.assertEqual("prevout" in txs[1]["vin"][0], verbosity == 3)
        prevout = rpc.call("getblock", block_hash, 3)["tx"][1]["vin"][0]["prevout"]
        self.assertEqual((prevout["generated"], prevout["height"], prevout["value"]),
                         (True, 1, amount(spent_coinbase.vout[0].value)))
        self.assertEqual(prevout["scriptPubKey"]["hex"], mining.P2WSH_TRUE.hex())
        self.assertEqual(prevout["scriptPubKey"]["address"], ADDRESS)
        self.assertTrue(prevout["scriptPubKey"]["desc"].startswith("addr(" + ADDRESS + ")#"))

        # A block the node mined: its coinbase's single witness element.
        mined = rpc.call("getblock", rpc.call("getblockhash", 5), 2)
        witness = mined["tx"][0]["vin"][0].get("txinwitness")
        if witness:
            self.assertEqual(mined["coinbase_tx"]["witness"], witness[0])
        else:
            self.assertNotIn("witness", mined["coinbase_tx"])
        self.assertEqual(node.stop(), 0)

    def test_headers_of_genesis_stale_and_header_only_entries(self):
        node, rpc, block, _, _ = self.chain_with_spend()
        genesis = m.genesis_block()
        genesis_hash = m.hash_to_hex(genesis.hash())
        work = m.block_work(m.REGTEST_BITS)
        self.assertEqual(rpc.call("getblockheader", genesis_hash), {
            "hash": genesis_hash,
            "confirmations": 112,
            "height": 0,
            "version": 1,
            "versionHex": "00000001",
            "merkleroot": m.hash_to_hex(genesis.merkle_root),
            "time": m.REGTEST_GENESIS_TIME,
            "mediantime": m.REGTEST_GENESIS_TIME,
            "nonce": m.REGTEST_GENESIS_NONCE,
            "bits": "%08x" % m.REGTEST_BITS,
            "target": "%064x" % m.bits_to_target(m.REGTEST_BITS),
            # The reply writes 16 significant digits.
            "difficulty": float("%.16g" % (65535.0 / 0x7FFFFF * 0.00390625 ** 3)),
            "chainwork": "%064x" % work,
            "nTx": 1,
            "nextblockhash": rpc.call("getblockhash", 1),
        })
        hex_header = rpc.call("getblockheader", genesis_hash, False)
        self.assertEqual(hex_header, genesis.serialize_header().hex())
        self.assertEqual(len(hex_header), 160)
        self.assertEqual(hex_header[8:72], "0" * 64)

        block_hash = m.hash_to_hex(block.hash())
        tip = rpc.call("getblockheader", block_hash)
        self.assertEqual((tip["confirmations"], tip["chainwork"]), (1, "%064x" % (112 * work)))
        self.assertNotIn("nextblockhash", tip)
        parent = rpc.call("getblockheader", tip["previousblockhash"])
        self.assertEqual((parent["confirmations"], parent["nextblockhash"]), (2, block_hash))
        self.assertEqual(rpc.call("getblockheader", block_hash, False), block.serialize_header().hex())

        # A sibling of the tip arrives later and stays stale.
        sibling = mining.block_on(block.prev, 111, block.time + 7, commit=True)
        self.assertEqual(rpc.call("submitblock", sibling.serialize().hex()), "inconclusive")
        stale = rpc.call("getblockheader", m.hash_to_hex(sibling.hash()))
        self.assertEqual((stale["confirmations"], stale["previousblockhash"]), (-1, m.hash_to_hex(block.prev)))
        self.assertNotIn("nextblockhash", stale)
        self.assertEqual(stale["chainwork"], tip["chainwork"])
        self.assertEqual(rpc.call("getblock", m.hash_to_hex(sibling.hash()))["confirmations"], -1)

        # A header without its block.
        child = mining.block_on(block.hash(), 112, block.time + 1, commit=True)
        self.assertIsNone(rpc.call("submitheader", child.serialize_header().hex()))
        child_hash = m.hash_to_hex(child.hash())
        entry = rpc.call("getblockheader", child_hash)
        self.assertEqual((entry["nTx"], entry["confirmations"], entry["height"]), (0, -1, 112))
        self.assertEqual(entry["chainwork"], "%064x" % (113 * work))

        unknown = "11" * 32
        self.assert_rpc_error_table(rpc, [
            (-1, "Block not available (not fully downloaded)", "getblock", child_hash),
            (-1, "Block not available (not fully downloaded)", "getblock", child_hash, 0),
            (-5, "Block not found", "getblock", unknown),
            (-5, "Block not found", "getblock", {"blockhash": unknown, "verbosity": 2}),
            (-8, "blockhash must be of length 64 (not 3, for 'abc')", "getblock", "abc"),
            (-8, "blockhash must be hexadecimal string (not <64 characters>)", "getblock", "zz" * 32),
            (-1, "JSON integer out of range", "getblock", block_hash, 4294967296),
            (-5, "Block not found", "getblockheader", unknown),
            (-5, "Block not found", "getblockheader", {"blockhash": unknown}),
            (-8, "hash must be of length 64 (not 3, for 'abc')", "getblockheader", "abc"),
            (-8, "hash must be of length 64 (not 3, for 'abc')", "getblockheader", {"blockhash": "abc"}),
            (-8, "hash must be hexadecimal string (not <64 characters>)", "getblockheader", "zz" * 32),
            (-3, "Wrong type passed:\n{\n    \"Position 2 (verbose)\": \"JSON value of type number is not of "
                 "expected type bool\"\n}", "getblockheader", block_hash, 1),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("getblock", block_hash, "2")
        self.assertEqual(ctx.exception.code, -3)

        listing = rpc.call("help")
        section = listing.split("== Blockchain ==\n", 1)[1].split("\n\n", 1)[0].splitlines()
        names = [line.split()[0] for line in section]
        for name in ("getblock", "getblockheader", "pruneblockchain", "verifychain"):
            self.assertIn(name, names)
            text = rpc.call("help", name)
            self.assertTrue(text.startswith(name + " "), text[:60])
            self.assertIn("Result", text)
        self.assertIn("Same output as verbosity = 2", rpc.call("help", "getblock"))
        self.assertEqual(node.stop(), 0)

    def test_truncated_undo_file(self):
        node, rpc, block, _, _ = self.chain_with_spend()
        block_hash = m.hash_to_hex(block.hash())
        self.assertEqual(node.stop(), 0)
        # The tip's undo record is the last one written, ahead of the zeros
        # the file is preallocated with (its checksum ends it): cut into it.
        rev = os.path.join(node.netdir, "blocks", "rev00000.dat")
        with open(rev, "r+b") as f:
            used = len(f.read().rstrip(b"\x00"))
            f.truncate(used - 10)
        # The start-up check must not read undo data (level 1).
        node.start(["-checklevel=1"])
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(rpc.call("getblock", block_hash, 0), block.serialize().hex())
        self.assertEqual(rpc.call("getblock", block_hash, 1)["hash"], block_hash)
        self.assert_rpc_error_table(rpc, [
            (-32603, UNDO_ERROR, "getblock", block_hash, 2),
            (-32603, UNDO_ERROR, "getblock", block_hash, 3),
        ])
        self.assertEqual(rpc.call("getblock", m.hash_to_hex(block.prev), 2)["height"], 110)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
