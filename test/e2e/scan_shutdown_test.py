"""SIGTERM while a UTXO set scan over a million outputs, a block filter
scan and a recycle index check are all running: each ends with -9 and the
node exits cleanly within 30 seconds (stretched on a busy machine)."""

import signal
import time
import unittest

from block_filter_rpc_test import SLOW_OBJECTS, ScanBlocksInThread
from framework import scanchain
from framework.deadline import busy_scaled, scaled
from mining_rpc_test import MiningTestCase
from recycle_index_check_test import RECYCLE, CheckInThread
from scan_utxo_test import MARK_SCRIPT, ScanInThread, wide_chain


class ScanShutdownTest(MiningTestCase):
    def test_sigterm_ends_every_running_scan(self):
        node = self.started_node(RECYCLE + ["-blockfilterindex"])
        rpc = node.rpc()
        rpc.timeout = 900
        wide_chain(rpc, scanchain.Funding(rpc, 101), 500, 2000)
        scans = [ScanInThread(node, [scanchain.raw_desc(MARK_SCRIPT)]), ScanBlocksInThread(node, SLOW_OBJECTS),
                 CheckInThread(node)]
        for method in ("scantxoutset", "scanblocks", "checkrecycleindex"):
            while rpc.call(method, "status") is None:
                pass
        started = time.monotonic()
        node.send_signal(signal.SIGTERM)
        for scan in scans:
            scan.join()
            self.assertIsNone(scan.reply)
            self.assertEqual((scan.error.code, scan.error.message), (-9, "Shutting down"))
        # The -9 replies show that the scans were cut short; the exit takes
        # about six seconds at a load of two and a half per core.
        self.assertEqual(node.wait_for_exit(scaled(300)), 0)
        self.assertLess(time.monotonic() - started, busy_scaled(30))


if __name__ == "__main__":
    unittest.main()
