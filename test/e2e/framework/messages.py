"""The wire format: CompactSize, transactions (with and without witness),
block headers and blocks, merkle roots, compact targets and proof of work,
and the building of regtest blocks."""

import hashlib
import io
import struct

COIN = 100_000_000
# The regtest target: every hash at or below it is valid proof of work.
REGTEST_BITS = 0x207FFFFF
MAX_SIZE = 0x02000000


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def ser_compact_size(n):
    if n < 253:
        return struct.pack("<B", n)
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def deser_compact_size(f):
    first = read_exact(f, 1)[0]
    if first < 253:
        n = first
    elif first == 253:
        n = struct.unpack("<H", read_exact(f, 2))[0]
        if n < 253:
            raise ValueError("non-canonical ReadCompactSize()")
    elif first == 254:
        n = struct.unpack("<I", read_exact(f, 4))[0]
        if n < 0x10000:
            raise ValueError("non-canonical ReadCompactSize()")
    else:
        n = struct.unpack("<Q", read_exact(f, 8))[0]
        if n < 0x100000000:
            raise ValueError("non-canonical ReadCompactSize()")
    if n > MAX_SIZE:
        raise ValueError("ReadCompactSize(): size too large")
    return n


def read_exact(f, n):
    data = f.read(n)
    if len(data) != n:
        raise ValueError("end of data")
    return data


def ser_bytes(b):
    return ser_compact_size(len(b)) + b


def deser_bytes(f):
    return read_exact(f, deser_compact_size(f))


def hash_to_hex(h):
    """The display form of a hash: its bytes reversed."""
    return h[::-1].hex()


def hex_to_hash(text):
    return bytes.fromhex(text)[::-1]


# Scripts -------------------------------------------------------------------

OP_0 = 0x00
OP_1 = 0x51
OP_TRUE = OP_1
OP_RETURN = 0x6A
OP_CHECKSIG = 0xAC


def push_data(b):
    """The shortest push of `b` in a script."""
    n = len(b)
    if n < 0x4C:
        return bytes([n]) + b
    if n <= 0xFF:
        return b"\x4c" + bytes([n]) + b
    if n <= 0xFFFF:
        return b"\x4d" + struct.pack("<H", n) + b
    return b"\x4e" + struct.pack("<I", n) + b


def script_num(n):
    """A script number in its minimal encoding, as pushed data."""
    if n == 0:
        return b""
    neg = n < 0
    v = abs(n)
    out = bytearray()
    while v:
        out.append(v & 0xFF)
        v >>= 8
    if out[-1] & 0x80:
        out.append(0x80 if neg else 0x00)
    elif neg:
        out[-1] |= 0x80
    return bytes(out)


def push_int(n):
    """The push of a small or large integer as the script writer makes it."""
    if n == 0:
        return bytes([OP_0])
    if 1 <= n <= 16:
        return bytes([OP_1 + n - 1])
    if n == -1:
        return b"\x4f"
    return push_data(script_num(n))


# Transactions --------------------------------------------------------------


class OutPoint:
    def __init__(self, txid=b"\x00" * 32, n=0xFFFFFFFF):
        self.txid = txid
        self.n = n

    def serialize(self):
        return self.txid + struct.pack("<I", self.n)

    @classmethod
    def deserialize(cls, f):
        return cls(read_exact(f, 32), struct.unpack("<I", read_exact(f, 4))[0])


class TxIn:
    def __init__(self, prevout=None, script_sig=b"", sequence=0xFFFFFFFF):
        self.prevout = prevout or OutPoint()
        self.script_sig = script_sig
        self.sequence = sequence
        self.witness = []

    def serialize(self):
        return self.prevout.serialize() + ser_bytes(self.script_sig) + struct.pack("<I", self.sequence)

    @classmethod
    def deserialize(cls, f):
        prevout = OutPoint.deserialize(f)
        script = deser_bytes(f)
        seq = struct.unpack("<I", read_exact(f, 4))[0]
        return cls(prevout, script, seq)


class TxOut:
    def __init__(self, value=0, script_pubkey=b""):
        self.value = value
        self.script_pubkey = script_pubkey

    def serialize(self):
        return struct.pack("<q", self.value) + ser_bytes(self.script_pubkey)

    @classmethod
    def deserialize(cls, f):
        value = struct.unpack("<q", read_exact(f, 8))[0]
        return cls(value, deser_bytes(f))


class Transaction:
    def __init__(self, version=2, vin=None, vout=None, lock_time=0):
        self.version = version
        self.vin = vin or []
        self.vout = vout or []
        self.lock_time = lock_time

    def has_witness(self):
        return any(txin.witness for txin in self.vin)

    def serialize(self, with_witness=True):
        """The extended form (marker 0, flag 1, witness stacks after the
        outputs) only when some input carries witness data."""
        witness = with_witness and self.has_witness()
        out = struct.pack("<i", self.version)
        if witness:
            out += b"\x00\x01"
        out += ser_compact_size(len(self.vin)) + b"".join(i.serialize() for i in self.vin)
        out += ser_compact_size(len(self.vout)) + b"".join(o.serialize() for o in self.vout)
        if witness:
            for txin in self.vin:
                out += ser_compact_size(len(txin.witness)) + b"".join(ser_bytes(w) for w in txin.witness)
        return out + struct.pack("<I", self.lock_time)

    @classmethod
    def deserialize(cls, f):
        tx = cls()
        tx.version = struct.unpack("<i", read_exact(f, 4))[0]
        n_in = deser_compact_size(f)
        flags = 0
        if n_in == 0:
            flags = read_exact(f, 1)[0]
            if flags == 0:
                # A transaction without inputs and outputs.
                tx.vout = []
                tx.lock_time = struct.unpack("<I", read_exact(f, 4))[0]
                return tx
            n_in = deser_compact_size(f)
        tx.vin = [TxIn.deserialize(f) for _ in range(n_in)]
        tx.vout = [TxOut.deserialize(f) for _ in range(deser_compact_size(f))]
        if flags & 1:
            for txin in tx.vin:
                txin.witness = [deser_bytes(f) for _ in range(deser_compact_size(f))]
            if not tx.has_witness():
                raise ValueError("Superfluous witness record")
            flags &= ~1
        if flags:
            raise ValueError("Unknown transaction optional data")
        tx.lock_time = struct.unpack("<I", read_exact(f, 4))[0]
        return tx

    def txid(self):
        return sha256d(self.serialize(with_witness=False))

    def wtxid(self):
        return sha256d(self.serialize(with_witness=True))


# Blocks --------------------------------------------------------------------


class BlockHeader:
    SIZE = 80

    def __init__(self, version=1, prev=b"\x00" * 32, merkle_root=b"\x00" * 32, time=0,
                 bits=REGTEST_BITS, nonce=0):
        self.version = version
        self.prev = prev
        self.merkle_root = merkle_root
        self.time = time
        self.bits = bits
        self.nonce = nonce

    def serialize_header(self):
        return (struct.pack("<i", self.version) + self.prev + self.merkle_root
                + struct.pack("<III", self.time, self.bits, self.nonce))

    @classmethod
    def deserialize_header(cls, f):
        version = struct.unpack("<i", read_exact(f, 4))[0]
        prev = read_exact(f, 32)
        root = read_exact(f, 32)
        time, bits, nonce = struct.unpack("<III", read_exact(f, 12))
        return cls(version, prev, root, time, bits, nonce)

    def hash(self):
        return sha256d(self.serialize_header())


class Block(BlockHeader):
    def __init__(self, *args, txs=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.txs = txs or []

    def serialize(self, with_witness=True):
        return (self.serialize_header() + ser_compact_size(len(self.txs))
                + b"".join(tx.serialize(with_witness) for tx in self.txs))

    @classmethod
    def deserialize(cls, f):
        header = BlockHeader.deserialize_header(f)
        block = cls(header.version, header.prev, header.merkle_root, header.time, header.bits, header.nonce)
        block.txs = [Transaction.deserialize(f) for _ in range(deser_compact_size(f))]
        return block

    @classmethod
    def from_bytes(cls, data):
        f = io.BytesIO(data)
        block = cls.deserialize(f)
        if f.read(1):
            raise ValueError("trailing bytes")
        return block

    def compute_merkle_root(self):
        return merkle_root([tx.txid() for tx in self.txs])

    def solve(self):
        """Raises the nonce until the header meets its own target."""
        self.merkle_root = self.compute_merkle_root()
        target = bits_to_target(self.bits)
        while int.from_bytes(self.hash(), "little") > target:
            self.nonce += 1
        return self


def merkle_root(hashes):
    """Pairs of hashes hashed level by level, the last of an odd level
    paired with itself."""
    if not hashes:
        return b"\x00" * 32
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def bits_to_target(bits):
    """The target of a compact form: a 3-byte mantissa and a byte exponent."""
    exponent = bits >> 24
    mantissa = bits & 0x007FFFFF
    if exponent <= 3:
        return mantissa >> (8 * (3 - exponent))
    return mantissa << (8 * (exponent - 3))


def block_work(bits):
    """The expected number of hashes to meet the target: 2^256 / (target+1)."""
    return (1 << 256) // (bits_to_target(bits) + 1)


# Regtest block building ----------------------------------------------------

GENESIS_TEXT = b"The Vornalith Ledger 02/Feb/2011 Harbour council votes to rebuild the old tide mill"
GENESIS_KEY = bytes.fromhex("04acbba2da09fac66e86799aea04c4a68af571c360dc571e5f3c4c5eecd6"
                            "f424c0e6daf34a84e99ff43038b9aaf36e889bfa2239a68ebcdf1a"
                            "551149ad06cb88be")
REGTEST_GENESIS_TIME = 1296688602
REGTEST_GENESIS_NONCE = 2
REGTEST_MESSAGE_START = bytes.fromhex("fabfb5da")
REGTEST_HALVING_INTERVAL = 150


def genesis_block(time=REGTEST_GENESIS_TIME, nonce=REGTEST_GENESIS_NONCE, bits=REGTEST_BITS):
    """The regtest genesis block built from its fields: a coinbase whose
    script pushes 0x1d00ffff, 4 and the text, paying 50 coins to the key."""
    script_sig = push_data(bytes([0xFF, 0xFF, 0x00, 0x1D])) + push_data(b"\x04") + push_data(GENESIS_TEXT)
    coinbase = Transaction(version=1, vin=[TxIn(OutPoint(), script_sig)],
                           vout=[TxOut(50 * COIN, push_data(GENESIS_KEY) + bytes([OP_CHECKSIG]))])
    block = Block(1, b"\x00" * 32, b"\x00" * 32, time, bits, nonce, txs=[coinbase])
    block.merkle_root = block.compute_merkle_root()
    return block


def block_subsidy(height, halving_interval=REGTEST_HALVING_INTERVAL):
    halvings = height // halving_interval
    if halvings >= 64:
        return 0
    return (50 * COIN) >> halvings


def coinbase_transaction(height, script_pubkey=bytes([OP_TRUE]), value=None, extra=b""):
    """A coinbase whose script begins with the block height, as the rules
    demand from height 1 on."""
    script_sig = push_int(height) + extra
    if len(script_sig) < 2:
        # A coinbase script needs at least two bytes.
        script_sig += push_data(b"\x00")
    value = block_subsidy(height) if value is None else value
    return Transaction(version=2, vin=[TxIn(OutPoint(), script_sig, 0xFFFFFFFF)],
                       vout=[TxOut(value, script_pubkey)])


def build_block(prev_hash, height, time, txs=(), version=0x20000000, bits=REGTEST_BITS):
    """A solved block on `prev_hash` with a coinbase and `txs` (no witness
    data, so no witness commitment is needed)."""
    block = Block(version, prev_hash, b"\x00" * 32, time, bits, 0,
                  txs=[coinbase_transaction(height)] + list(txs))
    return block.solve()


def build_chain(tip_hash, tip_height, tip_time, count):
    """`count` blocks on the given tip, each one second after the last."""
    blocks = []
    for i in range(count):
        block = build_block(tip_hash, tip_height + 1 + i, tip_time + 1 + i)
        blocks.append(block)
        tip_hash = block.hash()
    return blocks
