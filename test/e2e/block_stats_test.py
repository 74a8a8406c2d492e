"""getblockstats on regtest nodes: every statistic of a block of chosen
fees against values the test computes (truncated medians, fee-rate
percentiles by weight, UTXO size costs), the genesis block, a block of a
coinbase alone, the expiry counts past height 200 with recycling, the
selections and the error table."""

import time
import unittest

from framework import messages as m
from framework import mining
from framework import scanchain
from framework import zmqchain
from mining_rpc_test import MiningTestCase, fetch_blocks

OP_RETURN_SCRIPT = bytes([m.OP_RETURN]) + m.push_data(b"stats")
OVERSIZED_SCRIPT = bytes([0x51]) * 10001
COIN = 100000000
MAX_MONEY = 21000000 * COIN
ALL_KEYS = ["avgfee", "avgfeerate", "avgtxsize", "blockhash", "feerate_percentiles", "height", "ins", "maxfee",
            "maxfeerate", "maxtxsize", "medianfee", "mediantime", "mediantxsize", "minfee", "minfeerate",
            "mintxsize", "outs", "subsidy", "swtotal_size", "swtotal_weight", "swtxs", "time", "total_out",
            "total_size", "total_weight", "totalfee", "txs", "utxo_increase", "utxo_size_inc",
            "utxo_increase_actual", "utxo_size_inc_actual", "expired_outputs"]


def cost(out):
    return len(out.serialize()) + 40


def truncated_median(values):
    values = sorted(values)
    if not values:
        return 0
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) // 2


def percentiles(pairs, total_weight):
    result = [None] * 5
    if not pairs:
        return [0] * 5
    pairs = sorted(pairs)
    w = float(total_weight)
    thresholds = [w / 10, w * 0.25, w * 0.5, (3 * w) * 0.25, (w * 9) / 10]
    index, running = 0, 0
    for rate, weight in pairs:
        running += weight
        while index < 5 and running >= thresholds[index]:
            result[index] = rate
            index += 1
    return [r if r is not None else pairs[-1][0] for r in result]


def unspendable(script):
    return (script and script[0] == m.OP_RETURN) or len(script) > 10000


def expected_stats(block, height, spent, median_time, expired=()):
    """`spent` maps each input's outpoint to its (value, script)."""
    fees, sizes, rates = [], [], []
    s = dict.fromkeys(["ins", "outs", "total_out", "total_size", "total_weight", "swtxs", "swtotal_size",
                       "swtotal_weight", "utxo_size_inc", "utxo_size_inc_actual"], 0)
    new_outputs = 0
    for i, tx in enumerate(block.txs):
        s["outs"] += len(tx.vout)
        for out in tx.vout:
            s["utxo_size_inc"] += cost(out)
            if height and not unspendable(out.script_pubkey):
                new_outputs += 1
                s["utxo_size_inc_actual"] += cost(out)
        if i == 0:
            continue
        s["ins"] += len(tx.vin)
        out_total = sum(o.value for o in tx.vout)
        s["total_out"] += out_total
        size = len(tx.serialize())
        weight = 3 * len(tx.serialize(with_witness=False)) + size
        sizes.append(size)
        s["total_size"] += size
        s["total_weight"] += weight
        if tx.has_witness():
            s["swtxs"] += 1
            s["swtotal_size"] += size
            s["swtotal_weight"] += weight
        coins = [spent[(txin.prevout.txid, txin.prevout.n)] for txin in tx.vin]
        for value, script in coins:
            c = cost(m.TxOut(value, script))
            s["utxo_size_inc"] -= c
            s["utxo_size_inc_actual"] -= c
        fee = sum(v for v, _ in coins) - out_total
        fees.append(fee)
        rates.append((fee * 4 // weight, weight))
    for value, script in expired:
        s["utxo_size_inc_actual"] -= cost(m.TxOut(value, script))
    txs = len(block.txs)
    totalfee = sum(fees)
    stats = {
        "avgfee": totalfee // (txs - 1) if txs > 1 else 0,
        "avgfeerate": totalfee * 4 // s["total_weight"] if s["total_weight"] else 0,
        "avgtxsize": s["total_size"] // (txs - 1) if txs > 1 else 0,
        "blockhash": m.hash_to_hex(block.hash()),
        "feerate_percentiles": percentiles(rates, s["total_weight"]),
        "height": height, "ins": s["ins"],
        "maxfee": max(fees, default=0), "maxfeerate": max((r for r, _ in rates), default=0),
        "maxtxsize": max(sizes, default=0), "medianfee": truncated_median(fees), "mediantime": median_time,
        "mediantxsize": truncated_median(sizes), "minfee": min(fees, default=0),
        "minfeerate": min((r for r, _ in rates), default=0), "mintxsize": min(sizes, default=0),
        "outs": s["outs"], "subsidy": m.block_subsidy(height),
        "swtotal_size": s["swtotal_size"], "swtotal_weight": s["swtotal_weight"], "swtxs": s["swtxs"],
        "time": block.time, "total_out": s["total_out"], "total_size": s["total_size"],
        "total_weight": s["total_weight"], "totalfee": totalfee, "txs": txs,
        "utxo_increase": s["outs"] - s["ins"], "utxo_size_inc": s["utxo_size_inc"],
        "utxo_increase_actual": new_outputs - s["ins"] - len(expired),
        "utxo_size_inc_actual": s["utxo_size_inc_actual"], "expired_outputs": len(expired),
    }
    assert list(stats) == ALL_KEYS
    return stats


def median_time(times):
    last = sorted(times[-11:])
    return last[len(last) // 2]


class BlockStatsTest(MiningTestCase):
    def test_statistics_of_chosen_blocks(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 300
        funding = scanchain.Funding(rpc, 110)
        blocks = [m.genesis_block()] + funding.blocks
        coins = [funding.take() for _ in range(4)]
        spent = {(txid, 0): (value, scanchain.P2SH_TRUE) for txid, value in coins}
        # A P2WSH output to spend with witness data in the measured block.
        prep = scanchain.pay(coins[3][0], coins[3][1], [(3 * COIN, mining.P2WSH_TRUE)], fee=1000)
        blocks += fetch_blocks(node, [scanchain.mine(rpc, [prep])])
        spent[(prep.txid(), 0)] = (3 * COIN, mining.P2WSH_TRUE)
        txs = [
            scanchain.pay(coins[0][0], coins[0][1], [(COIN, scanchain.P2SH_TRUE)], fee=100),
            scanchain.pay(coins[1][0], coins[1][1], [(0, OP_RETURN_SCRIPT), (COIN, OVERSIZED_SCRIPT)], fee=201),
            scanchain.pay(coins[2][0], coins[2][1], [(COIN, mining.P2WSH_TRUE)] * 3, fee=7000),
            zmqchain.spend_p2wsh(prep.txid(), 3 * COIN, 50000),
        ]
        measured_hash = scanchain.mine(rpc, txs)
        measured = fetch_blocks(node, [measured_hash])[0]
        blocks.append(measured)
        times = [b.time for b in blocks]
        height = len(blocks) - 1
        want = expected_stats(measured, height, spent, median_time(times))
        self.assertEqual(want["medianfee"], (201 + 7000) // 2)
        self.assertEqual(rpc.call("getblockstats", height), want)
        self.assertEqual(rpc.call("getblockstats", measured_hash, []), want)
        self.assertEqual(list(rpc.call("getblockstats", measured_hash)), ALL_KEYS)

        # The genesis block: nothing at height 0 is a new unspent output.
        genesis = expected_stats(blocks[0], 0, {}, blocks[0].time)
        self.assertEqual(rpc.call("getblockstats", 0), genesis)
        self.assertEqual((genesis["utxo_increase"], genesis["utxo_increase_actual"], genesis["utxo_size_inc_actual"]),
                         (1, 0, 0))
        # A coinbase alone.
        self.assertEqual(rpc.call("getblockstats", 5), expected_stats(blocks[5], 5, {}, median_time(times[:6])))

        self.assertEqual(rpc.call("getblockstats", height, ["minfeerate", "avgfeerate", "minfeerate"]),
                         {"avgfeerate": want["avgfeerate"], "minfeerate": want["minfeerate"]})
        self.assertEqual(rpc.call("getblockstats", height, ["utxo_increase", "expired_outputs"]),
                         {"expired_outputs": 0, "utxo_increase": want["utxo_increase"]})
        tip = rpc.call("getblockcount")
        self.assert_rpc_error_table(rpc, [
            (-8, "Invalid selected statistic 'nope'", "getblockstats", height, ["txs", "nope"]),
            (-8, "Invalid selected statistic 'aaa'", "getblockstats", height, ["zzz", "aaa"]),
            (-8, "Target block height %d after current tip %d" % (tip + 1, tip), "getblockstats", tip + 1),
            (-8, "Target block height -1 is negative", "getblockstats", -1),
            (-5, "Block not found", "getblockstats", "11" * 32),
            (-8, "hash_or_height must be of length 64 (not 3, for 'abc')", "getblockstats", "abc"),
        ])
        self.assertEqual(node.stop(), 0)

    def test_expiry_counts_with_recycling(self):
        node = self.started_node(["-test=recycle", "-recyclemode=index"])
        rpc = node.rpc()
        rpc.timeout = 600
        funding = scanchain.Funding(rpc, 110)
        rpc.call("generatetodescriptor", 90, "raw(51)")
        at_200 = rpc.call("getblockstats", 200)
        self.assertEqual(at_200["expired_outputs"], 0)
        block_hash = rpc.call("generatetodescriptor", 1, "raw(51)")[0]
        block = fetch_blocks(node, [block_hash])[0]
        # Block 1's coinbase expires at 201.
        expired = [(funding.blocks[0].txs[0].vout[0].value, scanchain.P2SH_TRUE)]
        stats = rpc.call("getblockstats", 201)
        self.assertEqual(stats["expired_outputs"], 1)
        self.assertEqual({k: stats[k] for k in ("utxo_increase", "utxo_size_inc", "utxo_increase_actual",
                                                 "utxo_size_inc_actual", "expired_outputs")},
                         {k: v for k, v in expected_stats(block, 201, {}, stats["mediantime"], expired).items()
                          if k in ("utxo_increase", "utxo_size_inc", "utxo_increase_actual", "utxo_size_inc_actual",
                                   "expired_outputs")})
        self.assertEqual(rpc.call("getblockstats", 201, ["expired_outputs"]), {"expired_outputs": 1})
        self.assertEqual(rpc.call("getblockstats", 201, ["utxo_increase"]), {"utxo_increase": stats["utxo_increase"]})
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
