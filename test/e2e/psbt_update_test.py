"""The PSBT commands that read the node (utxoupdatepsbt, descriptorprocesspsbt)
and those that reshape PSBTs (decodepsbt, joinpsbts, converttopsbt), over
JSON-RPC on regtest nodes started with -rpcdoccheck, with coins mined to keys
the test holds. Every PSBT a command returns is read back with the test's own
PSBT reader and compared with what decodepsbt shows of it."""

import base64
import hashlib
import io
import threading
import time
import unittest

from framework import messages as m
from framework.deadline import busy_scaled
from framework import mining
from framework import p2wpkh
from framework import psbt
from framework.node import RpcError
from framework.testcase import NodeTestCase, wait_until
from rawtransaction_rpc_test import SECRET, SECRET2, hash160, p2sh_address, p2wpkh_address, wif

DOC_CHECK = "-rpcdoccheck"
SECRET3 = 0x3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C5D6E7F8091A2B
FEE = 20_000
CHAIN_CODE = bytes(range(1, 33))
MASTER = 0x0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF


def pub(secret):
    return p2wpkh.pubkey(secret)


def multisig_script(keys):
    return bytes([0x52]) + b"".join(m.push_data(k) for k in keys) + bytes([0x53, 0xAE])


def p2wsh(script):
    return bytes([0x00, 0x20]) + hashlib.sha256(script).digest()


def tprv(secret=MASTER):
    return mining.base58check(bytes([0x04, 0x35, 0x83, 0x94, 0]) + b"\0" * 8 + CHAIN_CODE + b"\0" +
                              secret.to_bytes(32, "big"))


def tpub(secret=MASTER):
    return mining.regtest_xpub(pub(secret), CHAIN_CODE)


def pellions(value):
    return round(value * m.COIN)


def amount(value):
    return float(f"{value / m.COIN:.8f}")


class PsbtUpdateTest(NodeTestCase):
    def start(self, extra=()):
        node = self.started_node([DOC_CHECK, *extra])
        return node, node.rpc()

    def call_named(self, rpc, method, **params):
        rpc.next_id += 1
        status, reply = rpc.post({"jsonrpc": "2.0", "id": rpc.next_id, "method": method, "params": params})
        if reply is None or reply.get("error") is not None:
            raise RpcError(status, None if reply is None else reply.get("error"))
        return reply["result"]

    def mine_coins(self, rpc, scripts_by_address):
        """One coinbase to each address, mature; their (txid, value) in order."""
        coins = []
        for address in scripts_by_address:
            block_hash = rpc.call("generatetoaddress", 1, address)[0]
            txid = rpc.call("getblock", block_hash)["tx"][0]
            coins.append(txid)
        rpc.call("generatetoaddress", 100, mining.P2WSH_TRUE_ADDRESS)
        return [(txid, pellions(rpc.call("gettxout", txid, 0)["value"])) for txid in coins]

    def check_reader(self, rpc, text):
        """decodepsbt shows what the test's reader finds in the PSBT."""
        decoded = rpc.call("decodepsbt", text)
        parsed = psbt.from_base64(text)
        self.assertEqual(len(decoded["inputs"]), len(parsed.inputs))
        self.assertEqual(len(decoded["outputs"]), len(parsed.outputs))
        for shown, records in zip(decoded["inputs"], parsed.inputs):
            mine = psbt.input_fields(records)
            view = {}
            if "witness_utxo" in shown:
                view["witness_utxo"] = (pellions(shown["witness_utxo"]["amount"]),
                                        shown["witness_utxo"]["scriptPubKey"]["hex"])
            if "non_witness_utxo" in shown:
                view["non_witness_utxo"] = shown["non_witness_utxo"]["txid"]
            for key in ("partial_signatures", "vip32_derivs", "final_scriptwitness"):
                if key in shown:
                    view[key] = shown[key]
            for key in ("redeem_script", "witness_script", "final_scriptSig"):
                if key in shown:
                    view[key] = shown[key]["hex"]
            if "sighash" in mine:
                self.assertIn("sighash", shown)
                view["sighash"] = mine["sighash"]
            self.assertEqual(view, mine)
        for shown, records in zip(decoded["outputs"], parsed.outputs):
            view = {k: (shown[k]["hex"] if k.endswith("_script") else shown[k])
                    for k in ("redeem_script", "witness_script", "vip32_derivs") if k in shown}
            self.assertEqual(view, psbt.output_fields(records))
        return decoded

    # ---- the role walk ---------------------------------------------------

    def test_role_walk_over_rpc_is_sent_relayed_and_mined(self):
        node, rpc = self.start(["-listen=1"])
        peer = self.started_node([DOC_CHECK, "-connect=127.0.0.1:%d" % node.p2p_port])
        peer_rpc = peer.rpc()
        keys = [pub(SECRET), pub(SECRET2), pub(SECRET3)]
        ms = multisig_script(keys)
        coins = self.mine_coins(rpc, [p2wpkh_address(SECRET), mining.segwit_v0_address(p2wsh(ms)[2:])])
        wait_until(lambda: peer_rpc.call("getblockcount") == rpc.call("getblockcount"), what="peer sync")
        total = sum(v for _, v in coins)
        created = rpc.call("createpsbt", [{"txid": t, "vout": 0} for t, _ in coins],
                           [{mining.P2WSH_TRUE_ADDRESS: amount(total - FEE)}])
        self.check_reader(rpc, created)
        step = rpc.call("analyzepsbt", created)
        self.assertEqual(step["next"], "updater")
        self.assertEqual([i["has_utxo"] for i in step["inputs"]], [False, False])
        self.assertNotIn("fee", step)

        public = ["wpkh(%s)" % keys[0].hex(), "wsh(multi(2,%s))" % ",".join(k.hex() for k in keys)]
        updated = rpc.call("utxoupdatepsbt", created, public)
        decoded = self.check_reader(rpc, updated)
        self.assertEqual(decoded["inputs"][1]["witness_script"]["hex"], ms.hex())
        step = rpc.call("analyzepsbt", updated)
        self.assertEqual(step["next"], "signer")
        self.assertEqual(step["fee"], amount(FEE))
        self.assertEqual([sorted(i["missing"]) for i in step["inputs"]], [["signatures"], ["signatures"]])

        # Each key holder signs alone; the single-key input is finalised.
        signed = []
        for i, secret in enumerate((SECRET, SECRET2, SECRET3)):
            texts = [k.hex() for k in keys]
            texts[i] = wif(secret)
            descs = ["wsh(multi(2,%s))" % ",".join(texts)]
            if i == 0:
                descs.append("wpkh(%s)" % wif(SECRET))
            result = rpc.call("descriptorprocesspsbt", updated, descs)
            self.assertEqual(result["complete"], False)
            self.assertNotIn("hex", result)
            self.check_reader(rpc, result["psbt"])
            signed.append(result["psbt"])
        step = rpc.call("analyzepsbt", signed[0])
        self.assertEqual([i["next"] for i in step["inputs"]], ["extractor", "signer"])
        self.assertEqual(step["next"], "signer")

        combined = rpc.call("combinepsbt", signed[:2])
        self.check_reader(rpc, combined)
        step = rpc.call("analyzepsbt", combined)
        self.assertEqual(step["next"], "finalizer")
        self.assertEqual(step["fee"], amount(FEE))
        final = rpc.call("finalizepsbt", combined)
        self.assertTrue(final["complete"])
        vsize = rpc.call("decoderawtransaction", final["hex"])["vsize"]
        self.assertGreaterEqual(step["estimated_vsize"], vsize)
        self.assertLessEqual(step["estimated_vsize"], vsize + 2)
        extracted = rpc.call("finalizepsbt", combined, False)["psbt"]
        self.check_reader(rpc, extracted)
        self.assertEqual(rpc.call("analyzepsbt", extracted)["next"], "extractor")

        txid = rpc.call("sendrawtransaction", final["hex"])
        wait_until(lambda: txid in peer_rpc.call("getrawmempool"), what="relay to the peer")
        block_hash = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        self.assertIn(txid, rpc.call("getblock", block_hash)["tx"])
        wait_until(lambda: peer_rpc.call("getbestblockhash") == block_hash, what="block at the peer")
        self.assertEqual(peer_rpc.call("getrawmempool"), [])
        self.assertEqual(pellions(peer_rpc.call("gettxout", txid, 0)["value"]), total - FEE)

    # ---- utxoupdatepsbt -------------------------------------------------

    def test_utxo_update_sources(self):
        node, rpc = self.start()
        wrapped = bytes([0x00, 0x14]) + hash160(pub(SECRET2))
        coins = self.mine_coins(rpc, [p2wpkh_address(SECRET), p2sh_address(wrapped), p2wpkh_address(SECRET)])
        (confirmed, value), (p2sh_coin, p2sh_value), (parent_coin, parent_value) = coins
        # A transaction in the mempool whose output the PSBT spends.
        parent = rpc.call("createrawtransaction", [{"txid": parent_coin, "vout": 0}],
                          [{p2wpkh_address(SECRET): amount(parent_value - FEE)}])
        parent = rpc.call("signrawtransactionwithkey", parent, [wif(SECRET)])["hex"]
        parent_txid = rpc.call("sendrawtransaction", parent)
        inputs = [{"txid": confirmed, "vout": 0}, {"txid": p2sh_coin, "vout": 0}, {"txid": parent_txid, "vout": 0},
                  {"txid": "11" * 32, "vout": 0}, {"txid": confirmed, "vout": 5}]
        created = rpc.call("createpsbt", inputs, [{mining.P2WSH_TRUE_ADDRESS: 1}])

        plain = self.check_reader(rpc, rpc.call("utxoupdatepsbt", created))
        self.assertEqual(plain["inputs"][0]["witness_utxo"]["amount"], amount(value))
        self.assertNotIn("non_witness_utxo", plain["inputs"][0])
        # The wrapped key is known only with its descriptor.
        self.assertEqual(plain["inputs"][1], {"previous_txid": p2sh_coin, "previous_vout": 0,
                                              "sequence": 0xFFFFFFFD})
        self.assertEqual(plain["inputs"][2]["non_witness_utxo"]["txid"], parent_txid)
        for i in (3, 4):
            self.assertEqual(sorted(plain["inputs"][i]), ["previous_txid", "previous_vout", "sequence"])
        self.assertNotIn("fee", plain)

        # With descriptors holding private keys: scripts and key paths, never
        # a signature.
        descs = ["sh(wpkh(%s))" % wif(SECRET2), {"desc": "wpkh(%s)" % wif(SECRET), "range": 3}]
        with_desc = self.check_reader(rpc, self.call_named(rpc, "utxoupdatepsbt", psbt=created, descriptors=descs))
        self.assertEqual(with_desc["inputs"][1]["witness_utxo"]["amount"], amount(p2sh_value))
        self.assertEqual(with_desc["inputs"][1]["redeem_script"]["hex"], wrapped.hex())
        self.assertEqual(with_desc["inputs"][0]["vip32_derivs"][0]["pubkey"], pub(SECRET).hex())
        for entry in with_desc["inputs"]:
            self.assertNotIn("partial_signatures", entry)
            self.assertNotIn("final_scriptwitness", entry)

        # Spent once mined: the UTXO set no longer has it.
        spend = rpc.call("createrawtransaction", [{"txid": confirmed, "vout": 0}],
                         [{mining.P2WSH_TRUE_ADDRESS: amount(value - FEE)}])
        rpc.call("sendrawtransaction", rpc.call("signrawtransactionwithkey", spend, [wif(SECRET)])["hex"])
        rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)
        after = rpc.call("decodepsbt", rpc.call("utxoupdatepsbt", created))
        self.assertNotIn("witness_utxo", after["inputs"][0])
        # The parent is now confirmed and no index runs: its output is found
        # in the UTXO set instead.
        self.assertEqual(after["inputs"][2]["witness_utxo"]["amount"], amount(parent_value - FEE))

    def test_utxo_update_runs_of_inputs_from_one_transaction(self):
        # Neighbouring inputs spending one transaction each get its outputs
        # the way a lone input would: the mempool parent for both of its
        # outputs, the UTXO set output only where it exists, nothing for an
        # unknown transaction.
        node, rpc = self.start()
        (confirmed, value), (parent_coin, parent_value) = self.mine_coins(
            rpc, [p2wpkh_address(SECRET), p2wpkh_address(SECRET)])
        half = amount((parent_value - FEE) // 2)
        parent = rpc.call("createrawtransaction", [{"txid": parent_coin, "vout": 0}],
                          [{p2wpkh_address(SECRET): half}, {p2wpkh_address(SECRET2): half}])
        parent = rpc.call("signrawtransactionwithkey", parent, [wif(SECRET)])["hex"]
        parent_txid = rpc.call("sendrawtransaction", parent)
        inputs = [{"txid": parent_txid, "vout": 0}, {"txid": parent_txid, "vout": 1},
                  {"txid": confirmed, "vout": 0}, {"txid": confirmed, "vout": 7},
                  {"txid": "22" * 32, "vout": 0}, {"txid": "22" * 32, "vout": 1}]
        created = rpc.call("createpsbt", inputs, [{mining.P2WSH_TRUE_ADDRESS: 1}])
        updated = self.check_reader(rpc, rpc.call("utxoupdatepsbt", created))["inputs"]
        for i in (0, 1):
            self.assertEqual(updated[i]["non_witness_utxo"]["txid"], parent_txid)
        self.assertEqual(updated[2]["witness_utxo"]["amount"], amount(value))
        for i in (3, 4, 5):
            self.assertEqual(sorted(updated[i]), ["previous_txid", "previous_vout", "sequence"])

    def test_utxo_update_with_the_transaction_index(self):
        node, rpc = self.start(["-txindex"])
        coins = self.mine_coins(rpc, [p2wpkh_address(SECRET)])
        wait_until(lambda: rpc.call("getindexinfo")["txindex"]["synced"], what="index synced")
        created = rpc.call("createpsbt", [{"txid": coins[0][0], "vout": 0}], [{mining.P2WSH_TRUE_ADDRESS: 1}])
        updated = self.check_reader(rpc, rpc.call("utxoupdatepsbt", created))
        self.assertEqual(updated["inputs"][0]["non_witness_utxo"]["txid"], coins[0][0])
        self.assertEqual(updated["inputs"][0]["witness_utxo"]["amount"], amount(coins[0][1]))

    # ---- descriptorprocesspsbt ------------------------------------------

    def test_descriptor_processing(self):
        node, rpc = self.start()
        ranged = "wpkh(%s/0/*)" % tprv()
        address = rpc.call("deriveaddresses", mining.with_descriptor_checksum("wpkh(%s/0/*)" % tpub()), [2, 2])[0]
        coins = self.mine_coins(rpc, [address])
        created = rpc.call("createpsbt", [{"txid": coins[0][0], "vout": 0}],
                           [{mining.P2WSH_TRUE_ADDRESS: amount(coins[0][1] - FEE)}])

        done = rpc.call("descriptorprocesspsbt", created, [ranged])
        self.assertEqual(sorted(done), ["complete", "hex", "psbt"])
        self.assertTrue(done["complete"])
        self.assertEqual(rpc.call("testmempoolaccept", [done["hex"]])[0]["allowed"], True)
        # The key that signed is the one at position 2, which the coin pays.
        witness = self.check_reader(rpc, done["psbt"])["inputs"][0]["final_scriptwitness"]
        spent_script = rpc.call("gettxout", coins[0][0], 0)["scriptPubKey"]["hex"]
        self.assertEqual("0014" + hash160(bytes.fromhex(witness[1])).hex(), spent_script)

        unfinished = self.call_named(rpc, "descriptorprocesspsbt", psbt=created, descriptors=[ranged],
                                     finalize=False)
        self.assertEqual(sorted(unfinished), ["complete", "psbt"])
        self.assertFalse(unfinished["complete"])
        entry = self.check_reader(rpc, unfinished["psbt"])["inputs"][0]
        self.assertEqual(len(entry["partial_signatures"]), 1)
        self.assertEqual(entry["vip32_derivs"][0]["path"], "m/0/2")
        self.assertEqual(rpc.call("finalizepsbt", unfinished["psbt"])["hex"], done["hex"])

        no_paths = rpc.call("descriptorprocesspsbt", created, [ranged], None, False, False)
        entry = self.check_reader(rpc, no_paths["psbt"])["inputs"][0]
        self.assertIn("partial_signatures", entry)
        self.assertNotIn("vip32_derivs", entry)

        # A hash type the PSBT already fixes must not be overridden.
        fixed = psbt.from_base64(rpc.call("utxoupdatepsbt", created))
        fixed.inputs[0].append((bytes([psbt.IN_SIGHASH_TYPE]), (1).to_bytes(4, "little")))
        none_signed = rpc.call("descriptorprocesspsbt", fixed.to_base64(), [ranged], "ALL")
        self.assertTrue(none_signed["complete"])

        # Two inputs whose lock-time kinds cannot meet: no transaction.
        two = rpc.call("createpsbt", [{"txid": coins[0][0], "vout": 0}, {"txid": "22" * 32, "vout": 1}],
                       [{mining.P2WSH_TRUE_ADDRESS: 1}])
        conflict = psbt.from_base64(two)
        conflict.inputs[0].append((b"\x11", (500_000_000).to_bytes(4, "little")))
        conflict.inputs[1].append((b"\x12", (10).to_bytes(4, "little")))
        bad_hardened = "wsh(multi(1,%s/0,%s/1h/*))" % (tprv(), tpub(SECRET3))
        self.assert_rpc_error_table(rpc, [
            (-22, "Specified sighash value does not match value stored in PSBT", "descriptorprocesspsbt",
             fixed.to_base64(), [ranged], "NONE"),
            (-25, "The transaction cannot be valid", "descriptorprocesspsbt", conflict.to_base64(), [ranged]),
            (-8, "'ALL|NONE' is not a valid sighash parameter.", "descriptorprocesspsbt", "not base64",
             [ranged], "ALL|NONE"),
            (-8, "Range specified as [begin,end] must not have begin after end", "descriptorprocesspsbt",
             "not base64", [{"desc": ranged, "range": [5, 2]}]),
            (-8, "Scan object needs to be either a string or an object", "descriptorprocesspsbt",
             "not base64", [5]),
            (-22, "TX decode failed invalid base64", "descriptorprocesspsbt", "not base64", [ranged]),
            (-22, "TX decode failed invalid base64", "utxoupdatepsbt", "not base64"),
            (-8, "Descriptor needs to be provided in scan object", "utxoupdatepsbt", created, [{"range": 2}]),
            (-22, "Specified sighash value does not match value stored in PSBT", "utxoupdatepsbt",
             single_stored(rpc, created)),
        ])

        # The descriptor that cannot derive holds a private key: the error
        # quotes its public form, and neither the error nor the log holds the
        # private key.
        public_form = rpc.call("getdescriptorinfo", bad_hardened)["descriptor"]
        with self.assertRaises(RpcError) as ctx:
            rpc.call("descriptorprocesspsbt", created, [bad_hardened])
        self.assertEqual((ctx.exception.code, ctx.exception.message),
                         (-5, "Cannot derive script without private keys: '%s'" % public_form))
        self.assertNotIn(tprv(), ctx.exception.message)
        rpc.call("stop")
        node.wait_for_exit()
        with open(node.debug_log, encoding="utf-8", errors="replace") as log:
            self.assertNotIn(tprv()[4:40], log.read())

    def test_stop_during_a_long_descriptor_expansion(self):
        node, rpc = self.start()
        created = rpc.call("createpsbt", [{"txid": "33" * 32, "vout": 0}], [{mining.P2WSH_TRUE_ADDRESS: 1}])
        # The most positions one call may cover: a million.
        descs = [{"desc": "wpkh(%s/0/*)" % tpub(), "range": [0, 999999]}]
        outcome = {}

        def call():
            try:
                outcome["result"] = node.rpc(timeout=120).call("descriptorprocesspsbt", created, descs)
            except Exception as e:  # the reply to a call cut short by the shutdown
                outcome["error"] = e

        worker = threading.Thread(target=call)
        worker.start()
        wait_until(lambda: any(c["method"] == "descriptorprocesspsbt"
                               for c in rpc.call("getrpcinfo")["active_commands"]), what="call running")
        started = time.monotonic()
        rpc.call("stop")
        self.assertEqual(node.wait_for_exit(timeout=10), 0)
        self.assertLess(time.monotonic() - started, busy_scaled(10))
        worker.join(30)
        self.assertFalse(worker.is_alive())
        self.assertNotIn("result", outcome)

    # ---- decodepsbt -----------------------------------------------------

    def test_decodepsbt_fields(self):
        node, rpc = self.start()
        inputs = [{"txid": "44" * 32, "vout": 1}]
        v0 = rpc.call("decodepsbt", rpc.call("createpsbt", inputs, [{mining.P2WSH_TRUE_ADDRESS: 1}], 0, False,
                                             2, 0))
        v2_text = rpc.call("createpsbt", inputs, [{mining.P2WSH_TRUE_ADDRESS: 1}], 0, False, 2, 2)
        v2 = rpc.call("decodepsbt", v2_text)
        self.assertEqual(list(v0), ["tx", "global_xpubs", "psbt_version", "proprietary", "unknown", "inputs",
                                    "outputs"])
        self.assertEqual(v0["psbt_version"], 0)
        self.assertEqual(v0["inputs"], [{}])
        self.assertEqual(v0["outputs"], [{}])
        self.assertEqual(list(v2), ["global_xpubs", "tx_version", "fallback_locktime", "input_count",
                                    "output_count", "psbt_version", "proprietary", "unknown", "inputs", "outputs"])
        self.assertEqual((v2["tx_version"], v2["fallback_locktime"], v2["input_count"], v2["output_count"]),
                         (2, 0, 1, 1))
        self.assertEqual(v2["inputs"], [{"previous_txid": "44" * 32, "previous_vout": 1, "sequence": 0xFFFFFFFF}])
        self.assertEqual(v2["outputs"][0]["amount"], 1.0)
        self.assertEqual(v2["outputs"][0]["script"]["hex"], mining.P2WSH_TRUE.hex())

        # The three flags come together from one byte; sighash names; MuSig2
        # nonces under the zero leaf hash have no leaf hash.
        p = psbt.from_base64(v2_text)
        p.global_map.append((bytes([psbt.GLOBAL_TX_MODIFIABLE]), b"\x05"))
        agg, part = pub(SECRET), pub(SECRET2)
        nonce = bytes(range(66))
        leaf = bytes(range(32))
        p.inputs[0] += [(bytes([psbt.IN_MUSIG2_PUB_NONCE]) + part + agg, nonce),
                        (bytes([psbt.IN_MUSIG2_PUB_NONCE]) + part + agg + leaf, nonce),
                        (bytes([psbt.IN_WITNESS_UTXO]), m.TxOut(m.COIN // 2, mining.P2WSH_TRUE).serialize())]
        flagged = self.check_reader(rpc, p.to_base64())
        self.assertEqual((flagged["inputs_modifiable"], flagged["outputs_modifiable"],
                          flagged["has_sighash_single"]), (True, False, True))
        self.assertEqual(flagged["inputs"][0]["musig2_pubnonces"], [
            {"participant_pubkey": part.hex(), "aggregate_pubkey": agg.hex(), "pubnonce": nonce.hex()},
            {"participant_pubkey": part.hex(), "aggregate_pubkey": agg.hex(), "leaf_hash": leaf.hex(),
             "pubnonce": nonce.hex()}])
        # Half a coin in, one coin out.
        self.assertEqual(flagged["fee"], -0.5)
        for stored, name in ((0, ""), (0x81, "ALL|ANYONECANPAY"), (256, ""), (3, "SINGLE")):
            with self.subTest(sighash=stored):
                q = psbt.from_base64(v2_text)
                q.inputs[0].append((bytes([psbt.IN_SIGHASH_TYPE]), stored.to_bytes(4, "little")))
                self.assertEqual(rpc.call("decodepsbt", q.to_base64())["inputs"][0]["sighash"], name)

        # Amounts out of range drop the fee; the records stay complete.
        r = psbt.from_base64(v2_text)
        r.inputs[0].append((bytes([psbt.IN_WITNESS_UTXO]), m.TxOut(21_000_000 * m.COIN + 1, b"").serialize()))
        over = rpc.call("decodepsbt", r.to_base64())
        self.assertNotIn("fee", over)
        self.assertEqual(over["inputs"][0]["witness_utxo"]["amount"], 21_000_000.00000001)

        self.assert_rpc_error_table(rpc, [
            (-22, "TX decode failed invalid base64", "decodepsbt", "%%%"),
            (-22, "TX decode failed Invalid PSBT magic bytes", "decodepsbt", base64.b64encode(b"psbu\xff\x00").decode()),
            (-22, "TX decode failed extra data after PSBT", "decodepsbt",
             base64.b64encode(psbt.from_base64(v2_text).serialize() + b"\x00").decode()),
            (-3, "Wrong type passed:\n{\n    \"Position 1 (psbt)\": \"JSON value of type number is not of expected "
                 "type string\"\n}", "decodepsbt", 5),
        ])
        self.assertEqual(self.call_named(rpc, "decodepsbt", psbt=v2_text), v2)

    def test_decodepsbt_help(self):
        node, rpc = self.start()
        text = rpc.call("help", "decodepsbt")
        self.assertTrue(text.startswith("decodepsbt \"psbt\"\n"), text)
        lines = text.splitlines()
        self.assertIn("The layout is the same as the output of decoderawtransaction.", text)
        self.assertIn("The layout is the same as the output of scriptPubKeys in decoderawtransaction.", text)
        # The input and output objects list their entries in order.
        input_keys = ["non_witness_utxo", "witness_utxo", "partial_signatures", "sighash", "redeem_script",
                      "witness_script", "vip32_derivs", "final_scriptSig", "final_scriptwitness",
                      "ripemd160_preimages", "sha256_preimages", "hash160_preimages", "hash256_preimages",
                      "previous_txid", "previous_vout", "sequence", "time_locktime", "height_locktime",
                      "taproot_key_path_sig", "taproot_script_path_sigs", "taproot_scripts",
                      "taproot_vip32_derivs", "taproot_internal_key", "taproot_merkle_root",
                      "musig2_participant_pubkeys", "musig2_pubnonces", "musig2_partial_sigs", "unknown",
                      "proprietary"]
        output_keys = ["redeem_script", "witness_script", "vip32_derivs", "amount", "script",
                       "taproot_internal_key", "taproot_tree", "taproot_vip32_derivs",
                       "musig2_participant_pubkeys", "unknown", "proprietary"]
        self.assertEqual(len(input_keys), 29)
        self.assertEqual(len(output_keys), 11)
        start = next(i for i, l in enumerate(lines) if l.strip().startswith('"inputs" : ['))
        end = next(i for i, l in enumerate(lines) if l.strip().startswith('"outputs" : ['))
        indent = len(lines[start + 2]) - len(lines[start + 2].lstrip())
        top = lambda block: [l.strip().split('"')[1] for l in block
                             if len(l) - len(l.lstrip()) == indent and l.strip().startswith('"')]
        self.assertEqual(top(lines[start + 2:end]), input_keys)
        self.assertEqual(top(lines[end + 2:]), output_keys)
        # The previous transaction and the output script show one ellipsis
        # line each, with their summary and none of their members.
        summary = lambda block, text: [l for l in block if l.strip().startswith("...") and l.strip().endswith(text)]
        self.assertEqual(len(summary(lines[start:end], "The layout is the same as the output of "
                                                        "decoderawtransaction.")), 1)
        self.assertEqual(len(summary(lines[end:], "The layout is the same as the output of scriptPubKeys in "
                                                  "decoderawtransaction.")), 1)
        self.assertNotIn('"vin" : [', "\n".join(lines[start:]))
        self.assertNotIn('"desc" : "str"', "\n".join(lines[end:]))

    # ---- joinpsbts and converttopsbt ------------------------------------

    def test_join_and_convert(self):
        node, rpc = self.start()
        out = [{mining.P2WSH_TRUE_ADDRESS: 1}]
        a = rpc.call("createpsbt", [{"txid": "55" * 32, "vout": 0}, {"txid": "55" * 32, "vout": 1}], out, 0,
                     False, 1, 0)
        b = rpc.call("createpsbt", [{"txid": "66" * 32, "vout": 0}, {"txid": "66" * 32, "vout": 1}],
                     out + [{"data": "00"}], 500000, False, 2, 0)
        joined = rpc.call("decodepsbt", rpc.call("joinpsbts", [a, b]))
        self.assertEqual((joined["tx"]["version"], joined["tx"]["locktime"], joined["psbt_version"]), (2, 0, 0))
        self.assertEqual(sorted((i["txid"], i["vout"]) for i in joined["tx"]["vin"]),
                         [("55" * 32, 0), ("55" * 32, 1), ("66" * 32, 0), ("66" * 32, 1)])
        self.assertEqual(len(joined["tx"]["vout"]), 3)
        orders = set()
        for _ in range(20):
            tx = rpc.call("decodepsbt", self.call_named(rpc, "joinpsbts", txs=[a, b]))["tx"]
            orders.add((tuple((i["txid"], i["vout"]) for i in tx["vin"]),
                        tuple(o["scriptPubKey"]["hex"] for o in tx["vout"])))
        # 24 input orders and 3 output orders: twenty calls giving at most two
        # of them would be a broken shuffle.
        self.assertGreater(len(orders), 2)

        # Signatures do not survive the join.
        with_sig = psbt.from_base64(a)
        with_sig.inputs[0].append((bytes([psbt.IN_PARTIAL_SIG]) + pub(SECRET), bytes.fromhex("300602010102010101")))
        joined = psbt.from_base64(rpc.call("joinpsbts", [with_sig.to_base64(), b]))
        self.assertEqual([psbt.records_of_type(r, psbt.IN_PARTIAL_SIG) for r in joined.inputs], [[]] * 4)

        raw = rpc.call("createrawtransaction", [{"txid": "77" * 32, "vout": 3}], out)
        self.assertEqual(rpc.call("decodepsbt", rpc.call("converttopsbt", raw))["psbt_version"], 2)
        v0 = rpc.call("decodepsbt", self.call_named(rpc, "converttopsbt", hexstring=raw, psbt_version=0))
        self.assertEqual(v0["tx"]["vin"][0]["txid"], "77" * 32)
        signed_tx = m.Transaction.deserialize(io.BytesIO(bytes.fromhex(raw)))
        signed_tx.vin[0].script_sig = b"\x51"
        signed = signed_tx.serialize().hex()
        permitted = rpc.call("decodepsbt", rpc.call("converttopsbt", signed, True))
        self.assertEqual(permitted["inputs"], [{"previous_txid": "77" * 32, "previous_vout": 3,
                                                "sequence": 0xFFFFFFFD}])
        v2 = rpc.call("createpsbt", [{"txid": "88" * 32, "vout": 0}], out)
        self.assert_rpc_error_table(rpc, [
            (-8, "At least two PSBTs are required to join PSBTs.", "joinpsbts", [a]),
            (-8, "joinpsbts only operates on version 0 PSBTs", "joinpsbts", [a, v2]),
            (-22, "TX decode failed invalid base64", "joinpsbts", ["%%", v2]),
            (-8, "Input %s:0 exists in multiple PSBTs" % ("55" * 32), "joinpsbts", [a, a]),
            (-22, "TX decode failed", "converttopsbt", "00"),
            (-22, "Inputs must not have scriptSigs and scriptWitnesses", "converttopsbt", signed),
            (-22, "Inputs must not have scriptSigs and scriptWitnesses", "converttopsbt", signed, False, None, 7),
            (-8, "The PSBT version can only be 2 or 0", "converttopsbt", raw, False, None, 1),
        ])


def single_stored(rpc, created):
    """The PSBT with its input's spent output known and SINGLE stored."""
    p = psbt.from_base64(rpc.call("utxoupdatepsbt", created))
    p.inputs[0].append((bytes([psbt.IN_SIGHASH_TYPE]), (3).to_bytes(4, "little")))
    return p.to_base64()


if __name__ == "__main__":
    unittest.main()
