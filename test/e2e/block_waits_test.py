"""The block waits over JSON-RPC on regtest nodes, while a second connection
mines: waitfornewblock, waitforblock and waitforblockheight return at once
when their condition already holds, return the awaited block when it
arrives, keep one deadline across unrelated blocks, answer with their block
when the node shuts down, and never take the last HTTP worker, so that
"uptime" and "stop" still answer. Each command's failures are checked in
one table of exact codes and texts, by position and by name."""

import time
import unittest

from framework import messages as m
from framework import mining
from framework.chain_rpc import (GENESIS_HASH, Background, ChainTestCase, call_named, hash_hex_error,
                                 hash_length_error, type_error, wait_until)

ADDRESS = mining.P2WSH_TRUE_ADDRESS
WAITS = ("waitfornewblock", "waitforblock", "waitforblockheight")


def ref(rpc, height=None):
    """{"hash", "height"} of the tip, or of the active block at `height`."""
    if height is None:
        height = rpc.call("getblockcount")
    return {"hash": rpc.call("getblockhash", height), "height": height}


class WaitsTestCase(ChainTestCase):
    def mined(self, blocks, extra_args=()):
        node = self.started_node(list(extra_args))
        rpc = node.rpc()
        rpc.timeout = 60
        if blocks:
            rpc.call("generatetoaddress", blocks, ADDRESS)
        return node, rpc

    def wait_for_running(self, rpc, method, count=1):
        """Until `count` calls of `method` are running in the node."""
        def running():
            active = rpc.call("getrpcinfo")["active_commands"]
            return sum(1 for c in active if c["method"] == method) >= count
        wait_until(running, what="%d running %s" % (count, method))


class ImmediateTest(WaitsTestCase):
    def test_conditions_that_already_hold(self):
        node, rpc = self.mined(3)
        tip = ref(rpc)
        # Without a block to come, a wait that did not return at once would
        # hold the call until the client's timeout.
        self.assertEqual(rpc.call("waitfornewblock", 0, GENESIS_HASH), tip)
        self.assertEqual(call_named(rpc, "waitfornewblock", current_tip=GENESIS_HASH), tip)
        self.assertEqual(rpc.call("waitfornewblock", 1), tip)
        self.assertEqual(call_named(rpc, "waitfornewblock", timeout=1), tip)
        self.assertEqual(rpc.call("waitforblock", tip["hash"]), tip)
        self.assertEqual(call_named(rpc, "waitforblock", blockhash=tip["hash"], timeout=0), tip)
        for height in (0, -5, 3):
            self.assertEqual(rpc.call("waitforblockheight", height), tip, height)
        self.assertEqual(call_named(rpc, "waitforblockheight", height=2), tip)
        self.assertEqual(rpc.call("waitforblockheight", 4, 1), tip)
        self.assertEqual(rpc.call("waitforblock", GENESIS_HASH, 1), tip)

    def test_errors(self):
        node, rpc = self.mined(1)
        tip = rpc.call("getbestblockhash")
        self.assert_rpc_error_table(rpc, [
            (-1, "Negative timeout", "waitfornewblock", [-1]),
            (-1, "Negative timeout", "waitfornewblock", {"timeout": -1, "current_tip": tip}),
            (-1, "Negative timeout", "waitforblock", [tip, -1]),
            (-1, "Negative timeout", "waitforblock", {"blockhash": tip, "timeout": -5}),
            (-1, "Negative timeout", "waitforblockheight", [1, -1]),
            (-1, "Negative timeout", "waitforblockheight", {"height": 1, "timeout": -1}),
            (-8, hash_length_error("current_tip", "ab"), "waitfornewblock", [1, "ab"]),
            (-8, hash_hex_error("current_tip", "x" * 64), "waitfornewblock", {"current_tip": "x" * 64}),
            (-8, hash_length_error("blockhash", "ab"), "waitforblock", ["ab"]),
            (-8, hash_hex_error("blockhash", "x" * 64), "waitforblock", {"blockhash": "x" * 64}),
            (-3, type_error(1, "timeout", "string", "number"), "waitfornewblock", ["1"]),
            (-3, type_error(1, "height", "string", "number"), "waitforblockheight", ["1"]),
            (-1, "JSON integer out of range", "waitforblockheight", [2 ** 31]),
            (-1, "JSON integer out of range", "waitforblock", [tip, 2 ** 31]),
            (-1, "JSON integer out of range", "waitfornewblock", [0.5]),
        ])


class ArrivalTest(WaitsTestCase):
    def test_waits_end_with_the_awaited_block(self):
        node, rpc = self.mined(2)
        call = Background(node, "waitfornewblock")
        self.wait_for_running(rpc, "waitfornewblock")
        rpc.call("generatetoaddress", 1, ADDRESS)
        self.assertEqual(call.outcome(), ref(rpc))

        # waitforblock passes over an unrelated block to the one it awaits:
        # had it stopped at the first, it would answer with that one.
        tip = ref(rpc)
        time_now = rpc.call("getblockchaininfo")["time"]
        unrelated = m.build_block(m.hex_to_hash(tip["hash"]), tip["height"] + 1, time_now + 1)
        awaited = m.build_block(unrelated.hash(), tip["height"] + 2, time_now + 2)
        call = Background(node, "waitforblock", m.hash_to_hex(awaited.hash()))
        self.wait_for_running(rpc, "waitforblock")
        self.submit(rpc, [unrelated])
        self.submit(rpc, [awaited])
        self.assertEqual(call.outcome(), {"hash": m.hash_to_hex(awaited.hash()), "height": tip["height"] + 2})

        # The same for a height two blocks ahead.
        height = rpc.call("getblockcount")
        call = Background(node, "waitforblockheight", height + 2)
        self.wait_for_running(rpc, "waitforblockheight")
        rpc.call("generatetoaddress", 1, ADDRESS)
        last = rpc.call("generatetoaddress", 1, ADDRESS)[0]
        self.assertEqual(call.outcome(), {"hash": last, "height": height + 2})

    def test_one_deadline_across_unrelated_blocks(self):
        node, rpc = self.mined(2)
        lower = rpc.call("getblockhash", 1)
        timeout_ms = 3000
        start = time.monotonic()
        call = Background(node, "waitforblock", lower, timeout_ms)
        self.wait_for_running(rpc, "waitforblock")
        for _ in range(4):
            time.sleep(0.5)
            rpc.call("generatetoaddress", 1, ADDRESS)
        result = call.outcome()
        elapsed = time.monotonic() - start
        # The last of the four blocks came about two seconds in: a deadline
        # set anew at each block would end near five seconds.
        self.assertGreaterEqual(elapsed, timeout_ms / 1000)
        self.assertLess(elapsed, timeout_ms / 1000 + 1.5)
        self.assertEqual(result, ref(rpc))


class ShutdownTest(WaitsTestCase):
    def test_shutdown_ends_every_wait_with_its_block(self):
        node, rpc = self.mined(2)
        tip = ref(rpc)
        calls = [Background(node, "waitfornewblock"), Background(node, "waitforblock", GENESIS_HASH),
                 Background(node, "waitforblockheight", 100)]
        for method in WAITS:
            self.wait_for_running(rpc, method)
        self.assertEqual(node.stop(), 0)
        for call in calls:
            self.assertEqual(call.outcome(), tip, call.method)

    def test_waits_leave_a_worker_for_other_calls(self):
        workers = 4
        node, rpc = self.mined(1, ["-rpcthreads=%d" % workers, "-debug=rpc"])
        tip = ref(rpc)
        calls = [Background(node, method, *params) for method, params in
                 (("waitfornewblock", ()), ("waitforblock", (GENESIS_HASH,)), ("waitforblockheight", (50,)))]
        # A call is listed as running before its wait takes a worker: only
        # the log shows that all three hold theirs.
        node.wait_for_log("A long wait holds a worker: %d of %d workers held by waits" % (workers - 1, workers))
        # Every worker but one waits: a further wait without a timeout answers
        # at once with the tip instead of taking the last worker.
        self.assertEqual(rpc.call("waitfornewblock"), tip)
        self.assertEqual(rpc.call("waitforblockheight", 60, 0), tip)
        self.assertGreaterEqual(rpc.call("uptime"), 0)
        self.assertEqual(node.stop(), 0)
        for call in calls:
            self.assertEqual(call.outcome(), tip, call.method)


if __name__ == "__main__":
    unittest.main()
