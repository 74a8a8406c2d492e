"""Block templates, long polls, fee deltas and the mining information over
JSON-RPC on regtest: every template key in its order, with an empty mempool
and with fifty transactions whose dependencies the test checks; the proposal
mode; long polls that end on a new block, at once on a stale id, and with
"Shutting down" when the node stops; a node whose long polls would take
every HTTP worker still answers and stops; fee deltas that reorder the
template, saturate, and survive a restart."""

import io
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import p2p
from framework.node import RpcError
from framework.rpc import RpcClient
from mining_rpc_test import (ADDRESS, INT64_MAX, SEGWIT, TEMPLATE_KEYS, TX_KEYS, MiningTestCase, fetch_blocks,
                             send_transactions)

SEGWIT_RULE_ERROR = ("getblocktemplate must be called with the segwit rule set (call with "
                     "{\"rules\": [\"segwit\"]})")


def weight(tx):
    return 3 * len(tx.serialize(with_witness=False)) + len(tx.serialize())


def block_from_template(template):
    """A solved block built from a template as mining software would."""
    height = template["height"]
    coinbase = m.coinbase_transaction(height, mining.P2WSH_TRUE, template["coinbasevalue"])
    coinbase.vin[0].witness = [b"\x00" * 32]
    coinbase.vout.append(m.TxOut(0, bytes.fromhex(template["default_witness_commitment"])))
    txs = [coinbase] + [m.Transaction.deserialize(io.BytesIO(bytes.fromhex(t["data"])))
                        for t in template["transactions"]]
    block = m.Block(template["version"], m.hex_to_hash(template["previousblockhash"]), b"\x00" * 32,
                    template["curtime"], int(template["bits"], 16), 0, txs=txs)
    return block.solve()


class CallInThread:
    """One RPC call on its own connection in a thread; result() joins it."""

    def __init__(self, rpc, method, *params):
        self.client = RpcClient(rpc.host, rpc.port, "", "", timeout=300)
        self.client.auth = rpc.auth
        self.value = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(method, params))
        self.thread.start()

    def _run(self, method, params):
        try:
            self.value = self.client.call(method, *params)
        except RpcError as e:
            self.error = e

    def result(self, timeout=120):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the call did not return"
        return self.value, self.error


class TemplateHelpers(MiningTestCase):
    def wait_for_active(self, rpc, method, count):
        """Waits until `count` calls of `method` are running."""
        deadline = deadline_after(120)
        while sum(c["method"] == method for c in rpc.call("getrpcinfo")["active_commands"]) < count:
            self.assertLess(time.monotonic(), deadline, "%d running %s calls" % (count, method))
            time.sleep(0.02)

    def template_with(self, rpc, count, timeout=60):
        """Polls until the template holds `count` transactions (the cache is
        rebuilt at most every 5 seconds while the tip stays)."""
        deadline = deadline_after(timeout)
        while True:
            template = rpc.call("getblocktemplate", SEGWIT)
            if len(template["transactions"]) == count:
                return template
            self.assertLess(time.monotonic(), deadline, len(template["transactions"]))
            time.sleep(0.2)


class TemplateTest(TemplateHelpers):
    def test_template_keys_dependencies_and_proposals(self):
        node, rpc, hashes = self.mined_node(200)
        template = rpc.call("getblocktemplate", SEGWIT)
        self.assertEqual(list(template), TEMPLATE_KEYS)
        self.assertEqual(template["capabilities"], ["proposal"])
        self.assertEqual(template["rules"], ["csv", "!segwit", "taproot"])
        self.assertEqual(template["vbrequired"], 0)
        self.assertEqual(template["previousblockhash"], hashes[-1])
        self.assertEqual(template["transactions"], [])
        self.assertEqual(template["coinbaseaux"], {})
        self.assertEqual(template["coinbasevalue"], m.block_subsidy(201))
        self.assertEqual(template["longpollid"], hashes[-1] + template["longpollid"][64:])
        self.assertTrue(template["longpollid"][64:].isdigit())
        self.assertEqual(template["bits"], "%08x" % m.REGTEST_BITS)
        self.assertEqual(int(template["target"], 16), m.bits_to_target(m.REGTEST_BITS))
        self.assertEqual(len(template["target"]), 64)
        self.assertEqual(template["mutable"], ["time", "transactions", "prevblock"])
        self.assertEqual(template["noncerange"], "00000000ffffffff")
        self.assertEqual((template["sigoplimit"], template["sizelimit"], template["weightlimit"]),
                         (80000, 4000000, 4000000))
        self.assertGreaterEqual(template["curtime"], template["mintime"])
        self.assertEqual(template["height"], 201)

        # Fifty transactions: 25 parents with two outputs, each spent twice
        # by its child.
        coinbases = [b.txs[0] for b in fetch_blocks(node, hashes[:25])]
        parents = [mining.spend(cb.txid(), cb.vout[0].value, 2000, outputs=2) for cb in coinbases]
        children = []
        for parent in parents:
            child = mining.spend(parent.txid(), parent.vout[0].value, 3000)
            child.vin.append(m.TxIn(m.OutPoint(parent.txid(), 1), b"", 0xFFFFFFFD))
            child.vin[-1].witness = [mining.WITNESS_SCRIPT]
            child.vout[0].value = parent.vout[0].value + parent.vout[1].value - 3000
            children.append(child)
        send_transactions(node, parents + children)
        self.wait_for_mempool(rpc, 50)
        template = self.template_with(rpc, 50)
        self.assertEqual(list(template), TEMPLATE_KEYS)
        position = {t["txid"]: i + 1 for i, t in enumerate(template["transactions"])}
        by_txid = {m.hash_to_hex(tx.txid()): tx for tx in parents + children}
        for entry in template["transactions"]:
            self.assertEqual(list(entry), TX_KEYS)
            tx = by_txid[entry["txid"]]
            self.assertEqual(entry["data"], tx.serialize().hex())
            self.assertEqual(entry["hash"], m.hash_to_hex(tx.wtxid()))
            self.assertEqual(entry["weight"], weight(tx))
            if tx in parents:
                self.assertEqual((entry["depends"], entry["fee"]), ([], 2000))
            else:
                parent_position = position[m.hash_to_hex(tx.vin[0].prevout.txid)]
                self.assertEqual(entry["depends"], [parent_position, parent_position])
                self.assertLess(parent_position, position[entry["txid"]])
                self.assertEqual(entry["fee"], 3000)
        self.assertEqual(template["coinbasevalue"], m.block_subsidy(201) + 25 * 2000 + 25 * 3000)

        # The template as a proposal, then submitted; a block on a stale
        # parent is inconclusive.
        block = block_from_template(template)
        proposal = {"mode": "proposal", "data": block.serialize().hex()}
        self.assertIsNone(rpc.call("getblocktemplate", proposal))
        self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        self.assertEqual(rpc.call("getblocktemplate", proposal), "duplicate")
        stale = mining.block_on(m.hex_to_hash(hashes[-1]), 201, template["curtime"] + 1)
        self.assertEqual(rpc.call("getblocktemplate", {"mode": "proposal", "data": stale.serialize().hex()}),
                         "inconclusive-not-best-prevblk")
        self.assertEqual(rpc.call("getblocktemplate", SEGWIT)["transactions"], [])

        self.assert_rpc_error_table(rpc, [
            (-8, SEGWIT_RULE_ERROR, "getblocktemplate", {}),
            (-8, SEGWIT_RULE_ERROR, "getblocktemplate", {"rules": ["csv"]}),
            (-8, "Invalid mode", "getblocktemplate", {"mode": 5, "rules": ["segwit"]}),
            (-8, "Invalid mode", "getblocktemplate", {"mode": "Template", "rules": ["segwit"]}),
            (-3, "Missing data String key for proposal", "getblocktemplate", {"mode": "proposal"}),
            (-22, "Block decode failed", "getblocktemplate", {"mode": "proposal", "data": "zz"}),
            (-8, "longpollid must be of length 64 (not 3, for 'abc')", "getblocktemplate",
             {"rules": ["segwit"], "longpollid": "abc"}),
            (-8, "longpollid must be hexadecimal string (not <64 characters>)", "getblocktemplate",
             {"rules": ["segwit"], "longpollid": "x" * 64 + "1"}),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("getblocktemplate", {"rules": [1]})
        self.assertEqual(ctx.exception.code, -3)
        with self.assertRaises(RpcError) as ctx:
            rpc.call("getblocktemplate")
        self.assertEqual(ctx.exception.code, -1)
        self.assertEqual(node.stop(), 0)
        # The node stopped after serving templates; an address-sanitized
        # build reports any use of the released template here.
        self.assertNotIn("AddressSanitizer", node.stderr())

    def test_long_polls(self):
        node, rpc, hashes = self.mined_node(101)
        first = rpc.call("getblocktemplate", SEGWIT)
        # The same id within 5 seconds, though the mempool changed.
        coinbase = fetch_blocks(node, hashes[:1])[0].txs[0]
        send_transactions(node, [mining.spend(coinbase.txid(), coinbase.vout[0].value, 1000)])
        self.wait_for_mempool(rpc, 1)
        second = rpc.call("getblocktemplate", SEGWIT)
        if second["curtime"] - first["curtime"] < 5:
            self.assertEqual(second["longpollid"], first["longpollid"])
            self.assertEqual(second["transactions"], first["transactions"])

        # A stale id answers at once with the current tip.
        stale = dict(SEGWIT, longpollid="00" * 32 + "7")
        started = time.monotonic()
        self.assertEqual(rpc.call("getblocktemplate", stale)["previousblockhash"], hashes[-1])
        self.assertLess(time.monotonic() - started, 30)

        # A new block ends the wait.
        poll = CallInThread(rpc, "getblocktemplate", dict(SEGWIT, longpollid=second["longpollid"]))
        self.wait_for_active(rpc, "getblocktemplate", 1)
        new_tip = rpc.call("generatetoaddress", 1, ADDRESS)[0]
        value, error = poll.result()
        self.assertIsNone(error)
        self.assertEqual(value["previousblockhash"], new_tip)

        # A poll that waits while the node stops.
        poll = CallInThread(rpc, "getblocktemplate", dict(SEGWIT, longpollid=value["longpollid"]))
        self.wait_for_active(rpc, "getblocktemplate", 1)
        self.assertEqual(node.stop(), 0)
        value, error = poll.result()
        self.assertEqual((error.code, error.message), (-9, "Shutting down"))
        self.assertNotIn("AddressSanitizer", node.stderr())

    def test_long_polls_leave_a_worker_free(self):
        workers = 4
        node, rpc, _ = self.mined_node(1, ["-rpcthreads=%d" % workers])
        longpollid = rpc.call("getblocktemplate", SEGWIT)["longpollid"]
        polls = [CallInThread(rpc, "getblocktemplate", dict(SEGWIT, longpollid=longpollid))
                 for _ in range(workers + 1)]
        # All but one worker block; the polls that would take the last one
        # answer at once with the current template.
        answered = []
        deadline = deadline_after(120)
        while len(answered) < 2:
            self.assertLess(time.monotonic(), deadline, "two answered long polls")
            answered = [p for p in polls if not p.thread.is_alive()]
            time.sleep(0.02)
        for poll in answered:
            value, error = poll.result()
            self.assertIsNone(error)
            self.assertEqual(value["longpollid"], longpollid)
        self.wait_for_active(rpc, "getblocktemplate", workers - 1)
        self.assertIsInstance(rpc.call("uptime"), int)
        self.assertEqual(node.stop(), 0)
        for poll in polls:
            if poll not in answered:
                value, error = poll.result()
                self.assertEqual((error.code, error.message), (-9, "Shutting down"))


class PrioritisationTest(TemplateHelpers):
    def test_deltas_reorder_saturate_and_persist(self):
        node, rpc, hashes = self.mined_node(105)
        coinbases = [b.txs[0] for b in fetch_blocks(node, hashes[:5])]
        txs = [mining.spend(cb.txid(), cb.vout[0].value, fee) for cb, fee in zip(coinbases, (1000, 2000, 3000))]
        ids = [m.hash_to_hex(tx.txid()) for tx in txs]
        send_transactions(node, txs)
        self.wait_for_mempool(rpc, 3)
        template = self.template_with(rpc, 3)
        self.assertEqual([t["txid"] for t in template["transactions"]], ids[::-1])

        unknown = "cd" * 32
        self.assertTrue(rpc.call("prioritisetransaction", unknown, 0, 500))
        self.assertTrue(rpc.call("prioritisetransaction", ids[0], 0.0, 100000))
        self.assertTrue(rpc.call("prioritisetransaction", ids[1], None, 1000))
        self.assertTrue(rpc.call("prioritisetransaction", ids[1], 0, -1000))
        deltas = rpc.call("getprioritisedtransactions")
        self.assertEqual(deltas[unknown], {"fee_delta": 500, "in_mempool": False})
        self.assertEqual(deltas[ids[0]], {"fee_delta": 100000, "in_mempool": True, "modified_fee": 101000})
        self.assertNotIn(ids[1], deltas)
        deadline = deadline_after(120)
        while rpc.call("getblocktemplate", SEGWIT)["transactions"][0]["txid"] != ids[0]:
            self.assertLess(time.monotonic(), deadline, "the prioritised transaction first in the template")
            time.sleep(0.2)
        order = [t["txid"] for t in rpc.call("getblocktemplate", SEGWIT)["transactions"]]
        self.assertEqual(order, [ids[0], ids[2], ids[1]])

        self.assert_rpc_error_table(rpc, [
            (-8, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.",
             "prioritisetransaction", ids[0], 1, 10),
            (-8, "txid must be of length 64 (not 3, for 'abc')", "prioritisetransaction", "abc", 0, 10),
            (-8, "txid must be hexadecimal string (not <64 characters>)", "prioritisetransaction", "g" * 64,
             0, 10),
            (-1, "JSON integer out of range", "prioritisetransaction", ids[0], 0, 1.5),
        ])
        self.assertEqual(rpc.call("getprioritisedtransactions")[ids[0]]["fee_delta"], 100000)

        # The deltas and the mempool come back from mempool.dat.
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.wait_for_mempool(rpc, 3)
        deltas = rpc.call("getprioritisedtransactions")
        self.assertEqual(deltas[ids[0]], {"fee_delta": 100000, "in_mempool": True, "modified_fee": 101000})
        self.assertEqual(deltas[unknown], {"fee_delta": 500, "in_mempool": False})
        self.assertEqual([t["txid"] for t in self.template_with(rpc, 3)["transactions"]],
                         [ids[0], ids[2], ids[1]])

        # Deltas at the top of the range on a parent and its child: the
        # modified fees saturate and the template still comes.
        parent = mining.spend(coinbases[3].txid(), coinbases[3].vout[0].value, 1000)
        child = mining.spend(parent.txid(), parent.vout[0].value, 1000)
        send_transactions(node, [parent, child])
        self.wait_for_mempool(rpc, 5)
        for tx in (parent, child):
            rpc.call("prioritisetransaction", m.hash_to_hex(tx.txid()), 0, INT64_MAX)
            rpc.call("prioritisetransaction", m.hash_to_hex(tx.txid()), 0, INT64_MAX)
        deltas = rpc.call("getprioritisedtransactions")
        for tx in (parent, child):
            self.assertEqual(deltas[m.hash_to_hex(tx.txid())]["modified_fee"], INT64_MAX)
        template = self.template_with(rpc, 5)
        order = [t["txid"] for t in template["transactions"]]
        self.assertEqual(order[:2], [m.hash_to_hex(parent.txid()), m.hash_to_hex(child.txid())])
        self.assertEqual(template["coinbasevalue"], m.block_subsidy(106) + 1000 + 2000 + 3000 + 1000 + 1000)
        self.assertEqual(node.stop(), 0)


class DustPrioritisationTest(MiningTestCase):
    def dust_parent_and_child(self, node, rpc, hashes):
        """A parent paying nothing with a dust output next to a normal one,
        and a child that spends both and pays for the two."""
        coinbase = fetch_blocks(node, hashes[:1])[0].txs[0]
        parent = mining.spend(coinbase.txid(), coinbase.vout[0].value, 0, outputs=2)
        parent.vout[0].value += parent.vout[1].value
        parent.vout[1].value = 0
        child = mining.spend(parent.txid(), parent.vout[0].value, 50_000)
        child.vin.append(m.TxIn(m.OutPoint(parent.txid(), 1), b"", 0xFFFFFFFD))
        child.vin[-1].witness = [mining.WITNESS_SCRIPT]
        return parent, child

    def test_dust_outputs_refuse_a_delta_while_standardness_holds(self):
        node, rpc, hashes = self.mined_node(101, ["-debug=mempool", "-debug=txpackages"])
        parent, child = self.dust_parent_and_child(node, rpc, hashes)
        parent_id = m.hash_to_hex(parent.txid())
        # Not in the mempool yet: a delta is always accepted (then removed
        # again, since a delta would keep the zero-fee parent out).
        self.assertTrue(rpc.call("prioritisetransaction", parent_id, 0, 1000))
        self.assertTrue(rpc.call("prioritisetransaction", parent_id, 0, -1000))
        self.assertEqual(rpc.call("getprioritisedtransactions"), {})
        # The child waits as an orphan; the parent then arrives and both are
        # accepted as a package.
        # (Orphans of a peer go when it leaves, so one peer sends both.)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        peer.handshake()
        peer.send_tx(child)
        node.wait_for_log("stored orphan tx " + m.hash_to_hex(child.txid()))
        peer.send_tx(parent)
        self.wait_for_mempool(rpc, 2)
        peer.close()
        self.assert_rpc_error(rpc, -8, "Priority is not supported for transactions with dust outputs.",
                              "prioritisetransaction", parent_id, 0, 1000)
        self.assertEqual(rpc.call("getprioritisedtransactions"), {})
        self.assertTrue(rpc.call("prioritisetransaction", m.hash_to_hex(child.txid()), 0, 1000))
        self.assertEqual(node.stop(), 0)

    def test_dust_outputs_take_a_delta_without_standardness(self):
        node, rpc, hashes = self.mined_node(101, ["-acceptnonstdtxn=1"])
        coinbase = fetch_blocks(node, hashes[:1])[0].txs[0]
        dusty = mining.spend(coinbase.txid(), coinbase.vout[0].value, 10_000, outputs=2)
        dusty.vout[0].value += dusty.vout[1].value - 1
        dusty.vout[1].value = 1
        send_transactions(node, [dusty])
        self.wait_for_mempool(rpc, 1)
        self.assertTrue(rpc.call("prioritisetransaction", m.hash_to_hex(dusty.txid()), 0, 1000))
        self.assertEqual(rpc.call("getprioritisedtransactions")[m.hash_to_hex(dusty.txid())]["modified_fee"],
                         11_000)
        self.assertEqual(node.stop(), 0)


class RecycleTest(TemplateHelpers):
    """With -test=recycle outputs expire 200 blocks after they were made;
    a coinbase may claim the pool plus the outputs expiring in its block
    that the block does not spend, at most one coin. The test keeps its own
    record of the expiring outputs and the pool."""

    def test_coinbase_value_claims_the_recycle_pool(self):
        node = self.started_node(["-test=recycle"])
        rpc = node.rpc()
        rpc.timeout = 600
        genesis = m.genesis_block().hash()
        start = int(time.time()) - 1000
        # Blocks 1 and 2 pay less than they may, so that what expires from
        # them stays below the one-coin cap.
        small = {1: 30_000_000, 2: 45_000_000}
        first = mining.block_on(genesis, 1, start, coinbase_value=small[1])
        second = mining.block_on(first.hash(), 2, start + 1, coinbase_value=small[2])
        for block in (first, second):
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        hashes = [m.hash_to_hex(first.hash()), m.hash_to_hex(second.hash())]
        hashes += rpc.call("generatetoaddress", 198, ADDRESS)
        coinbases = {h: b.txs[0] for h, b in enumerate(fetch_blocks(node, hashes), start=1)}
        unspent = {h: cb.vout[0].value for h, cb in coinbases.items()}
        pool = 0

        def claim(height, spent=()):
            expiring = sum(v for h, v in unspent.items() if h == height - 200 and h not in spent)
            return min(pool + expiring, m.COIN)

        def mine_and_record(height, fees=0):
            nonlocal pool
            block_hash = rpc.call("generatetoaddress", 1, ADDRESS)[0]
            coinbase = fetch_blocks(node, [block_hash])[0].txs[0]
            taken = coinbase.vout[0].value - m.block_subsidy(height) - fees
            if height - 200 in unspent:
                pool += unspent.pop(height - 200)
            pool -= taken
            unspent[height] = coinbase.vout[0].value
            return coinbase, taken

        template = rpc.call("getblocktemplate", SEGWIT)
        self.assertEqual(template["coinbasevalue"], m.block_subsidy(201) + claim(201))
        self.assertEqual(claim(201), small[1])
        _, taken = mine_and_record(201)
        self.assertEqual(taken, small[1])
        self.assertEqual(pool, 0)

        # A template transaction spends the output expiring at 202: it is not
        # claimed, and the coinbase collects the fee only.
        spend = mining.spend(coinbases[2].txid(), small[2], 1000)
        send_transactions(node, [spend])
        self.wait_for_mempool(rpc, 1)
        template = self.template_with(rpc, 1)
        self.assertEqual(claim(202, spent={2}), 0)
        self.assertEqual(template["coinbasevalue"], m.block_subsidy(202) + 1000)
        del unspent[2]
        coinbase, taken = mine_and_record(202, fees=1000)
        self.assertEqual(taken, 0)
        self.assertEqual(coinbase.vout[0].value, m.block_subsidy(202) + 1000)

        # A whole coinbase expires at 203: the claim stops at one coin and the
        # rest stays in the pool.
        template = rpc.call("getblocktemplate", SEGWIT)
        self.assertEqual(template["coinbasevalue"], m.block_subsidy(203) + claim(203))
        self.assertEqual(claim(203), m.COIN)
        mine_and_record(203)
        self.assertEqual(pool, coinbases[3].vout[0].value - m.COIN)

        # generateblock recomputes the claim for its own transactions and
        # collects no fees.
        built = rpc.call("generateblock", ADDRESS, [], False)
        block = m.Block.from_bytes(bytes.fromhex(built["hex"]))
        self.assertEqual(block.txs[0].vout[0].value, m.block_subsidy(204) + claim(204))
        self.assertEqual(node.stop(), 0)


class BlockCreationOptionsTest(TemplateHelpers):
    """The four block-creation options as a miner sets them: a fee floor
    above the relay floor, a maximum weight that leaves room for five of the
    test's transactions after the reserved weight, and the fee rate of every
    transaction added written to the log. Templates and mined blocks both
    follow them."""

    MIN_FEE_PER_KVB = 5000
    RESERVED = 3000

    def test_options_shape_templates_and_mined_blocks(self):
        spend_weight = weight(mining.spend(b"\x00" * 32, m.COIN, 1000))
        spend_vsize = (spend_weight + 3) // 4
        max_weight = self.RESERVED + 5 * spend_weight + spend_weight // 2
        node, rpc, hashes = self.mined_node(108, [
            "-blockmintxfee=0.00005", "-blockmaxweight=%d" % max_weight,
            "-blockreservedweight=%d" % self.RESERVED, "-printpriority"])
        coinbases = [b.txs[0] for b in fetch_blocks(node, hashes[:8])]
        # 300 pellions over 96 virtual bytes: above the relay floor of 100
        # per 1000, below the block floor of 5000 per 1000.
        low = mining.spend(coinbases[0].txid(), coinbases[0].vout[0].value, 300)
        self.assertLess(300 * 1000 // spend_vsize, self.MIN_FEE_PER_KVB)
        fees = [2000 + 100 * i for i in range(7)]
        high = [mining.spend(cb.txid(), cb.vout[0].value, fee) for cb, fee in zip(coinbases[1:], fees)]
        send_transactions(node, [low] + high)
        self.wait_for_mempool(rpc, 8)
        self.assertEqual(rpc.call("getmininginfo")["blockmintxfee"], 0.00005)

        # The five best paying fill the room; the sixth would not fit.
        log_start = len(node.log_lines())
        template = rpc.call("getblocktemplate", SEGWIT)
        chosen = sorted(zip(fees, high), key=lambda pair: -pair[0])[:5]
        expected = [m.hash_to_hex(tx.txid()) for _, tx in chosen]
        self.assertEqual([t["txid"] for t in template["transactions"]], expected)
        self.assertNotIn(m.hash_to_hex(low.txid()), [t["txid"] for t in template["transactions"]])
        total = sum(t["weight"] for t in template["transactions"])
        self.assertLessEqual(total, max_weight - self.RESERVED)
        self.assertGreater(total + spend_weight, max_weight - self.RESERVED)

        # One fee-rate line per transaction the template took.
        lines = [(fee, txid, "fee rate %d.%08d KZQ/kvB txid %s" % (divmod(fee * 1000 // spend_vsize, m.COIN) + (txid,)))
                 for (fee, _), txid in zip(chosen, expected)]
        for _, _, text in lines:
            node.wait_for_log(text)
        printed = [line for line in node.log_lines()[log_start:] if "fee rate " in line]
        self.assertEqual(len(printed), 5, printed)
        for _, _, text in lines:
            self.assertEqual(sum(line.endswith(text) for line in printed), 1, (text, printed))

        # A block mined inside the node holds the same.
        block_hash = rpc.call("generatetoaddress", 1, ADDRESS)[0]
        block = fetch_blocks(node, [block_hash])[0]
        self.assertEqual([m.hash_to_hex(tx.txid()) for tx in block.txs[1:]], expected)
        self.assertLessEqual(sum(weight(tx) for tx in block.txs[1:]), max_weight - self.RESERVED)
        self.assertLessEqual(weight(block), max_weight)
        self.assertEqual(self.mempool_size(rpc), 3)
        self.assertEqual(node.stop(), 0)


class MiningInfoTest(MiningTestCase):
    def test_mining_information(self):
        node, rpc, _ = self.mined_node(0)
        self.assertEqual(rpc.call("getnetworkhashps"), 0)
        info = rpc.call("getmininginfo")
        self.assertEqual(list(info), ["blocks", "bits", "difficulty", "target", "networkhashps", "pooledtx",
                                      "blockmintxfee", "chain", "next", "warnings"])
        self.assertEqual(info["chain"], "regtest")
        self.assert_rpc_error_table(rpc, [
            (-8, "Block does not exist at specified height", "getnetworkhashps", 120, 1),
        ])
        rpc.call("generatetoaddress", 20, ADDRESS)
        info = rpc.call("getmininginfo")
        self.assertEqual(list(info), ["blocks", "currentblockweight", "currentblocktx", "bits", "difficulty",
                                      "target", "networkhashps", "pooledtx", "blockmintxfee", "chain", "next",
                                      "warnings"])
        self.assertEqual((info["blocks"], info["currentblocktx"], info["pooledtx"]), (20, 0, 0))
        self.assertEqual(info["networkhashps"], rpc.call("getnetworkhashps"))
        self.assertEqual(info["bits"], "%08x" % m.REGTEST_BITS)
        self.assertEqual(int(info["target"], 16), m.bits_to_target(m.REGTEST_BITS))
        self.assertEqual(list(info["next"]), ["height", "bits", "difficulty", "target"])
        self.assertEqual(info["next"]["height"], 21)
        self.assertEqual(info["warnings"], [])
        next_hash = rpc.call("generatetoaddress", 1, ADDRESS)[0]
        mined = fetch_blocks(node, [next_hash])[0]
        self.assertEqual("%08x" % mined.bits, info["next"]["bits"])
        self.assertEqual(rpc.call("getnetworkhashps", 5, 10), rpc.call("getnetworkhashps", 5, 10))
        self.assertEqual(rpc.call("getnetworkhashps", 120, 21), rpc.call("getnetworkhashps", 120, -1))
        self.assert_rpc_error_table(rpc, [
            (-8, "Invalid nblocks. Must be a positive number or -1.", "getnetworkhashps", 0),
            (-8, "Invalid nblocks. Must be a positive number or -1.", "getnetworkhashps", -2),
            (-8, "Block does not exist at specified height", "getnetworkhashps", 120, 22),
            (-8, "Block does not exist at specified height", "getnetworkhashps", 120, -2),
            (-1, "JSON integer out of range", "getnetworkhashps", 1 << 40),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("getmininginfo", 1)
        self.assertEqual(ctx.exception.code, -1)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
