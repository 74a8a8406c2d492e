"""What a pruned node tells a user about wallets, on real zarnockd processes
with real pruned block files (-prune=1 -fastprune, about ten padded blocks a
block file): a start-up wallet behind the pruned blocks is named with the
list that named it and the ways out; a scan that meets blocks pruned while
it runs (rescanblockchain, a wallet's load scan) answers as the check before
a scan does, with the heights, and a rescan that fails so after an aborted
import keeps the import's record of unscanned blocks, says so, and the next
load is refused naming the wallet and the block; a pruned node started
without -prune is told of -reindex alone; reading pruned blocks in a scan logs one line for the
scan, not an error per block. Scans are made to overlap a prune by holding
the scan's first read of a block file (ZARNOCK_IO_HOLD), never by timing."""

import json
import os
import re
import tempfile
import threading
import unittest

from framework.io_fault import Hold, start_with_holds
from framework.node import RpcError
from framework.testcase import NodeTestCase
from prune_rpc_test import PRUNE_ARGS, padded_chain
from framework.mining import with_descriptor_checksum

CHAIN = 500
PRUNE = ("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole "
         "blockchain again in case of a pruned node)")
#: What a load's refusal adds: the wallet, the first block it needs that was
#: pruned, and the height from which the node keeps every block.
NEEDS = ". Wallet \"%s\" needs block %d, which this node has pruned (it keeps the blocks from height %d on)."
BEHIND = ("Error: " + PRUNE + NEEDS + "\n"
          "Wallet \"%s\" %s, and it needs blocks this node has pruned. Start with -nowallet to start without "
          "wallets this time%s, or with -reindex to download the blocks again and load it.\n")
#: The way to start without that wallet from now on, by what listed it.
FROM_NOW_ON = " (or, to start without it from now on, %s)"
OUT_OF_LIST = "take \"%s\" out of the \"wallet\" list of settings.json while the node is stopped"
RESCAN_PRUNED = re.compile(
    r"^Can't rescan beyond pruned data\. Use RPC call getblockchaininfo to determine your pruned height\. "
    r"Blocks (\d+) to (\d+) were pruned while the rescan ran and were not scanned \(pruned height now (\d+)\)\.$")
#: What a rescan's answer adds when blocks it could not read stay recorded
#: as unscanned: the first of them, and what the next load does.
KEPT_PRUNED = re.compile(
    r"^(Can't rescan beyond pruned data\. .*\(pruned height now \d+\)\.) The wallet may lack transactions from "
    r"block (\d+) on: blocks it needs from there on were pruned, so its next load is refused until the node is "
    r"restarted with -reindex\.$")
ABORTED_PRUNED = re.compile(
    r"^Rescan aborted\. Blocks (\d+) to (\d+) were pruned while the rescan ran and were not scanned \(pruned height "
    r"now (\d+)\)\.$")
ABORTED = re.compile(r"^Rescan aborted by user\. The wallet may lack transactions from block (\d+) on: ")
UNPRUNED = ("You need to rebuild the database using -reindex to go back to unpruned mode.  This will "
            "redownload the entire blockchain.\nPlease restart with -reindex to recover.\n")
READ_ERROR = "while reading raw block storage header"
ONE_LINE = re.compile(r"Rescan could not read blocks (\d+) to (\d+): their data was pruned")


class WalletPrunedTextsTest(NodeTestCase):
    @classmethod
    def setUpClass(cls):
        cls.blocks = padded_chain(CHAIN)

    def imported_node(self, before_import=None):
        """A pruned-mode node that imported the whole chain with -nowallet
        (the wallets made before by `before_import(rpc)`, at genesis, stay
        where they are), stopped."""
        node, feed = self.node_with_feed(self.blocks, PRUNE_ARGS)
        node.start()
        node.wait_until_ready()
        if before_import:
            before_import(node.rpc())
        self.assertEqual(node.stop(), 0)
        node.start(["-loadblock=" + feed, "-nowallet"])
        node.wait_until_ready()
        self.wait_for_tip(node, CHAIN, self.blocks[-1].hash()[::-1].hex())
        self.assertEqual(node.stop(), 0)
        return node

    def failed_start(self, node, extra_args=()):
        node.start(list(extra_args))
        self.assertEqual(node.wait_for_exit(), 1)
        return node.stderr()

    # ---- a start-up wallet behind the pruned blocks -------------------------

    def test_a_start_up_wallet_behind_the_pruned_blocks_is_named_with_its_list(self):
        def wallets(rpc):
            # w2 is in the settings file's start-up list; w3 is not.
            rpc.call("createwallet", "w2", False, False, "", False, True, True)
            rpc.call("unloadwallet", "w2")
            rpc.call("createwallet", "w3", False, False, "", False, True, False)
            rpc.call("backupwallet", backup)
            rpc.call("unloadwallet", "w3")

        backup_dir = tempfile.TemporaryDirectory()
        self.addCleanup(backup_dir.cleanup)
        backup = os.path.join(backup_dir.name, "w3.bak")
        node = self.imported_node(wallets)
        node.start(["-nowallet"])
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertGreater(rpc.call("pruneblockchain", CHAIN - 300), 0)
        kept_from = rpc.call("getblockchaininfo")["pruneheight"]
        self.assertEqual(node.stop(), 0)
        # Made at genesis, within the block-time window of every block but
        # genesis: each wallet needs the blocks from 1 on.
        needed = 1

        # w2 named twice is warned of first, as before.
        twice = "Warning: Ignoring duplicate -wallet w2.\n"
        cases = [
            ([], "", "w2", "is in the start-up list of settings.json", OUT_OF_LIST % "w2"),
            (["-wallet=w2"], twice, "w2", "is named by -wallet and in the start-up list of settings.json",
             "start without -wallet=w2 and " + OUT_OF_LIST % "w2"),
            (["-wallet=w3", "-wallet=w2"], twice, "w3", "is named by -wallet", "start without -wallet=w3"),
        ]
        for extra, warning, name, listing, way in cases:
            with self.subTest(args=extra):
                self.assertEqual(self.failed_start(node, extra),
                                 warning + BEHIND % (name, needed, kept_from, name, listing, FROM_NOW_ON % way))
        # The way out for this start: it starts, and the list is kept.
        node.start(["-nowallet"])
        node.wait_until_ready()
        with open(os.path.join(node.netdir, "settings.json")) as f:
            self.assertIn('"w2"', f.read())
        # A load over RPC, or a restore, is refused naming the wallet too.
        rpc = node.rpc()
        calls = [
            ("w2", "loadwallet", ("w2",)),
            ("w3", "loadwallet", ("w3",)),
            ("w4", "restorewallet", ("w4", backup)),
        ]
        for name, command, params in calls:
            with self.subTest(command=command, wallet=name):
                self.assert_rpc_error(rpc, -4, "Wallet loading failed. " + PRUNE + NEEDS % (name, needed, kept_from),
                                      command, *params)
        self.assertEqual(node.stop(), 0)
        # The way out from now on: with w2 taken out of the list while the
        # node is stopped, a plain start starts, without it.
        settings = os.path.join(node.netdir, "settings.json")
        with open(settings) as f:
            stored = json.load(f)
        stored["wallet"] = [entry for entry in stored["wallet"] if entry != "w2"]
        with open(settings, "w") as f:
            json.dump(stored, f)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("listwallets"), [])
        self.assertEqual(node.rpc().call("getblockcount"), CHAIN)
        self.assertEqual(node.stop(), 0)

    # ---- the three texts ----------------------------------------------------

    def held_at_block_file(self, node, stack_dir, number, first_left=False):
        """Starts the node with its first open of block file `number` after
        the start's held: start-up checks that every block file is there,
        and reads the first block file left to judge the key file by it
        (`first_left`); the next open is the first read of a block from it."""
        hold = Hold("open", os.path.join("blocks", "blk%05d.dat" % number), os.path.join(stack_dir, "blk"),
                    after=2 if first_left else 1)
        hold.start(node)
        return hold

    def started_call(self, call):
        """Starts `call` on a thread: the thread, and the outcome it fills in
        ("result", or "error" with the code and the message)."""
        outcome = {}

        def run():
            try:
                outcome["result"] = call()
            except RpcError as e:
                outcome["error"] = (e.code, e.message)

        worker = threading.Thread(target=run)
        worker.start()
        return worker, outcome

    def run_held(self, node, call, hold):
        """Runs `call` on a thread; once it is held, prunes most of the chain
        and lets it go on. The outcome of the call and the pruned height."""
        worker, outcome = self.started_call(call)
        hold.wait_held()
        rpc = node.rpc()
        pruned = rpc.call("pruneblockchain", CHAIN - 300)
        self.assertGreater(pruned, 20)
        hold.release()
        worker.join(timeout=600)
        self.assertFalse(worker.is_alive())
        return outcome, pruned

    def assert_one_read_line(self, node, first, last):
        lines = node.log_lines()
        self.assertEqual([line for line in lines if READ_ERROR in line], [])
        found = [ONE_LINE.search(line) for line in lines if ONE_LINE.search(line)]
        self.assertEqual([(int(m.group(1)), int(m.group(2))) for m in found], [(first, last)])

    def with_start_up_wallet(self):
        """An imported node, stopped, with the empty watch-only wallet "w" in
        its start-up list, so that a held start loads it."""
        node = self.imported_node()
        node.start()
        node.wait_until_ready()
        node.rpc().call("createwallet", "w", True, True, "", False, True, True)
        self.assertEqual(node.stop(), 0)
        return node

    def row_rescan_meets_a_prune(self, stack_dir):
        node = self.with_start_up_wallet()
        hold = self.held_at_block_file(node, stack_dir, 1)
        rpc = node.rpc()
        rpc.timeout = 600
        outcome, pruned = self.run_held(node, lambda: rpc.call("rescanblockchain", 0), hold)
        self.assertEqual(outcome.get("error", (None, ""))[0], -1, outcome)
        match = RESCAN_PRUNED.match(outcome["error"][1])
        self.assertIsNotNone(match, outcome)
        first, last, now = (int(g) for g in match.groups())
        self.assertEqual(now, rpc.call("getblockchaininfo")["pruneheight"] - 1)
        self.assertEqual(last, now)
        self.assertTrue(0 < first <= 20, first)
        self.assert_one_read_line(node, first, last)
        # Nothing is corrupted: a rescan above the pruned blocks works.
        self.assertEqual(rpc.call("rescanblockchain", now + 1), {"start_height": now + 1, "stop_height": CHAIN})
        self.assertEqual(node.stop(), 0)

    def aborted_import(self, node, rpc, hold):
        """A new watch-only wallet "w" imports a descriptor from timestamp 0;
        its scan is aborted while `hold` holds it. The import's error and
        the match of its abort text."""
        rpc.call("createwallet", "w", True, True)
        request = [{"desc": with_descriptor_checksum("raw(52)"), "timestamp": 0}]
        worker, outcome = self.started_call(lambda: node.rpc(timeout=600).call("importdescriptors", request))
        hold.wait_held()
        self.assertIs(rpc.call("abortrescan"), True)
        hold.release()
        worker.join(timeout=600)
        self.assertFalse(worker.is_alive())
        self.assertEqual(outcome.get("error", (None, ""))[0], -1, outcome)
        aborted = ABORTED.match(outcome["error"][1])
        self.assertIsNotNone(aborted, outcome)
        return outcome, aborted

    def row_a_failed_rescan_keeps_an_aborted_imports_record(self, stack_dir):
        node = self.imported_node()
        # The import's scan is held at its first read from block file 1 and
        # aborted there; the rescan after it is held at its first read from
        # block file 2, where the prune overlaps it.
        holds = [Hold("open", os.path.join("blocks", "blk%05d.dat" % number),
                      os.path.join(stack_dir, "blk%d" % number), after=1) for number in (1, 2)]
        start_with_holds(node, holds)
        rpc = node.rpc()
        rpc.timeout = 600
        outcome, aborted = self.aborted_import(node, rpc, holds[0])
        stopped = int(aborted.group(1))

        outcome, pruned = self.run_held(node, lambda: rpc.call("rescanblockchain", 0), holds[1])
        self.assertEqual(outcome.get("error", (None, ""))[0], -1, outcome)
        kept = KEPT_PRUNED.match(outcome["error"][1])
        self.assertIsNotNone(kept, outcome)
        first, last, now = (int(g) for g in RESCAN_PRUNED.match(kept.group(1)).groups())
        self.assertLess(stopped, first)
        # The record stays from the first block the rescan could not read
        # at or above the aborted import's record.
        self.assertEqual(int(kept.group(2)), first)
        self.assertTrue(any("[w] The wallet may lack transactions from block %d on; its best block stays at block %d. "
                            "Blocks it needs from there on were pruned: its next load is refused until the node is "
                            "restarted with -reindex." % (first, first - 1) in line for line in node.log_lines()))
        # The next load is refused, naming the wallet and the first block it
        # lacks (the one after the best block kept, before the record).
        rpc.call("unloadwallet", "w")
        kept_from = rpc.call("getblockchaininfo")["pruneheight"]
        self.assertEqual(kept_from, now + 1)
        self.assert_rpc_error(rpc, -4, "Wallet loading failed. " + PRUNE + NEEDS % ("w", first, kept_from),
                              "loadwallet", "w")
        self.assertEqual(node.stop(), 0)

    def row_an_abort_after_a_prune_names_the_reindex(self, stack_dir):
        # Pruned first; the import's scan, from block 0, is held at its first
        # read of the lowest block file left and aborted there: the blocks it
        # left unscanned start below the pruned ones, which no load or rescan
        # reads again, so the answer names -reindex rather than either.
        node = self.imported_node()
        node.start(["-nowallet"])
        node.wait_until_ready()
        self.assertGreater(node.rpc().call("pruneblockchain", CHAIN - 300), 0)
        self.assertEqual(node.stop(), 0)
        left = sorted(n for n in os.listdir(os.path.join(node.netdir, "blocks")) if re.fullmatch(r"blk\d{5}\.dat", n))
        hold = self.held_at_block_file(node, stack_dir, int(left[0][3:8]), first_left=True)
        rpc = node.rpc()
        rpc.timeout = 600
        outcome, aborted = self.aborted_import(node, rpc, hold)
        self.assertEqual(outcome["error"][1][aborted.end():],
                         "blocks it needs from there on were pruned, so its next load is refused until the node is "
                         "restarted with -reindex.")
        # The log says the same, not that a load rescans them.
        from_height = int(aborted.group(1))
        kept = [line for line in node.log_lines() if "[w] The wallet may lack transactions from block %d on" % from_height
                in line]
        self.assertEqual([line.endswith("Blocks it needs from there on were pruned: its next load is refused until the "
                                        "node is restarted with -reindex.") for line in kept], [True], kept)
        self.assertEqual(node.stop(), 0)

    def row_an_abort_after_meeting_pruned_blocks_names_them(self, stack_dir):
        # The rescan is held at its first read of block file 1 while most of
        # the chain is pruned, then at its first read of a block file above
        # the prune, where it is aborted: the answer names the blocks it met
        # pruned, which a rescan over them again cannot read either.
        node = self.with_start_up_wallet()
        holds = [Hold("open", os.path.join("blocks", "blk%05d.dat" % number),
                      os.path.join(stack_dir, "blk%d" % number), after=1) for number in (1, 40)]
        start_with_holds(node, holds)
        rpc = node.rpc()
        rpc.timeout = 600
        worker, outcome = self.started_call(lambda: node.rpc(timeout=600).call("rescanblockchain", 0))
        holds[0].wait_held()
        self.assertGreater(rpc.call("pruneblockchain", CHAIN - 300), 20)
        holds[0].release()
        holds[1].wait_held()
        self.assertIs(rpc.call("abortrescan"), True)
        holds[1].release()
        worker.join(timeout=600)
        self.assertFalse(worker.is_alive())
        self.assertEqual(outcome.get("error", (None, ""))[0], -1, outcome)
        match = ABORTED_PRUNED.match(outcome["error"][1])
        self.assertIsNotNone(match, outcome)
        first, last, now = (int(g) for g in match.groups())
        self.assertEqual(now, rpc.call("getblockchaininfo")["pruneheight"] - 1)
        self.assertEqual(last, now)
        self.assertTrue(0 < first <= 20, first)
        # The wallet was whole before the rescan and stays so: it loads again.
        rpc.call("unloadwallet", "w")
        self.assertEqual(rpc.call("loadwallet", "w")["name"], "w")
        self.assertEqual(node.stop(), 0)

    def row_load_scan_keeps_its_blocks_from_a_prune(self, stack_dir):
        def wallet(rpc):
            # Born before every block (a descriptor imported with timestamp
            # 0), so that its load scans them all: a wallet born now would
            # skip the chain's older blocks by their time.
            rpc.call("createwallet", "w", True, True, "", False, True, False)
            imported = rpc.call("importdescriptors", [{"desc": with_descriptor_checksum("raw(52)"), "timestamp": 0}])
            self.assertTrue(imported[0]["success"], imported)
            rpc.call("unloadwallet", "w")

        node = self.imported_node(wallet)
        hold = self.held_at_block_file(node, stack_dir, 1)
        rpc = node.rpc()
        rpc.timeout = 600
        # The load's own scan keeps the blocks it reads from pruning: a prune
        # asked while it runs removes none of them and names the wallet, and
        # the load completes.
        worker, outcome = self.started_call(lambda: rpc.call("loadwallet", "w"))
        hold.wait_held()
        self.assertEqual(node.rpc().call("pruneblockchain", CHAIN - 300), -1)
        hold.release()
        worker.join(timeout=600)
        self.assertFalse(worker.is_alive())
        self.assertEqual(outcome.get("result", {}).get("name"), "w", outcome)
        self.assertTrue(any("wallet w keeps the blocks from height" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)

    def row_started_without_prune(self, stack_dir):
        node = self.imported_node()
        node.start()
        node.wait_until_ready()
        self.assertGreater(node.rpc().call("pruneblockchain", CHAIN - 300), 0)
        self.assertEqual(node.stop(), 0)
        node.extra_args = [a for a in node.extra_args if a not in PRUNE_ARGS]
        for extra in ([], ["-reindex-chainstate"]):
            with self.subTest(args=extra):
                self.assertEqual(self.failed_start(node, extra), UNPRUNED)

    def row_import_reads_pruned_blocks(self, stack_dir):
        node = self.imported_node()
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        pruned = rpc.call("pruneblockchain", CHAIN - 300)
        rpc.call("createwallet", "w", True, True)
        result = rpc.call("importdescriptors", [{"desc": with_descriptor_checksum("raw(52)"), "timestamp": 0}])
        self.assertFalse(result[0]["success"], result)
        lines = node.log_lines()
        self.assertEqual([line for line in lines if READ_ERROR in line], [])
        found = [ONE_LINE.search(line) for line in lines if ONE_LINE.search(line)]
        self.assertEqual(len(found), 1, found)
        self.assertEqual(int(found[0].group(2)), pruned)
        self.assertEqual(node.stop(), 0)

    def test_texts_that_named_the_wrong_cause(self):
        rows = [
            ("rescanblockchain meets a prune", self.row_rescan_meets_a_prune),
            ("a load scan keeps its blocks from a prune", self.row_load_scan_keeps_its_blocks_from_a_prune),
            ("a failed rescan keeps an aborted import's record",
             self.row_a_failed_rescan_keeps_an_aborted_imports_record),
            ("an abort after a prune names the reindex", self.row_an_abort_after_a_prune_names_the_reindex),
            ("an abort after meeting pruned blocks names them",
             self.row_an_abort_after_meeting_pruned_blocks_names_them),
            ("a pruned node started without -prune", self.row_started_without_prune),
            ("an import reads pruned blocks", self.row_import_reads_pruned_blocks),
        ]
        for title, row in rows:
            with self.subTest(row=title), tempfile.TemporaryDirectory() as stack_dir:
                row(stack_dir)


if __name__ == "__main__":
    unittest.main()
