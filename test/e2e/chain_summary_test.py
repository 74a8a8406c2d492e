"""The chain summaries over JSON-RPC on regtest nodes: getblockchaininfo
(fresh, on a chain the test built, with the recycling state, pruned, with
the deprecated warnings form), getchainstates with one chainstate,
getdeploymentinfo across a testdummy signalling run, and getchaintxstats
over windows of the test's chain. Each command's failures are checked in one
table of exact codes and texts, by position and by name."""

import unittest

from framework import messages as m
from framework import mining
from framework.chain_rpc import (GENESIS_HASH, ChainTestCase, call_named, chain_work, hash_hex_error,
                                 hash_length_error, median_time, type_error)
from mining_rpc_test import fetch_blocks

INFO_KEYS = ["chain", "blocks", "headers", "bestblockhash", "bits", "target", "difficulty", "time", "mediantime",
             "verificationprogress", "initialblockdownload", "chainwork", "size_on_disk", "pruned", "warnings"]
CHAINSTATE_KEYS = ["blocks", "bestblockhash", "bits", "target", "difficulty", "verificationprogress",
                   "coins_db_cache_bytes", "coins_tip_cache_bytes", "validated"]
TXSTATS_KEYS = ["time", "txcount", "window_final_block_hash", "window_final_block_height", "window_block_count"]
REGTEST_TARGET = "%064x" % m.bits_to_target(m.REGTEST_BITS)
# 65535 over the 24-bit mantissa, shifted down by the three exponent steps
# above 29; the reply carries 16 significant digits.
REGTEST_DIFFICULTY = float("%.16g" % (65535.0 / 0x7FFFFF * 0.00390625 ** 3))
ADDRESS = mining.P2WSH_TRUE_ADDRESS
BURIED = ["vip34", "vip66", "vip65", "csv", "segwit"]
PERIOD, THRESHOLD = 144, 108
UNSIGNALLED_VERSION = 0x20000000


def keys_with(keys, after, *added):
    at = keys.index(after) + 1
    return keys[:at] + list(added) + keys[at:]


class ChainInfoTest(ChainTestCase):
    def test_fresh_node_reports_the_genesis_block(self):
        node = self.started_node()
        rpc = node.rpc()
        info = rpc.call("getblockchaininfo")
        self.assertEqual(list(info), INFO_KEYS)
        genesis = m.genesis_block()
        expected = {"chain": "regtest", "blocks": 0, "headers": 0, "bestblockhash": GENESIS_HASH,
                    "bits": "207fffff", "target": REGTEST_TARGET, "difficulty": REGTEST_DIFFICULTY,
                    "time": genesis.time, "mediantime": genesis.time, "initialblockdownload": True,
                    "chainwork": chain_work([m.REGTEST_BITS]), "pruned": False, "warnings": []}
        self.assertEqual({k: info[k] for k in expected}, expected)
        self.assertGreater(info["size_on_disk"], len(genesis.serialize()))
        self.assertTrue(0 < info["verificationprogress"] <= 1)

        self.assertEqual(rpc.call("getchainstates"),
                         {"headers": 0, "chainstates": [self.chainstate_of(rpc.call("getchainstates"), info)]})

    def chainstate_of(self, reply, info):
        """The one chainstate of `reply`, checked against the summary."""
        self.assertEqual(len(reply["chainstates"]), 1)
        chainstate = reply["chainstates"][0]
        self.assertEqual(list(chainstate), CHAINSTATE_KEYS)
        for key in ("blocks", "bestblockhash", "bits", "target", "difficulty"):
            self.assertEqual(chainstate[key], info[key], key)
        self.assertTrue(chainstate["validated"])
        self.assertGreater(chainstate["coins_db_cache_bytes"], 0)
        self.assertGreater(chainstate["coins_tip_cache_bytes"], 0)
        return chainstate

    def test_summary_of_a_chain_the_test_built(self):
        node = self.started_node()
        rpc = node.rpc()
        blocks = self.built_chain(rpc, 30)
        info = rpc.call("getblockchaininfo")
        times = [m.REGTEST_GENESIS_TIME] + [b.time for b in blocks]
        self.assertEqual(info["blocks"], 30)
        self.assertEqual(info["headers"], 30)
        self.assertEqual(info["bestblockhash"], m.hash_to_hex(blocks[-1].hash()))
        self.assertEqual(info["time"], blocks[-1].time)
        self.assertEqual(info["mediantime"], median_time(times))
        self.assertEqual(info["chainwork"], chain_work([m.REGTEST_BITS] * 31))
        chainstates = rpc.call("getchainstates")
        self.assertEqual(chainstates["headers"], 30)
        self.chainstate_of(chainstates, info)

        # A header the node holds without its block moves "headers" alone.
        ahead = m.build_block(blocks[-1].hash(), 31, blocks[-1].time + 1)
        self.assertIsNone(rpc.call("submitheader", ahead.serialize_header().hex()))
        info = rpc.call("getblockchaininfo")
        self.assertEqual((info["blocks"], info["headers"]), (30, 31))
        self.assertEqual(rpc.call("getchainstates")["headers"], 31)

    def test_recycling_state_on_request(self):
        node = self.started_node()
        rpc = node.rpc()
        for reply in (rpc.call("getblockchaininfo", True), call_named(rpc, "getblockchaininfo", include_recycling=True)):
            self.assertEqual(list(reply), keys_with(INFO_KEYS, "size_on_disk", "recycling"))
            self.assertEqual(reply["recycling"], {"enabled": False})
        for reply in (rpc.call("getblockchaininfo", False), call_named(rpc, "getblockchaininfo"),
                      call_named(rpc, "getblockchaininfo", include_recycling=False)):
            self.assertNotIn("recycling", reply)
        node.stop()

        # On a recycling network the pool holds what expired, less what
        # coinbases claimed: both read from the blocks the node serves.
        recycling = self.started_node(["-test=recycle"])
        rpc = recycling.rpc()
        rpc.timeout = 300
        expiry = 200
        fresh = rpc.call("getblockchaininfo", True)["recycling"]
        self.assertEqual(fresh, {"enabled": True, "mode": "block", "expiry_blocks": expiry,
                                 "max_reward_per_block": 1.0, "pool_balance": 0.0})
        hashes = rpc.call("generatetoaddress", expiry + 5, ADDRESS)
        blocks = fetch_blocks(recycling, hashes)
        expired = sum(sum(out.value for out in b.txs[0].vout) for b in blocks[:5])
        claimed = sum(sum(out.value for out in b.txs[0].vout) - m.block_subsidy(h)
                      for h, b in enumerate(blocks, start=1) if h > expiry)
        state = rpc.call("getblockchaininfo", True)["recycling"]
        self.assertEqual(list(state), ["enabled", "mode", "expiry_blocks", "max_reward_per_block", "pool_balance"])
        self.assertGreater(expired, 0)
        self.assertEqual(round(state["pool_balance"] * m.COIN), expired - claimed)
        self.assertEqual(state["max_reward_per_block"], 1.0)
        recycling.stop()

        index_mode = self.started_node(["-test=recycle", "-recyclemode=index"])
        self.assertEqual(index_mode.rpc().call("getblockchaininfo", True)["recycling"]["mode"], "index")

    def test_prune_keys_follow_the_prune_setting(self):
        manual = self.started_node(["-prune=1"])
        info = manual.rpc().call("getblockchaininfo")
        self.assertEqual(list(info), keys_with(INFO_KEYS, "pruned", "pruneheight", "automatic_pruning"))
        self.assertEqual((info["pruned"], info["pruneheight"], info["automatic_pruning"]), (True, 0, False))
        manual.stop()

        automatic = self.started_node(["-prune=550"])
        info = automatic.rpc().call("getblockchaininfo")
        self.assertEqual(list(info),
                         keys_with(INFO_KEYS, "pruned", "pruneheight", "automatic_pruning", "prune_target_size"))
        self.assertEqual((info["pruneheight"], info["automatic_pruning"], info["prune_target_size"]),
                         (0, True, 550 * 1024 * 1024))

    def test_deprecated_warnings_form_is_one_string(self):
        node = self.started_node(["-deprecatedrpc=warnings"])
        info = node.rpc().call("getblockchaininfo")
        self.assertEqual(info["warnings"], "")
        self.assertIn('"warnings" : "str"', node.rpc().call("help", "getblockchaininfo"))

    def test_errors(self):
        node = self.started_node()
        rpc = node.rpc()
        self.assertEqual(rpc.call("getblockchaininfo", None)["blocks"], 0)
        self.assert_rpc_error_table(rpc, [
            (-3, type_error(1, "include_recycling", "string", "bool"), "getblockchaininfo", ["yes"]),
            (-3, type_error(1, "include_recycling", "number", "bool"), "getblockchaininfo", {"include_recycling": 1}),
            (-8, "Unknown named parameter verbose", "getblockchaininfo", {"verbose": True}),
            # A name of up to 32 characters is shown as written.
            (-8, "Unknown named parameter blockhash", "getchainstates", {"blockhash": GENESIS_HASH}),
        ])
        # Extra positional arguments answer with the command's help.
        for method, params in (("getblockchaininfo", [True, 1]), ("getchainstates", [1])):
            with self.assertRaises(Exception) as ctx:
                rpc.call(method, *params)
            self.assertEqual(ctx.exception.code, -1)
            self.assertTrue(ctx.exception.message.startswith(method), ctx.exception.message[:80])


class DeploymentInfoTest(ChainTestCase):
    def unsignalled(self, rpc, count):
        """`count` blocks on the tip whose version does not signal."""
        tip = rpc.call("getbestblockhash")
        height = rpc.call("getblockcount")
        time = rpc.call("getblockchaininfo")["time"]
        prev = m.hex_to_hash(tip)
        for i in range(count):
            block = m.build_block(prev, height + 1 + i, time + 1 + i, version=UNSIGNALLED_VERSION)
            self.submit(rpc, [block])
            prev = block.hash()

    def dummy_entry(self, rpc, *params):
        info = rpc.call("getdeploymentinfo", *params)
        return info["deployments"]["testdummy"]

    def test_signalling_run(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 300

        info = rpc.call("getdeploymentinfo")
        self.assertEqual(list(info), ["hash", "height", "script_flags", "deployments"])
        self.assertEqual((info["hash"], info["height"]), (GENESIS_HASH, 0))
        self.assertEqual(list(info["deployments"]), BURIED + ["testdummy"])
        self.assertEqual(info["deployments"]["segwit"], {"type": "buried", "active": True, "height": 0})
        self.assertEqual(info["deployments"]["vip34"], {"type": "buried", "active": True, "height": 1})
        self.assertEqual(rpc.call("getdeploymentinfo", None), info)
        self.assertEqual(call_named(rpc, "getdeploymentinfo", blockhash=GENESIS_HASH), info)

        def vip9(status, since, status_next, **extra):
            body = {"start_time": 0, "timeout": 2 ** 63 - 1, "min_activation_height": 0,
                    "status": status, "since": since, "status_next": status_next}
            if "statistics" in extra:
                body = {"bit": 28, **body, "statistics": extra["statistics"], "signalling": extra["signalling"]}
            entry = {"type": "vip9"}
            if "height" in extra:
                entry["height"] = extra["height"]
            entry["active"] = extra.get("active", False)
            entry["vip9"] = body
            return entry

        # Defined through the first period; the next block starts it.
        rpc.call("generatetoaddress", PERIOD - 1, ADDRESS)
        self.assertEqual(self.dummy_entry(rpc), vip9("defined", 0, "started"))

        # The first block of the started period: one block elapsed. Blocks
        # the node mines signal; the test's own do not.
        self.unsignalled(rpc, 1)
        self.assertEqual(self.dummy_entry(rpc), vip9(
            "started", PERIOD, "started",
            statistics={"period": PERIOD, "threshold": THRESHOLD, "elapsed": 1, "count": 0, "possible": True},
            signalling="-"))
        # Once more than period - threshold blocks missed, the period cannot
        # lock in any more.
        missed = PERIOD - THRESHOLD + 1
        self.unsignalled(rpc, missed - 1)
        rpc.call("generatetoaddress", 2, ADDRESS)
        self.assertEqual(self.dummy_entry(rpc)["vip9"]["statistics"],
                         {"period": PERIOD, "threshold": THRESHOLD, "elapsed": missed + 2, "count": 2,
                          "possible": False})
        self.assertEqual(self.dummy_entry(rpc)["vip9"]["signalling"], "-" * missed + "##")
        rpc.call("generatetoaddress", PERIOD - missed - 2, ADDRESS)
        end_of_first = self.dummy_entry(rpc)
        self.assertEqual(end_of_first["vip9"]["status_next"], "started")
        self.assertEqual(end_of_first["vip9"]["statistics"]["elapsed"], PERIOD)
        self.assertEqual(len(end_of_first["vip9"]["signalling"]), PERIOD)

        # A fully signalled period locks in at its end.
        rpc.call("generatetoaddress", PERIOD, ADDRESS)
        self.assertEqual(rpc.call("getblockcount"), 3 * PERIOD - 1)
        self.assertEqual(self.dummy_entry(rpc), vip9(
            "started", PERIOD, "locked_in",
            statistics={"period": PERIOD, "threshold": THRESHOLD, "elapsed": PERIOD, "count": PERIOD,
                        "possible": True},
            signalling="#" * PERIOD))

        # Locked in: no threshold and no "possible"; the period's last block
        # already names the next block as the activation height.
        rpc.call("generatetoaddress", 1, ADDRESS)
        locked = self.dummy_entry(rpc)
        self.assertEqual(locked["vip9"]["status"], "locked_in")
        # Blocks the node mines still signal while the deployment is locked in.
        self.assertEqual(locked["vip9"]["statistics"], {"period": PERIOD, "elapsed": 1, "count": 1})
        self.assertEqual(locked["vip9"]["signalling"], "#")
        self.assertFalse(locked["active"])
        self.assertNotIn("height", locked)
        rpc.call("generatetoaddress", PERIOD - 1, ADDRESS)
        last_locked = self.dummy_entry(rpc)
        self.assertEqual((last_locked["vip9"]["status"], last_locked["vip9"]["status_next"]), ("locked_in", "active"))
        self.assertEqual((last_locked["height"], last_locked["active"]), (4 * PERIOD, True))

        rpc.call("generatetoaddress", 1, ADDRESS)
        self.assertEqual(self.dummy_entry(rpc), vip9("active", 4 * PERIOD, "active", height=4 * PERIOD, active=True))

        # An earlier block is reported from its own ancestry.
        first_started = rpc.call("getblockhash", PERIOD)
        earlier = self.dummy_entry(rpc, first_started)
        self.assertEqual((earlier["vip9"]["status"], earlier["vip9"]["signalling"]), ("started", "-"))

    def test_buried_rules_apply_from_the_block_before_their_height(self):
        node = self.started_node(["-testactivationheight=csv@5", "-vbparams=testdummy:-2:-2"])
        rpc = node.rpc()
        hashes = rpc.call("generatetoaddress", 5, ADDRESS)
        deployments = rpc.call("getdeploymentinfo", hashes[2])["deployments"]
        self.assertEqual(list(deployments), BURIED)
        self.assertEqual(deployments["csv"], {"type": "buried", "active": False, "height": 5})
        self.assertEqual(rpc.call("getdeploymentinfo", hashes[3])["deployments"]["csv"],
                         {"type": "buried", "active": True, "height": 5})
        flags_before = rpc.call("getdeploymentinfo", hashes[3])["script_flags"]
        flags_at = rpc.call("getdeploymentinfo", hashes[4])["script_flags"]
        self.assertNotIn("CHECKSEQUENCEVERIFY", flags_before)
        self.assertIn("CHECKSEQUENCEVERIFY", flags_at)
        self.assertEqual(flags_at, sorted(flags_at))

    def test_errors(self):
        node = self.started_node()
        rpc = node.rpc()
        short, not_hex = "abc", "z" * 64
        unknown = "11" * 32
        self.assert_rpc_error_table(rpc, [
            (-8, hash_length_error("blockhash", short), "getdeploymentinfo", [short]),
            (-8, hash_hex_error("blockhash", not_hex), "getdeploymentinfo", [not_hex]),
            (-5, "Block not found", "getdeploymentinfo", [unknown]),
            (-5, "Block not found", "getdeploymentinfo", {"blockhash": unknown}),
            (-3, type_error(1, "blockhash", "number", "string"), "getdeploymentinfo", [5]),
        ])


class ChainTxStatsTest(ChainTestCase):
    def test_windows_over_the_test_chain(self):
        node = self.started_node()
        rpc = node.rpc()
        blocks = self.built_chain(rpc, 20)
        times = [m.REGTEST_GENESIS_TIME] + [b.time for b in blocks]
        tip = m.hash_to_hex(blocks[-1].hash())

        def mtp(height):
            return median_time(times[:height + 1])

        # The default window (a month of ten-minute blocks) is cut down to
        # the height less one.
        stats = rpc.call("getchaintxstats")
        interval = mtp(20) - mtp(1)
        self.assertEqual(stats, {"time": blocks[-1].time, "txcount": 21, "window_final_block_hash": tip,
                                 "window_final_block_height": 20, "window_block_count": 19,
                                 "window_interval": interval, "window_tx_count": 19,
                                 "txrate": float("%.16g" % (19 / interval))})

        at_ten = m.hash_to_hex(blocks[9].hash())
        for stats in (rpc.call("getchaintxstats", 5, at_ten), call_named(rpc, "getchaintxstats", blockhash=at_ten, nblocks=5)):
            self.assertEqual(stats["window_final_block_height"], 10)
            self.assertEqual((stats["window_block_count"], stats["window_tx_count"]), (5, 5))
            self.assertEqual(stats["window_interval"], mtp(10) - mtp(5))

        # A window of no blocks carries no window figures, at any height.
        for params in ([0], [0, GENESIS_HASH], [None, GENESIS_HASH], [None, m.hash_to_hex(blocks[0].hash())]):
            stats = rpc.call("getchaintxstats", *params)
            self.assertEqual(list(stats), TXSTATS_KEYS, params)
            self.assertEqual(stats["window_block_count"], 0)
        self.assertEqual(rpc.call("getchaintxstats", 19)["window_block_count"], 19)

        # A stale block is known but not in the main chain.
        stale = m.build_block(blocks[4].hash(), 6, blocks[4].time + 7)
        self.submit(rpc, [stale], "inconclusive")
        stale_hash = m.hash_to_hex(stale.hash())
        bound = "Invalid block count: should be between 0 and the block's height - 1"
        self.assert_rpc_error_table(rpc, [
            (-8, bound, "getchaintxstats", [-1]),
            (-8, bound, "getchaintxstats", [20]),
            (-8, bound, "getchaintxstats", {"nblocks": 10, "blockhash": at_ten}),
            (-8, bound, "getchaintxstats", [1, GENESIS_HASH]),
            (-8, "Block is not in main chain", "getchaintxstats", [1, stale_hash]),
            (-8, "Block is not in main chain", "getchaintxstats", {"blockhash": stale_hash}),
            (-5, "Block not found", "getchaintxstats", [None, "22" * 32]),
            (-8, hash_length_error("blockhash", "22"), "getchaintxstats", [None, "22"]),
            (-3, type_error(1, "nblocks", "string", "number"), "getchaintxstats", ["x"]),
            (-1, "JSON integer out of range", "getchaintxstats", [2 ** 31]),
            (-1, "JSON integer out of range", "getchaintxstats", [1.5]),
        ])

        # A window whose median times are equal has an interval of 0 and no
        # rate. One block far ahead of its neighbours leaves the median of
        # eleven unchanged when it drops out of it, eleven blocks later.
        spike = m.build_block(blocks[-1].hash(), 21, blocks[-1].time + 5000)
        self.submit(rpc, [spike])
        after = m.build_chain(spike.hash(), 21, blocks[-1].time, 11)
        self.submit(rpc, after)
        last = m.hash_to_hex(after[-1].hash())
        stats = rpc.call("getchaintxstats", 1, last)
        self.assertEqual(stats["window_final_block_height"], 32)
        self.assertEqual((stats["window_block_count"], stats["window_interval"], stats["window_tx_count"]), (1, 0, 1))
        self.assertNotIn("txrate", stats)


if __name__ == "__main__":
    unittest.main()
