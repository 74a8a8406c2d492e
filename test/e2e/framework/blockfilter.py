"""The basic block filter recomputed in Python: SipHash-2-4, the mapping
of elements into the hash range, the Golomb-Rice coded set and the filter
header chain."""

from framework import messages as m

BASIC_P = 19
BASIC_M = 784931
MASK64 = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK64


def siphash24(k0, k1, data):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(v0, v1, v2, v3, count):
        for _ in range(count):
            v0 = (v0 + v1) & MASK64
            v1 = _rotl(v1, 13) ^ v0
            v0 = _rotl(v0, 32)
            v2 = (v2 + v3) & MASK64
            v3 = _rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK64
            v3 = _rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK64
            v1 = _rotl(v1, 17) ^ v2
            v2 = _rotl(v2, 32)
        return v0, v1, v2, v3

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        word = int.from_bytes(data[i:i + 8], "little")
        v3 ^= word
        v0, v1, v2, v3 = rounds(v0, v1, v2, v3, 2)
        v0 ^= word
    last = (len(data) & 0xFF) << 56 | int.from_bytes(data[len(data) - tail:], "little")
    v3 ^= last
    v0, v1, v2, v3 = rounds(v0, v1, v2, v3, 2)
    v0 ^= last
    v2 ^= 0xFF
    v0, v1, v2, v3 = rounds(v0, v1, v2, v3, 4)
    return v0 ^ v1 ^ v2 ^ v3


def block_elements(block, spent_scripts):
    """Every non-empty output script not starting with OP_RETURN, and
    every non-empty script of a spent coin."""
    elements = set()
    for tx in block.txs:
        for out in tx.vout:
            if out.script_pubkey and out.script_pubkey[0] != m.OP_RETURN:
                elements.add(out.script_pubkey)
    elements.update(s for s in spent_scripts if s)
    return elements


def basic_filter(block_hash, elements):
    """The encoded basic filter of the block `block_hash` (internal byte
    order) over `elements`."""
    k0 = int.from_bytes(block_hash[0:8], "little")
    k1 = int.from_bytes(block_hash[8:16], "little")
    n = len(elements)
    f = n * BASIC_M
    values = sorted((siphash24(k0, k1, e) * f) >> 64 for e in elements)
    bits = []
    previous = 0
    for value in values:
        delta = value - previous
        previous = value
        bits.extend([1] * (delta >> BASIC_P))
        bits.append(0)
        bits.extend((delta >> (BASIC_P - 1 - i)) & 1 for i in range(BASIC_P))
    while len(bits) % 8:
        bits.append(0)
    body = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return m.ser_compact_size(n) + body


def filter_header(encoded, previous_header):
    """The header (internal byte order) after `previous_header`."""
    return m.sha256d(m.sha256d(encoded) + previous_header)
