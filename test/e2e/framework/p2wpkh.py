"""A small signer for P2WPKH spends, standard library only: secp256k1
points, ECDSA with RFC 6979 deterministic nonces and low S, DER encoding,
and the segregated-witness version 0 signature hash of SIGHASH_ALL."""

import hashlib
import hmac
import struct

from framework import messages as m

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
SIGHASH_ALL = 1


def _add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        slope = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (slope * slope - a[0] - b[0]) % P
    return x, (slope * (a[0] - x) - a[1]) % P


def point_mul(k, point=G):
    result = None
    while k:
        if k & 1:
            result = _add(result, point)
        point = _add(point, point)
        k >>= 1
    return result


def pubkey(secret):
    """The compressed public key of the secret exponent."""
    x, y = point_mul(secret)
    return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def p2wpkh_script(secret):
    return bytes([0x00, 0x14]) + hash160(pubkey(secret))


def rfc6979_nonce(secret, digest):
    """The deterministic nonce of RFC 6979 section 3.2 with HMAC-SHA256."""
    x = secret.to_bytes(32, "big")
    h = (int.from_bytes(digest, "big") % N).to_bytes(32, "big")
    v, k = b"\x01" * 32, b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        candidate = int.from_bytes(v, "big")
        if 1 <= candidate < N:
            return candidate
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def _der_int(value):
    raw = value.to_bytes(32, "big").lstrip(b"\x00") or b"\x00"
    if raw[0] & 0x80:
        raw = b"\x00" + raw
    return bytes([0x02, len(raw)]) + raw


def sign(secret, digest):
    """A DER signature with low S over the 32-byte digest."""
    z = int.from_bytes(digest, "big")
    k = rfc6979_nonce(secret, digest)
    r = point_mul(k)[0] % N
    s = pow(k, -1, N) * (z + r * secret) % N
    if s > N // 2:
        s = N - s
    body = _der_int(r) + _der_int(s)
    return bytes([0x30, len(body)]) + body


def segwit_v0_sighash(tx, index, script_code, value, hashtype=SIGHASH_ALL):
    """The version 0 witness signature hash of input `index` for SIGHASH_ALL."""
    prevouts = b"".join(i.prevout.serialize() for i in tx.vin)
    sequences = b"".join(struct.pack("<I", i.sequence) for i in tx.vin)
    outputs = b"".join(o.serialize() for o in tx.vout)
    txin = tx.vin[index]
    preimage = (struct.pack("<i", tx.version) + m.sha256d(prevouts) + m.sha256d(sequences)
                + txin.prevout.serialize() + m.ser_bytes(script_code) + struct.pack("<q", value)
                + struct.pack("<I", txin.sequence) + m.sha256d(outputs) + struct.pack("<I", tx.lock_time)
                + struct.pack("<I", hashtype))
    return m.sha256d(preimage)


def sign_p2wpkh_input(tx, index, secret, value):
    """Sets the witness of input `index`, which spends a P2WPKH output of
    `value` pellions locked to `secret`'s key."""
    script_code = bytes([0x76, 0xA9, 0x14]) + hash160(pubkey(secret)) + bytes([0x88, 0xAC])
    digest = segwit_v0_sighash(tx, index, script_code, value)
    tx.vin[index].witness = [sign(secret, digest) + bytes([SIGHASH_ALL]), pubkey(secret)]
