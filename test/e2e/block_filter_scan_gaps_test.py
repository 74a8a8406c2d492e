"""scanblocks over heights whose filters it cannot read: while the basic
block filter index still syncs (its sync held at its first filter write by
the I/O fault library) and after its filter files were removed. The call
then fails and says why; it never answers a completed scan over blocks it
did not look at."""

import glob
import os
import unittest

from framework.io_fault import Hold
from framework.node import RpcError
from framework.testcase import NodeTestCase, recent_chain, wait_until

INDEXED = 60
# Blocks paying raw(52), then blocks paying raw(51), mined while the index
# is off.
MATCHING = 20
TAIL = 10
TIP = INDEXED + MATCHING + TAIL
NAME = "basic block filter index"


class BlockFilterScanGapsTest(NodeTestCase):
    def scan(self, rpc, script, start, stop):
        return rpc.call("scanblocks", "start", ["raw(%s)" % script], start, stop)

    def scan_error(self, rpc, script, start, stop):
        with self.assertRaises(RpcError) as ctx:
            self.scan(rpc, script, start, stop)
        return ctx.exception.code, ctx.exception.message

    def synced(self, rpc):
        return rpc.call("getindexinfo", NAME).get(NAME) == {"synced": True, "best_block_height": TIP}

    def node_with_unindexed_tail(self):
        """A node whose index holds heights 0 to INDEXED and whose chain
        goes on to TIP; stopped."""
        node, feed = self.node_with_feed(recent_chain(INDEXED))
        node.start(["-loadblock=" + feed, "-blockfilterindex"])
        node.wait_until_ready()
        rpc = node.rpc()
        wait_until(lambda: rpc.call("getindexinfo", NAME).get(NAME) ==
                   {"synced": True, "best_block_height": INDEXED}, what="index at %d" % INDEXED)
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.matching = rpc.call("generatetodescriptor", MATCHING, "raw(52)")
        rpc.call("generatetodescriptor", TAIL, "raw(51)")
        self.assertEqual(node.stop(), 0)
        return node

    def test_scans_while_the_index_syncs(self):
        node = self.node_with_unindexed_tail()
        hold = Hold("open", "fltr00000.dat", os.path.join(node.datadir, "filter-write"))
        node.extra_args.append("-blockfilterindex")
        hold.start(node)
        hold.wait_held()
        rpc = node.rpc()
        self.assertEqual(rpc.call("getindexinfo", NAME)[NAME], {"synced": False, "best_block_height": INDEXED})
        syncing = (-32603, "Unable to get data because %s is still syncing. Current height: %d" % (NAME, INDEXED))
        # {script, start, stop, what the call gives}: a range reaching past
        # the index's height fails with its height; one below it is scanned.
        cases = [
            ("52", 0, TIP, syncing),
            ("52", INDEXED + 1, TIP, syncing),
            ("51", 0, INDEXED + 1, syncing),
            ("52", TIP, TIP, syncing),
            ("52", 0, INDEXED, {"from_height": 0, "to_height": INDEXED, "relevant_blocks": [], "completed": True}),
            ("51", 50, INDEXED, {"from_height": 50, "to_height": INDEXED,
                                 "relevant_blocks": [rpc.call("getblockhash", h) for h in range(50, INDEXED + 1)],
                                 "completed": True}),
        ]
        for script, start, stop, want in cases:
            with self.subTest(script=script, start=start, stop=stop):
                if isinstance(want, tuple):
                    self.assertEqual(self.scan_error(rpc, script, start, stop), want)
                else:
                    self.assertEqual(self.scan(rpc, script, start, stop), want)

        # Once the index has caught up the same scan finds the blocks.
        hold.release()
        wait_until(lambda: self.synced(rpc), what="index at the tip")
        self.assertEqual(self.scan(rpc, "52", 0, TIP),
                         {"from_height": 0, "to_height": TIP, "relevant_blocks": self.matching, "completed": True})
        self.assertEqual(node.stop(), 0)

    def test_scans_with_the_filter_files_removed_or_cut(self):
        # The files are moved away while the node runs (a start without them
        # is refused, naming the first): the scan names the missing file.
        # Put back and cut short, they are damaged: the scan says so.
        node = self.node_with_unindexed_tail()
        node.start(["-blockfilterindex"])
        node.wait_until_ready()
        rpc = node.rpc()
        wait_until(lambda: self.synced(rpc), what="index at the tip")
        self.assertEqual(self.scan(rpc, "52", 0, TIP)["relevant_blocks"], self.matching)

        folder = os.path.join(node.netdir, "indexes", "blockfilter", "basic")
        removed = glob.glob(os.path.join(folder, "fltr*.dat"))
        self.assertTrue(removed)
        aside = os.path.join(node.datadir, "aside")
        os.mkdir(aside)
        for path in removed:
            os.rename(path, os.path.join(aside, os.path.basename(path)))
        first = os.path.join(folder, "fltr00000.dat")
        for start, stop in [(0, TIP), (INDEXED + 1, TIP), (TIP, TIP)]:
            with self.subTest(start=start, stop=stop, files="moved away"):
                self.assertEqual(self.scan_error(rpc, "52", start, stop), (
                    -1, "Unable to read the block filters of heights %d to %d from %s: its folder '%s' lacks "
                        "'fltr00000.dat', which the index records. Put it back at '%s'; the filters are read from "
                        "it again then" % (start, stop, NAME, folder, first)))
        for path in removed:
            os.rename(os.path.join(aside, os.path.basename(path)), path)
            os.truncate(path, 0)
        for start, stop in [(0, TIP), (INDEXED + 1, TIP), (TIP, TIP)]:
            with self.subTest(start=start, stop=stop, files="cut short"):
                self.assertEqual(self.scan_error(rpc, "52", start, stop), (
                    -1, "Unable to read the block filters of heights %d to %d from %s; its files may be damaged "
                        "or removed. Restart with -reindex to rebuild it, or remove the folder %s and restart to "
                        "rebuild this index alone." % (start, stop, NAME, folder)))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
