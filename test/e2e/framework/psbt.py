"""A reader and writer of partially signed transactions of the tests' own,
written from the published format (magic, global map, one map per input and
per output, versions 0 and 2): records are kept as raw key and value bytes,
and the fields the tests look at are decoded on request."""

import base64
import io

from . import messages as m

MAGIC = b"psbt\xff"

GLOBAL_UNSIGNED_TX = 0x00
GLOBAL_TX_VERSION = 0x02
GLOBAL_INPUT_COUNT = 0x04
GLOBAL_OUTPUT_COUNT = 0x05
GLOBAL_VERSION = 0xFB
IN_WITNESS_UTXO = 0x01
IN_PARTIAL_SIG = 0x02
IN_WITNESS_SCRIPT = 0x05
IN_FINAL_SCRIPTSIG = 0x07
IN_FINAL_SCRIPTWITNESS = 0x08
IN_MUSIG2_PUB_NONCE = 0x1B
IN_MUSIG2_PARTIAL_SIG = 0x1C


class FormatError(Exception):
    pass


def _key_type(key):
    """The compact-size type at the start of a key."""
    return m.deser_compact_size(io.BytesIO(key))


def _read_map(f):
    """The records of one map as a list of (key, value), up to the
    separator; repeated keys are an error."""
    records, seen = [], set()
    while True:
        try:
            key = m.deser_bytes(f)
        except Exception as e:
            raise FormatError("map ends before its separator") from e
        if not key:
            return records
        if key in seen:
            raise FormatError("duplicate key " + key.hex())
        seen.add(key)
        records.append((key, m.deser_bytes(f)))


def _write_map(records):
    return b"".join(m.ser_bytes(k) + m.ser_bytes(v) for k, v in records) + b"\x00"


class Psbt:
    def __init__(self, global_map, inputs, outputs):
        self.global_map = global_map
        self.inputs = inputs
        self.outputs = outputs

    def global_value(self, key_type):
        return _first(self.global_map, key_type)

    def version(self):
        value = self.global_value(GLOBAL_VERSION)
        return 0 if value is None else int.from_bytes(value, "little")

    def unsigned_tx(self):
        return m.Transaction.deserialize(io.BytesIO(self.global_value(GLOBAL_UNSIGNED_TX)))

    def serialize(self):
        return MAGIC + _write_map(self.global_map) + b"".join(_write_map(r) for r in self.inputs + self.outputs)

    def to_base64(self):
        return base64.b64encode(self.serialize()).decode()


def _first(records, key_type):
    for key, value in records:
        if _key_type(key) == key_type:
            return value
    return None


def records_of_type(records, key_type):
    return [(k, v) for k, v in records if _key_type(k) == key_type]


def parse(data):
    """A whole PSBT from its bytes; nothing may follow it."""
    f = io.BytesIO(data)
    if f.read(5) != MAGIC:
        raise FormatError("bad magic")
    global_map = _read_map(f)
    psbt = Psbt(global_map, [], [])
    if psbt.version() == 2:
        inputs = m.deser_compact_size(io.BytesIO(psbt.global_value(GLOBAL_INPUT_COUNT)))
        outputs = m.deser_compact_size(io.BytesIO(psbt.global_value(GLOBAL_OUTPUT_COUNT)))
    elif psbt.version() == 0:
        tx = psbt.unsigned_tx()
        if any(txin.script_sig for txin in tx.vin):
            raise FormatError("unsigned transaction with a script")
        inputs, outputs = len(tx.vin), len(tx.vout)
    else:
        raise FormatError("unsupported version")
    psbt.inputs = [_read_map(f) for _ in range(inputs)]
    psbt.outputs = [_read_map(f) for _ in range(outputs)]
    if f.read(1):
        raise FormatError("extra data")
    return psbt


def from_base64(text):
    return parse(base64.b64decode(text, validate=True))


def create_v0(tx, input_records):
    """A version 0 PSBT of the unsigned transaction `tx` with the given
    records per input and empty output maps."""
    unsigned = m.Transaction(tx.version, [m.TxIn(i.prevout, b"", i.sequence) for i in tx.vin], tx.vout,
                             tx.lock_time)
    global_map = [(bytes([GLOBAL_UNSIGNED_TX]), unsigned.serialize(with_witness=False))]
    return Psbt(global_map, [list(r) for r in input_records], [[] for _ in tx.vout])


def witness_utxo_record(value, script_pubkey):
    return (bytes([IN_WITNESS_UTXO]), m.TxOut(value, script_pubkey).serialize())


def final_witness(records):
    """The final witness stack of an input, or None."""
    value = _first(records, IN_FINAL_SCRIPTWITNESS)
    if value is None:
        return None
    f = io.BytesIO(value)
    return [m.deser_bytes(f) for _ in range(m.deser_compact_size(f))]
