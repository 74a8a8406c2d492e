"""Blocks and transactions for the ZeroMQ tests, built by the tests' peer:
coinbases paying to outputs that anyone can spend, either without witness
data (pay-to-script-hash of OP_TRUE) or with it (pay-to-witness-script-hash
of OP_TRUE), and the node's block files read back."""

import hashlib
import os
import struct

from framework import messages as m

TRUE_SCRIPT = bytes([m.OP_TRUE])
P2SH_TRUE = (bytes([0xA9]) + m.push_data(hashlib.new("ripemd160", hashlib.sha256(TRUE_SCRIPT).digest()).digest())
             + bytes([0x87]))
P2WSH_TRUE = bytes([m.OP_0]) + m.push_data(hashlib.sha256(TRUE_SCRIPT).digest())
RBF_SEQUENCE = 0xFFFFFFFD
# A redeem script that drops three items first: its spends carry up to
# three 520-byte pushes of padding, large transactions that are cheap to
# check.
PADDED_SCRIPT = bytes([0x6D, 0x75, m.OP_TRUE])  # OP_2DROP OP_DROP OP_TRUE
P2SH_PADDED = (bytes([0xA9])
               + m.push_data(hashlib.new("ripemd160", hashlib.sha256(PADDED_SCRIPT).digest()).digest())
               + bytes([0x87]))


def chain(tip_hash, tip_height, start_time, count, script=P2SH_TRUE, txs_at=None):
    """`count` blocks on the tip, one second apart from `start_time` on,
    whose coinbases pay to `script`; `txs_at` maps a height to the further
    transactions of that block."""
    blocks = []
    for i in range(count):
        height = tip_height + 1 + i
        extra = (txs_at or {}).get(height, [])
        block = m.Block(0x20000000, tip_hash, b"\x00" * 32, start_time + i, m.REGTEST_BITS, 0,
                        txs=[m.coinbase_transaction(height, script)] + list(extra))
        blocks.append(block.solve())
        tip_hash = blocks[-1].hash()
    return blocks


def spend_p2sh(prev_txid, prev_value, fee, n=0, sequence=RBF_SEQUENCE, outputs=1):
    """A transaction without witness data spending a P2SH_TRUE output to
    `outputs` equal P2SH_TRUE outputs."""
    txin = m.TxIn(m.OutPoint(prev_txid, n), m.push_data(TRUE_SCRIPT), sequence)
    each = (prev_value - fee) // outputs
    return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(each, P2SH_TRUE) for _ in range(outputs)])


def spend_padded(prev_txid, prev_value, fee, n=0, padding=1500):
    """A transaction without witness data spending a P2SH_PADDED output to
    one, with `padding` bytes of pushes in its input script."""
    sizes = [min(520, padding - 520 * i) for i in range(3)]
    script_sig = b"".join(m.push_data(b"\x5a" * max(size, 1)) for size in sizes) + m.push_data(PADDED_SCRIPT)
    txin = m.TxIn(m.OutPoint(prev_txid, n), script_sig, RBF_SEQUENCE)
    return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(prev_value - fee, P2SH_PADDED)])


def spend_p2wsh(prev_txid, prev_value, fee, n=0):
    """A transaction with witness data spending a P2WSH_TRUE output."""
    txin = m.TxIn(m.OutPoint(prev_txid, n), b"", RBF_SEQUENCE)
    txin.witness = [TRUE_SCRIPT]
    return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(prev_value - fee, P2WSH_TRUE)])


def stored_blocks(node):
    """Every block record of the node's first block file, by block hash
    (the node must run with -blocksxor=0, so that the file is plain)."""
    path = os.path.join(node.netdir, "blocks", "blk00000.dat")
    with open(path, "rb") as f:
        data = f.read()
    blocks = {}
    offset = 0
    while offset + 8 <= len(data) and data[offset:offset + 4] == m.REGTEST_MESSAGE_START:
        size = struct.unpack("<I", data[offset + 4:offset + 8])[0]
        record = data[offset + 8:offset + 8 + size]
        blocks[m.sha256d(record[:80])] = record
        offset += 8 + size
    return blocks
