"""The chain and mining commands over JSON-RPC on a regtest node: blocks
mined inside the node to an address the test encodes, the chain queries,
block and header submission with blocks the test peer builds, blocks of
given transactions, block templates with their keys, proposals and long
polls, fee deltas, and the mining information. Each command's failures are
checked in one table of exact codes and texts."""

import hashlib
import json
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import p2p
from framework.node import RpcError
from framework.testcase import NodeTestCase

ADDRESS = mining.P2WSH_TRUE_ADDRESS
# The generator point of secp256k1, compressed: a key every parser accepts.
G_PUBKEY = bytes.fromhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")
RAW_TRUE = "raw(%s)" % mining.P2WSH_TRUE.hex()
MSG_WITNESS_BLOCK = p2p.MSG_BLOCK | p2p.MSG_WITNESS_FLAG
TEMPLATE_KEYS = ["capabilities", "version", "rules", "vbavailable", "vbrequired", "previousblockhash",
                 "transactions", "coinbaseaux", "coinbasevalue", "longpollid", "target", "mintime", "mutable",
                 "noncerange", "sigoplimit", "sizelimit", "weightlimit", "curtime", "bits", "height",
                 "default_witness_commitment"]
TX_KEYS = ["data", "txid", "hash", "depends", "fee", "sigops", "weight"]
SEGWIT = {"rules": ["segwit"]}
INT64_MAX = (1 << 63) - 1


def fetch_blocks(node, hashes):
    """The blocks of `hashes` (display hex) as the node sends them to a
    peer that asks with getdata, in the order asked."""
    peer = p2p.Peer("127.0.0.1", node.p2p_port)
    try:
        peer.handshake()
        wanted = [m.hex_to_hash(h) for h in hashes]
        got = {}
        for start in range(0, len(wanted), 100):
            chunk = wanted[start:start + 100]
            peer.send("getdata", p2p.inv_payload([(MSG_WITNESS_BLOCK, h) for h in chunk]))
            while not all(h in got for h in chunk):
                block = m.Block.from_bytes(peer.wait_for("block"))
                got[block.hash()] = block
        return [got[h] for h in wanted]
    finally:
        peer.close()


def send_transactions(node, txs):
    peer = p2p.Peer("127.0.0.1", node.p2p_port)
    try:
        peer.handshake()
        for tx in txs:
            peer.send_tx(tx)
        # A ping answered after the transactions means they were processed.
        peer.send("ping", b"\x01" * 8)
        while peer.wait_for("pong") != b"\x01" * 8:
            pass
    finally:
        peer.close()


class MiningTestCase(NodeTestCase):
    def assert_rpc_error(self, rpc, code, message, method, *params):
        with self.assertRaises(RpcError) as ctx:
            rpc.call(method, *params)
        self.assertEqual((ctx.exception.code, ctx.exception.message), (code, message), (method, params))

    def assert_rpc_error_table(self, rpc, cases):
        for code, message, method, *params in cases:
            with self.subTest(method=method, params=params):
                self.assert_rpc_error(rpc, code, message, method, *params)

    def mined_node(self, blocks, extra_args=()):
        node = self.started_node(list(extra_args))
        rpc = node.rpc()
        rpc.timeout = 600
        hashes = rpc.call("generatetoaddress", blocks, ADDRESS) if blocks else []
        return node, rpc, hashes

    def mempool_size(self, rpc):
        return rpc.call("getmininginfo")["pooledtx"]

    def wait_for_mempool(self, rpc, size, timeout=60):
        deadline = deadline_after(timeout)
        while self.mempool_size(rpc) != size:
            self.assertLess(time.monotonic(), deadline, "mempool holds %d" % self.mempool_size(rpc))
            time.sleep(0.05)


class GenerationAndChainTest(MiningTestCase):
    def test_generated_chain_is_what_the_queries_and_the_peer_see(self):
        node, rpc, hashes = self.mined_node(200)
        self.assertEqual(len(hashes), 200)
        self.assertEqual(rpc.call("getblockcount"), 200)
        self.assertEqual([rpc.call("getblockhash", h) for h in range(1, 201)], hashes)
        self.assertEqual(rpc.call("getbestblockhash"), hashes[-1])
        self.assertEqual(rpc.call("getblockhash", 0), m.hash_to_hex(m.genesis_block().hash()))

        blocks = fetch_blocks(node, hashes)
        prev = m.genesis_block().hash()
        for height, (block, block_hash) in enumerate(zip(blocks, hashes), start=1):
            self.assertEqual(m.hash_to_hex(block.hash()), block_hash)
            self.assertEqual(block.prev, prev)
            coinbase = block.txs[0]
            self.assertEqual(coinbase.vout[0].script_pubkey, mining.P2WSH_TRUE)
            self.assertEqual(coinbase.vout[0].value, m.block_subsidy(height))
            prev = block.hash()

        # The difficulty of the regtest target.
        # The difficulty of the regtest target: 65535 / 0x7fffff shifted by
        # three bytes; the reply writes its 16 significant digits.
        difficulty = 65535.0 / 0x7FFFFF * 0.00390625 ** 3
        self.assertEqual(repr(difficulty), "4.6565423739069247e-10")
        self.assertEqual(rpc.call("getdifficulty"), float("%.16g" % difficulty))
        self.assertIsNone(rpc.call("syncwithvalidationinterfacequeue"))

        self.assert_rpc_error_table(rpc, [
            (-8, "Block height out of range", "getblockhash", -1),
            (-8, "Block height out of range", "getblockhash", 201),
            (-1, "JSON integer out of range", "getblockhash", 4294967296),
            (-3, "Wrong type passed:\n{\n    \"Position 1 (height)\": \"JSON value of type string is not "
                 "of expected type number\"\n}", "getblockhash", "1"),
        ])
        self.assertEqual(node.stop(), 0)

    def test_generation_errors_budgets_and_help(self):
        node, rpc, _ = self.mined_node(0)
        self.assertEqual(rpc.call("generatetoaddress", 1, ADDRESS, 0), [])
        self.assertEqual(rpc.call("generatetoaddress", 0, ADDRESS), [])
        self.assertEqual(rpc.call("generatetoaddress", -3, ADDRESS), [])
        self.assertEqual(len(rpc.call("generatetoaddress", 2, ADDRESS, -1)), 2)
        self.assertEqual(rpc.call("getblockcount"), 2)
        generate_help = rpc.call("help", "generate")
        self.assert_rpc_error_table(rpc, [
            (-5, "Error: Invalid address", "generatetoaddress", 1, "notanaddress"),
            # An address of another network.
            (-5, "Error: Invalid address", "generatetoaddress", 1,
             mining.segwit_v0_address(mining.P2WSH_TRUE[2:], hrp="qz")),
            (-1, "JSON integer out of range", "generatetoaddress", 1, ADDRESS, 1 << 40),
            (-32601, generate_help, "generate"),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("generatetoaddress", "1", ADDRESS)
        self.assertEqual(ctx.exception.code, -3)

        listing = rpc.call("help")
        section = listing.split("== Mining ==\n", 1)[1].split("\n\n", 1)[0].splitlines()
        self.assertEqual([line.split()[0] for line in section],
                         ["getblocktemplate", "getmininginfo", "getnetworkhashps", "getprioritisedtransactions",
                          "prioritisetransaction", "submitblock", "submitheader"])
        for hidden in ["generatetoaddress", "generatetodescriptor", "generateblock", "generate",
                       "syncwithvalidationinterfacequeue"]:
            self.assertNotIn("\n" + hidden, "\n" + listing)
        self.assertIn("== Blockchain ==", listing)
        self.assertEqual(node.stop(), 0)


    def test_generatetodescriptor(self):
        node, rpc, _ = self.mined_node(0)
        checked = mining.with_descriptor_checksum(RAW_TRUE)
        pk_desc = "pk(%s)" % G_PUBKEY.hex()
        pk_script = m.push_data(G_PUBKEY) + bytes([0xAC])
        hashes = []
        # With and without a checksum, raw() and addr() of one script, and a
        # key descriptor, each paid in the coinbase.
        cases = [(checked, mining.P2WSH_TRUE), (RAW_TRUE, mining.P2WSH_TRUE),
                 (mining.with_descriptor_checksum("addr(%s)" % ADDRESS), mining.P2WSH_TRUE),
                 (pk_desc, pk_script),
                 # combo() of a compressed key gives four scripts; the third,
                 # pay-to-witness-key-hash, is paid.
                 ("combo(%s)" % G_PUBKEY.hex(),
                  bytes([m.OP_0]) + m.push_data(hashlib.new("ripemd160", hashlib.sha256(G_PUBKEY).digest()).digest()))]
        for descriptor, script in cases:
            mined = rpc.call("generatetodescriptor", 2, descriptor)
            self.assertEqual(len(mined), 2)
            for block in fetch_blocks(node, mined):
                self.assertEqual(block.txs[0].vout[0].script_pubkey, script, descriptor)
            hashes += mined
        self.assertEqual(rpc.call("getblockcount"), 2 * len(cases))
        self.assertEqual([rpc.call("getblockhash", h) for h in range(1, len(hashes) + 1)], hashes)
        self.assertEqual(rpc.call("generatetodescriptor", 1, checked, 0), [])
        self.assertEqual(rpc.call("generatetodescriptor", 0, checked), [])

        xpub = mining.regtest_xpub(G_PUBKEY)
        wrong = checked[:-1] + ("q" if checked[-1] != "q" else "p")
        self.assert_rpc_error_table(rpc, [
            (-5, "Provided checksum '%s' does not match computed checksum '%s'" % (wrong[-8:], checked[-8:]),
             "generatetodescriptor", 1, wrong),
            (-5, "'nothing' is not a valid descriptor function", "generatetodescriptor", 1, "nothing"),
            (-5, "Expected 8 character checksum, not 3 characters", "generatetodescriptor", 1, RAW_TRUE + "#abc"),
            (-8, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?",
             "generatetodescriptor", 1, "wpkh(%s/*)" % xpub),
            (-8, "Multipath descriptor not accepted", "generatetodescriptor", 1, "wpkh(%s/<0;1>)" % xpub),
            (-5, "Cannot derive script without private keys", "generatetodescriptor", 1, "wpkh(%s/0h)" % xpub),
            (-1, "JSON integer out of range", "generatetodescriptor", 1, checked, -1),
            (-1, "JSON integer out of range", "generatetodescriptor", 1 << 40, checked),
            # generateblock raises the descriptor's own errors, but not the
            # parser's text.
            (-8, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?",
             "generateblock", "wpkh(%s/*)" % xpub, []),
            (-5, "Error: Invalid address or descriptor", "generateblock", wrong, []),
        ])
        self.assertEqual(rpc.call("getblockcount"), 2 * len(cases))

        # generateblock pays a descriptor's script.
        built = rpc.call("generateblock", pk_desc, [], False)
        block = m.Block.from_bytes(bytes.fromhex(built["hex"]))
        self.assertEqual(block.txs[0].vout[0].script_pubkey, pk_script)
        submitted = rpc.call("generateblock", checked, [])
        self.assertEqual(rpc.call("getbestblockhash"), submitted["hash"])
        self.assertEqual(fetch_blocks(node, [submitted["hash"]])[0].txs[0].vout[0].script_pubkey,
                         mining.P2WSH_TRUE)
        self.assertEqual(node.stop(), 0)


class SubmissionTest(MiningTestCase):
    def test_submitblock_replies(self):
        node, rpc, hashes = self.mined_node(10)
        tip = m.hex_to_hash(hashes[-1])
        # Later than any time the node gave its own blocks.
        now = int(time.time()) + 600

        block = mining.block_on(tip, 11, now)
        self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(block.hash()))
        self.assertEqual(rpc.call("submitblock", block.serialize().hex(), "anything"), "duplicate")

        high_hash = mining.unsolve(mining.block_on(block.hash(), 12, now + 1))
        self.assertEqual(rpc.call("submitblock", high_hash.serialize().hex()), "high-hash")

        bad_root = mining.block_on(block.hash(), 12, now + 2)
        bad_root.merkle_root = b"\x01" * 32
        while int.from_bytes(bad_root.hash(), "little") > m.bits_to_target(bad_root.bits):
            bad_root.nonce += 1
        self.assertEqual(rpc.call("submitblock", bad_root.serialize().hex()), "bad-txnmrklroot")

        # Its first transaction spends an output instead of being a coinbase.
        not_coinbase = mining.spend(b"\x07" * 32, 1000, 0)
        no_coinbase = m.Block(0x20000000, block.hash(), b"\x00" * 32, now + 3, m.REGTEST_BITS, 0,
                              txs=[not_coinbase]).solve()
        self.assertEqual(rpc.call("submitblock", no_coinbase.serialize().hex()), "bad-cb-missing")

        # A sibling of the tip has no more work: stored, not connected.
        side = mining.block_on(tip, 11, now + 4)
        self.assertEqual(rpc.call("submitblock", side.serialize().hex()), "inconclusive")
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(block.hash()))

        # A witness commitment without the coinbase witness: the node fills in
        # the reserved value and accepts the block.
        committed = mining.block_on(block.hash(), 12, now + 5, commit=True)
        self.assertEqual(committed.txs[0].vin[0].witness, [])
        self.assertIsNone(rpc.call("submitblock", committed.serialize().hex()))
        self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(committed.hash()))
        stored = fetch_blocks(node, [m.hash_to_hex(committed.hash())])[0]
        self.assertEqual(stored.txs[0].vin[0].witness, [b"\x00" * 32])

        self.assert_rpc_error_table(rpc, [
            (-22, "Block decode failed", "submitblock", "zz"),
            (-22, "Block decode failed", "submitblock", block.serialize()[:100].hex()),
        ])
        self.assertEqual(node.stop(), 0)

    def test_submitheader(self):
        node, rpc, hashes = self.mined_node(3)
        tip = m.hex_to_hash(hashes[-1])
        # Later than any time the node gave its own blocks.
        now = int(time.time()) + 600
        block = mining.block_on(tip, 4, now)
        header_hex = block.serialize_header().hex()
        self.assertIsNone(rpc.call("submitheader", header_hex))
        # Known already, and with bytes after the header.
        self.assertIsNone(rpc.call("submitheader", header_hex + "00ff"))
        # The header alone does not move the tip.
        self.assertEqual(rpc.call("getblockcount"), 3)

        orphan = mining.block_on(b"\x05" * 32, 5, now)
        high_hash = mining.unsolve(mining.block_on(tip, 4, now + 1))
        self.assert_rpc_error_table(rpc, [
            (-25, "Must submit previous header (%s) first" % m.hash_to_hex(b"\x05" * 32), "submitheader",
             orphan.serialize_header().hex()),
            (-25, "high-hash", "submitheader", high_hash.serialize_header().hex()),
            (-22, "Block header decode failed", "submitheader", header_hex[:150]),
            (-22, "Block header decode failed", "submitheader", "xyz"),
        ])
        self.assertEqual(node.stop(), 0)


class GenerateBlockTest(MiningTestCase):
    def test_generateblock(self):
        node, rpc, hashes = self.mined_node(110)
        blocks = fetch_blocks(node, hashes[:4])
        coinbases = [b.txs[0] for b in blocks]
        in_pool = mining.spend(coinbases[0].txid(), coinbases[0].vout[0].value, 10000)
        send_transactions(node, [in_pool])
        self.wait_for_mempool(rpc, 1)
        raw = mining.spend(coinbases[1].txid(), coinbases[1].vout[0].value, 10000)

        # A raw transaction and a mempool txid land after the coinbase in
        # the order given; the block is not submitted.
        result = rpc.call("generateblock", ADDRESS, [raw.serialize().hex(), m.hash_to_hex(in_pool.txid())], False)
        self.assertEqual(list(result), ["hash", "hex"])
        built = m.Block.from_bytes(bytes.fromhex(result["hex"]))
        self.assertEqual(m.hash_to_hex(built.hash()), result["hash"])
        self.assertEqual([tx.txid() for tx in built.txs[1:]], [raw.txid(), in_pool.txid()])
        self.assertEqual(built.txs[0].vout[0].value, m.block_subsidy(111))
        self.assertEqual(rpc.call("getblockcount"), 110)
        self.assertEqual(rpc.call("submitblock", result["hex"]), None)
        self.assertEqual(rpc.call("getbestblockhash"), result["hash"])

        # A txid and the same transaction as raw hex give the same block.
        third = mining.spend(coinbases[2].txid(), coinbases[2].vout[0].value, 10000)
        send_transactions(node, [third])
        self.wait_for_mempool(rpc, 1)
        by_id = m.Block.from_bytes(bytes.fromhex(
            rpc.call("generateblock", ADDRESS, [m.hash_to_hex(third.txid())], False)["hex"]))
        by_hex = m.Block.from_bytes(bytes.fromhex(
            rpc.call("generateblock", ADDRESS, [third.serialize().hex()], False)["hex"]))
        self.assertEqual([tx.serialize() for tx in by_id.txs], [tx.serialize() for tx in by_hex.txs])

        submitted = rpc.call("generateblock", ADDRESS, [m.hash_to_hex(third.txid())])
        self.assertEqual(list(submitted), ["hash"])
        self.assertEqual(rpc.call("getbestblockhash"), submitted["hash"])
        self.assertEqual(rpc.call("generateblock", ADDRESS, [])["hash"], rpc.call("getbestblockhash"))

        parent = mining.spend(coinbases[3].txid(), coinbases[3].vout[0].value, 10000)
        child = mining.spend(parent.txid(), parent.vout[0].value, 10000)
        missing = "ab" * 32
        with self.assertRaises(RpcError) as ctx:
            rpc.call("generateblock", ADDRESS, [child.serialize().hex(), parent.serialize().hex()])
        self.assertEqual(ctx.exception.code, -25)
        self.assertTrue(ctx.exception.message.startswith("TestBlockValidity failed: "), ctx.exception.message)
        self.assert_rpc_error_table(rpc, [
            (-5, "Transaction <64 characters> not in mempool.", "generateblock", ADDRESS, [missing]),
            (-22, "Transaction decode failed for 00. Make sure the tx has at least one input.",
             "generateblock", ADDRESS, ["00"]),
            (-5, "Error: Invalid address or descriptor", "generateblock", "nothing", []),
        ])
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
