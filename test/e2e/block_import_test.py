"""Start-up with a chain: blocks that the tests' peer builds reach the node
through a block file given with -loadblock; the node connects them on its
import thread, keeps the tip across a restart, stops at -stopatheight with
exit code 0, and runs -blocknotify only for tips after the initial
download. A chainstate that cannot be read is refused with the rebuild
hint; serving block filters without the filter index, and stale fee
estimates outside regtest, are refused."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework.node import ISOLATION_OPTIONS, daemon_path, free_port
from framework.testcase import LOADED_TIP, NodeTestCase, recent_chain, tips


class BlockImportTest(NodeTestCase):
    def test_imported_chain_survives_a_restart(self):
        blocks = recent_chain(30)
        node, feed = self.node_with_feed(blocks)

        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        tip_hash = m.hash_to_hex(blocks[-1].hash())
        self.wait_for_tip(node, 30, tip_hash)
        # The genesis block, then every block in order, each once.
        self.assertEqual(tips(node), [(h, m.hash_to_hex(b.hash()))
                                           for h, b in enumerate([m.genesis_block()] + blocks)])
        lines = node.log_lines()
        self.assertTrue(any("Cache configuration:" in line for line in lines))
        self.assertTrue(any("* Using " in line and "MiB for chain state database" in line for line in lines))
        self.assertTrue(any("Setting NODE_NETWORK in non-prune mode" in line for line in lines))
        self.assertEqual(node.stop(), 0)
        self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
        # The fee estimators wrote what they learned at the stop.
        for name in ("block_policy_estimates.dat", "mempool_policy_estimator.dat"):
            self.assertTrue(os.path.isfile(os.path.join(node.netdir, "fees", name)), name)

        # Without the file the restarted node loads the same tip.
        node.start()
        node.wait_until_ready()
        self.assertEqual(tips(node, LOADED_TIP), [(30, tip_hash)])
        self.assertEqual(tips(node), [])
        self.assertTrue(any("nBestHeight = 30" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")

    def test_rebuild_asked_for_and_not_begun_is_redone(self):
        blocks = recent_chain(15)
        node, feed = self.node_with_feed(blocks)
        tip_hash = m.hash_to_hex(blocks[-1].hash())
        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        self.wait_for_tip(node, 15, tip_hash)
        self.assertEqual(node.stop(), 0)
        marker = os.path.join(node.netdir, "reindex-pending")
        self.assertFalse(os.path.exists(marker))

        # A node stopped after -reindex began wiping, before the rebuilt
        # index stored its flag, leaves the marker: the next start without
        # -reindex rebuilds from the block files and reaches the same tip.
        open(marker, "wb").close()
        node.start()
        node.wait_until_ready()
        self.wait_for_tip(node, 15, tip_hash)
        lines = node.log_lines()
        self.assertTrue(any("A rebuild of the block index was asked for and not yet begun" in line
                            for line in lines))
        self.assertTrue(any("Reindexing finished" in line for line in lines))
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(node.stop(), 0)

    def test_blocks_only_node_estimates_no_fees(self):
        node = self.new_node(["-blocksonly"])
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(node.netdir, "fees", "block_policy_estimates.dat")))

    def test_stop_at_height(self):
        blocks = recent_chain(20)
        node, feed = self.node_with_feed(blocks)
        node.start(["-loadblock=" + feed, "-stopatheight=7"])
        self.assertEqual(node.wait_for_exit(), 0, node.stderr())
        heights = [height for height, _ in tips(node)]
        self.assertIn(7, heights)
        self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
        self.assertFalse(os.path.exists(node.pid_file))

        # The blocks up to the stop height were kept.
        node.start()
        node.wait_until_ready()
        loaded = tips(node, LOADED_TIP)
        self.assertEqual(len(loaded), 1)
        height, block_hash = loaded[0]
        self.assertGreaterEqual(height, 7)
        self.assertEqual(block_hash, m.hash_to_hex(blocks[height - 1].hash()))
        self.assertEqual(node.stop(), 0)

    def test_block_notify_waits_for_the_end_of_the_initial_download(self):
        blocks = recent_chain(12)
        node, feed = self.node_with_feed(blocks)
        notified = os.path.join(node.datadir, "notified")
        os.makedirs(notified)
        command = "-blocknotify=touch %s" % os.path.join(notified, "%s")
        node.start(["-loadblock=" + feed, command])
        node.wait_until_ready()
        self.wait_for_tip(node, 12, m.hash_to_hex(blocks[-1].hash()))
        # The node leaves the initial download at its first look after the
        # import's last tip, which may come just after that tip is answered.
        node.wait_for_log("Leaving InitialBlockDownload")
        self.assertEqual(node.stop(), 0)
        # Tips connected while the file was imported belong to the initial
        # download: none of them ran the command.
        self.assertEqual(os.listdir(notified), [])

    def test_failed_start_up_cuts_the_import_short(self):
        # The connections stage fails (the same address bound twice) after
        # the import thread started on a long file: the import stops at the
        # shutdown signal instead of running to its end first.
        count = 3000
        blocks = recent_chain(count)
        node, feed = self.node_with_feed(blocks)
        node.start(["-loadblock=" + feed, "-bind=127.0.0.1:%d" % node.p2p_port, "-printtoconsole=0"])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Error: Duplicate binding configuration", node.stderr())
        lines = node.log_lines()
        self.assertTrue(any("Interrupt requested. Exit block importing." in line for line in lines))
        self.assertNotIn(count, [height for height, _ in tips(node)])
        self.assertTrue(lines[-1].endswith("Shutdown done"))

    def test_recycle_check_thread_in_index_mode_only(self):
        cases = (("no recycling", ["-recyclemode=index"], False),
                 ("index mode", ["-test=recycle", "-recyclemode=index"], True),
                 ("block mode", ["-test=recycle"], False))
        for name, args, expected in cases:
            with self.subTest(name):
                node = self.new_node(args)
                node.start()
                node.wait_until_ready()
                if expected:
                    node.wait_for_log("recyclecheck thread start")
                if "-test=recycle" in args:
                    self.assertTrue(os.path.exists(os.path.join(node.netdir, "recycle-unclean")))
                self.assertEqual(node.stop(), 0)
                # The chain was loaded and flushed: the session marker goes.
                self.assertFalse(os.path.exists(os.path.join(node.netdir, "recycle-unclean")))
                lines = node.log_lines()
                self.assertEqual(any("recyclecheck thread start" in line for line in lines), expected)
                self.assertEqual(any("recyclecheck thread exit" in line for line in lines), expected)

    def test_stale_fee_estimates_only_on_regtest(self):
        node = self.new_node(["-acceptstalefeeestimates"])
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)

        # Outside regtest the option ends start-up once the chain is loaded.
        datadir = tempfile.mkdtemp(prefix="zarnock_e2e_")
        self.addCleanup(shutil.rmtree, datadir, ignore_errors=True)
        args = [daemon_path(), "-testnet4", "-datadir=" + datadir, "-rpcport=%d" % free_port(), "-listen=0",
                "-connect=0", "-printtoconsole=0", "-acceptstalefeeestimates"] + ISOLATION_OPTIONS
        result = subprocess.run(args, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: acceptstalefeeestimates is not supported on testnet4 chain.\n")
        self.assertTrue(os.path.isdir(os.path.join(datadir, "testnet4", "chainstate")))

    def test_startup_notify_runs_once_started(self):
        node = self.new_node()
        marker = os.path.join(node.datadir, "started")
        node.start(["-startupnotify=touch %s" % marker])
        node.wait_until_ready()
        deadline = deadline_after(120)
        while not os.path.exists(marker):
            self.assertLess(time.monotonic(), deadline, "the start-up command did not run")
            time.sleep(0.05)
        self.assertEqual(node.stop(), 0)

    def test_filter_serving_without_the_filter_index_is_refused(self):
        node = self.new_node(["-txindex", "-peerblockfilters", "-printtoconsole=0"])
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertEqual(node.stderr(), "Error: Cannot set -peerblockfilters without -blockfilterindex.\n")
        # Refused before the chain is touched.
        self.assertFalse(os.path.exists(os.path.join(node.netdir, "chainstate")))

    def garbled_block_index_start(self, args):
        """A node started once with `args`, its block index files then made
        garbage (the database cannot be opened), started again: its stderr."""
        node = self.new_node(args)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)
        index_dir = os.path.join(node.netdir, "blocks", "index")
        for name in os.listdir(index_dir):
            path = os.path.join(index_dir, name)
            if os.path.isfile(path) and (name.endswith(".ldb") or name.startswith("MANIFEST")):
                with open(path, "wb") as f:
                    f.write(b"\xff" * 64)
        node.start(["-printtoconsole=0"])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
        return node, node.stderr()

    def assert_block_index_refusal(self, node, stderr, cause):
        """The refusal of a block index that cannot be opened: it names the
        folder and the store's cause, and offers -reindex alone, as a
        chainstate rebuild reads the block index. The question's style has
        the abort button besides the error style, so the console prints it
        without a caption."""
        folder = os.path.join(node.netdir, "blocks", "index")
        self.assertRegex(stderr, r"^Error opening block database '%s' \(.*%s.*\); the chainstate cannot be rebuilt "
                                 r"without the block index, only both together\.\nPlease restart with -reindex to "
                                 r"recover\.\n$" % (re.escape(folder), re.escape(cause)))

    def test_a_pruning_node_is_offered_only_the_reindex(self):
        # A node in prune mode refuses -reindex-chainstate: the way out it
        # is told is -reindex alone.
        node, stderr = self.garbled_block_index_start(["-prune=1", "-fastprune"])
        self.assert_block_index_refusal(node, stderr, "")

    def test_unreadable_chainstate_offers_a_rebuild(self):
        node, stderr = self.garbled_block_index_start([])
        self.assert_block_index_refusal(node, stderr, "")

        # With the test option the node rebuilds without asking.
        node.start(["-test=reindex_after_failure_noninteractive_yes"])
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")

    def test_a_block_index_whose_manifest_is_gone_names_its_folder_and_only_the_reindex(self):
        # What a rebuild killed while it wipes the block index can leave:
        # CURRENT names a manifest that is no longer there.
        blocks = recent_chain(20)
        node = self.node_with_chain(blocks)
        self.assertEqual(node.stop(), 0)
        index_dir = os.path.join(node.netdir, "blocks", "index")
        with open(os.path.join(index_dir, "CURRENT")) as f:
            manifest = f.read().strip()
        os.remove(os.path.join(index_dir, manifest))
        for args in ([], ["-reindex-chainstate"]):
            with self.subTest(args=args):
                node.start(args + ["-printtoconsole=0"])
                self.assertEqual(node.wait_for_exit(), 1)
                self.assert_block_index_refusal(node, node.stderr(), manifest)
        # The way it names starts.
        node.start(["-reindex"])
        node.wait_until_ready()
        self.wait_for_tip(node, 20, m.hash_to_hex(blocks[-1].hash()))
        self.assertEqual(node.stop(), 0)

    def test_a_block_its_file_lacks_is_told_to_need_the_reindex(self):
        # A block file that no longer holds a block the index records (an
        # older copy of the blocks folder, or damage): a rebuild of the
        # chain state would read the same block again, so the way out is
        # -reindex alone, and following it starts.
        blocks = recent_chain(20)
        node, feed = self.node_with_feed(blocks)
        node.start(["-loadblock=" + feed])
        node.wait_until_ready()
        self.wait_for_tip(node, 20, m.hash_to_hex(blocks[-1].hash()))
        self.assertEqual(node.stop(), 0)
        block_file = os.path.join(node.netdir, "blocks", "blk00000.dat")
        with open(os.path.join(node.netdir, "blocks", "xor.dat"), "rb") as f:
            key = f.read()
        with open(block_file, "rb") as f:
            data = bytearray(f.read())
        at = bytes(b ^ key[i % len(key)] for i, b in enumerate(data)).find(blocks[-1].serialize())
        self.assertGreater(at, 0)
        # A bit of the tip's nonce (stored with the key, so the same bit of
        # the stored byte): its hash no longer matches.
        data[at + 76] ^= 0x01
        with open(block_file, "wb") as f:
            f.write(data)
        node.start(["-printtoconsole=0"])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertEqual(node.stderr(), (
            "Corrupted block database detected: the block at height 20 cannot be read where the block index "
            "records it ('%s', at byte %d) (the block files there may be an older copy than this node's block "
            "index, or damaged; if this node's newer block files are in another folder, start on that one with "
            "-blocksdir instead; -reindex-chainstate reads these block files again, so only -reindex mends this "
            "here: it rebuilds the block index from them and downloads the blocks they lack again).\n"
            "Please restart with -reindex to recover.\n" % (os.path.realpath(block_file), at)))
        node.start(["-reindex"])
        node.wait_until_ready()
        self.wait_for_tip(node, 19, m.hash_to_hex(blocks[-2].hash()))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
