#!/usr/bin/env python3
"""A signing device for the external-signer manager tests, standard library
only. Its keys are derived from the first extended-key test-vector seed with
the node's master-key text; it answers "enumerate", "getdescriptors",
"displayaddress" and "signtx" (version 0 PSBTs, version 0 key-hash inputs
whose key origin carries its fingerprint).

Arguments before the node's own ones set it up:
  --mode=<m>            how it misbehaves (see the end of the file)
  --hrp=<text>          the network's address prefix
  --xpub-version=<hex>  the network's extended public key version bytes
  --started=<file>      written when "signtx" starts
"""
import base64
import hashlib
import hmac
import json
import re
import sys
import time

SEED = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
MASTER_KEY_TEXT = b"Zarnock seed"

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
HARDENED = 0x80000000


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        slope = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (slope * slope - a[0] - b[0]) % P
    return (x, (slope * (a[0] - x) - a[1]) % P)


def point_mul(k, point=G):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def pubkey_bytes(secret):
    point = point_mul(secret)
    return bytes([2 + (point[1] & 1)]) + point[0].to_bytes(32, "big")


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def master_key():
    digest = hmac.new(MASTER_KEY_TEXT, SEED, hashlib.sha512).digest()
    return int.from_bytes(digest[:32], "big"), digest[32:]


def child(secret, chaincode, index):
    if index >= HARDENED:
        data = b"\0" + secret.to_bytes(32, "big")
    else:
        data = pubkey_bytes(secret)
    digest = hmac.new(chaincode, data + index.to_bytes(4, "big"), hashlib.sha512).digest()
    return (int.from_bytes(digest[:32], "big") + secret) % N, digest[32:]


def derive(path):
    secret, chaincode = master_key()
    for index in path:
        secret, chaincode = child(secret, chaincode, index)
    return secret, chaincode


def fingerprint():
    return hash160(pubkey_bytes(master_key()[0]))[:4].hex()


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58check(data):
    data += sha256d(data)[:4]
    number = int.from_bytes(data, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = B58[digit] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def xpub(path, version):
    secret, chaincode = derive(path)
    parent = hash160(pubkey_bytes(derive(path[:-1])[0]))[:4]
    data = (version + bytes([len(path)]) + parent + path[-1].to_bytes(4, "big") + chaincode +
            pubkey_bytes(secret))
    return base58check(data)


BECH32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    generators = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    check = 1
    for value in values:
        top = check >> 25
        check = (check & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            check ^= generators[i] if (top >> i) & 1 else 0
    return check


def segwit_v0_address(hrp, program):
    bits, acc, data = 0, 0, [0]
    for byte in program:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = bech32_polymod(expanded + data + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH32[d] for d in data + checksum)


def parse_path(text):
    path = []
    for step in filter(None, text.split("/")):
        hardened = step[-1] in "h'"
        path.append(int(step.rstrip("h'")) + (HARDENED if hardened else 0))
    return path


def compact_size(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    return b"\xfe" + n.to_bytes(4, "little")


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        if len(chunk) != n:
            raise ValueError("truncated")
        self.pos += n
        return chunk

    def compact(self):
        first = self.take(1)[0]
        if first < 0xFD:
            return first
        return int.from_bytes(self.take({0xFD: 2, 0xFE: 4, 0xFF: 8}[first]), "little")

    def sized(self):
        return self.take(self.compact())


def read_map(reader):
    pairs = []
    while True:
        key = reader.sized()
        if not key:
            return pairs
        pairs.append((key, reader.sized()))


def write_map(pairs):
    return b"".join(compact_size(len(k)) + k + compact_size(len(v)) + v for k, v in pairs) + b"\0"


def parse_unsigned_tx(raw):
    reader = Reader(raw)
    version = reader.take(4)
    inputs = [(reader.take(36), reader.sized(), reader.take(4)) for _ in range(reader.compact())]
    outputs = []
    for _ in range(reader.compact()):
        value = reader.take(8)
        script = reader.sized()
        outputs.append(value + compact_size(len(script)) + script)
    return version, inputs, outputs, reader.take(4)


def der_signature(r, s):
    def integer(v):
        data = v.to_bytes(32, "big").lstrip(b"\0")
        if data[0] & 0x80:
            data = b"\0" + data
        return b"\x02" + bytes([len(data)]) + data
    body = integer(r) + integer(s)
    return b"\x30" + bytes([len(body)]) + body


def ecdsa_sign(secret, digest):
    z = int.from_bytes(digest, "big")
    counter = 0
    while True:
        nonce = hmac.new(secret.to_bytes(32, "big"), digest + bytes([counter]), hashlib.sha256).digest()
        k = int.from_bytes(nonce, "big") % N
        counter += 1
        if k == 0:
            continue
        r = point_mul(k)[0] % N
        s = pow(k, N - 2, N) * (z + r * secret) % N
        if r and s:
            return der_signature(r, min(s, N - s))


def sign_psbt(text):
    raw = base64.b64decode(text)
    if raw[:5] != b"psbt\xff":
        raise ValueError("not a PSBT")
    reader = Reader(raw[5:])
    global_map = read_map(reader)
    unsigned = dict(global_map)[b"\x00"]
    version, tx_inputs, tx_outputs, locktime = parse_unsigned_tx(unsigned)
    input_maps = [read_map(reader) for _ in tx_inputs]
    output_maps = [read_map(reader) for _ in tx_outputs]

    hash_prevouts = sha256d(b"".join(i[0] for i in tx_inputs))
    hash_sequence = sha256d(b"".join(i[2] for i in tx_inputs))
    hash_outputs = sha256d(b"".join(tx_outputs))
    ours = bytes.fromhex(fingerprint())
    for index, pairs in enumerate(input_maps):
        fields = dict(pairs)
        utxo = fields.get(b"\x01")
        if utxo is None:
            continue
        utxo_reader = Reader(utxo)
        amount = utxo_reader.take(8)
        script = utxo_reader.sized()
        if len(script) != 22 or script[:2] != b"\x00\x14":
            continue
        for key, origin in pairs:
            if key[0] != 0x06 or origin[:4] != ours:
                continue
            path = [int.from_bytes(origin[i:i + 4], "little") for i in range(4, len(origin), 4)]
            secret = derive(path)[0]
            pubkey = pubkey_bytes(secret)
            if pubkey != key[1:] or hash160(pubkey) != script[2:]:
                continue
            script_code = b"\x19\x76\xa9\x14" + script[2:] + b"\x88\xac"
            preimage = (version + hash_prevouts + hash_sequence + tx_inputs[index][0] + script_code + amount +
                        tx_inputs[index][2] + hash_outputs + locktime + (1).to_bytes(4, "little"))
            signature = ecdsa_sign(secret, sha256d(preimage)) + b"\x01"
            if b"\x02" + pubkey not in fields:
                pairs.append((b"\x02" + pubkey, signature))
    out = b"psbt\xff" + write_map(global_map)
    out += b"".join(write_map(p) for p in input_maps) + b"".join(write_map(p) for p in output_maps)
    return base64.b64encode(out).decode()


def address_of(descriptor, hrp):
    match = re.search(r"\[([0-9a-f]{8})((?:/\d+[h']?)*)\]([0-9a-f]{66})", descriptor)
    if not match or match.group(1) != fingerprint():
        return None
    pubkey = pubkey_bytes(derive(parse_path(match.group(2)))[0])
    if pubkey.hex() != match.group(3):
        return None
    return segwit_v0_address(hrp, hash160(pubkey))


def main():
    settings = {"mode": "ok", "hrp": "", "xpub-version": "", "started": ""}
    args = sys.argv[1:]
    while args and args[0].startswith("--") and args[0][2:].split("=", 1)[0] in settings:
        name, value = args.pop(0)[2:].split("=", 1)
        settings[name] = value
    mode = settings["mode"]
    operation = [a for a in args if a in ("enumerate", "getdescriptors", "displayaddress", "signtx")]
    if not operation and "--stdin" in args:
        request = sys.stdin.read().split()
        operation, args = [request[0]], args + request[1:]

    reply = None
    if operation == ["enumerate"]:
        reply = [{"fingerprint": fingerprint(), "model": "mock"}]
        if mode == "two":
            reply.append({"fingerprint": "00000001", "model": "other"})
        if mode == "none":
            reply = []
    elif operation == ["getdescriptors"]:
        version = bytes.fromhex(settings["xpub-version"])
        account = [84 + HARDENED, HARDENED, int(args[args.index("--account") + 1]) + HARDENED]
        origin = "[" + fingerprint() + "/84h/0h/%dh]" % (account[2] - HARDENED) + xpub(account, version)
        reply = {"receive": ["wpkh(" + origin + "/0/*)"], "internal": ["wpkh(" + origin + "/1/*)"]}
    elif operation == ["displayaddress"]:
        address = address_of(args[args.index("--desc") + 1], settings["hrp"])
        reply = {"address": address}
        if mode == "echo-space":
            reply = {"address": address + " "}
        elif mode == "echo-upper":
            reply = {"address": address.upper()}
        elif mode == "error-string":
            reply = {"error": "device locked", "address": address}
        elif mode == "error-number":
            reply = {"error": 3, "address": address}
        elif mode == "no-address":
            reply = {"result": address}
    elif operation == ["signtx"]:
        if settings["started"]:
            open(settings["started"], "w").close()
        if mode == "hang":
            while True:
                time.sleep(1)
        if mode == "fail":
            sys.stderr.write("device unplugged\n")
            sys.exit(2)
        reply = {"psbt": sign_psbt(args[-1])}
    else:
        reply = {"error": "unknown command"}
    sys.stdout.write(json.dumps(reply) + "\n")


main()
