"""A node that loaded a UTXO snapshot and validated its history retires the
background chainstate at its next start in steps ("chainstate" renamed aside
to "chainstate_todelete", "chainstate_snapshot" renamed to "chainstate", the
aside folder removed). A kill between the renames leaves a layout the start
after it completes: the node ends as one that was never killed, with the
same chain and coins. And a relative snapshot path of loadtxoutset is looked
up in the node's own data directory, also after a move of its name, as the
start measures the free space of its own data directory after one."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from framework import io_fault
from framework import messages as m
from framework import snapshot_chain
from framework.testcase import NodeTestCase

CHAIN = snapshot_chain.snapshot_chain()
BASE = 200
TIP = len(CHAIN)


class SnapshotCleanupKillTest(NodeTestCase):
    def snapshot_data(self, source):
        dump = source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "rollback", {"rollback": BASE})
        self.assertEqual(dump["base_height"], BASE)
        with open(dump["path"], "rb") as f:
            return dump, f.read()

    def headers_node(self):
        node = self.started_node()
        rpc = node.rpc(timeout=120)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        return node, rpc

    def validated_node(self, source, dump, data):
        """A node that loaded the snapshot, got the blocks above the base
        and validated the history below it from `source`; stopped."""
        node, rpc = self.headers_node()
        with open(os.path.join(node.netdir, "utxo.dat"), "wb") as f:
            f.write(data)
        self.assertEqual(rpc.call("loadtxoutset", "utxo.dat")["base_height"], BASE)
        for block in CHAIN[BASE:]:
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        rpc.call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % dump["base_hash"],
                          timeout=300)
        node.stop()
        return node

    def state(self, node):
        """What a restarted node holds: its chain, its coins, its chainstates
        and the chainstate folders beside one another."""
        rpc = node.rpc(timeout=300)
        chainstates = rpc.call("getchainstates")
        return {
            "tip": (rpc.call("getblockcount"), rpc.call("getbestblockhash")),
            "coins": rpc.call("gettxoutsetinfo")["hash_serialized_3"],
            "chainstates": [(c["blocks"], c["validated"], c.get("snapshot_blockhash"))
                            for c in chainstates["chainstates"]],
            "folders": sorted(n for n in os.listdir(node.netdir) if n.startswith("chainstate")),
        }

    def test_a_kill_between_the_renames_is_completed_at_the_next_start(self):
        source = self.node_with_chain(CHAIN)
        dump, data = self.snapshot_data(source)
        expected_coins = source.rpc(timeout=120).call("gettxoutsetinfo")["hash_serialized_3"]

        # Without a kill: the start retires the background chainstate.
        plain = self.validated_node(source, dump, data)
        plain.start()
        plain.wait_until_ready()
        reference = self.state(plain)
        plain.stop()
        self.assertEqual(reference["tip"], (TIP, m.hash_to_hex(CHAIN[-1].hash())))
        self.assertEqual(reference["coins"], expected_coins)
        self.assertEqual(reference["folders"], ["chainstate"])

        # Killed while the second rename (to "chainstate") is held: the
        # background chainstate is aside, the snapshot not yet in its place.
        killed = self.validated_node(source, dump, data)
        hold = io_fault.Hold("name", "/chainstate", os.path.join(killed.datadir, "second-rename"))
        io_fault.start_with_holds(killed, [hold], wait=False)
        hold.wait_held()
        killed.send_signal(signal.SIGKILL)
        killed.wait_for_exit()
        self.assertEqual(sorted(n for n in os.listdir(killed.netdir) if n.startswith("chainstate")),
                         ["chainstate_snapshot", "chainstate_todelete"])

        killed.start()
        killed.wait_until_ready()
        self.assertEqual(self.state(killed), reference)
        killed.wait_for_log("completing the cleanup of the validated snapshot that a stop interrupted")
        # And the start after that one is an ordinary start.
        killed.stop()
        killed.start()
        killed.wait_until_ready()
        self.assertEqual(self.state(killed), reference)

    def test_a_relative_snapshot_path_is_looked_up_in_the_moved_data_directory(self):
        source = self.node_with_chain(CHAIN)
        dump, data = self.snapshot_data(source)
        node, rpc = self.headers_node()
        with open(os.path.join(node.netdir, "utxo.dat"), "wb") as f:
            f.write(data)
        # The data directory moved while the node runs; another folder,
        # with a file of that name that is no snapshot, put at its old name.
        moved = node.datadir + "_moved"
        os.rename(node.datadir, moved)
        self.addCleanup(shutil.rmtree, moved, True)
        os.makedirs(os.path.join(node.datadir, "regtest"))
        with open(os.path.join(node.datadir, "regtest", "utxo.dat"), "wb") as f:
            f.write(b"not a snapshot")
        moved_netdir = os.path.join(moved, "regtest")

        loaded = rpc.call("loadtxoutset", "utxo.dat")
        self.assertEqual(loaded, {"coins_loaded": dump["coins_written"], "tip_hash": dump["base_hash"],
                                  "base_height": BASE, "path": os.path.join(moved_netdir, "utxo.dat")})
        self.assert_rpc_error(rpc, -8, "Couldn't open file missing.dat (looked up in the data directory %s) "
                              "for reading. No such file or directory (2)." % moved_netdir,
                              "loadtxoutset", "missing.dat")
        with open(os.path.join(node.datadir, "regtest", "utxo.dat"), "rb") as f:
            self.assertEqual(f.read(), b"not a snapshot")
        # The node's folder back at its name for its stop.
        shutil.rmtree(node.datadir)
        os.rename(moved, node.datadir)

    def test_the_start_measures_the_free_space_of_the_moved_data_directory(self):
        node = self.new_node()
        os.makedirs(node.netdir)
        gates = tempfile.mkdtemp(prefix="zarnock_e2e_gates_")
        self.addCleanup(shutil.rmtree, gates, True)
        # Held at the fee estimates' open, a step before the free space
        # check; meanwhile the data directory's name goes away.
        hold = io_fault.Hold("open", "block_policy_estimates.dat", os.path.join(gates, "fees"))
        io_fault.start_with_holds(node, [hold], wait=False)
        hold.wait_held()
        moved = node.datadir + "_moved"
        os.rename(node.datadir, moved)
        self.addCleanup(shutil.rmtree, moved, True)
        hold.release()
        # The node's log and output are in the moved folder now.
        log = os.path.join(moved, "regtest", "debug.log")
        stderr = os.path.join(moved, os.path.basename(node.stderr_path))
        deadline = time.monotonic() + 300
        while True:
            with open(log, errors="replace") as f:
                if "init message: Done loading" in f.read():
                    break
            if node.process.poll() is not None:
                with open(stderr, errors="replace") as f:
                    self.fail("the node ended its start: %s" % f.read())
            self.assertLess(time.monotonic(), deadline, "the start did not end")
            time.sleep(0.05)
        self.assertNotIn("Cannot tell the free disk space", open(log, errors="replace").read())
        # Back at its name, where its RPC cookie is looked for.
        os.rename(moved, node.datadir)
        self.assertEqual(node.rpc(timeout=300).call("getblockcount"), 0)


if __name__ == "__main__":
    unittest.main()
