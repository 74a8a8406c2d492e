#!/usr/bin/env python3
"""A signing device for the address-display tests, run by the node through
-signer as "<python> display_signer.py <state file>". Its keys come from a
fixed seed by VIP 32 derivation computed here; it answers "enumerate",
"getdescriptors" (one wpkh account on regtest), "displayaddress" and
"signtx" (read from standard input after --stdin), and misbehaves as the
state file's "mode" says: "error", "wrong" (echoes the
address upper-cased), "noecho", "exit" (non-zero exit), "two" (two devices),
"none" (no device) and "sleep" (never answers). It writes its process id to
"<state file>.pid" before it answers a display request.

A device's keys are the test's keys: to sign, it hands the PSBT to
walletprocesspsbt of a wallet that holds the same private descriptors, on the
node the state file's "keys" names ({"port", "cookie" (the cookie file's
path: no secret on a command line or in the state file), "wallet"}), and
returns what that wallet signed without finalising it. Each signed PSBT is
appended to "<state file>.signed", one a line."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framework import addresses, p2wpkh  # noqa: E402

SEED = bytes.fromhex("fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a2")
HARDENED = 0x80000000


def derive(path):
    """The secret exponent and chain code at the path from the master."""
    digest = hmac.new(b"Zarnock seed", SEED, hashlib.sha512).digest()
    secret, chaincode = int.from_bytes(digest[:32], "big"), digest[32:]
    for index in path:
        data = b"\0" + secret.to_bytes(32, "big") if index >= HARDENED else p2wpkh.pubkey(secret)
        digest = hmac.new(chaincode, data + index.to_bytes(4, "big"), hashlib.sha512).digest()
        secret, chaincode = (int.from_bytes(digest[:32], "big") + secret) % p2wpkh.N, digest[32:]
    return secret, chaincode


def fingerprint():
    return addresses.hash160(p2wpkh.pubkey(derive([])[0]))[:4].hex()


def account_xpub(account):
    path = [84 + HARDENED, 1 + HARDENED, account + HARDENED]
    secret, chaincode = derive(path)
    parent = addresses.hash160(p2wpkh.pubkey(derive(path[:-1])[0]))[:4]
    return addresses.ExtPub(len(path), parent, path[-1], chaincode, p2wpkh.pubkey(secret)).encode(addresses.REGTEST)


def account_xprv(account):
    """The account's extended private key, in the regtest encoding."""
    path = [84 + HARDENED, 1 + HARDENED, account + HARDENED]
    secret, chaincode = derive(path)
    parent = addresses.hash160(p2wpkh.pubkey(derive(path[:-1])[0]))[:4]
    return addresses.b58check_encode(bytes.fromhex("04358394") + bytes([len(path)]) + parent
                                     + path[-1].to_bytes(4, "big") + chaincode + b"\0" + secret.to_bytes(32, "big"))


def account_origin(account):
    return "[%s/84h/1h/%dh]" % (fingerprint(), account)


def sign_with_keys(keys, psbt):
    """The PSBT as the key holder's wallet signs it (not finalised)."""
    with open(keys["cookie"]) as f:
        auth = "Basic " + base64.b64encode(f.read().strip().encode()).decode()
    conn = http.client.HTTPConnection("127.0.0.1", keys["port"], timeout=60)
    try:
        body = {"jsonrpc": "2.0", "id": 1, "method": "walletprocesspsbt", "params": [psbt, True, "ALL", True, False]}
        conn.request("POST", "/wallet/" + keys["wallet"], body=json.dumps(body),
                     headers={"Content-Type": "application/json", "Authorization": auth})
        reply = json.loads(conn.getresponse().read())
    finally:
        conn.close()
    if reply.get("error"):
        return {"error": reply["error"]["message"]}
    return {"psbt": reply["result"]["psbt"]}


def address_of(descriptor):
    """The address of a single-key wpkh() descriptor of this device."""
    match = re.search(r"wpkh\(\[([0-9a-f]{8})((?:/\d+[h']?)*)\]([0-9a-f]{66})\)", descriptor)
    if not match or match.group(1) != fingerprint():
        return None
    path = [int(s.rstrip("h'")) + (HARDENED if s[-1] in "h'" else 0) for s in filter(None, match.group(2).split("/"))]
    key = p2wpkh.pubkey(derive(path)[0])
    if key.hex() != match.group(3):
        return None
    return addresses.segwit_address(0, addresses.hash160(key), addresses.REGTEST)


def main():
    state_file = sys.argv[1]
    args = sys.argv[2:]
    with open(state_file) as f:
        state = json.load(f)
    mode = state.get("mode", "ok")
    if "--stdin" in args:
        request = sys.stdin.read().split()
        if request[:1] == ["signtx"] and len(request) == 2:
            reply = sign_with_keys(state["keys"], request[1])
            if "psbt" in reply:
                with open(state_file + ".signed", "a") as f:
                    f.write(reply["psbt"] + "\n")
        else:
            reply = {"error": "unknown command"}
    elif "enumerate" in args:
        reply = [{"fingerprint": fingerprint(), "model": "display"}]
        if mode == "two":
            reply.append({"fingerprint": "0000aaaa", "model": "second"})
        elif mode == "none":
            reply = []
    elif "getdescriptors" in args:
        account = int(args[args.index("--account") + 1])
        origin = account_origin(account) + account_xpub(account)
        reply = {"receive": ["wpkh(" + origin + "/0/*)"], "internal": ["wpkh(" + origin + "/1/*)"]}
    elif "displayaddress" in args:
        with open(state_file + ".pid", "w") as f:
            f.write(str(os.getpid()))
        address = address_of(args[args.index("--desc") + 1])
        if mode == "sleep":
            while True:
                time.sleep(1)
        if mode == "exit":
            sys.stderr.write("device unplugged\n")
            sys.exit(3)
        reply = {
            "error": {"error": "device locked"},
            "wrong": {"address": str(address).upper()},
            "noecho": {"shown": address},
        }.get(mode, {"address": address})
    else:
        reply = {"error": "unknown command"}
    sys.stdout.write(json.dumps(reply) + "\n")


if __name__ == "__main__":
    main()
