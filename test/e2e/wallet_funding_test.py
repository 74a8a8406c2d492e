"""Funding, PSBT and signing commands of the wallet against a real node: a
signing wallet funded by coinbases to its first receiving address (derived
here from its exported public descriptors), a watch-only wallet loaded from
that export, the shared help fragments, type and option errors, amounts
recomputed from the transaction bytes, the watch-only/signing PSBT flow, send
and signrawtransactionwithwallet with each sighash name."""

import http.client
import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest
from decimal import Decimal

from framework import addresses
from framework.rpc import RpcError
from framework.testcase import NodeTestCase, wait_until

COIN = 100000000
SIGHASHES = {"DEFAULT": 0x01, "ALL": 0x01, "NONE": 0x02, "SINGLE": 0x03, "ALL|ANYONECANPAY": 0x81,
             "NONE|ANYONECANPAY": 0x82, "SINGLE|ANYONECANPAY": 0x83}


class WalletClient:
    """Calls posted to "/wallet/<name>"."""

    def __init__(self, rpc, name):
        self.rpc, self.path = rpc, "/wallet/" + name

    def post(self, params_json):
        conn = http.client.HTTPConnection(self.rpc.host, self.rpc.port, timeout=60)
        try:
            conn.request("POST", self.path, body=params_json,
                         headers={"Content-Type": "application/json", "Authorization": self.rpc.auth})
            reply = conn.getresponse()
            data = reply.read()
            decoded = json.loads(data, parse_float=Decimal) if data else None
        finally:
            conn.close()
        if decoded is None or decoded.get("error") is not None:
            raise RpcError(reply.status, None if decoded is None else decoded.get("error"))
        return decoded["result"]

    def call(self, method, *params):
        return self.post(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)},
                                    default=str))

    def named(self, method, **params):
        return self.post(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}, default=str))

    def outcome(self, method, *params):
        try:
            return ("ok", self.call(method, *params))
        except RpcError as e:
            return ("error", e.code, e.message)


def restart_with_wallet(node, name, ready_timeout, call_timeout):
    """Starts the node again and returns its RPC client and a client of the
    named wallet, loading the wallet unless the node's start-up list did."""
    node.start()
    node.wait_until_ready(timeout=ready_timeout)
    rpc = node.rpc(timeout=ready_timeout // 2)
    rpc.timeout = call_timeout
    if name not in rpc.call("listwallets"):
        rpc.call("loadwallet", name)
    return rpc, WalletClient(rpc, name)


def start_paid_wallet(case, name, coinbases):
    """A node of `case` with the wallet `name` paid `coinbases` block
    rewards, all mature, stopped cleanly and started again: the clean stop
    writes the chain out, so that no later kill takes blocks back and
    leaves payments' lock times in the future. The node, its RPC client and
    the wallet's client."""
    node = case.started_node(["-fallbackfee=0.0002"])
    rpc = node.rpc(timeout=120)
    rpc.timeout = 300
    rpc.call("createwallet", name)
    wallet = WalletClient(rpc, name)
    rpc.call("generatetoaddress", coinbases, wallet.call("getnewaddress"))
    rpc.call("generatetoaddress", 100, addresses.segwit_address(0, bytes(20)))
    node.stop()
    return (node, *restart_with_wallet(node, name, 300, 300))


class CallLoop:
    """A wallet call made again and again until the node is killed: each
    call is `call(n)` for the n-th time, and what each returned is kept in
    order. A call that failed with an error reply ends the loop with
    `failure` set to its code and message."""

    def __init__(self, call):
        self.call = call
        self.returned = []
        self.failure = None

    def run(self):
        while True:
            try:
                self.returned.append(self.call(len(self.returned)))
            except OSError:
                return
            except RpcError as e:
                # A reply cut by the kill has no status worth keeping.
                if e.code is None:
                    return
                self.failure = (e.code, e.message)
                return


def kill_during(node, call, delay):
    """Runs `call` in a CallLoop on a thread of its own and kills the node
    with SIGKILL after `delay` seconds; the loop, ended."""
    loop = CallLoop(call)
    thread = threading.Thread(target=loop.run)
    thread.start()
    time.sleep(delay)
    node.process.kill()
    node.wait_for_exit()
    thread.join()
    return loop


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def read_compact_string(data):
    """The text of a serialized string (CompactSize length, then bytes)."""
    size, at = data[0], 1
    if size == 0xfd:
        size, at = int.from_bytes(data[1:3], "little"), 3
    return data[at:at + size].decode()


def exported_descriptors(path):
    rows = sqlite3(path, "SELECT hex(value) FROM main WHERE instr(key, x'10' || CAST('walletdescriptor' AS BLOB)) = 1;")
    return [read_compact_string(bytes.fromhex(row)) for row in rows.split()]


def first_receiving_address(descriptors):
    """The address at index 0 of the receiving wpkh descriptor."""
    for text in descriptors:
        found = re.fullmatch(r"wpkh\(\[[0-9a-f]+(?:/\d+[h']?)*\](\w+)/0/\*\)#\w+", text)
        if found:
            key = addresses.ExtPub.parse(found.group(1)).derive_path([0, 0])
            return addresses.segwit_address(0, addresses.hash160(key.key))
    raise AssertionError("no receiving wpkh descriptor in %s" % descriptors)


def assert_replacement_linked(test, wallet, original, replacement):
    """The wallet's history links a replaced transaction and its replacement
    both ways, and only so."""
    old_entry = wallet.call("gettransaction", original)
    new_entry = wallet.call("gettransaction", replacement)
    test.assertEqual(old_entry.get("replaced_by_txid"), replacement)
    test.assertNotIn("replaces_txid", old_entry)
    test.assertEqual(new_entry.get("replaces_txid"), original)
    test.assertNotIn("replaced_by_txid", new_entry)


def options_block(help_text):
    """The shared funding keys' rows of a command's help, from conf_target to
    the end of solving_data, with runs of blanks as one (each command aligns
    its own columns)."""
    start = help_text.index("\nconf_target ")
    end = help_text.index("\n     }\n", start)
    return re.sub(" +", " ", help_text[start:end])


class WalletFundingTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.started_node(["-fallbackfee=0.0002", "-listen=1"])
        self.rpc = self.node.rpc(timeout=120)
        self.rpc.call("createwallet", "signer")
        self.signer = WalletClient(self.rpc, "signer")
        export = os.path.join(self.node.datadir, "watch-export.dat")
        self.signer.call("exportwatchonlywallet", export)
        self.address = first_receiving_address(exported_descriptors(export))
        watch_dir = os.path.join(self.node.netdir, "wallets", "watch")
        os.makedirs(watch_dir)
        shutil.copy(export, os.path.join(watch_dir, "wallet.dat"))
        self.rpc.call("loadwallet", "watch")
        self.watch = WalletClient(self.rpc, "watch")
        # Two mature coinbases of the signing wallet; the rest of the chain
        # pays elsewhere.
        self.rpc.call("generatetoaddress", 2, self.address)
        self.rpc.call("generatetoaddress", 100, addresses.segwit_address(0, bytes(20)))
        self.other = addresses.segwit_address(0, bytes(range(20)))

    def raw_output(self, amount):
        return self.rpc.call("createrawtransaction", [], [{self.other: amount}])

    def spent_values(self, tx):
        total = 0
        for vin in tx["vin"]:
            coin = self.rpc.call("gettxout", vin["txid"], vin["vout"])
            total += int(Decimal(str(coin["value"])) * COIN)
        return total

    def test_help_fragments_are_the_same_in_every_funding_command(self):
        blocks = [options_block(self.rpc.call("help", name))
                  for name in ("fundrawtransaction", "walletcreatefundedpsbt", "send")]
        self.assertEqual(blocks[0], blocks[1])
        self.assertEqual(blocks[0], blocks[2])
        self.assertIn("(numeric, optional, default=wallet -txconfirmtarget) Confirmation target in blocks",
                      blocks[0])
        outputs = [self.rpc.call("help", name) for name in ("walletcreatefundedpsbt", "send")]
        for text in outputs:
            self.assertIn('"address": amount,', text)
            self.assertIn('"data": "hex",', text)

    def test_type_and_option_errors(self):
        raw = self.raw_output(1)
        cases = [
            (-3, None, "fundrawtransaction", 5),
            (-3, "Unexpected key bogus", "fundrawtransaction", raw, {"bogus": 1}),
            (-8, "Cannot specify both change address and address type options", "fundrawtransaction", raw,
             {"change_type": "bech32", "changeAddress": self.other}),
            (-5, "Unknown change type 'nonsense'", "fundrawtransaction", raw, {"change_type": "nonsense"}),
            (-8, "maxconf can't be lower than minconf: 3 < 6", "fundrawtransaction", raw,
             {"minconf": 6, "maxconf": 3}),
            (-8, "Cannot specify both fee_rate (pel/vB) and feeRate (KZQ/kvB)", "fundrawtransaction", raw,
             {"fee_rate": 1, "feeRate": 0.0001}),
            (-8, "Use change_address instead of changeAddress", "send", [{self.other: 1}], None, None, None,
             {"changeAddress": self.other}),
            (-8, "Specify estimate_mode", "send", [{self.other: 1}], 6),
            (-8, "The PSBT version can only be 2 or 0", "walletcreatefundedpsbt", [], [{self.other: 1}], 0, None,
             True, 2, 1),
            (-22, "TX decode failed invalid base64", "walletprocesspsbt", "!!"),
            (-8, "'all' is not a valid sighash parameter.", "signrawtransactionwithwallet",
             self.rpc.call("createrawtransaction", [{"txid": "11" * 32, "vout": 0}], [{self.other: 1}]), [], "all"),
        ]
        for code, message, method, *params in cases:
            with self.subTest(method=method, params=params):
                got = self.signer.outcome(method, *params)
                self.assertEqual(got[:2], ("error", code), got)
                if message is not None:
                    self.assertEqual(got[2], message)

    def test_fundrawtransaction_amounts(self):
        cases = [
            ({"fee_rate": 10}, 1, None),
            ({"fee_rate": 25, "changePosition": 1}, 1, 1),
            ({"feeRate": Decimal("0.00005")}, 2, None),
            ({"fee_rate": 3, "subtractFeeFromOutputs": [0]}, 1, None),
        ]
        for options, amount, position in cases:
            with self.subTest(options=options):
                raw = self.raw_output(amount)
                result = self.signer.call("fundrawtransaction", raw, options)
                funded = self.rpc.call("decoderawtransaction", result["hex"])
                changepos = result["changepos"]
                if position is not None:
                    self.assertEqual(changepos, position)
                kept = [out for i, out in enumerate(funded["vout"]) if i != changepos]
                self.assertEqual(len(kept), 1)
                self.assertEqual(kept[0]["scriptPubKey"]["address"], self.other)
                fee = self.spent_values(funded) - sum(int(Decimal(str(o["value"])) * COIN) for o in funded["vout"])
                self.assertEqual(int(Decimal(str(result["fee"])) * COIN), fee)
                if "subtractFeeFromOutputs" in options:
                    self.assertEqual(int(Decimal(str(kept[0]["value"])) * COIN), amount * COIN - fee)
                signed = self.signer.call("signrawtransactionwithwallet", result["hex"])
                self.assertTrue(signed["complete"])
                vsize = self.rpc.call("decoderawtransaction", signed["hex"])["vsize"]
                rate = options.get("fee_rate")
                per_kvb = Decimal(rate) * 1000 if rate is not None else options["feeRate"] * COIN
                # The wallet sizes signatures at their largest; the signed
                # transaction may come out a little smaller.
                self.assertGreaterEqual(fee * 1000, vsize * per_kvb - 1000)
                self.assertLessEqual(fee * 1000, (vsize + len(funded["vin"])) * per_kvb + 1000)

        locked = self.signer.call("fundrawtransaction", self.raw_output(1), {"lockUnspents": True, "fee_rate": 2})
        spent = self.rpc.call("decoderawtransaction", locked["hex"])["vin"]
        # The locked coin is not chosen again: the other coinbase is.
        again = self.signer.call("fundrawtransaction", self.raw_output(1), {"fee_rate": 2})
        self.assertNotEqual(self.rpc.call("decoderawtransaction", again["hex"])["vin"][0]["txid"], spent[0]["txid"])

    def test_watch_only_psbt_completed_by_the_signing_wallet(self):
        created = self.watch.call("walletcreatefundedpsbt", [], [{self.other: 1}], 0, {"fee_rate": 2})
        self.assertEqual(list(created), ["psbt", "fee", "changepos"])
        self.assertEqual(self.rpc.call("decodepsbt", created["psbt"])["psbt_version"], 2)
        v0 = self.watch.call("walletcreatefundedpsbt", [], [{self.other: 1}], 0, {"fee_rate": 2}, True, 2, 0)
        self.assertEqual(self.rpc.call("decodepsbt", v0["psbt"])["psbt_version"], 0)

        unsigned = self.signer.call("walletprocesspsbt", created["psbt"], False)
        self.assertEqual(unsigned["complete"], False)
        self.assertNotIn("hex", unsigned)
        unfinalized = self.signer.call("walletprocesspsbt", created["psbt"], True, None, True, False)
        self.assertEqual(unfinalized["complete"], False)
        self.assertNotIn("hex", unfinalized)
        done = self.signer.call("walletprocesspsbt", created["psbt"])
        self.assertTrue(done["complete"])
        txid = self.rpc.call("sendrawtransaction", done["hex"])
        self.assertIn(txid, self.rpc.call("getrawmempool"))

    def test_send_commits_or_returns(self):
        returned = self.signer.call("send", [{self.other: 1}], None, None, 2, {"add_to_wallet": False})
        self.assertEqual(list(returned), ["psbt", "txid", "hex", "complete"])
        self.assertNotIn(returned["txid"], self.rpc.call("getrawmempool"))
        sent = self.signer.call("send", [{self.other: 1}], None, None, 2)
        self.assertEqual(list(sent), ["txid", "complete"])
        self.assertIn(sent["txid"], self.rpc.call("getrawmempool"))
        # Camel-case names are refused by send and accepted by the funding commands.
        self.assertEqual(self.signer.outcome("send", [{self.other: 1}], None, None, None, {"lockUnspents": True}),
                         ("error", -8, "Use lock_unspents instead of lockUnspents"))

    def test_signrawtransactionwithwallet_each_sighash(self):
        funded = self.signer.call("fundrawtransaction", self.raw_output(1), {"fee_rate": 2})
        for name, last_byte in SIGHASHES.items():
            with self.subTest(sighash=name):
                signed = self.signer.call("signrawtransactionwithwallet", funded["hex"], None, name)
                self.assertTrue(signed["complete"])
                witness = self.rpc.call("decoderawtransaction", signed["hex"])["vin"][0]["txinwitness"]
                self.assertEqual(int(witness[0][-2:], 16), last_byte)
        # A foreign input described by prevtxs but not signable by the wallet.
        foreign = {"txid": "11" * 32, "vout": 0, "scriptPubKey": "0014" + "22" * 20, "amount": 1}
        raw = self.rpc.call("createrawtransaction", [{"txid": foreign["txid"], "vout": 0}], [{self.other: 0.5}])
        result = self.signer.call("signrawtransactionwithwallet", raw, [foreign])
        self.assertFalse(result["complete"])
        self.assertEqual(len(result["errors"]), 1)
        self.assertEqual(result["errors"][0]["txid"], foreign["txid"])

    def test_sendall_sweeps_every_mature_coin(self):
        second = addresses.segwit_address(0, bytes(range(1, 21)))
        # A locked coin stays behind; an amount-less recipient is required.
        self.assertEqual(self.signer.outcome("sendall", [{self.other: 1}]),
                         ("error", -8, "Must provide at least one address without a specified amount"))
        swept = self.signer.call("sendall", [self.other, second], None, None, 3, {"add_to_wallet": False})
        self.assertEqual(list(swept), ["psbt", "txid", "hex", "complete"])
        tx = self.rpc.call("decoderawtransaction", swept["hex"])
        self.assertEqual(len(tx["vin"]), 2)
        values = [int(Decimal(str(out["value"])) * COIN) for out in tx["vout"]]
        fee = self.spent_values(tx) - sum(values)
        # Two equal shares, the first with the indivisible rest.
        self.assertEqual(values[0] - values[1], (self.spent_values(tx) - fee) % 2)
        self.assertGreaterEqual(fee, tx["vsize"] * 3)
        self.assertLessEqual(fee, (tx["vsize"] + len(tx["vin"])) * 3)
        self.assertEqual(self.signer.outcome("sendall", [self.other], None, None, 3,
                                             {"inputs": [{"txid": "11" * 32, "vout": 0}]}),
                         ("error", -8, "Input not found. UTXO (<64 characters>:0) is not part of wallet."))

    def test_bumpfee_replacement_reaches_the_second_node(self):
        second = self.started_node(["-connect=127.0.0.1:%d" % self.node.p2p_port])
        peer_rpc = second.rpc()
        height = self.rpc.call("getblockcount")
        wait_until(lambda: peer_rpc.call("getblockcount") == height, timeout=120, what="second node synced")
        original = self.signer.call("send", [{self.other: 1}], None, None, 2)["txid"]
        wait_until(lambda: original in peer_rpc.call("getrawmempool"), timeout=120, what="original relayed")

        # The watch-only wallet's replacement PSBT is completed by the signing wallet.
        bumped_psbt = self.watch.call("psbtbumpfee", original, {"fee_rate": 20})
        self.assertEqual(list(bumped_psbt), ["psbt", "origfee", "fee", "errors"])
        self.assertTrue(self.signer.call("walletprocesspsbt", bumped_psbt["psbt"])["complete"])

        bumped = self.signer.call("bumpfee", original, {"fee_rate": 10})
        self.assertEqual(list(bumped), ["txid", "origfee", "fee", "errors"])
        self.assertEqual(bumped["errors"], [])
        self.assertGreater(Decimal(str(bumped["fee"])), Decimal(str(bumped["origfee"])) * 4)
        replacement = bumped["txid"]
        wait_until(lambda: replacement in peer_rpc.call("getrawmempool"), timeout=120, what="replacement relayed")
        self.assertNotIn(original, peer_rpc.call("getrawmempool"))
        entry = self.rpc.call("getmempoolentry", replacement)
        self.assertGreaterEqual(Decimal(str(entry["fees"]["base"])) * COIN, entry["vsize"] * 10)
        assert_replacement_linked(self, self.signer, original, replacement)
        # The original is replaced: bumping it again is refused.
        self.assertEqual(self.signer.outcome("bumpfee", original, {"fee_rate": 20})[:2], ("error", -4))

        self.rpc.call("generatetoaddress", 1, addresses.segwit_address(0, bytes(20)))
        # The fee bumper finds the confirmed transaction's inputs spent first.
        refused = self.signer.outcome("bumpfee", replacement, {"fee_rate": 30})
        self.assertEqual(refused[:2], ("error", -1), refused)
        self.assertTrue(refused[2].endswith(" is already spent"), refused)

    def test_walletrbf_sets_the_replaceability_default(self):
        def sequences(result):
            tx = self.rpc.call("decoderawtransaction", result["hex"])
            return {vin["sequence"] for vin in tx["vin"]}

        def committed_sequences(txid):
            return {vin["sequence"] for vin in self.rpc.call("getrawtransaction", txid, True)["vin"]}

        # Fee rates from the fallback: an explicit rate would ask for
        # replaceability of its own.
        def build(method, recipients, fee_rate=None, **options):
            return self.signer.call(method, recipients, None, None, fee_rate, dict(options, add_to_wallet=False))

        # Unset: replaceable, and no warning when the wallet loads.
        self.rpc.call("unloadwallet", "signer")
        self.assertNotIn("warnings", self.rpc.call("loadwallet", "signer"))
        self.assertEqual(sequences(build("send", [{self.other: 1}])), {0xfffffffd})
        self.assertEqual(sequences(build("sendall", [self.other])), {0xfffffffd})
        sent = self.signer.call("send", [{self.other: 1}])["txid"]
        self.assertEqual(committed_sequences(sent), {0xfffffffd})

        for value, default in (("1", 0xfffffffd), ("0", 0xfffffffe)):
            with self.subTest(walletrbf=value):
                self.node.stop()
                self.node.start(["-walletrbf=" + value])
                self.node.wait_until_ready()
                self.rpc = self.node.rpc(timeout=120)
                self.signer = WalletClient(self.rpc, "signer")
                loaded = self.rpc.call("loadwallet", "signer")
                self.assertEqual(loaded.get("warnings"),
                                 ["-walletrbf is deprecated and will be fully removed in the next release."])
                self.assertEqual(sequences(build("send", [{self.other: 1}])), {default})
                self.assertEqual(sequences(build("sendall", [self.other])), {default})
                # An explicit choice wins over the default either way.
                for replaceable in (True, False):
                    expected = 0xfffffffd if replaceable else 0xfffffffe
                    self.assertEqual(sequences(build("send", [{self.other: 1}], replaceable=replaceable)),
                                     {expected})
                    self.assertEqual(sequences(build("sendall", [self.other], replaceable=replaceable)),
                                     {expected})
                # An explicit fee rate signals replaceability unless the
                # caller said otherwise.
                self.assertEqual(sequences(build("send", [{self.other: 1}], fee_rate=2)), {0xfffffffd})
                self.assertEqual(sequences(build("send", [{self.other: 1}], fee_rate=2, replaceable=False)),
                                 {0xfffffffe})
                funded = self.signer.call("fundrawtransaction", self.raw_output(1))
                self.assertEqual(sequences(funded), {default})
                # And in what the wallet commits and broadcasts.
                sent = self.signer.call("send", [{self.other: 1}])["txid"]
                self.assertEqual(committed_sequences(sent), {default})


if __name__ == "__main__":
    unittest.main()
