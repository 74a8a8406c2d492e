"""The mempool and fee commands over JSON-RPC on regtest nodes: the views
of the mempool and its entries, raw transaction and package submission,
the mempool state and its file, output spenders, clusters and the fee-rate
diagram, private broadcast through a fake SOCKS5 proxy, orphans sent by the
test peer, and the fee estimates. Transactions are built here: bulk spends
use P2WSH(OP_TRUE) outputs of coinbases mined by generatetoaddress. Each
command's failures are checked in one table of exact codes and texts."""

import json
import os
import signal
import socket
import struct
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import p2p
from framework import p2wpkh
from framework.node import RpcError
from mining_rpc_test import MiningTestCase, fetch_blocks
from tx_relay_test import Watcher

ADDRESS = mining.P2WSH_TRUE_ADDRESS
# A witness script that drops one stack item: its spends can carry
# different witnesses for one txid.
DROP_TRUE = bytes([0x75, m.OP_TRUE])
P2WSH_DROP_TRUE = bytes([0x00, 0x20]) + __import__("hashlib").sha256(DROP_TRUE).digest()
COIN = m.COIN


def amount(pellions):
    """The JSON number the node writes for an amount: KZQ, 8 decimals."""
    return float("%.8f" % (pellions / COIN))


def vsize_of(tx):
    return (weight_of(tx) + 3) // 4


def weight_of(tx):
    return 3 * len(tx.serialize(with_witness=False)) + len(tx.serialize())


def txid_hex(tx):
    return m.hash_to_hex(tx.txid())


def wtxid_hex(tx):
    return m.hash_to_hex(tx.wtxid())


def spend(coins, fee, outputs=1, script=mining.P2WSH_TRUE, witnesses=None):
    """A transaction spending the (txid, n, value) `coins` into `outputs`
    equal outputs to `script`, paying `fee`."""
    vin = []
    for i, (txid, n, _) in enumerate(coins):
        txin = m.TxIn(m.OutPoint(txid, n), b"", 0xFFFFFFFD)
        txin.witness = witnesses[i] if witnesses else [mining.WITNESS_SCRIPT]
        vin.append(txin)
    total = sum(value for _, _, value in coins)
    value = (total - fee) // outputs
    return m.Transaction(version=2, vin=vin, vout=[m.TxOut(value, script) for _ in range(outputs)])


def coins_of(tx):
    return [(tx.txid(), n, out.value) for n, out in enumerate(tx.vout)]


class MempoolTestCase(MiningTestCase):
    def call_named(self, rpc, method, **params):
        rpc.next_id += 1
        status, reply = rpc.post({"jsonrpc": "2.0", "id": rpc.next_id, "method": method, "params": params})
        if reply is None or reply.get("error") is not None:
            raise RpcError(status, None if reply is None else reply.get("error"))
        return reply["result"]

    def funded_node(self, coinbases=20, extra_args=()):
        """A node with 100 + `coinbases` blocks and the mature coinbase
        outputs of the first `coinbases` blocks as (txid, n, value)."""
        node = self.started_node(list(extra_args))
        rpc = node.rpc()
        rpc.timeout = 600
        hashes = rpc.call("generatetoaddress", 100 + coinbases, ADDRESS)
        blocks = fetch_blocks(node, hashes[:coinbases])
        coins = [(b.txs[0].txid(), 0, b.txs[0].vout[0].value) for b in blocks]
        return node, rpc, coins

    def wait_until(self, predicate, timeout=60, what="condition"):
        deadline = deadline_after(timeout)
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)


class ViewsAndSubmissionTest(MempoolTestCase):
    def test_empty_mempool_views_and_state(self):
        node, rpc, _ = self.funded_node(0, ["-deprecatedrpc=fullrbf"])
        self.assertEqual(rpc.call("getrawmempool"), [])
        self.assertEqual(rpc.call("getrawmempool", True), {})
        seq = rpc.call("getrawmempool", False, True)
        self.assertEqual(seq["txids"], [])
        self.assertIsInstance(seq["mempool_sequence"], int)
        self.assertEqual(rpc.call("getmempoolfeeratediagram"), [{"weight": 0, "fee": 0.0}])
        info = rpc.call("getmempoolinfo")
        self.assertEqual(list(info), ["loaded", "size", "bytes", "usage", "total_fee", "maxmempool",
                                      "mempoolminfee", "minrelaytxfee", "incrementalrelayfee", "unbroadcastcount",
                                      "permitbaremultisig", "maxdatacarriersize", "limitclustercount",
                                      "limitclustersize", "optimal", "fullrbf"])
        self.assertEqual((info["size"], info["bytes"], info["total_fee"], info["unbroadcastcount"]), (0, 0, 0.0, 0))
        self.assertTrue(info["loaded"] and info["optimal"] and info["fullrbf"])
        self.assertEqual(info["mempoolminfee"], info["minrelaytxfee"])
        self.assertIn("fullrbf", rpc.call("help", "getmempoolinfo"))
        zero = "00" * 32
        self.assert_rpc_error_table(rpc, [
            (-8, "Verbose results cannot contain mempool sequence values.", "getrawmempool", True, True),
            (-5, "Transaction not in mempool", "getmempoolentry", zero),
            (-5, "Transaction not in mempool", "getmempoolancestors", zero),
            (-5, "Transaction not in mempool", "getmempooldescendants", zero, True),
            (-5, "Transaction not in mempool", "getmempoolcluster", zero),
            (-8, "txid must be of length 64 (not 63, for <63 characters>)", "getmempoolentry", "0" * 63),
            (-8, "txid must be of length 64 (not 65, for <65 characters>)", "getmempoolcluster", "0" * 65),
            (-8, "txid must be hexadecimal string (not <64 characters>)", "getmempoolancestors", "g" * 64),
            (-3, "Wrong type passed:\n{\n    \"Position 1 (verbose)\": \"JSON value of type string is not of "
                 "expected type bool\"\n}", "getrawmempool", "yes"),
        ])
        self.assertEqual(node.stop(), 0)

    def test_help_lists_visible_commands_only(self):
        node = self.started_node()
        rpc = node.rpc()
        listing = rpc.call("help")
        visible = ["sendrawtransaction", "getprivatebroadcastinfo", "abortprivatebroadcast", "testmempoolaccept",
                   "getmempoolancestors", "getmempooldescendants", "getmempoolentry", "getmempoolcluster",
                   "gettxspendingprevout", "getmempoolinfo", "getrawmempool", "importmempool", "savemempool",
                   "submitpackage"]
        names = [line.split(" ")[0] for line in listing.splitlines()]
        for name in visible + ["estimatesmartfee"]:
            self.assertIn(name, names)
        for hidden in ["getmempoolfeeratediagram", "getorphantxs", "estimaterawfee"]:
            self.assertNotIn(hidden, names)
        self.assertEqual(rpc.call("getorphantxs"), [])
        self.assertEqual(rpc.call("getmempoolfeeratediagram"), [{"weight": 0, "fee": 0.0}])
        self.assertNotIn("vip125-replaceable", rpc.call("help", "getmempoolentry"))
        self.assertNotIn("fullrbf", rpc.call("help", "getmempoolinfo"))
        # The peer-information help lists the connection and transport types
        # in their order.
        peer_help = rpc.call("help", "getpeerinfo")
        types = ["outbound-full-relay", "block-relay-only", "inbound", "manual", "addr-fetch", "feeler",
                 "private-broadcast"]
        positions = [peer_help.index(t + " (") for t in types]
        self.assertEqual(positions, sorted(positions))
        transports = ["detecting (peer could be v1 or v2),", "v1 (plaintext transport protocol),",
                      "v2 (VIP324 encrypted transport protocol)."]
        positions = [peer_help.index(t) for t in transports]
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(node.stop(), 0)

    def test_entries_families_and_their_orders(self):
        node, rpc, coins = self.funded_node(20, ["-deprecatedrpc=vip125"])
        # A parent with two outputs and a second parent; a child spending
        # both parents; a second child of the first parent. The fees are
        # ground until the hex order and the byte order of the txids differ.
        parent_a = spend([coins[0]], 2000, outputs=2)
        fee = 1000
        while True:
            parent_b = spend([coins[1]], fee)
            child = spend([coins_of(parent_a)[0], coins_of(parent_b)[0]], 3000)
            ids = [parent_a.txid(), parent_b.txid()]
            if sorted(ids) != sorted(ids, key=lambda h: m.hash_to_hex(h)):
                break
            fee += 1
        fee = 1500
        while True:
            child_2 = spend([coins_of(parent_a)[1]], fee)
            kids = [child.txid(), child_2.txid()]
            if sorted(kids) != sorted(kids, key=lambda h: m.hash_to_hex(h)):
                break
            fee += 1
        child_2_fee = fee
        for tx in [parent_a, parent_b, child, child_2]:
            self.assertEqual(rpc.call("sendrawtransaction", tx.serialize().hex()), txid_hex(tx))
        # A resubmission returns at once with the txid.
        self.assertEqual(rpc.call("sendrawtransaction", parent_a.serialize().hex()), txid_hex(parent_a))

        entry = rpc.call("getmempoolentry", txid_hex(child))
        self.assertEqual(list(entry), ["vsize_adjusted", "vsize", "vsize_vip141", "weight", "time", "height",
                                       "descendantcount", "descendantsize", "ancestorcount", "ancestorsize", "wtxid",
                                       "chunkweight", "fees", "depends", "spentby", "unbroadcast",
                                       "vip125-replaceable"])
        self.assertEqual(entry["depends"], sorted([txid_hex(parent_a), txid_hex(parent_b)]))
        self.assertEqual(entry["vsize"], vsize_of(child))
        self.assertEqual(entry["vsize_adjusted"], vsize_of(child))
        self.assertEqual(entry["vsize_vip141"], vsize_of(child))
        self.assertEqual(entry["weight"], weight_of(child))
        self.assertEqual(entry["height"], 120)
        self.assertEqual(entry["wtxid"], wtxid_hex(child))
        self.assertEqual((entry["ancestorcount"], entry["descendantcount"]), (3, 1))
        self.assertEqual(entry["ancestorsize"], vsize_of(child) + vsize_of(parent_a) + vsize_of(parent_b))
        self.assertEqual(entry["fees"]["base"], amount(3000))
        self.assertEqual(entry["fees"]["ancestor"], amount(3000 + 2000 + parent_b_fee(parent_b, coins[1])))
        self.assertTrue(entry["unbroadcast"])
        self.assertTrue(entry["vip125-replaceable"])
        self.assertIn("vip125-replaceable", rpc.call("help", "getmempoolentry"))

        parent_entry = rpc.call("getmempoolentry", txid_hex(parent_a))
        by_bytes = [m.hash_to_hex(h) for h in sorted([child.txid(), child_2.txid()])]
        self.assertEqual(parent_entry["spentby"], by_bytes)
        self.assertNotEqual(by_bytes, sorted(by_bytes))
        self.assertEqual(parent_entry["descendantcount"], 3)
        self.assertEqual(parent_entry["fees"]["descendant"], amount(2000 + 3000 + child_2_fee))
        self.assertEqual(rpc.call("getmempooldescendants", txid_hex(parent_a)), by_bytes)
        ancestors = [m.hash_to_hex(h) for h in sorted([parent_a.txid(), parent_b.txid()])]
        self.assertEqual(rpc.call("getmempoolancestors", txid_hex(child)), ancestors)
        self.assertEqual(list(rpc.call("getmempoolancestors", txid_hex(child), True)), ancestors)
        self.assertEqual(rpc.call("getmempoolancestors", txid_hex(parent_a)), [])
        self.assertEqual(rpc.call("getmempooldescendants", txid_hex(child), True), {})
        self.assertEqual(sorted(rpc.call("getrawmempool")),
                         sorted(txid_hex(t) for t in [parent_a, parent_b, child, child_2]))
        verbose = rpc.call("getrawmempool", True)
        self.assertEqual(verbose[txid_hex(child)], entry)

        # A fee delta changes the modified, ancestor, descendant and chunk
        # fees; the base fee and the mempool's total fee stay.
        total_before = rpc.call("getmempoolinfo")["total_fee"]
        self.assertTrue(rpc.call("prioritisetransaction", txid_hex(parent_b), 0, 100000))
        entry_b = rpc.call("getmempoolentry", txid_hex(parent_b))
        self.assertEqual(entry_b["fees"]["modified"], amount(entry_b["fees"]["base"] * COIN + 100000))
        self.assertEqual(rpc.call("getmempoolentry", txid_hex(child))["fees"]["ancestor"],
                         amount(3000 + 2000 + parent_b_fee(parent_b, coins[1]) + 100000))
        self.assertEqual(rpc.call("getmempoolinfo")["total_fee"], total_before)

        # Clusters: all four transactions are one cluster; its chunks sum up
        # to it, and every member answers the same.
        cluster = rpc.call("getmempoolcluster", txid_hex(child))
        self.assertEqual(cluster["txcount"], 4)
        self.assertEqual(sum(c["chunkweight"] for c in cluster["chunks"]), cluster["clusterweight"])
        self.assertEqual(sum(len(c["txs"]) for c in cluster["chunks"]), 4)
        self.assertEqual(cluster["clusterweight"], sum(weight_of(t) for t in [parent_a, parent_b, child, child_2]))
        self.assertEqual(rpc.call("getmempoolcluster", txid_hex(parent_a).upper()), cluster)
        self.assertEqual(round(sum(c["chunkfee"] for c in cluster["chunks"]) * COIN),
                         2000 + parent_b_fee(parent_b, coins[1]) + 100000 + 3000 + child_2_fee)
        verbose = rpc.call("getrawmempool", True)
        for c in cluster["chunks"]:
            for txid in c["txs"]:
                self.assertEqual(verbose[txid]["chunkweight"], c["chunkweight"])
                self.assertEqual(verbose[txid]["fees"]["chunk"], c["chunkfee"])
        self.assert_diagram(rpc)
        self.assertEqual(node.stop(), 0)

    def assert_diagram(self, rpc):
        diagram = rpc.call("getmempoolfeeratediagram")
        entries = rpc.call("getrawmempool", True).values()
        self.assertEqual(diagram[0], {"weight": 0, "fee": 0.0})
        self.assertEqual(diagram[-1]["weight"], sum(e["weight"] for e in entries))
        self.assertEqual(round(diagram[-1]["fee"] * COIN), sum(round(e["fees"]["modified"] * COIN) for e in entries))
        rates = []
        for a, b in zip(diagram, diagram[1:]):
            self.assertGreater(b["weight"], a["weight"])
            rates.append((round(b["fee"] * COIN) - round(a["fee"] * COIN)) / (b["weight"] - a["weight"]))
        self.assertEqual(rates, sorted(rates, reverse=True))

    def test_signed_spend(self):
        node, rpc, coins = self.funded_node(2)
        secret = 0x3A1F_55C2_09D4_7E61_B8A0_4C93_2F17_D6E5_8B40_C7A2_1E9D_3F56_A084_7B2C_E196_0D33
        fund = spend([coins[0]], 1000, script=p2wpkh.p2wpkh_script(secret))
        rpc.call("sendrawtransaction", fund.serialize().hex())
        txin = m.TxIn(m.OutPoint(fund.txid(), 0), b"", 0xFFFFFFFD)
        signed = m.Transaction(version=2, vin=[txin], vout=[m.TxOut(fund.vout[0].value - 2000, mining.P2WSH_TRUE)])
        p2wpkh.sign_p2wpkh_input(signed, 0, secret, fund.vout[0].value)
        self.assertEqual(rpc.call("testmempoolaccept", [signed.serialize().hex()])[0]["allowed"], True)
        self.assertEqual(rpc.call("sendrawtransaction", signed.serialize().hex()), txid_hex(signed))
        # A signature over another amount does not verify.
        forged = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(fund.txid(), 0), b"", 0xFFFFFFFD)],
                               vout=[m.TxOut(fund.vout[0].value - 3000, mining.P2WSH_TRUE)])
        p2wpkh.sign_p2wpkh_input(forged, 0, secret, fund.vout[0].value + 1)
        result = rpc.call("testmempoolaccept", [forged.serialize().hex()])[0]
        self.assertFalse(result["allowed"])
        self.assertIn("script-verify-flag-failed", result["reject-reason"])
        self.assertEqual(node.stop(), 0)

    def test_submission_errors_and_test_accept(self):
        node, rpc, coins = self.funded_node(30)
        good = spend([coins[0]], 1000)
        burn = m.Transaction(version=2, vin=good.vin,
                             vout=[m.TxOut(coins[0][2] - 2000, mining.P2WSH_TRUE), m.TxOut(1, bytes([m.OP_RETURN]))])
        zero_burn = m.Transaction(version=2, vin=good.vin,
                                  vout=[m.TxOut(coins[0][2] - 2000, mining.P2WSH_TRUE),
                                        m.TxOut(0, bytes([m.OP_RETURN]))])
        coinbase = fetch_blocks(node, [rpc.call("getblockhash", 1)])[0].txs[0]
        nonstandard = spend([coins[1]], 1000)
        nonstandard.version = 7
        missing = spend([(b"\x11" * 32, 0, 100000)], 1000)
        self.assertEqual(rpc.call("testmempoolaccept", [zero_burn.serialize().hex()])[0]["allowed"], True)
        self.assertEqual(rpc.call("testmempoolaccept", [burn.serialize().hex()])[0]["allowed"], True)
        self.assert_rpc_error_table(rpc, [
            (-22, "TX decode failed. Make sure the tx has at least one input.", "sendrawtransaction", "00"),
            (-25, "Unspendable output exceeds maximum configured by user (maxburnamount)", "sendrawtransaction",
             burn.serialize().hex()),
            (-8, "Fee rates larger than or equal to 1KZQ/kvB are not accepted", "sendrawtransaction",
             good.serialize().hex(), 1),
            (-8, "Fee rates larger than or equal to 1KZQ/kvB are not accepted", "sendrawtransaction",
             good.serialize().hex(), "1.00000000"),
            (-3, "Invalid amount", "sendrawtransaction", good.serialize().hex(), 0.123456789),
            (-3, "Amount out of range", "sendrawtransaction", good.serialize().hex(), -1),
            (-3, "Amount is not a number or string", "sendrawtransaction", good.serialize().hex(), 0.1, True),
            (-27, "Transaction outputs already in utxo set", "sendrawtransaction", coinbase.serialize().hex()),
            (-26, "version", "sendrawtransaction", nonstandard.serialize().hex()),
            (-25, "bad-txns-inputs-missingorspent", "sendrawtransaction", missing.serialize().hex()),
            (-25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)", "sendrawtransaction",
             spend([coins[2]], 5000000).serialize().hex()),
            (-8, "Array must contain between 1 and 25 transactions.", "testmempoolaccept", []),
            (-8, "Array must contain between 1 and 25 transactions.", "testmempoolaccept",
             [good.serialize().hex()] * 26),
            (-22, "TX decode failed: zz Make sure the tx has at least one input.", "testmempoolaccept", ["zz"]),
            (-8, "Array must contain between 1 and 25 transactions.", "submitpackage", []),
            (-8, "Array must contain between 1 and 25 transactions.", "submitpackage", [good.serialize().hex()] * 26),
        ])
        # The burn limit lets a 1-pellion burn through.
        self.assertEqual(rpc.call("sendrawtransaction", burn.serialize().hex(), 0.1, 0.00000001), txid_hex(burn))
        self.assertEqual(rpc.call("sendrawtransaction", spend([coins[3]], 5000000).serialize().hex(), 0),
                         txid_hex(spend([coins[3]], 5000000)))

        rejected = rpc.call("testmempoolaccept", [missing.serialize().hex(), ])[0]
        self.assertEqual(rejected, {"txid": txid_hex(missing), "wtxid": wtxid_hex(missing), "allowed": False,
                                    "reject-reason": "missing-inputs"})
        refused = rpc.call("testmempoolaccept", [nonstandard.serialize().hex()])[0]
        self.assertEqual((refused["reject-reason"], refused["reject-details"]), ("version", "version"))

        # Three in a chain; the second pays more than the maximum. Testing
        # changes nothing.
        before = rpc.call("getrawmempool", False, True)
        first = spend([coins[4]], 1000)
        second = spend(coins_of(first), 100000)
        third = spend(coins_of(second), 1000)
        results = rpc.call("testmempoolaccept", [t.serialize().hex() for t in (first, second, third)], 0.0005)
        self.assertTrue(results[0]["allowed"])
        self.assertEqual(results[0]["vsize"], vsize_of(first))
        self.assertEqual(results[0]["fees"]["base"], amount(1000))
        self.assertEqual(results[0]["fees"]["effective-includes"], [wtxid_hex(first)])
        self.assertEqual(results[1], {"txid": txid_hex(second), "wtxid": wtxid_hex(second), "allowed": False,
                                      "reject-reason": "max-fee-exceeded"})
        self.assertEqual(results[2], {"txid": txid_hex(third), "wtxid": wtxid_hex(third)})
        self.assertEqual(self.call_named(rpc, "testmempoolaccept", rawtxs=[first.serialize().hex()],
                                         maxfeerate=0)[0]["allowed"], True)
        self.assertEqual(rpc.call("getrawmempool", False, True), before)
        self.assertEqual(node.stop(), 0)

    def test_packages(self):
        node, rpc, coins = self.funded_node(20)
        # A zero-fee parent is refused alone and taken with its child.
        parent = spend([coins[0]], 0)
        child = spend(coins_of(parent), 20000)
        with self.assertRaises(RpcError) as ctx:
            rpc.call("sendrawtransaction", parent.serialize().hex())
        self.assertEqual(ctx.exception.code, -26)
        result = rpc.call("submitpackage", [parent.serialize().hex(), child.serialize().hex()])
        self.assertEqual(result["package_msg"], "success")
        self.assertEqual(list(result["tx-results"]), [wtxid_hex(parent), wtxid_hex(child)])
        self.assertEqual(result["replaced-transactions"], [])
        child_result = result["tx-results"][wtxid_hex(child)]
        self.assertEqual(child_result["txid"], txid_hex(child))
        self.assertEqual(child_result["fees"]["base"], amount(20000))
        self.assertEqual(sorted(child_result["fees"]["effective-includes"]), sorted([wtxid_hex(parent), wtxid_hex(child)]))
        # Judged at the package's rate together, both members list the same wtxids.
        parent_fees = result["tx-results"][wtxid_hex(parent)]["fees"]
        self.assertEqual(parent_fees["effective-includes"], child_result["fees"]["effective-includes"])
        self.assertEqual(parent_fees["effective-feerate"], child_result["fees"]["effective-feerate"])
        self.assertEqual(sorted(rpc.call("getrawmempool")), sorted([txid_hex(parent), txid_hex(child)]))
        # Already there: sizes and the base fee only.
        again = rpc.call("submitpackage", [child.serialize().hex()])
        self.assertEqual(again["tx-results"][wtxid_hex(child)],
                         {"txid": txid_hex(child), "vsize_adjusted": vsize_of(child), "vsize": vsize_of(child),
                          "vsize_vip141": vsize_of(child), "fees": {"base": amount(20000)}})

        # Topology errors.
        a, b = spend([coins[1]], 1000), spend([coins[2]], 1000)
        chained_1 = spend([coins[3]], 1000, outputs=2)
        chained_2 = spend([coins_of(chained_1)[0]], 1000)
        chained_3 = spend([coins_of(chained_1)[1], coins_of(chained_2)[0]], 1000)
        topology = "package topology disallowed. not child-with-parents or parents depend on each other."
        self.assert_rpc_error_table(rpc, [
            (-25, topology, "submitpackage", [a.serialize().hex(), b.serialize().hex()]),
            (-25, topology, "submitpackage", [t.serialize().hex() for t in (chained_1, chained_2, chained_3)]),
            (-22, "TX decode failed: 00 Make sure the tx has at least one input.", "submitpackage", ["00"]),
        ])
        self.assertNotIn(txid_hex(a), rpc.call("getrawmempool"))

        # Two parents spending one coin: the package stops before any member
        # is judged, and every member, in input order, says so.
        twin_1, twin_2 = spend([coins[7]], 1000), spend([coins[7]], 2000)
        joint = spend(coins_of(twin_1) + coins_of(twin_2), 1000)
        members = (twin_1, twin_2, joint)
        stopped = rpc.call("submitpackage", [t.serialize().hex() for t in members])
        self.assertEqual(stopped["package_msg"], "conflict-in-package")
        self.assertEqual(list(stopped["tx-results"]), [wtxid_hex(t) for t in members])
        for t in members:
            self.assertEqual(stopped["tx-results"][wtxid_hex(t)],
                             {"txid": txid_hex(t), "error": "package-not-validated"})
        self.assertEqual(stopped["replaced-transactions"], [])
        self.assertNotIn(txid_hex(twin_1), rpc.call("getrawmempool"))

        # Another witness of a txid in the mempool.
        setup = spend([coins[4]], 1000, outputs=2, script=P2WSH_DROP_TRUE)
        rpc.call("sendrawtransaction", setup.serialize().hex())
        first = spend([coins_of(setup)[0]], 1000, witnesses=[[b"\x01", DROP_TRUE]])
        other = spend([coins_of(setup)[0]], 1000, witnesses=[[b"\x02", DROP_TRUE]])
        self.assertEqual(first.txid(), other.txid())
        rpc.call("sendrawtransaction", first.serialize().hex())
        result = rpc.call("submitpackage", [other.serialize().hex()])
        self.assertEqual(result["tx-results"][wtxid_hex(other)], {"txid": txid_hex(other), "other-wtxid": wtxid_hex(first)})

        # The maximum fee rate refuses a high fee; 0 lets it through.
        costly = spend([coins[6]], 5000000)
        refused = rpc.call("submitpackage", [costly.serialize().hex()])
        self.assertNotEqual(refused["package_msg"], "success")
        self.assertNotIn(txid_hex(costly), rpc.call("getrawmempool"))
        taken = self.call_named(rpc, "submitpackage", package=[costly.serialize().hex()], maxfeerate=0)
        self.assertEqual(taken["package_msg"], "success")
        self.assertIn(txid_hex(costly), rpc.call("getrawmempool"))

        # A replacement through a one-transaction package.
        original = spend([coins[5]], 1000)
        rpc.call("sendrawtransaction", original.serialize().hex())
        replacement = spend([coins[5]], 50000)
        result = rpc.call("submitpackage", [replacement.serialize().hex()])
        self.assertEqual(result["package_msg"], "success")
        self.assertEqual(result["replaced-transactions"], [txid_hex(original)])
        self.assertNotIn(txid_hex(original), rpc.call("getrawmempool"))
        self.assertEqual(node.stop(), 0)

    def test_package_members_are_announced(self):
        node, rpc, coins = self.funded_node(4)
        watcher = Watcher(node)
        # Both members of a package that is taken whole reach the peer.
        parent = spend([coins[0]], 0)
        child = spend(coins_of(parent), 20000)
        result = rpc.call("submitpackage", [parent.serialize().hex(), child.serialize().hex()])
        self.assertEqual(result["package_msg"], "success")
        self.assertTrue(watcher.wait_announced([parent.txid(), child.txid()]), "the package was not announced")

        # A parent taken alone and a child refused: only the parent is
        # announced. A transaction sent after the package reaching the peer
        # shows that the refused child had its chance.
        payer = spend([coins[1]], 20000)
        free_rider = spend(coins_of(payer), 0)
        result = rpc.call("submitpackage", [payer.serialize().hex(), free_rider.serialize().hex()])
        self.assertNotEqual(result["package_msg"], "success")
        self.assertIn("error", result["tx-results"][wtxid_hex(free_rider)])
        self.assertNotIn("error", result["tx-results"][wtxid_hex(payer)])
        later = spend([coins[2]], 20000)
        rpc.call("sendrawtransaction", later.serialize().hex())
        self.assertTrue(watcher.wait_announced([payer.txid(), later.txid()]), "the parent was not announced")
        self.assertNotIn(free_rider.txid(), watcher.announced)
        watcher.peer.close()
        self.assertEqual(node.stop(), 0)


class StateAndFileTest(MempoolTestCase):
    def fill(self, rpc, coins, count, fee=1000):
        txs = [spend([coin], fee + i) for i, coin in enumerate(coins[:count])]
        for tx in txs:
            rpc.call("sendrawtransaction", tx.serialize().hex())
        return txs

    def test_save_restart_and_import_with_each_flag(self):
        node, rpc, coins = self.funded_node(12)
        txs = self.fill(rpc, coins, 4)
        rpc.call("prioritisetransaction", txid_hex(txs[0]), 0, 7777)
        absent = "ab" * 32
        rpc.call("prioritisetransaction", absent, 0, 1234)
        info = rpc.call("getmempoolinfo")
        self.assertEqual((info["size"], info["unbroadcastcount"]), (4, 4))
        self.assertEqual(info["bytes"], sum(vsize_of(t) for t in txs))
        self.assertEqual(round(info["total_fee"] * COIN), sum(1000 + i for i in range(4)))
        saved = rpc.call("savemempool")
        self.assertEqual(saved, {"filename": os.path.join(node.netdir, "mempool.dat")})
        self.assertTrue(os.path.isfile(saved["filename"]))
        self.assertEqual(node.stop(), 0)

        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.wait_until(lambda: rpc.call("getmempoolinfo")["loaded"], what="mempool loaded")
        self.assertEqual(sorted(rpc.call("getrawmempool")), sorted(txid_hex(t) for t in txs))
        deltas = rpc.call("getprioritisedtransactions")
        self.assertEqual(deltas[txid_hex(txs[0])]["fee_delta"], 7777)
        self.assertEqual(deltas[absent], {"fee_delta": 1234, "in_mempool": False})
        self.assertEqual(rpc.call("getmempoolinfo")["unbroadcastcount"], 4)
        stored_times = {t: rpc.call("getmempoolentry", t)["time"] for t in rpc.call("getrawmempool")}

        # Another node with the same chain imports the file.
        other = self.new_node()
        other.start()
        other.wait_until_ready()
        other_rpc = other.rpc()
        other_rpc.timeout = 600
        self.assert_rpc_error(other_rpc, -10, "Can only import the mempool after the block download and sync is "
                              "done.", "importmempool", saved["filename"])
        blocks = fetch_blocks(node, [rpc.call("getblockhash", h) for h in range(1, 113)])
        peer = p2p.Peer("127.0.0.1", other.p2p_port)
        peer.handshake()
        self.feed(other, peer, blocks, 112)
        peer.close()
        self.wait_until(lambda: other_rpc.call("getblockcount") == 112, what="synced")
        copy = os.path.join(other.datadir, "copy.dat")
        with open(saved["filename"], "rb") as src, open(copy, "wb") as dst:
            dst.write(src.read())
        time.sleep(1.1)
        self.assertEqual(other_rpc.call("importmempool", copy), {})
        self.assertEqual(sorted(other_rpc.call("getrawmempool")), sorted(stored_times))
        imported = other_rpc.call("getrawmempool", True)
        self.assertTrue(all(imported[t]["time"] > stored_times[t] for t in stored_times))
        self.assertEqual(other_rpc.call("getprioritisedtransactions"), {})
        self.assertEqual(other_rpc.call("getmempoolinfo")["unbroadcastcount"], 0)
        # Importing again with the file's metadata: deltas and the
        # unbroadcast set come over; entries already there keep their time.
        self.assertEqual(self.call_named(other_rpc, "importmempool", filepath=copy, use_current_time=False,
                                         apply_fee_delta_priority=True, apply_unbroadcast_set=True), {})
        self.assertEqual(other_rpc.call("getprioritisedtransactions")[absent]["fee_delta"], 1234)
        self.assertEqual(other_rpc.call("getmempoolinfo")["unbroadcastcount"], 4)

        fifo = os.path.join(other.datadir, "fifo")
        os.mkfifo(fifo)
        unable = "Unable to import mempool file, see debug log for details."
        # Each refusal names the file and why; nothing was taken from it.
        refused = "Unable to import mempool file %s: %s. 0 transactions and 0 fee deltas were taken before the failure."
        missing = os.path.join(other.datadir, "missing.dat")
        self.assert_rpc_error_table(other_rpc, [
            (-1, refused % (fifo, "not a regular file"), "importmempool", fifo),
            (-1, refused % ("/dev/zero", "not a regular file"), "importmempool", "/dev/zero"),
            (-1, refused % (missing, "cannot open it (No such file or directory (2))"), "importmempool", missing),
            (-1, unable, "importmempool", ""),
            (-3, "JSON value of type number is not of expected type bool", "importmempool", copy,
             {"use_current_time": 1}),
        ])
        other.wait_for_log("refused: not a regular file")
        self.assertEqual(other.stop(), 0, other.stderr())
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_kill_during_save_leaves_a_whole_file(self):
        node, rpc, coins = self.funded_node(60)
        self.fill(rpc, coins, 10)
        rpc.call("savemempool")
        self.fill(rpc, coins[10:], 50)
        # Kill the node while saves of the larger mempool run.
        stop = threading.Event()

        def save_loop():
            client = node.rpc()
            while not stop.is_set():
                try:
                    client.call("savemempool")
                except Exception:
                    return

        thread = threading.Thread(target=save_loop)
        thread.start()
        time.sleep(0.3)
        node.send_signal(signal.SIGKILL)
        node.wait_for_exit()
        stop.set()
        thread.join()
        # The chain itself may be behind after the kill, so the file is read
        # here rather than by the node: it must be one whole dump.
        with open(os.path.join(node.netdir, "mempool.dat"), "rb") as f:
            self.assertIn(len(read_mempool_file(f.read())), (10, 60))

    def test_failed_save_tells_its_cause(self):
        node = self.started_node()
        rpc = node.rpc()
        self.wait_until(lambda: rpc.call("getmempoolinfo")["loaded"], what="mempool loaded")
        blocked = os.path.join(node.netdir, "mempool.dat")
        if os.path.exists(blocked):
            os.remove(blocked)
        os.mkdir(blocked)
        with self.assertRaises(RpcError) as ctx:
            rpc.call("savemempool")
        self.assertEqual(ctx.exception.code, -1)
        self.assertEqual(ctx.exception.message, "Unable to dump mempool to disk: %s is not a file; move it away "
                         "so that the mempool can be kept" % blocked)
        self.assertTrue(os.path.isdir(blocked))


class PrivateBroadcastAndOrphanTest(MempoolTestCase):
    def test_private_broadcast_off(self):
        node = self.started_node()
        rpc = node.rpc()
        off = "Private broadcast is not enabled. Ensure you're running Zarnock Core with -privatebroadcast=1."
        self.assert_rpc_error_table(rpc, [
            (-32601, off, "getprivatebroadcastinfo"),
            (-32601, off, "abortprivatebroadcast", "00" * 32),
            (-32601, off, "abortprivatebroadcast", "malformed"),
        ])
        self.assertEqual(node.stop(), 0)

    def test_private_broadcast_queue(self):
        proxy = FakeSocks5Proxy()
        self.addCleanup(proxy.close)
        node, rpc, coins = self.funded_node(4, ["-privatebroadcast", "-onion=127.0.0.1:%d" % proxy.port])
        self.assertEqual(rpc.call("getprivatebroadcastinfo"), {"transactions": []})
        tx_a = spend([coins[0]], 1000)
        tx_b = spend([coins[1]], 1000)
        before = time.time()
        for tx in (tx_a, tx_b):
            self.assertEqual(rpc.call("sendrawtransaction", tx.serialize().hex()), txid_hex(tx))
        self.assertEqual(rpc.call("getrawmempool"), [])
        listed = rpc.call("getprivatebroadcastinfo")["transactions"]
        self.assertEqual(sorted(t["txid"] for t in listed), sorted([txid_hex(tx_a), txid_hex(tx_b)]))
        for item in listed:
            self.assertEqual(list(item), ["txid", "wtxid", "hex", "time_added", "attempts_remaining", "peers"])
            self.assertLessEqual(int(before) - 1, item["time_added"])
            tx = tx_a if item["txid"] == txid_hex(tx_a) else tx_b
            self.assertEqual((item["wtxid"], item["hex"]), (wtxid_hex(tx), tx.serialize().hex()))
        removed = rpc.call("abortprivatebroadcast", txid_hex(tx_a))
        self.assertEqual(removed, {"removed_transactions": [
            {"txid": txid_hex(tx_a), "wtxid": wtxid_hex(tx_a), "hex": tx_a.serialize().hex()}]})
        removed = self.call_named(rpc, "abortprivatebroadcast", id=wtxid_hex(tx_b))
        self.assertEqual(removed["removed_transactions"][0]["txid"], txid_hex(tx_b))
        gone = "Transaction not in private broadcast queue. Check getprivatebroadcastinfo."
        self.assert_rpc_error_table(rpc, [
            (-5, gone, "abortprivatebroadcast", txid_hex(tx_a)),
            (-5, gone, "abortprivatebroadcast", wtxid_hex(tx_b)),
            (-8, "id must be of length 64 (not 2, for 'ab')", "abortprivatebroadcast", "ab"),
            (-8, "id must be hexadecimal string (not <64 characters>)", "abortprivatebroadcast", "x" * 64),
        ])
        self.assertEqual(rpc.call("getprivatebroadcastinfo"), {"transactions": []})
        self.assertEqual(node.stop(), 0)

    def test_orphans_from_the_test_peer(self):
        node, rpc, coins = self.funded_node(3)
        parent = spend([coins[0]], 1000, outputs=2)
        orphan_1 = spend([coins_of(parent)[0]], 1000)
        orphan_2 = spend([coins_of(parent)[1]], 1000, outputs=2)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        peer.handshake()
        for tx in (orphan_1, orphan_2):
            peer.send_tx(tx)
        peer.send("ping", b"\x02" * 8)
        while peer.wait_for("pong") != b"\x02" * 8:
            pass
        peer_id = rpc.call("getpeerinfo")[0]["id"]
        self.wait_until(lambda: len(rpc.call("getorphantxs")) == 2, what="two orphans")
        self.assertEqual(sorted(rpc.call("getorphantxs", 0)), sorted([txid_hex(orphan_1), txid_hex(orphan_2)]))
        self.assertEqual(rpc.call("getorphantxs", None), rpc.call("getorphantxs"))
        details = {o["txid"]: o for o in rpc.call("getorphantxs", 1)}
        for tx in (orphan_1, orphan_2):
            entry = details[txid_hex(tx)]
            self.assertEqual(entry, {"txid": txid_hex(tx), "wtxid": wtxid_hex(tx), "bytes": len(tx.serialize()),
                                     "vsize": vsize_of(tx), "vsize_vip141": vsize_of(tx), "weight": weight_of(tx),
                                     "from": [peer_id]})
        with_hex = {o["txid"]: o for o in rpc.call("getorphantxs", 2)}
        self.assertEqual(list(with_hex[txid_hex(orphan_1)])[-1], "hex")
        self.assertEqual(with_hex[txid_hex(orphan_2)]["hex"], orphan_2.serialize().hex())
        self.assert_rpc_error_table(rpc, [
            (-8, "Invalid verbosity value 3", "getorphantxs", 3),
            (-8, "Invalid verbosity value -1", "getorphantxs", -1),
            (-3, "Verbosity was boolean but only integer allowed", "getorphantxs", True),
            (-3, "Verbosity was boolean but only integer allowed", "getorphantxs", False),
        ])
        peer.close()
        self.assertEqual(node.stop(), 0)


class FeeEstimateTest(MempoolTestCase):
    RATES = [2000, 4000, 6000, 8000, 10000]  # pellions per 1000 virtual bytes

    def test_fresh_node_answers_errors(self):
        node = self.started_node()
        rpc = node.rpc()
        result = rpc.call("estimatesmartfee", 2)
        self.assertEqual(list(result), ["errors", "blocks"])
        self.assertEqual(result["errors"], ["Insufficient data or no feerate found"])
        raw = rpc.call("estimaterawfee", 6)
        self.assertEqual(list(raw), ["short", "medium", "long"])
        for horizon in raw.values():
            self.assertEqual(list(horizon), ["decay", "scale", "fail", "errors"])
            self.assertEqual(horizon["errors"], ["Insufficient data or no feerate found which meets threshold"])
        self.assertEqual(list(rpc.call("estimaterawfee", 13)), ["medium", "long"])
        self.assertEqual(list(rpc.call("estimaterawfee", 49)), ["long"])
        self.assertEqual(list(rpc.call("estimaterawfee", 1008, 0)), ["long"])
        self.assertEqual(list(rpc.call("estimaterawfee", 12, 1)), ["short", "medium", "long"])
        stats = rpc.call("estimatesmartfee", 2, "economical", {"verbosity": 2})
        self.assertEqual(stats["mempool_health_statistics"], [])
        target = "Invalid conf_target, must be between 1 and 1008"
        self.assert_rpc_error_table(rpc, [
            (-8, target, "estimatesmartfee", 0),
            (-8, target, "estimatesmartfee", 1009),
            (-1, "JSON integer out of range", "estimatesmartfee", 2.5),
            (-8, "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"",
             "estimatesmartfee", 2, "fast", {"foo": 1}),
            (-3, "Unexpected key foo", "estimatesmartfee", 2, "economical", {"foo": 1}),
            (-3, "JSON value of type bool for field verbosity is not of expected type number", "estimatesmartfee",
             2, "economical", {"verbosity": True}),
            (-8, "Invalid fee_rate_estimator parameter, must be one of: \"auto\", \"block_policy\", "
                 "\"mempool_policy\"", "estimatesmartfee", 2, "economical", {"fee_rate_estimator": "mempool"}),
            (-8, target, "estimaterawfee", 0),
            (-8, target, "estimaterawfee", 1009),
            (-8, "Invalid threshold", "estimaterawfee", 6, 1.01),
            (-8, "Invalid threshold", "estimaterawfee", 6, -0.1),
        ])
        self.assertEqual(node.stop(), 0)

    def test_estimates_after_blocks_at_fixed_rates(self):
        node, rpc, coins = self.funded_node(3)
        splits = [spend([coin], 20000, outputs=120) for coin in coins[:3]]
        for tx in splits:
            rpc.call("sendrawtransaction", tx.serialize().hex())
        rpc.call("generatetoaddress", 1, ADDRESS)
        utxos = [c for tx in splits for c in coins_of(tx)]
        sample = spend([utxos[0]], 0)
        size = vsize_of(sample)
        for block in range(30):
            for i, rate in enumerate(self.RATES * 2):
                rpc.call("sendrawtransaction", spend([utxos.pop()], rate * size // 1000 + 1).serialize().hex())
            rpc.call("generatetoaddress", 1, ADDRESS)
        low, high = min(self.RATES), max(self.RATES) + 1000
        relay = round(rpc.call("getmempoolinfo")["minrelaytxfee"] * COIN)
        for source in ("auto", "block_policy", "mempool_policy", "AUTO"):
            for mode in ("economical", "conservative", "unset"):
                result = rpc.call("estimatesmartfee", 2, mode, {"fee_rate_estimator": source, "verbosity": 2})
                with self.subTest(source=source, mode=mode, result=result):
                    if "feerate" in result:
                        rate = round(result["feerate"] * COIN)
                        self.assertGreaterEqual(rate, relay)
                        self.assertLessEqual(rate, high)
                        self.assertEqual("estimator" in result, source.lower() == "auto")
                    else:
                        self.assertNotEqual(source, "block_policy")
                        self.assertEqual(len(result["errors"]), 1)
                    heights = [s["block_height"] for s in result["mempool_health_statistics"]]
                    self.assertLessEqual(len(heights), 6)
                    self.assertEqual(heights, sorted(heights, reverse=True))
        block_policy = rpc.call("estimatesmartfee", 2, "economical", {"fee_rate_estimator": "block_policy"})
        self.assertEqual(list(block_policy), ["feerate", "blocks"])
        self.assertGreaterEqual(round(block_policy["feerate"] * COIN), low)
        raw = rpc.call("estimaterawfee", 1)
        for name in ("short", "medium", "long"):
            horizon = raw[name]
            with self.subTest(horizon=name, answer=horizon):
                if "feerate" in horizon:
                    self.assertLessEqual(round(horizon["feerate"] * COIN), high)
                    self.assertGreaterEqual(round(horizon["feerate"] * COIN), low - 1000)
                    self.assertEqual(list(horizon)[:4], ["feerate", "decay", "scale", "pass"])
                    for key in ("withintarget", "totalconfirmed", "inmempool", "leftmempool"):
                        self.assertEqual(horizon["pass"][key], round(horizon["pass"][key], 2))
                else:
                    self.assertEqual(horizon["errors"],
                                     ["Insufficient data or no feerate found which meets threshold"])
        self.assertIn("feerate", raw["short"])
        self.assertEqual(node.stop(), 0)


class ConcurrentViewsTest(MempoolTestCase):
    def test_readers_while_transactions_arrive_and_confirm(self):
        node, rpc, coins = self.funded_node(4, ["-rpcthreads=8"])
        splits = [spend([coin], 20000, outputs=100) for coin in coins]
        for tx in splits:
            rpc.call("sendrawtransaction", tx.serialize().hex())
        rpc.call("generatetoaddress", 1, ADDRESS)
        utxos = [c for tx in splits for c in coins_of(tx)]
        stop = threading.Event()
        failures = []
        reads = [0]

        def reader(n):
            client = node.rpc()
            views = [("getrawmempool", True), ("getmempoolinfo",), ("getmempoolfeeratediagram",),
                     ("getrawmempool", False, True), ("estimatesmartfee", 2)]
            while not stop.is_set():
                method, *params = views[(n + reads[0]) % len(views)]
                try:
                    result = client.call(method, *params)
                    if method == "getmempoolfeeratediagram" and result[0] != {"weight": 0, "fee": 0.0}:
                        failures.append(result[0])
                    ids = list(result) if method == "getrawmempool" and params[0] else []
                    for txid in ids[:3]:
                        try:
                            client.call("getmempoolcluster", txid)
                        except RpcError as e:
                            if e.code != -5:
                                failures.append((txid, e.code, e.message))
                    reads[0] += 1
                except Exception as e:  # noqa: BLE001 - every failure is collected
                    failures.append(repr(e))
                    return

        threads = [threading.Thread(target=reader, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        writer = node.rpc()
        writer.timeout = 600
        for round_ in range(8):
            for _ in range(40):
                writer.call("sendrawtransaction", spend([utxos.pop()], 2000 + round_).serialize().hex())
            writer.call("generatetoaddress", 1, ADDRESS)
        stop.set()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertGreater(reads[0], 8)
        self.assertEqual(writer.call("getrawmempool"), [])
        self.assertEqual(node.stop(), 0)


class SpenderTest(MempoolTestCase):
    def test_spenders_with_and_without_the_index(self):
        for index in (False, True):
            with self.subTest(index=index):
                self.check_spenders(["-txospenderindex"] if index else [], index)

    def check_spenders(self, args, index):
        node, rpc, coins = self.funded_node(6, args)
        confirmed = spend([coins[0]], 1000)
        rpc.call("sendrawtransaction", confirmed.serialize().hex())
        block = rpc.call("generatetoaddress", 1, ADDRESS)[0]
        pending = spend([coins[1]], 1000)
        rpc.call("sendrawtransaction", pending.serialize().hex())
        out_pending = {"txid": m.hash_to_hex(coins[1][0]), "vout": 0}
        out_confirmed = {"vout": 0, "txid": m.hash_to_hex(coins[0][0])}
        out_unspent = {"txid": m.hash_to_hex(coins[2][0]), "vout": 0}
        if index:
            self.wait_until(lambda: rpc.call("gettxspendingprevout", [out_confirmed]) != [out_confirmed],
                            what="index synced")
        result = rpc.call("gettxspendingprevout", [out_pending, out_confirmed, out_unspent, out_pending])
        expected_pending = dict(out_pending, spendingtxid=txid_hex(pending))
        if index:
            expected_confirmed = dict(out_confirmed, spendingtxid=txid_hex(confirmed), blockhash=block)
        else:
            expected_confirmed = out_confirmed
        self.assertEqual(result, [expected_pending, expected_confirmed, out_unspent, expected_pending])
        self.assertEqual(list(result[1]), list(expected_confirmed))
        full = self.call_named(rpc, "gettxspendingprevout", outputs=[out_pending, out_confirmed],
                               return_spending_tx=True)
        self.assertEqual(list(full[0]), ["txid", "vout", "spendingtxid", "spendingtx"])
        self.assertEqual(full[0]["spendingtx"], pending.serialize().hex())
        if index:
            self.assertEqual(list(full[1]), ["vout", "txid", "spendingtxid", "spendingtx", "blockhash"])
            self.assertEqual(rpc.call("gettxspendingprevout", [out_confirmed], {"mempool_only": True}),
                             [out_confirmed])
        else:
            self.assert_rpc_error(rpc, -1, "Mempool lacks a relevant spend, and txospenderindex is unavailable.",
                                  "gettxspendingprevout", [out_confirmed], {"mempool_only": False})
            self.assertEqual(rpc.call("gettxspendingprevout", [out_pending], {"mempool_only": False}),
                             [expected_pending])
        txid = out_pending["txid"]
        self.assert_rpc_error_table(rpc, [
            (-8, "Invalid parameter, outputs are missing", "gettxspendingprevout", []),
            (-8, "Invalid parameter, vout cannot be negative", "gettxspendingprevout", [{"txid": txid, "vout": -1}]),
            (-1, "JSON integer out of range", "gettxspendingprevout", [{"txid": txid, "vout": 1.5}]),
            (-3, "Unexpected key extra", "gettxspendingprevout", [{"txid": txid, "vout": 0, "extra": 1}]),
            (-3, "Missing vout", "gettxspendingprevout", [{"txid": txid}]),
            (-3, "JSON value of type string for field vout is not of expected type number", "gettxspendingprevout",
             [{"txid": txid, "vout": "0"}]),
            (-8, "txid must be of length 64 (not 3, for 'abc')", "gettxspendingprevout", [{"txid": "abc", "vout": 0}]),
            (-8, "Invalid parameter, vout cannot be negative", "gettxspendingprevout",
             [out_pending, {"txid": txid, "vout": -2}]),
            (-3, "Unexpected key foo", "gettxspendingprevout", [out_pending], {"foo": True}),
            (-3, "JSON value of type number for field mempool_only is not of expected type bool",
             "gettxspendingprevout", [out_pending], {"mempool_only": 1}),
            (-3, "JSON value of type null is not of expected type bool", "gettxspendingprevout", [out_pending],
             {"mempool_only": None}),
            (-3, "JSON value of type number is not of expected type object", "gettxspendingprevout", [1]),
        ])
        self.assertEqual(node.stop(), 0)


class FakeSocks5Proxy:
    """Accepts every SOCKS5 connect request with success and then keeps the
    connection open without a word, so that the node's private broadcast
    connections stay pending."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.connections = []
        self.requests = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            greeting = conn.recv(2)
            conn.recv(greeting[1])
            conn.sendall(b"\x05\x00")
            head = conn.recv(4)
            if head[3] == 1:
                conn.recv(4 + 2)
            elif head[3] == 3:
                conn.recv(conn.recv(1)[0] + 2)
            else:
                conn.recv(16 + 2)
            conn.sendall(b"\x05\x00\x00\x01" + b"\x00" * 6)
            self.requests += 1
            self.connections.append(conn)
            while conn.recv(4096):
                pass
        except OSError:
            pass

    def close(self):
        self.server.close()
        for conn in self.connections:
            conn.close()


def read_mempool_file(data):
    """The transactions of a mempool file; raises unless the file is whole
    and nothing follows its unbroadcast set."""
    import io
    version = struct.unpack("<Q", data[:8])[0]
    if version == 2:
        assert data[8] == 8
        key = data[9:17]
        body = bytes(b ^ key[(i + 17) % 8] for i, b in enumerate(data[17:]))
    else:
        assert version == 1
        body = data[8:]
    f = io.BytesIO(body)
    count = struct.unpack("<Q", m.read_exact(f, 8))[0]
    txs = []
    for _ in range(count):
        txs.append(m.Transaction.deserialize(f))
        m.read_exact(f, 16)
    for _ in range(m.deser_compact_size(f)):
        m.read_exact(f, 40)
    for _ in range(m.deser_compact_size(f)):
        m.read_exact(f, 32)
    assert f.read() == b"", "bytes after the unbroadcast set"
    return txs


def parent_b_fee(parent_b, coin):
    return coin[2] - parent_b.vout[0].value


if __name__ == "__main__":
    unittest.main()
