"""checkrecycleindex on regtest nodes with -test=recycle: a clean index,
the refusals in block mode, without recycling and while the periodic
check holds the database, an index that a separate program damaged while
the node was stopped (the report, the marker, the fatal stop and the
rebuild at the next start), abort, SIGTERM and SIGKILL during a check."""

import os
import signal
import subprocess
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import scanchain
from framework.node import RpcError
from mining_rpc_test import MiningTestCase
from scan_utxo_test import wide_chain

RECYCLE = ["-test=recycle", "-recyclemode=index"]
INVALID_ACTION = "Invalid action; use start, status or abort"
MARKER = "recycle-corrupt"
COUNTERS = ["missing", "orphaned", "height_mismatches", "unexpected", "malformed_coins", "malformed_index_entries"]


def damage(node, action):
    """Runs the damage program on the stopped node's coins database; the
    changed entry as (txid, vout, height)."""
    tool = os.environ.get("RECYCLE_INDEX_DAMAGE")
    if not tool:
        raise unittest.SkipTest("RECYCLE_INDEX_DAMAGE must name the damage program")
    out = subprocess.run([tool, os.path.join(node.netdir, "chainstate"), action], check=True,
                         capture_output=True, text=True).stdout.split()
    return out[0], int(out[1]), int(out[2])


class CheckInThread:
    def __init__(self, node):
        self.rpc = node.rpc()
        self.rpc.timeout = 600
        self.reply = self.error = None
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        try:
            self.reply = self.rpc.call("checkrecycleindex", "start")
        except Exception as e:
            self.error = e

    def join(self, timeout=600):
        self.thread.join(timeout)
        assert not self.thread.is_alive()


def wait_for_check(rpc):
    while True:
        status = rpc.call("checkrecycleindex", "status")
        if status is not None:
            return status


class RecycleIndexCheckTest(MiningTestCase):
    def recycle_node(self, extra=()):
        node = self.started_node(RECYCLE + list(extra))
        rpc = node.rpc()
        rpc.timeout = 600
        return node, rpc

    def assert_clean(self, rpc, coins):
        result = rpc.call("checkrecycleindex", "start")
        self.assertEqual(list(result), ["success", "valid", "height", "bestblock", "coins_scanned", "indexed_coins",
                                        "index_entries"] + COUNTERS + ["issues"])
        self.assertEqual((result["success"], result["valid"], result["height"], result["bestblock"]),
                         (True, True, rpc.call("getblockcount"), rpc.call("getbestblockhash")))
        self.assertEqual((result["coins_scanned"], result["indexed_coins"], result["index_entries"]),
                         (coins, coins, coins))
        self.assertEqual([result[k] for k in COUNTERS] + [result["issues"]], [0] * 6 + [[]])

    def test_clean_index_and_refusals(self):
        node, rpc = self.recycle_node()
        scanchain.Funding(rpc, 110)
        rpc.call("generatetodescriptor", 5, "raw(51)")
        # Every coinbase has one output; an empty set of coins needs no entry.
        self.assert_clean(rpc, 115)
        self.assertIsNone(rpc.call("checkrecycleindex", "status"))
        self.assertFalse(rpc.call("checkrecycleindex", "abort"))
        self.assert_rpc_error_table(rpc, [
            (-8, INVALID_ACTION, "checkrecycleindex", "Start"),
            (-8, INVALID_ACTION, "checkrecycleindex", "STATUS"),
            (-8, INVALID_ACTION, "checkrecycleindex", "start "),
        ])
        self.assertEqual(node.stop(), 0)

        block_mode = self.started_node(["-test=recycle", "-recyclemode=block"])
        plain = self.started_node(["-recyclemode=index"])
        self.assert_rpc_error(block_mode.rpc(), -1, "Recycle height index is disabled in block mode",
                              "checkrecycleindex", "start")
        self.assert_rpc_error(plain.rpc(), -1, "Recycling is disabled on this network", "checkrecycleindex", "start")
        self.assertIsNone(plain.rpc().call("checkrecycleindex", "status"))
        self.assertEqual(block_mode.stop(), 0)
        self.assertEqual(plain.stop(), 0)

    def test_refused_while_the_periodic_check_runs(self):
        node, rpc = self.recycle_node()
        wide_chain(rpc, scanchain.Funding(rpc, 101), 100, 2000)
        self.assertEqual(node.stop(), 0)
        # The periodic check first runs a second after the start. Each probe
        # of ours is aborted at once, so that it holds the database only for
        # an instant and rarely postpones the periodic check.
        node.start(["-recyclecheckinterval=1"])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.timeout = 600
        deadline = deadline_after(120)
        while True:
            self.assertLess(time.monotonic(), deadline, "a check of ours that meets the periodic one")
            self.assertFalse(any("Automatic recycle index check:" in line for line in node.log_lines()),
                             "the periodic check ended before a check of ours met it")
            probe = CheckInThread(node)
            while probe.thread.is_alive() and not rpc.call("checkrecycleindex", "abort"):
                pass
            probe.join()
            if probe.error is not None:
                self.assertEqual((probe.error.code, probe.error.message),
                                 (-1, "Recycle index database is already being checked"))
                break
            self.assertTrue(probe.reply["success"] is False or probe.reply["valid"])
            time.sleep(0.02)
        self.assertIsNone(rpc.call("checkrecycleindex", "status"))
        node.wait_for_log("Automatic recycle index check:")
        self.assertEqual(node.stop(), 0)

    def test_damaged_index_stops_the_node_and_is_rebuilt(self):
        for action, expected in [("delete", {"missing": 1}), ("lower", {"missing": 1, "height_mismatches": 1})]:
            with self.subTest(action=action):
                node, rpc = self.recycle_node()
                scanchain.Funding(rpc, 110)
                self.assertEqual(node.stop(), 0)
                txid, vout, height = damage(node, action)
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                result = rpc.call("checkrecycleindex", "start")
                self.assertEqual((result["success"], result["valid"]), (True, False))
                self.assertEqual({k: result[k] for k in COUNTERS if result[k]}, expected)
                missing = {"type": "missing", "txid": txid, "vout": vout, "coin_height": height}
                if action == "delete":
                    self.assertEqual(result["issues"], [missing])
                else:
                    self.assertCountEqual(result["issues"], [missing, {
                        "type": "height_mismatch", "txid": txid, "vout": vout, "index_height": height - 1,
                        "coin_height": height}])
                # The failure path: the marker, a fatal error and a stop.
                self.assertNotEqual(node.wait_for_exit(60), 0)
                self.assertTrue(os.path.exists(os.path.join(node.netdir, MARKER)))
                self.assertTrue(any("Recycle index inconsistency detected" in line for line in node.log_lines()))
                node.start()
                node.wait_until_ready(300)
                node.wait_for_log("Recycle corruption detected: rebuilding block index and chainstate")
                rpc = node.rpc()
                rpc.timeout = 600
                deadline = deadline_after(300)
                while rpc.call("getblockcount") != 110:
                    self.assertLess(time.monotonic(), deadline, "height 110 after the restart")
                    time.sleep(0.1)
                self.assert_clean(rpc, 110)
                self.assertEqual(node.stop(), 0)

    def test_abort_sigterm_and_sigkill_during_a_check(self):
        node, rpc = self.recycle_node()
        wide_chain(rpc, scanchain.Funding(rpc, 101), 50, 2000)
        tip = rpc.call("getblockcount")

        check = CheckInThread(node)
        first = wait_for_check(rpc)
        self.assertIn(first["phase"], ("preparing", "coins"))
        self.assert_rpc_error(rpc, -8, "Recycle index check already in progress", "checkrecycleindex", "start")
        self.assertTrue(rpc.call("checkrecycleindex", "abort"))
        check.join()
        self.assertIsNone(check.error)
        self.assertFalse(check.reply["success"])
        self.assertNotIn("valid", check.reply)
        self.assertIsNone(rpc.call("checkrecycleindex", "status"))
        # Nothing changed: the chain goes on and no marker was written.
        rpc.call("generatetodescriptor", 1, "raw(51)")
        self.assertEqual(rpc.call("getblockcount"), tip + 1)
        self.assertFalse(os.path.exists(os.path.join(node.netdir, MARKER)))

        check = CheckInThread(node)
        wait_for_check(rpc)
        started = time.monotonic()
        node.send_signal(signal.SIGTERM)
        check.join()
        self.assertEqual((check.error.code, check.error.message), (-9, "Shutting down"))
        self.assertEqual(node.wait_for_exit(30), 0)
        self.assertLess(time.monotonic() - started, 30)

        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.timeout = 600
        check = CheckInThread(node)
        wait_for_check(rpc)
        node.process.kill()
        node.wait_for_exit()
        check.join()
        self.assertFalse(os.path.exists(os.path.join(node.netdir, MARKER)))
        node.start()
        node.wait_until_ready(300)
        rpc = node.rpc()
        rpc.timeout = 600
        self.assertEqual(rpc.call("getblockcount"), tip + 1)
        result = rpc.call("checkrecycleindex", "start")
        self.assertEqual((result["success"], result["valid"]), (True, True))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
