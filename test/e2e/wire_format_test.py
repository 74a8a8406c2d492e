"""The test peer's wire format against the node's own code: the regtest
genesis block the peer builds from its fields must be byte for byte the one
of the node's chain parameters, and blocks the peer builds must pass the
node's context-free block checks. Message framing refuses what the
transport refuses."""

import os
import struct
import subprocess
import unittest

from framework import messages as m
from framework import p2p


def block_tool(*args, stdin=None):
    tool = os.environ.get("BLOCK_TOOL")
    if not tool:
        raise RuntimeError("BLOCK_TOOL must name the block tool program")
    result = subprocess.run([tool] + list(args), input=stdin, capture_output=True, text=True, timeout=120,
                            check=True)
    return result.stdout


class GenesisCrossCheck(unittest.TestCase):
    def test_genesis_matches_the_node(self):
        node_hash, node_hex, node_magic = block_tool("genesis").split()
        genesis = m.genesis_block()
        self.assertEqual(genesis.serialize().hex(), node_hex)
        self.assertEqual(m.hash_to_hex(genesis.hash()), node_hash)
        self.assertEqual(m.REGTEST_MESSAGE_START.hex(), node_magic)
        # The fields the node chose meet the regtest target.
        self.assertLessEqual(int.from_bytes(genesis.hash(), "little"), m.bits_to_target(m.REGTEST_BITS))
        # Reading the node's bytes gives the same block again.
        again = m.Block.from_bytes(bytes.fromhex(node_hex))
        self.assertEqual(again.serialize().hex(), node_hex)
        self.assertEqual(again.compute_merkle_root(), genesis.merkle_root)


class BuiltBlocksPassTheNodeChecks(unittest.TestCase):
    def test_chain_of_blocks(self):
        genesis = m.genesis_block()
        chain = m.build_chain(genesis.hash(), 0, genesis.time, 20)
        spend = m.Transaction(vin=[m.TxIn(m.OutPoint(chain[0].txs[0].txid(), 0), b"")],
                              vout=[m.TxOut(m.COIN, bytes([m.OP_TRUE]))])
        with_tx = m.build_block(chain[-1].hash(), 21, chain[-1].time + 1, txs=[spend])
        blocks = chain + [with_tx]
        lines = block_tool("check", stdin="".join(b.serialize().hex() + "\n" for b in blocks)).splitlines()
        self.assertEqual(lines, ["%s ok" % m.hash_to_hex(b.hash()) for b in blocks])

    def test_faults_are_seen_by_the_node(self):
        genesis = m.genesis_block()
        good = m.build_block(genesis.hash(), 1, genesis.time + 1)

        bad_root = m.build_block(genesis.hash(), 1, genesis.time + 1)
        bad_root.merkle_root = b"\x01" * 32
        # Find a nonce that meets the target with the wrong root, so that
        # only the root is at fault.
        target = m.bits_to_target(bad_root.bits)
        while int.from_bytes(bad_root.hash(), "little") > target:
            bad_root.nonce += 1

        no_work = m.build_block(genesis.hash(), 1, genesis.time + 1)
        while int.from_bytes(no_work.hash(), "little") <= target:
            no_work.nonce += 1

        two_coinbases = m.Block(0x20000000, genesis.hash(), b"\x00" * 32, genesis.time + 1, m.REGTEST_BITS, 0,
                                txs=[m.coinbase_transaction(1), m.coinbase_transaction(1, extra=b"\x51")])
        two_coinbases.solve()

        lines = block_tool("check", stdin="".join(b.serialize().hex() + "\n"
                                                   for b in (good, bad_root, no_work, two_coinbases)))
        results = [line.split(" ", 1)[1] for line in lines.splitlines()]
        self.assertEqual(results[0], "ok")
        self.assertEqual(results[1], "bad-txnmrklroot")
        self.assertEqual(results[2], "high-hash")
        self.assertEqual(results[3], "bad-cb-multiple")


class Serialization(unittest.TestCase):
    def test_compact_size_round_trip_and_canonical_form(self):
        import io
        for n in (0, 252, 253, 0xFFFF, 0x10000, 0xFFFFFFFF, 0x100000000):
            data = m.ser_compact_size(n)
            if n <= m.MAX_SIZE:
                self.assertEqual(m.deser_compact_size(io.BytesIO(data)), n)
            else:
                with self.assertRaises(ValueError):
                    m.deser_compact_size(io.BytesIO(data))
        for non_canonical in (b"\xfd\xfc\x00", b"\xfe\xff\xff\x00\x00", b"\xff" + struct.pack("<Q", 1)):
            with self.assertRaises(ValueError):
                m.deser_compact_size(io.BytesIO(non_canonical))

    def test_witness_transaction_round_trip(self):
        tx = m.Transaction(vin=[m.TxIn(m.OutPoint(b"\x07" * 32, 3), b"", 0xFFFFFFFD)],
                           vout=[m.TxOut(1234, b"\x00\x14" + b"\x11" * 20)], lock_time=99)
        tx.vin[0].witness = [b"\x30" * 71, b"\x02" * 33]
        data = tx.serialize()
        self.assertEqual(data[4:6], b"\x00\x01")
        back = m.Transaction.deserialize(__import__("io").BytesIO(data))
        self.assertEqual(back.serialize(), data)
        self.assertEqual(back.txid(), m.sha256d(tx.serialize(with_witness=False)))
        self.assertNotEqual(back.txid(), back.wtxid())


class Framing(unittest.TestCase):
    def test_round_trip_and_partial_input(self):
        data = p2p.frame("ping", struct.pack("<Q", 7)) + p2p.frame("verack", b"")
        msgs, rest = p2p.unframe(data[:-3])
        self.assertEqual(msgs, [("ping", struct.pack("<Q", 7))])
        self.assertEqual(rest, data[32:-3])
        msgs, rest = p2p.unframe(data)
        self.assertEqual([name for name, _ in msgs], ["ping", "verack"])
        self.assertEqual(rest, b"")

    def test_refusals(self):
        good = p2p.frame("headers", b"\x00")
        cases = {
            "wrong message start": b"\x00\x01\x02\x03" + good[4:],
            "checksum mismatch": good[:20] + bytes([good[20] ^ 1]) + good[21:],
            "malformed message type": good[:4] + b"head\x00ers\x00\x00\x00\x00" + good[16:],
            "oversized payload": good[:16] + struct.pack("<I", p2p.MAX_PAYLOAD + 1) + good[20:],
        }
        for reason, data in cases.items():
            with self.subTest(reason):
                with self.assertRaisesRegex(p2p.FramingError, reason):
                    p2p.unframe(data)

    def test_version_payload_round_trip(self):
        payload = p2p.version_payload(nonce=0xABCDEF, start_height=42, relay=False, timestamp=1700000000)
        fields = p2p.parse_version(payload)
        self.assertEqual((fields["version"], fields["nonce"], fields["start_height"], fields["relay"],
                          fields["user_agent"], fields["timestamp"]),
                         (70017, 0xABCDEF, 42, False, b"/e2e-peer:0.1/", 1700000000))
        # Without the optional tail the defaults apply.
        short = p2p.parse_version(payload[:46])
        self.assertEqual((short["nonce"], short["start_height"], short["relay"]), (1, -1, True))

    def test_headers_payload(self):
        chain = m.build_chain(m.genesis_block().hash(), 0, m.REGTEST_GENESIS_TIME, 3)
        back = p2p.parse_headers(p2p.headers_payload(chain))
        self.assertEqual([h.hash() for h in back], [b.hash() for b in chain])


if __name__ == "__main__":
    unittest.main()
