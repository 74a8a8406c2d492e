"""Addresses and keys computed by the tests themselves: Base58Check,
Bech32 and Bech32m with an error locator of their own, the network
prefixes, hash160, secp256k1 point arithmetic and public derivation of
extended keys."""

import hashlib
import hmac

# Prefixes: key hash, script hash, Bech32 prefix, extended public key version.
REGTEST = {"pkh": 111, "sh": 196, "hrp": "zqnt", "xpub": bytes.fromhex("043587cf")}
MAIN = {"pkh": 60, "sh": 122, "hrp": "qmtx", "xpub": bytes.fromhex("0488b21e")}


def sha256(data):
    return hashlib.sha256(data).digest()


def hash160(data):
    return hashlib.new("ripemd160", sha256(data)).digest()


# ---- Base58Check ------------------------------------------------------------

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58check_encode(payload):
    data = payload + sha256(sha256(payload))[:4]
    number = int.from_bytes(data, "big")
    text = ""
    while number:
        number, rest = divmod(number, 58)
        text = B58[rest] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def b58check_decode(text):
    number = 0
    for ch in text:
        number = number * 58 + B58.index(ch)
    body = number.to_bytes((number.bit_length() + 7) // 8, "big")
    data = b"\0" * (len(text) - len(text.lstrip("1"))) + body
    payload, check = data[:-4], data[-4:]
    if sha256(sha256(payload))[:4] != check:
        raise ValueError("bad Base58 checksum")
    return payload


def pkh_address(pubkey, net=REGTEST):
    return b58check_encode(bytes([net["pkh"]]) + hash160(pubkey))


def sh_address(script, net=REGTEST):
    return b58check_encode(bytes([net["sh"]]) + hash160(script))


# ---- Bech32 and Bech32m -----------------------------------------------------

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
BECH32_CONST = 1
BECH32M_CONST = 0x2BC830A3
_GEN = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]


def polymod(values, chk=1):
    for value in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            if (top >> i) & 1:
                chk ^= _GEN[i]
    return chk


def hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def convert_bits(data, from_bits, to_bits, pad=True):
    acc, bits, out = 0, 0, []
    for value in data:
        acc = (acc << from_bits) | value
        bits += from_bits
        while bits >= to_bits:
            bits -= to_bits
            out.append((acc >> bits) & ((1 << to_bits) - 1))
    if pad and bits:
        out.append((acc << (to_bits - bits)) & ((1 << to_bits) - 1))
    return out


def bech32_encode(hrp, data, const):
    chk = polymod(hrp_expand(hrp) + data + [0] * 6) ^ const
    return hrp + "1" + "".join(CHARSET[d] for d in data + [(chk >> 5 * (5 - i)) & 31 for i in range(6)])


def segwit_address(version, program, net=REGTEST, const=None):
    """The address of a witness program; Bech32 for version 0, Bech32m
    otherwise unless `const` says which checksum to use."""
    if const is None:
        const = BECH32_CONST if version == 0 else BECH32M_CONST
    return bech32_encode(net["hrp"], [version] + convert_bits(program, 8, 5), const)


def witness_script(version, program):
    op = 0 if version == 0 else 0x50 + version
    return bytes([op, len(program)]) + program


def _error_term(length, index, value):
    """The change of the residue when `value` is added at data position
    `index` of `length` data values (the checksum values included)."""
    values = [0] * length
    values[index] = value
    return polymod(values, chk=0)


def locate_bech32_errors(text):
    """Positions (in `text`) of one or two substituted characters that
    explain a bad checksum, by trying every such substitution; the
    encoding with the fewer positions wins, Bech32 on a tie."""
    sep = text.rfind("1")
    hrp = text[:sep].lower()
    data = [CHARSET.index(c) for c in text[sep + 1:].lower()]
    residue = polymod(hrp_expand(hrp) + data)
    n = len(data)
    terms = {}
    for index in range(n):
        for value in range(1, 32):
            terms.setdefault(_error_term(n, index, value), []).append(index)
    best = []
    for const in (BECH32_CONST, BECH32M_CONST):
        r = residue ^ const
        if r == 0:
            return []
        found = sorted(set(terms.get(r, [])))
        if len(found) != 1:
            pairs = set()
            for index in range(n):
                for value in range(1, 32):
                    for other in terms.get(r ^ _error_term(n, index, value), []):
                        if other != index:
                            pairs.add(tuple(sorted((index, other))))
            found = list(pairs.pop()) if len(pairs) == 1 else []
        # Data position i sits at text position sep + 1 + i.
        found = sorted(sep + 1 + i for i in found)
        if not best or (found and len(found) < len(best)):
            best = found
    return best


# ---- secp256k1 and extended keys ---------------------------------------------

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def point_mul(k, point=G):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def compress(point):
    return bytes([2 + (point[1] & 1)]) + point[0].to_bytes(32, "big")


def uncompress(point):
    return b"\x04" + point[0].to_bytes(32, "big") + point[1].to_bytes(32, "big")


def decompress(key):
    x = int.from_bytes(key[1:33], "big")
    y = pow((x * x * x + 7) % P, (P + 1) // 4, P)
    if y & 1 != key[0] & 1:
        y = P - y
    return (x, y)


def pubkey_of(secret, compressed=True):
    point = point_mul(secret)
    return compress(point) if compressed else uncompress(point)


class ExtPub:
    """An extended public key: depth, parent fingerprint, child number,
    chain code and compressed key."""

    def __init__(self, depth, parent, child, chain_code, key):
        self.depth, self.parent, self.child = depth, parent, child
        self.chain_code, self.key = chain_code, key

    @classmethod
    def parse(cls, text):
        data = b58check_decode(text)
        assert len(data) == 78, len(data)
        return cls(data[4], data[5:9], int.from_bytes(data[9:13], "big"), data[13:45], data[45:])

    def encode(self, net=REGTEST):
        return b58check_encode(net["xpub"] + bytes([self.depth]) + self.parent + self.child.to_bytes(4, "big")
                               + self.chain_code + self.key)

    def derive(self, index):
        """Public child derivation (unhardened `index` only)."""
        assert index < 0x80000000
        mac = hmac.new(self.chain_code, self.key + index.to_bytes(4, "big"), hashlib.sha512).digest()
        tweak = int.from_bytes(mac[:32], "big")
        point = point_add(point_mul(tweak), decompress(self.key))
        return ExtPub(self.depth + 1, hash160(self.key)[:4], index, mac[32:], compress(point))

    def derive_path(self, path):
        key = self
        for index in path:
            key = key.derive(index)
        return key
