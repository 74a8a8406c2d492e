"""What a pruned node tells a user about wallets, on real zarnockd processes
with real pruned block files (-prune=1 -fastprune, about ten padded blocks a
block file): a start-up wallet behind the pruned blocks is named with the
list that named it and the ways out; a pruned node started without -prune is told
of -reindex alone; reading pruned blocks in a scan logs one line for the
scan, not an error per block."""

import os
import re
import tempfile
import unittest

from framework.testcase import NodeTestCase
from prune_rpc_test import PRUNE_ARGS, padded_chain
from framework.mining import with_descriptor_checksum

CHAIN = 500
BEHIND = ("Error: Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the "
          "whole blockchain again in case of a pruned node)\n"
          "Wallet \"%s\" %s, and it needs blocks this node has pruned. Start with -nowallet to start without "
          "wallets this time, or with -reindex to download the blocks again and load it.\n")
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
            rpc.call("unloadwallet", "w3")

        node = self.imported_node(wallets)
        node.start(["-nowallet"])
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertGreater(rpc.call("pruneblockchain", CHAIN - 300), 0)
        self.assertEqual(node.stop(), 0)

        # w2 named twice is warned of first, as before.
        twice = "Warning: Ignoring duplicate -wallet w2.\n"
        cases = [
            ([], "", "w2", "is in the start-up list of settings.json"),
            (["-wallet=w2"], twice, "w2", "is named by -wallet and in the start-up list of settings.json"),
            (["-wallet=w3", "-wallet=w2"], twice, "w3", "is named by -wallet"),
        ]
        for extra, warning, name, listing in cases:
            with self.subTest(args=extra):
                self.assertEqual(self.failed_start(node, extra), warning + BEHIND % (name, listing))
        # The way out for this start: it starts, and the list is kept.
        node.start(["-nowallet"])
        node.wait_until_ready()
        with open(os.path.join(node.netdir, "settings.json")) as f:
            self.assertIn('"w2"', f.read())
        self.assertEqual(node.stop(), 0)

    # ---- the three texts ----------------------------------------------------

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
            ("a pruned node started without -prune", self.row_started_without_prune),
            ("an import reads pruned blocks", self.row_import_reads_pruned_blocks),
        ]
        for title, row in rows:
            with self.subTest(row=title), tempfile.TemporaryDirectory() as stack_dir:
                row(stack_dir)


if __name__ == "__main__":
    unittest.main()
