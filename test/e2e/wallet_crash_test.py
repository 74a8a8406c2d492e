"""Wallets of real zarnockd processes stopped and killed at awkward moments:
SIGTERM during a long start-up rescan stops the node within seconds and the
restart rescans from the best block the wallet file records, ending equal to
a copy of the wallet that watched the chain live; twenty SIGKILLs while
blocks paying the wallet are connected, each restart loading the wallet and
catching up with the blocks it missed, ending equal to a run without kills;
and SIGKILLs during a watch-only export, which leave either no file under the
destination's name or a complete one that restores, and the source wallet
as it was."""

import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from framework import messages as m
from framework import mining
from framework.rpc import RpcError
from framework.testcase import NodeTestCase, wait_until, write_block_file
from wallet_addresses_test import on

INTERRUPTED = re.compile(r"\[w\] Rescan interrupted by shutdown request at block (\d+)\.")
RESCANNING = re.compile(r"\[w\] Rescanning last (\d+) blocks \(from block (\d+)\)\.\.\.")


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def record_values(path, name):
    """The values (bytes) of the wallet file's records whose key is the
    serialized string `name` alone or followed by more key data."""
    prefix = (bytes([len(name)]) + name.encode()).hex().upper()
    rows = sqlite3(path, "SELECT hex(value) FROM main WHERE hex(key) LIKE '%s%%';" % prefix)
    return [bytes.fromhex(line) for line in rows.split()]


def locator_hashes(value):
    """The block hashes of a serialized locator (version, then a vector)."""
    count = value[4]
    assert count < 0xFD
    return [value[5 + 32 * i:5 + 32 * (i + 1)] for i in range(count)]


def wallet_view(rpc):
    """What must agree between two copies of one wallet: every history
    entry, the balances, the unspent outputs and the last block seen."""
    entries = sorted((e["txid"], e["category"], e.get("vout", -1), str(e["amount"]), e["confirmations"],
                      e.get("blockhash", "")) for e in rpc.call("listtransactions", "*", 100000, 0, True))
    unspent = sorted((u["txid"], u["vout"], str(u["amount"]), u["confirmations"])
                     for u in rpc.call("listunspent", 0))
    info = rpc.call("getwalletinfo")
    return {"entries": entries, "balances": rpc.call("getbalances")["mine"], "unspent": unspent,
            "txcount": info["txcount"], "lastprocessedblock": info["lastprocessedblock"]}


class WalletCrashTest(NodeTestCase):
    def wallet_dir(self, node, name):
        return os.path.join(node.netdir, "wallets", name)

    def wallet_file(self, node, name):
        return os.path.join(self.wallet_dir(node, name), "wallet.dat")

    def new_wallet(self, node, name, addresses):
        """Creates wallet `name` on the running node and returns the output
        scripts of its first `addresses` receiving addresses; the wallet is
        unloaded afterwards so that its file can be copied."""
        rpc = node.rpc()
        rpc.call("createwallet", name)
        wallet = on(rpc, name)
        scripts = [bytes.fromhex(wallet.call("getaddressinfo", wallet.call("getnewaddress"))["scriptPubKey"])
                   for _ in range(addresses)]
        rpc.call("unloadwallet", name)
        return scripts

    def copy_wallet(self, node, source, target, target_node=None):
        shutil.copytree(self.wallet_dir(node, source), self.wallet_dir(target_node or node, target))

    # SIGTERM during a start-up rescan ------------------------------------------

    def test_sigterm_during_a_long_rescan_and_the_resumed_scan(self):
        node = self.started_node()
        scripts = self.new_wallet(node, "w", 4)
        self.assertEqual(node.stop(), 0)
        self.copy_wallet(node, "w", "live")

        # A long chain the live copy watches while it is imported; every
        # 150th coinbase pays one of the wallet's addresses.
        count = 4000
        payees = [scripts[(h // 150) % len(scripts)] if h % 150 == 0 else mining.P2WSH_TRUE
                  for h in range(1, count + 1)]
        blocks = mining.chain_paying(m.genesis_block().hash(), 0, int(time.time()) - count - 600, payees)
        feed = os.path.join(node.datadir, "feed.dat")
        write_block_file(feed, blocks)
        node.start(["-wallet=live", "-loadblock=" + feed])
        node.wait_until_ready()
        self.wait_for_tip(node, count, m.hash_to_hex(blocks[-1].hash()), timeout=300)
        live = on(node.rpc(), "live")
        wait_until(lambda: live.call("getwalletinfo")["lastprocessedblock"]["height"] == count, what="live wallet")
        self.assertEqual(node.stop(), 0)
        heights = {b.hash(): h for h, b in enumerate(blocks, start=1)}
        heights[m.genesis_block().hash()] = 0

        # The stale copy rescans at start-up; a SIGTERM cuts the scan.
        node.start(["-wallet=live", "-wallet=w"])
        node.wait_for_log("[w] Rescan started from block", timeout=120)
        node.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        code = node.wait_for_exit(timeout=120)
        self.assertLess(time.monotonic() - signalled, 30)
        log = node.log_lines()
        stopped_at = [int(match.group(1)) for match in map(INTERRUPTED.search, log) if match]
        self.assertEqual(len(stopped_at), 1, "the scan was not interrupted: %s" % log[-5:])
        self.assertLess(stopped_at[0], count)
        self.assertFalse(any("[w] Rescan completed" in line for line in log))
        # The cut scan fails the wallet's load, and with it the start-up.
        self.assertEqual(code, 1)
        self.assertIn("Error: Failed to rescan the wallet during initialization\n", node.stderr())

        # The restart scans from the newest block of the stored locator that
        # is on the chain, which lies no further than the interrupted scan got.
        stored = locator_hashes(record_values(self.wallet_file(node, "w"), "bestblock_nomerkle")[0])
        resume = heights[stored[0]]
        self.assertLessEqual(resume, stopped_at[0])
        node.start(["-wallet=live", "-wallet=w"])
        node.wait_until_ready(timeout=300)
        scans = [(int(match.group(1)), int(match.group(2))) for match in map(RESCANNING.search, node.log_lines())
                 if match]
        # The first block of the chain is the wallet's first candidate.
        self.assertEqual(scans, [(count - max(resume, 1), max(resume, 1))])
        self.assertTrue(any("[w] Rescan completed" in line for line in node.log_lines()))

        rpc = node.rpc()
        stale, live = on(rpc, "w"), on(rpc, "live")
        wait_until(lambda: stale.call("getwalletinfo")["lastprocessedblock"]["height"] == count, what="rescan")
        self.assertEqual(wallet_view(stale), wallet_view(live))
        self.assertEqual(stale.call("getwalletinfo")["txcount"], count // 150)
        self.assertEqual(node.stop(), 0)

    # SIGKILL during a watch-only export -------------------------------------

    def test_kill_during_a_watch_only_export(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 300
        rpc.call("createwallet", "w")
        w = on(rpc, "w")
        # Many transactions make the export take long enough to be cut.
        rpc.call("generatetoaddress", 400, w.call("getnewaddress"))
        txcount = w.call("getwalletinfo")["txcount"]
        self.assertEqual(node.stop(), 0)
        source = self.wallet_file(node, "w")
        source_rows = sqlite3(source, "SELECT hex(key), hex(value) FROM main ORDER BY key;")

        node.start(["-wallet=w"])
        node.wait_until_ready()
        started = time.monotonic()
        on(node.rpc(), "w").call("exportwatchonlywallet", os.path.join(node.datadir, "timed.dat"))
        duration = time.monotonic() - started
        self.assertEqual(node.stop(), 0)

        exports = os.path.join(node.datadir, "exports")
        os.makedirs(exports)
        rng = random.Random(0x5EED)
        complete = []
        for round_ in range(12):
            dest = os.path.join(exports, "export%d.dat" % round_)
            node.start(["-wallet=w"])
            node.wait_until_ready()
            client = on(node.rpc(), "w")
            client.rpc.timeout = 300
            done = threading.Event()

            def export():
                try:
                    client.call("exportwatchonlywallet", dest)
                except (RpcError, OSError, ConnectionError):
                    pass
                done.set()

            # Kill points: as soon as the export's first file shows in the
            # directory, after a random share of a whole export's time, or
            # right after the export answered.
            kind = round_ % 3
            before = set(os.listdir(exports))
            worker = threading.Thread(target=export)
            worker.start()
            if kind == 0:
                wait_until(lambda: set(os.listdir(exports)) != before or done.is_set(), timeout=300,
                           what="export file")
            elif kind == 1:
                time.sleep(rng.uniform(0, duration * 2))
            else:
                done.wait(timeout=300)
            node.send_signal(signal.SIGKILL)
            node.wait_for_exit()
            worker.join(timeout=60)
            with self.subTest(round=round_, kind=kind):
                if os.path.exists(dest):
                    self.assertEqual(sqlite3(dest, "PRAGMA integrity_check;"), "ok\n")
                    self.assertEqual(record_values(dest, "walletdescriptorkey"), [])
                    complete.append(dest)
                elif kind == 2:
                    self.fail("an export that answered left no file")
                self.assertEqual(sqlite3(source, "SELECT hex(key), hex(value) FROM main ORDER BY key;"),
                                 source_rows)

        # Every file left under a destination name is a whole watch-only
        # wallet: it restores with every transaction of the source.
        node.start(["-wallet=w"])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.timeout = 300
        for i, dest in enumerate(complete):
            with self.subTest(export=dest):
                self.assertEqual(rpc.call("restorewallet", "r%d" % i, dest)["name"], "r%d" % i)
                info = on(rpc, "r%d" % i).call("getwalletinfo")
                self.assertFalse(info["private_keys_enabled"])
                self.assertEqual(info["txcount"], txcount)
                rpc.call("unloadwallet", "r%d" % i)
        self.assertEqual(on(rpc, "w").call("getwalletinfo")["txcount"], txcount)
        self.assertEqual(node.stop(), 0)

    # SIGKILL while blocks paying the wallet are connected --------------------

    def paying_chain(self, scripts, count):
        """`count` blocks on the genesis block: every fifth coinbase pays a
        wallet script, the others the anyone-can-spend script, and from
        height 101 on each block holds a payment of 10 coins to a wallet
        script out of the anyone-can-spend coinbase 100 blocks below. Also
        the wallet's outputs as (height, txid, value, is_coinbase)."""
        blocks, outputs = [], []
        prev = m.genesis_block().hash()
        start = int(time.time()) - count - 600
        for h in range(1, count + 1):
            payee = scripts[h % len(scripts)] if h % 5 == 0 else mining.P2WSH_TRUE
            txs = []
            if h > 100 and (h - 100) % 5 != 0:
                funding = blocks[h - 101].txs[0]
                value = funding.vout[0].value
                tx = mining.spend(funding.txid(), value, 1000)
                tx.vout = [m.TxOut(10 * m.COIN, scripts[h % len(scripts)]),
                           m.TxOut(value - 10 * m.COIN - 1000, mining.P2WSH_TRUE)]
                txs.append(tx)
                outputs.append((h, m.hash_to_hex(tx.txid()), 10 * m.COIN, False))
            block = mining.block_on(prev, h, start + h, txs, commit=bool(txs), payee=payee)
            if payee != mining.P2WSH_TRUE:
                outputs.append((h, m.hash_to_hex(block.txs[0].txid()), block.txs[0].vout[0].value, True))
            blocks.append(block)
            prev = block.hash()
        return blocks, outputs

    def check_wallet_at_tip(self, node, blocks, outputs):
        """The wallet has caught up with the node's tip and holds exactly the
        confirmed transactions and balances of the blocks up to it."""
        rpc = node.rpc()
        rpc.timeout = 120
        w = on(rpc, "w")
        height = rpc.call("getblockcount")
        tip = m.hash_to_hex((blocks[height - 1] if height else m.genesis_block()).hash())
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"] == {"hash": tip, "height": height},
                   timeout=120, what="the wallet at the tip")
        confirmed = {e["txid"] for e in w.call("listtransactions", "*", 100000, 0, True) if e["confirmations"] > 0}
        expected = [o for o in outputs if o[0] <= height]
        self.assertEqual(confirmed, {o[1] for o in expected})
        mature = sum(v for h, _, v, coinbase in expected if not coinbase or height - h + 1 > 100)
        immature = sum(v for h, _, v, coinbase in expected if coinbase and height - h + 1 <= 100)
        balances = w.call("getbalances")["mine"]
        self.assertEqual((round(balances["trusted"] * m.COIN), round(balances["immature"] * m.COIN)),
                         (mature, immature))
        return height

    def submit(self, node, blocks, first, count):
        rpc = node.rpc()
        rpc.timeout = 120
        for block in blocks[first:first + count]:
            self.assertIn(rpc.call("submitblock", block.serialize().hex()), (None, "duplicate"))

    def test_twenty_kills_while_blocks_are_connected(self):
        node = self.started_node()
        scripts = self.new_wallet(node, "w", 6)
        self.assertEqual(node.stop(), 0)
        reference = self.new_node()
        os.makedirs(os.path.join(reference.netdir, "wallets"))
        self.copy_wallet(node, "w", "w", reference)
        blocks, outputs = self.paying_chain(scripts, 260)

        rng = random.Random(0xC0FFEE)
        flushed = 0
        for round_ in range(20):
            node.start(["-wallet=w"])
            kind = round_ % 4
            worker = None
            with self.subTest(round=round_, kind=kind):
                if kind == 0:
                    # During the start-up: while or right after the wallet loads.
                    node.wait_for_log(rng.choice(["init message: Loading wallet", "[w] Wallet completed loading",
                                                  "[w] mapWallet.size()"]), timeout=120)
                else:
                    node.wait_until_ready(timeout=120)
                    height = self.check_wallet_at_tip(node, blocks, outputs)
                    # What was written before the last kill survived it.
                    self.assertGreaterEqual(height, flushed)
                    count = rng.randint(6, 16)
                    self.submit(node, blocks, height, count)
                    # The node writes its chain state and the wallet its best
                    # block; blocks after this are lost with the kill.
                    flushed = self.flush(node)
                    if kind == 1:
                        # Right after a block was taken, its notifications in flight.
                        self.submit(node, blocks, flushed, rng.randint(1, 8))
                    elif kind == 2:
                        # While blocks are being submitted.
                        worker = threading.Thread(target=lambda: self.swallow(
                            lambda: self.submit(node, blocks, flushed, len(blocks))))
                        worker.start()
                        time.sleep(rng.uniform(0.05, 1.0))
                    else:
                        # At a quiet point: the wallet has seen every block.
                        self.submit(node, blocks, flushed, rng.randint(1, 8))
                        self.check_wallet_at_tip(node, blocks, outputs)
            node.send_signal(signal.SIGKILL)
            node.wait_for_exit()
            if worker is not None:
                worker.join(timeout=60)
        self.assertGreater(flushed, len(blocks) // 2)

        # The rest of the chain, then the same wallet as a run without kills.
        node.start(["-wallet=w"])
        node.wait_until_ready(timeout=120)
        self.submit(node, blocks, node.rpc().call("getblockcount"), len(blocks))
        self.assertEqual(self.check_wallet_at_tip(node, blocks, outputs), len(blocks))
        reference.start(["-wallet=w"])
        reference.wait_until_ready(timeout=120)
        self.submit(reference, blocks, 0, len(blocks))
        self.check_wallet_at_tip(reference, blocks, outputs)
        self.assertEqual(wallet_view(on(node.rpc(), "w")), wallet_view(on(reference.rpc(), "w")))
        self.assertEqual(node.stop(), 0)
        self.assertEqual(reference.stop(), 0)

    @staticmethod
    def flush(node):
        """Has the node write its chain state to disk (the UTXO scan does that
        first); returns the height written."""
        rpc = node.rpc()
        rpc.timeout = 120
        height = rpc.call("getblockcount")
        rpc.call("scantxoutset", "start", [mining.with_descriptor_checksum("raw(51)")])
        return height

    @staticmethod
    def swallow(call):
        """Runs `call`; the failures of a node killed under it are expected."""
        try:
            call()
        except (RpcError, OSError, ConnectionError, AssertionError):
            pass


if __name__ == "__main__":
    unittest.main()
