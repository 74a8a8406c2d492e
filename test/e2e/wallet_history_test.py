"""The wallet's history commands over JSON-RPC against a real regtest node:
listtransactions, gettransaction, listsinceblock, listreceivedbyaddress and
listreceivedbylabel. The wallet's receiving addresses are derived here from
the extended public key its file holds (read with Debian's sqlite3), and
blocks are mined to them; a reorg through invalidateblock moves a wallet
coinbase into the "removed" list. Help texts, argument errors by code and
text, windows of the listing and the depth rules are checked."""

import hashlib
import os
import re
import subprocess
import time
import unittest
from decimal import Decimal

from framework import addresses
from framework import messages as m
from framework import mining
from framework.rpc import RpcError
from framework.testcase import NodeTestCase, wait_until
from wallet_rpc_test import call_on

LISTTRANSACTIONS_DESCRIPTION = (
    "If a label name is provided, this will return only incoming transactions paying to addresses with the "
    "specified label.\n"
    "Returns up to 'count' most recent transactions ordered from oldest to newest while skipping the first "
    "number of \n"
    "transactions specified in the 'skip' argument. A transaction can have multiple entries in this RPC "
    "response. \n"
    "For instance, a wallet transaction that pays three addresses \u2014 one wallet-owned and two external "
    "\u2014 will produce \n"
    "four entries. The payment to the wallet-owned address appears both as a send entry and as a receive "
    "entry. \n"
    "As a result, the RPC response will contain one entry in the receive category and three entries in the "
    "send category.\n")
DESCRIPTIONS = {
    "gettransaction": "Get detailed information about in-wallet transaction <txid>\n",
    "listsinceblock": "Get all transactions in blocks since block [blockhash], or all transactions if omitted.\n",
    "listreceivedbyaddress": "List balances by receiving address.\n",
    "listreceivedbylabel": "List received transactions by label.\n",
}
OUTSIDE = addresses.segwit_address(0, bytes(range(20)))
DROP_TRUE = bytes([0x75, 0x51])  # OP_DROP OP_TRUE


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def receiving_keys(wallet_file, count):
    """The public keys of the first `count` receiving P2WPKH addresses,
    derived from the chain key the wallet's descriptor cache holds."""
    rows = sqlite3(wallet_file, "SELECT hex(key) || ' ' || hex(value) FROM main WHERE instr(key, "
                                "CAST('walletdescriptor' AS BLOB)) = 2 AND length(key) = 17 + 32;")
    for row in rows.split("\n"):
        if not row:
            continue
        key, value = (bytes.fromhex(part) for part in row.split())
        if not re.match(r"wpkh\(tpub\w+/84h/1h/0h/0/\*\)", value[1:].decode("latin-1")):
            continue
        # The key of the receiving chain (the path's fixed steps), cached
        # by the wallet; the addresses are its unhardened children.
        record = b"\x15walletdescriptorcache" + key[17:] + (0).to_bytes(4, "little")
        cached = bytes.fromhex(sqlite3(wallet_file, "SELECT hex(value) FROM main WHERE key = x'%s';"
                                       % record.hex()).strip())
        assert len(cached) == 75, cached.hex()
        body = cached[1:]
        chain = addresses.ExtPub(body[0], body[1:5], int.from_bytes(body[5:9], "big"), body[9:41], body[41:])
        return [chain.derive(index).key for index in range(count)]
    raise AssertionError("no receiving descriptor in %s" % rows)


class WalletHistoryTest(NodeTestCase):
    def wallet_node(self, extra_args=()):
        # Under AddressSanitizer no single allocation may exceed 256 MiB, so
        # a listing that sized anything by the requested window would end
        # the node.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = ((saved + ":") if saved else "") + "max_allocation_size_mb=256"
        try:
            node = self.started_node(list(extra_args))
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        # The file is read while the wallet is unloaded.
        rpc.call("unloadwallet", "w")
        self.keys = receiving_keys(os.path.join(node.netdir, "wallets", "w", "wallet.dat"), 3)
        rpc.call("loadwallet", "w")
        return node, rpc

    def address(self, index):
        return addresses.segwit_address(0, addresses.hash160(self.keys[index]))

    def mature_drop_true_coinbase(self, rpc):
        """The txid of a mature coinbase to the witness script DROP_TRUE,
        which a witness of any one element and the script spends."""
        program = hashlib.sha256(DROP_TRUE).digest()
        block_hash = rpc.call("generatetoaddress", 1, mining.segwit_v0_address(program))[0]
        rpc.call("generatetoaddress", 100, OUTSIDE)
        return m.hex_to_hash(rpc.call("getblock", block_hash)["tx"][0])

    def assert_outcomes(self, rpc, cases):
        for code, message, method, *params in cases:
            with self.subTest(method=method, params=params):
                with self.assertRaises(RpcError) as ctx:
                    rpc.call(method, *params)
                self.assertEqual((ctx.exception.code, ctx.exception.message), (code, message))

    def test_help_texts(self):
        node, rpc = self.wallet_node()
        listing = rpc.call("help", "listtransactions")
        self.assertTrue(listing.startswith("listtransactions ( \"label\" count skip include_watchonly )\n\n"
                                           + LISTTRANSACTIONS_DESCRIPTION + "\nArguments:\n"), listing[:900])
        # Each entry documents "label" right behind "amount".
        result = listing[listing.index("\nResult:\n"):listing.index("\nExamples:\n")]
        keys = re.findall(r'^ +"([a-z0-9_-]+)" :', result, re.M)
        self.assertEqual(keys[:6], ["address", "category", "amount", "label", "vout", "fee"], result)
        self.assertEqual(keys[-1], "abandoned")
        self.assertEqual(keys.count("label"), 1)
        for method, description in DESCRIPTIONS.items():
            with self.subTest(method=method):
                text = rpc.call("help", method)
                self.assertIn("\n\n" + description, text)
        self.assertIn("(\"yes|no|unknown\") (DEPRECATED)", rpc.call("help", "gettransaction"))

    def test_argument_errors(self):
        node, rpc = self.wallet_node()
        unknown = "ab" * 32
        self.assert_outcomes(rpc, [
            (-8, "Label argument must be a valid label name or \"*\".", "listtransactions", ""),
            (-8, "Negative count", "listtransactions", "*", -1, -1),
            (-8, "Negative from", "listtransactions", "*", 0, -1),
            (-1, "JSON integer out of range", "listtransactions", "*", 2**31),
            (-5, "Invalid or non-wallet transaction id", "gettransaction", unknown),
            (-8, "txid must be of length 64 (not 4, for 'abcd')", "gettransaction", "abcd"),
            (-8, "txid must be hexadecimal string (not <64 characters>)", "gettransaction", "z" * 64),
            (-5, "Block not found", "listsinceblock", unknown, 0),
            (-8, "Invalid parameter", "listsinceblock", "", 0),
            (-8, "Invalid parameter", "listsinceblock", None, -3),
            (-11, "Invalid label name", "listsinceblock", None, 1, False, True, False, "*"),
            (-4, "address_filter parameter was invalid", "listreceivedbyaddress", 1, False, False, "nonsense"),
        ])
        for method, params in [("listtransactions", [1]), ("listtransactions", ["*", "2"]),
                               ("gettransaction", [1]), ("listsinceblock", [None, "1"]),
                               ("listreceivedbyaddress", ["1"]), ("listreceivedbylabel", [1, 1])]:
            with self.subTest(method=method, params=params):
                with self.assertRaises(RpcError) as ctx:
                    rpc.call(method, *params)
                self.assertEqual(ctx.exception.code, -3)
        # An empty wallet answers with empty lists, even for the largest window.
        self.assertEqual(rpc.call("listtransactions", "*", 2**31 - 1, 2**31 - 1), [])
        self.assertEqual(rpc.call("listreceivedbyaddress", 0, True), [])
        self.assertEqual(rpc.call("listreceivedbylabel", 0, True), [])
        self.assertEqual(rpc.call("listsinceblock")["removed"], [])

    def test_mined_history_windows_details_and_a_reorg(self):
        node, rpc = self.wallet_node()
        mine = [self.address(i) for i in range(3)]
        # Block 1 to the first address, 2 and 3 to the second, then 98 to
        # an outside address: block 1's coinbase is mature at depth 101.
        first = rpc.call("generatetoaddress", 1, mine[0])[0]
        rpc.call("generatetoaddress", 2, mine[1])
        rpc.call("generatetoaddress", 98, OUTSIDE)
        tip_height = rpc.call("getblockcount")
        self.assertEqual(tip_height, 101)

        listed = rpc.call("listtransactions")
        self.assertEqual([(e["category"], e["address"], e["confirmations"]) for e in listed],
                         [("generate", mine[0], 101), ("immature", mine[1], 100), ("immature", mine[1], 99)])
        self.assertEqual([e["amount"] for e in listed], [50.0, 50.0, 50.0])
        # Windows: count/skip over the newest first, answered oldest first.
        self.assertEqual([e["confirmations"] for e in rpc.call("listtransactions", "*", 2, 1)], [101, 100])
        self.assertEqual(rpc.call("listtransactions", "*", 0), [])
        self.assertEqual(rpc.call("listtransactions", "*", 10, 3), [])
        self.assertEqual(rpc.call("listtransactions", "*", 2**31 - 1, 2**31 - 1), [])
        self.assertEqual(len(rpc.call("listtransactions", None, 2**31 - 1, 1, True)), 2)
        # The paid addresses carry the empty label only.
        self.assertEqual(rpc.call("listtransactions", "nothing"), [])
        self.assertEqual(len(rpc.call("listtransactions", "*", 10)), 3)

        coinbase = listed[0]["txid"]
        details = rpc.call("gettransaction", coinbase, False, True)
        self.assertEqual(details["amount"], 50.0)
        self.assertNotIn("fee", details)
        self.assertTrue(details["generated"])
        self.assertEqual(details["blockhash"], first)
        self.assertEqual(details["blockheight"], 1)
        self.assertEqual(details["blockindex"], 0)
        self.assertEqual(details["alternate_wtxids"], [])
        self.assertEqual(details["details"][0]["category"], "generate")
        self.assertEqual(details["decoded"]["txid"], coinbase)
        self.assertNotIn("hex", details["decoded"])
        self.assertEqual(details["lastprocessedblock"], {"hash": rpc.call("getbestblockhash"),
                                                         "height": tip_height})
        self.assertNotIn("vip125-replaceable", details)
        immature = rpc.call("gettransaction", listed[2]["txid"])
        self.assertEqual(immature["amount"], 0.0)
        self.assertEqual(immature["details"][0]["amount"], 50.0)

        # listsinceblock: lastblock by target, and the depth threshold.
        best = rpc.call("getbestblockhash")
        since = rpc.call("listsinceblock")
        self.assertEqual(len(since["transactions"]), 3)
        self.assertEqual(since["lastblock"], best)
        self.assertEqual(rpc.call("listsinceblock", None, 3)["lastblock"], rpc.call("getblockhash", tip_height - 2))
        self.assertEqual(rpc.call("listsinceblock", None, 10**6)["lastblock"], rpc.call("getblockhash", 0))
        self.assertEqual(rpc.call("listsinceblock", best)["transactions"], [])
        self.assertEqual(rpc.call("listsinceblock", rpc.call("getblockhash", 2))["transactions"][0]["blockheight"],
                         3)

        # A reorg: block 3's coinbase leaves the chain; the new branch pays
        # the third address.
        old_block3 = rpc.call("getblockhash", 3)
        old_tip = best
        rpc.call("invalidateblock", old_block3)
        rpc.call("generatetoaddress", 102, mine[2])
        result = rpc.call("listsinceblock", old_tip)
        removed = {e["txid"]: e for e in result["removed"]}
        block3_coinbase = [e["txid"] for e in listed if e["blockheight"] == 3][0]
        self.assertIn(block3_coinbase, removed)
        self.assertEqual(removed[block3_coinbase]["category"], "orphan")
        self.assertEqual(removed[block3_coinbase]["confirmations"], 0)
        # Everything from the fork point onward is in "transactions".
        self.assertEqual(sorted({e["address"] for e in result["transactions"]}), sorted({mine[1], mine[2]}))
        self.assertEqual(result["lastblock"], rpc.call("getbestblockhash"))
        # Without include_removed the key is gone.
        self.assertNotIn("removed", rpc.call("listsinceblock", old_tip, 1, False, False))
        orphan = rpc.call("gettransaction", block3_coinbase)
        self.assertLessEqual(orphan["confirmations"], 0)
        self.assertNotIn("blockhash", orphan)
        self.assertIn("trusted", orphan)
        # Received lists: the wallet entered each paid address into its
        # address book with the empty label. Mature coinbases count by
        # default (depth 101 on), the orphaned one never.
        rows = {r["address"]: (r["amount"], r["confirmations"], r["label"])
                for r in rpc.call("listreceivedbyaddress")}
        self.assertEqual(rows, {mine[0]: (50.0, 104, ""), mine[1]: (50.0, 103, ""), mine[2]: (100.0, 101, "")})
        with_immature = rpc.call("listreceivedbyaddress", 1, False, False, mine[2], True)
        self.assertEqual([(r["amount"], r["confirmations"], len(r["txids"])) for r in with_immature],
                         [(5100.0, 1, 102)])
        self.assertEqual(rpc.call("listreceivedbyaddress", 1, False, False, OUTSIDE), [])
        self.assertEqual(rpc.call("listreceivedbylabel"), [{"amount": 200.0, "confirmations": 101, "label": ""}])
        self.assertEqual(rpc.call("listreceivedbylabel", 0, False, False, True),
                         [{"amount": 5200.0, "confirmations": 1, "label": ""}])

    def test_two_witnesses_of_one_transaction(self):
        node, rpc = self.wallet_node()
        coinbase = self.mature_drop_true_coinbase(rpc)
        pay = bytes([0, 20]) + addresses.hash160(self.keys[0])

        def variant(dropped):
            txin = m.TxIn(m.OutPoint(coinbase, 0), b"", 0xFFFFFFFD)
            txin.witness = [dropped, DROP_TRUE]
            return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(m.block_subsidy(1) - 10000, pay)])

        seen, mined = variant(b"\x01"), variant(b"\x02\x02")
        self.assertEqual(seen.txid(), mined.txid())
        self.assertNotEqual(seen.wtxid(), mined.wtxid())
        txid = rpc.call("sendrawtransaction", seen.serialize().hex())
        # The block confirms the other witness.
        tip = rpc.call("getbestblockhash")
        block = mining.block_on(m.hex_to_hash(tip), rpc.call("getblockcount") + 1,
                                rpc.call("getblock", tip)["time"] + 1, [mined], commit=True)
        self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        details = rpc.call("gettransaction", txid)
        self.assertEqual(details["confirmations"], 1)
        wtxids = {m.hash_to_hex(seen.wtxid()), m.hash_to_hex(mined.wtxid())}
        self.assertIn(details["wtxid"], wtxids)
        self.assertEqual(details["alternate_wtxids"], sorted(wtxids - {details["wtxid"]}))
        self.assertEqual(details["details"][0]["category"], "receive")

    def test_a_payment_conflicted_by_a_block(self):
        node, rpc = self.wallet_node()
        coinbase = self.mature_drop_true_coinbase(rpc)

        def spend_to(script_pubkey):
            txin = m.TxIn(m.OutPoint(coinbase, 0), b"", 0xFFFFFFFD)
            txin.witness = [b"\x01", DROP_TRUE]
            return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(m.block_subsidy(1) - 10000, script_pubkey)])

        payment = spend_to(bytes([0, 20]) + addresses.hash160(self.keys[0]))
        txid = rpc.call("sendrawtransaction", payment.serialize().hex())
        self.assertEqual([e["confirmations"] for e in rpc.call("listtransactions", "*", 1)], [0])
        # A block spends the same coin elsewhere, then one more block.
        tip = rpc.call("getbestblockhash")
        block = mining.block_on(m.hex_to_hash(tip), rpc.call("getblockcount") + 1,
                                rpc.call("getblock", tip)["time"] + 1,
                                [spend_to(bytes([0, 20]) + bytes(range(20)))], commit=True)
        self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        rpc.call("generatetoaddress", 1, OUTSIDE)

        details = rpc.call("gettransaction", txid)
        self.assertEqual(details["confirmations"], -2)
        self.assertFalse(details["trusted"])
        self.assertNotIn("blockhash", details)
        # Its receive entry needs a depth of 0 or more: it leaves both lists
        # and the details, while the transaction itself is still reported.
        self.assertNotIn(txid, [e["txid"] for e in rpc.call("listtransactions", "*", 100)])
        since = rpc.call("listsinceblock", rpc.call("getblockhash", rpc.call("getblockcount") - 3))
        self.assertNotIn(txid, [e["txid"] for e in since["transactions"]])
        self.assertEqual(details["details"], [])
        self.assertEqual(details["amount"], 49.9999)

    def test_replaceability_under_deprecatedrpc(self):
        node, rpc = self.wallet_node(["-deprecatedrpc=vip125"])
        rpc.call("generatetoaddress", 1, self.address(0))
        txid = rpc.call("listtransactions")[0]["txid"]
        self.assertEqual(rpc.call("gettransaction", txid)["vip125-replaceable"], "no")

    def test_amounts_of_a_second_nodes_payment_at_depths_0_1_and_6(self):
        """A payment of 1 KZQ from another node's wallet, as the payee's
        received amounts, received list, balances and listing show it
        unconfirmed, in one block and six blocks deep."""
        payer = self.started_node(["-listen=1", "-fallbackfee=0.0001"])
        rp = payer.rpc()
        payee = self.started_node(["-listen=1", "-connect=127.0.0.1:%d" % payer.p2p_port])
        rq = payee.rpc()
        rp.call("createwallet", "payer")
        rq.call("createwallet", "payee")
        rp.call("generatetoaddress", 101, rp.call("getnewaddress"))
        wait_until(lambda: rq.call("getblockcount") == 101, timeout=120, what="sync")
        address = rq.call("getnewaddress", "pay")
        txid = rp.call("sendtoaddress", address, 1)
        wait_until(lambda: txid in rq.call("getrawmempool"), timeout=120, what="relay")
        # The mempool tells the wallet through the notification queue: wait
        # for the queue, so the wallet has seen the payment before it is asked.
        rq.call("syncwithvalidationinterfacequeue")

        def mine(count):
            target = rp.call("getblockcount") + count
            rp.call("generatetoaddress", count, OUTSIDE)
            wait_until(lambda: rq.call("getwalletinfo")["lastprocessedblock"]["height"] == target,
                       timeout=120, what="the payee's wallet at height %d" % target)

        one = Decimal("1")
        zero = Decimal("0")
        for depth in (0, 1, 6):
            if depth:
                mine(depth - rq.call("gettransaction", txid)["confirmations"])
            with self.subTest(depth=depth):
                for minconf in (0, 1, 6):
                    expected = one if depth >= minconf else zero
                    self.assertEqual(Decimal(str(rq.call("getreceivedbyaddress", address, minconf))),
                                     expected, minconf)
                    self.assertEqual(Decimal(str(rq.call("getreceivedbylabel", "pay", minconf))),
                                     expected, minconf)
                    listed = {e["address"]: e for e in rq.call("listreceivedbyaddress", minconf)}
                    if depth >= minconf:
                        self.assertEqual(Decimal(str(listed[address]["amount"])), one)
                        self.assertEqual(listed[address]["confirmations"], depth)
                        self.assertEqual(listed[address]["label"], "pay")
                        self.assertEqual(listed[address]["txids"], [txid])
                    else:
                        self.assertNotIn(address, listed)
                        # Shown with nothing received when empty ones are asked for.
                        empty = {e["address"]: e for e in rq.call("listreceivedbyaddress", minconf, True)}
                        self.assertEqual(Decimal(str(empty[address]["amount"])), zero)
                        self.assertEqual(empty[address]["txids"], [])
                mine_balances = rq.call("getbalances")["mine"]
                self.assertEqual(Decimal(str(mine_balances["trusted"])), one if depth else zero)
                self.assertEqual(Decimal(str(mine_balances["untrusted_pending"])), zero if depth else one)
                self.assertEqual(Decimal(str(mine_balances["immature"])), zero)
                self.assertEqual(Decimal(str(mine_balances["nonmempool"])), zero)
                for minconf in (0, 1, 6):
                    # An unconfirmed payment from another wallet is not
                    # trusted: no minimum depth counts it.
                    expected = one if depth >= max(minconf, 1) else zero
                    self.assertEqual(Decimal(str(rq.call("getbalance", "*", minconf))), expected, minconf)
                entries = [e for e in rq.call("listtransactions") if e["txid"] == txid]
                self.assertEqual(len(entries), 1)
                self.assertEqual(entries[0]["category"], "receive")
                self.assertEqual(entries[0]["address"], address)
                self.assertEqual(Decimal(str(entries[0]["amount"])), one)
                self.assertEqual(entries[0]["confirmations"], depth)
                self.assertNotIn("fee", entries[0])
                sent = [e for e in rp.call("listtransactions") if e["txid"] == txid]
                self.assertEqual([e["category"] for e in sent], ["send"])
                self.assertEqual(Decimal(str(sent[0]["amount"])), -one)
                self.assertLess(Decimal(str(sent[0]["fee"])), zero)
                self.assertEqual(sent[0]["confirmations"], depth)

    def test_rescanblockchain_finds_funds_older_than_an_import_now(self):
        """Funds paid to a key ten days before the tip: an import with the
        timestamp "now" scans only the last two hours and misses them;
        rescanblockchain finds them."""
        node = self.started_node(["-fallbackfee=0.0001"])
        rpc = node.rpc()
        # The paying wallet is born at the old time too: a wallet skips
        # blocks older than itself.
        start = int(time.time()) - 10 * 24 * 3600
        rpc.call("setmocktime", start)
        rpc.call("createwallet", "source")
        rpc.call("generatetoaddress", 101, rpc.call("getnewaddress"))
        secret = 0x5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED
        payee = addresses.segwit_address(0, addresses.hash160(addresses.pubkey_of(secret)))
        txid = rpc.call("sendtoaddress", payee, 2)
        paid_hash = rpc.call("generatetoaddress", 1, OUTSIDE)[0]
        paid_height = rpc.call("getblockcount")
        # Ten days on: enough blocks that the median time of the tip is now.
        rpc.call("setmocktime", start + 10 * 24 * 3600)
        rpc.call("generatetoaddress", 12, OUTSIDE)
        tip = rpc.call("getblock", rpc.call("getbestblockhash"))
        self.assertGreater(tip["mediantime"] - rpc.call("getblock", paid_hash)["time"], 2 * 3600)

        rpc.call("createwallet", "late", False, True)
        descriptor = mining.with_descriptor_checksum(
            "wpkh(%s)" % addresses.b58check_encode(bytes([239]) + secret.to_bytes(32, "big") + b"\x01"))
        late = "/wallet/late"
        result = call_on(rpc, late, "importdescriptors", [{"desc": descriptor, "timestamp": "now"}])
        self.assertEqual([r["success"] for r in result], [True])
        self.assertEqual(Decimal(str(call_on(rpc, late, "getbalance"))), Decimal("0"))
        self.assertEqual(call_on(rpc, late, "listtransactions"), [])

        scanned = call_on(rpc, late, "rescanblockchain")
        self.assertEqual(scanned, {"start_height": 0, "stop_height": rpc.call("getblockcount")})
        self.assertEqual(Decimal(str(call_on(rpc, late, "getbalance"))), Decimal("2"))
        entries = call_on(rpc, late, "listtransactions")
        self.assertEqual([(e["txid"], e["category"], e["blockheight"]) for e in entries],
                         [(txid, "receive", paid_height)])
        self.assertEqual(Decimal(str(call_on(rpc, late, "getreceivedbyaddress", payee))), Decimal("2"))


if __name__ == "__main__":
    unittest.main()
