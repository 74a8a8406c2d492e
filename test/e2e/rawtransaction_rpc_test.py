"""The raw-transaction, message-signing and proof commands over JSON-RPC on
regtest nodes started with -rpcdoccheck: transactions fetched from the
mempool, the index and given blocks; transactions, scripts and PSBTs decoded
and built and compared with what this test serialises; spends signed with
given keys and accepted by the mempool; signatures combined; messages signed
and verified; merkle proofs compared with this test's own partial merkle
tree. Each command's failures are checked in a table of exact codes and
texts."""

import base64
import hashlib
import io
import os
import random
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import addresses
from framework import messages as m
from framework import mining
from framework import p2p
from framework import p2wpkh
from framework import psbt
from framework.node import RpcError
from mempool_rpc_test import MempoolTestCase
from mining_rpc_test import fetch_blocks
from prune_rpc_test import PRUNE_ARGS, padded_chain

COIN = m.COIN
DOC_CHECK = "-rpcdoccheck"
SECRET = 0x1F2E3D4C5B6A79880123456789ABCDEF0F1E2D3C4B5A69788796A5B4C3D2E1F0
SECRET2 = 0x2A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F70819
KEY_HASH_PREFIX = 111
SCRIPT_HASH_PREFIX = 196
SECRET_PREFIX = 239


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def uncompressed_pubkey(secret):
    x, y = p2wpkh.point_mul(secret)
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def wif(secret, compressed=True):
    return mining.base58check(bytes([SECRET_PREFIX]) + secret.to_bytes(32, "big") + (b"\x01" if compressed else b""))


def p2pkh_address(pubkey):
    return mining.base58check(bytes([KEY_HASH_PREFIX]) + hash160(pubkey))


def p2sh_address(script):
    return mining.base58check(bytes([SCRIPT_HASH_PREFIX]) + hash160(script))


def p2wpkh_address(secret):
    return mining.segwit_v0_address(hash160(p2wpkh.pubkey(secret)))


def p2wsh_script(script):
    return bytes([0x00, 0x20]) + hashlib.sha256(script).digest()


def multisig_script(required, pubkeys):
    return bytes([0x50 + required]) + b"".join(m.push_data(k) for k in pubkeys) + bytes([0x50 + len(pubkeys), 0xAE])


def tagged_hash(tag, data):
    tag_hash = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(tag_hash + tag_hash + data).digest()


def p2tr_key_path_script(secret):
    """The output script paying to the key of `secret` through the key path
    alone: the even-y internal key tweaked by its own tagged hash."""
    x, y = addresses.point_mul(secret)
    internal = (x, y if y % 2 == 0 else addresses.P - y)
    tweak = int.from_bytes(tagged_hash("TapTweak", x.to_bytes(32, "big")), "big")
    output = addresses.point_add(internal, addresses.point_mul(tweak))
    return addresses.witness_script(1, output[0].to_bytes(32, "big"))


def txid_hex(tx):
    return m.hash_to_hex(tx.txid())


def weight_of(tx):
    return 3 * len(tx.serialize(with_witness=False)) + len(tx.serialize())


def xor_file(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data)) if any(key) else bytes(data)


def shorten_undo_record(blocks_dir, block):
    """Rewrites the undo record of `block` on a stopped node as one without
    per-transaction records, with a valid checksum."""
    with open(os.path.join(blocks_dir, "xor.dat"), "rb") as f:
        key = f.read()
    path = os.path.join(blocks_dir, "rev00000.dat")
    with open(path, "rb") as f:
        data = bytearray(xor_file(f.read(), key))
    pos = 0
    while data[pos:pos + 4] == m.REGTEST_MESSAGE_START:
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        record = bytes(data[pos + 8:pos + 8 + size])
        checksum = bytes(data[pos + 8 + size:pos + 40 + size])
        if m.sha256d(block.prev + record) == checksum:
            short = b"\x00\x00"
            data[pos + 4:pos + 8] = len(short).to_bytes(4, "little")
            data[pos + 8:pos + 40 + size] = short + m.sha256d(block.prev + short) + b"\x00" * (size - len(short))
            with open(path, "wb") as f:
                f.write(xor_file(data, key))
            return
        pos += 40 + size
    raise AssertionError("no undo record of the block found")


class RawTxTestCase(MempoolTestCase):
    def key_funded_node(self, coinbases=5, extra_args=()):
        """A node whose first `coinbases` blocks pay P2WPKH outputs of
        SECRET, mature behind 100 more blocks; their outputs as
        (txid, n, value)."""
        node = self.started_node([DOC_CHECK] + list(extra_args))
        rpc = node.rpc()
        rpc.timeout = 300
        hashes = rpc.call("generatetoaddress", coinbases, p2wpkh_address(SECRET))
        rpc.call("generatetoaddress", 100, mining.P2WSH_TRUE_ADDRESS)
        blocks = fetch_blocks(node, hashes)
        return node, rpc, [(b.txs[0].txid(), 0, b.txs[0].vout[0].value) for b in blocks], hashes


class TableAndDecodingTest(RawTxTestCase):
    def test_table_categories_and_help(self):
        node = self.started_node([DOC_CHECK])
        rpc = node.rpc()
        listing = rpc.call("help")
        section = listing.split("== Rawtransactions ==\n", 1)[1].split("\n\n", 1)[0]
        names = [line.split(" ", 1)[0] for line in section.splitlines()]
        for name in ["combinerawtransaction", "createpsbt", "createrawtransaction", "decoderawtransaction",
                     "decodescript", "getrawtransaction", "signrawtransactionwithkey"]:
            self.assertIn(name, names)
        util = listing.split("== Util ==\n", 1)[1].split("\n\n", 1)[0]
        self.assertIn("signmessagewithprivkey", util)
        self.assertIn("verifymessage", util)
        chain = listing.split("== Blockchain ==\n", 1)[1].split("\n\n", 1)[0]
        self.assertIn("gettxoutproof", chain)
        self.assertIn("verifytxoutproof", chain)
        text = rpc.call("help", "getrawtransaction")
        self.assertIn("...", text)
        self.assertIn("Same output as verbosity = 1", text)
        self.assertIn("Same vin fields as verbosity = 1", text)
        self.assertIn("depends on heuristic tests", rpc.call("help", "decoderawtransaction"))

    def test_decoderawtransaction_forms(self):
        node = self.started_node([DOC_CHECK])
        rpc = node.rpc()
        txin = m.TxIn(m.OutPoint(b"\x11" * 32, 3), b"\x51", 0xFFFFFFFE)
        witness_tx = m.Transaction(version=2, vin=[txin], vout=[m.TxOut(5000, mining.P2WSH_TRUE)], lock_time=7)
        witness_tx.vin[0].witness = [b"\x01\x02", b""]
        legacy_tx = m.Transaction(version=1, vin=[m.TxIn(m.OutPoint(b"\x22" * 32, 0), b"\x00", 0xFFFFFFFF)],
                                  vout=[m.TxOut(1, b"\x6a")])
        inputless = m.Transaction(version=2, vin=[], vout=[m.TxOut(COIN, mining.P2WSH_TRUE)])
        for tx, flags in [(witness_tx, [None, True]), (legacy_tx, [None, True, False]),
                          (inputless, [None, False])]:
            raw = tx.serialize().hex() if tx.vin else tx.serialize(with_witness=False).hex()
            for flag in flags:
                with self.subTest(tx=txid_hex(tx), iswitness=flag):
                    decoded = rpc.call("decoderawtransaction", raw) if flag is None else \
                        rpc.call("decoderawtransaction", raw, flag)
                    self.assertEqual(list(decoded), ["txid", "hash", "version", "size", "vsize", "weight",
                                                     "locktime", "vin", "vout"])
                    self.assertEqual(decoded["txid"], txid_hex(tx))
                    self.assertEqual(decoded["hash"], m.hash_to_hex(tx.wtxid()))
                    self.assertEqual(decoded["size"], len(bytes.fromhex(raw)))
                    self.assertEqual(decoded["weight"], weight_of(tx))
                    self.assertEqual(decoded["vsize"], (weight_of(tx) + 3) // 4)
                    self.assertEqual(decoded["locktime"], tx.lock_time)
                    self.assertEqual(len(decoded["vin"]), len(tx.vin))
        self.assertEqual(rpc.call("decoderawtransaction", witness_tx.serialize().hex())["vin"][0]["txinwitness"],
                         ["0102", ""])
        self.assert_rpc_error_table(rpc, [
            (-22, "TX decode failed", "decoderawtransaction", witness_tx.serialize().hex(), False),
            (-22, "TX decode failed", "decoderawtransaction", witness_tx.serialize().hex() + "00"),
            (-22, "TX decode failed", "decoderawtransaction", legacy_tx.serialize().hex() + "00"),
            (-22, "TX decode failed", "decoderawtransaction", ""),
            (-22, "TX decode failed", "decoderawtransaction", "0"),
            (-22, "TX decode failed", "decoderawtransaction", "zz"),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("decoderawtransaction", 5)
        self.assertEqual(ctx.exception.code, -3)


class CreationTest(RawTxTestCase):
    TXID = "ab" * 32

    def expected(self, sequences, outputs, lock_time=0, version=2):
        vin = [m.TxIn(m.OutPoint(m.hex_to_hash(self.TXID), n), b"", seq) for n, seq in enumerate(sequences)]
        return m.Transaction(version=version, vin=vin, vout=outputs, lock_time=lock_time).serialize().hex()

    def test_createrawtransaction_rules(self):
        node = self.started_node([DOC_CHECK])
        rpc = node.rpc()
        address = p2wpkh_address(SECRET)
        script = bytes([0x00, 0x14]) + hash160(p2wpkh.pubkey(SECRET))
        pay = m.TxOut(COIN // 100, script)
        data = m.TxOut(0, bytes([m.OP_RETURN, 4]) + bytes.fromhex("00010203"))
        inp = [{"txid": self.TXID, "vout": 0}]
        final = [{"txid": self.TXID, "vout": 0, "sequence": 0xFFFFFFFF}]
        rows = [
            # (params, expected hex)
            ((inp, {address: 0.01}), self.expected([0xFFFFFFFD], [pay])),
            ((inp, [{address: 0.01}]), self.expected([0xFFFFFFFD], [pay])),
            ((inp, [{address: 0.01}, {"data": "00010203"}]), self.expected([0xFFFFFFFD], [pay, data])),
            ((inp, {"data": "00010203", address: "0.01"}), self.expected([0xFFFFFFFD], [data, pay])),
            ((inp, {}, 0, False), self.expected([0xFFFFFFFF], [])),
            ((inp, {}, 5, False), self.expected([0xFFFFFFFE], [], lock_time=5)),
            ((inp, {}, 5, True), self.expected([0xFFFFFFFD], [], lock_time=5)),
            ((final, {}), self.expected([0xFFFFFFFF], [])),
            (([], {}, 0, True), self.expected([], [])),
            ((inp, {}, 0, None, 1), self.expected([0xFFFFFFFD], [], version=1)),
            ((inp, {}, 0, None, 3), self.expected([0xFFFFFFFD], [], version=3)),
        ]
        for params, hex_text in rows:
            with self.subTest(params=params):
                self.assertEqual(rpc.call("createrawtransaction", *params), hex_text)
        self.assertEqual(self.call_named(rpc, "createrawtransaction", inputs=inp, outputs={}, version=1),
                         self.expected([0xFFFFFFFD], [], version=1))
        decoded = rpc.call("decoderawtransaction", rows[2][1])
        self.assertEqual([v["n"] for v in decoded["vout"]], [0, 1])
        self.assertEqual(decoded["vin"][0]["txid"], self.TXID)
        invalid = "ab" * 31
        errors = [
            (-8, "Invalid parameter, locktime out of range", inp, {}, -1),
            (-8, "Invalid parameter, locktime out of range", inp, {}, 4294967296),
            (-8, "Invalid parameter, version out of range(1~3)", inp, {}, 0, None, 0),
            (-8, "Invalid parameter, version out of range(1~3)", inp, {}, 0, None, 4),
            (-8, "txid must be of length 64 (not 62, for <62 characters>)", [{"txid": invalid, "vout": 0}], {}),
            (-8, "Invalid parameter, missing vout key", [{"txid": self.TXID}], {}),
            (-8, "Invalid parameter, vout cannot be negative", [{"txid": self.TXID, "vout": -1}], {}),
            (-8, "Invalid parameter, sequence number is out of range",
             [{"txid": self.TXID, "vout": 0, "sequence": 4294967296}], {}),
            (-8, "Invalid parameter, output argument must be non-null", inp, None),
            (-8, "Invalid parameter, key-value pair not an object as expected", inp, [1]),
            (-8, "Invalid parameter, key-value pair must contain exactly one key", inp, [{"data": "00", address: 1}]),
            (-8, "Invalid parameter, duplicate key: data", inp, [{"data": "00"}, {"data": "01"}]),
            (-8, "Data must be hexadecimal string (not 'zz')", inp, {"data": "zz"}),
            (-3, "Invalid amount", inp, {address: "x"}),
            (-3, "Amount out of range", inp, {address: -1}),
            (-5, "Invalid Zarnock address: nope", inp, {"nope": 1}),
            (-8, "Invalid parameter, duplicated address: " + address, inp, [{address: 1}, {address: 2}]),
            (-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option", final, {}, 0,
             True),
        ]
        for code, message, *params in errors:
            with self.subTest(message=message):
                self.assert_rpc_error(rpc, code, message, "createrawtransaction", *params)
                self.assert_rpc_error(rpc, code, message, "createpsbt", *params)

    def test_createpsbt_versions(self):
        node = self.started_node([DOC_CHECK])
        rpc = node.rpc()
        inp = [{"txid": self.TXID, "vout": 1, "sequence": 7}]
        outputs = {mining.P2WSH_TRUE_ADDRESS: 0.5}
        for version, params in [(2, ()), (2, (0, None, 2, 2)), (0, (0, None, 2, 0))]:
            with self.subTest(version=version, params=params):
                text = rpc.call("createpsbt", inp, outputs, *params)
                parsed = psbt.from_base64(text)
                self.assertEqual(parsed.version(), version)
                self.assertEqual((len(parsed.inputs), len(parsed.outputs)), (1, 1))
                if version == 0:
                    self.assertEqual(parsed.unsigned_tx().serialize().hex(),
                                     rpc.call("createrawtransaction", inp, outputs))
        for bad in (1, 3):
            self.assert_rpc_error(rpc, -8, "The PSBT version can only be 2 or 0", "createpsbt", inp, outputs, 0, None, 2,
                              bad)
        # Construction errors come before the PSBT version is looked at.
        self.assert_rpc_error(rpc, -8, "Invalid parameter, vout cannot be negative", "createpsbt",
                          [{"txid": self.TXID, "vout": -1}], outputs, 0, None, 2, 3)
        self.assertEqual(psbt.from_base64(self.call_named(rpc, "createpsbt", inputs=inp, outputs=outputs,
                                                          psbt_version=0)).version(), 0)


class DecodeScriptTest(RawTxTestCase):
    def test_wrap_table(self):
        node = self.started_node([DOC_CHECK])
        rpc = node.rpc()
        key = p2wpkh.pubkey(SECRET)
        key2 = p2wpkh.pubkey(SECRET2)
        full = uncompressed_pubkey(SECRET)
        p2pk = m.push_data(key) + bytes([0xAC])
        p2pkh = bytes([0x76, 0xA9, 0x14]) + hash160(key) + bytes([0x88, 0xAC])
        multi = multisig_script(1, [key, key2])
        nonstandard = bytes([0x51, 0x87])
        wpkh_of_key = bytes([0x00, 0x14]) + hash160(key)
        rows = [
            # (script, type, p2sh?, segwit output or None)
            (nonstandard, "nonstandard", True, p2wsh_script(nonstandard)),
            (bytes([0x51, 0x02, 0x4E, 0x73]), "anchor", False, None),
            (p2pk, "pubkey", True, wpkh_of_key),
            (m.push_data(full) + bytes([0xAC]), "pubkey", True, None),
            (p2pkh, "pubkeyhash", True, wpkh_of_key),
            (bytes([0xA9, 0x14]) + b"\x01" * 20 + bytes([0x87]), "scripthash", False, None),
            (multi, "multisig", True, p2wsh_script(multi)),
            (multisig_script(1, [key, full]), "multisig", True, None),
            (bytes([0x6A, 0x01, 0x01]), "nulldata", False, None),
            (p2wsh_script(nonstandard), "witness_v0_scripthash", True, None),
            (wpkh_of_key, "witness_v0_keyhash", True, None),
            (bytes([0x51, 0x20]) + b"\x02" * 32, "witness_v1_taproot", False, None),
            (bytes([0x52, 0x02, 0x01, 0x02]), "witness_unknown", False, None),
            (b"", "nonstandard", True, p2wsh_script(b"")),
            (b"\x00", "nonstandard", True, p2wsh_script(b"\x00")),
            (bytes([0x51, 0x51, 0x7E]), "nonstandard", False, None),
            (bytes([0x51, 0xBA]), "nonstandard", False, None),
            (bytes([0xBB]), "nonstandard", False, None),
            (m.push_data(b"\x05" * 521), "nonstandard", False, None),
            (bytes([0x61]) * 10001, "nonstandard", False, None),
            (bytes([0x4C, 0x05, 0x01]), "nonstandard", False, None),
        ]
        for script, kind, wrap, segwit in rows:
            with self.subTest(script=script.hex()[:40], kind=kind):
                decoded = rpc.call("decodescript", script.hex())
                self.assertEqual(decoded["type"], kind)
                self.assertEqual(decoded.get("p2sh"), p2sh_address(script) if wrap else None)
                if segwit is None:
                    self.assertNotIn("segwit", decoded)
                    continue
                self.assertEqual(decoded["segwit"]["hex"], segwit.hex())
                self.assertEqual(decoded["segwit"]["address"], mining.segwit_v0_address(segwit[2:]))
                self.assertEqual(decoded["segwit"]["p2sh-segwit"], p2sh_address(segwit))
                self.assertEqual(list(decoded["segwit"]), ["asm", "desc", "hex", "address", "type", "p2sh-segwit"])
        self.assertNotIn("address", rpc.call("decodescript", p2pk.hex()))
        self.assertEqual(rpc.call("decodescript", p2pkh.hex())["address"], p2pkh_address(key))
        self.assertEqual(rpc.call("decodescript", "")["asm"], "")
        self.assert_rpc_error(rpc, -8, "argument must be hexadecimal string (not '0')", "decodescript", "0")
        self.assert_rpc_error(rpc, -8, "argument must be hexadecimal string (not 'zz')", "decodescript", "zz")


class SigningTest(RawTxTestCase):
    def spend_of(self, coin, script=mining.P2WSH_TRUE, fee=10_000, sequence=0xFFFFFFFD):
        txid, n, value = coin
        return m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(txid, n), b"", sequence)],
                             vout=[m.TxOut(value - fee, script)])

    def test_sign_p2wpkh_from_utxo_set_and_mempool(self):
        node, rpc, coins, _ = self.key_funded_node(3, ["-debug=rpc"])
        key = p2wpkh.pubkey(SECRET)
        # Pay to the key again, so that a child spends a mempool output.
        parent = self.spend_of(coins[0], script=bytes([0x00, 0x14]) + hash160(key))
        signed = rpc.call("signrawtransactionwithkey", parent.serialize().hex(), [wif(SECRET), wif(SECRET)])
        self.assertTrue(signed["complete"])
        self.assertNotIn("errors", signed)
        accept = rpc.call("testmempoolaccept", [signed["hex"]])
        self.assertTrue(accept[0]["allowed"], accept)
        parent_txid = rpc.call("sendrawtransaction", signed["hex"])
        self.assertEqual(parent_txid, txid_hex(parent))
        child = self.spend_of((parent.txid(), 0, parent.vout[0].value))
        signed_child = rpc.call("signrawtransactionwithkey", child.serialize().hex(), [wif(SECRET)])
        self.assertTrue(signed_child["complete"])
        self.assertTrue(rpc.call("testmempoolaccept", [signed_child["hex"]])[0]["allowed"])

        # The same hash types as names; lower case is refused.
        for name in ["DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY",
                     "SINGLE|ANYONECANPAY"]:
            with self.subTest(sighash=name):
                result = rpc.call("signrawtransactionwithkey", self.spend_of(coins[1]).serialize().hex(),
                                  [wif(SECRET)], None, name)
                self.assertTrue(result["complete"])
                tx = m.Transaction.deserialize(io.BytesIO(bytes.fromhex(result["hex"])))
                expected = {"DEFAULT": 1, "ALL": 1, "NONE": 2, "SINGLE": 3, "ALL|ANYONECANPAY": 0x81,
                            "NONE|ANYONECANPAY": 0x82, "SINGLE|ANYONECANPAY": 0x83}[name]
                self.assertEqual(tx.vin[0].witness[0][-1], expected)
                self.assertTrue(rpc.call("testmempoolaccept", [result["hex"]])[0]["allowed"])

        # An unknown input is reported; the other input is still signed.
        two = self.spend_of(coins[1])
        two.vin.append(m.TxIn(m.OutPoint(b"\x77" * 32, 0), b"", 0xFFFFFFFD))
        partial = rpc.call("signrawtransactionwithkey", two.serialize().hex(), [wif(SECRET)])
        self.assertFalse(partial["complete"])
        self.assertEqual([(e["txid"], e["vout"], e["error"]) for e in partial["errors"]],
                         [("77" * 32, 0, "Input not found or already spent")])
        signed_back = m.Transaction.deserialize(io.BytesIO(bytes.fromhex(partial["hex"])))
        self.assertTrue(signed_back.vin[0].witness)

        # A missing key leaves the input unsigned.
        nokey = rpc.call("signrawtransactionwithkey", self.spend_of(coins[2]).serialize().hex(), [wif(SECRET2)])
        self.assertFalse(nokey["complete"])
        self.assertEqual(len(nokey["errors"]), 1)

        # A coin from prevtxs without an amount: the call fails.
        script_hex = (bytes([0x00, 0x14]) + hash160(key)).hex()
        orphan = self.spend_of((b"\x66" * 32, 1, 50 * COIN))
        prev = [{"txid": "66" * 32, "vout": 1, "scriptPubKey": script_hex}]
        with self.assertRaises(RpcError) as ctx:
            rpc.call("signrawtransactionwithkey", orphan.serialize().hex(), [wif(SECRET)], prev)
        self.assertEqual(ctx.exception.code, -3)
        self.assertTrue(ctx.exception.message.startswith("Missing amount for CTxOut("), ctx.exception.message)
        prev[0]["amount"] = 50
        from_prev = rpc.call("signrawtransactionwithkey", orphan.serialize().hex(), [wif(SECRET)], prev)
        self.assertTrue(from_prev["complete"])

        coin_txid = m.hash_to_hex(coins[2][0])
        near_miss = wif(SECRET)[:-1] + ("2" if wif(SECRET)[-1] != "2" else "3")
        self.assert_rpc_error_table(rpc, [
            (-22, "TX decode failed. Make sure the tx has at least one input.", "signrawtransactionwithkey", "00",
             []),
            (-5, "Invalid private key", "signrawtransactionwithkey", two.serialize().hex(), [near_miss]),
            (-5, "Invalid private key", "signrawtransactionwithkey", two.serialize().hex(), [wif(SECRET)[1:]]),
            (-8, "'all' is not a valid sighash parameter.", "signrawtransactionwithkey", two.serialize().hex(),
             [wif(SECRET)], None, "all"),
            (-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}", "signrawtransactionwithkey",
             two.serialize().hex(), [], [1]),
            (-22, "vout cannot be negative", "signrawtransactionwithkey", two.serialize().hex(), [],
             [{"txid": coin_txid, "vout": -1, "scriptPubKey": "51"}]),
            (-22, "Previous output scriptPubKey mismatch:\n0 " + hash160(key).hex() + "\nvs:\n1",
             "signrawtransactionwithkey", self.spend_of(coins[2]).serialize().hex(), [],
             [{"txid": coin_txid, "vout": 0, "scriptPubKey": "51"}]),
            (-8, "Missing redeemScript/witnessScript", "signrawtransactionwithkey", two.serialize().hex(), [],
             [{"txid": "55" * 32, "vout": 0, "scriptPubKey": p2wsh_script(b"\x51").hex()}]),
            (-8, "redeemScript/witnessScript does not match scriptPubKey", "signrawtransactionwithkey",
             two.serialize().hex(), [],
             [{"txid": "55" * 32, "vout": 0, "scriptPubKey": p2wsh_script(b"\x51").hex(), "witnessScript": "52"}]),
        ])
        with open(node.debug_log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        for text in (wif(SECRET), near_miss, wif(SECRET2), wif(SECRET)[1:]):
            self.assertNotIn(text, log)

    def test_sign_legacy_and_wrapped_outputs(self):
        node, rpc, coins, _ = self.key_funded_node(3)
        key, key2 = p2wpkh.pubkey(SECRET), p2wpkh.pubkey(SECRET2)
        p2pkh = bytes([0x76, 0xA9, 0x14]) + hash160(key) + bytes([0x88, 0xAC])
        redeem_multi = multisig_script(2, [key, key2])
        p2sh_multi = bytes([0xA9, 0x14]) + hash160(redeem_multi) + bytes([0x87])
        redeem_wpkh = bytes([0x00, 0x14]) + hash160(key)
        p2sh_wpkh = bytes([0xA9, 0x14]) + hash160(redeem_wpkh) + bytes([0x87])
        cases = [
            ("p2pkh", coins[0], p2pkh, {}, [wif(SECRET)]),
            ("p2sh multisig", coins[1], p2sh_multi, {"redeemScript": redeem_multi.hex()}, [wif(SECRET), wif(SECRET2)]),
            ("p2sh-p2wpkh", coins[2], p2sh_wpkh, {"redeemScript": redeem_wpkh.hex()}, [wif(SECRET)]),
        ]
        for name, coin, script, extra, keys in cases:
            with self.subTest(kind=name):
                fund = self.spend_of(coin, script=script)
                rpc.call("sendrawtransaction",
                         rpc.call("signrawtransactionwithkey", fund.serialize().hex(), [wif(SECRET)])["hex"])
                spend = self.spend_of((fund.txid(), 0, fund.vout[0].value))
                prev = [dict({"txid": txid_hex(fund), "vout": 0, "scriptPubKey": script.hex(),
                              "amount": fund.vout[0].value / COIN}, **extra)]
                # A script-hash coin needs its script described; a key-hash
                # coin is also signed from the mempool alone.
                for prevtxs in ((prev,) if extra else (None, prev)):
                    signed = rpc.call("signrawtransactionwithkey", spend.serialize().hex(), keys, prevtxs)
                    self.assertTrue(signed["complete"], signed)
                    self.assertTrue(rpc.call("testmempoolaccept", [signed["hex"]])[0]["allowed"])
                if len(keys) == 2:
                    half = rpc.call("signrawtransactionwithkey", spend.serialize().hex(), keys[:1], prev)
                    self.assertFalse(half["complete"])
                    self.assertEqual(half["errors"][0]["txid"], txid_hex(fund))

    def test_sign_p2wsh_multisig_and_combine(self):
        node, rpc, coins, _ = self.key_funded_node(2)
        keys = [p2wpkh.pubkey(SECRET), p2wpkh.pubkey(SECRET2)]
        witness_script = multisig_script(2, keys)
        fund = self.spend_of(coins[0], script=p2wsh_script(witness_script))
        rpc.call("sendrawtransaction",
                 rpc.call("signrawtransactionwithkey", fund.serialize().hex(), [wif(SECRET)])["hex"])
        spend = self.spend_of((fund.txid(), 0, fund.vout[0].value))
        prev = [{"txid": txid_hex(fund), "vout": 0, "scriptPubKey": p2wsh_script(witness_script).hex(),
                 "witnessScript": witness_script.hex(), "amount": fund.vout[0].value / COIN}]
        halves = [rpc.call("signrawtransactionwithkey", spend.serialize().hex(), [wif(s)], prev)
                  for s in (SECRET, SECRET2)]
        for half in halves:
            self.assertFalse(half["complete"])
            self.assertFalse(rpc.call("testmempoolaccept", [half["hex"]])[0]["allowed"])
        combined = rpc.call("combinerawtransaction", [h["hex"] for h in halves])
        self.assertTrue(rpc.call("testmempoolaccept", [combined])[0]["allowed"])
        self.assertEqual(rpc.call("combinerawtransaction", [combined, combined]), combined)
        txid = rpc.call("sendrawtransaction", combined)
        block = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        self.assertEqual(rpc.call("getrawtransaction", txid, 1, block)["blockhash"], block)

        other = self.spend_of(coins[1], fee=20_000)
        other_hex = rpc.call("signrawtransactionwithkey", other.serialize().hex(), [wif(SECRET)])["hex"]
        self.assert_rpc_error_table(rpc, [
            (-22, "Missing transactions. At least two transactions required.", "combinerawtransaction",
             [combined]),
            (-22, "Missing transactions. At least two transactions required.", "combinerawtransaction", []),
            (-22, "TX decode failed for tx 1. Make sure the tx has at least one input.", "combinerawtransaction",
             [combined, "zz"]),
            (-8, "Transaction number 2 not compatible with first transaction", "combinerawtransaction",
             [combined, other_hex]),
            (-25, "Input not found or already spent", "combinerawtransaction", [combined, combined]),
        ])


    def test_sign_taproot_key_path(self):
        node, rpc, coins, _ = self.key_funded_node(3)
        script = p2tr_key_path_script(SECRET)
        self.assertEqual(rpc.call("validateaddress", addresses.segwit_address(1, script[2:]))["scriptPubKey"],
                         script.hex())
        funds = []
        for coin in coins[:2]:
            fund = self.spend_of(coin, script=script)
            rpc.call("sendrawtransaction",
                     rpc.call("signrawtransactionwithkey", fund.serialize().hex(), [wif(SECRET)])["hex"])
            funds.append(fund)
        # The first funding transaction is mined, the second stays in the mempool.
        rpc.call("generateblock", mining.P2WSH_TRUE_ADDRESS, [txid_hex(funds[0])])
        self.assertEqual(rpc.call("getrawmempool"), [txid_hex(funds[1])])

        def prev(fund):
            return [{"txid": txid_hex(fund), "vout": 0, "scriptPubKey": script.hex(),
                     "amount": fund.vout[0].value / COIN}]

        # (case, funding transaction, prevtxs, sighash name, signature size, last byte)
        cases = [
            ("utxo set", funds[0], None, None, 64, None),
            ("mempool", funds[1], None, None, 64, None),
            ("prevtxs", funds[0], prev(funds[0]), None, 64, None),
            ("ALL", funds[1], None, "ALL", 65, 0x01),
            ("SINGLE|ANYONECANPAY", funds[0], prev(funds[0]), "SINGLE|ANYONECANPAY", 65, 0x83),
        ]
        for name, fund, prevtxs, sighash, size, last in cases:
            with self.subTest(case=name):
                spend = self.spend_of((fund.txid(), 0, fund.vout[0].value))
                signed = rpc.call("signrawtransactionwithkey", spend.serialize().hex(), [wif(SECRET)], prevtxs,
                                  sighash)
                self.assertTrue(signed["complete"], signed)
                witness = m.Transaction.deserialize(io.BytesIO(bytes.fromhex(signed["hex"]))).vin[0].witness
                self.assertEqual(len(witness), 1)
                self.assertEqual(len(witness[0]), size)
                if last is not None:
                    self.assertEqual(witness[0][-1], last)
                self.assertTrue(rpc.call("testmempoolaccept", [signed["hex"]])[0]["allowed"])

        # Another key, or the right key with the wrong amount, gives no valid spend.
        spend = self.spend_of((funds[0].txid(), 0, funds[0].vout[0].value))
        other = rpc.call("signrawtransactionwithkey", spend.serialize().hex(), [wif(SECRET2)])
        self.assertFalse(other["complete"])
        self.assertEqual([(e["txid"], e["vout"]) for e in other["errors"]], [(txid_hex(funds[0]), 0)])
        wrong = prev(funds[0])
        wrong[0]["amount"] += 0.0001
        misled = rpc.call("signrawtransactionwithkey", spend.serialize().hex(), [wif(SECRET)], wrong)
        self.assertFalse(rpc.call("testmempoolaccept", [misled["hex"]])[0]["allowed"])

        # Both taproot spends and a v0 spend in one transaction, mined.
        both = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(f.txid(), 0), b"", 0xFFFFFFFD) for f in funds] +
                             [m.TxIn(m.OutPoint(coins[2][0], 0), b"", 0xFFFFFFFD)],
                             vout=[m.TxOut(sum(f.vout[0].value for f in funds) + coins[2][2] - 30_000,
                                           mining.P2WSH_TRUE)])
        signed = rpc.call("signrawtransactionwithkey", both.serialize().hex(), [wif(SECRET)])
        self.assertTrue(signed["complete"], signed)
        txid = rpc.call("sendrawtransaction", signed["hex"])
        block = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        self.assertEqual(rpc.call("getrawtransaction", txid, 1, block)["confirmations"], 1)


class MessageTest(RawTxTestCase):
    def test_round_trips_and_errors(self):
        node = self.started_node([DOC_CHECK, "-debug=rpc"])
        rpc = node.rpc()
        for compressed in (True, False):
            pub = p2wpkh.pubkey(SECRET) if compressed else uncompressed_pubkey(SECRET)
            other = uncompressed_pubkey(SECRET) if compressed else p2wpkh.pubkey(SECRET)
            for message in ("hello", "", "zärnock ✓"):
                with self.subTest(compressed=compressed, message=message):
                    signature = rpc.call("signmessagewithprivkey", wif(SECRET, compressed), message)
                    self.assertEqual(len(base64.b64decode(signature)), 65)
                    self.assertTrue(rpc.call("verifymessage", p2pkh_address(pub), signature, message))
                    self.assertFalse(rpc.call("verifymessage", p2pkh_address(other), signature, message))
                    self.assertFalse(rpc.call("verifymessage", p2pkh_address(pub), signature, message + "x"))
        signature = rpc.call("signmessagewithprivkey", wif(SECRET), "my message")
        self.assertFalse(rpc.call("verifymessage", p2pkh_address(p2wpkh.pubkey(SECRET)),
                                  base64.b64encode(b"\x1f" * 64).decode(), "my message"))
        main_address = mining.base58check(bytes([60]) + hash160(p2wpkh.pubkey(SECRET)))
        near_miss = wif(SECRET)[:-1] + ("2" if wif(SECRET)[-1] != "2" else "3")
        self.assert_rpc_error_table(rpc, [
            (-5, "Invalid address", "verifymessage", "nope", signature, "my message"),
            (-5, "Invalid address", "verifymessage", main_address, signature, "my message"),
            (-3, "Address does not refer to key", "verifymessage", p2wpkh_address(SECRET), signature, "my message"),
            (-3, "Address does not refer to key", "verifymessage", p2sh_address(b"\x51"), "!!", "my message"),
            (-3, "Malformed base64 encoding", "verifymessage", p2pkh_address(p2wpkh.pubkey(SECRET)), "abc",
             "my message"),
            (-5, "Invalid private key", "signmessagewithprivkey", near_miss, "my message"),
            (-5, "Invalid private key", "signmessagewithprivkey", "garbage", "my message"),
            (-5, "Invalid private key", "signmessagewithprivkey",
             mining.base58check(bytes([128]) + SECRET.to_bytes(32, "big") + b"\x01"), "my message"),
        ])
        self.assertTrue(self.call_named(rpc, "verifymessage", address=p2pkh_address(p2wpkh.pubkey(SECRET)),
                                        signature=signature, message="my message"))
        with open(node.debug_log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        for text in (wif(SECRET), wif(SECRET, False), near_miss):
            self.assertNotIn(text, log)


def pmt_build(txids, matches):
    """This test's own partial merkle tree: (hashes, flag bits), depth first."""
    count = len(txids)

    def width(height):
        return (count + (1 << height) - 1) >> height

    def node_hash(height, pos):
        if height == 0:
            return txids[pos]
        left = node_hash(height - 1, pos * 2)
        right = node_hash(height - 1, pos * 2 + 1) if pos * 2 + 1 < width(height - 1) else left
        return m.sha256d(left + right)

    hashes, bits = [], []

    def walk(height, pos):
        parent = any(matches[pos << height:min((pos + 1) << height, count)])
        bits.append(parent)
        if height == 0 or not parent:
            hashes.append(node_hash(height, pos))
        else:
            walk(height - 1, pos * 2)
            if pos * 2 + 1 < width(height - 1):
                walk(height - 1, pos * 2 + 1)

    height = 0
    while width(height) > 1:
        height += 1
    walk(height, 0)
    return hashes, bits


def proof_bytes(header, count, hashes, bits):
    flags = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        flags[i // 8] |= bit << (i % 8)
    return (header + count.to_bytes(4, "little") + m.ser_compact_size(len(hashes)) + b"".join(hashes) +
            m.ser_compact_size(len(flags)) + bytes(flags))


class ProofTest(RawTxTestCase):
    def test_proofs_of_a_3000_transaction_block(self):
        node = self.started_node([DOC_CHECK])
        rpc = node.rpc()
        rpc.timeout = 300
        hashes = rpc.call("generatetoaddress", 101, mining.P2WSH_TRUE_ADDRESS)
        first, tip = fetch_blocks(node, [hashes[0], hashes[-1]])
        fan = mining.spend(first.txs[0].txid(), first.txs[0].vout[0].value, 100_000, outputs=2998)
        children = [mining.spend(fan.txid(), fan.vout[n].value, 200, n=n) for n in range(2998)]
        block = mining.block_on(tip.hash(), 102, tip.time + 1, [fan] + children, commit=True)
        # The reserved value the commitment covers; the header does not change.
        block.txs[0].vin[0].witness = [b"\x00" * 32]
        self.assertEqual(len(block.txs), 3000)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        peer.handshake()
        try:
            self.feed(node, peer, [block], 102)
        finally:
            peer.close()
        block_hash = m.hash_to_hex(block.hash())
        ids = [tx.txid() for tx in block.txs]
        for chosen in ([ids[1234]], [ids[0], ids[1500], ids[2999]], ids):
            with self.subTest(count=len(chosen)):
                wanted = set(chosen)
                hashes_, bits = pmt_build(ids, [h in wanted for h in ids])
                expected = proof_bytes(block.serialize_header(), len(ids), hashes_, bits).hex()
                self.assertEqual(rpc.call("gettxoutproof", [m.hash_to_hex(h) for h in chosen], block_hash), expected)
                self.assertEqual(rpc.call("verifytxoutproof", expected), [m.hash_to_hex(h) for h in ids if h in wanted])

    def test_proofs_of_a_block_with_spends(self):
        node, rpc, coins, _ = self.key_funded_node(30)
        txs = []
        for coin in coins:
            tx = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(coin[0], 0), b"", 0xFFFFFFFD)],
                               vout=[m.TxOut(coin[2] - 10_000, mining.P2WSH_TRUE)])
            signed = rpc.call("signrawtransactionwithkey", tx.serialize().hex(), [wif(SECRET)])["hex"]
            rpc.call("sendrawtransaction", signed)
            txs.append(txid_hex(tx))
        block_hash = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        block = fetch_blocks(node, [block_hash])[0]
        ids = [tx.txid() for tx in block.txs]
        self.assertEqual(len(ids), 31)
        header = block.serialize_header()
        for chosen in ([ids[5]], [ids[0], ids[7], ids[30]], ids):
            with self.subTest(count=len(chosen)):
                wanted = [m.hash_to_hex(h) for h in chosen]
                hashes, bits = pmt_build(ids, [h in chosen for h in ids])
                expected = proof_bytes(header, len(ids), hashes, bits).hex()
                self.assertEqual(rpc.call("gettxoutproof", wanted, block_hash), expected)
                self.assertEqual(rpc.call("gettxoutproof", wanted), expected)
                self.assertEqual(rpc.call("verifytxoutproof", expected), [m.hash_to_hex(h) for h in ids
                                                                          if h in chosen])
        one = rpc.call("gettxoutproof", [txs[3]])
        raw = bytearray(bytes.fromhex(one))
        flipped = bytearray(raw)
        flipped[80 + 4 + 1 + 3] ^= 1
        self.assertEqual(rpc.call("verifytxoutproof", flipped.hex()), [])
        wrong_count = bytearray(raw)
        wrong_count[80] ^= 1
        self.assertEqual(rpc.call("verifytxoutproof", wrong_count.hex()), [])
        # A short proof claiming 2^32 - 1 transactions.
        huge = header + (0xFFFFFFFF).to_bytes(4, "little") + m.ser_compact_size(0) + m.ser_compact_size(1) + b"\x01"
        huge += b"\x00" * (100 - len(huge))
        try:
            self.assertEqual(rpc.call("verifytxoutproof", huge.hex()), [])
        except RpcError as error:
            self.assertEqual(error.code, -1)

        # Without the index, a transaction whose outputs are all spent
        # cannot be found.
        spent_coinbase = m.hash_to_hex(coins[0][0])
        self.assert_rpc_error_table(rpc, [
            (-8, "Parameter 'txids' cannot be empty", "gettxoutproof", []),
            (-8, "Invalid parameter, duplicated txid: <64 characters>", "gettxoutproof", [txs[0], txs[0]]),
            (-8, "txid must be of length 64 (not 2, for 'ab')", "gettxoutproof", ["ab"]),
            (-5, "Block not found", "gettxoutproof", [txs[0]], "00" * 32),
            (-5, "Transaction not yet in block", "gettxoutproof", [spent_coinbase]),
            (-5, "Not all transactions found in specified or retrieved block", "gettxoutproof",
             [txs[0], spent_coinbase], block_hash),
            (-5, "Block not found in chain", "verifytxoutproof",
             proof_bytes(m.BlockHeader(merkle_root=b"\x02" * 32).serialize_header(), 1, [b"\x02" * 32],
                         [1]).hex()),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("verifytxoutproof", one[:100])
        self.assertEqual(ctx.exception.code, -1)


class ProofWalkTest(RawTxTestCase):
    def test_long_txid_walk_lets_blocks_in_and_ends_with_stop(self):
        node, rpc, _, _ = self.key_funded_node(1)
        rng = random.Random(7)
        txids = ["%064x" % rng.getrandbits(256) for _ in range(10_000)]
        tip = fetch_blocks(node, [rpc.call("getbestblockhash")])[0]
        blocks = m.build_chain(tip.hash(), 101, tip.time, 3)
        outcome = {}

        def call():
            client = node.rpc()
            client.timeout = 600
            try:
                outcome["result"] = client.call("gettxoutproof", txids)
            except Exception as error:  # the node stops under the call
                outcome["error"] = error

        # The peer connects before the walk: what the test shows is that
        # validation keeps accepting its blocks while the walk runs.
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        peer.handshake()
        worker = threading.Thread(target=call)
        worker.start()
        deadline = deadline_after(120)
        while not any(c["method"] == "gettxoutproof" for c in rpc.call("getrpcinfo")["active_commands"]):
            self.assertLess(time.monotonic(), deadline, "the call did not start")
            time.sleep(0.05)
        try:
            self.feed(node, peer, blocks, 104)
        finally:
            peer.close()
        # The blocks went in while the walk was still running.
        self.assertTrue(worker.is_alive(), outcome)
        self.assertTrue(any(c["method"] == "gettxoutproof" for c in rpc.call("getrpcinfo")["active_commands"]))
        rpc.call("stop")
        worker.join(120)
        self.assertFalse(worker.is_alive(), "the walk outlived the stop request")
        self.assertNotIn("result", outcome)
        node.wait_for_exit(120)


class GetRawTransactionTest(RawTxTestCase):
    def test_mempool_index_and_blocks(self):
        node, rpc, coins, hashes = self.key_funded_node(3, ["-txindex"])
        key = p2wpkh.pubkey(SECRET)
        tx = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(coins[0][0], 0), b"", 0xFFFFFFFD)],
                           vout=[m.TxOut(coins[0][2] - 20_000, mining.P2WSH_TRUE)])
        signed = rpc.call("signrawtransactionwithkey", tx.serialize().hex(), [wif(SECRET)])["hex"]
        txid = rpc.call("sendrawtransaction", signed)
        self.assertEqual(rpc.call("getrawtransaction", txid), signed)
        self.assertEqual(rpc.call("getrawtransaction", txid, False), signed)
        self.assertEqual(rpc.call("getrawtransaction", txid, -1), signed)
        in_pool = rpc.call("getrawtransaction", txid, 1)
        self.assertIn("vsize_adjusted", in_pool)
        self.assertNotIn("blockhash", in_pool)
        self.assertEqual(rpc.call("getrawtransaction", txid, True), in_pool)
        self.assertEqual(rpc.call("getrawtransaction", txid, 2), in_pool)
        self.assertEqual(self.call_named(rpc, "getrawtransaction", txid=txid, verbose=1), in_pool)

        block = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        confirmed = rpc.call("getrawtransaction", txid, 2)
        self.assertEqual(confirmed["blockhash"], block)
        self.assertEqual(confirmed["confirmations"], 1)
        self.assertEqual(confirmed["time"], confirmed["blocktime"])
        self.assertEqual(confirmed["fee"], 20_000 / COIN)
        prevout = confirmed["vin"][0]["prevout"]
        self.assertEqual((prevout["generated"], prevout["height"], prevout["value"]),
                         (True, 1, coins[0][2] / COIN))
        self.assertEqual(prevout["scriptPubKey"]["hex"], (bytes([0x00, 0x14]) + hash160(key)).hex())
        self.assertEqual(rpc.call("getrawtransaction", txid, 3), confirmed)
        with_block = rpc.call("getrawtransaction", txid, 1, block)
        self.assertTrue(with_block["in_active_chain"])
        self.assertEqual(list(with_block)[0], "in_active_chain")
        coinbase = m.hash_to_hex(coins[1][0])
        at2 = rpc.call("getrawtransaction", coinbase, 2)
        self.assertNotIn("fee", at2)
        self.assertNotIn("prevout", at2["vin"][0])
        self.assertEqual(at2["blockhash"], hashes[1])

        genesis_coinbase = m.hash_to_hex(m.genesis_block().txs[0].txid())
        self.assert_rpc_error_table(rpc, [
            (-5, "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved",
             "getrawtransaction", genesis_coinbase),
            (-5, "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved",
             "getrawtransaction", genesis_coinbase, "x"),
            (-8, "parameter 1 must be of length 64 (not 3, for 'abc')", "getrawtransaction", "abc"),
            (-8, "parameter 1 must be hexadecimal string (not <64 characters>)", "getrawtransaction",
             "zz" * 32),
            (-8, "parameter 3 must be of length 64 (not 2, for 'ab')", "getrawtransaction", txid, 1, "ab"),
            (-5, "Block hash not found", "getrawtransaction", txid, 1, "00" * 32),
            (-5, "No such mempool or blockchain transaction. Use gettransaction for wallet transactions.",
             "getrawtransaction", "00" * 32),
            (-5, "No such transaction found in the provided block. Use gettransaction for wallet transactions.",
             "getrawtransaction", txid, 1, hashes[0]),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("getrawtransaction", txid, "x")
        self.assertEqual(ctx.exception.code, -3)

    def test_sigop_heavy_mempool_transaction(self):
        node, rpc, coins, _ = self.key_funded_node(1)
        # Sixty signature checks in a branch that never runs: they count
        # for the adjusted size but cost nothing to evaluate.
        heavy = bytes([0x51, 0x63, 0x51, 0x67]) + bytes([0xAC]) * 60 + bytes([0x68])
        fund = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(coins[0][0], 0), b"", 0xFFFFFFFD)],
                             vout=[m.TxOut(coins[0][2] - 10_000, p2wsh_script(heavy))])
        rpc.call("sendrawtransaction",
                 rpc.call("signrawtransactionwithkey", fund.serialize().hex(), [wif(SECRET)])["hex"])
        spend = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(fund.txid(), 0), b"", 0xFFFFFFFD)],
                              vout=[m.TxOut(fund.vout[0].value - 50_000, mining.P2WSH_TRUE)])
        spend.vin[0].witness = [heavy]
        txid = rpc.call("sendrawtransaction", spend.serialize().hex())
        entry = rpc.call("getrawtransaction", txid, 1)
        self.assertEqual(entry["vsize"], (weight_of(spend) + 3) // 4)
        self.assertGreater(entry["vsize_adjusted"], entry["vsize"])
        self.assertNotIn("blockhash", entry)

    def test_stale_block(self):
        node, rpc, coins, hashes = self.key_funded_node(1)
        stale_hash = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        stale = fetch_blocks(node, [stale_hash])[0]
        parent = fetch_blocks(node, [m.hash_to_hex(stale.prev)])[0]
        branch = m.build_chain(parent.hash(), 101, parent.time, 2)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        peer.handshake()
        try:
            self.feed(node, peer, branch, 103)
        finally:
            peer.close()
        coinbase = txid_hex(stale.txs[0])
        entry = rpc.call("getrawtransaction", coinbase, 1, stale_hash)
        self.assertFalse(entry["in_active_chain"])
        self.assertEqual(entry["confirmations"], 0)
        self.assertNotIn("time", entry)
        self.assertNotIn("blocktime", entry)
        proof = rpc.call("gettxoutproof", [coinbase], stale_hash)
        self.assert_rpc_error(rpc, -5, "Block not found in chain", "verifytxoutproof", proof)

    def test_short_undo_record(self):
        node, rpc, coins, _ = self.key_funded_node(1, ["-txindex"])
        tx = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(coins[0][0], 0), b"", 0xFFFFFFFD)],
                           vout=[m.TxOut(coins[0][2] - 20_000, mining.P2WSH_TRUE)])
        txid = rpc.call("sendrawtransaction",
                        rpc.call("signrawtransactionwithkey", tx.serialize().hex(), [wif(SECRET)])["hex"])
        block_hash = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        block = fetch_blocks(node, [block_hash])[0]
        self.assertIn("fee", rpc.call("getrawtransaction", txid, 2))
        node.stop()
        shorten_undo_record(os.path.join(node.netdir, "blocks"), block)
        node.start(["-checkblocks=1", "-checklevel=1"])
        node.wait_until_ready()
        rpc = node.rpc()
        message = ("Undo data expected but can't be read. This could be due to disk corruption or a conflict with "
                   "a pruning event.")
        self.assert_rpc_error(rpc, -32603, message, "getrawtransaction", txid, 2)
        self.assert_rpc_error(rpc, -32603, message, "getrawtransaction", txid, 2, block_hash)
        self.assertEqual(rpc.call("getrawtransaction", txid, 1)["blockhash"], block_hash)
        # The record itself read back whole: only its length was wrong.
        self.assertEqual([line for line in node.log_lines() if "while reading block undo" in line], [])

    def test_pruned_block(self):
        blocks = padded_chain(400)
        node = self.node_with_chain(blocks, PRUNE_ARGS + [DOC_CHECK])
        rpc = node.rpc()
        pruned = rpc.call("pruneblockchain", blocks[49].time + 7200)
        self.assertGreater(pruned, 1)
        gone, kept = blocks[pruned - 1], blocks[pruned]
        gone_hash, gone_coinbase = m.hash_to_hex(gone.hash()), txid_hex(gone.txs[0])
        self.assert_rpc_error_table(rpc, [
            (-1, "Block not available", "getrawtransaction", gone_coinbase, 0, gone_hash),
            (-1, "Block not available", "getrawtransaction", gone_coinbase, 2, gone_hash),
            # Another block's transaction: the data is gone, so the block is not searched.
            (-1, "Block not available", "getrawtransaction", txid_hex(kept.txs[0]), 1, gone_hash),
            (-5, "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain "
                 "transaction queries. Use gettransaction for wallet transactions.", "getrawtransaction",
             gone_coinbase),
            (-1, "Block not available (pruned data)", "gettxoutproof", [gone_coinbase], gone_hash),
        ])
        with self.assertRaises(RpcError) as ctx:
            self.call_named(rpc, "getrawtransaction", txid=gone_coinbase, verbosity=1, blockhash=gone_hash)
        self.assertEqual((ctx.exception.code, ctx.exception.message), (-1, "Block not available"))
        entry = rpc.call("getrawtransaction", txid_hex(kept.txs[0]), 2, m.hash_to_hex(kept.hash()))
        self.assertTrue(entry["in_active_chain"])
        self.assertEqual(entry["hex"], kept.txs[0].serialize().hex())

    def test_while_the_index_syncs(self):
        node, rpc, coins, hashes = self.key_funded_node(1)
        coinbase = m.hash_to_hex(coins[0][0])
        self.assertEqual(node.stop(), 0)
        # The index syncs only after the block import of start-up, and the
        # import reads this pipe until the test closes it: until then the new
        # index stays observably behind the loaded chain.
        pipe = os.path.join(node.datadir, "held-import.pipe")
        os.mkfifo(pipe)
        held = [os.open(pipe, os.O_RDWR)]

        def release():
            while held:
                os.close(held.pop())

        self.addCleanup(release)
        node.start(["-txindex", "-loadblock=" + pipe])
        syncing = ("No such mempool transaction. Blockchain transactions are still in the process of being indexed. "
                   "Use gettransaction for wallet transactions.")
        rpc = node.rpc()
        rpc.timeout = 300
        # Polled from start-up: the first answer after the warm-up.
        deadline = deadline_after(120)
        while True:
            self.assertLess(time.monotonic(), deadline, "no answer after the warm-up")
            try:
                rpc.call("getrawtransaction", coinbase)
                self.fail("a confirmed transaction found before the index synced")
            except RpcError as e:
                if e.code == -28:
                    time.sleep(0.05)
                    continue
                self.assertEqual((e.code, e.message), (-5, syncing))
                break
            except OSError:
                time.sleep(0.05)
        node.wait_for_log("Importing blocks file " + pipe)
        self.assert_rpc_error(rpc, -5, syncing, "getrawtransaction", coinbase, 1)
        self.assertFalse(rpc.call("getindexinfo", "txindex")["txindex"]["synced"])
        # A given block is read without waiting for the index.
        self.assertEqual(rpc.call("getrawtransaction", coinbase, 1, hashes[0])["txid"], coinbase)

        height = rpc.call("getblockcount")
        release()
        node.wait_for_log("txindex is enabled at height %d" % height)
        self.assertEqual(rpc.call("getrawtransaction", coinbase, 1)["blockhash"], hashes[0])
        self.assert_rpc_error(rpc, -5, "No such mempool or blockchain transaction. Use gettransaction for wallet "
                                       "transactions.", "getrawtransaction", "00" * 32)

    def test_without_index(self):
        node, rpc, coins, hashes = self.key_funded_node(1)
        coinbase = m.hash_to_hex(coins[0][0])
        self.assert_rpc_error(rpc, -5, "No such mempool transaction. Use -txindex or provide a block hash to enable "
                                   "blockchain transaction queries. Use gettransaction for wallet transactions.",
                          "getrawtransaction", coinbase)
        self.assertEqual(rpc.call("getrawtransaction", coinbase, 1, hashes[0])["txid"], coinbase)


if __name__ == "__main__":
    unittest.main()
