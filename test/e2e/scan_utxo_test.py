"""scantxoutset on regtest nodes: descriptors of every kind over outputs
the test created, the outputs that never count, the scan slot seen from a
second connection during a walk over a million outputs (status, abort, a
second start), the error table, and a scan cut short by stop."""

import hashlib
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import scanchain
from framework.node import RpcError
from mining_rpc_test import MiningTestCase, fetch_blocks

G_PUBKEY = bytes.fromhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")
XPUB = mining.regtest_xpub(G_PUBKEY)
FINGERPRINT = hashlib.new("ripemd160", hashlib.sha256(G_PUBKEY).digest()).digest()[:4].hex()
RAW_SCRIPT = bytes([0x51, 0x75, 0x51])  # OP_1 OP_DROP OP_1
OP_RETURN_SCRIPT = bytes([m.OP_RETURN]) + m.push_data(b"scan")
OVERSIZED_SCRIPT = bytes([0x51]) * 10001
COIN = 100000000


def kzq(pellions):
    return round(pellions / COIN, 8)


def desc_is_checked(text):
    return mining.with_descriptor_checksum(text.split("#")[0]) == text


class ScanTxOutSetTest(MiningTestCase):
    def test_descriptors_match_the_outputs_the_test_made(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 300
        funding = scanchain.Funding(rpc, 110)
        (txid_a, value_a), (txid_b, value_b) = funding.take(), funding.take()
        pay_a = scanchain.pay(txid_a, value_a, [(7 * COIN, mining.P2WSH_TRUE), (3 * COIN, RAW_SCRIPT),
                                                (0, OP_RETURN_SCRIPT)], fee=1000)
        pay_b = scanchain.pay(txid_b, value_b, [(2 * COIN, RAW_SCRIPT), (COIN, OVERSIZED_SCRIPT)], fee=5000)
        tx_block = scanchain.mine(rpc, [pay_a, pay_b])
        # Coinbases paying derived keys; the ranged descriptors find them.
        wpkh_block = rpc.call("generatetodescriptor", 1, "wpkh(%s/3)" % XPUB, )[0]
        tr_block = rpc.call("generatetodescriptor", 1, "tr(%s/7)" % XPUB)[0]
        tip = rpc.call("getbestblockhash")
        height = rpc.call("getblockcount")
        wpkh_coinbase, tr_coinbase = (b.txs[0] for b in fetch_blocks(node, [wpkh_block, tr_block]))

        # Spendable outputs: every coinbase output (the node's coinbases
        # also carry an unspendable witness commitment) minus the two spent,
        # the payments except OP_RETURN and the oversized script, and the
        # change outputs.
        spendable = 110 - 2 + 3 + 3 + 2
        result = rpc.call("scantxoutset", "start", [
            "addr(%s)" % mining.P2WSH_TRUE_ADDRESS,
            scanchain.raw_desc(RAW_SCRIPT),
            scanchain.raw_desc(OP_RETURN_SCRIPT),
            scanchain.raw_desc(OVERSIZED_SCRIPT),
            {"desc": "wpkh(%s/*)" % XPUB, "range": 10},
            {"desc": "tr(%s/*)" % XPUB, "range": [5, 9]},
        ])
        self.assertEqual((result["success"], result["txouts"], result["height"], result["bestblock"]),
                         (True, spendable, height, tip))
        unspents = result["unspents"]
        self.assertEqual(unspents, sorted(unspents, key=lambda u: (bytes.fromhex(u["txid"])[::-1], u["vout"])))
        by_outpoint = {(u["txid"], u["vout"]): u for u in unspents}
        pay_a_id, pay_b_id = m.hash_to_hex(pay_a.txid()), m.hash_to_hex(pay_b.txid())
        self.assertEqual(set(by_outpoint), {(pay_a_id, 0), (pay_a_id, 1), (pay_b_id, 0),
                                            (m.hash_to_hex(wpkh_coinbase.txid()), 0),
                                            (m.hash_to_hex(tr_coinbase.txid()), 0)}
                         | {(h, 0) for h in self.generated_coinbases(node, rpc, tx_block)})
        tx_height = height - 2
        for key, amount, desc in [((pay_a_id, 0), 7, "addr(%s)" % mining.P2WSH_TRUE_ADDRESS),
                                  ((pay_a_id, 1), 3, "raw(%s)" % RAW_SCRIPT.hex()),
                                  ((pay_b_id, 0), 2, "raw(%s)" % RAW_SCRIPT.hex())]:
            unspent = by_outpoint[key]
            self.assertEqual((unspent["amount"], unspent["coinbase"], unspent["height"], unspent["blockhash"],
                              unspent["confirmations"], unspent["desc"]),
                             (amount, False, tx_height, tx_block, 3, mining.with_descriptor_checksum(desc)))
        wpkh = by_outpoint[(m.hash_to_hex(wpkh_coinbase.txid()), 0)]
        self.assertTrue(wpkh["desc"].startswith("wpkh([%s/3]" % FINGERPRINT), wpkh["desc"])
        self.assertTrue(desc_is_checked(wpkh["desc"]))
        self.assertEqual((wpkh["coinbase"], wpkh["height"], wpkh["blockhash"], wpkh["confirmations"],
                          wpkh["scriptPubKey"]),
                         (True, height - 1, wpkh_block, 2, wpkh_coinbase.vout[0].script_pubkey.hex()))
        tr = by_outpoint[(m.hash_to_hex(tr_coinbase.txid()), 0)]
        self.assertTrue(tr["desc"].startswith("tr([%s/7]" % FINGERPRINT), tr["desc"])
        self.assertTrue(desc_is_checked(tr["desc"]))
        # A coinbase in the tip block: one confirmation, its hash the best block.
        self.assertEqual((tr["confirmations"], tr["blockhash"], tr["amount"]),
                         (1, tip, kzq(tr_coinbase.vout[0].value)))
        self.assertEqual(result["total_amount"], kzq(sum(round(u["amount"] * COIN) for u in unspents)))

        # The same script from two objects: one match, described by the
        # first object that produced it.
        twice = rpc.call("scantxoutset", "start", [scanchain.raw_desc(RAW_SCRIPT), "addr(%s)" % mining.P2WSH_TRUE_ADDRESS,
                                                   "raw(%s)" % RAW_SCRIPT.hex()])
        raw_matches = [u for u in twice["unspents"] if u["scriptPubKey"] == RAW_SCRIPT.hex()]
        self.assertEqual(len(raw_matches), 2)
        self.assertEqual({u["desc"] for u in raw_matches}, {scanchain.raw_desc(RAW_SCRIPT)})

        empty = rpc.call("scantxoutset", "start", [])
        self.assertEqual((empty["success"], empty["txouts"], empty["unspents"], empty["total_amount"]),
                         (True, spendable, [], 0))
        self.assertIsNone(rpc.call("scantxoutset", "status"))
        self.assertFalse(rpc.call("scantxoutset", "abort"))

        bad_hardened = "wpkh(%s/*h)" % XPUB
        self.assert_rpc_error_table(rpc, [
            (-8, "Invalid action 'Start'", "scantxoutset", "Start", []),
            (-8, "Invalid action 'stop'", "scantxoutset", "stop"),
            (-1, "scanobjects argument is required for the start action", "scantxoutset", "start"),
            (-1, "scanobjects argument is required for the start action", "scantxoutset", "start", None),
            (-8, "Scan object needs to be either a string or an object", "scantxoutset", "start", [5]),
            (-8, "Descriptor needs to be provided in scan object", "scantxoutset", "start", [{"range": 3}]),
            (-8, "Range specified as [begin,end] must not have begin after end", "scantxoutset", "start",
             [{"desc": "wpkh(%s/*)" % XPUB, "range": [5, 3]}]),
            (-8, "Range should be greater or equal than 0", "scantxoutset", "start",
             [{"desc": "wpkh(%s/*)" % XPUB, "range": [-1, 3]}]),
            (-8, "End of range is too high", "scantxoutset", "start",
             [{"desc": "wpkh(%s/*)" % XPUB, "range": -1}]),
            (-8, "End of range is too high", "scantxoutset", "start",
             [{"desc": "wpkh(%s/*)" % XPUB, "range": [0, 2 ** 31]}]),
            (-8, "Range is too large", "scantxoutset", "start",
             [{"desc": "wpkh(%s/*)" % XPUB, "range": [0, 1000000]}]),
            (-8, "Range must be specified as end or as [begin,end]", "scantxoutset", "start",
             [{"desc": "wpkh(%s/*)" % XPUB, "range": [1, 2, 3]}]),
            (-5, "Cannot derive script without private keys: '%s'" % mining.with_descriptor_checksum(bad_hardened), "scantxoutset", "start",
             [bad_hardened]),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("scantxoutset", "start", ["wpkh(nonsense)"])
        self.assertEqual(ctx.exception.code, -5)
        # After every failed start the slot is free again.
        self.assertEqual(rpc.call("scantxoutset", "start", [])["txouts"], spendable)
        self.assertEqual(node.stop(), 0)

    def generated_coinbases(self, node, rpc, block_hash):
        """The coinbase txids that pay P2WSH_TRUE: the block of the test's
        transactions (mined to that address)."""
        return [m.hash_to_hex(b.txs[0].txid()) for b in fetch_blocks(node, [block_hash])]


MARK_SCRIPT = bytes([0x52])  # OP_2


def wide_chain(rpc, funding, transactions, outputs):
    """`transactions` transactions, each spending the change of the one
    before, with `outputs` bare OP_TRUE outputs of 1000 pellions (every
    1000th pays OP_2 instead) and the change last, mined 20 to a block.
    Returns the number of OP_2 outputs."""
    txid, value = funding.take()
    n, marked, pending = 0, 0, []
    for _ in range(transactions):
        outs = [(1000, MARK_SCRIPT if i % 1000 == 0 else scanchain.OP_TRUE_SCRIPT) for i in range(outputs)]
        marked += sum(1 for _, script in outs if script == MARK_SCRIPT)
        tx = scanchain.pay(txid, value, outs, fee=10000, n=n)
        pending.append(tx)
        txid, value, n = tx.txid(), tx.vout[-1].value, outputs
        if len(pending) == 20:
            scanchain.mine(rpc, pending)
            pending = []
    if pending:
        scanchain.mine(rpc, pending)
    return marked


class ScanInThread:
    """One "start" on its own connection; `reply` or `error` once done.
    A probe of another connection may hold the free slot for an instant,
    so a refused start is tried again until the scan runs."""

    def __init__(self, node, scanobjects):
        self.rpc = node.rpc()
        self.rpc.timeout = 900
        self.reply = self.error = None
        self.thread = threading.Thread(target=self.run, args=(scanobjects,))
        self.thread.start()

    def run(self, scanobjects):
        while True:
            try:
                self.reply = self.rpc.call("scantxoutset", "start", scanobjects)
                return
            except RpcError as e:
                if e.message != 'Scan already in progress, use action "abort" or "status"':
                    self.error = e
                    return
            except Exception as e:  # the connection of a stopping node
                self.error = e
                return

    def join(self, timeout=900):
        self.thread.join(timeout)
        assert not self.thread.is_alive()


def wait_for_status(rpc, predicate, timeout=300):
    deadline = deadline_after(timeout)
    while time.monotonic() < deadline:
        status = rpc.call("scantxoutset", "status")
        if status is not None and predicate(status["progress"]):
            return status["progress"]
    raise AssertionError("no scan status as expected")


class LongScanTest(MiningTestCase):
    def test_status_abort_and_shutdown_during_a_long_scan(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 900
        funding = scanchain.Funding(rpc, 101)
        marked = wide_chain(rpc, funding, 500, 2000)
        self.assertEqual(marked, 1000)
        needles = [scanchain.raw_desc(MARK_SCRIPT)]

        # A whole walk first: every mark, every output counted.
        whole = rpc.call("scantxoutset", "start", needles)
        self.assertTrue(whole["success"])
        self.assertEqual(len(whole["unspents"]), marked)
        self.assertGreaterEqual(whole["txouts"], 1000000)

        scan = ScanInThread(node, needles)
        seen = [wait_for_status(rpc, lambda p: p > 0)]
        seen.append(wait_for_status(rpc, lambda p: p > seen[0]))
        self.assertTrue(0 < seen[0] < seen[1] < 100, seen)
        self.assert_rpc_error(rpc, -8, 'Scan already in progress, use action "abort" or "status"',
                              "scantxoutset", "start", [])
        self.assertTrue(rpc.call("scantxoutset", "abort"))
        scan.join()
        self.assertIsNone(scan.error)
        self.assertFalse(scan.reply["success"])
        self.assertLess(scan.reply["txouts"], whole["txouts"])
        self.assertLess(len(scan.reply["unspents"]), marked)
        self.assertTrue(all(u["scriptPubKey"] == MARK_SCRIPT.hex() for u in scan.reply["unspents"]))
        self.assertIsNone(rpc.call("scantxoutset", "status"))

        # A stop during a walk ends it with -9; the node exits cleanly.
        scan = ScanInThread(node, needles)
        wait_for_status(rpc, lambda p: p > 0)
        started = time.monotonic()
        rpc.call("stop")
        scan.join()
        self.assertIsInstance(scan.error, RpcError)
        self.assertEqual((scan.error.code, scan.error.message), (-9, "Shutting down"))
        self.assertEqual(node.wait_for_exit(30), 0)
        self.assertLess(time.monotonic() - started, 30)


if __name__ == "__main__":
    unittest.main()
