"""An `importdescriptors` with timestamp 0 whose rescan cannot read every
block below the tip: what the wallet stores until the import answers says
that the blocks from the first one the rescan was to read were not scanned,
so that the next load never shows the short history as whole.

- On a pruned node, SIGKILL inside the import's rescan (held at its read of
  a block file in the middle of the blocks the node still has): the next
  `loadwallet` refuses as it does for any wallet behind pruned data.
- Beside a snapshot whose history is not validated yet, the import answers
  that it could not read blocks and to try again later; after a restart the
  load refuses, naming the height to wait for, and once the background
  validation has reached the base the load rescans and the wallet holds what
  a fresh import on a node with every block holds."""

import glob
import os
import signal
import unittest

from framework import io_fault
from framework import mining
from framework import snapshot_chain
from framework.node import RpcError
from framework.testcase import NodeTestCase
from prune_rpc_test import PRUNE_ARGS, padded_chain
from wallet_funding_test import WalletClient
from wallet_import_kill_test import CallToBeKilled

DESC = mining.with_descriptor_checksum("addr(%s)" % mining.P2WSH_TRUE_ADDRESS)
IMPORT = [{"desc": DESC, "timestamp": 0}]
PRUNED_REFUSAL = ("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download "
                  "the whole blockchain again in case of a pruned node)")
SNAPSHOT_REFUSAL = ("Error loading wallet. Wallet requires blocks to be downloaded, and software does not "
                    "currently support loading wallets while blocks are being downloaded out of order when using "
                    "assumeutxo snapshots. Wallet should be able to load successfully after node sync reaches "
                    "height %d")


def padded_paying_chain(count, pad=6000):
    """`count` recent blocks whose coinbases pay the anyone-can-spend witness
    script and carry `pad` bytes, so that a -fastprune block file holds
    about ten of them."""
    return padded_chain(count, pad, mining.P2WSH_TRUE)


class WalletImportUnscannedTest(NodeTestCase):
    def assert_load_refused(self, rpc, name, text):
        with self.assertRaises(RpcError) as ctx:
            rpc.call("loadwallet", name)
        self.assertEqual(ctx.exception.code, -4)
        self.assertIn(text, ctx.exception.message)

    def holdings(self, wallet_rpc):
        """What a watch-only wallet of the script shows: its coins and its
        transaction count."""
        coins = sorted((u["txid"], u["vout"]) for u in wallet_rpc.call("listunspent", 0))
        return coins, wallet_rpc.call("getwalletinfo")["txcount"]

    def test_a_kill_inside_an_imports_rescan_on_a_pruned_node_leaves_the_next_load_refused(self):
        blocks = padded_paying_chain(400)
        node = self.node_with_chain(blocks, PRUNE_ARGS)
        rpc = node.rpc()
        pruned = rpc.call("pruneblockchain", 150)
        self.assertGreater(pruned, 0)
        rpc.call("createwallet", "imp", True, True)
        self.assertEqual(node.stop(), 0)

        # A block file in the middle of those the node still has: start-up
        # opens it once (the check that every file is there), the rescan
        # next, and nothing else in between.
        files = sorted(os.path.basename(p) for p in glob.glob(os.path.join(node.netdir, "blocks", "blk*.dat")))
        self.assertGreater(len(files), 8, files)
        middle = files[len(files) // 2]
        hold = io_fault.Hold("open", "/blocks/" + middle, os.path.join(node.datadir, "scan_gate"), after=1)
        hold.start(node)
        rpc = node.rpc()
        rpc.call("loadwallet", "imp")
        call = CallToBeKilled(node, "importdescriptors", IMPORT)
        hold.wait_held()
        self.assertTrue(any("[imp] Rescan started from block" in line for line in node.log_lines()))
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
        call.join(60)
        self.assertIsNone(call.reply, "the import answered before the kill")

        node.start()
        node.wait_until_ready()
        self.assert_load_refused(node.rpc(), "imp", PRUNED_REFUSAL)
        self.assertNotIn("imp", node.rpc().call("listwallets"))

    def test_an_import_during_background_validation_is_completed_by_the_load_after_it(self):
        chain = snapshot_chain.snapshot_chain()
        source = self.node_with_chain(chain)
        source_rpc = source.rpc(timeout=120)
        dump = source_rpc.call("dumptxoutset", "utxo.dat", "latest")
        source_rpc.call("createwallet", "truth", True, True)
        truth = WalletClient(source.rpc(), "truth")
        self.assertTrue(truth.call("importdescriptors", IMPORT)[0]["success"])

        node = self.started_node()
        rpc = node.rpc(timeout=120)
        for block in chain:
            rpc.call("submitheader", block.serialize_header().hex())
        self.assertEqual(rpc.call("loadtxoutset", dump["path"])["base_height"], 299)
        rpc.call("createwallet", "imp", True, True)
        imp = WalletClient(node.rpc(), "imp")
        (answer,) = imp.call("importdescriptors", IMPORT)
        self.assertFalse(answer["success"])
        self.assertIn("try again later", answer["error"]["message"])
        self.assertEqual(node.stop(), 0)

        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        self.assert_load_refused(rpc, "imp", SNAPSHOT_REFUSAL % 299)

        rpc.call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % dump["base_hash"],
                          timeout=240)
        rpc.call("loadwallet", "imp")
        imp = WalletClient(node.rpc(), "imp")
        self.assertEqual(self.holdings(imp), self.holdings(truth))
        # And so after a restart, without another scan of the history.
        self.assertEqual(node.stop(), 0)
        node.start(["-wallet=imp"])
        node.wait_until_ready()
        imp = WalletClient(node.rpc(), "imp")
        self.assertEqual(self.holdings(imp), self.holdings(truth))


if __name__ == "__main__":
    unittest.main()
