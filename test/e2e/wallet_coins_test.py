"""What a wallet of a real node received and holds, over JSON-RPC: received
amounts by address and label, balances of immature and mature coinbases and
of payments at several depths, locked outputs (persistent ones read back by
Debian's sqlite3 from the unloaded file and surviving a restart), the unspent
listing of P2WPKH, P2SH-P2WPKH and P2TR coins with their scripts, the expiry
fields on a recycling network, rescans and abandonment, each command's error
table by code and text. Payments come from anyone-can-spend coinbases that
the test spends itself."""

import hashlib
import io
import os
import subprocess
import threading
import unittest

from framework import addresses
from framework import messages as m
from framework import mining
from framework import p2wpkh
from framework.rpc import RpcError, call_named
from framework.testcase import recent_chain
from mempool_rpc_test import MempoolTestCase
from wallet_rpc_test import NOT_LOADED, SEVERAL, call_on, outcome_on
from prune_rpc_test import PRUNE_ARGS, padded_chain

ADDRESS = mining.P2WSH_TRUE_ADDRESS
COIN = 100_000_000
FEE = 20_000
NOT_IN_WALLET = "Address not found in wallet"


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def amount(pellions):
    """An amount as the node writes it, read back by json: a float of KZQ."""
    return round(pellions / COIN, 8)


def pellions(value):
    return round(value * COIN)


class WalletCoinsTest(MempoolTestCase):
    def wallet_node(self, coinbases, extra_args=()):
        """A funded node (its mature anyone-can-spend coinbase outputs) and a
        new wallet "w" with the receiving address of each descriptor type,
        by type."""
        node, rpc, coins = self.funded_node(coinbases, extra_args)
        rpc.call("createwallet", "w")
        addresses = self.receiving_addresses(node, rpc, "w")
        return node, rpc, coins, addresses

    def wallet_file(self, node, name):
        return os.path.join(node.netdir, "wallets", name, "wallet.dat")

    def receiving_addresses(self, node, rpc, name):
        """The first receiving address of each of the wallet's descriptors,
        derived from its file while it is unloaded: {"wpkh": ..., "sh": ...,
        "tr": ..., "pkh": ...}. The stored descriptors hold the seed's
        extended public key with hardened steps after it, so the seed's
        private key (read from its key record) stands in for it."""
        rpc.call("unloadwallet", name)
        path = self.wallet_file(node, name)
        rows = sqlite3(path, "SELECT hex(value) FROM main WHERE instr(key, x'10' || CAST('walletdescriptor' AS BLOB)) = 1;")
        key_rows = sqlite3(path, "SELECT hex(value) FROM main "
                                 "WHERE instr(key, x'13' || CAST('walletdescriptorkey' AS BLOB)) = 1;")
        rpc.call("loadwallet", name)
        der = bytes.fromhex(key_rows.split()[0])
        start = der.index(b"\x02\x01\x01\x04\x20") + 5
        secret = int.from_bytes(der[start:start + 32], "big")
        found = {}
        for row in rows.split():
            text = m.deser_bytes(io.BytesIO(bytes.fromhex(row))).decode().split("#")[0]
            if "/0/*" not in text:
                continue
            xpub = text[text.index("tpub"):].split("/")[0]
            payload = addresses.b58check_decode(xpub)
            self.assertEqual(payload[45:], p2wpkh.pubkey(secret))
            xprv = addresses.b58check_encode(bytes([0x04, 0x35, 0x83, 0x94]) + payload[4:45] + b"\x00" +
                                              secret.to_bytes(32, "big"))
            private_text = mining.with_descriptor_checksum(text.replace(xpub, xprv))
            found[text.split("(", 1)[0]] = rpc.call("deriveaddresses", private_text, [0, 0])[0]
        self.assertTrue({"wpkh", "sh", "tr"} <= set(found), found)
        return found

    def script_of(self, rpc, address):
        return bytes.fromhex(rpc.call("validateaddress", address)["scriptPubKey"])

    def pay(self, rpc, coin, outputs):
        """Spends the anyone-can-spend `coin` into (address, pellions)
        outputs, the rest back to the anyone-can-spend script; the txid."""
        txid, n, value = coin
        txin = m.TxIn(m.OutPoint(txid, n), b"", 0xFFFFFFFD)
        txin.witness = [mining.WITNESS_SCRIPT]
        vout = [m.TxOut(v, self.script_of(rpc, a)) for a, v in outputs]
        vout.append(m.TxOut(value - FEE - sum(v for _, v in outputs), mining.P2WSH_TRUE))
        tx = m.Transaction(version=2, vin=[txin], vout=vout)
        return rpc.call("sendrawtransaction", tx.serialize().hex())

    def mine(self, rpc, count=1, address=ADDRESS):
        return rpc.call("generatetoaddress", count, address)

    # ---- amounts -------------------------------------------------------------

    def test_received_amounts_and_balances(self):
        node, rpc, coins, addr = self.wallet_node(4)
        height = rpc.call("getblockcount")
        # A coinbase to the wallet, then 1 KZQ at depth 6, 1 at depth 1 and 1 in the mempool.
        self.mine(rpc, 1, addr["wpkh"])
        coinbase_value = m.block_subsidy(height + 1)
        self.pay(rpc, coins[0], [(addr["wpkh"], COIN)])
        self.mine(rpc, 5)
        self.pay(rpc, coins[1], [(addr["sh"], COIN)])
        self.mine(rpc, 1)
        self.pay(rpc, coins[2], [(addr["tr"], COIN)])
        w = addr["wpkh"]

        table = [
            ("getreceivedbyaddress", [w], COIN),
            ("getreceivedbyaddress", [w, 6], COIN),
            ("getreceivedbyaddress", [w, 7], 0),
            ("getreceivedbyaddress", [w, 1, True], COIN + coinbase_value),
            ("getreceivedbyaddress", [addr["tr"], 0], COIN),
            ("getreceivedbyaddress", [addr["tr"]], 0),
            ("getreceivedbylabel", [""], 2 * COIN),
            ("getreceivedbylabel", ["", 0], 3 * COIN),
            ("getreceivedbylabel", ["", 0, True], 3 * COIN + coinbase_value),
            ("getbalance", [], 2 * COIN),
            ("getbalance", ["*", 1], 2 * COIN),
            ("getbalance", ["*", 6], COIN),
            ("getbalance", ["*", 7], 0),
        ]
        for method, params, expected in table:
            with self.subTest(method=method, params=params):
                self.assertEqual(rpc.call(method, *params), amount(expected))
        balances = rpc.call("getbalances")
        self.assertEqual(balances["mine"], {"trusted": amount(2 * COIN), "untrusted_pending": amount(COIN),
                                            "immature": amount(coinbase_value), "nonmempool": 0})
        tip = rpc.call("getbestblockhash")
        self.assertEqual(balances["lastprocessedblock"], {"hash": tip, "height": rpc.call("getblockcount")})

        # The coinbase (at depth 7 now) is immature at depth 100 and mature at 101.
        self.mine(rpc, 93)
        self.assertEqual(rpc.call("getbalances")["mine"]["immature"], amount(coinbase_value))
        self.mine(rpc, 1)
        mine = rpc.call("getbalances")["mine"]
        self.assertEqual(mine["immature"], 0)
        self.assertEqual(mine["trusted"], amount(3 * COIN + coinbase_value))
        self.assertEqual(rpc.call("getreceivedbyaddress", w), amount(COIN + coinbase_value))

    def test_error_tables(self):
        node, rpc, coins, addr = self.wallet_node(1)
        txid = self.pay(rpc, coins[0], [(addr["wpkh"], COIN)])
        self.mine(rpc)
        outpoint = {"txid": txid, "vout": 0}
        self.assert_rpc_error_table(rpc, [
            (-5, "Invalid Zarnock address", "getreceivedbyaddress", "nonsense"),
            (-4, NOT_IN_WALLET, "getreceivedbyaddress", ADDRESS),
            (-11, "Invalid label name", "getreceivedbylabel", "*"),
            (-4, "Label not found in wallet", "getreceivedbylabel", "none"),
            (-1, "JSON integer out of range", "getreceivedbyaddress", addr["wpkh"], 1.5),
            (-3, "Wrong type passed:\n{\n    \"Position 2 (minconf)\": \"JSON value of type string is not of "
                 "expected type number\"\n}", "getreceivedbyaddress", addr["wpkh"], "1"),
            (-32, "dummy first argument must be excluded or set to \"*\".", "getbalance", ""),
            (-4, "wallet does not have the \"avoid reuse\" feature enabled", "getbalance", "*", 0, False, True),
            (-8, "txid must be of length 64 (not 2, for 'ab')", "lockunspent", False, [{"txid": "ab", "vout": 0}]),
            (-8, "txid must be hexadecimal string (not <64 characters>)", "lockunspent", False,
             [{"txid": "x" * 64, "vout": 0}]),
            (-8, "Invalid parameter, vout cannot be negative", "lockunspent", False, [{"txid": txid, "vout": -1}]),
            (-8, "Invalid parameter, unknown transaction", "lockunspent", False, [{"txid": "00" * 32, "vout": 0}]),
            (-8, "Invalid parameter, vout index out of bounds", "lockunspent", False, [{"txid": txid, "vout": 2}]),
            (-8, "Invalid parameter, expected locked output", "lockunspent", True, [outpoint]),
            (-3, "Missing vout", "lockunspent", False, [{"txid": txid}]),
            (-5, "Invalid Zarnock address: nonsense", "listunspent", 1, 9, ["nonsense"]),
            (-8, "Invalid parameter, duplicated address: " + addr["wpkh"], "listunspent", 1, 9,
             [addr["wpkh"], addr["wpkh"]]),
            (-3, "Unexpected key foo", "listunspent", 1, 9, [], True, {"foo": 1}),
            (-3, "Amount is not a number or string", "listunspent", 1, 9, [], True, {"minimumAmount": None}),
            (-3, "Invalid amount", "listunspent", 1, 9, [], True, {"maximumAmount": "1.000000001"}),
            (-3, "Amount out of range", "listunspent", 1, 9, [], True, {"maximumAmount": -1}),
            (-3, "JSON value of type string for field maximumCount is not of expected type number", "listunspent",
             1, 9, [], True, {"maximumCount": "2"}),
            (-8, "Invalid start_height", "rescanblockchain", 100000),
            (-8, "Invalid stop_height", "rescanblockchain", 0, 100000),
            (-8, "stop_height must be greater than start_height", "rescanblockchain", 5, 4),
            (-8, "txid must be of length 64 (not 63, for <63 characters>)", "abandontransaction", "a" * 63),
            (-5, "Invalid or non-wallet transaction id", "abandontransaction", "a" * 64),
            (-5, "Transaction not eligible for abandonment", "abandontransaction", txid),
        ])
        # Locking twice without persistence, then a bad element among good ones.
        self.assertTrue(rpc.call("lockunspent", False, [outpoint]))
        self.assert_rpc_error(rpc, -8, "Invalid parameter, output already locked", "lockunspent", False, [outpoint])
        self.assert_rpc_error(rpc, -8, "Invalid parameter, unknown transaction", "lockunspent", True,
                              [outpoint, {"txid": "11" * 32, "vout": 0}])
        self.assertEqual(rpc.call("listlockunspent"), [outpoint])
        self.assertEqual(rpc.call("listunspent"), [])
        self.assertEqual(rpc.call("getbalance"), amount(COIN))
        self.assertFalse(rpc.call("abortrescan"))
        self.assertEqual(rpc.call("rescanblockchain", 100), {"start_height": 100,
                                                             "stop_height": rpc.call("getblockcount")})
        # A second wallet, with the avoid-reuse flag: calls then name their wallet.
        call_named(rpc, "createwallet", wallet_name="r", avoid_reuse=True)
        self.assertEqual(outcome_on(rpc, "/", "getbalances"), ("error", -19, SEVERAL))
        self.assertEqual(call_on(rpc, "/wallet/r", "getbalances")["mine"]["used"], 0)
        self.assertEqual(call_on(rpc, "/wallet/r", "getbalance", "*", 0, False, True), 0)
        self.assertNotIn("used", call_on(rpc, "/wallet/w", "getbalances")["mine"])
        self.assertEqual(call_on(rpc, "/wallet/w", "getbalance"), amount(COIN))
        self.assertEqual(outcome_on(rpc, "/wallet/x", "listunspent"), ("error", -18, NOT_LOADED))
        help_text = rpc.call("help", "lockunspent")
        self.assertIn("> zarnock-cli lockunspent false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed83"
                      "8b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\" true\n", help_text)

    # ---- locks and coins -----------------------------------------------------

    def test_persistent_locks_survive_a_restart(self):
        node, rpc, coins, addr = self.wallet_node(1)
        txid = self.pay(rpc, coins[0], [(addr["wpkh"], COIN), (addr["sh"], COIN), (addr["tr"], COIN)])
        self.mine(rpc)
        kept, memory_only = {"txid": txid, "vout": 0}, {"txid": txid, "vout": 1}
        self.assertTrue(rpc.call("lockunspent", False, [kept], True))
        self.assertTrue(rpc.call("lockunspent", False, [memory_only]))
        self.assertEqual(len(rpc.call("listlockunspent")), 2)
        rpc.call("unloadwallet", "w")
        records = sqlite3(self.wallet_file(node, "w"),
                          "SELECT hex(key), hex(value) FROM main WHERE instr(key, x'0a' || CAST('lockedutxo' AS BLOB)) = 1;")
        expected_key = (b"\x0alockedutxo" + m.hex_to_hash(txid) + (0).to_bytes(4, "little")).hex().upper()
        self.assertEqual(records.split(), [expected_key + "|31"])
        node.stop()
        node.start(["-wallet=w"])
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(rpc.call("listlockunspent"), [kept])
        self.assertEqual({c["vout"] for c in rpc.call("listunspent")}, {1, 2})
        self.assertTrue(rpc.call("lockunspent", True))
        self.assertEqual(rpc.call("listlockunspent"), [])
        rpc.call("unloadwallet", "w")
        self.assertEqual(sqlite3(self.wallet_file(node, "w"),
                                 "SELECT count(*) FROM main WHERE instr(key, x'0a' || CAST('lockedutxo' AS BLOB)) = 1;"
                                 ).strip(), "0")

    def test_unspent_entries_by_output_type(self):
        node, rpc, coins, addr = self.wallet_node(1)
        txid = self.pay(rpc, coins[0], [(addr["wpkh"], COIN), (addr["sh"], 2 * COIN), (addr["tr"], 3 * COIN)])
        pending = rpc.call("listunspent", 0)
        self.assertEqual(len(pending), 3)
        for entry in pending:
            self.assertEqual(entry["confirmations"], 0)
            self.assertEqual(entry["ancestorcount"], 1)
            self.assertEqual(entry["ancestorfees"], FEE)
            self.assertGreater(entry["ancestorsize"], 0)
            self.assertFalse(entry["safe"])
        self.mine(rpc)
        listed = rpc.call("listunspent")
        # Grouped by type: P2SH first, then version 0, then taproot.
        self.assertEqual([e["address"] for e in listed], [addr["sh"], addr["wpkh"], addr["tr"]])
        by_address = {e["address"]: e for e in listed}
        common = ["txid", "vout", "address", "label", "scriptPubKey", "amount", "confirmations", "spendable",
                  "solvable", "desc", "parent_descs", "safe"]
        self.assertEqual(list(by_address[addr["wpkh"]]), common)
        self.assertEqual(list(by_address[addr["tr"]]), common)
        self.assertEqual(list(by_address[addr["sh"]]), common[:4] + ["redeemScript"] + common[4:])
        for address, kind, value in [(addr["wpkh"], "wpkh(", COIN), (addr["sh"], "sh(wpkh(", 2 * COIN),
                                     (addr["tr"], "tr(", 3 * COIN)]:
            entry = by_address[address]
            with self.subTest(kind=kind):
                self.assertEqual(entry["txid"], txid)
                self.assertEqual(pellions(entry["amount"]), value)
                self.assertEqual(entry["label"], "")
                self.assertEqual(entry["scriptPubKey"], self.script_of(rpc, address).hex())
                self.assertEqual(entry["confirmations"], 1)
                self.assertTrue(entry["spendable"] and entry["solvable"] and entry["safe"])
                self.assertTrue(entry["desc"].startswith(kind + "["), entry["desc"])
                self.assertEqual(len(entry["parent_descs"]), 1)
                self.assertTrue(entry["parent_descs"][0].startswith(kind), entry["parent_descs"])
        redeem = bytes.fromhex(by_address[addr["sh"]]["redeemScript"])
        self.assertEqual(redeem[:2], b"\x00\x14")
        self.assertEqual(bytes.fromhex(by_address[addr["sh"]]["scriptPubKey"]),
                         b"\xa9\x14" + hashlib.new("ripemd160", hashlib.sha256(redeem).digest()).digest() + b"\x87")
        self.assertEqual(len(rpc.call("listunspent", 1, 9999999, [addr["tr"]])), 1)
        self.assertEqual(len(rpc.call("listunspent", 1, 9999999, [], True, {"maximumCount": 2})), 2)
        self.assertEqual([pellions(e["amount"]) for e in
                          rpc.call("listunspent", 1, 9999999, [], True, {"minimumAmount": 1.5})],
                         [2 * COIN, 3 * COIN])

    def test_expiry_fields_on_a_recycling_network(self):
        node, rpc, coins, addr = self.wallet_node(1, ["-test=recycle"])
        self.pay(rpc, coins[0], [(addr["wpkh"], COIN)])
        confirmed_at = rpc.call("getblockcount") + 1
        self.mine(rpc)
        self.mine(rpc, 9)
        entry = rpc.call("listunspent")[0]
        tip = rpc.call("getblockcount")
        self.assertEqual(entry["expiry_height"], confirmed_at + 200)
        self.assertEqual(entry["blocks_until_expiry"], confirmed_at + 200 - tip)
        self.assertEqual(entry["confirmations"], tip - confirmed_at + 1)
        # At depth 200 the coin is still listed; one block later it has expired.
        self.mine(rpc, confirmed_at + 199 - tip)
        self.assertEqual(rpc.call("listunspent")[0]["blocks_until_expiry"], 1)
        self.mine(rpc)
        self.assertEqual(rpc.call("listunspent"), [])
        self.assertEqual(rpc.call("getbalance"), 0)
        self.assert_rpc_error(rpc, -8, "Invalid parameter, expected unspent output", "lockunspent", False,
                              [{"txid": entry["txid"], "vout": entry["vout"]}])

    # ---- rescans -------------------------------------------------------------

    def test_rescan_on_a_pruned_node(self):
        node = self.node_with_chain(padded_chain(400), PRUNE_ARGS)
        rpc = node.rpc()
        pruned = rpc.call("pruneblockchain", 100)
        self.assertGreater(pruned, 0)
        rpc.call("createwallet", "w")
        message = ("Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned "
                   "height.")
        self.assert_rpc_error_table(rpc, [
            (-1, message, "rescanblockchain"),
            (-1, message, "rescanblockchain", pruned),
            (-1, message, "rescanblockchain", pruned - 1, 399),
        ])
        self.assertEqual(rpc.call("rescanblockchain", pruned + 1), {"start_height": pruned + 1, "stop_height": 400})
        self.assertEqual(rpc.call("rescanblockchain", 399, 399), {"start_height": 399, "stop_height": 399})

    def test_a_second_rescan_is_refused_and_abortrescan_ends_the_first(self):
        node = self.node_with_chain(recent_chain(4000))
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        # A scan of this chain takes a fraction of a second, so the calls
        # below may come too late; such a round proves nothing and is run
        # again.
        for _ in range(20):
            if self.abort_round(node, rpc):
                break
        else:
            self.fail("no round saw the scan running")
        self.assertFalse(rpc.call("abortrescan"))
        self.assertIs(rpc.call("getwalletinfo")["scanning"], False)
        self.assertEqual(rpc.call("rescanblockchain", 3990), {"start_height": 3990, "stop_height": 4000})

    def abort_round(self, node, rpc):
        """One scan started on another connection, a second one refused and
        the first aborted while it runs; False when the scan ended first."""
        outcome = {}

        def rescan():
            try:
                outcome["result"] = node.rpc(timeout=600).call("rescanblockchain")
            except RpcError as e:
                outcome["error"] = (e.code, e.message)

        thread = threading.Thread(target=rescan)
        thread.start()
        try:
            while rpc.call("getwalletinfo")["scanning"] is False:
                if "result" in outcome:
                    return False
            try:
                rpc.call("rescanblockchain")
                return False
            except RpcError as e:
                if "result" in outcome:
                    return False
                self.assertEqual((e.code, e.message),
                                 (-4, "Wallet is currently rescanning. Abort existing rescan or wait."))
            if not rpc.call("abortrescan"):
                self.assertNotIn("error", outcome)
                return False
            self.assertFalse(rpc.call("abortrescan"))
        finally:
            thread.join(600)
        # The request may also come after the scan's last check of it.
        if "result" in outcome:
            return False
        self.assertEqual(outcome, {"error": (-1, "Rescan aborted.")})
        return True

if __name__ == "__main__":
    unittest.main()
