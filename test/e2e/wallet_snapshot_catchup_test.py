"""A wallet loaded before `loadtxoutset` (one created blank at genesis, which
needs none of the blocks below the base and so stays loaded) is caught up
once the background validation has given the node those blocks, also when
that validation ends with the node still at the base and no block past it.
Then a timestamp-0 import, the next block and a restart each leave it
holding what the source node's wallet of the same descriptor holds: that
node never used a snapshot. Each case runs on a node in prune mode and on
one that is not. In prune mode, the blocks a failed import during the
validation left for the catch-up are kept from pruning until it has read
them; one that also met pruned blocks leaves its record of unscanned blocks
for the next load, which is refused rather than loading a short history.
The catch-up is the node's own scan: abortrescan does not stop it, and the
commands refused while it runs say to wait for it."""

import os
import tempfile
import threading
import unittest

from framework import mining
from framework import messages as m
from framework import snapshot_chain
from framework.io_fault import Hold
from framework.rpc import outcome as rpc_outcome
from framework.testcase import NodeTestCase, wait_until
from wallet_funding_test import WalletClient

CHAIN = snapshot_chain.snapshot_chain()
BASE = len(CHAIN)
PRUNE_ARGS = ["-prune=1", "-fastprune"]
# Enough blocks past the base that a manual prune leaving the last 288 could
# remove whole block files of them (a file of the fast prune mode holds a
# few hundred such blocks), and, once the history is validated, every file
# below the base.
PAST_BASE_FOR_PRUNING = 700
MIN_BLOCKS_TO_KEEP = 288
DESC = mining.with_descriptor_checksum("addr(%s)" % mining.P2WSH_TRUE_ADDRESS)
IMPORT = [{"desc": DESC, "timestamp": 0}]
# The refusal of a command while the node's own catch-up holds the wallet.
WAIT_FOR_CATCH_UP = ("Wallet \"early\" is currently catching up on blocks it has not scanned yet, a scan the node "
                     "started itself that abortrescan does not stop. Wait until it has finished (getwalletinfo "
                     "shows \"scanning\": false).")
# Blocks past the base go to block files of their own: the one past the base
# is alone in this one. Its storing opens the file four times, the failed
# import's read of it once and the flush at the validation's end twice; the
# next open is the catch-up's read of it, its last block.
PAST_BASE_FILE = os.path.join("blocks", "blk00001.dat")
OPENS_BEFORE_CATCH_UP_READ = 7


def holdings(wallet):
    """What a watch-only wallet of the script shows, its position with it."""
    coins = sorted((u["txid"], u["vout"]) for u in wallet.call("listunspent", 0))
    txids = sorted(t["txid"] for t in wallet.call("listtransactions", "*", 100000, 0, True))
    info = wallet.call("getwalletinfo")
    mine = wallet.call("getbalances")["mine"]
    return {"coins": coins, "txids": txids, "txcount": info["txcount"], "trusted": mine["trusted"],
            "immature": mine["immature"], "lastprocessedblock": info["lastprocessedblock"]}


class WalletSnapshotCatchUpTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.node_with_chain(CHAIN, ["-listen=1"])
        source_rpc = self.source.rpc(timeout=120)
        with open(source_rpc.call("dumptxoutset", "utxo.dat", "latest")["path"], "rb") as f:
            self.snapshot = f.read()
        source_rpc.call("createwallet", "truth", True, True)
        self.truth = WalletClient(self.source.rpc(), "truth")
        self.assertTrue(self.truth.call("importdescriptors", IMPORT)[0]["success"])

    def snapshot_beside_early(self, pruned, extra_args=(), hold=None):
        """A node with the wallet "early" created blank at genesis and the
        snapshot loaded beside it, before the node meets the source; with
        `hold`, started with it armed."""
        args = (PRUNE_ARGS if pruned else []) + list(extra_args)
        if hold:
            node = self.new_node(args)
            hold.start(node)
        else:
            node = self.started_node(args)
        rpc = node.rpc(timeout=120)
        rpc.call("createwallet", "early", True, True)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(self.snapshot)
        self.assertEqual(rpc.call("loadtxoutset", path)["base_height"], BASE)
        return node, rpc

    def validated_at_base(self, pruned):
        """A node with the wallet "early" created blank at genesis, the
        snapshot loaded beside it and its history validated from the source,
        which is still at the base: no block past it."""
        node, rpc = self.snapshot_beside_early(pruned)
        self.assertEqual(rpc.call("listwallets"), ["early"])
        base_hash = m.hash_to_hex(CHAIN[-1].hash())
        rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % base_hash, timeout=240)
        self.assertEqual(rpc.call("getbestblockhash"), base_hash)
        early = WalletClient(rpc, "early")
        # The wallet moves from genesis to the base once the blocks between
        # are there (nothing in them concerns it before the import).
        wait_until(lambda: early.call("getwalletinfo")["lastprocessedblock"]["height"] == BASE, timeout=120,
                   what="the wallet at the snapshot base")
        return node, early

    def loaded_one_past_the_base(self, pruned, hold=None):
        """A node with the wallet "early" created blank at genesis, the
        snapshot loaded beside it and one block past the base mined at the
        source and given to the node, which has not yet met the source: the
        blocks below the base have no data, and the wallet (born after every
        block) takes the new one as its position. With `hold`, the node was
        started with it armed."""
        node, rpc = self.snapshot_beside_early(pruned, hold=hold)
        source_rpc = self.source.rpc(timeout=120)
        (block_hash,) = source_rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)
        self.assertIsNone(rpc.call("submitblock", source_rpc.call("getblock", block_hash, 0)))
        rpc.call("syncwithvalidationinterfacequeue")
        early = WalletClient(rpc, "early")
        self.assertEqual(early.call("getwalletinfo")["lastprocessedblock"]["hash"], block_hash)
        return node, early

    def pruned_snapshot_node_far_past_the_base(self):
        """A pruned node with "early" beside the snapshot and the blocks
        PAST_BASE_FOR_PRUNING past the base, given before it meets the
        source (so the blocks below the base have no data yet); the node,
        its RPC client and the hashes of the blocks past the base."""
        node, rpc = self.snapshot_beside_early(pruned=True, extra_args=["-debug=prune"])
        source_rpc = self.source.rpc(timeout=300)
        hashes = source_rpc.call("generatetoaddress", PAST_BASE_FOR_PRUNING, mining.P2WSH_TRUE_ADDRESS)
        for block_hash in hashes:
            self.assertIsNone(rpc.call("submitblock", source_rpc.call("getblock", block_hash, 0)))
        rpc.call("syncwithvalidationinterfacequeue")
        source_rpc.call("syncwithvalidationinterfacequeue")
        return node, rpc, hashes

    def validate_and_prune_as_catch_up_begins(self, node, rpc, early, target, first, tip):
        """Lets the node meet the source and validate the history, asks for
        a prune up to `target` right at the validation's end, and waits for
        the catch-up of "early" from block `first` to `tip` to end."""
        rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
        node.wait_for_log("has been fully validated", timeout=240)
        rpc.call("pruneblockchain", target)
        node.wait_for_log("[early] Scanning blocks %d to %d, which an earlier scan could not read" % (first, tip),
                          timeout=240)
        rpc.call("syncwithvalidationinterfacequeue")
        wait_until(lambda: not early.call("getwalletinfo")["scanning"], timeout=240, what="the scan's end")

    def mine_one(self, node):
        """A block past the base paying the script, at the source; the
        node follows it."""
        source_rpc = self.source.rpc()
        source_rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)
        tip = source_rpc.call("getbestblockhash")
        rpc = node.rpc(timeout=120)
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=240, what="the source's tip")
        rpc.call("syncwithvalidationinterfacequeue")
        self.source.rpc().call("syncwithvalidationinterfacequeue")

    def assert_as_truth(self, wallet):
        self.assertEqual(holdings(wallet), holdings(self.truth))

    def run_case(self, pruned, variant):
        node, early = self.validated_at_base(pruned)
        if variant == "import":
            # The timestamp-0 import scans every block up to the tip.
            self.assertTrue(early.call("importdescriptors", IMPORT)[0]["success"])
            self.assert_as_truth(early)
            self.mine_one(node)
            self.assert_as_truth(early)
        elif variant == "block":
            # The next block follows the wallet's position.
            self.mine_one(node)
            self.assertEqual(early.call("getwalletinfo")["lastprocessedblock"]["hash"],
                             self.source.rpc().call("getbestblockhash"))
            self.assertTrue(early.call("importdescriptors", IMPORT)[0]["success"])
            self.assert_as_truth(early)
        else:
            # A restart that loads the wallet from the start-up list.
            self.assertEqual(node.stop(), 0)
            node.start(["-wallet=early"])
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)
            rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
            early = WalletClient(rpc, "early")
            self.assertEqual(early.call("getwalletinfo")["lastprocessedblock"]["height"], BASE)
            self.assertTrue(early.call("importdescriptors", IMPORT)[0]["success"])
            self.assert_as_truth(early)
            self.mine_one(node)
            self.assert_as_truth(early)

    def run_import_before_validation(self, pruned):
        node, early = self.loaded_one_past_the_base(pruned)
        (result,) = early.call("importdescriptors", IMPORT)
        self.assertFalse(result["success"])
        self.assertIn("This error is likely caused by an in-progress assumeutxo background sync",
                      result["error"]["message"])
        rpc = node.rpc(timeout=120)
        rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
        node.wait_for_log("has been fully validated", timeout=240)
        # The blocks the import could not read are scanned once they all
        # have data, before any of them could be pruned.
        node.wait_for_log("[early] Scanning blocks 0 to %d, which an earlier scan could not read" % (BASE + 1),
                          timeout=240)
        rpc.call("syncwithvalidationinterfacequeue")
        wait_until(lambda: not early.call("getwalletinfo")["scanning"], timeout=240, what="the scan's end")
        self.assert_as_truth(early)
        self.mine_one(node)
        self.assert_as_truth(early)

    def test_import_before_the_history_is_validated(self):
        self.run_import_before_validation(pruned=False)

    def test_import_before_the_history_is_validated_in_prune_mode(self):
        self.run_import_before_validation(pruned=True)

    def test_the_catch_up_after_the_validation_is_waited_for_not_aborted(self):
        # The scan of what a failed import left, once the validation has
        # given the blocks, is the node's own: no command waits for its
        # answer, so abortrescan does not stop it, and the commands refused
        # meanwhile say to wait for it.
        with tempfile.TemporaryDirectory() as stack_dir:
            hold = Hold("open", PAST_BASE_FILE, os.path.join(stack_dir, "scan"), after=OPENS_BEFORE_CATCH_UP_READ)
            node, early = self.loaded_one_past_the_base(pruned=True, hold=hold)
            (result,) = early.call("importdescriptors", IMPORT)
            self.assertFalse(result["success"])
            rpc = node.rpc(timeout=120)
            rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
            hold.wait_held()
            try:
                node.wait_for_log("[early] Scanning blocks 0 to %d, which an earlier scan could not read"
                                  % (BASE + 1), timeout=240)
                self.assertTrue(early.call("getwalletinfo")["scanning"])
                self.assertFalse(early.call("abortrescan"))
                for method, params in [("unloadwallet", ()), ("importdescriptors", (IMPORT,)),
                                       ("rescanblockchain", ())]:
                    with self.subTest(method=method):
                        self.assertEqual(early.outcome(method, *params), ("error", -4, WAIT_FOR_CATCH_UP))
            finally:
                hold.release()
            wait_until(lambda: not early.call("getwalletinfo")["scanning"], timeout=240, what="the scan's end")
        self.assertFalse(any("[early] Rescan aborted" in line for line in node.log_lines()))
        self.assertEqual(rpc.call("listwallets"), ["early"])
        self.assert_as_truth(early)

    def test_a_catch_up_that_finds_a_command_scanning_runs_after_it(self):
        # A rescanblockchain still running when the validation ends holds
        # the wallet's rescan as the node's catch-up comes: the catch-up
        # waits for it and runs once it has answered, with no reload.
        with tempfile.TemporaryDirectory() as stack_dir:
            # The rescan's read of the block past the base is the next open
            # after the block's storing and the failed import's read.
            hold = Hold("open", PAST_BASE_FILE, os.path.join(stack_dir, "rescan"), after=5)
            node, early = self.loaded_one_past_the_base(pruned=True, hold=hold)
            (result,) = early.call("importdescriptors", IMPORT)
            self.assertFalse(result["success"])
            answers = []
            rescanning = WalletClient(node.rpc(timeout=300), "early")
            thread = threading.Thread(
                target=lambda: answers.append(rescanning.outcome("rescanblockchain", BASE + 1)))
            thread.start()
            try:
                hold.wait_held()
                rpc = node.rpc(timeout=120)
                rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
                node.wait_for_log("has been fully validated", timeout=240)
                node.wait_for_log("[early] Another scan holds the wallet; its catch-up runs once that scan has "
                                  "ended.", timeout=120)
            finally:
                hold.release()
                thread.join()
            self.assertEqual(answers, [("ok", {"start_height": BASE + 1, "stop_height": BASE + 1})])
            node.wait_for_log("[early] Scanning blocks 0 to %d, which an earlier scan could not read"
                              % (BASE + 1), timeout=240)
            rpc.call("syncwithvalidationinterfacequeue")
            wait_until(lambda: not early.call("getwalletinfo")["scanning"], timeout=240, what="the scan's end")
        self.assertEqual(rpc.call("listwallets"), ["early"])
        self.assert_as_truth(early)

    def test_blocks_a_failed_import_left_are_kept_from_pruning(self):
        # Many blocks past the base, given to the node before it meets the
        # source: the blocks below the base have no data yet.
        node, rpc, hashes = self.pruned_snapshot_node_far_past_the_base()
        tip = BASE + PAST_BASE_FOR_PRUNING
        early = WalletClient(rpc, "early")
        (result,) = early.call("importdescriptors", IMPORT)
        self.assertFalse(result["success"])

        # The validation has not ended (the node has not met the source):
        # a prune leaving the last blocks keeps every block the catch-up is
        # to read, those past the base with them, and says which holder
        # keeps them.
        target = tip - MIN_BLOCKS_TO_KEEP
        # (The blocks up to the base, without data yet, count as pruned.)
        self.assertEqual(rpc.call("pruneblockchain", target), BASE)
        self.assertEqual(rpc.call("getblock", hashes[0], 1)["height"], BASE + 1)
        node.wait_for_log("wallet early keeps the blocks from height 0 from pruning")
        node.wait_for_log("Pruning up to height %d was asked; wallet early keeps the blocks from height 0 on "
                          "until it has read them" % target)

        # Right at the end of the validation, as the catch-up begins: the
        # hold keeps every block the catch-up has still to read.
        self.validate_and_prune_as_catch_up_begins(node, rpc, early, target, first=0, tip=tip)
        self.assertFalse(any("their data was pruned" in line for line in node.log_lines()))
        self.assert_as_truth(early)

        # Scanned: the hold is gone, and the blocks below the base are
        # pruned as asked.
        node.wait_for_log("wallet early no longer keeps blocks from pruning")
        self.assertGreater(rpc.call("pruneblockchain", target), BASE)
        self.mine_one(node)
        self.assert_as_truth(early)

    def test_an_import_aborted_during_the_validation_is_completed_after_it(self):
        # An import whose scan skips the blocks below the base (no data yet)
        # and is then aborted by the user: what it skipped is kept from
        # pruning and scanned once the validation has given the blocks.
        node, rpc, hashes = self.pruned_snapshot_node_far_past_the_base()
        tip = BASE + PAST_BASE_FOR_PRUNING
        early = WalletClient(node.rpc(timeout=240), "early")
        outcome = []
        thread = threading.Thread(target=lambda: outcome.append(early.outcome("importdescriptors", IMPORT)),
                                  daemon=True)
        thread.start()
        # Aborted while the scan runs, once it is past the first blocks
        # below the base, which it skips.
        aborter = WalletClient(node.rpc(timeout=60), "early")

        def scan_progress():
            scanning = aborter.call("getwalletinfo")["scanning"]
            return scanning["progress"] if scanning else 0

        while thread.is_alive() and scan_progress() < 0.05:
            pass
        while thread.is_alive() and not aborter.call("abortrescan"):
            pass
        thread.join(240)
        self.assertFalse(thread.is_alive(), "the import's answer")
        if outcome[0][:2] != ("error", -1) or not outcome[0][2].startswith("Rescan aborted by user."):
            self.skipTest("the import's scan ended before it could be aborted: %r" % (outcome[0],))
        stopped_at = [int(line.split("Rescan aborted at block ")[1].split(".")[0])
                      for line in node.log_lines() if "[early] Rescan aborted at block " in line]
        if stopped_at[-1] <= 1:
            self.skipTest("the abort came before the scan had skipped a block")
        node.wait_for_log("[early] The wallet may lack transactions from block 1 on")
        # The answer names the first block the scan skipped, far below
        # where it stopped, and what completes the history: a rescan command
        # cannot read those blocks while the history is validated, so the
        # answer names the scan after the validation rather than one.
        self.assertEqual(outcome[0][2], "Rescan aborted by user. The wallet may lack transactions from block 1 on: "
                         "it rescans from there once the node has validated its history in the background (or, "
                         "when it is not loaded then, at its next load).")

        # The blocks below the base count as pruned; none past it goes.
        target = tip - MIN_BLOCKS_TO_KEEP
        self.assertEqual(rpc.call("pruneblockchain", target), BASE)
        self.assertEqual(rpc.call("getblock", hashes[0], 1)["height"], BASE + 1)

        self.validate_and_prune_as_catch_up_begins(node, rpc, early, target, first=1, tip=tip)
        self.assert_as_truth(early)

    def test_an_import_over_blocks_pruned_during_the_validation_holds_none(self):
        # A prune during the validation, with nothing held, removes blocks
        # past the base; a timestamp-0 import then cannot read those, nor
        # the blocks below the base (not downloaded yet). The pruned ones
        # never come back: the record is not kept for a scan of the
        # wallet's own, and no block is held for one, during the
        # validation or after it.
        node, rpc, hashes = self.pruned_snapshot_node_far_past_the_base()
        tip = BASE + PAST_BASE_FOR_PRUNING
        target = tip - MIN_BLOCKS_TO_KEEP
        pruned_to = rpc.call("pruneblockchain", target)
        self.assertGreater(pruned_to, BASE)
        early = WalletClient(rpc, "early")
        (result,) = early.call("importdescriptors", IMPORT)
        self.assertFalse(result["success"])
        self.assertIn("This error could be caused by pruning", result["error"]["message"])
        # The import's record of unscanned blocks stays for the next load,
        # from the first block it could not read (not downloaded yet): the
        # answer says what follows.
        self.assertTrue(result["error"]["message"].endswith(
            " The wallet may lack transactions from block 1 on: blocks it needs from there on were pruned, so its "
            "next load is refused until the node is restarted with -reindex."), result)
        node.wait_for_log("[early] Rescan could not read blocks 1 to %d: blocks 1 to %d are not downloaded yet "
                          "and %d to %d were pruned" % (pruned_to, BASE, BASE + 1, pruned_to))
        self.assertFalse(any("wallet early keeps the blocks" in line for line in node.log_lines()))

        rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
        node.wait_for_log("has been fully validated", timeout=240)
        rpc.call("syncwithvalidationinterfacequeue")
        wait_until(lambda: not early.call("getwalletinfo")["scanning"], timeout=240, what="no scan running")
        # The blocks below the base, downloaded by the validation, are
        # pruned as asked: nothing keeps them.
        rpc.call("pruneblockchain", target)
        self.assertEqual(rpc_outcome(lambda: rpc.call("getblock", m.hash_to_hex(CHAIN[0].hash()), 0)),
                         ("error", -1, "Block not available (pruned data)"))
        self.assertFalse(any("wallet early keeps the blocks" in line for line in node.log_lines()))
        # Nothing scanned the blocks below the base that the validation
        # brought: the next load is refused, naming the wallet and the
        # first block it lacks, rather than loading a short history.
        rpc.call("unloadwallet", "early")
        kept_from = rpc.call("getblockchaininfo")["pruneheight"]
        self.assertEqual(rpc_outcome(lambda: rpc.call("loadwallet", "early")),
                         ("error", -4, "Wallet loading failed. Prune: last wallet synchronisation goes beyond pruned "
                          "data. You need to -reindex (download the whole blockchain again in case of a pruned "
                          "node). Wallet \"early\" needs block 1, which this node has pruned (it keeps the blocks "
                          "from height %d on)." % kept_from))

    def test_import_after_the_history_ends_at_the_base(self):
        self.run_case(pruned=False, variant="import")

    def test_import_after_the_history_ends_at_the_base_in_prune_mode(self):
        self.run_case(pruned=True, variant="import")

    def test_next_block_after_the_history_ends_at_the_base(self):
        self.run_case(pruned=False, variant="block")

    def test_next_block_after_the_history_ends_at_the_base_in_prune_mode(self):
        self.run_case(pruned=True, variant="block")

    def test_restart_after_the_history_ends_at_the_base(self):
        self.run_case(pruned=False, variant="restart")

    def test_restart_after_the_history_ends_at_the_base_in_prune_mode(self):
        self.run_case(pruned=True, variant="restart")


if __name__ == "__main__":
    unittest.main()
