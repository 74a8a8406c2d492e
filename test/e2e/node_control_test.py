"""The node-control commands over JSON-RPC against real nodes: the table
and help, mock time and the scheduler (with the node's own 15-minute
address-file flush as the effect), on regtest and refused on the test
network, locked-memory statistics, the logging categories with their
effect on the debug log, index status over a 5,000-block chain with all
four index kinds catching up, and the echo commands. Each error is asked
by position and by name."""

import os
import time
import unittest

from framework.deadline import deadline_after
from framework import p2p
from framework.node import TestNode
from framework.rpc import RpcError, call_named, outcome, outcome_both_ways
from framework.testcase import NodeTestCase, recent_chain

CATEGORIES = [
    "addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http", "i2p", "ipc", "kernel",
    "leveldb", "mempool", "mempoolrej", "mining", "net", "privatebroadcast", "proxy", "prune", "qt", "rand",
    "reindex", "rpc", "scan", "selectcoins", "tor", "txpackages", "txreconciliation", "validation", "walletdb",
    "zmq",
]
HIDDEN = ["setmocktime", "mockscheduler", "echo", "echojson", "echoipc"]
INDEXES = ["txindex", "coinstatsindex", "txospenderindex", "basic block filter index"]
LIBEVENT_WARNING = ("The logging category `libevent` is deprecated, does nothing, and will be removed in a future "
                    "version")
DELTA_TEXT = "delta_time must be between 1 and 3600 seconds (1 hr)"


class TestChainNode(TestNode):
    """A node of the test network, kept off every outside peer."""

    @property
    def netdir(self):
        return os.path.join(self.datadir, "testnet3")

    def args(self):
        return [a for a in super().args() if a != "-regtest"] + ["-chain=test", "-connect=0"]


class NodeControlTest(NodeTestCase):
    # ---- table ---------------------------------------------------------------

    def test_help_lists_the_visible_commands_and_the_hidden_ones_answer(self):
        node = self.started_node(["-server"])
        rpc = node.rpc()
        listing = rpc.call("help")
        sections = {}
        for block in listing.split("== ")[1:]:
            title, _, body = block.partition(" ==\n")
            sections[title] = [line.split(" ", 1)[0] for line in body.strip().splitlines()]
        self.assertIn("getmemoryinfo", sections["Control"])
        self.assertIn("logging", sections["Control"])
        self.assertIn("getindexinfo", sections["Util"])
        listed = [name for names in sections.values() for name in names]
        for name in HIDDEN:
            self.assertNotIn(name, listed)
            self.assertTrue(rpc.call("help", name).startswith(name), name)
        self.assertEqual(rpc.call("echo", "x"), ["x"])
        self.assertIsNone(rpc.call("mockscheduler", 1))
        # The logging help names the categories in order.
        self.assertIn("The valid logging categories are: " + ", ".join(CATEGORIES) + "\n", rpc.call("help", "logging"))
        node.stop()

    # ---- mock time and the scheduler ---------------------------------------

    def test_setmocktime(self):
        node = self.started_node(["-server"])
        rpc = node.rpc()
        cases = [
            (4294967296, ("error", -8, "Mocktime must be in the range [0, 4294967295], not 4294967296.")),
            (-1, ("error", -8, "Mocktime must be in the range [0, 4294967295], not -1.")),
            (1.5, ("error", -1, "JSON integer out of range")),
            (4294967295, ("ok", None)),
            (1700000000, ("ok", None)),
        ]
        for value, expected in cases:
            self.assertEqual(outcome_both_ways(rpc, "setmocktime", ["timestamp"], [value]), expected, value)
        self.assertEqual(outcome(lambda: rpc.call("setmocktime", "5"))[:2], ("error", -3))
        # Log lines carry the mock time while it is set.
        rpc.call("logging", ["libevent"])
        node.wait_for_log("(mocktime: 2023-11-14T22:13:20Z) ")
        self.assertEqual(rpc.call("setmocktime", 0), None)
        start = len(node.log_lines())
        rpc.call("logging", ["libevent"])
        node.wait_for_log(LIBEVENT_WARNING)
        after = [line for line in node.log_lines()[start:] if LIBEVENT_WARNING in line]
        self.assertTrue(after and "mocktime" not in after[-1], after)
        node.stop()

    def test_mockscheduler_runs_the_address_file_flush(self):
        node = self.started_node(["-server", "-debug=net"])
        rpc = node.rpc()
        for value in [0, -5, 3601]:
            self.assertEqual(outcome_both_ways(rpc, "mockscheduler", ["delta_time"], [value]), ("error", -1, DELTA_TEXT))
        self.assertEqual(outcome(lambda: rpc.call("mockscheduler", 1.5)), ("error", -1, "JSON integer out of range"))
        peers = os.path.join(node.netdir, "peers.dat")
        before = os.stat(peers).st_mtime_ns if os.path.exists(peers) else None
        self.assertFalse(any("Flushed" in line and "peers.dat" in line for line in node.log_lines()))
        self.assertIsNone(rpc.call("mockscheduler", 900))
        # The flush ran before the queue drained, so before the reply.
        self.assertTrue(any("[net] Flushed" in line and "addresses to peers.dat" in line for line in node.log_lines()))
        self.assertTrue(os.path.exists(peers))
        self.assertNotEqual(os.stat(peers).st_mtime_ns, before)
        self.assertEqual(outcome_both_ways(rpc, "mockscheduler", ["delta_time"], [3600]), ("ok", None))
        self.assertEqual(outcome_both_ways(rpc, "mockscheduler", ["delta_time"], [1]), ("ok", None))
        node.stop()

    def test_mock_time_commands_refuse_other_networks_first(self):
        node = TestChainNode(["-server"])
        self.nodes.append(node)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        for value in [0, -1, 4294967296, 1.5]:
            self.assertEqual(outcome_both_ways(rpc, "setmocktime", ["timestamp"], [value]),
                             ("error", -1, "setmocktime is for regression testing (-regtest mode) only"))
        for value in [0, 10, 3601, 1.5]:
            self.assertEqual(outcome_both_ways(rpc, "mockscheduler", ["delta_time"], [value]),
                             ("error", -1, "mockscheduler is for regression testing (-regtest mode) only"))
        node.stop()

    # ---- locked memory -------------------------------------------------------

    def test_getmemoryinfo(self):
        node = self.started_node(["-server"])
        rpc = node.rpc()
        keys = ["used", "free", "total", "locked", "chunks_used", "chunks_free"]
        for args in [[], [None], ["stats"]]:
            kind, result = outcome_both_ways(rpc, "getmemoryinfo", ["mode"], args)
            self.assertEqual(list(result), ["locked"])
            stats = result["locked"]
            self.assertEqual(list(stats), keys)
            self.assertEqual(stats["total"], stats["used"] + stats["free"])
            self.assertLessEqual(stats["locked"], stats["total"])
        cases = [
            ("Stats", "unknown mode Stats"),
            ("STATS", "unknown mode STATS"),
            ("", "unknown mode "),
            ("mallocinfo", "mallocinfo mode not available"),
        ]
        for mode, message in cases:
            self.assertEqual(outcome_both_ways(rpc, "getmemoryinfo", ["mode"], [mode]), ("error", -8, message))
        self.assertEqual(outcome(lambda: rpc.call("getmemoryinfo", 1))[:2], ("error", -3))
        node.stop()

    # ---- logging -------------------------------------------------------------

    def test_logging_categories(self):
        node = self.started_node(["-server"])
        rpc = node.rpc()

        def state():
            result = rpc.call("logging")
            self.assertEqual(list(result), CATEGORIES)
            return result

        self.assertEqual(state(), {name: False for name in CATEGORIES})
        on = {name: True for name in CATEGORIES}
        off = {name: False for name in CATEGORIES}
        for everything in ["all", "1", ""]:
            self.assertEqual(outcome_both_ways(rpc, "logging", ["include", "exclude"], [[everything]]), ("ok", on))
            self.assertEqual(outcome_both_ways(rpc, "logging", ["include", "exclude"], [[], ["all"]]), ("ok", off))
        self.assertEqual(rpc.call("logging", ["all"], ["net"]), dict(on, net=False))
        self.assertEqual(rpc.call("logging", [], ["all"]), off)
        # Both lists name it: the exclude list comes second.
        self.assertEqual(rpc.call("logging", ["tor"], ["tor"]), off)
        self.assertEqual(rpc.call("logging", []), off)

        cases = [
            ([["NET"]], "unknown logging category NET"),
            ([["none"]], "unknown logging category none"),
            ([["0"]], "unknown logging category 0"),
        ]
        for args, message in cases:
            self.assertEqual(outcome_both_ways(rpc, "logging", ["include", "exclude"], args), ("error", -8, message))
        self.assertEqual(outcome_both_ways(rpc, "logging", ["include", "exclude"], [[5]])[:2], ("error", -3))
        self.assertEqual(outcome(lambda: rpc.call("logging", "net"))[:2], ("error", -3))
        # A failing list keeps the changes made before the failure.
        self.assertEqual(outcome(lambda: rpc.call("logging", ["net", "bogus", "tor"])),
                         ("error", -8, "unknown logging category bogus"))
        self.assertEqual(state(), dict(off, net=True))
        rpc.call("logging", [], ["net"])
        self.assertEqual(outcome(lambda: rpc.call("logging", ["mempool"], ["bogus"])),
                         ("error", -8, "unknown logging category bogus"))
        self.assertEqual(state(), dict(off, mempool=True))

        start = len(node.log_lines())
        self.assertEqual(rpc.call("logging", ["libevent"], []), dict(off, mempool=True))
        node.wait_for_log(LIBEVENT_WARNING)
        self.assertTrue(any(LIBEVENT_WARNING in line for line in node.log_lines()[start:]))
        node.stop()

    def test_net_lines_follow_the_category(self):
        node = self.started_node(["-server"])
        rpc = node.rpc()

        def connect_peer():
            peer = p2p.Peer("127.0.0.1", node.p2p_port)
            peer.handshake()
            peer.close()

        def net_lines(start):
            return [line for line in node.log_lines()[start:] if "[net] " in line]

        rpc.call("logging", ["net"])
        start = len(node.log_lines())
        connect_peer()
        node.wait_for_log("[net] ")
        self.assertTrue(net_lines(start))

        rpc.call("logging", [], ["net"])
        start = len(node.log_lines())
        connect_peer()
        # The warning comes after the second handshake and proves it logged
        # what it was going to.
        rpc.call("logging", ["libevent"])
        node.wait_for_log(LIBEVENT_WARNING)
        lines = node.log_lines()[start:]
        upto = max(i for i, line in enumerate(lines) if LIBEVENT_WARNING in line)
        self.assertEqual([line for line in lines[:upto] if "[net] " in line], [])
        node.stop()

    # ---- index status --------------------------------------------------------

    def test_getindexinfo_while_four_indexes_catch_up(self):
        blocks = recent_chain(5000)
        tip = len(blocks)
        plain = self.node_with_chain(blocks, ["-server"])
        rpc = plain.rpc()
        self.assertEqual(outcome_both_ways(rpc, "getindexinfo", ["index_name"], []), ("ok", {}))
        self.assertEqual(outcome_both_ways(rpc, "getindexinfo", ["index_name"], ["txindex"]), ("ok", {}))
        # A shutdown that could not write the chain (a full disk above all)
        # leaves a shorter chain for the restart, and the indexes would
        # rightly stop at its tip.
        self.assertEqual(plain.stop(), 0, plain.stderr())

        node = self.new_node(["-server"], datadir=plain.datadir)
        node.start(["-txindex", "-coinstatsindex", "-txospenderindex", "-blockfilterindex=basic"])
        rpc = node.rpc()
        seen = []
        # Four indexes of 5,000 blocks each on a sanitized build: minutes on a
        # busy machine (the test's own CTest limit is above this deadline).
        deadline = deadline_after(480)
        while True:
            waited = "the four indexes synced at height %d" % tip
            try:
                result = rpc.call("getindexinfo")
            except RpcError as e:
                self.assertEqual(e.code, -28)  # still starting
                self.assertLess(time.monotonic(), deadline, waited + " (the node is still starting)")
                time.sleep(0.01)
                continue
            seen.append(result)
            if len(result) == 4 and all(entry["synced"] for entry in result.values()):
                break
            self.assertLess(time.monotonic(), deadline, "%s: %s" % (waited, result))
            time.sleep(0.01)
        final = seen[-1]
        self.assertEqual(rpc.call("getblockcount"), tip, "the chain the indexes follow")
        self.assertEqual(list(final), INDEXES)
        for name in INDEXES:
            self.assertEqual(list(final[name]), ["synced", "best_block_height"])
            self.assertEqual(final[name]["best_block_height"], tip, name)
        behind = [(name, entry["best_block_height"]) for result in seen for name, entry in result.items()
                  if not entry["synced"]]
        # An index that has just reached the tip may not have marked itself
        # synced yet; one below the tip never counts as synced.
        self.assertTrue([height for _, height in behind if height < tip], "no index was seen catching up")
        for result in seen:
            for name, entry in result.items():
                self.assertLessEqual(entry["best_block_height"], tip, name)
                if entry["best_block_height"] < tip:
                    self.assertFalse(entry["synced"], name)
        # Members keep the order of the indexes whenever they are present.
        for result in seen:
            self.assertEqual(list(result), [name for name in INDEXES if name in result])

        cases = [
            (["txindex"], {"txindex": final["txindex"]}),
            (["basic block filter index"], {"basic block filter index": final["basic block filter index"]}),
            (["TxIndex"], {}),
            (["nosuchindex"], {}),
            ([""], final),
            ([None], final),
        ]
        for args, expected in cases:
            self.assertEqual(outcome_both_ways(rpc, "getindexinfo", ["index_name"], args), ("ok", expected), args)
        self.assertEqual(outcome(lambda: rpc.call("getindexinfo", 5))[:2], ("error", -3))
        node.stop()

    # ---- echoes --------------------------------------------------------------

    def test_echo_commands(self):
        node = self.started_node(["-server"])
        rpc = node.rpc()
        bug = 'Internal bug detected: request.params[9].get_str() != "trigger_internal_bug"\n'
        for method in ["echo", "echojson"]:
            self.assertEqual(rpc.call(method), [])
            self.assertEqual(rpc.call(method, 1, "a", None), [1, "a", None])
            self.assertEqual(call_named(rpc, method, {"arg2": 5}), [None, None, 5])
            self.assertEqual(rpc.call(method, {"k": [1]}, True), [{"k": [1]}, True])
            ten = ["x"] * 9 + ["trigger_internal_bug"]
            kind, code, message = outcome(lambda: rpc.call(method, *ten))
            self.assertEqual((kind, code), ("error", -1))
            self.assertTrue(message.startswith(bug), message)
            self.assertIn("node/rpc/node.cpp", message)
            named = outcome(lambda: call_named(rpc, method, {"arg9": "trigger_internal_bug"}))
            self.assertEqual(named[:2], ("error", -1))
            self.assertTrue(named[2].startswith(bug))
            # Elsewhere, in another case, or not a string, the text is echoed.
            for args in [["trigger_internal_bug"], ["x"] * 9 + ["TRIGGER_INTERNAL_BUG"],
                         ["x"] * 8 + ["trigger_internal_bug"], ["x"] * 9 + [["trigger_internal_bug"]]]:
                self.assertEqual(rpc.call(method, *args), args)
            self.assertEqual(outcome(lambda: rpc.call(method, *range(11)))[:2], ("error", -1))
        for text in ["Hello world", "", "ünïcode \u0000 bytes"]:
            self.assertEqual(outcome_both_ways(rpc, "echoipc", ["arg"], [text]), ("ok", text))
        self.assertEqual(outcome(lambda: rpc.call("echoipc", 5))[:2], ("error", -3))
        self.assertEqual(outcome(lambda: rpc.call("echoipc"))[:2], ("error", -1))
        node.stop()


if __name__ == "__main__":
    unittest.main()
