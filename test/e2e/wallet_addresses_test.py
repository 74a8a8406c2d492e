"""The wallet address commands over JSON-RPC against a real regtest node:
their argument, label, type and purpose errors by code and text, addresses
recomputed here from their encodings, 16 concurrent clients that never share
an address, the key pool's size bounds, and walletdisplayaddress through a
real signer program (display_signer.py behind -signer) in each of its ways
of answering, including one that never answers and is killed at the bound."""

import hashlib
import hmac
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

from framework import addresses, p2wpkh
from framework.rpc import RpcError, call_named, outcome
from framework.testcase import NodeTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNER = os.path.join(HERE, "display_signer.py")
NO_KEYS = "Error: This wallet has no available keys"
BAD_PURPOSE = "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'."
BAD_SIZE = "Invalid parameter, expected valid size."
TOO_MANY_POSITIONS = "Descriptors cover %d positions in total, more than the limit of 2000000"


def type_error(position, name, got, expected):
    return ("Wrong type passed:\n{\n    \"Position %d (%s)\": \"JSON value of type %s is not of expected type %s\"\n}"
            % (position, name, got, expected))


def on(rpc, wallet):
    """A client of the same node addressing `wallet` by its path."""
    return WalletClient(rpc, wallet)


class WalletClient:
    def __init__(self, rpc, wallet):
        self.rpc, self.path = rpc, "/wallet/" + wallet

    def call(self, method, *params):
        status, reply = self.post({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
        if reply is None or reply.get("error") is not None:
            raise RpcError(status, None if reply is None else reply.get("error"))
        return reply["result"]

    def post(self, body):
        conn = http.client.HTTPConnection(self.rpc.host, self.rpc.port, timeout=self.rpc.timeout)
        try:
            conn.request("POST", self.path, body=json.dumps(body),
                         headers={"Content-Type": "application/json", "Authorization": self.rpc.auth})
            reply = conn.getresponse()
            data = reply.read()
            return reply.status, (json.loads(data) if data else None)
        finally:
            conn.close()


class WalletAddressesTest(NodeTestCase):
    def node(self, extra_args=()):
        node = self.started_node(list(extra_args))
        return node, node.rpc(timeout=60)

    def test_argument_and_state_errors(self):
        node, rpc = self.node()
        rpc.call("createwallet", "w")
        call_named(rpc, "createwallet", wallet_name="blank", blank=True)
        w, blank = on(rpc, "w"), on(rpc, "blank")
        own = w.call("getnewaddress", "cat")
        main_net = addresses.segwit_address(0, bytes(20), addresses.MAIN)
        self.assert_rpc_error_table(blank, [
            # No keys: refused before the arguments are looked at.
            (-4, NO_KEYS, "getnewaddress", "*", "nonsense"),
            (-4, NO_KEYS, "getrawchangeaddress", "nonsense"),
        ])
        self.assert_rpc_error_table(w, [
            (-11, "Invalid label name", "getnewaddress", "*"),
            (-5, "Unknown address type 'Bech32'", "getnewaddress", "", "Bech32"),
            (-5, "Unknown address type ''", "getnewaddress", "", ""),
            (-5, "Unknown address type 'unknown'", "getrawchangeaddress", "unknown"),
            (-3, type_error(1, "label", "number", "string"), "getnewaddress", 5),
            (-3, type_error(1, "address_type", "bool", "string"), "getrawchangeaddress", True),
            (-5, "Invalid Zarnock address", "setlabel", "nonsense", "x"),
            (-5, "Invalid Zarnock address", "setlabel", main_net, "x"),
            (-11, "Invalid label name", "setlabel", own, "*"),
            (-3, type_error(2, "label", "number", "string"), "setlabel", own, 1),
            (-11, "Invalid label name", "getaddressesbylabel", "*"),
            (-11, "No addresses with label Cat", "getaddressesbylabel", "Cat"),
            (-11, "No addresses with label ", "getaddressesbylabel", ""),
            (-8, BAD_PURPOSE, "listlabels", "Receive"),
            (-8, BAD_PURPOSE, "listlabels", "change"),
            (-8, BAD_SIZE, "keypoolrefill", -1),
            # Not negative, so a size: the refill's bound refuses it, each
            # of the eight descriptors lacking all but its 1000 positions.
            (-8, TOO_MANY_POSITIONS % (8 * (2147483647 - 1000)), "keypoolrefill", 2147483647),
            (-1, "JSON integer out of range", "keypoolrefill", 2147483648),
            (-3, type_error(1, "newsize", "string", "number"), "keypoolrefill", "5"),
            (-5, "Invalid address", "walletdisplayaddress", "nonsense"),
            (-1, "There is no ScriptPubKeyManager for this address", "walletdisplayaddress", own),
            (-3, type_error(1, "address", "number", "string"), "getaddressinfo", 1),
        ])
        # Another network's address and a broken one: the decoder's reason.
        for text in [main_net, own[:-1] + ("q" if own[-1] != "q" else "p"), "nonsense"]:
            with self.subTest(text=text):
                with self.assertRaises(RpcError) as ctx:
                    w.call("getaddressinfo", text)
                self.assertEqual(ctx.exception.code, -5)
                self.assertNotEqual(ctx.exception.message, "")
        # The refused label consumed no address: the next one is index 1.
        self.assertEqual(w.call("getaddressinfo", w.call("getnewaddress"))["hdkeypath"], "m/84h/1h/0h/0/1")

    def test_addresses_labels_and_change(self):
        node, rpc = self.node()
        rpc.call("createwallet", "w")
        # Each type's encoding, recomputed from the reported key and script.
        for kind, index_path in [("legacy", "44h"), ("p2sh-segwit", "49h"), ("bech32", "84h"), ("bech32m", "86h")]:
            with self.subTest(kind=kind):
                first = rpc.call("getnewaddress", "", kind)
                second = rpc.call("getnewaddress", "", kind)
                self.assertNotEqual(first, second)
                info = rpc.call("getaddressinfo", first)
                self.assertTrue(info["ismine"])
                self.assertTrue(info["parent_desc"].startswith(
                    {"legacy": "pkh(", "p2sh-segwit": "sh(wpkh(", "bech32": "wpkh(", "bech32m": "tr("}[kind]))
                # The key path of each index; a taproot output stands for no
                # single key, so its metadata is left out.
                if kind != "bech32m":
                    self.assertEqual(info["hdkeypath"], "m/%s/1h/0h/0/0" % index_path)
                    self.assertEqual(rpc.call("getaddressinfo", second)["hdkeypath"], "m/%s/1h/0h/0/1" % index_path)
                else:
                    self.assertIn("/%s/1h/0h/0/0]" % index_path, info["desc"])
                    self.assertIn("/%s/1h/0h/0/1]" % index_path, rpc.call("getaddressinfo", second)["desc"])
                script = bytes.fromhex(info["scriptPubKey"])
                if kind == "legacy":
                    key = bytes.fromhex(info["pubkey"])
                    self.assertEqual(first, addresses.pkh_address(key))
                elif kind == "p2sh-segwit":
                    key = bytes.fromhex(info["pubkey"])
                    inner = bytes([0, 20]) + addresses.hash160(key)
                    self.assertEqual(info["hex"], inner.hex())
                    self.assertEqual(first, addresses.sh_address(inner))
                    self.assertEqual(info["embedded"]["address"], addresses.segwit_address(0, addresses.hash160(key)))
                elif kind == "bech32":
                    key = bytes.fromhex(info["pubkey"])
                    self.assertEqual(first, addresses.segwit_address(0, addresses.hash160(key)))
                else:
                    self.assertEqual(script[:2], bytes([0x51, 32]))
                    self.assertEqual(first, addresses.segwit_address(1, script[2:]))
                    self.assertNotIn("pubkey", info)

        change = rpc.call("getrawchangeaddress")
        info = rpc.call("getaddressinfo", change)
        self.assertTrue(info["ischange"])
        self.assertEqual(info["labels"], [])
        self.assertEqual(info["hdkeypath"], "m/84h/1h/0h/1/0")
        self.assertEqual(rpc.call("listlabels"), [""])
        self.assertNotIn(change, rpc.call("getaddressesbylabel", ""))

        foreign = addresses.segwit_address(0, bytes(range(20)))
        self.assertIsNone(rpc.call("setlabel", foreign, "Tabby"))
        own = rpc.call("getnewaddress", "tabby")
        self.assertEqual(rpc.call("getaddressesbylabel", "Tabby"), {foreign: {"purpose": "send"}})
        self.assertEqual(rpc.call("getaddressesbylabel", "tabby"), {own: {"purpose": "receive"}})
        self.assertEqual(rpc.call("listlabels"), ["", "Tabby", "tabby"])
        self.assertEqual(rpc.call("listlabels", "send"), ["Tabby"])
        self.assertEqual(rpc.call("listlabels", "receive"), ["", "tabby"])
        self.assertEqual(rpc.call("listlabels", "refund"), [])
        self.assertEqual(rpc.call("listlabels", ""), rpc.call("listlabels", None))
        # A second label replaces the first, which then disappears.
        rpc.call("setlabel", own, "other")
        self.assertEqual(rpc.call("listlabels", "receive"), ["", "other"])
        self.assertEqual(rpc.call("getaddressinfo", own)["labels"], ["other"])
        self.assertEqual(rpc.call("getaddressinfo", foreign),
                         {"address": foreign, "scriptPubKey": "0014" + bytes(range(20)).hex(), "ismine": False,
                          "solvable": False, "iswatchonly": False, "isscript": False, "iswitness": True,
                          "witness_version": 0, "witness_program": bytes(range(20)).hex(), "ischange": False,
                          "labels": ["Tabby"]})
        self.assertEqual(rpc.call("listaddressgroupings"), [])

    def test_concurrent_clients_never_share_an_address(self):
        node, rpc = self.node(["-rpcthreads=16", "-rpcworkqueue=64"])
        rpc.call("createwallet", "w")
        results, errors = [], []

        def client():
            mine = on(rpc, "w")
            try:
                for _ in range(10):
                    results.append(mine.call("getnewaddress"))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=client) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(results), 160)
        self.assertEqual(len(set(results)), 160)

    def test_keypool_refill(self):
        node, rpc = self.node(["-keypool=10"])
        rpc.call("createwallet", "w")
        self.assertEqual(rpc.call("getwalletinfo")["keypoolsize"], 40)
        self.assertIsNone(rpc.call("keypoolrefill", 25))
        info = rpc.call("getwalletinfo")
        self.assertEqual((info["keypoolsize"], info["keypoolsize_hd_internal"]), (100, 100))
        self.assertIsNone(rpc.call("keypoolrefill", 5))
        self.assertEqual(rpc.call("getwalletinfo")["keypoolsize"], 100)
        self.assert_rpc_error(rpc, -8, TOO_MANY_POSITIONS % (8 * (2147483647 - 25)), "keypoolrefill", 2147483647)
        self.assertEqual(rpc.call("getwalletinfo")["keypoolsize"], 100)
        help_text = rpc.call("help", "keypoolrefill")
        self.assertIn("each with 1000 entries.", help_text)
        self.assertIn("1000, or as set by -keypool", help_text)


HARDENED = 0x80000000
TPRV = bytes.fromhex("04358394")


def ckd_priv(secret, chaincode, index):
    """One private child derivation, computed here from its definition."""
    data = b"\0" + secret.to_bytes(32, "big") if index >= HARDENED else p2wpkh.pubkey(secret)
    mac = hmac.new(chaincode, data + index.to_bytes(4, "big"), hashlib.sha512).digest()
    return (int.from_bytes(mac[:32], "big") + secret) % p2wpkh.N, mac[32:]


def xprv_text(depth, parent, child, chaincode, secret):
    return addresses.b58check_encode(TPRV + bytes([depth]) + parent + child.to_bytes(4, "big") + chaincode
                                     + b"\0" + secret.to_bytes(32, "big"))


class HDKeysTest(NodeTestCase):
    def test_a_blank_wallet_built_from_an_added_key(self):
        node = self.started_node()
        rpc = node.rpc(timeout=60)
        call_named(rpc, "createwallet", wallet_name="w", blank=True)
        mac = hmac.new(b"Zarnock seed", bytes(range(16)), hashlib.sha512).digest()
        secret, chaincode = int.from_bytes(mac[:32], "big"), mac[32:]
        master_pub = p2wpkh.pubkey(secret)
        fingerprint = addresses.hash160(master_pub)[:4]
        xprv = xprv_text(0, bytes(4), 0, chaincode, secret)
        xpub = addresses.ExtPub(0, bytes(4), 0, chaincode, master_pub).encode(addresses.REGTEST)

        self.assertEqual(rpc.call("addhdkey", xprv), {"xpub": xpub})
        self.assert_rpc_error_table(rpc, [
            (-4, "HD key already exists", "addhdkey", xprv),
            (-5, "Extended public key (xpub) provided, but extended private key (xprv) is required", "addhdkey", xpub),
            (-5, "Could not parse HD key", "addhdkey", xprv[:-2] + ("11" if xprv[-2:] != "11" else "22")),
            (-5, "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'",
             "createwalletdescriptor", "bech32"),
            (-5, "Unable to parse HD key. Please provide a valid xpub", "createwalletdescriptor", "bech32",
             {"hdkey": xprv}),
        ])
        descs = call_named(rpc, "createwalletdescriptor", type="bech32", hdkey=xpub)["descs"]
        self.assertEqual(len(descs), 2)
        # Coin type 1h on regtest, the account key one hardened path down.
        secret_acc, chain_acc = secret, chaincode
        parent = master_pub
        for index in [84 + HARDENED, 1 + HARDENED, HARDENED]:
            parent = p2wpkh.pubkey(secret_acc)
            secret_acc, chain_acc = ckd_priv(secret_acc, chain_acc, index)
        account = addresses.ExtPub(3, addresses.hash160(parent)[:4], HARDENED, chain_acc, p2wpkh.pubkey(secret_acc))
        self.assertTrue(descs[0].startswith("wpkh([%s/84h/1h/0h]%s/0/*)#" % (fingerprint.hex(),
                                                                          account.encode(addresses.REGTEST))), descs)
        receive0 = account.derive_path([0, 0])
        self.assertEqual(rpc.call("getnewaddress"), addresses.segwit_address(0, addresses.hash160(receive0.key)))
        change0 = account.derive_path([1, 0])
        self.assertEqual(rpc.call("getrawchangeaddress"), addresses.segwit_address(0, addresses.hash160(change0.key)))

        keys = rpc.call("gethdkeys")
        self.assertEqual([k["xpub"] for k in keys], [xpub])
        self.assertEqual(sorted(d["active"] for d in keys[0]["descriptors"]), [False, True, True])
        self.assertNotIn("xprv", keys[0])
        self.assertEqual(call_named(rpc, "gethdkeys", private=True)[0]["xprv"], xprv)
        self.assertEqual(len(call_named(rpc, "gethdkeys", active_only=True)[0]["descriptors"]), 2)

        # derivehdkey: origin, xpub and xprv as computed here.
        s, c, parent = secret, chaincode, master_pub
        for index in [87 + HARDENED, HARDENED, HARDENED]:
            parent = p2wpkh.pubkey(s)
            s, c = ckd_priv(s, c, index)
        expected_xpub = addresses.ExtPub(3, addresses.hash160(parent)[:4], HARDENED, c,
                                         p2wpkh.pubkey(s)).encode(addresses.REGTEST)
        self.assertEqual(rpc.call("derivehdkey", "m/87'/0h/0h"),
                         {"origin": "[%s/87h/0h/0h]" % fingerprint.hex(), "xpub": expected_xpub})
        self.assertEqual(call_named(rpc, "derivehdkey", path="m/87h/0h/0h", private=True)["xprv"],
                         xprv_text(3, addresses.hash160(parent)[:4], HARDENED, c, s))
        self.assert_rpc_error_table(rpc, [
            (-8, "Derivation path requires at least one hardened step", "derivehdkey", "m/0/1"),
            (-8, "Invalid VIP32 keypath", "derivehdkey", "m/x"),
        ])
        # No extended private key reached the debug log, not even the one
        # refused as damaged.
        log = "\n".join(node.log_lines())
        self.assertNotIn("tprv", log)
        self.assertNotIn(xprv[4:40], log)


    def test_key_commands_need_the_unlocked_wallet(self):
        node = self.started_node()
        rpc = node.rpc(timeout=60)
        call_named(rpc, "createwallet", wallet_name="w", passphrase="locked away")
        mac = hmac.new(b"Zarnock seed", bytes(range(1, 17)), hashlib.sha512).digest()
        xprv = xprv_text(0, bytes(4), 0, mac[32:], int.from_bytes(mac[:32], "big"))
        locked = "Error: Please enter the wallet passphrase with walletpassphrase first."
        cases = [
            (-13, locked, "keypoolrefill", 5),
            (-13, locked, "createwalletdescriptor", "bech32"),
            (-13, locked, "derivehdkey", "m/87h/0h/0h"),
            (-13, locked, "addhdkey", xprv),
            (-13, locked, "gethdkeys", {"private": True}),
        ]
        self.assert_rpc_error_table(rpc, cases)
        # Unlocked, the same calls are let through.
        rpc.call("walletpassphrase", "locked away", 60)
        self.assertIsNone(rpc.call("keypoolrefill", 5))
        self.assertIn("xprv", rpc.call("gethdkeys", {"private": True})[0])
        self.assertIn("xprv", call_named(rpc, "derivehdkey", path="m/87h/0h/0h", private=True))
        rpc.call("walletlock")
        self.assert_rpc_error_table(rpc, cases)


class WalletDisplayAddressTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zarnock_display_")
        self.state = os.path.join(self.dir, "state.json")
        self.set_mode("ok")

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.dir, ignore_errors=True)

    def set_mode(self, mode):
        with open(self.state, "w") as f:
            json.dump({"mode": mode}, f)

    def signer_node(self, extra_args=()):
        node = self.started_node(["-signer=%s %s %s" % (sys.executable, SIGNER, self.state)] + list(extra_args))
        return node, node.rpc(timeout=60)

    def test_each_way_a_signer_answers(self):
        node, rpc = self.signer_node(["-signerdisplaytimeout=3"])
        call_named(rpc, "createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        rpc.call("createwallet", "hot")
        hww = on(rpc, "hww")
        address = hww.call("getnewaddress")
        self.assertEqual(hww.call("walletdisplayaddress", address), {"address": address})
        # The argument text comes back as given (here the same encoding).
        pid_file = self.state + ".pid"
        self.assertTrue(os.path.exists(pid_file))

        foreign = on(rpc, "hot").call("getnewaddress")
        cases = [
            ("ok", foreign, "There is no ScriptPubKeyManager for this address"),
            ("error", address, "Signer returned error: device locked"),
            ("noecho", address, "Signer did not echo address"),
            ("wrong", address, "Signer echoed unexpected address " + address.upper()),
            ("none", address, "No external signers found"),
            ("two", address, "More than one external signer found. Please connect only one at a time."),
        ]
        for mode, text, message in cases:
            with self.subTest(mode=mode):
                self.set_mode(mode)
                self.assert_rpc_error(hww, -1, message, "walletdisplayaddress", text)
        self.set_mode("exit")
        with self.assertRaises(RpcError) as ctx:
            hww.call("walletdisplayaddress", address)
        self.assertEqual(ctx.exception.code, -1)
        self.assertIn("returned 3: device unplugged", ctx.exception.message)

        # A signer that never answers is stopped at the bound.
        self.set_mode("sleep")
        os.unlink(pid_file)
        started = time.monotonic()
        self.assert_rpc_error(hww, -1, "Signer did not echo address", "walletdisplayaddress", address)
        self.assertGreaterEqual(time.monotonic() - started, 3)
        with open(pid_file) as f:
            pid = int(f.read())
        self.assertFalse(os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z")

        # Without -signer the wallet's signer cannot be reached.
        node.stop()
        node.extra_args = [a for a in node.extra_args if not a.startswith("-signer")]
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=60)
        rpc.call("loadwallet", "hww")
        self.assert_rpc_error(rpc, -1, "restart zarnockd with -signer=<cmd>", "walletdisplayaddress", address)


if __name__ == "__main__":
    unittest.main()
