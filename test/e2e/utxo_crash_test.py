"""Crash safety of the snapshot commands: the node is killed with SIGKILL
while a rollback dump, a latest dump and a snapshot load are running. After
each kill no file exists under a final dump name, the restarted node is at
its chain with the same UTXO set, and the next dump (or load) succeeds,
reusing the temporary database directory that the killed rollback left.
A stop asked for during a rollback dump ends it with the stop's error and
leaves neither its temporary file nor its temporary database."""

import os
import signal
import time
import unittest

from framework import io_fault, mining, snapshot_chain
from framework.deadline import deadline_after
from framework.node import RpcError
from framework.testcase import NodeTestCase
from utxo_rpc_test import CHAIN, ENTRIES, give_headers_and_snapshot

ATTEMPTS = 20
# The calls a kill cuts off: their connection may end with the process.
CRASH_CALL = dict(timeout=120, errors=(RpcError, OSError))


class UtxoCrashTest(NodeTestCase):
    def kill_when(self, node, seen, thread):
        """SIGKILLs the node as soon as `seen()` holds while the call runs;
        False when the call ended first."""
        while not seen():
            if not thread.is_alive():
                return False
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
        thread.join(30)
        return True

    def flushed_chain_node(self):
        """A node at the recipe's tip whose chain is on disk (statistics
        flush first), so that a restart after a kill comes back to it."""
        node = self.node_with_chain(CHAIN)
        node.rpc(timeout=120).call("gettxoutsetinfo", "none")
        return node

    def restart_healthy(self, node):
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        self.assertEqual(rpc.call("getblockcount"), 299)
        self.assertEqual(rpc.call("gettxoutsetinfo")["hash_serialized_3"], ENTRIES[299][3])
        return rpc

    def test_kill_during_rollback_dump(self):
        node = self.flushed_chain_node()
        netdir = node.netdir
        temp_db = os.path.join(netdir, "temp_utxo_110")
        for attempt in range(ATTEMPTS):
            name = "r%d.dat" % attempt
            thread, outcome = self.call_in_thread(node, "dumptxoutset", name, "", {"rollback": 110}, **CRASH_CALL)
            if self.kill_when(node, lambda: os.path.exists(temp_db), thread):
                break
            self.assertEqual(outcome[0]["base_height"], 110)
        else:
            self.skipTest("every rollback ended before it could be killed")
        self.assertFalse(os.path.exists(os.path.join(netdir, name)))
        # The kill lands after the directory is made: its marker is written,
        # or, killed just before that, the directory is still empty.
        self.assertTrue(os.path.exists(os.path.join(temp_db, "dumptxoutset.marker")) or not os.listdir(temp_db),
                        os.listdir(temp_db))

        rpc = self.restart_healthy(node)
        result = rpc.call("dumptxoutset", name, "", {"rollback": 110})
        self.assertEqual((result["base_hash"], result["txoutset_hash"]), (ENTRIES[110][1], ENTRIES[110][3]))
        self.assertFalse(os.path.exists(temp_db))
        self.assertFalse(os.path.exists(os.path.join(netdir, name + ".incomplete")))

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_stop_during_rollback_dump(self):
        node = self.flushed_chain_node()
        self.assertEqual(node.stop(), 0)
        netdir = node.netdir
        # The dump waits at the making of its temporary database directory,
        # after its output file was created, until the stop is asked for.
        hold = io_fault.Hold("mkdir", "/temp_utxo_110", os.path.join(node.datadir, "dump_gate"))
        hold.start(node)
        thread, outcome = self.call_in_thread(node, "dumptxoutset", "s.dat", "", {"rollback": 110}, **CRASH_CALL)
        hold.wait_held()
        # The output is open by now, and has no name while it is written.
        self.assertEqual([name for name in os.listdir(netdir) if name.startswith("s.dat")], [])
        node.rpc().call("stop")
        hold.release()
        thread.join(120)
        self.assertFalse(thread.is_alive())
        self.assertEqual(node.wait_for_exit(), 0, node.stderr())
        self.assertIsInstance(outcome[0], RpcError, outcome)
        self.assertEqual((outcome[0].code, outcome[0].message), (-9, "Shutting down"))
        self.assertEqual([name for name in os.listdir(netdir) if name.startswith(("s.dat", "temp_utxo"))], [])

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_programs_the_node_starts_during_a_dump_get_none_of_its_file(self):
        node = self.flushed_chain_node()
        self.assertEqual(node.stop(), 0)
        netdir = node.netdir
        listing = os.path.join(node.datadir, "notify_fds")
        # The notification's shell lists the descriptors it was given.
        node.extra_args.append("-blocknotify=ls -l /proc/$$/fd > %s.tmp && mv %s.tmp %s"
                               % (listing, listing, listing))
        hold = io_fault.Hold("mkdir", "/temp_utxo_110", os.path.join(node.datadir, "dump_gate"))
        hold.start(node)
        thread, outcome = self.call_in_thread(node, "dumptxoutset", "n.dat", "", {"rollback": 110}, **CRASH_CALL)
        hold.wait_held()
        # The dump's output is open: a block comes, and its notification runs.
        node.rpc().call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)
        deadline = deadline_after(120)
        while not os.path.exists(listing):
            self.assertLess(time.monotonic(), deadline, "the block notification's listing")
            time.sleep(0.05)
        hold.release()
        thread.join(120)
        self.assertEqual(outcome[0]["base_height"], 110)
        with open(listing) as f:
            given = f.read()
        self.assertNotIn(netdir, given)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_an_empty_directory_a_killed_rollback_left_is_used(self):
        """A rollback dump killed between making its temporary directory
        and writing the marker leaves the directory empty: the next dump
        marks and uses it, then removes it. A directory holding anything
        else without the marker is still refused and kept."""
        node = self.flushed_chain_node()
        rpc = node.rpc(timeout=120)
        temp_db = os.path.join(node.netdir, "temp_utxo_110")
        os.makedirs(temp_db)
        result = rpc.call("dumptxoutset", "empty.dat", "", {"rollback": 110})
        self.assertEqual((result["base_hash"], result["txoutset_hash"]), (ENTRIES[110][1], ENTRIES[110][3]))
        self.assertFalse(os.path.exists(temp_db))

        os.makedirs(temp_db)
        kept = os.path.join(temp_db, "kept")
        with open(kept, "w") as f:
            f.write("not the dump's")
        with self.assertRaises(RpcError) as raised:
            rpc.call("dumptxoutset", "other.dat", "", {"rollback": 110})
        self.assertEqual((raised.exception.code, raised.exception.message),
                         (-8, temp_db + " exists and was not created by dumptxoutset"))
        self.assertTrue(os.path.exists(kept))
        self.assertEqual(node.stop(), 0)

    def test_kill_during_latest_dump(self):
        node = self.flushed_chain_node()
        netdir = node.netdir
        for attempt in range(ATTEMPTS):
            name = "l%d.dat" % attempt
            title = "to file %s (via an unnamed file in %s)" % (os.path.join(netdir, name), netdir)
            thread, outcome = self.call_in_thread(node, "dumptxoutset", name, "latest", **CRASH_CALL)
            if self.kill_when(node, lambda: any(title + " started" in line for line in node.log_lines()), thread):
                # Killed inside the write unless the write had ended.
                if not any(title + " completed" in line for line in node.log_lines()):
                    break
                self.restart_healthy(node)
                continue
            self.assertEqual(outcome[0]["base_height"], 299)
        else:
            self.skipTest("every dump ended before it could be killed")
        # The file written had no name yet: nothing of it stays.
        self.assertEqual([entry for entry in os.listdir(netdir) if entry.startswith(name)], [])

        rpc = self.restart_healthy(node)
        result = rpc.call("dumptxoutset", name, "latest")
        self.assertEqual(result["txoutset_hash"], ENTRIES[299][3])
        with open(result["path"], "rb") as f:
            self.assertEqual(len(f.read()) > 59, True)

    def test_kill_during_load(self):
        source = self.node_with_chain(CHAIN)
        dump = source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "latest")
        with open(dump["path"], "rb") as f:
            data = f.read()
        loading = "[snapshot] loading %d coins" % dump["coins_written"]
        for _ in range(ATTEMPTS):
            node = self.started_node()
            rpc = node.rpc(timeout=120)
            path = give_headers_and_snapshot(node, rpc, data)
            thread, _ = self.call_in_thread(node, "loadtxoutset", path, **CRASH_CALL)
            if not self.kill_when(node, lambda: any(loading in line for line in node.log_lines()), thread):
                continue
            node.start()
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)
            if rpc.call("getblockcount") == 0:
                break
            # On a busy machine the load can end between the log line and
            # the kill: then the snapshot chainstate is whole and active.
            self.assertEqual(rpc.call("getblockcount"), 299)
            self.assertEqual(rpc.call("gettxoutsetinfo")["hash_serialized_3"], ENTRIES[299][3])
            self.assertEqual(node.stop(), 0)
        else:
            self.skipTest("every load ended before it could be killed")
        # The half-built snapshot chainstate is gone: the node is at its own
        # (empty) chain and loads the file again.
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        loaded = rpc.call("loadtxoutset", path)
        self.assertEqual((loaded["base_height"], loaded["coins_loaded"]), (299, dump["coins_written"]))
        self.assertEqual(rpc.call("gettxoutsetinfo")["hash_serialized_3"], ENTRIES[299][3])

if __name__ == "__main__":
    unittest.main()
