"""Wallets loaded when a UTXO snapshot is to be activated. The wallets of the
new chain are given its blocks from the snapshot base on only; the blocks
below it reach the chainstate that validates them in the background and no
wallet. So `loadtxoutset` refuses while a loaded wallet still needs blocks up
to the base, naming each such wallet and the way out: unload it, load the
snapshot, and load it again once the blocks below the base are validated in
the background. A wallet that needs none of those blocks (one created now,
born after them) stays loaded and is not named.

The chain is the recipe behind the node's known snapshots (its coinbases pay
the anyone-can-spend witness script); the wallets watch that script: one
imported at genesis with timestamp 0, one restored from a backup taken at
height 150. Each case runs on a node in prune mode and on one that is not,
with the refusal in the same process or after a restart, and with a kill
after a block past the base; in every case the wallets, loaded again after
the background validation, hold what a wallet on a node with every block
holds."""

import os
import shutil
import signal
import tempfile
import threading
import unittest

from framework import io_fault, mining
from framework import messages as m
from framework import snapshot_chain
from framework.io_fault import Hold
from framework.node import RpcError
from framework.testcase import NodeTestCase, wait_until
from wallet_funding_test import WalletClient

CHAIN = snapshot_chain.snapshot_chain()
BASE = len(CHAIN)
PRUNE_ARGS = ["-prune=1", "-fastprune"]
DESC = mining.with_descriptor_checksum("addr(%s)" % mining.P2WSH_TRUE_ADDRESS)
IMPORT = [{"desc": DESC, "timestamp": 0}]
REFUSAL = ("Unable to load UTXO snapshot: the wallets \"pre\", \"prebk\" need blocks up to the snapshot base "
           "(height %d), which a loaded wallet is not given while the node validates them in the background. "
           "Unload these wallets (unloadwallet), load the snapshot, and load them again once the node has "
           "validated the blocks below the snapshot's base in the background (getchainstates then shows the "
           "snapshot's chainstate as \"validated\": true)%s. (%s)")
ONE_REFUSAL = ("Unable to load UTXO snapshot: the wallet \"pre\" needs blocks up to the snapshot base "
               "(height %d), which a loaded wallet is not given while the node validates them in the background. "
               "Unload the wallet (unloadwallet), load the snapshot, and load it again once the node has "
               "validated the blocks below the snapshot's base in the background (getchainstates then shows "
               "the snapshot's chainstate as \"validated\": true)%s. (%s)")
LOAD_REFUSAL = "Wallet should be able to load successfully after node sync reaches height"
# The load refusal of a wallet that needs blocks below the base once the tip
# is past it: no height is left to reach, only the background validation.
PAST_BASE_REFUSAL = ("Wallet \"%s\" needs blocks below the snapshot's base, which the node is still validating in "
                     "the background: it can be loaded once that background validation has finished "
                     "(getchainstates then shows the snapshot's chainstate as \"validated\": true)")
PAST_BASE_PRUNING = ("This node prunes and keeps no blocks for a wallet that is not loaded: if it prunes blocks a "
                     "wallet needs before that wallet is loaded again, loading it will need -reindex, so load it as "
                     "soon as that background validation has finished.")
# What a text that sends the user to leave a wallet unloaded adds on a node
# that prunes (the refusals above give it without its last full stop).
UNLOADED_PRUNING = ("This node prunes and keeps no blocks for a wallet that is not loaded: if it prunes blocks a "
                    "wallet needs before that wallet is loaded again, loading it will need -reindex, so load it as "
                    "soon as the node sync reaches that height.")


def refusal_pruning(pruned):
    """The snapshot refusals' end on a node in prune mode, and on one that is not."""
    return ". " + PAST_BASE_PRUNING[:-1] if pruned else ""


def holdings(wallet):
    """What a watch-only wallet of the script shows."""
    coins = sorted((u["txid"], u["vout"]) for u in wallet.call("listunspent", 0))
    mine = wallet.call("getbalances")["mine"]
    return coins, wallet.call("getwalletinfo")["txcount"], mine["trusted"], mine["immature"]


class WalletSnapshotTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.node_with_chain(CHAIN, ["-listen=1"])
        source_rpc = self.source.rpc(timeout=120)
        with open(source_rpc.call("dumptxoutset", "utxo.dat", "latest")["path"], "rb") as f:
            self.snapshot = f.read()
        source_rpc.call("createwallet", "truth", True, True)
        self.truth = WalletClient(self.source.rpc(), "truth")
        self.assertTrue(self.truth.call("importdescriptors", IMPORT)[0]["success"])
        # The backup of the same watch-only wallet at height 150.
        early = self.node_with_chain(CHAIN[:150])
        early_rpc = early.rpc()
        early_rpc.call("createwallet", "bk", True, True)
        self.assertTrue(WalletClient(early_rpc, "bk").call("importdescriptors", IMPORT)[0]["success"])
        # In a folder of neither node: the top of a node's data directory is
        # that node's, where another node's backups write nothing.
        backups = tempfile.mkdtemp(prefix="zarnock_e2e_backups_")
        self.addCleanup(shutil.rmtree, backups, True)
        self.backup = os.path.join(backups, "bk150.dat")
        WalletClient(early_rpc, "bk").call("backupwallet", self.backup)
        self.assertEqual(early.stop(), 0)

    def node_with_wallets(self, pruned):
        """A node at genesis with the two wallets of the script and one
        created normally, the recipe's headers and the snapshot file."""
        node = self.started_node(PRUNE_ARGS if pruned else [])
        rpc = node.rpc(timeout=120)
        rpc.call("createwallet", "pre", True, True)
        self.assertTrue(WalletClient(rpc, "pre").call("importdescriptors", IMPORT)[0]["success"])
        rpc.call("restorewallet", "prebk", self.backup)
        rpc.call("createwallet", "fresh")
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(self.snapshot)
        return node, path

    def assert_refused(self, rpc, path, pruned):
        # The wallets load again only once the blocks below the base are
        # validated in the background, whatever height the tip reaches.
        self.assert_rpc_error(rpc, -4, REFUSAL % (BASE, refusal_pruning(pruned), path), "loadtxoutset", path)
        # Nothing was activated: the node is still at genesis on one chainstate.
        self.assertEqual(rpc.call("getblockcount"), 0)
        self.assertNotIn("backgroundvalidation", rpc.call("getblockchaininfo"))

    def run_case(self, pruned, variant):
        node, path = self.node_with_wallets(pruned)
        rpc = node.rpc(timeout=120)
        self.assert_refused(rpc, path, pruned)
        if variant == "restart":
            self.assertEqual(node.stop(), 0)
            node.start(["-wallet=pre", "-wallet=prebk", "-wallet=fresh"])
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)
            self.assert_refused(rpc, path, pruned)

        # The way out the refusal names; the wallet born after the blocks
        # stays loaded.
        for name in ("pre", "prebk"):
            rpc.call("unloadwallet", name)
        self.assertEqual(rpc.call("loadtxoutset", path)["base_height"], BASE)
        self.assertEqual(rpc.call("listwallets"), ["fresh"])
        if variant == "restart":
            # With the tip at the base, a start-up wallet that needs the
            # blocks below it stops the start: the error names it, where it
            # was listed, that the background validation it waits for goes
            # on only while the node runs, and the way out.
            self.assertEqual(node.stop(), 0)
            node.start(["-wallet=pre"])
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn("%s %d%s\nWallet \"pre\" is named by -wallet, and it needs blocks this node is still "
                          "validating in the background, which goes on only while the node runs. Start with -nowallet "
                          "to start without wallets this time (or, to start without it from now on, start without "
                          "-wallet=pre), wait until that background validation has reached height %d and finished "
                          "(getchainstates then shows the snapshot's chainstate as \"validated\": true), then load "
                          "the wallet with loadwallet \"pre\".\n"
                          % (LOAD_REFUSAL, BASE, ". " + UNLOADED_PRUNING if pruned else "", BASE), node.stderr())
            node.start(["-wallet=fresh"])
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)

        if variant == "kill":
            # A block past the base pays the script; the node takes it and
            # is killed. Before the history is validated, the load refuses.
            source_rpc = self.source.rpc()
            (block_hash,) = source_rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)
            self.assertIsNone(rpc.call("submitblock", source_rpc.call("getblock", block_hash, 0)))
            self.assertEqual(rpc.call("getblockcount"), source_rpc.call("getblockcount"))
            node.send_signal(signal.SIGKILL)
            self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
            node.start(["-wallet=fresh"])
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)
            # The tip is past the base: the load refusal names the wallet
            # and sends the user to the end of the background validation,
            # not to a height already reached; on a node that prunes, it
            # says that pruning keeps no block for the wallet while it is
            # unloaded, as the snapshot's refusal does.
            def below_base(name):
                return PAST_BASE_REFUSAL % name + (". " + PAST_BASE_PRUNING if pruned else "")
            for name in ("pre", "prebk"):
                with self.assertRaises(RpcError) as ctx:
                    rpc.call("loadwallet", name)
                self.assertTrue(ctx.exception.message.endswith(below_base(name)), ctx.exception.message)
                self.assertNotIn(LOAD_REFUSAL, ctx.exception.message)
            # Listed for start-up, such a wallet stops the start with an
            # error naming it, where it was listed and the way out.
            self.assertEqual(node.stop(), 0)
            node.start(["-wallet=pre"])
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn("%s\nWallet \"pre\" is named by -wallet, and it needs blocks this node is still "
                          "validating in the background, which goes on only while the node runs. Start with -nowallet "
                          "to start without wallets this time (or, to start without it from now on, start without "
                          "-wallet=pre), wait until that background validation has finished (getchainstates then "
                          "shows the snapshot's chainstate as \"validated\": true), then load the wallet with "
                          "loadwallet \"pre\".\n" % below_base("pre"),
                          node.stderr())
            self.assertEqual(node.stderr().count("This node prunes"), 1 if pruned else 0)
            node.start(["-wallet=fresh"])
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)

        base_hash = m.hash_to_hex(CHAIN[-1].hash())
        rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % base_hash, timeout=240)
        # The snapshot's base became the tip without an update line in the
        # log: the node's answer tells when it has the source's tip.
        tip = self.source.rpc().call("getbestblockhash")
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=240, what="the source's tip")
        rpc.call("syncwithvalidationinterfacequeue")
        for name in ("pre", "prebk"):
            rpc.call("loadwallet", name)
            with self.subTest(wallet=name):
                self.assertEqual(holdings(WalletClient(rpc, name)), holdings(self.truth))
        # The wallet born after the blocks was never named and pays nothing.
        # (Activation moves the tip to the base without a connected block,
        # so it follows the chain from the first block past the base.)
        fresh = WalletClient(rpc, "fresh").call("getwalletinfo")
        self.assertEqual(fresh["txcount"], 0)
        if variant == "kill":
            self.assertEqual(fresh["lastprocessedblock"]["hash"], tip)

    def test_a_wallet_born_after_every_block_loads_while_the_tip_is_the_base(self):
        """While the tip is the snapshot base, whose block the node does not
        have yet, a wallet born after every block needs no scan: its load,
        a restart that loads it, and a restore of its backup all take the
        tip as its position without reading the block."""
        node, path = self.node_with_wallets(pruned=False)
        rpc = node.rpc(timeout=120)
        fresh_backup = os.path.join(node.datadir, "fresh.bak")
        WalletClient(rpc, "fresh").call("backupwallet", fresh_backup)
        for name in ("pre", "prebk"):
            rpc.call("unloadwallet", name)
        self.assertEqual(rpc.call("loadtxoutset", path)["base_height"], BASE)
        base_hash = m.hash_to_hex(CHAIN[-1].hash())
        self.assertEqual(rpc.call("getbestblockhash"), base_hash)

        def at_base(name):
            info = WalletClient(rpc, name).call("getwalletinfo")
            self.assertEqual(info["lastprocessedblock"], {"hash": base_hash, "height": BASE})

        with self.subTest(way="loadwallet"):
            rpc.call("unloadwallet", "fresh")
            self.assertEqual(rpc.call("loadwallet", "fresh")["name"], "fresh")
            at_base("fresh")
        with self.subTest(way="restorewallet"):
            self.assertEqual(rpc.call("restorewallet", "freshbk", fresh_backup)["name"], "freshbk")
            at_base("freshbk")
        with self.subTest(way="restart"):
            self.assertEqual(node.stop(), 0)
            node.start(["-wallet=fresh"])
            node.wait_until_ready()
            rpc = node.rpc(timeout=120)
            self.assertIn("fresh", rpc.call("listwallets"))
            at_base("fresh")

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_load_past_its_snapshot_check_is_seen_by_loadtxoutset(self):
        """A wallet load that made its own snapshot check and is not yet
        among the loaded wallets (held while its catch-up scan reads the
        block it has not seen) keeps loadtxoutset waiting: once the load is done, the
        snapshot is refused naming the wallet, never activated beside it."""
        node = self.started_node(["-debug=rpc", "-checkblocks=0"])
        rpc = node.rpc(timeout=120)
        for block in CHAIN[:5]:
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        rpc.call("createwallet", "pre", True, True)
        self.assertTrue(WalletClient(rpc, "pre").call("importdescriptors", IMPORT)[0]["success"])
        rpc.call("unloadwallet", "pre")
        # One block the wallet has not seen: its load scans it.
        self.assertIsNone(rpc.call("submitblock", CHAIN[5].serialize().hex()))
        for block in CHAIN[6:]:
            rpc.call("submitheader", block.serialize_header().hex())
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(self.snapshot)
        self.assertEqual(node.stop(), 0)
        with tempfile.TemporaryDirectory() as stack_dir:
            # Start-up opens the block file three times: the check that its
            # key file reads it, the check that the file is there, and the
            # read of the one block it verifies (at the lowest level, which
            # reads nothing else). The next open is the load's scan reading
            # its first block.
            hold = Hold("open", os.path.join("blocks", "blk00000.dat"), os.path.join(stack_dir, "scan"), after=3)
            io_fault.start_with_holds(node, [hold], ["-debug=rpc", "-checkblocks=1", "-checklevel=0"])
            rpc = node.rpc(timeout=600)
            answers = {}

            def call(key, method, *args):
                try:
                    answers[key] = ("ok", node.rpc(timeout=600).call(method, *args))
                except RpcError as e:
                    answers[key] = ("error", e.message)

            load = threading.Thread(target=call, args=("load", "loadwallet", "pre"))
            load.start()
            hold.wait_held()
            snapshot = threading.Thread(target=call, args=("snapshot", "loadtxoutset", path))
            snapshot.start()
            # Either it waits for the load, or (the fault) it activated the
            # snapshot beside the load.
            def waiting_or_answered():
                with open(node.debug_log, encoding="utf-8", errors="replace") as log:
                    waiting = "loadtxoutset: waiting for the wallet loads running to be done" in log.read()
                return waiting or "snapshot" in answers

            wait_until(waiting_or_answered, timeout=240, what="loadtxoutset waiting or answered")
            hold.release()
            load.join(timeout=600)
            snapshot.join(timeout=600)
        self.assertEqual(answers["load"][0], "ok", answers)
        self.assertEqual(answers["snapshot"], ("error", ONE_REFUSAL % (BASE, "", path)))
        self.assertEqual(rpc.call("getblockcount"), 6)

    def test_a_wallet_loaded_before_the_snapshot_refuses_a_scan_of_the_blocks_it_was_not_given(self):
        """A wallet born after every block stays loaded beside the snapshot
        at its position before the base. While the node has not validated
        the blocks up to the base, an import that would need them (timestamp
        0, or "now", the time of the wallet's own position) is refused before
        anything is imported, and so is a rescan, instead of a success that
        scanned nothing and left the wallet short for good. After the sync a
        block past the base moves the wallet on, and the same import gives
        the whole history."""
        node = self.started_node([])
        rpc = node.rpc(timeout=120)
        rpc.call("createwallet", "early", True, True)
        early = WalletClient(rpc, "early")
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(self.snapshot)
        self.assertEqual(rpc.call("loadtxoutset", path)["base_height"], BASE)
        before = early.call("getwalletinfo")
        refused_import = ("Nothing was imported: the rescan needs blocks that the wallet has not been given yet. "
                          "This error is likely caused by an in-progress assumeutxo background sync. Check logs "
                          "or getchainstates RPC for assumeutxo background sync progress and try again later.")
        refused_rescan = ("Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background "
                          "sync. Check logs or getchainstates RPC for assumeutxo background sync progress and try "
                          "again later.")
        for timestamp in (0, "now"):
            with self.subTest(timestamp=timestamp):
                self.assert_rpc_error(early, -1, refused_import, "importdescriptors",
                                      [{"desc": DESC, "timestamp": timestamp}])
                self.assertEqual(early.call("listdescriptors")["descriptors"], [])
                self.assertEqual(early.call("getwalletinfo").get("birthtime"), before.get("birthtime"))
        for args in ((), (0,), (0, 0)):
            with self.subTest(rescan=args):
                self.assert_rpc_error(early, -1, refused_rescan, "rescanblockchain", *args)

        base_hash = m.hash_to_hex(CHAIN[-1].hash())
        rpc.call("addnode", "127.0.0.1:%d" % self.source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % base_hash, timeout=240)
        source_rpc = self.source.rpc()
        source_rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)
        tip = source_rpc.call("getbestblockhash")
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=240, what="the source's tip")
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(early.call("getwalletinfo")["lastprocessedblock"]["hash"], tip)
        self.assertTrue(early.call("importdescriptors", IMPORT)[0]["success"])
        self.assertEqual(holdings(early), holdings(self.truth))

    def run_cases(self, pruned):
        for variant in ("same process", "restart", "kill"):
            with self.subTest(pruned=pruned, variant=variant):
                self.run_case(pruned, variant)

    def test_loadtxoutset_refuses_beside_wallets_that_need_the_blocks_below_the_base(self):
        self.run_cases(pruned=False)

    def test_loadtxoutset_refuses_so_on_a_node_in_prune_mode(self):
        self.run_cases(pruned=True)


if __name__ == "__main__":
    unittest.main()
