#!/usr/bin/env python3
"""A signing device for the external-signer manager tests, on the end-to-end
tests' own framework (PYTHONPATH names its folder). Its keys are derived from
the first extended-key test-vector seed with the node's master-key text; it
answers "enumerate", "getdescriptors", "displayaddress" and "signtx" on the
main network (version 0 PSBTs, version 0 key-hash inputs whose key origin
carries its fingerprint).

Arguments before the node's own ones set it up:
  --mode=<m>        how it misbehaves (see main)
  --started=<file>  written when "signtx" starts
"""
import base64
import hashlib
import hmac
import io
import json
import re
import sys
import time

from framework import addresses, messages as m, p2wpkh, psbt

SEED = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
MASTER_KEY_TEXT = b"Zarnock seed"
HARDENED = 0x80000000
IN_VIP32_DERIVATION = 0x06


def master_key():
    digest = hmac.new(MASTER_KEY_TEXT, SEED, hashlib.sha512).digest()
    return int.from_bytes(digest[:32], "big"), digest[32:]


def derive(path):
    """The secret exponent and chain code at the path from the master."""
    secret, chaincode = master_key()
    for index in path:
        data = b"\0" + secret.to_bytes(32, "big") if index >= HARDENED else p2wpkh.pubkey(secret)
        digest = hmac.new(chaincode, data + index.to_bytes(4, "big"), hashlib.sha512).digest()
        secret, chaincode = (int.from_bytes(digest[:32], "big") + secret) % p2wpkh.N, digest[32:]
    return secret, chaincode


def fingerprint():
    return addresses.hash160(p2wpkh.pubkey(master_key()[0]))[:4].hex()


def xpub(path):
    secret, chaincode = derive(path)
    parent = addresses.hash160(p2wpkh.pubkey(derive(path[:-1])[0]))[:4]
    return addresses.ExtPub(len(path), parent, path[-1], chaincode, p2wpkh.pubkey(secret)).encode(addresses.MAIN)


def parse_path(text):
    return [int(step.rstrip("h'")) + (HARDENED if step[-1] in "h'" else 0) for step in filter(None, text.split("/"))]


def sign_psbt(text):
    """Adds a signature to every input that spends one of the device's
    version 0 key-hash outputs and names its key with the device's origin."""
    tx_psbt = psbt.from_base64(text)
    tx = tx_psbt.unsigned_tx()
    ours = bytes.fromhex(fingerprint())
    for index, records in enumerate(tx_psbt.inputs):
        utxo = psbt._first(records, psbt.IN_WITNESS_UTXO)
        if utxo is None:
            continue
        spent = m.TxOut.deserialize(io.BytesIO(utxo))
        for key, origin in psbt.records_of_type(records, IN_VIP32_DERIVATION):
            if origin[:4] != ours:
                continue
            path = [int.from_bytes(origin[i:i + 4], "little") for i in range(4, len(origin), 4)]
            secret = derive(path)[0]
            if key[1:] != p2wpkh.pubkey(secret) or spent.script_pubkey != p2wpkh.p2wpkh_script(secret):
                continue
            script_code = bytes([0x76, 0xA9, 0x14]) + addresses.hash160(key[1:]) + bytes([0x88, 0xAC])
            digest = p2wpkh.segwit_v0_sighash(tx, index, script_code, spent.value)
            sig_key = bytes([psbt.IN_PARTIAL_SIG]) + key[1:]
            if all(k != sig_key for k, _ in records):
                records.append((sig_key, p2wpkh.sign(secret, digest) + bytes([p2wpkh.SIGHASH_ALL])))
    return tx_psbt.to_base64()


def address_of(descriptor):
    """The address of a single-key wpkh() descriptor of the device's."""
    match = re.search(r"\[([0-9a-f]{8})((?:/\d+[h']?)*)\]([0-9a-f]{66})", descriptor)
    if not match or match.group(1) != fingerprint():
        return None
    key = p2wpkh.pubkey(derive(parse_path(match.group(2)))[0])
    if key.hex() != match.group(3):
        return None
    return addresses.segwit_address(0, addresses.hash160(key), addresses.MAIN)


def main():
    settings = {"mode": "ok", "started": ""}
    args = sys.argv[1:]
    while args and args[0].startswith("--") and args[0][2:].split("=", 1)[0] in settings:
        name, value = args.pop(0)[2:].split("=", 1)
        settings[name] = value
    mode = settings["mode"]
    operation = [a for a in args if a in ("enumerate", "getdescriptors", "displayaddress")]
    if not operation and "--stdin" in args:
        request = sys.stdin.read().split()
        operation, args = [request[0]], args + request[1:]

    if operation == ["enumerate"]:
        reply = [{"fingerprint": fingerprint(), "model": "mock"}]
        if mode == "two":
            reply.append({"fingerprint": "00000001", "model": "other"})
        if mode == "none":
            reply = []
    elif operation == ["getdescriptors"]:
        account = int(args[args.index("--account") + 1])
        origin = "[%s/84h/0h/%dh]%s" % (fingerprint(), account, xpub([84 + HARDENED, HARDENED, account + HARDENED]))
        reply = {"receive": ["wpkh(" + origin + "/0/*)"], "internal": ["wpkh(" + origin + "/1/*)"]}
        if mode == "not-object":
            reply = [reply["receive"]]
        elif mode == "no-internal":
            del reply["internal"]
        elif mode == "bad-descriptor":
            reply["internal"].append("wpkh(nonsense)")
        elif mode == "more":
            # One of no single output type, a second of one type, another type.
            reply["receive"] = ["combo(" + origin + "/5/*)"] + reply["receive"] + [
                "wpkh(" + origin + "/2/*)", "sh(wpkh(" + origin + "/3/*))"]
    elif operation == ["displayaddress"]:
        address = address_of(args[args.index("--desc") + 1])
        reply = {
            "echo-space": {"address": "%s " % address},
            "echo-upper": {"address": str(address).upper()},
            "error-string": {"error": "device locked", "address": address},
            "error-number": {"error": 3, "address": address},
            "no-address": {"result": address},
        }.get(mode, {"address": address})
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
