"""What the mining tests share: the regtest address of a pay-to-witness-
script-hash output that OP_TRUE spends (encoded here with Bech32), blocks
with a witness commitment, and spends of such outputs."""

import hashlib

from . import addresses
from . import messages as m

REGTEST_HRP = "zqnt"
WITNESS_SCRIPT = bytes([m.OP_TRUE])
P2WSH_TRUE = bytes([m.OP_0]) + m.push_data(hashlib.sha256(WITNESS_SCRIPT).digest())


def segwit_v0_address(program, hrp=REGTEST_HRP):
    """The Bech32 address of a version 0 witness program."""
    return addresses.segwit_address(0, program, {"hrp": hrp})


P2WSH_TRUE_ADDRESS = segwit_v0_address(P2WSH_TRUE[2:])


def spend(prev_txid, prev_value, fee, n=0, outputs=1):
    """A transaction spending output `n` of `prev_txid` into `outputs`
    equal P2WSH_TRUE outputs."""
    txin = m.TxIn(m.OutPoint(prev_txid, n), b"", 0xFFFFFFFD)
    txin.witness = [WITNESS_SCRIPT]
    value = (prev_value - fee) // outputs
    return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(value, P2WSH_TRUE) for _ in range(outputs)])


def witness_commitment_script(txs):
    """The commitment output script over the witness ids of `txs` (the
    coinbase counted as zero) with the all-zero reserved value."""
    wtxids = [b"\x00" * 32] + [tx.wtxid() for tx in txs[1:]]
    commitment = m.sha256d(m.merkle_root(wtxids) + b"\x00" * 32)
    return bytes([m.OP_RETURN, 0x24, 0xAA, 0x21, 0xA9, 0xED]) + commitment


def block_on(prev_hash, height, time, txs=(), commit=False, coinbase_value=None, payee=P2WSH_TRUE):
    """A solved block on `prev_hash` whose coinbase pays `payee` (an output
    script); with `commit` the coinbase carries a witness commitment but no
    witness of its own."""
    coinbase = m.coinbase_transaction(height, payee, coinbase_value)
    block = m.Block(0x20000000, prev_hash, b"\x00" * 32, time, m.REGTEST_BITS, 0, txs=[coinbase] + list(txs))
    if commit:
        coinbase.vout.append(m.TxOut(0, witness_commitment_script(block.txs)))
    return block.solve()


def chain_paying(prev_hash, height, start_time, payees):
    """Solved blocks on `prev_hash` (the block at `height`), one for each
    output script of `payees`, whose coinbase pays that script; block i
    is at height `height` + 1 + i with time `start_time` + i."""
    blocks = []
    for i, payee in enumerate(payees):
        block = block_on(prev_hash, height + 1 + i, start_time + i, payee=payee)
        blocks.append(block)
        prev_hash = block.hash()
    return blocks


def unsolve(block):
    """Moves the nonce on until the header misses its target."""
    target = m.bits_to_target(block.bits)
    while int.from_bytes(block.hash(), "little") <= target:
        block.nonce += 1
    return block


_DESC_INPUT_CHARSET = ("0123456789()[],'/*abcdefgh@:$%{}"
                       "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
                       "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ")


def _desc_polymod(state, symbol):
    top = state >> 35
    state = ((state & 0x7FFFFFFFF) << 5) ^ symbol
    for i, gen in enumerate([0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD]):
        if (top >> i) & 1:
            state ^= gen
    return state


def with_descriptor_checksum(text):
    """`text` followed by '#' and its eight-character descriptor checksum."""
    state, groups = 1, []
    for ch in text:
        pos = _DESC_INPUT_CHARSET.index(ch)
        state = _desc_polymod(state, pos & 31)
        groups.append(pos >> 5)
        if len(groups) == 3:
            state = _desc_polymod(state, groups[0] * 9 + groups[1] * 3 + groups[2])
            groups = []
    if groups:
        group = 0
        for g in groups:
            group = group * 3 + g
        state = _desc_polymod(state, group)
    for _ in range(8):
        state = _desc_polymod(state, 0)
    state ^= 1
    return text + "#" + "".join(addresses.CHARSET[(state >> (5 * (7 - i))) & 31] for i in range(8))


def base58check(payload):
    return addresses.b58check_encode(payload)


def regtest_xpub(pubkey, chain_code=b"\x01" * 32):
    """A depth-0 extended public key of the test networks over `pubkey`."""
    return base58check(bytes([0x04, 0x35, 0x87, 0xCF, 0]) + b"\0" * 8 + chain_code + pubkey)
